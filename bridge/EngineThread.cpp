// The engine thread: loads GXClnt.dll, binds its six exports, signals the
// engine-ready event and serves the engine's windows until the stop's WM_QUIT,
// then unloads the engine again.
#include "bridge/EngineThread.h"

#include <wchar.h>

#include <atomic>
#include <new>

#include "bridge/BridgeState.h"
#include "bridge/GXClntInterface.h"
#include "log/DbgLog.h"
#include "log/LastErrorKeeper.h"
#include "system/ModuleFinder.h"
#include "system/WinHandle.h"

HMODULE g_hEngineModule = nullptr;
std::atomic<DWORD> g_dwEngineThreadId{0};
PFN_INITIALIZEDLL g_pfInitializeDLL = nullptr;
PFN_OPENDLL g_pfOpenDLL = nullptr;
PFN_SENDDLL g_pfSendDLL = nullptr;
PFN_RECEIVEDLL g_pfReceiveDLL = nullptr;
PFN_CLOSEDLL g_pfCloseDLL = nullptr;
PFN_FINALIZEDLL g_pfFinalizeDLL = nullptr;

namespace {

const wchar_t kTag[] = L"GXClnRD";
// Where the loader may look: for an engine found by its full path, its own
// folder (for its dependencies) and the system folders; for the bare name,
// the application's folder and the system folders.
constexpr DWORD kFoundEngineSearch = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
constexpr DWORD kBareEngineSearch = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

enum : unsigned {
    kExitNormal = 0,
    kExitNoStartArg = static_cast<unsigned>(-1),
    kExitAlreadyLoaded = static_cast<unsigned>(-2),
    kExitExportMissing = static_cast<unsigned>(-3),
    kExitLoadFailed = static_cast<unsigned>(-4),
};

// GetProcAddress returns a generic function pointer; the detour through
// void(*)(void) is the documented way to convert it without a warning.
template <typename PFN>
PFN ProcAddress(FARPROC pfFound) {
    return reinterpret_cast<PFN>(reinterpret_cast<void (*)(void)>(pfFound));
}

void ClearEnginePointers() {
    g_pfInitializeDLL = nullptr;
    g_pfOpenDLL = nullptr;
    g_pfSendDLL = nullptr;
    g_pfReceiveDLL = nullptr;
    g_pfCloseDLL = nullptr;
    g_pfFinalizeDLL = nullptr;
}

}  // namespace

bool BindEngineExports(HMODULE hEngine) {
    // Looked up as one table first: the pointers are written only once every
    // export was found, so that they are either all bound or all null.
    FARPROC found[kEngineExportCount];
    for (unsigned i = 0; i < kEngineExportCount; ++i) {
        found[i] = GetProcAddress(hEngine, kEngineExportNames[i]);
        if (!found[i]) {
            ClearEnginePointers();
            return false;
        }
    }
    g_pfInitializeDLL = ProcAddress<PFN_INITIALIZEDLL>(found[kInitialize]);
    g_pfOpenDLL = ProcAddress<PFN_OPENDLL>(found[kOpen]);
    g_pfSendDLL = ProcAddress<PFN_SENDDLL>(found[kSend]);
    g_pfReceiveDLL = ProcAddress<PFN_RECEIVEDLL>(found[kReceive]);
    g_pfCloseDLL = ProcAddress<PFN_CLOSEDLL>(found[kClose]);
    g_pfFinalizeDLL = ProcAddress<PFN_FINALIZEDLL>(found[kFinalize]);
    return true;
}

namespace {

// Set by the stop right before it posts WM_QUIT; cleared by each engine thread
// before it publishes its id, so that a request always belongs to the thread
// the stop found recorded.
std::atomic<bool> g_bQuitRequested{false};

// Takes the current directory out of the process's library search path.
// SetDllDirectoryW is looked up at run time; without it the step is skipped.
void RemoveCurrentDirectoryFromDllSearch() {
    HMODULE hKernel = LoadLibraryW(L"Kernel32.dll");
    if (!hKernel) return;
    typedef BOOL(WINAPI * PFN_SETDLLDIRECTORYW)(LPCWSTR);
    PFN_SETDLLDIRECTORYW pfSetDllDirectoryW = ProcAddress<PFN_SETDLLDIRECTORYW>(GetProcAddress(hKernel, "SetDllDirectoryW"));
    if (pfSetDllDirectoryW) pfSetDllDirectoryW(L"");
    FreeLibrary(hKernel);
}

// The engine's full path as the module finder gives it, the bare name when it
// finds none. The path and the finder's lookups allocate without exceptions,
// so that memory running out starts no C++ exception in the host process.
// False then: no engine is loaded.
bool FindEnginePath(CModulePath& enginePath) {
    return enginePath.Assign(kEngineName) && FindModulePath(kEngineName, enginePath, GetModuleHandleW(L"GXClnRD.dll"));
}

// Loads the engine that the lookup found, never one from PATH or the current
// folder, where anyone may put a file of that name. A path that the lookup
// found is loaded with its own dependencies resolved from its folder and the
// system folders; the bare name that the lookup falls back to is looked for
// only in the application's folder and the system folders.
HMODULE LoadEngine(const CModulePath& enginePath) {
    const bool bFound = wcschr(enginePath.Get(), L'\\') != nullptr;
    const DWORD dwFlags = bFound ? kFoundEngineSearch : kBareEngineSearch;
    return LoadLibraryExW(enginePath.Get(), nullptr, dwFlags);
}

}  // namespace

