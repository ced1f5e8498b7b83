// The out-of-process client. A host whose ClientMode asks for it starts the
// bridge in a child process: rundll32.exe runs this library's Fork_RUNDLL(W)
// with the pipe name, and the child runs the in-process bridge until the host
// lets go of the stop mutex. Host and child find each other through two global
// mutexes named after the pipe, and the host learns that the child runs only
// from the engine's window.
#include "forked/RunDllGXClnRd.h"

#include <new>
#include <string.h>
#include <vector>

#include "bridge/BridgeState.h"
#include "bridge/Exports.h"
#include "forked/ForkTiming.h"
#include "log/DbgLog.h"
#include "system/ModuleFinder.h"
#include "system/RegKey.h"
#include "system/RegValue.h"

using Galvex::System::Synchronization::CMutex;
using Galvex::System::Synchronization::CSyncLock;

static const wchar_t kTag[] = L"RunDllGXClnRd";

const wchar_t* g_pszClientKeyPath = kClientKeyPath;
const wchar_t* g_pszRundllPath = nullptr;
ForkTiming g_ForkTiming;

CMutex* g_pStartMutex = nullptr;
CMutex* g_pStopMutex = nullptr;

namespace {

// The pipe that the mutex pair belongs to, the thread that holds the stop
// mutex for the forked client this process started for that pipe, and that
// client's process (only to learn whether it has ended). Set up with the
// pair, forgotten with it.
struct ForkedPipe {
    std::wstring name;
    CKernelHandle holder;  // not valid while no forked client was started
    DWORD dwHolderId = 0;
    CKernelHandle child;   // not valid while no forked client was started
};
ForkedPipe g_ForkedPipe;

// No forked client is known for the pair's pipe.
void ForgetForkedClient() {
    g_ForkedPipe.holder.Release();
    g_ForkedPipe.dwHolderId = 0;
    g_ForkedPipe.child.Release();
}

// The pair now belongs to that pipe (none when empty), with no forked client.
void ResetForkedPipe(const std::wstring& name) {
    g_ForkedPipe.name = name;
    ForgetForkedClient();
}

// The calling thread holds the stop mutex for the pipe's forked client.
void RecordHolder() {
    HANDLE thread = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, SYNCHRONIZE, FALSE,
                         0))
        return;
    g_ForkedPipe.holder.Attach(thread);
    g_ForkedPipe.dwHolderId = GetCurrentThreadId();
}

// The id of the thread that holds the stop mutex for this process's forked
// client, or 0: none was started, or that thread has ended, and its end has
// let go of the client.
DWORD LiveHolder() {
    if (!g_ForkedPipe.holder.IsValid() || WaitForSingleObject(g_ForkedPipe.holder.Get(), 0) != WAIT_TIMEOUT)
        return 0;
    return g_ForkedPipe.dwHolderId;
}

// The forked client this process started has ended (killed, crashed). A
// client whose process is not known counts as alive.
bool ForkedClientEnded() {
    return g_ForkedPipe.child.IsValid() && WaitForSingleObject(g_ForkedPipe.child.Get(), 0) == WAIT_OBJECT_0;
}

}  // namespace

bool g_bForkedInstance = false;
bool g_bOutOfProcess = false;

// ---- Client-mode settings ------------------------------------------------------

// The number of a REG_DWORD value. A value counts only with at least four
// bytes of data: a shorter REG_DWORD is malformed and reads like an absent one,
// and nothing beyond the data that the registry returned is touched.
static bool DwordOf(const CRegValue& value, DWORD& number) {
    if (value.GetSize() == 0 || value.GetType() != REG_DWORD) return false;
    if (value.GetSize() < sizeof(DWORD) || value.GetData() == nullptr) return false;
    memcpy(&number, value.GetData(), sizeof number);
    return true;
}

bool ReadClientMode() {
    bool outOfProcess = false;
    {
        CRegKey key(g_pszClientKeyPath);
        if (key.Open()) {
            CRegValue value(key.GetHandle(), L"ClientMode");
            DWORD number = 0;
            if (value.GetKey() != nullptr && value.Query() && DwordOf(value, number) && number == 1) {
                GX_INF(kTag, L"ClientMode override: 0x%08x", number);
                outOfProcess = true;
            }
        }  // the value borrows the key's handle: it goes first
    }
    if (!outOfProcess) GX_INF(kTag, L"ClientMode is set to default");
    return outOfProcess;
}

