// The out-of-process client. A host whose ClientMode asks for it starts the
// bridge in a child process: rundll32.exe runs this library's Fork_RUNDLL(W)
// with the pipe name, and the child runs the in-process bridge until the host
// lets go of the stop mutex. Host and child find each other through two global
// mutexes named after the pipe; the child tells the host that its pipe listens
// through an event named after the child's process id, which the host creates
// before the child runs, or tells why it cannot serve by its exit code.
#include "forked/RunDllGXClnRd.h"

#include <memory>
#include <new>
#include <string.h>
#include <string>
#include <wchar.h>

#include "bridge/BridgeState.h"
#include "bridge/GXClntInterface.h"
#include "bridge/InProcessBridge.h"
#include "bridge/Timing.h"
#include "forked/ForkedClient.h"
#include "log/DbgLog.h"
#include "log/LastErrorKeeper.h"
#include "log/Sync.h"
#include "system/ModuleFinder.h"
#include "system/PipeName.h"
#include "system/PrivateSecurity.h"

using Galvex::System::Synchronization::CMutex;
using Galvex::System::Synchronization::CSyncLock;

static const wchar_t kTag[] = L"RunDllGXClnRd";


CMutex* g_pStartMutex = nullptr;
CMutex* g_pStopMutex = nullptr;

namespace {

// Guards the mutex pair and g_ForkedClient (the pipe, the launch, the child,
// the hold) between the host's
// threads. It is never held across a wait on another process, so a stop on
// one thread never waits for a launch on another.
CSync g_ForkState;

class CForkStateLock {
public:
    CForkStateLock() { g_ForkState.Lock(); }
    ~CForkStateLock() {
        CLastErrorKeeper keeper;
        g_ForkState.Unlock();
    }
    CForkStateLock(const CForkStateLock&) = delete;
    CForkStateLock& operator=(const CForkStateLock&) = delete;
};

// One launch at a time in this process; held across the launch's waits, and
// taken by launches only.
SRWLOCK g_LaunchLock = SRWLOCK_INIT;

class CLaunchLock {
public:
    CLaunchLock() { AcquireSRWLockExclusive(&g_LaunchLock); }
    ~CLaunchLock() {
        CLastErrorKeeper keeper;
        ReleaseSRWLockExclusive(&g_LaunchLock);
    }
    CLaunchLock(const CLaunchLock&) = delete;
    CLaunchLock& operator=(const CLaunchLock&) = delete;
};

}  // namespace

bool g_bForkedInstance = false;

// ---- Start and stop synchronisation ------------------------------------------------

// Where the first "\\.\pipe\" of a pipe name begins (head) and the rest
// after it begins (tail); both are the name's length when it has none.
static void FindPipePrefix(const wchar_t* pipeName, size_t& head, size_t& tail) {
    static const wchar_t kPipePrefix[] = L"\\\\.\\pipe\\";
    const size_t prefixLength = sizeof kPipePrefix / sizeof kPipePrefix[0] - 1;
    const wchar_t* at = wcsstr(pipeName, kPipePrefix);
    head = at != nullptr ? static_cast<size_t>(at - pipeName) : wcslen(pipeName);
    tail = at != nullptr ? head + prefixLength : head;
}

std::wstring SyncNameRemainder(const std::wstring& pipeName) {
    size_t head = 0;
    size_t tail = 0;
    FindPipePrefix(pipeName.c_str(), head, tail);
    return std::wstring(pipeName.c_str(), head) + (pipeName.c_str() + tail);
}

static const wchar_t kStartMutexPrefix[] = L"Global\\GxClientStartSync.";
static const wchar_t kStopMutexPrefix[] = L"Global\\GxClientStopSync.";
static const wchar_t kReadyEventPrefix[] = L"Global\\GxClientReady.";

