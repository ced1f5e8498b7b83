// The bridge's process-wide state and the library's process attach and detach.
#include "bridge/BridgeState.h"

#include "bridge/GXClntInterface.h"
#include "bridge/InProcessBridge.h"
#include "bridge/ServerThread.h"
#include "bridge/Timing.h"
#include "log/DbgLog.h"

namespace {

const wchar_t kTag[] = L"GXClnRD";

// A library unloaded without a stop finds the server thread still running.
// It is asked to stop as GXClientStop asks it, so that it closes the pipe (the
// host learns that the channel has gone, and the name is free again) and calls
// FinalizeDLL; it is ended by force only once it waits at the end of its
// shutdown, where it holds no lock. Ended in the middle of its work, it could
// keep a lock of the process for ever (a heap's, the engine's), and the next
// thread to need it, the unloading one included, would hang. It cannot end by
// itself here: a thread's end waits for the loader lock, which the unload
// holds. A server that does not get there in time is ended where it is.
void StopServerForUnload() {
    if (!g_hServerThread || !g_dwServerThreadId) return;
    // Only a thread seen ended needs no request: a failed look is no proof,
    // and a server ended by force without it would keep its pipe open.
    if (WaitForSingleObject(g_hServerThread, 0) == WAIT_OBJECT_0) return;
    GX_WRN(kTag, L"DLL detach: server thread still running - stop requested");
    g_bUnloading = TRUE;
    g_bStopRequested = TRUE;
    for (int i = 0; i < kRefusedCallAttempts && !SetEvent(g_hEvents[STOP_EVENT]); ++i) {
    }
    DWORD dwStart = GetTickCount();
    while (!g_bServerParked && GetTickCount() - dwStart < kUnloadStopWaitMs) Sleep(kUnloadStopPollMs);
}

// A thread still recorded at detach is ended by force: nothing of the library
// may run once it is unmapped. A refused TerminateThread is tried again a
// few times; a thread it never ends is reported, since it will crash the host
// when it next runs code of the library.
void EndThreadForUnload(HANDLE hThread, const wchar_t* pszWhich) {
    for (int i = 0; i < kRefusedCallAttempts; ++i)
        if (TerminateThread(hThread, 0xFFFFFFFF)) return;
    GX_ERR(kTag, L"DLL detach: the %s thread could not be ended (%d)", pszWhich, static_cast<int>(GetLastError()));
}

}  // namespace

HANDLE g_hEvents[GX_EVENT_COUNT] = {};
HANDLE g_hServerReadyEvent = nullptr;
HINSTANCE g_hInstance = nullptr;
std::atomic<BOOL> g_bStopRequested{FALSE};
std::atomic<BOOL> g_bUnloading{FALSE};

// The five events are manual-reset, unnamed, non-signalled, and live until
// process detach. Their creation is not tested: a missing event makes the
// later waits fail, and the waiting code reports that.
BOOL BridgeProcessAttach(HINSTANCE hInstance) {
    for (DWORD i = 0; i < GX_EVENT_COUNT; ++i) g_hEvents[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hServerReadyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    g_bStopRequested = FALSE;
    g_bUnloading = FALSE;
    g_bServerParked = FALSE;
    g_hInstance = hInstance;

    GX_INF(kTag, L"DLL attached");
    return TRUE;
}

// Threads still recorded are ended by force before the events they wait on
// are closed; a server thread that still runs is first asked to shut down
// (unless the process is ending: then it is gone already). Their handles stay
// recorded and open: the process is going away or the library is being
// unloaded, and nothing of the bridge runs after this. The event variables are
// cleared, so that no stale handle value survives.
BOOL BridgeProcessDetach(bool processEnding) {
    GX_INF(kTag, L"DLL detach start");

    if (!processEnding) StopServerForUnload();

    if (g_hServerThread) EndThreadForUnload(g_hServerThread, L"server");
    if (g_hEngineThread) EndThreadForUnload(g_hEngineThread, L"engine");

    for (DWORD i = 0; i < GX_EVENT_COUNT; ++i) {
        if (g_hEvents[i]) CloseHandle(g_hEvents[i]);
        g_hEvents[i] = nullptr;
    }
    if (g_hServerReadyEvent) CloseHandle(g_hServerReadyEvent);
    g_hServerReadyEvent = nullptr;

    GX_INF(kTag, L"DLL detach finisch");
    return TRUE;
}