bool ReadClientWOW64() {
    bool wow64 = false;
    {
        CRegKey key(g_pszClientKeyPath);
        if (key.Open()) {
            CRegValue value(key.GetHandle(), L"ClientWOW64");
            if (value.GetKey() != nullptr && value.Query()) {
                DWORD number = 0;
                if (!DwordOf(value, number)) number = 0;
                GX_INF(kTag, L"ClientWOW64: 0x%08x", number);
                if (number == 1) {
                    GX_INF(kTag, L"Using client architecture 64-bit.");
                    wow64 = true;
                }
            }
        }
    }
    if (!wow64) GX_INF(kTag, L"Using default client architecture.");
    return wow64;
}

// ---- Start and stop synchronisation ------------------------------------------------

std::wstring SyncNameRemainder(const std::wstring& pipeName) {
    static const wchar_t kPipePrefix[] = L"\\\\.\\pipe\\";
    const size_t prefixLength = sizeof kPipePrefix / sizeof kPipePrefix[0] - 1;
    std::wstring remainder = pipeName;
    size_t at = remainder.find(kPipePrefix);
    if (at != std::wstring::npos) remainder.erase(at, prefixLength);
    return remainder;
}

std::wstring StartMutexName(const std::wstring& pipeName) {
    return L"Global\\GxClientStartSync." + SyncNameRemainder(pipeName);
}

std::wstring StopMutexName(const std::wstring& pipeName) {
    return L"Global\\GxClientStopSync." + SyncNameRemainder(pipeName);
}

static bool HasValidHandle(const CMutex* mutex) { return mutex != nullptr && mutex->IsValid(); }

static bool SyncIsSetUp() { return HasValidHandle(g_pStartMutex) || HasValidHandle(g_pStopMutex); }

static bool SyncIsSetUpFor(const wchar_t* pipeName) {
    return SyncIsSetUp() && g_ForkedPipe.name == (pipeName != nullptr ? pipeName : L"");
}

bool ForkedClientRuns(const wchar_t* pipeName) { return SyncIsSetUpFor(pipeName) && LiveHolder() != 0; }

