// The in-process bridge's start and stop: the start makes sure the engine
// thread runs with the engine bound, starts the pipe server and reports
// whether the pipe listens; the stop ends the server thread and then the
// engine thread, by force when one overruns its limit.
#include "bridge/InProcessBridge.h"

#include <process.h>
#include <wchar.h>
#include <new>

#include "bridge/BridgeState.h"
#include "bridge/EngineThread.h"
#include "bridge/ServerThread.h"
#include "bridge/Timing.h"
#include "log/DbgLog.h"
#include "log/LastErrorKeeper.h"
#include "system/WinHandle.h"

HANDLE g_hEngineThread = nullptr;
HANDLE g_hServerThread = nullptr;

namespace {

const wchar_t kTag[] = L"GXClnRD";

// A thread ended by force may run on for a moment (its end completes
// asynchronously). A stop that forced a thread waits, bounded, for the end
// before it lets go of what the thread may still touch: the server's copy of
// the pipe name, and the engine library, which the engine thread unloads next
// and which a server thread still running could be executing in; a forced
// engine thread must no longer write the engine state (g_hEngineModule and
// the pointers) that the next start reads. An end it cannot confirm keeps the
// pipe name copy allocated. A wait for a thread's end that fails (the system
// refused the wait, it did not time out) is tried again until the stop limit
// is used up: a thread is ended by force only once it has overrun the limit,
// never because one wait call failed.

// Statically initialised: no constructor runs, nothing to destroy.
SRWLOCK g_BridgeCallLock = SRWLOCK_INIT;

// The copy of the pipe name that a server thread works on. It belongs to the
// bridge and is freed only once that thread is known to have ended; when the
// end cannot be confirmed the copy is left allocated on purpose. At unload it
// is freed only if no server thread is recorded any more.
class CServerPipeName {
public:
    CServerPipeName() : m_p(nullptr) {}
    ~CServerPipeName() {
        if (!g_hServerThread) Free();
    }
    CServerPipeName(const CServerPipeName&) = delete;
    CServerPipeName& operator=(const CServerPipeName&) = delete;

    // A fresh copy of pszName (a null name is taken as empty); null when no
    // memory is left. The caller hands it over with Own or frees it.
    static wchar_t* Copy(const wchar_t* pszName) {
        const wchar_t* src = pszName ? pszName : L"";
        size_t n = wcslen(src) + 1;
        wchar_t* p = new (std::nothrow) wchar_t[n];
        if (p) wmemcpy(p, src, n);
        return p;
    }
    void Own(wchar_t* p) {
        Free();
        m_p = p;
    }
    void Free() {
        delete[] m_p;
        m_p = nullptr;
    }
    void Abandon() { m_p = nullptr; }
    bool Is(const wchar_t* pszName) const {
        return m_p != nullptr && wcscmp(m_p, pszName ? pszName : L"") == 0;
    }

private:
    wchar_t* m_p;
};

CServerPipeName g_ServerPipeName;

DWORD ElapsedSince(DWORD dwStart) { return GetTickCount() - dwStart; }

// The error of a failed call: its last error, or ERROR_NOT_ENOUGH_MEMORY when
// the call left none (a failed allocation of the C run time sets only errno).
DWORD FailureError() {
    DWORD dwError = GetLastError();
    return dwError != 0 ? dwError : ERROR_NOT_ENOUGH_MEMORY;
}

// Waits up to dwLimitMs for a thread to end. A wait that fails is tried again
// (after a short pause) until the limit is used up. WAIT_OBJECT_0 when it
// ended, WAIT_TIMEOUT when it overran; WAIT_FAILED when every wait failed to
// the end, with *pdwWaitError the last error of the last failed wait.
DWORD WaitForThreadEnd(HANDLE hThread, DWORD dwLimitMs, DWORD* pdwWaitError) {
    DWORD dwStart = GetTickCount();
    for (;;) {
        DWORD dwElapsed = ElapsedSince(dwStart);
        DWORD dwLeft = dwElapsed < dwLimitMs ? dwLimitMs - dwElapsed : 0;
        DWORD r = WaitForSingleObject(hThread, dwLeft);
        if (r != WAIT_FAILED) return r == WAIT_OBJECT_0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
        *pdwWaitError = FailureError();
        if (dwLeft == 0) return WAIT_FAILED;
        Sleep(kFailedWaitRetryMs);
    }
}

// Ends a thread that overran its stop limit and waits, bounded, for the end.
bool ForceThreadEnd(HANDLE hThread) {
    TerminateThread(hThread, 0);
    return WaitForSingleObject(hThread, kTerminatedThreadWaitMs) == WAIT_OBJECT_0;
}

// Starts the engine thread on a start argument that holds a duplicate of
// hReady; records and returns its handle, or null when it cannot be started.
HANDLE LaunchEngineThread(HANDLE hReady) {
    // The thread receives its own duplicate of the event, so closing ours
    // after the wait, however it ended, never leaves it a closed handle.
    // On failure the last error is that of the call that failed: the
    // event's creation (hReady null), the duplicate, or the thread's start.
    HANDLE* pStartArg = hReady ? MakeEngineStartArg(hReady) : nullptr;
    HANDLE hThread = nullptr;
    if (pStartArg) {
        hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, GXDLLThread, pStartArg, 0, nullptr));
    }
    if (!hThread) {
        DWORD err = FailureError();
        GX_ERR(kTag, L"_beginthreadex failed with %d", static_cast<int>(err));
        if (pStartArg) FreeEngineStartArg(pStartArg);
        SetLastError(err);
        return nullptr;
    }
    g_hEngineThread = hThread;
    return hThread;
}

