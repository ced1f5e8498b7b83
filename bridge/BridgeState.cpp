// The bridge's process-wide state and the library's process attach and detach.
#include "bridge/BridgeState.h"

#include "bridge/GXClntInterface.h"
#include "log/DbgLog.h"

namespace {
const wchar_t kTag[] = L"GXClnRD";
}

HANDLE g_hEvents[GX_EVENT_COUNT] = {};
HANDLE g_hServerReadyEvent = nullptr;
HANDLE g_hServerThread = nullptr;
volatile DWORD g_dwServerThreadId = 0;
HANDLE g_hEngineThread = nullptr;
volatile DWORD g_dwEngineThreadId = 0;
volatile BOOL g_bStopRequested = FALSE;
BOOL g_bStartupMode = TRUE;
HMODULE g_hEngineModule = nullptr;
HINSTANCE g_hInstance = nullptr;

PFN_INITIALIZEDLL g_pfInitializeDLL = nullptr;
PFN_OPENDLL g_pfOpenDLL = nullptr;
PFN_SENDDLL g_pfSendDLL = nullptr;
PFN_RECEIVEDLL g_pfReceiveDLL = nullptr;
PFN_CLOSEDLL g_pfCloseDLL = nullptr;
PFN_FINALIZEDLL g_pfFinalizeDLL = nullptr;

// The five events are manual-reset, unnamed, non-signalled, and live until
// process detach. Their creation is not tested: a missing event makes the
// later waits fail, and the waiting code reports that.
BOOL BridgeProcessAttach(HINSTANCE hInstance) {
    for (DWORD i = 0; i < GX_EVENT_COUNT; ++i) g_hEvents[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_hServerReadyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    g_bStopRequested = FALSE;
    g_hInstance = hInstance;

    GX_INF(kTag, L"DLL attached");
    return TRUE;
}

// Threads still recorded are ended by force before the events they wait on
// are closed. Their handles stay recorded and open: the process is going away
// or the library is being unloaded, and nothing of the bridge runs after this.
// The event variables are cleared, so that no stale handle value survives.
BOOL BridgeProcessDetach() {
    GX_INF(kTag, L"DLL detach start");

    if (g_hServerThread) TerminateThread(g_hServerThread, 0xFFFFFFFF);
    if (g_hEngineThread) TerminateThread(g_hEngineThread, 0xFFFFFFFF);

    for (DWORD i = 0; i < GX_EVENT_COUNT; ++i) {
        if (g_hEvents[i]) CloseHandle(g_hEvents[i]);
        g_hEvents[i] = nullptr;
    }
    if (g_hServerReadyEvent) CloseHandle(g_hServerReadyEvent);
    g_hServerReadyEvent = nullptr;

    GX_INF(kTag, L"DLL detach finisch");
    return TRUE;
}
