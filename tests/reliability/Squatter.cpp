#include "tests/reliability/Squatter.h"

#include <stdlib.h>

#include "tests/reliability/Reliability.h"

namespace rel {

// --squatter PIPE INSTANCES READY DONE: creates the pipe, signals READY,
// serves every client that comes (each is disconnected again at once) until
// DONE, and exits with the number of clients (100 + error when the pipe could
// not be created).
int SquatterMain(int argc, wchar_t** argv) {
    if (argc != 4) return 200;
    const wchar_t* pipe = argv[0];
    DWORD instances = wcstoul(argv[1], nullptr, 10);
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
    HANDLE done = OpenEventW(SYNCHRONIZE, FALSE, argv[3]);
    if (!ready || !done) return 201;
    HANDLE h = CreateNamedPipeW(pipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT,
                                instances, 4096, 4096, 0, nullptr);
    // The remainder keeps the code within 100 to 199: ERROR_PIPE_BUSY, 231, gives 131.
    if (h == INVALID_HANDLE_VALUE) return 100 + static_cast<int>(GetLastError() % 100);
    SetEvent(ready);
    HANDLE connected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int clients = 0;
    for (;;) {
        OVERLAPPED ov = {};
        ov.hEvent = connected;
        ResetEvent(connected);
        bool now = false;
        if (!ConnectNamedPipe(h, &ov)) {
            DWORD err = GetLastError();
            // A client that opened the pipe before this call leaves the event unsignalled, so the
            // wait below must be skipped.
            if (err == ERROR_PIPE_CONNECTED) now = true;
            else if (err != ERROR_IO_PENDING) break;
        } else {
            now = true;
        }
        if (!now) {
            HANDLE waits[2] = {connected, done};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIo(h);
                DWORD n = 0;
                // The cancelled connect still uses ov, which lives on this stack, until it
                // completes.
                GetOverlappedResult(h, &ov, &n, TRUE);
                break;
            }
        }
        ++clients;
        // The instance must be disconnected before it can accept the next client.
        DisconnectNamedPipe(h);
    }
    CloseHandle(h);
    return clients;
}

Squatter::Squatter(const std::wstring& pipe, DWORD instances) {
    std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(GetTickCount());
    std::wstring readyName = L"gxrel.squat.ready." + tag, doneName = L"gxrel.squat.done." + tag;
    // Both events must exist before the child starts, because it only opens them by name.
    m_hReady = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
    m_hDone = CreateEventW(nullptr, TRUE, FALSE, doneName.c_str());
    std::wstring exe = Opt().binDir + L"\\gxreliability.exe";
    std::wstring cmd = L"\"" + exe + L"\" --squatter " + pipe + L" " + std::to_wstring(instances) + L" " +
                       readyName + L" " + doneName;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
    CloseHandle(pi.hThread);
    m_hProcess = pi.hProcess;
    // Waiting on the process too ends the wait early if the child exits without signalling ready.
    HANDLE waits[2] = {m_hReady, m_hProcess};
    m_bReady = WaitForMultipleObjects(2, waits, FALSE, kStepMs) == WAIT_OBJECT_0;
}

long Squatter::Finish() {
    // A repeated call, such as the destructor's, returns the stored result.
    if (!m_hProcess) return m_lResult;
    SetEvent(m_hDone);
    DWORD code = 0;
    if (WaitForSingleObject(m_hProcess, kStepMs) == WAIT_OBJECT_0 && GetExitCodeProcess(m_hProcess, &code))
        m_lResult = static_cast<long>(code);
    else
        TerminateProcess(m_hProcess, 1);
    CloseHandle(m_hProcess);
    m_hProcess = nullptr;
    return m_lResult;
}

Squatter::~Squatter() {
    Finish();
    if (m_hReady) CloseHandle(m_hReady);
    if (m_hDone) CloseHandle(m_hDone);
}

// --holder MUTEX READY DONE: creates or opens the mutex, takes it, signals
// READY and keeps it until DONE (at most two minutes); exit code 0, or 100 +
// error when it could not take it.
int HolderMain(int argc, wchar_t** argv) {
    if (argc != 3) return 200;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
    HANDLE done = OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
    if (!ready || !done) return 201;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, argv[0]);
    if (mutex == nullptr) return 100 + static_cast<int>(GetLastError() % 100);
    DWORD taken = WaitForSingleObject(mutex, 0);
    if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED) return 199;
    SetEvent(ready);
    WaitForSingleObject(done, 120000);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return 0;
}

MutexHolder::MutexHolder(const std::wstring& mutexName) {
    std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(GetTickCount());
    std::wstring readyName = L"gxrel.hold.ready." + tag, doneName = L"gxrel.hold.done." + tag;
    m_hReady = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
    m_hDone = CreateEventW(nullptr, TRUE, FALSE, doneName.c_str());
    std::wstring exe = Opt().binDir + L"\\gxreliability.exe";
    std::wstring cmd = L"\"" + exe + L"\" --holder " + mutexName + L" " + readyName + L" " + doneName;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
    CloseHandle(pi.hThread);
    m_hProcess = pi.hProcess;
    HANDLE waits[2] = {m_hReady, m_hProcess};
    m_bReady = WaitForMultipleObjects(2, waits, FALSE, kStepMs) == WAIT_OBJECT_0;
}

void MutexHolder::Finish() {
    if (!m_hProcess) return;
    SetEvent(m_hDone);
    if (WaitForSingleObject(m_hProcess, kStepMs) != WAIT_OBJECT_0) TerminateProcess(m_hProcess, 1);
    CloseHandle(m_hProcess);
    m_hProcess = nullptr;
}

MutexHolder::~MutexHolder() {
    Finish();
    if (m_hReady) CloseHandle(m_hReady);
    if (m_hDone) CloseHandle(m_hDone);
}

}  // namespace rel