// Waits until the engine thread has bound the engine (hReady signalled) or
// has ended without it. True when bound; otherwise *pdwError is the error
// value of the failure.
bool AwaitEngineBound(HANDLE hThread, HANDLE hReady, DWORD* pdwError) {
    HANDLE waits[2] = {hThread, hReady};
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, g_BridgeTiming.dwEngineReadyWaitMs);
    if (r == WAIT_OBJECT_0) {
        DWORD dwExitCode = 0;
        BOOL bQueried = GetExitCodeThread(hThread, &dwExitCode);
        GX_INF(kTag, L"GXDLLThread: GetExitCodeThread returns %d with %d", bQueried,
               static_cast<int>(dwExitCode));
        *pdwError = ERROR_DLL_INIT_FAILED;
        return false;
    }
    if (r == WAIT_OBJECT_0 + 1) {
        GX_INF(kTag, L"GXDLLThread is running");
        *pdwError = 0;
        return true;
    }
    if (r == WAIT_TIMEOUT) {
        GX_ERR(kTag, L"GXDLLThread: WaitForSingleObject WAIT_TIMEOUT");
        *pdwError = ERROR_TIMEOUT;
    } else {
        // A failed wait: the reason is the system's, not the wait's result.
        *pdwError = FailureError();
        GX_ERR(kTag, L"GXDLLThread: WaitForSingleObject returns %d", static_cast<int>(r));
    }
    return false;
}

