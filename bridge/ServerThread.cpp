// The pipe server: initialises the engine, creates the one-instance pipe the
// host named, tells GXClientEntry whether it listens, and then serves one host
// connection after the other on this thread until a stop is requested.
#include "bridge/ServerThread.h"

#include "bridge/BridgeState.h"
#include "bridge/ConnectionThread.h"
#include "bridge/GXClntInterface.h"
#include "bridge/PipeSettings.h"
#include "bridge/Timing.h"
#include "log/DbgLog.h"
#include "system/PipeName.h"
#include "system/PrivateSecurity.h"
#include "system/WinHandle.h"

std::atomic<DWORD> g_dwServerThreadId{0};
BOOL g_bStartupMode = TRUE;
std::atomic<BOOL> g_bServerParked{FALSE};

namespace {

const wchar_t kTag[] = L"GXClnRD";

// A value that must be set and is null: reported with the current last error
// and the text of what was tested; the check changes nothing by itself.
#define GX_CHECK_NAMED(value, text)                                                               \
    do {                                                                                          \
        if (!(value)) GX_ERR(kTag, L"[CHECK<LastError=%d>] %s", static_cast<int>(GetLastError()), \
                             L"(" text ")");                                                      \
    } while (0)
#define GX_CHECK(expr) GX_CHECK_NAMED(expr, #expr)


HANDLE CreateServerPipe(const wchar_t* pszPipeName) {
    // Another process that serves the name already would get the host's
    // connection and its print job. FILE_FLAG_FIRST_PIPE_INSTANCE refuses the
    // creation then on Windows; Wine ignores the flag, so look first.
    if (PipeNameIsServed(pszPipeName)) {
        GX_ERR(kTag, L"ServerThread: '%s' is already served by another process", pszPipeName);
        SetLastError(ERROR_PIPE_BUSY);
        return INVALID_HANDLE_VALUE;
    }
    // Only this user, LocalSystem and the Administrators may open the pipe;
    // the default descriptor would also let Everyone and the anonymous
    // account open it for reading.
    CPrivateSecurity security(FILE_ALL_ACCESS);
    if (!security.IsReady()) {
        GX_ERR(kTag, L"ServerThread: pipe security descriptor not available (%d)", static_cast<int>(security.Error()));
        SetLastError(security.Error());
        return INVALID_HANDLE_VALUE;
    }
    return CreateNamedPipeW(pszPipeName, kPipeOpenMode, kPipeMode, kPipeMaxInstances, kPipeOutBufferSize,
                            kPipeInBufferSize, kPipeDefaultTimeoutMs, security.Get());
}

// The connect still pending after CancelIo owns the record until the system
// has finished with it. A cancel that the system refuses is asked again for
// this record alone: without one, the wait below would last until a host
// happened to connect.
void CancelPendingConnect(HANDLE hPipe, OVERLAPPED* pConnect) {
    if (!CancelIo(hPipe)) CancelIoEx(hPipe, pConnect);
    DWORD n = 0;
    GetOverlappedResult(hPipe, pConnect, &n, TRUE);
}

enum class Listen { Serve, Pending, Failed };

// Starts listening; a host that opened the pipe already counts as
// connected (ERROR_PIPE_CONNECTED leaves the connect event unsignalled).
Listen StartListening(HANDLE hPipe, OVERLAPPED* pConnect) {
    if (ConnectNamedPipe(hPipe, pConnect)) return Listen::Serve;
    DWORD err = GetLastError();
    if (err == ERROR_IO_PENDING) return Listen::Pending;
    if (err == ERROR_PIPE_CONNECTED) return Listen::Serve;
    GX_ERR(kTag, L"ServerThread: error occured, inform GXClientEntry() about named pipe error (%d)",
           static_cast<int>(err));
    return Listen::Failed;
}

enum class Waited { Serve, ListenAgain, ShutDown };

// Waits for the pending connect or a stop.
Waited WaitForHost(HANDLE hPipe, OVERLAPPED* pConnect) {
    for (;;) {
        DWORD r = WaitForMultipleObjects(GX_EVENT_COUNT, g_hEvents, FALSE, INFINITE);
        switch (r) {
        case WAIT_OBJECT_0 + PIPE_CONNECT: {
            GX_INF(kTag, L"PIPE_CONNECT");
            DWORD n = 0;
            if (GetOverlappedResult(hPipe, pConnect, &n, FALSE)) return Waited::Serve;
            GX_ERR(kTag, L"error pipe connect (%d)\n", static_cast<int>(GetLastError()));
            return Waited::ListenAgain;
        }
        case WAIT_OBJECT_0 + PIPE_READ:
            GX_ERR(kTag, L"ServerThread: unexpected - PIPE_READ");
            ResetEvent(g_hEvents[PIPE_READ]);
            break;
        case WAIT_OBJECT_0 + PIPE_WRITE:
            GX_ERR(kTag, L"ServerThread: unexpected - PIPE_WRITE");
            ResetEvent(g_hEvents[PIPE_WRITE]);
            break;
        case WAIT_OBJECT_0 + STOP_EVENT:
            GX_INF(kTag, L"STOP_EVENT");
            ResetEvent(g_hEvents[STOP_EVENT]);
            CancelPendingConnect(hPipe, pConnect);
            DisconnectNamedPipe(hPipe);
            return Waited::ShutDown;
        default:
            GX_ERR(kTag, L"ServerThread: unexpected - cancel loop");
            CancelPendingConnect(hPipe, pConnect);
            return Waited::ShutDown;
        }
    }
}

void ResetPipeEvents() {
    ResetEvent(g_hEvents[PIPE_CONNECT]);
    ResetEvent(g_hEvents[PIPE_READ]);
    ResetEvent(g_hEvents[PIPE_WRITE]);
}

void FinalizeEngine() { g_pfFinalizeDLL(); }

// While the library is unloaded without a stop, the process detach ends this
// thread by force once it has shut down (its own end would wait for the
// loader lock that the unload holds): it waits here for that, in no engine
// call and holding no lock.
void WaitHereIfUnloading() {
    if (!g_bUnloading) return;
    g_bServerParked = TRUE;
    for (;;) Sleep(INFINITE);
}

// A start that gives up leaves no server id behind before it wakes the
// waiting GXClientEntry, so that the id it reads there is settled.
void ReportGivenUp() {
    g_dwServerThreadId = 0;
    SetEvent(g_hServerReadyEvent);
}

}  // namespace