// The name of a mutex of the pair: the prefix, then the pipe name without its
// first "\\.\pipe\". A kernel object name takes no backslash after its
// namespace: a pipe's sub-path ("\\.\pipe\a\b") gives "a/b". A name without a
// backslash stays as it is, so peers that derive the names of such pipes find
// the same mutexes. Built without exceptions (the launch runs in the host
// process); false when memory ran out.
static bool BuildSyncMutexName(const wchar_t* prefix, const wchar_t* pipeName, CModulePath& name) {
    const size_t pipeLength = wcslen(pipeName);
    size_t head = 0;
    size_t tail = 0;
    FindPipePrefix(pipeName, head, tail);
    const size_t nameStart = wcslen(prefix);
    if (!name.Assign(prefix) || !name.Append(pipeName, head) || !name.Append(pipeName + tail, pipeLength - tail))
        return false;
    for (wchar_t* c = name.Data() + nameStart; *c != L'\0'; ++c)
        if (*c == L'\\') *c = L'/';
    return true;
}

static std::wstring SyncMutexName(const wchar_t* prefix, const std::wstring& pipeName) {
    CModulePath name;
    if (!BuildSyncMutexName(prefix, pipeName.c_str(), name)) return std::wstring();
    return std::wstring(name.Get(), name.Length());
}

std::wstring StartMutexName(const std::wstring& pipeName) { return SyncMutexName(kStartMutexPrefix, pipeName); }

std::wstring StopMutexName(const std::wstring& pipeName) { return SyncMutexName(kStopMutexPrefix, pipeName); }

// The ready event's name for a child: the prefix and the process id in
// decimal, in a fixed buffer (no allocation between the child's start and its
// resumption).
static const size_t kReadyEventNameSize = sizeof kReadyEventPrefix / sizeof kReadyEventPrefix[0] + 10;

static void BuildReadyEventName(DWORD childProcessId, wchar_t (&name)[kReadyEventNameSize]) {
    wchar_t digits[10];
    size_t count = 0;
    do {
        digits[count++] = static_cast<wchar_t>(L'0' + childProcessId % 10);
        childProcessId /= 10;
    } while (childProcessId != 0);
    size_t length = sizeof kReadyEventPrefix / sizeof kReadyEventPrefix[0] - 1;
    wmemcpy(name, kReadyEventPrefix, length);
    while (count > 0) name[length++] = digits[--count];
    name[length] = L'\0';
}

std::wstring ReadyEventName(DWORD childProcessId) {
    wchar_t name[kReadyEventNameSize];
    BuildReadyEventName(childProcessId, name);
    return name;
}

static bool HasValidHandle(const CMutex* mutex) { return mutex != nullptr && mutex->IsValid(); }

static bool SyncIsSetUp() { return HasValidHandle(g_pStartMutex) || HasValidHandle(g_pStopMutex); }

static bool SyncIsSetUpFor(const wchar_t* pipeName) {
    return SyncIsSetUp() && wcscmp(g_ForkedClient.PipeName(), pipeName != nullptr ? pipeName : L"") == 0;
}

bool ForkedClientRuns(const wchar_t* pipeName) {
    CForkStateLock lock;
    return SyncIsSetUpFor(pipeName) && (g_ForkedClient.HoldIsAlive() || g_ForkedClient.Launching());
}