// Replaces *slot by a new mutex of that name; false (with the reason as last
// error) when it holds no valid handle. The object is stored in any case.
static bool CreateSyncMutex(CMutex*& slot, const std::wstring& name) {
    delete slot;  // only ever an object without a handle, left by a failed set-up
    slot = new (std::nothrow) CMutex(name.c_str());
    if (slot == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return slot->IsValid();
}

bool SetupSynchronization(const wchar_t* pipeName) {
    // One pipe at a time, as in process: another name would borrow this
    // pair, and its stop would let go of this pipe's forked client.
    if (SyncIsSetUp() && !SyncIsSetUpFor(pipeName)) {
        GX_ERR(kTag, L"SetupSynchronization: set up for '%s', '%s' is refused with ERROR_TOO_MANY_OPEN_FILES",
               g_ForkedPipe.name.c_str(), pipeName);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return false;
    }
    if (SyncIsSetUp()) {
        GX_WRN(kTag, L"Synchronization was already (partially?) set up for '%s'", pipeName);
        return true;
    }
    const std::wstring pipe = pipeName != nullptr ? pipeName : L"";
    ResetForkedPipe(pipe);
    const std::wstring startName = StartMutexName(pipe);
    const std::wstring stopName = StopMutexName(pipe);

    GX_INF(kTag, L"Creating client start mutex: %s", startName.c_str());
    if (!CreateSyncMutex(g_pStartMutex, startName)) {
        DWORD error = GetLastError();
        GX_ERR(kTag, L"Failed with error 0x%08X", error);
        return false;
    }
    GX_INF(kTag, L"Successful.");

    GX_INF(kTag, L"Creating client stop mutex: %s", stopName.c_str());
    if (!CreateSyncMutex(g_pStopMutex, stopName)) {
        DWORD error = GetLastError();
        GX_ERR(kTag, L"Failed with error 0x%08X", error);
        return false;
    }
    GX_INF(kTag, L"Successful.");
    return true;
}

bool CleanupSynchronization() {
    if (g_pStartMutex != nullptr) {
        g_pStartMutex->Unlock();  // refused by the system unless this thread owns it
        delete g_pStartMutex;
        g_pStartMutex = nullptr;
    }
    if (g_pStopMutex != nullptr) {
        g_pStopMutex->Unlock();
        delete g_pStopMutex;
        g_pStopMutex = nullptr;
    }
    ResetForkedPipe(std::wstring());
    return true;
}

bool IsStopMutexValid() {
    if (HasValidHandle(g_pStopMutex)) return true;
    GX_ERR(kTag, L"Invalid mutex. Bailing out.");
    return false;
}

// ---- Forked-client launcher -------------------------------------------------------

static const wchar_t kEngineWindowTitle[] = L".galvx Client";
static const wchar_t kEngineHiddenWindowTitle[] = L".galvx Client [Hidden]";
static const wchar_t kLibraryFileName[] = L"GXClnRD.dll";
static const wchar_t kWOW64Folder[] = L"ClientWOW64\\";

// Any top-level window with one of the engine's titles counts as a running
// engine, whichever process owns it.
static bool EngineWindowExists() {
    return FindWindowW(nullptr, kEngineWindowTitle) != nullptr ||
           FindWindowW(nullptr, kEngineHiddenWindowTitle) != nullptr;
}

std::wstring AdjustModulePathForWOW64(const std::wstring& modulePath) {
    std::wstring adjusted = modulePath;
    size_t lastBackslash = adjusted.rfind(L'\\');
    adjusted.insert(lastBackslash == std::wstring::npos ? 0 : lastBackslash + 1, kWOW64Folder);
    return adjusted;
}

std::wstring BuildForkCommandLine(const std::wstring& modulePath, const std::wstring& pipeName) {
    return L"rundll32.exe \"" + modulePath + L"\",Fork_RUNDLL " + pipeName;
}

// The program that ForkProcess starts: rundll32.exe of the system folder, by
// its full path, so that no rundll32.exe in the host's folder or current
// folder can stand in for it. Empty when the system folder is unknown, which
// leaves the search to CreateProcessW.
std::wstring RundllApplicationPath() {
    if (g_pszRundllPath != nullptr) return g_pszRundllPath;
    wchar_t folder[MAX_PATH];
    UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return std::wstring();
    std::wstring path(folder, length);
    if (path.back() != L'\\') path += L'\\';
    return path + L"rundll32.exe";
}

bool ForkProcess(const std::wstring& commandLine, CKernelHandle* pChild) {
    // CreateProcessW may write into the command line it gets.
    std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
    writable.push_back(L'\0');
    const std::wstring application = RundllApplicationPath();

    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof process);
    if (!CreateProcessW(application.empty() ? nullptr : application.c_str(), writable.data(), nullptr, nullptr,
                        FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &process)) {
        DWORD error = GetLastError();
        GX_ERR(kTag, L"CreateProcess failed with error %d", error);
        return false;
    }
    // The thread handle is never needed; the process handle only by a caller
    // that asks for it.
    CKernelHandle threadHandle(process.hThread);
    if (pChild != nullptr) {
        pChild->Attach(process.hProcess);
    } else {
        CKernelHandle processHandle(process.hProcess);
    }
    return true;
}

// Looks for the engine window every poll interval until it shows or the
// window wait has run out; the first look comes one interval after the call.
static bool WaitForEngineWindow() {
    const DWORD startTick = GetTickCount();
    for (;;) {
        Sleep(g_ForkTiming.dwPollIntervalMs);
        if (EngineWindowExists()) {
            GX_INF(kTag, L"Client successfully started");
            return true;
        }
        if (static_cast<DWORD>(GetTickCount() - startTick) >= g_ForkTiming.dwWindowWaitMs) return false;
    }
}

// A further entry on the thread that holds the stop mutex for this pipe's
// forked client. The probe of the stop mutex would succeed on this thread and
// take the client for gone, so the client is joined as it is: no further hold
// and no second child. If it has not shown its window yet (an earlier launch
// ran out of time), the entry waits for it once more.
static DWORD JoinOwnForkedClient() {
    GX_WRN(kTag, L"Client already forked. Proceeding without spawning new instance.");
    if (EngineWindowExists() || WaitForEngineWindow()) return ERROR_SUCCESS;
    GX_ERR(kTag, L"Timeout occurred while waiting for Galvex Client");
    return ERROR_TIMEOUT;
}

// Launches for one pipe name follow one another. A start mutex whose owner
// ended during its launch comes back abandoned: this thread owns it then, and
// the holder releases it like a clean acquisition.
static void TakeStartMutex(CSyncLock& startLock) {
    if (!startLock.Lock(INFINITE) && startLock.GetCount() > 0)
        GX_WRN(kTag, L"StartGXClnRDInnstance: start mutex was abandoned by its owner; taken over.");
}