// Starts the engine thread and waits until it has bound the engine; the
// engine-ready event lives for this one start. True on success; on failure
// *pdwError holds the error value, never 0: when no thread could be started,
// the error of the call that failed.
bool StartEngineThread(DWORD* pdwError) {
    GX_INF(kTag, L"Start GX CLient...");
    CKernelHandle hReady(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HANDLE hThread = LaunchEngineThread(hReady.IsValid() ? hReady.Get() : nullptr);
    if (!hThread) {
        *pdwError = FailureError();
        return false;
    }
    return AwaitEngineBound(hThread, hReady.Get(), pdwError);
}

enum class Earlier { None, Released, Running };

// Forgets the recorded server thread. Its copy of the pipe name is freed only
// when the thread is known to have ended; a thread that may still run keeps it.
void ReleaseServerThread(HANDLE hThread, bool ended) {
    g_hServerThread = nullptr;
    CloseHandle(hThread);
    if (ended) {
        g_ServerPipeName.Free();
    } else {
        g_ServerPipeName.Abandon();
    }
}

// A server thread still recorded from an earlier start (one that gave up, or
// ended by itself after serving) is released before the next start. It may
// still be finishing (FinalizeDLL after a failed listen): waiting for its end
// keeps the engine's InitializeDLL/FinalizeDLL pairs of two server lives from
// overlapping. If it turns into a running server meanwhile (an earlier start
// that timed out), or is still alive when the wait is over (still starting,
// or stuck), it stays recorded and the new start is refused: there is never
// more than one server thread.
Earlier ReleaseEarlierServerThread() {
    HANDLE hThread = g_hServerThread;
    if (!hThread) return Earlier::None;
    DWORD dwStart = GetTickCount();
    bool ended = false;
    for (;;) {
        DWORD r = WaitForSingleObject(hThread, kEarlierServerPollMs);
        if (r == WAIT_OBJECT_0) {
            ended = true;
            break;
        }
        if (g_dwServerThreadId) return Earlier::Running;
        // A failed wait is looked at again, like a time-out, until the limit.
        if (ElapsedSince(dwStart) >= g_BridgeTiming.dwThreadStopWaitMs) break;
        if (r == WAIT_FAILED) Sleep(kFailedWaitRetryMs);
    }
    if (!ended) {
        GX_WRN(kTag, L"GXClientEntry: earlier server thread still running");
        return Earlier::Running;
    }
    ReleaseServerThread(hThread, true);
    return Earlier::Released;
}

BOOL ServerAlreadyRuns() {
    GX_ERR(kTag, L"GXClientEntry returns ERROR_TOO_MANY_OPEN_FILES, g_dwServerThreadId = %d",
           static_cast<int>(g_dwServerThreadId));
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return FALSE;
}

// Asks the server thread to end and waits for it, by force once it overruns
// the stop limit; the server thread calls FinalizeDLL on its way out. Clears
// *pbResult and sets *pdwError when forced: ERROR_TIMEOUT, or the system's
// error when every wait failed.
void StopServerThread(BOOL* pbResult, DWORD* pdwError) {
    HANDLE hThread = g_hServerThread;
    g_bStopRequested = TRUE;
    SetEvent(g_hEvents[STOP_EVENT]);
    DWORD dwWaitError = 0;
    DWORD r = WaitForThreadEnd(hThread, g_BridgeTiming.dwThreadStopWaitMs, &dwWaitError);
    bool ended = true;
    if (r == WAIT_OBJECT_0) {
        GX_INF(kTag, L"Server thread successfully shut down.");
    } else {
        if (r == WAIT_TIMEOUT) {
            GX_WRN(kTag,
                   L"Server thread did not shut down in a timely fashion. Forcing server thread shut down.");
            *pdwError = ERROR_TIMEOUT;
        } else {
            GX_WRN(kTag, L"Failed to gracefully shut down server thread. Forcing server thread shut down.");
            *pdwError = dwWaitError;
        }
        ended = ForceThreadEnd(hThread);
        *pbResult = FALSE;
    }
    ReleaseServerThread(hThread, ended);
}

// Waits up to the stop limit for the engine thread to end. WM_QUIT is posted
// as soon as the thread has recorded its id (its message loop is about to
// run), also when it is still loading the engine when the stop begins: ending
// a thread by force inside the loader would block the loader for the whole
// process, so force is the last resort once the limit has passed. A wait
// that fails is tried again, as in WaitForThreadEnd; WAIT_FAILED only when
// the waits failed to the end, with *pdwWaitError the system's error.
DWORD WaitForEngineThreadEnd(HANDLE hThread, DWORD* pdwWaitError) {
    DWORD dwLimit = g_BridgeTiming.dwThreadStopWaitMs;
    DWORD dwStart = GetTickCount();
    bool posted = false;
    for (;;) {
        DWORD dwId = g_dwEngineThreadId;
        // Posting can fail while the thread has no message queue yet; it is
        // tried again on the next round.
        if (!posted && dwId) posted = PostEngineThreadQuit(dwId) != FALSE;
        DWORD dwElapsed = ElapsedSince(dwStart);
        DWORD dwLeft = dwElapsed < dwLimit ? dwLimit - dwElapsed : 0;
        DWORD dwSlice = posted ? dwLeft : (dwLeft < kEngineStartPollMs ? dwLeft : kEngineStartPollMs);
        DWORD r = WaitForSingleObject(hThread, dwSlice);
        if (r == WAIT_FAILED) {
            *pdwWaitError = FailureError();
            if (dwLeft == 0) return r;
            Sleep(kFailedWaitRetryMs);
            continue;
        }
        if (r != WAIT_TIMEOUT || dwLeft == 0) return r;
        if (posted && dwSlice == dwLeft) return r;
    }
}

// Ends the engine thread, which unloads the engine library, by force once it
// overruns the stop limit. Clears *pbResult and sets *pdwError when forced:
// ERROR_TIMEOUT, or the system's error when every wait failed.
void StopEngineThread(BOOL* pbResult, DWORD* pdwError) {
    HANDLE hThread = g_hEngineThread;
    DWORD dwWaitError = 0;
    DWORD r = WaitForEngineThreadEnd(hThread, &dwWaitError);
    if (r == WAIT_OBJECT_0) {
        GX_INF(kTag, L"Cleint thread successfully shut down.");
    } else {
        if (r == WAIT_TIMEOUT) {
            GX_WRN(kTag, L"Client thread did not shut down in a timely fashion. Forcing shut down.");
            *pdwError = ERROR_TIMEOUT;
        } else {
            GX_WRN(kTag, L"Failed to gracefully shut down client thread. Forcing shut down.");
            *pdwError = dwWaitError;
        }
        ForceThreadEnd(hThread);
        *pbResult = FALSE;
    }
    g_hEngineThread = nullptr;
    g_dwEngineThreadId = 0;
    CloseHandle(hThread);
}


// The engine thread could not be started or did not bind the engine.
BOOL EngineStartFailed(DWORD dwError) {
    GX_ERR(kTag, L"GXClientEntry failed with %d", static_cast<int>(dwError));
    SetLastError(dwError);
    return FALSE;
}

// A new start begins with STOP_EVENT and the server-ready event reset and no
// stop requested.
void ResetStartSignals() {
    ResetEvent(g_hEvents[STOP_EVENT]);
    ResetEvent(g_hServerReadyEvent);
    g_bStopRequested = FALSE;
}

// Starts the server thread on a copy of the name that the bridge owns, and
// records both. False, with the reason as last error, when it cannot start.
bool StartServerThread(LPCWSTR pipeName) {
    wchar_t* pszCopy = CServerPipeName::Copy(pipeName);
    HANDLE hThread = nullptr;
    if (pszCopy) {
        hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ServerThread, pszCopy, 0, nullptr));
    } else {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    if (!hThread) {
        DWORD err = FailureError();
        GX_ERR(kTag, L"_beginthreadex failed with %d", static_cast<int>(err));
        delete[] pszCopy;
        SetLastError(err);
        return false;
    }
    g_hServerThread = hThread;
    g_ServerPipeName.Own(pszCopy);
    return true;
}