// Replaces *slot by a new mutex of that name; false (with the reason as last
// error) when it holds no valid handle. The object is stored in any case. Only
// this user, LocalSystem and the Administrators may open a mutex it creates; an
// existing one of that name that this user may not open fails with its error.
static bool CreateSyncMutex(CMutex*& slot, const CModulePath& name) {
    delete slot;  // only ever an object without a handle, left by a failed set-up
    CPrivateSecurity security(MUTEX_ALL_ACCESS);
    if (!security.IsReady()) {
        slot = nullptr;
        SetLastError(security.Error());
        return false;
    }
    slot = new (std::nothrow) CMutex(name.Get(), security.Get());
    if (slot == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return slot->IsValid();
}

bool SetupSynchronization(const wchar_t* pipeName) {
    CForkStateLock lock;
    // One pipe at a time, as in process: another name would borrow this
    // pair, and its stop would let go of this pipe's forked client.
    if (SyncIsSetUp() && !SyncIsSetUpFor(pipeName)) {
        GX_ERR(kTag, L"SetupSynchronization: set up for '%s', '%s' is refused with ERROR_TOO_MANY_OPEN_FILES",
               g_ForkedClient.PipeName(), pipeName);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return false;
    }
    if (SyncIsSetUp()) {
        GX_WRN(kTag, L"Synchronization was already (partially?) set up for '%s'", pipeName);
        return true;
    }
    const wchar_t* pipe = pipeName != nullptr ? pipeName : L"";
    CModulePath startName;
    CModulePath stopName;
    if (!g_ForkedClient.Reset(pipe) || !BuildSyncMutexName(kStartMutexPrefix, pipe, startName) ||
        !BuildSyncMutexName(kStopMutexPrefix, pipe, stopName)) {
        g_ForkedClient.ClearName();
        GX_ERR(kTag, L"SetupSynchronization: out of memory for the names of '%s'", pipe);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }

    GX_INF(kTag, L"Creating client start mutex: %s", startName.Get());
    if (!CreateSyncMutex(g_pStartMutex, startName)) {
        DWORD error = GetLastError();
        GX_ERR(kTag, L"Failed with error 0x%08X", error);
        return false;
    }
    GX_INF(kTag, L"Successful.");

    GX_INF(kTag, L"Creating client stop mutex: %s", stopName.Get());
    if (!CreateSyncMutex(g_pStopMutex, stopName)) {
        DWORD error = GetLastError();
        GX_ERR(kTag, L"Failed with error 0x%08X", error);
        return false;
    }
    GX_INF(kTag, L"Successful.");
    return true;
}

bool CleanupSynchronization() {
    CForkStateLock lock;
    // The holder lets go first: the child's wait for the stop mutex ends.
    g_ForkedClient.Forget();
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
    g_ForkedClient.Reset(L"");
    return true;
}

bool IsStopMutexValid() {
    if (HasValidHandle(g_pStopMutex)) return true;
    GX_ERR(kTag, L"Invalid mutex. Bailing out.");
    return false;
}

// ---- Forked-client launcher -------------------------------------------------------

static const wchar_t kLibraryFileName[] = L"GXClnRD.dll";

// Any top-level window with one of the engine's titles counts as a running
// engine, whichever process owns it.
static bool EngineWindowExists() {
    for (const wchar_t* title : kEngineWindowTitles)
        if (FindWindowW(nullptr, title) != nullptr) return true;
    return false;
}

// Starts rundll32.exe with that command line, which CreateProcessW may write
// into.
static bool StartRundll(wchar_t* commandLine, CKernelHandle* pChild, CKernelHandle* pSuspendedThread) {
    wchar_t path[kRundllPathSize];
    const wchar_t* application = RundllApplication(path);
    if (application != nullptr && *application == L'\0') application = nullptr;

    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof process);
    const DWORD flags = CREATE_NEW_CONSOLE | (pSuspendedThread != nullptr ? CREATE_SUSPENDED : 0);
    if (!CreateProcessW(application, commandLine, nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                        &process)) {
        DWORD error = GetLastError();
        GX_ERR(kTag, L"CreateProcess failed with error %d", error);
        return false;
    }
    // Each handle goes to a caller that asks for it, or is closed at once.
    CKernelHandle threadHandle(process.hThread);
    CKernelHandle processHandle(process.hProcess);
    if (pSuspendedThread != nullptr) pSuspendedThread->Attach(DuplicateLocal(threadHandle.Get()));
    if (pChild != nullptr) pChild->Attach(DuplicateLocal(processHandle.Get()));
    return true;
}

bool ForkProcess(const std::wstring& commandLine, CKernelHandle* pChild, CKernelHandle* pSuspendedThread) {
    CModulePath writable;
    if (!writable.Assign(commandLine.c_str(), commandLine.size())) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return StartRundll(writable.Data(), pChild, pSuspendedThread);
}