// Does a forked client for this pipe name run on behalf of another thread or
// process? It does when an engine window exists and some other thread holds
// the stop mutex. A stop mutex that comes back abandoned is held by nobody:
// the probe owns it, gives it back and the launch goes on. Without an engine
// window, a hold that an earlier launch left on this thread is dropped.
static bool AnotherForkedClientRuns() {
    if (!EngineWindowExists()) {
        if (g_pStopMutex != nullptr) g_pStopMutex->Unlock();
        return false;
    }
    if (g_pStopMutex == nullptr) return false;
    DWORD probe = g_pStopMutex->Wait(0);
    if (probe == WAIT_ABANDONED) {
        GX_WRN(kTag, L"StartGXClnRDInnstance: stop mutex was abandoned; no forked client holds it.");
        g_pStopMutex->Unlock();
        return false;
    }
    if (probe == WAIT_OBJECT_0) {
        g_pStopMutex->Unlock();
        return false;
    }
    return true;
}

// The library that the child loads: this one, found by its file name, from
// the "ClientWOW64" subfolder when ClientWOW64 asks for it.
static std::wstring ForkedLibraryPath() {
    std::wstring modulePath;
    FindModule(kLibraryFileName, modulePath, g_hInstance);
    if (ReadClientWOW64()) {
        GX_INF(kTag, L"ClientWOW64 detected. Adjusting module path ...");
        modulePath = AdjustModulePathForWOW64(modulePath);
        GX_INF(kTag, L"Adjusting module path finished. Now: %s", modulePath.c_str());
    }
    return modulePath;
}

// Takes the hold that keeps the child alive; it stays with this thread until
// the out-of-process stop releases it. An abandoned stop mutex is owned all
// the same. True when this thread holds the stop mutex now.
static bool HoldStopMutexForChild() {
    if (!HasValidHandle(g_pStopMutex)) return false;
    DWORD taken = g_pStopMutex->Wait(0);
    bool holding = taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED;
    if (taken == WAIT_ABANDONED)
        GX_WRN(kTag, L"StartGXClnRDInnstance: stop mutex was abandoned by its owner; taken over.");
    else if (!holding)
        GX_ERR(kTag, L"Failed acquire mutex. Forked client will shutdown immediately.");
    return holding;
}

