// Every wait and budget of the bridge, each from one named constant. The
// g_BridgeTiming values start as these constants; tests that link the objects
// shorten them. The DLL exports nothing of this.
#pragma once

#include <windows.h>

constexpr DWORD kFrameTimeoutMs = 5000;           // complete a begun frame / leave sync state
constexpr DWORD kDataConnectionTimeoutMs = 200000; // open channel without traffic
constexpr DWORD kWriteTimeoutMs = 180000;         // a pending engine-output write
constexpr DWORD kPollBusyMs = 1;                  // poll interval after traffic
constexpr DWORD kPollIdleMs = 50;                 // poll interval when idle
constexpr DWORD kIdlePollsBeforeSlowdown = 500;   // idle polls at 1 ms before going back to 50
constexpr DWORD kEngineReadyWaitMs = 10000;       // GXClientEntry: engine thread bound
constexpr DWORD kServerReadyWaitMs = 10000;       // GXClientEntry: pipe listens
constexpr DWORD kThreadStopWaitMs = 10000;        // GXClientStop: per thread

struct BridgeTiming {
    DWORD dwFrameTimeoutMs = kFrameTimeoutMs;
    DWORD dwDataConnectionTimeoutMs = kDataConnectionTimeoutMs;
    DWORD dwWriteTimeoutMs = kWriteTimeoutMs;
    DWORD dwPollBusyMs = kPollBusyMs;
    DWORD dwPollIdleMs = kPollIdleMs;
    DWORD dwIdlePollsBeforeSlowdown = kIdlePollsBeforeSlowdown;
    DWORD dwEngineReadyWaitMs = kEngineReadyWaitMs;
    DWORD dwServerReadyWaitMs = kServerReadyWaitMs;
    DWORD dwThreadStopWaitMs = kThreadStopWaitMs;
};

extern BridgeTiming g_BridgeTiming;