// Launches for one pipe name follow one another, bounded by the launch limit;
// a stop of this process during the wait ends it too. A start mutex whose
// owner ended during its launch comes back abandoned: this thread owns it
// then, and the holder releases it like a clean acquisition.
static DWORD TakeStartMutex(CSyncLock& startLock, HANDLE cancel) {
    HANDLE waits[2] = {g_pStartMutex->GetHandle(), cancel};
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, g_ForkTiming.dwLaunchWaitMs);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) {
        startLock.Adopt();
        if (r == WAIT_ABANDONED_0)
            GX_WRN(kTag, L"StartGXClnRDInnstance: start mutex was abandoned by its owner; taken over.");
        return ERROR_SUCCESS;
    }
    if (r == WAIT_OBJECT_0 + 1) {
        GX_WRN(kTag, L"StartGXClnRDInnstance: stopped while waiting for the start mutex");
        return ERROR_OPERATION_ABORTED;
    }
    if (r == WAIT_TIMEOUT) {
        GX_ERR(kTag, L"StartGXClnRDInnstance: the start mutex was not free within %u ms", g_ForkTiming.dwLaunchWaitMs);
        return ERROR_TIMEOUT;
    }
    DWORD error = GetLastError();
    GX_ERR(kTag, L"StartGXClnRDInnstance: waiting for the start mutex failed with %u", error);
    return error != 0 ? error : ERROR_INVALID_HANDLE;
}

// Does a forked client for this pipe name run on behalf of another process?
// It does when an engine window exists and some other owner holds the stop
// mutex. A stop mutex that comes back abandoned is held by nobody: the probe
// owns it, gives it back and the launch goes on.
static bool AnotherForkedClientRuns() {
    if (!EngineWindowExists() || g_pStopMutex == nullptr) return false;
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

// A join counts only when the pipe is served: the window and the held stop
// mutex alone may belong to anyone.
static DWORD JoinServedPipe(const wchar_t* pipeName) {
    if (!PipeNameIsServed(pipeName)) {
        GX_ERR(kTag, L"StartGXClnRDInnstance: a forked client seems to run for '%s', but nothing serves the pipe",
               pipeName);
        return ERROR_PIPE_NOT_CONNECTED;
    }
    GX_WRN(kTag, L"Client already forked. Proceeding without spawning new instance.");
    return ERROR_SUCCESS;
}

// The library that the child loads: the very file this process loaded (its
// own module handle), from the "ClientWOW64" subfolder when ClientWOW64 asks
// for it.
// False when memory ran out.
static bool ForkedLibraryPath(CModulePath& modulePath) {
    static const DWORD kModulePathSize = 32768;
    std::unique_ptr<wchar_t[]> buffer(new (std::nothrow) wchar_t[kModulePathSize]);
    if (!buffer) return false;
    DWORD length = GetModuleFileNameW(g_hInstance, buffer.get(), kModulePathSize);
    if (g_hInstance != nullptr && length > 0 && length < kModulePathSize) {
        if (!modulePath.Assign(buffer.get(), length)) return false;
    } else {
        GX_ERR(kTag, L"StartGXClnRDInnstance: own module path not available (%u)", GetLastError());
        if (!modulePath.Assign(kLibraryFileName)) return false;
    }
    if (ReadClientWOW64()) {
        GX_INF(kTag, L"ClientWOW64 detected. Adjusting module path ...");
        CModulePath adjusted;
        if (!BuildWOW64ModulePath(modulePath.Get(), adjusted) || !modulePath.Assign(adjusted.Get(), adjusted.Length()))
            return false;
        GX_INF(kTag, L"Adjusting module path finished. Now: %s", modulePath.Get());
    }
    return true;
}

// The event by which the child tells that its pipe listens. It is named after
// the child's process id and created while the child is still suspended;
// a name that exists already belongs to someone else, and the launch fails.
static DWORD CreateReadyEvent(DWORD childProcessId, CKernelHandle& ready) {
    CPrivateSecurity security(EVENT_ALL_ACCESS);
    if (!security.IsReady()) return security.Error();
    wchar_t name[kReadyEventNameSize];
    BuildReadyEventName(childProcessId, name);
    ready.Attach(CreateEventW(security.Get(), TRUE, FALSE, name));
    if (!ready.IsValid()) return GetLastError();
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        ready.Release();
        return ERROR_ALREADY_EXISTS;
    }
    return ERROR_SUCCESS;
}

