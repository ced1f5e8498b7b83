#include "tests/inject/Faults.h"

#include <errno.h>
#include <string.h>

#include <utility>

#include "tests/common/ImportHook.h"

namespace gxinject {

namespace {

const DWORD kNoMemory = ERROR_NOT_ENOUGH_MEMORY;
const DWORD kNoResources = ERROR_NO_SYSTEM_RESOURCES;
const DWORD kDenied = ERROR_ACCESS_DENIED;
const DWORD kBadHandle = ERROR_INVALID_HANDLE;

}  // namespace

const std::vector<FaultSpec>& FaultTable() {
    static const std::vector<FaultSpec> table = {
        // advapi32: the pipe's and the mutexes' security, the registry.
        {"advapi32.dll", "AddAccessAllowedAce", Failure::Zero, ERROR_ALLOTTED_SPACE_EXCEEDED},
        {"advapi32.dll", "CreateWellKnownSid", Failure::Zero, ERROR_INSUFFICIENT_BUFFER},
        {"advapi32.dll", "GetTokenInformation", Failure::Zero, kDenied},
        {"advapi32.dll", "InitializeAcl", Failure::Zero, ERROR_INSUFFICIENT_BUFFER},
        {"advapi32.dll", "InitializeSecurityDescriptor", Failure::Zero, kNoMemory},
        {"advapi32.dll", "OpenProcessToken", Failure::Zero, kDenied},
        {"advapi32.dll", "RegCloseKey", Failure::DoneThenStatus, kBadHandle},
        {"advapi32.dll", "RegEnumValueW", Failure::Status, kDenied},
        {"advapi32.dll", "RegOpenKeyExW", Failure::Status, kDenied},
        {"advapi32.dll", "RegOpenKeyW", Failure::Status, kDenied},
        {"advapi32.dll", "RegQueryValueExW", Failure::Status, kDenied},
        {"advapi32.dll", "SetSecurityDescriptorControl", Failure::Zero, ERROR_INVALID_PARAMETER},
        {"advapi32.dll", "SetSecurityDescriptorDacl", Failure::Zero, kNoMemory},
        // kernel32.
        {"kernel32.dll", "AddVectoredExceptionHandler", Failure::Zero, kNoMemory},
        {"kernel32.dll", "CancelIo", Failure::Zero, kBadHandle},
        {"kernel32.dll", "CancelIoEx", Failure::Zero, ERROR_NOT_FOUND},
        {"kernel32.dll", "CloseHandle", Failure::DoneThenZero, kBadHandle},
        {"kernel32.dll", "ConnectNamedPipe", Failure::Zero, kNoResources},
        {"kernel32.dll", "CreateEventA", Failure::Zero, kNoResources},
        {"kernel32.dll", "CreateEventW", Failure::Zero, kNoResources},
        {"kernel32.dll", "CreateMutexW", Failure::Zero, kDenied},
        {"kernel32.dll", "CreateNamedPipeW", Failure::InvalidHandle, kNoResources},
        {"kernel32.dll", "CreateProcessW", Failure::Zero, kDenied},
        {"kernel32.dll", "CreateSemaphoreA", Failure::Zero, kNoResources},
        {"kernel32.dll", "DisconnectNamedPipe", Failure::Zero, kBadHandle},
        {"kernel32.dll", "DuplicateHandle", Failure::Zero, kNoResources},
        {"kernel32.dll", "FreeLibrary", Failure::Zero, kBadHandle},
        {"kernel32.dll", "GetExitCodeThread", Failure::Zero, kBadHandle},
        {"kernel32.dll", "GetFileAttributesW", Failure::AllOnes, kDenied},
        {"kernel32.dll", "GetHandleInformation", Failure::Zero, kBadHandle},
        {"kernel32.dll", "GetModuleFileNameW", Failure::Zero, ERROR_INSUFFICIENT_BUFFER},
        {"kernel32.dll", "GetModuleHandleW", Failure::Zero, ERROR_MOD_NOT_FOUND},
        {"kernel32.dll", "GetOverlappedResult", Failure::DoneThenZero, ERROR_BROKEN_PIPE},
        {"kernel32.dll", "GetProcAddress", Failure::Zero, ERROR_PROC_NOT_FOUND},
        {"kernel32.dll", "GetProcessAffinityMask", Failure::Zero, kDenied},
        {"kernel32.dll", "GetSystemDirectoryW", Failure::Zero, kNoMemory},
        {"kernel32.dll", "GetThreadContext", Failure::Zero, kDenied},
        {"kernel32.dll", "LoadLibraryW", Failure::Zero, kNoMemory},
        {"kernel32.dll", "MultiByteToWideChar", Failure::Zero, ERROR_NO_UNICODE_TRANSLATION},
        {"kernel32.dll", "OpenProcess", Failure::Zero, kDenied},
        {"kernel32.dll", "ReadFile", Failure::Zero, ERROR_BROKEN_PIPE},
        {"kernel32.dll", "ReleaseMutex", Failure::Zero, ERROR_NOT_OWNER},
        {"kernel32.dll", "ReleaseSemaphore", Failure::Zero, ERROR_TOO_MANY_POSTS},
        {"kernel32.dll", "ResetEvent", Failure::Zero, kBadHandle},
        {"kernel32.dll", "ResumeThread", Failure::AllOnes, kBadHandle},
        {"kernel32.dll", "SetEvent", Failure::Zero, kBadHandle},
        {"kernel32.dll", "SetProcessAffinityMask", Failure::Zero, kDenied},
        {"kernel32.dll", "SetThreadContext", Failure::Zero, kDenied},
        {"kernel32.dll", "SetThreadPriority", Failure::Zero, kDenied},
        {"kernel32.dll", "SuspendThread", Failure::AllOnes, kBadHandle},
        {"kernel32.dll", "TerminateThread", Failure::Zero, kDenied},
        {"kernel32.dll", "TlsAlloc", Failure::AllOnes, kNoMemory},
        {"kernel32.dll", "TlsSetValue", Failure::Zero, kNoMemory},
        {"kernel32.dll", "VirtualProtect", Failure::Zero, kDenied},
        {"kernel32.dll", "WaitForMultipleObjects", Failure::AllOnes, kBadHandle},
        {"kernel32.dll", "WaitForSingleObject", Failure::AllOnes, kBadHandle},
        {"kernel32.dll", "WideCharToMultiByte", Failure::Zero, ERROR_INSUFFICIENT_BUFFER},
        {"kernel32.dll", "WriteFile", Failure::Zero, kNoResources},
        // user32.
        {"user32.dll", "FindWindowW", Failure::Zero, kNoMemory},
        {"user32.dll", "GetMessageW", Failure::MinusOne, ERROR_INVALID_PARAMETER},
        {"user32.dll", "MessageBoxW", Failure::Zero, kNoMemory},
        {"user32.dll", "PostThreadMessageW", Failure::Zero, ERROR_NOT_ENOUGH_QUOTA},
        // The C run time.
        {"msvcrt.dll", "_beginthreadex", Failure::ThreadStart, kNoMemory},
        {"msvcrt.dll", "_close", Failure::MinusOne, EBADF},
        {"msvcrt.dll", "_read", Failure::MinusOne, EBADF},
        {"msvcrt.dll", "_snwprintf", Failure::DoneThenMinusOne, ERANGE},
        {"msvcrt.dll", "_strdup", Failure::CrtNull, ENOMEM},
        {"msvcrt.dll", "_vsnwprintf", Failure::DoneThenMinusOne, ERANGE},
        {"msvcrt.dll", "_wfopen", Failure::CrtNull, EACCES},
        {"msvcrt.dll", "calloc", Failure::CrtNull, ENOMEM},
        {"msvcrt.dll", "clock", Failure::MinusOne, 0},
        // A failed fclose still closes the stream (what could not be flushed is lost).
        {"msvcrt.dll", "fclose", Failure::DoneThenMinusOne, ENOSPC},
        {"msvcrt.dll", "fflush", Failure::MinusOne, ENOSPC},
        {"msvcrt.dll", "fprintf", Failure::MinusOne, ENOSPC},
        {"msvcrt.dll", "fputc", Failure::MinusOne, ENOSPC},
        {"msvcrt.dll", "fputs", Failure::MinusOne, ENOSPC},
        {"msvcrt.dll", "fwrite", Failure::CrtZero, ENOSPC},
        {"msvcrt.dll", "malloc", Failure::CrtNull, ENOMEM},
        {"msvcrt.dll", "printf", Failure::MinusOne, ENOSPC},
        {"msvcrt.dll", "realloc", Failure::CrtNull, ENOMEM},
        {"msvcrt.dll", "signal", Failure::MinusOne, EINVAL},
        {"msvcrt.dll", "vfprintf", Failure::MinusOne, ENOSPC},
    };
    return table;
}

const std::vector<NeverFails>& NeverFailTable() {
    static const std::vector<NeverFails> table = {
        {"AcquireSRWLockExclusive, ReleaseSRWLockExclusive, EnterCriticalSection, LeaveCriticalSection, "
         "InitializeCriticalSection, DeleteCriticalSection, TryEnterCriticalSection",
         "locks: no result (TryEnter's FALSE means busy, not failed)"},
        {"GetCurrentProcess, GetCurrentProcessId, GetCurrentThread, GetCurrentThreadId, GetLastError, SetLastError",
         "no failure result"},
        {"GetTickCount, GetTickCount64, GetSystemTimeAsFileTime, GetLocalTime, Sleep, IsDebuggerPresent",
         "no failure result"},
        {"OutputDebugStringA, OutputDebugStringW", "no result"},
        {"RaiseException, RtlCaptureContext, RtlLookupFunctionEntry, RtlUnwindEx, RtlVirtualUnwind, "
         "__C_specific_handler, RemoveVectoredExceptionHandler",
         "the unwinder's own machinery: a null answer means 'no entry', not failure"},
        {"InitOnceExecuteOnce", "fails only when its callback fails"},
        {"GetThreadPriority", "asked only of the calling thread's own pseudo handle"},
        {"TlsGetValue, VirtualQuery, IsDBCSLeadByteEx", "fail only for an invalid index or address"},
        {"PeekMessageW, TranslateMessage, DispatchMessageW",
         "the result says whether there was a message or what the window procedure returned"},
        {"___lc_codepage_func, ___mb_cur_max_func, __iob_func, _errno, _initterm, _lock, _unlock, _setjmp, longjmp, "
         "_amsg_exit, _endthreadex, abort, exit, free, localeconv, strerror, _ultoa",
         "the C run time's own state and exits: no failure result"},
        {"memchr, memcmp, memcpy, memmove, memset, strcmp, strlen, strncmp, wcscat, wcscmp, wcscpy, wcslen, wcsncpy",
         "pure functions on memory"},
    };
    return table;
}

const FaultSpec* FindFault(const std::string& function) {
    for (const FaultSpec& f : FaultTable())
        if (function == f.function) return &f;
    return nullptr;
}

namespace {

// Every hooked import gets one replacement of its own, a stub with a fixed
// slot number. The stubs take and pass on more integer arguments than any of
// these functions has (the Windows x64 convention lets a callee ignore the
// rest, and none of them takes floating-point arguments outside a variadic
// list, where they travel in the integer registers too).
typedef ULONG_PTR Arg;
typedef Arg (*PFN_ANY)(Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg, Arg);

constexpr int kMaxSlots = 96;

struct Slot {
    const FaultSpec* spec = nullptr;
    PFN_ANY original = nullptr;
    std::unique_ptr<gxtest::ImportHook> hook;
};

Slot g_Slots[kMaxSlots];
// The armed slot (-1: none), the call that fails, the calls so far.
volatile LONG g_lArmedSlot = -1;
volatile LONG g_lFailAt = 0;
volatile LONG g_lCalls = 0;

Arg FailResult(const FaultSpec& f, Arg doneResult) {
    switch (f.failure) {
    case Failure::Zero:
        SetLastError(f.error);
        return 0;
    case Failure::InvalidHandle:
        SetLastError(f.error);
        return reinterpret_cast<Arg>(INVALID_HANDLE_VALUE);
    case Failure::AllOnes:
        SetLastError(f.error);
        return 0xFFFFFFFFu;
    case Failure::MinusOne:
        if (f.error) errno = static_cast<int>(f.error);
        SetLastError(f.error);
        return static_cast<Arg>(-1);
    case Failure::Status:
        return f.error;
    case Failure::CrtNull:
    case Failure::CrtZero:
        errno = static_cast<int>(f.error);
        return 0;
    case Failure::ThreadStart:
        errno = EAGAIN;
        SetLastError(f.error);
        return 0;
    case Failure::DoneThenZero:
        SetLastError(f.error);
        return 0;
    case Failure::DoneThenStatus:
        return f.error;
    case Failure::DoneThenMinusOne:
        errno = static_cast<int>(f.error);
        return static_cast<Arg>(-1);
    }
    (void)doneResult;
    return 0;
}

bool DoesItsWork(Failure failure) {
    return failure == Failure::DoneThenZero || failure == Failure::DoneThenStatus ||
           failure == Failure::DoneThenMinusOne;
}

template <int I>
Arg Stub(Arg a, Arg b, Arg c, Arg d, Arg e, Arg f, Arg g, Arg h, Arg i, Arg j, Arg k, Arg l, Arg m, Arg n, Arg o,
         Arg p) {
    Slot& slot = g_Slots[I];
    if (g_lArmedSlot == I && InterlockedIncrement(&g_lCalls) == g_lFailAt) {
        Arg done = 0;
        if (DoesItsWork(slot.spec->failure)) done = slot.original(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p);
        return FailResult(*slot.spec, done);
    }
    return slot.original(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p);
}

template <size_t... I>
const void* const* StubTable(std::index_sequence<I...>) {
    static const void* const table[] = {reinterpret_cast<const void*>(&Stub<static_cast<int>(I)>)...};
    return table;
}

const void* StubAt(int slot) { return StubTable(std::make_index_sequence<kMaxSlots>())[slot]; }

}  // namespace

struct CInjector::Hooks {
    int armed = -1;
};

CInjector::CInjector(HMODULE hModule) : m_p(new Hooks) {
    const std::vector<FaultSpec>& table = FaultTable();
    for (size_t i = 0; i < table.size() && i < static_cast<size_t>(kMaxSlots); ++i) {
        Slot& slot = g_Slots[i];
        slot.spec = &table[i];
        slot.hook.reset(new gxtest::ImportHook(table[i].library, table[i].function,
                                               const_cast<void*>(StubAt(static_cast<int>(i))), hModule));
        slot.original = slot.hook->Installed() ? reinterpret_cast<PFN_ANY>(slot.hook->Original()) : nullptr;
        if (!slot.hook->Installed()) slot.hook.reset();
    }
}

CInjector::~CInjector() {
    Disarm();
    for (Slot& slot : g_Slots) {
        slot.hook.reset();
        slot.spec = nullptr;
    }
}

bool CInjector::Imports(const std::string& function) const {
    for (const Slot& slot : g_Slots)
        if (slot.hook && function == slot.spec->function) return true;
    return false;
}

bool CInjector::Arm(const std::string& function, long n) {
    Disarm();
    for (int i = 0; i < kMaxSlots; ++i) {
        if (!g_Slots[i].hook || function != g_Slots[i].spec->function) continue;
        InterlockedExchange(&g_lCalls, 0);
        InterlockedExchange(&g_lFailAt, n);
        InterlockedExchange(&g_lArmedSlot, i);
        m_p->armed = i;
        return true;
    }
    return false;
}

void CInjector::Disarm() {
    InterlockedExchange(&g_lArmedSlot, -1);
    m_p->armed = -1;
}

long CInjector::Calls() const { return g_lCalls; }
bool CInjector::Reached() const { return g_lCalls >= g_lFailAt && g_lFailAt > 0; }

void CInjector::Forget() {
    Disarm();
    for (Slot& slot : g_Slots)
        if (slot.hook) slot.hook->Forget();
}

}  // namespace gxinject
