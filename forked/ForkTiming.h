// Waits of the forked-client launcher and of the forked client, each from one
// named constant. g_ForkTiming starts as these constants; tests that link the
// objects shorten them. The DLL exports nothing of this.
#pragma once

#include <windows.h>

constexpr DWORD kForkPollIntervalMs = 100;   // launcher: between two looks for the engine window
constexpr DWORD kForkWindowWaitMs = 60000;   // launcher: how long the engine window may take

struct ForkTiming {
    DWORD dwPollIntervalMs = kForkPollIntervalMs;
    DWORD dwWindowWaitMs = kForkWindowWaitMs;
};

extern ForkTiming g_ForkTiming;