// Starts the child suspended, creates its ready event and lets it run.
static DWORD StartChild(CModulePath& commandLine, CKernelHandle& ready) {
    CKernelHandle thread;
    CKernelHandle child;
    if (!StartRundll(commandLine.Data(), &child, &thread)) return GetLastError();
    DWORD error = CreateReadyEvent(GetProcessId(child.Get()), ready);
    if (error != ERROR_SUCCESS) {
        GX_ERR(kTag, L"StartGXClnRDInnstance: ready event for the forked client not created (%u)", error);
        TerminateProcess(child.Get(), error);
        return error;
    }
    if (ResumeThread(thread.Get()) == static_cast<DWORD>(-1)) {
        error = GetLastError();
        TerminateProcess(child.Get(), error);
        return error;
    }
    CForkStateLock lock;
    g_ForkedClient.AdoptChild(child.Get());
    return ERROR_SUCCESS;
}

// The reason a child gave by its end: its exit code, or, for a child that
// ended without one, that it was cut short.
static DWORD ReasonOfEndedChild(HANDLE child) {
    DWORD code = 0;
    if (!GetExitCodeProcess(child, &code) || code == 0 || code == STILL_ACTIVE) return ERROR_PROCESS_ABORTED;
    return code;
}

// Waits, bounded by the launch limit, until the child's pipe listens, the
// child has ended, or a stop of this process came. ERROR_SUCCESS when the
// child serves.
static DWORD AwaitChildReady(HANDLE ready, HANDLE child, HANDLE cancel) {
    HANDLE waits[3] = {ready, child, cancel};
    DWORD r = WaitForMultipleObjects(3, waits, FALSE, g_ForkTiming.dwLaunchWaitMs);
    if (r == WAIT_OBJECT_0) {
        GX_INF(kTag, L"Client successfully started");
        return ERROR_SUCCESS;
    }
    if (r == WAIT_OBJECT_0 + 1) {
        DWORD error = ReasonOfEndedChild(child);
        GX_ERR(kTag, L"StartGXClnRDInnstance: the forked client ended without serving the pipe (error %u)", error);
        return error;
    }
    if (r == WAIT_OBJECT_0 + 2) {
        GX_WRN(kTag, L"StartGXClnRDInnstance: stopped while the forked client was starting");
        return ERROR_OPERATION_ABORTED;
    }
    if (r == WAIT_TIMEOUT) {
        GX_ERR(kTag, L"Timeout occurred while waiting for Galvex Client");
        return ERROR_TIMEOUT;
    }
    DWORD error = GetLastError();
    GX_ERR(kTag, L"StartGXClnRDInnstance: waiting for the forked client failed with %u", error);
    return error != 0 ? error : ERROR_INVALID_HANDLE;
}

// This process's own forked client for the pipe: joined while it serves; once
// it has ended (or no longer serves), its hold goes first, so that the new
// child's hold is the only one and one stop releases it.
static bool OwnForkedClientServes(const wchar_t* pipeName) {
    bool alive = false;
    {
        CForkStateLock lock;
        if (!g_ForkedClient.HoldIsAlive()) return false;
        alive = !g_ForkedClient.ChildEnded();
    }
    if (alive && PipeNameIsServed(pipeName)) return true;
    GX_WRN(kTag, L"StartGXClnRDInnstance: the forked client has ended; starting a new one.");
    CForkStateLock lock;
    g_ForkedClient.Forget();
    return false;
}

// A launch that fails after it took the hold lets go of it and of its child:
// a child that does not serve is nobody's.
static DWORD LetGoOfFailedChild(DWORD error) {
    CForkStateLock lock;
    g_ForkedClient.Forget();
    return error;
}

