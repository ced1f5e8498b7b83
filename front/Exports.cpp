// The front of the DLL: its four exported functions, each thin. A host's
// GXClientEntry and GXClientStop take the bridge's call lock, make the mode
// choice once, and hand the call either to the in-process bridge (bridge/) or
// to the forked client's launcher and stop (forked/). rundll32.exe's
// Fork_RUNDLL(W) runs the forked client's life in the child process, which
// enters the in-process bridge directly. No exception leaves an export: in
// the host process it would end the process.
#include "front/Exports.h"

#include <exception>
#include <new>

#include "bridge/InProcessBridge.h"
#include "forked/RunDllGXClnRd.h"
#include "front/ModeChoice.h"
#include "log/DbgLog.h"
#include "system/ModuleFinder.h"

namespace {

const wchar_t kTag[] = L"GXClnRD";

// Out of process: the launcher starts or joins the forked client and its
// result is the result. A failure keeps the last error the launcher left; a
// success leaves 0, not what a refused mutex release left behind.
BOOL StartOutOfProcess(LPCWSTR pipeName) {
    if (!StartGXClnRDInnstance(pipeName)) return FALSE;
    SetLastError(0);
    return TRUE;
}

// Out of process, as the last GXClientEntry decided: lets go of the forked
// client. It never fails; the last error is 0.
BOOL StopOutOfProcess(LPCWSTR pipeName) {
    BOOL bStopped = StopForkedClient(pipeName) ? TRUE : FALSE;
    SetLastError(0);
    return bStopped;
}

// The lock is let go of before an out-of-process start waits for other
// processes.
BOOL ClientEntry(LPCWSTR pipeName, CBridgeCallLock& lock) {
    LogEntryCall(pipeName);
    if (EntryRunsOutOfProcess(pipeName)) {
        lock.Release();
        return StartOutOfProcess(pipeName);
    }
    return StartInProcessBridge(pipeName, lock);
}

BOOL ClientStop(LPCWSTR pipeName, const CBridgeCallLock& lock) {
    LogStopCall(pipeName);
    if (StopRunsOutOfProcess(pipeName)) return StopOutOfProcess(pipeName);
    return StopInProcessBridge(pipeName, lock);
}

// An exception caught at an export's boundary is reported as a failure; the
// objects it passed on its way were released on the way.
BOOL ExceptionStopped(const wchar_t* pszExport, DWORD dwError) {
    GX_ERR(kTag, L"%s: exception caught (%d)", pszExport, static_cast<int>(dwError));
    SetLastError(dwError);
    return FALSE;
}

// The forked client's life in the child; rundll32.exe ends the process when
// the entry returns, and a child that could not serve ends it itself, with
// the reason as its exit code.
void RunForkedClientAndEnd(const wchar_t* pipeName) {
    DWORD dwError = ERROR_SUCCESS;
    try {
        dwError = RunForkedClient(pipeName);
    } catch (const std::bad_alloc&) {
        dwError = ERROR_NOT_ENOUGH_MEMORY;
    } catch (const std::exception&) {
        dwError = ERROR_INTERNAL_ERROR;
    }
    if (dwError != ERROR_SUCCESS) ExitProcess(dwError);
}

}  // namespace

extern "C" BOOL WINAPI GXClientEntry(LPCWSTR pipeName) {
    CBridgeCallLock lock;
    try {
        return ClientEntry(pipeName, lock);
    } catch (const std::bad_alloc&) {
        return ExceptionStopped(L"GXClientEntry", ERROR_NOT_ENOUGH_MEMORY);
    } catch (const std::exception&) {
        return ExceptionStopped(L"GXClientEntry", ERROR_INTERNAL_ERROR);
    }
}

extern "C" BOOL WINAPI GXClientStop(LPCWSTR pipeName) {
    CBridgeCallLock lock;
    try {
        return ClientStop(pipeName, lock);
    } catch (const std::bad_alloc&) {
        return ExceptionStopped(L"GXClientStop", ERROR_NOT_ENOUGH_MEMORY);
    } catch (const std::exception&) {
        return ExceptionStopped(L"GXClientStop", ERROR_INTERNAL_ERROR);
    }
}

extern "C" void CALLBACK Fork_RUNDLL(HWND, HINSTANCE, LPSTR cmdLine, int) {
    CModulePath pipeName;
    if (!Utf8ToWide(cmdLine, pipeName)) ExitProcess(ERROR_NOT_ENOUGH_MEMORY);
    RunForkedClientAndEnd(pipeName.Get());
}

extern "C" void CALLBACK Fork_RUNDLLW(HWND, HINSTANCE, LPWSTR cmdLine, int) {
    RunForkedClientAndEnd(cmdLine != nullptr ? cmdLine : L"");
}
