// The bridge's waits and budgets as the running code reads them. Each member
// starts as its named constant (bridge/TimingConstants.h); tests that link the
// objects shorten them through g_BridgeTiming. The DLL exports nothing of
// this.
#pragma once

#include <windows.h>

#include "bridge/TimingConstants.h"

struct BridgeTiming {
    // What each connection's frame reader starts with.
    FrameReaderTiming reader;
    DWORD dwWriteTimeoutMs = kWriteTimeoutMs;
    DWORD dwEngineReadyWaitMs = kEngineReadyWaitMs;
    DWORD dwServerReadyWaitMs = kServerReadyWaitMs;
    DWORD dwThreadStopWaitMs = kThreadStopWaitMs;
    DWORD dwReadCancelWaitMs = kReadCancelWaitMs;
};

extern BridgeTiming g_BridgeTiming;