// Waits until the pipe listens or the server gives up. TRUE when it listens;
// *pdwError is the error value of the outcome (0 on success).
BOOL AwaitServerListening(DWORD* pdwError) {
    DWORD r = WaitForSingleObject(g_hServerReadyEvent, g_BridgeTiming.dwServerReadyWaitMs);
    if (r == WAIT_OBJECT_0 && g_dwServerThreadId) {
        GX_INF(kTag, L"ServerThread: is running");
        *pdwError = 0;
        return TRUE;
    }
    if (r == WAIT_OBJECT_0) {
        GX_ERR(kTag, L"ServerThread: ERROR_PIPE_LISTENING");
        *pdwError = ERROR_PIPE_LISTENING;
    } else if (r == WAIT_TIMEOUT) {
        GX_ERR(kTag, L"ServerThread: WaitForSingleObject WAIT_TIMEOUT");
        *pdwError = ERROR_TIMEOUT;
    } else {
        // A failed wait: the reason is the system's, not the wait's result.
        *pdwError = FailureError();
        GX_ERR(kTag, L"ServerThread: WaitForSingleObject returns %d", static_cast<int>(r));
    }
    return FALSE;
}

}  // namespace

CBridgeCallLock::CBridgeCallLock() : m_bHeld(true) { AcquireSRWLockExclusive(&g_BridgeCallLock); }

void CBridgeCallLock::Release() {
    if (!m_bHeld) return;
    CLastErrorKeeper keeper;
    m_bHeld = false;
    ReleaseSRWLockExclusive(&g_BridgeCallLock);
}

void LogEntryCall(LPCWSTR pipeName) { GX_INF(kTag, L"GXClientEntry: %s", pipeName); }

void LogStopCall(LPCWSTR pipeName) { GX_INF(kTag, L"GXClientStop: %s", pipeName); }

BOOL StartInProcessBridge(LPCWSTR pipeName, const CBridgeCallLock&) {
    GX_INF(kTag, L"GXClientEntry called with (%s)", pipeName);
    if (g_dwServerThreadId) return ServerAlreadyRuns();

    // An engine thread already recorded is taken as it is, running or not.
    if (!g_hEngineThread) {
        DWORD dwError = 0;
        if (!StartEngineThread(&dwError)) return EngineStartFailed(dwError);
        if (g_dwServerThreadId) return ServerAlreadyRuns();
    }
    if (ReleaseEarlierServerThread() == Earlier::Running) return ServerAlreadyRuns();

    ResetStartSignals();
    if (!StartServerThread(pipeName)) return FALSE;

    DWORD dwError = 0;
    BOOL bResult = AwaitServerListening(&dwError);
    GX_INF(kTag, L"GXClientEntry returns %d", static_cast<int>(dwError));
    SetLastError(dwError);
    return bResult;
}

BOOL StopInProcessBridge(LPCWSTR pipeName, const CBridgeCallLock&) {
    GX_INF(kTag, L"Shutdown client '%s' issued.", pipeName);
    // A stage that ends its thread in time leaves the result alone, so a
    // thread ended by force makes the whole stop a failure: a host must not
    // take a server that could not shut down (its pipe and its record stay
    // behind) for a clean stop because the engine stage after it went well.
    BOOL bResult = TRUE;
    DWORD dwError = 0;
    // The server thread first: the engine library is unloaded only once
    // nothing can call into it any more.
    if (g_hServerThread) StopServerThread(&bResult, &dwError);
    if (g_hEngineThread) StopEngineThread(&bResult, &dwError);

    SetLastError(dwError);
    GX_INF(kTag, L"Shutdown client '%s' finished.", pipeName);
    return bResult;
}

bool InProcessBridgeServes(LPCWSTR pipeName) {
    return g_dwServerThreadId != 0 && g_hServerThread != nullptr && g_ServerPipeName.Is(pipeName);
}