// The launch proper, between set-up and its end: the start mutex, the join,
// the hold, the child and its ready signal.
static DWORD RunLaunch(const wchar_t* pipeName, HANDLE cancel) {
    CSyncLock startLock(g_pStartMutex);
    DWORD error = TakeStartMutex(startLock, cancel);
    if (error != ERROR_SUCCESS) return error;
    if (OwnForkedClientServes(pipeName)) {
        GX_WRN(kTag, L"Client already forked. Proceeding without spawning new instance.");
        return ERROR_SUCCESS;
    }
    if (AnotherForkedClientRuns()) return JoinServedPipe(pipeName);

    CModulePath libraryPath;
    CModulePath commandLine;
    if (!ForkedLibraryPath(libraryPath) || !BuildCommandLine(libraryPath.Get(), pipeName, commandLine)) {
        GX_ERR(kTag, L"StartGXClnRDInnstance: out of memory for the forked client's command line");
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    GX_INF(kTag, L"Forking process: %s", commandLine.Get());

    {
        CForkStateLock lock;
        error = HasValidHandle(g_pStopMutex) ? g_ForkedClient.Hold(g_pStopMutex->GetHandle())
                                             : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    }
    if (error != ERROR_SUCCESS) return error;
    CKernelHandle ready;
    error = StartChild(commandLine, ready);
    if (error != ERROR_SUCCESS) return LetGoOfFailedChild(error);
    GX_INF(kTag, L"Successfully forked.");

    error = AwaitChildReady(ready.Get(), g_ForkedClient.Child(), cancel);
    startLock.Unlock();
    if (error != ERROR_SUCCESS) return LetGoOfFailedChild(error);
    GX_INF(kTag, L"Successfully forked client process.");
    return IsStopMutexValid() ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// The launch; ERROR_SUCCESS when a forked client runs for the pipe, else the
// reason of the failure. A failed launch lets go of the child it started; a
// stop that came meanwhile ends the launch and tears the pair down.
static DWORD LaunchForkedClient(const wchar_t* pipeName) {
    GX_INF(kTag, L"StartGXClnRDInnstance: %s", pipeName);
    // The same names as in process are refused, before anything exists.
    if (!IsLocalPipePath(pipeName)) {
        GX_ERR(kTag, L"StartGXClnRDInnstance: '%s' is no pipe name", pipeName);
        return ERROR_PIPE_LISTENING;
    }
    CLaunchLock launch;
    HANDLE cancel = nullptr;
    {
        CForkStateLock lock;
        if (!SetupSynchronization(pipeName)) {
            DWORD error = GetLastError();
            GX_ERR(kTag, L"Failed to set up synchronization.");
            return error;
        }
        cancel = g_ForkedClient.BeginLaunch();
        if (cancel == nullptr) return GetLastError();
    }
    DWORD error = RunLaunch(pipeName, cancel);

    CForkStateLock lock;
    const bool stopped = g_ForkedClient.EndLaunch();
    if (stopped) {
        CleanupSynchronization();
        return error != ERROR_SUCCESS ? error : ERROR_OPERATION_ABORTED;
    }
    return error;
}

bool StartGXClnRDInnstance(const wchar_t* pipeName) {
    // Set after the launch has returned and its hold on the start mutex has
    // gone, so that no release in between overwrites the reason.
    DWORD error = LaunchForkedClient(pipeName);
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

// ---- Forked-client entry, stop and mode choice ---------------------------------------

bool Utf8ToWide(const char* text, CModulePath& wide) {
    wide.Clear();
    if (text == nullptr) return true;
    int count = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (count <= 0) return true;
    std::unique_ptr<wchar_t[]> buffer(new (std::nothrow) wchar_t[static_cast<size_t>(count)]);
    if (!buffer) return false;
    if (MultiByteToWideChar(CP_UTF8, 0, text, -1, buffer.get(), count) <= 0) return true;
    return wide.Assign(buffer.get());
}

// Blocks until the host lets go of the stop mutex (released, or abandoned
// when the host ends). The start mutex is taken in the same wait, so a launch
// for this pipe name that begins while this client is stopping waits until
// the client has shut down, instead of taking the stopping client's window
// for a running one. The result is not looked at.
static void WaitForStopRequest() {
    if (HasValidHandle(g_pStartMutex)) {
        HANDLE both[2] = {g_pStopMutex->GetHandle(), g_pStartMutex->GetHandle()};
        WaitForMultipleObjects(2, both, TRUE, INFINITE);
    } else {
        g_pStopMutex->Lock(INFINITE);
    }
}

// Tells the launcher that this child's pipe listens. A child started by hand
// finds no event and tells nobody.
static void SignalReady() {
    wchar_t name[kReadyEventNameSize];
    BuildReadyEventName(GetCurrentProcessId(), name);
    CKernelHandle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, name));
    if (ready.IsValid()) SetEvent(ready.Get());
}

// The child enters and leaves the in-process bridge directly, under the
// bridge's call lock and with the exports' first lines, as a host's in-process
// GXClientEntry and GXClientStop would.
static BOOL EnterBridge(const wchar_t* pipeName) {
    CBridgeCallLock lock;
    LogEntryCall(pipeName);
    return StartInProcessBridge(pipeName, lock);
}

static void LeaveBridge(const wchar_t* pipeName) {
    CBridgeCallLock lock;
    LogStopCall(pipeName);
    StopInProcessBridge(pipeName, lock);
}

DWORD RunForkedClient(const wchar_t* pipeName) {
    g_bForkedInstance = true;
    GX_INF(kTag, L"Starting forked client with: %s", pipeName);
    if (!SetupSynchronization(pipeName)) {
        DWORD error = GetLastError();
        GX_ERR(kTag, L"Failed to set up synchronization.");
        return error != 0 ? error : ERROR_INVALID_HANDLE;
    }

    if (EnterBridge(pipeName) != TRUE) {
        DWORD error = GetLastError();
        GX_ERR(kTag, L"Failed to start forked client.");
        LeaveBridge(pipeName);
        CleanupSynchronization();
        return error != 0 ? error : ERROR_PIPE_LISTENING;
    }
    GX_INF(kTag, L"Successfully started forked client.");
    SignalReady();

    if (HasValidHandle(g_pStopMutex)) {
        GX_INF(kTag, L"Keeping forked client alive.");
        WaitForStopRequest();
        GX_INF(kTag, L"Stopping GXClient.");
    } else {
        GX_ERR(kTag, L"Invalid mutex. Bailing out.");
    }

    LeaveBridge(pipeName);
    // The stop mutex goes back before the start mutex: a launch waiting for the
    // start mutex then finds the stop mutex free and can hold it for its child.
    if (g_pStopMutex != nullptr) g_pStopMutex->Unlock();
    CleanupSynchronization();
    return ERROR_SUCCESS;
}

bool StopForkedClient(const wchar_t* pipeName) {
    CForkStateLock lock;
    if (SyncIsSetUp() && !SyncIsSetUpFor(pipeName)) {
        GX_WRN(kTag, L"StopForkedClient: synchronization belongs to '%s', nothing to stop for '%s'",
               g_ForkedClient.PipeName(), pipeName);
        return true;
    }
    if (g_ForkedClient.Launching()) {
        // The launch on another thread ends at once and lets go of its child.
        GX_INF(kTag, L"Shutdown of forked client issued.");
        g_ForkedClient.CancelLaunch();
        return true;
    }
    if (!HasValidHandle(g_pStopMutex)) {
        GX_WRN(kTag, L"Invalid synchronization object.");
        // A set-up that failed halfway counts as set up and would fail every
        // later entry: the host's stop drops what it left, so that the next
        // entry sets up anew. Nothing runs for this pipe then (no launch, no
        // hold without a stop mutex).
        CleanupSynchronization();
        return true;
    }
    GX_INF(kTag, L"Shutdown of forked client issued.");
    // The library's own holder lets go, whichever thread stops.
    CleanupSynchronization();
    return true;
}
