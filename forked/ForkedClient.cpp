// The forked client's life in the host process: its pipe, its launch, its
// child and the hold on the stop mutex for that child.
#include "forked/ForkedClient.h"

#include <initializer_list>
#include <new>

#include "bridge/BridgeState.h"
#include "bridge/Timing.h"
#include "log/DbgLog.h"

static const wchar_t kTag[] = L"RunDllGXClnRd";

CForkedClient g_ForkedClient;

namespace {

// What the holder thread receives; it owns every handle in it.
struct HolderStart {
    HANDLE mutex;
    HANDLE release;
    HANDLE held;
    HMODULE module;  // a reference on this library for the thread's life, or null
};

// The holder thread: takes the stop mutex if it is free (or abandoned) at
// once, tells so, and keeps it until told to let go. The library's module
// stays loaded while the thread runs; the thread drops that reference as its
// very last step, so an unload never pulls the code from under it.
DWORD WINAPI HoldStopMutex(void* pStart) {
    HolderStart start = *static_cast<HolderStart*>(pStart);
    delete static_cast<HolderStart*>(pStart);
    DWORD taken = WaitForSingleObject(start.mutex, 0);
    DWORD exitCode = taken;
    if (taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) {
        if (taken == WAIT_ABANDONED)
            GX_WRN(kTag, L"StartGXClnRDInnstance: stop mutex was abandoned by its owner; taken over.");
        SetEvent(start.held);
        // The release event is this library's own, unnamed: only a stop, a
        // replacement or a failed launch of this process sets it.
        WaitForSingleObject(start.release, INFINITE);
        ReleaseMutex(start.mutex);
        exitCode = 0;
    }
    CloseHandle(start.held);
    CloseHandle(start.release);
    CloseHandle(start.mutex);
    if (start.module != nullptr) FreeLibraryAndExitThread(start.module, exitCode);
    return exitCode;
}

}  // namespace

HANDLE DuplicateLocal(HANDLE handle) {
    HANDLE copy = nullptr;
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, handle, self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return nullptr;
    return copy;
}

bool CForkedClient::Reset(const wchar_t* name) {
    Forget();
    m_Name.Clear();
    return *name == L'\0' || m_Name.Assign(name);
}

HANDLE CForkedClient::BeginLaunch() {
    if (!m_Cancel.IsValid()) m_Cancel.Attach(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_Cancel.IsValid()) return nullptr;
    ResetEvent(m_Cancel.Get());
    m_bLaunching = true;
    return m_Cancel.Get();
}

bool CForkedClient::EndLaunch() {
    m_bLaunching = false;
    return WaitForSingleObject(m_Cancel.Get(), 0) == WAIT_OBJECT_0;
}

DWORD CForkedClient::Hold(HANDLE stopMutex) {
    CKernelHandle held(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    m_HoldRelease.Attach(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    HolderStart* start = new (std::nothrow) HolderStart{nullptr, nullptr, nullptr, nullptr};
    if (!held.IsValid() || !m_HoldRelease.IsValid() || start == nullptr ||
        (start->mutex = DuplicateLocal(stopMutex)) == nullptr ||
        (start->release = DuplicateLocal(m_HoldRelease.Get())) == nullptr ||
        (start->held = DuplicateLocal(held.Get())) == nullptr) {
        DWORD error = start == nullptr ? ERROR_NOT_ENOUGH_MEMORY : GetLastError();
        if (start != nullptr) {
            for (HANDLE h : {start->mutex, start->release, start->held})
                if (h != nullptr) CloseHandle(h);
            delete start;
        }
        m_HoldRelease.Release();
        GX_ERR(kTag, L"StartGXClnRDInnstance: stop mutex holder not prepared (%u)", error);
        return error != 0 ? error : ERROR_INVALID_HANDLE;
    }
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&HoldStopMutex),
                            &start->module))
        start->module = nullptr;
    HANDLE thread = CreateThread(nullptr, 0, HoldStopMutex, start, 0, nullptr);
    if (thread == nullptr) {
        DWORD error = GetLastError();
        if (start->module != nullptr) FreeLibrary(start->module);
        for (HANDLE h : {start->mutex, start->release, start->held}) CloseHandle(h);
        delete start;
        m_HoldRelease.Release();
        GX_ERR(kTag, L"StartGXClnRDInnstance: stop mutex holder not started (%u)", error);
        return error;
    }
    m_HoldThread.Attach(thread);
    // The holder's first step is a zero wait: it answers at once.
    HANDLE waits[2] = {held.Get(), thread};
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, g_ForkTiming.dwHolderWaitMs);
    if (r == WAIT_OBJECT_0) return ERROR_SUCCESS;
    EndHold();
    if (r == WAIT_OBJECT_0 + 1) {
        GX_ERR(kTag, L"Failed acquire mutex. Forked client will shutdown immediately.");
        GX_ERR(kTag, L"StartGXClnRDInnstance: the stop mutex is held elsewhere; nothing is started");
        return ERROR_BUSY;
    }
    GX_ERR(kTag, L"StartGXClnRDInnstance: the stop mutex holder did not answer");
    return ERROR_TIMEOUT;
}


bool CForkedClient::HoldIsAlive() const {
    return m_HoldThread.IsValid() && WaitForSingleObject(m_HoldThread.Get(), 0) == WAIT_TIMEOUT;
}

void CForkedClient::EndHold() {
    if (m_HoldThread.IsValid()) {
        // A refused word is asked again: a holder never told keeps the stop
        // mutex, and the child runs on until the host process ends.
        bool told = false;
        for (int i = 0; i < kRefusedCallAttempts && !told; ++i) told = SetEvent(m_HoldRelease.Get()) != FALSE;
        if (!told)
            GX_ERR(kTag, L"StopForkedClient: the stop mutex holder could not be told to let go (%u)", GetLastError());
        if (WaitForSingleObject(m_HoldThread.Get(), g_ForkTiming.dwHolderWaitMs) != WAIT_OBJECT_0)
            GX_ERR(kTag, L"StopForkedClient: the stop mutex holder did not end in time");
    }
    m_HoldThread.Release();
    m_HoldRelease.Release();
}

void CForkedClient::AdoptChild(HANDLE child) { m_Child.Attach(DuplicateLocal(child)); }

bool CForkedClient::ChildEnded() const {
    return m_Child.IsValid() && WaitForSingleObject(m_Child.Get(), 0) == WAIT_OBJECT_0;
}

void CForkedClient::Forget() {
    EndHold();
    m_Child.Release();
}
