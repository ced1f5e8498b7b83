/*
 * Supports end-to-end runs: it copies the built libraries into a temp folder, finds and ends
 * rundll32.exe children, and sends one payload through a pipe and back. The process helpers keep
 * no state and open a process anew from its id on each call. EndRundllChildren combines the
 * listing and the wait, and uses force only once the grace time is spent.
 */
#include "tests/forked/ForkE2EUtil.h"

#include <tlhelp32.h>

#include "tests/common/WaitUntil.h"

namespace forkedtest {

ForkFolder::ForkFolder() : m_dir(L"gx forked"), m_bReady(false) {
    const std::wstring bin = gxtest::ExeDir();
    m_bReady = CopyFileW((bin + L"\\GXClnRD.dll").c_str(), Library().c_str(), FALSE) &&
               CopyFileW((bin + L"\\GXClnt.dll").c_str(), File(L"GXClnt.dll").c_str(), FALSE);
}

// Works once per folder: CreateDirectoryW fails when the subfolder exists already.
bool ForkFolder::AddWOW64Folder() {
    const std::wstring sub = File(L"ClientWOW64");
    const std::wstring bin = gxtest::ExeDir();
    return CreateDirectoryW(sub.c_str(), nullptr) &&
           CopyFileW((bin + L"\\GXClnRD.dll").c_str(), (sub + L"\\GXClnRD.dll").c_str(), FALSE) &&
           CopyFileW((bin + L"\\GXClnt.dll").c_str(), (sub + L"\\GXClnt.dll").c_str(), FALSE);
}

HMODULE MapLibraryImage(const std::wstring& path) {
    // Maps the file without running DllMain or loading its imports, so its code is not ready to be
    // called. The caller frees the module.
    return LoadLibraryExW(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
}

std::vector<DWORD> RundllChildren(DWORD parent) {
    std::vector<DWORD> pids;
    CKernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.IsValid()) return pids;
    PROCESSENTRY32W entry;
    // The first call fails unless dwSize is set.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more; more = Process32NextW(snapshot.Get(), &entry)) {
        if (entry.th32ParentProcessID == parent && lstrcmpiW(entry.szExeFile, L"rundll32.exe") == 0)
            pids.push_back(entry.th32ProcessID);
    }
    return pids;
}

bool WaitProcessEnd(DWORD pid, DWORD timeoutMs) {
    CKernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    // A process that cannot be opened is taken as already ended.
    if (!process.IsValid()) return true;
    return WaitForSingleObject(process.Get(), timeoutMs) == WAIT_OBJECT_0;
}

bool ProcessAlive(DWORD pid) {
    CKernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    // Opening alone proves nothing, since an ended process can still be opened while somebody
    // holds a handle to it.
    return process.IsValid() && WaitForSingleObject(process.Get(), 0) == WAIT_TIMEOUT;
}

int EndRundllChildren(DWORD graceMs, DWORD parent) {
    int forced = 0;
    const DWORD start = GetTickCount();
    for (DWORD pid : RundllChildren(parent)) {
        // All children share one grace period: with 1000 ms, if the first takes 700, the second
        // gets 300. Once it is spent, the rest are only polled.
        DWORD spent = GetTickCount() - start;
        if (WaitProcessEnd(pid, spent < graceMs ? graceMs - spent : 0)) continue;
        CKernelHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
        if (process.IsValid()) {
            TerminateProcess(process.Get(), 1);
            // TerminateProcess returns before the process is gone, so its end is awaited.
            WaitForSingleObject(process.Get(), 5000);
        }
        ++forced;
    }
    return forced;
}

::testing::AssertionResult ExchangeOnce(const std::wstring& pipe, const std::string& payload, DWORD timeoutMs) {
    gxtest::CPipeClient client;
    ::testing::AssertionResult step = client.Connect(pipe, timeoutMs);
    // Each step runs only if the one before succeeded, so the first failure is what the caller
    // gets.
    if (step) step = client.Write(gxtest::ControlFrame(gxtest::kOpenCode));
    if (step) step = client.Write(gxtest::DataFrame(payload));
    gxtest::Bytes reply;
    if (step) step = client.ReadExactly(payload.size(), reply, timeoutMs);
    if (!step) return step;
    if (std::string(reply.begin(), reply.end()) != payload)
        return ::testing::AssertionFailure() << "reply: got \"" << std::string(reply.begin(), reply.end())
                                             << "\", want \"" << payload << "\"";
    // The result is ignored because the reply has already been checked.
    client.Write(gxtest::ControlFrame(gxtest::kCloseCode));
    return ::testing::AssertionSuccess();
}

bool WaitPipeGone(const std::wstring& pipe, DWORD timeoutMs) {
    // PipeExists makes no connection, so polling does not take up the pipe.
    return gxtest::WaitUntil([&] { return !PipeExists(pipe); }, timeoutMs);
}

}  // namespace forkedtest