HANDLE* MakeEngineStartArg(HANDLE hReady) {
    HANDLE* pCell = new (std::nothrow) HANDLE(nullptr);
    if (!pCell) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE hProcess = GetCurrentProcess();
    if (!DuplicateHandle(hProcess, hReady, hProcess, pCell, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        CLastErrorKeeper keeper;
        delete pCell;
        return nullptr;
    }
    return pCell;
}

void FreeEngineStartArg(HANDLE* pStartArg) {
    if (!pStartArg) return;
    if (*pStartArg) CloseHandle(*pStartArg);
    delete pStartArg;
}

BOOL PostEngineThreadQuit(DWORD dwThreadId) {
    g_bQuitRequested = true;
    return PostThreadMessageW(dwThreadId, WM_QUIT, 0, 0);
}

unsigned __stdcall GXDLLThread(void* pStartArg) {
    if (!pStartArg) return kExitNoStartArg;

    GX_INF(kTag, L"Starting GXDLLThread...");
    OutputDebugStringW(L"LoadGXDLL");

    // From here on this thread owns the start argument: the cell goes at once,
    // the duplicated event handle with hReady on every way out.
    HANDLE* pCell = static_cast<HANDLE*>(pStartArg);
    CKernelHandle hReady(*pCell);
    delete pCell;

    if (g_hEngineModule) {
        GX_INF(kTag, L"already loaded");
        return kExitAlreadyLoaded;
    }

    RemoveCurrentDirectoryFromDllSearch();

    CModulePath enginePath;
    if (!FindEnginePath(enginePath)) {
        GX_ERR(kTag, L"GXDLLThread: out of memory looking for GXClnt.dll");
        return kExitLoadFailed;
    }

    g_hEngineModule = LoadEngine(enginePath);
    if (!g_hEngineModule) {
        GX_ERR(kTag, L"GXClnt.dll not found");
        return kExitLoadFailed;
    }

    if (!BindEngineExports(g_hEngineModule)) {
        FreeLibrary(g_hEngineModule);
        g_hEngineModule = nullptr;
        GX_ERR(kTag, L"more expected exports of GXClnt.dll not found");
        return kExitExportMissing;
    }

    // The thread's message queue must exist before its id is published: a
    // WM_QUIT posted to a thread without a queue fails and is lost. The id is
    // recorded before the ready signal, so that a stop issued right after the
    // signal always finds it.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    g_bQuitRequested = false;
    g_dwEngineThreadId = GetCurrentThreadId();

    SetEvent(hReady.Get());
    hReady.Release();
    GX_INF(kTag, L"GXDLLThread started.");

    // The server thread calls into the engine for as long as it runs, and
    // only the stop knows when it has ended: it ends the server first and
    // asks this thread to quit after that. So the loop ends only on the
    // stop's own WM_QUIT. A WM_QUIT of anyone else (an engine that ends its
    // thread's loop when its window closes) is noted and the loop goes on:
    // the engine stays loaded, and its windows served, until the stop.
    // GetMessageW fails only for a bad window handle or message pointer,
    // which this loop never passes; should it fail all the same, that is
    // reported once, and the loop still ends only on the stop's request.
    bool bFailureReported = false;
    for (;;) {
        BOOL bResult = GetMessageW(&msg, nullptr, 0, 0);
        if (bResult == 0 || bResult == -1) {
            if (g_bQuitRequested) break;
            if (bResult == 0) {
                GX_WRN(kTag, L"GXDLLThread: WM_QUIT not sent by GXClientStop - the engine stays loaded");
            } else if (!bFailureReported) {
                bFailureReported = true;
                GX_ERR(kTag, L"GXDLLThread: GetMessageW failed (%d)", static_cast<int>(GetLastError()));
            }
            continue;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    HMODULE hEngine = g_hEngineModule;
    g_hEngineModule = nullptr;
    ClearEnginePointers();
    FreeLibrary(hEngine);

    GX_INF(kTag, L"terminated normaly");
    return kExitNormal;
}