// Waits for the child's engine window; the start mutex goes back once the
// wait is over, whatever its outcome. ERROR_SUCCESS when the child runs and
// the stop mutex is usable.
static DWORD AwaitChildStarted(CSyncLock& startLock) {
    bool started = WaitForEngineWindow();
    startLock.Unlock();
    if (!started) {
        GX_ERR(kTag, L"Timeout occurred while waiting for Galvex Client");
        return ERROR_TIMEOUT;
    }
    GX_INF(kTag, L"Successfully forked client process.");
    return IsStopMutexValid() ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// This thread's own forked client has ended: the hold kept for it is dropped
// first, so that the new child's hold is the only one and one stop releases it.
static void ReplaceEndedForkedClient() {
    GX_WRN(kTag, L"StartGXClnRDInnstance: the forked client has ended; starting a new one.");
    if (g_pStopMutex != nullptr) g_pStopMutex->Unlock();
    ForgetForkedClient();
}

// The launch; ERROR_SUCCESS when a forked client runs for the pipe, else the
// reason of the failure.
static DWORD LaunchForkedClient(const wchar_t* pipeName) {
    GX_INF(kTag, L"StartGXClnRDInnstance: %s", pipeName);
    if (!SetupSynchronization(pipeName)) {
        DWORD error = GetLastError();
        GX_ERR(kTag, L"Failed to set up synchronization.");
        return error;
    }

    CSyncLock startLock(g_pStartMutex);
    TakeStartMutex(startLock);
    if (LiveHolder() == GetCurrentThreadId()) {
        if (!ForkedClientEnded()) return JoinOwnForkedClient();
        ReplaceEndedForkedClient();
    }
    if (AnotherForkedClientRuns()) {
        GX_WRN(kTag, L"Client already forked. Proceeding without spawning new instance.");
        return ERROR_SUCCESS;
    }

    const std::wstring libraryPath = ForkedLibraryPath();
    const std::wstring commandLine = BuildForkCommandLine(libraryPath, pipeName != nullptr ? pipeName : L"");
    GX_INF(kTag, L"Forking process: %s", commandLine.c_str());

    const bool holding = HoldStopMutexForChild();
    if (!ForkProcess(commandLine, &g_ForkedPipe.child)) return GetLastError();
    // From here on this process has a forked client for the pipe, alive for
    // as long as this thread holds the stop mutex.
    if (holding) RecordHolder();
    GX_INF(kTag, L"Successfully forked.");

    return AwaitChildStarted(startLock);
}

bool StartGXClnRDInnstance(const wchar_t* pipeName) {
    // Set after the launch has returned and its hold on the start mutex has
    // gone, so that no release in between overwrites the reason.
    DWORD error = LaunchForkedClient(pipeName);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

// ---- Forked-client entry, stop and mode choice ---------------------------------------

std::wstring Utf8ToWide(const char* text) {
    if (text == nullptr) return std::wstring();
    int count = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (count <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(count), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, &wide[0], count) <= 0) return std::wstring();
    wide.resize(wcslen(wide.c_str()));
    return wide;
}

// Blocks until the host lets go of the stop mutex (released, or abandoned
// when the host's launching thread ends). The start mutex is taken in the same
// wait, so a launch for this pipe name that begins while this client is
// stopping waits until the client has shut down, instead of taking the
// stopping client's window for a running one. The result is not looked at.
static void WaitForStopRequest() {
    if (HasValidHandle(g_pStartMutex)) {
        HANDLE both[2] = {g_pStopMutex->GetHandle(), g_pStartMutex->GetHandle()};
        WaitForMultipleObjects(2, both, TRUE, INFINITE);
    } else {
        g_pStopMutex->Lock(INFINITE);
    }
}

static void RunForkedClient(const std::wstring& pipeName) {
    g_bForkedInstance = true;
    GX_INF(kTag, L"Starting forked client with: %s", pipeName.c_str());
    if (!SetupSynchronization(pipeName.c_str())) {
        GX_ERR(kTag, L"Failed to set up synchronization.");
        return;
    }

    if (GXClientEntry(pipeName.c_str()) == TRUE)
        GX_INF(kTag, L"Successfully started forked client.");
    else
        GX_ERR(kTag, L"Failed to start forked client.");

    if (HasValidHandle(g_pStopMutex)) {
        GX_INF(kTag, L"Keeping forked client alive.");
        WaitForStopRequest();
        GX_INF(kTag, L"Stopping GXClient.");
    } else {
        GX_ERR(kTag, L"Invalid mutex. Bailing out.");
    }

    GXClientStop(pipeName.c_str());
    // The stop mutex goes back before the start mutex: a launch waiting for the
    // start mutex then finds the stop mutex free and can hold it for its child.
    if (g_pStopMutex != nullptr) g_pStopMutex->Unlock();
    CleanupSynchronization();
}

extern "C" void CALLBACK Fork_RUNDLL(HWND, HINSTANCE, LPSTR cmdLine, int) {
    RunForkedClient(Utf8ToWide(cmdLine));
}

extern "C" void CALLBACK Fork_RUNDLLW(HWND, HINSTANCE, LPWSTR cmdLine, int) {
    RunForkedClient(cmdLine != nullptr ? cmdLine : L"");
}

bool StopForkedClient(const wchar_t* pipeName) {
    if (SyncIsSetUp() && !SyncIsSetUpFor(pipeName)) {
        GX_WRN(kTag, L"StopForkedClient: synchronization belongs to '%s', nothing to stop for '%s'",
               g_ForkedPipe.name.c_str(), pipeName);
        return true;
    }
    if (!HasValidHandle(g_pStopMutex)) {
        GX_WRN(kTag, L"Invalid synchronization object.");
        return true;
    }
    GX_INF(kTag, L"Shutdown of forked client issued.");
    g_pStopMutex->Unlock();  // frees the child only on the thread that launched it
    CleanupSynchronization();
    return true;
}

// A forked client that this process runs for the pipe keeps the pipe out of
// process until its stop, whatever ClientMode says meanwhile, and so does an
// in-process bridge that serves the pipe keep it in process; the setting
// still decides, and is cached, for everything else.
bool EntryRunsOutOfProcess(const wchar_t* pipeName) {
    if (g_bForkedInstance) return g_bOutOfProcess;
    g_bOutOfProcess = ReadClientMode();
    if (!g_bOutOfProcess && ForkedClientRuns(pipeName)) {
        GX_INF(kTag, L"A forked client runs for '%s': it stays out of process until its stop.", pipeName);
        return true;
    }
    if (g_bOutOfProcess && InProcessBridgeServes(pipeName)) {
        GX_INF(kTag, L"The bridge runs in process for '%s': it stays in process until its stop.", pipeName);
        return false;
    }
    return g_bOutOfProcess;
}

bool StopRunsOutOfProcess(const wchar_t* pipeName) {
    if (g_bForkedInstance || InProcessBridgeServes(pipeName)) return false;
    return g_bOutOfProcess || ForkedClientRuns(pipeName);
}
