// Waits of the forked-client launcher, each from one named constant.
// g_ForkTiming starts as these constants; tests that link the objects shorten
// them. The DLL exports nothing of this.
#pragma once

#include <windows.h>

// How long a launch may take: the wait for the start mutex, and then the wait
// for the child's ready signal, each at most this long.
constexpr DWORD kForkLaunchWaitMs = 60000;
// The library's own thread that holds the stop mutex: how long its start and
// its end may take (it waits for nothing of another process).
constexpr DWORD kForkHolderWaitMs = 5000;

struct ForkTiming {
    DWORD dwLaunchWaitMs = kForkLaunchWaitMs;
    DWORD dwHolderWaitMs = kForkHolderWaitMs;
};

extern ForkTiming g_ForkTiming;