unsigned __stdcall ServerThread(void* pPipeName) {
    const wchar_t* pszPipeName = static_cast<const wchar_t*>(pPipeName);

    // Without a bound engine there is nothing to serve. The engine's pointers
    // are bound all together or not at all, and stay bound while this thread
    // runs: this is the one test of them.
    PFN_INITIALIZEDLL pfInitialize = g_pfInitializeDLL;
    GX_CHECK_NAMED(pfInitialize, "g_pfInitializeDLL");
    if (!pfInitialize) {
        ReportGivenUp();
        return static_cast<unsigned>(-1);
    }

    pfInitialize(1);

    HANDLE hPipe = CreateServerPipe(pszPipeName);
    GX_CHECK(hPipe);
    if (hPipe == INVALID_HANDLE_VALUE) {
        FinalizeEngine();
        ReportGivenUp();
        return static_cast<unsigned>(-2);
    }
    CKernelHandle pipe(hPipe);

    // The pipe exists: this thread is the server.
    g_dwServerThreadId = GetCurrentThreadId();
    ResetPipeEvents();
    GX_INF(kTag, L"ServerThread: running...");

    OVERLAPPED connect = {};
    connect.hEvent = g_hEvents[PIPE_CONNECT];
    // Each event call is a round trip to the system (tens of microseconds
    // under Wine), and the time between a disconnect and the next listen is
    // what a host that reconnects waits for: nothing there is done twice.
    bool readySignalled = false;
    bool served = false;
    for (;;) {
        Listen listen = StartListening(hPipe, &connect);
        if (listen == Listen::Failed) {
            ReportGivenUp();
            break;
        }
        // The first listen wakes GXClientEntry, which reset the event before
        // it started this thread; no later listen has a waiter.
        if (!readySignalled) {
            SetEvent(g_hServerReadyEvent);
            readySignalled = true;
        }
        // The connection before may have left its last read's completion
        // signalled. No read is pending now, so it is reset here, once the
        // host can connect again, and not on the way to the listen.
        if (served) ResetEvent(g_hEvents[PIPE_READ]);

        // Wait for a host unless one is connected already.
        if (listen == Listen::Pending) {
            Waited waited = WaitForHost(hPipe, &connect);
            if (waited == Waited::ListenAgain) continue;
            if (waited == Waited::ShutDown) break;
        }

        // Serve the connection, then listen again unless a stop came. The
        // connection loop resets the connect's own event before its first
        // wait; PIPE_WRITE it leaves reset.
        ConnectionThread(hPipe);
        served = true;
        if (g_bStopRequested) break;
    }

    // Shut down: the pipe goes first, then the engine is finalised.
    pipe.Release();
    FinalizeEngine();
    GX_INF(kTag, L"ServerThread: normal shutdown");
    g_dwServerThreadId = 0;
    WaitHereIfUnloading();
    return 0;
}
