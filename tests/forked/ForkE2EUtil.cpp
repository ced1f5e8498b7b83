#include "tests/forked/ForkE2EUtil.h"

#include <tlhelp32.h>

#include "tests/common/LogCapture.h"

namespace forkedtest {

ForkFolder::ForkFolder() : m_dir(L"gx forked"), m_bReady(false) {
    const std::wstring bin = gxtest::ExeDir();
    m_bReady = CopyFileW((bin + L"\\GXClnRD.dll").c_str(), Library().c_str(), FALSE) &&
               CopyFileW((bin + L"\\GXClnt.dll").c_str(), File(L"GXClnt.dll").c_str(), FALSE);
}

bool ForkFolder::AddWOW64Folder() {
    const std::wstring sub = File(L"ClientWOW64");
    const std::wstring bin = gxtest::ExeDir();
    return CreateDirectoryW(sub.c_str(), nullptr) &&
           CopyFileW((bin + L"\\GXClnRD.dll").c_str(), (sub + L"\\GXClnRD.dll").c_str(), FALSE) &&
           CopyFileW((bin + L"\\GXClnt.dll").c_str(), (sub + L"\\GXClnt.dll").c_str(), FALSE);
}

HMODULE MapLibraryImage(const std::wstring& path) {
    return LoadLibraryExW(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
}

std::vector<DWORD> RundllChildren(DWORD parent) {
    std::vector<DWORD> pids;
    CKernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.IsValid()) return pids;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.Get(), &entry); more; more = Process32NextW(snapshot.Get(), &entry)) {
        if (entry.th32ParentProcessID == parent && lstrcmpiW(entry.szExeFile, L"rundll32.exe") == 0)
            pids.push_back(entry.th32ProcessID);
    }
    return pids;
}

bool WaitProcessEnd(DWORD pid, DWORD timeoutMs) {
    CKernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (!process.IsValid()) return true;
    return WaitForSingleObject(process.Get(), timeoutMs) == WAIT_OBJECT_0;
}

bool ProcessAlive(DWORD pid) {
    CKernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
    return process.IsValid() && WaitForSingleObject(process.Get(), 0) == WAIT_TIMEOUT;
}

int EndRundllChildren(DWORD graceMs, DWORD parent) {
    int forced = 0;
    const DWORD start = GetTickCount();
    for (DWORD pid : RundllChildren(parent)) {
        DWORD spent = GetTickCount() - start;
        if (WaitProcessEnd(pid, spent < graceMs ? graceMs - spent : 0)) continue;
        CKernelHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
        if (process.IsValid()) {
            TerminateProcess(process.Get(), 1);
            WaitForSingleObject(process.Get(), 5000);
        }
        ++forced;
    }
    return forced;
}

bool PipeClient::Connect(const std::wstring& pipe, DWORD timeoutMs) {
    Close();
    const DWORD start = GetTickCount();
    for (;;) {
        HANDLE h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            m_h.Attach(h);
            return true;
        }
        if (GetTickCount() - start >= timeoutMs) return false;
        if (GetLastError() == ERROR_PIPE_BUSY)
            WaitNamedPipeW(pipe.c_str(), 50);
        else
            Sleep(20);
    }
}

bool PipeClient::Send(const std::vector<unsigned char>& bytes) {
    DWORD written = 0;
    return m_h.IsValid() &&
           WriteFile(m_h.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

bool PipeClient::Receive(size_t n, std::vector<unsigned char>& out, DWORD timeoutMs) {
    out.clear();
    const DWORD start = GetTickCount();
    while (out.size() < n) {
        DWORD available = 0;
        if (!PeekNamedPipe(m_h.Get(), nullptr, 0, nullptr, &available, nullptr)) return false;
        if (available == 0) {
            if (GetTickCount() - start >= timeoutMs) return false;
            Sleep(5);
            continue;
        }
        std::vector<unsigned char> chunk(std::min<size_t>(available, n - out.size()));
        DWORD got = 0;
        if (!ReadFile(m_h.Get(), chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) return false;
        out.insert(out.end(), chunk.begin(), chunk.begin() + got);
    }
    return true;
}

void PipeClient::Close() { m_h.Release(); }

std::vector<unsigned char> ControlFrame(uint16_t code) {
    return {static_cast<unsigned char>(code & 0xFF), static_cast<unsigned char>(code >> 8)};
}

std::vector<unsigned char> DataFrame(const std::string& payload) {
    std::vector<unsigned char> frame(2 + payload.size());
    frame[0] = static_cast<unsigned char>(payload.size() & 0xFF);
    frame[1] = static_cast<unsigned char>((payload.size() >> 8) & 0x7F);
    std::copy(payload.begin(), payload.end(), frame.begin() + 2);
    return frame;
}

::testing::AssertionResult ExchangeOnce(const std::wstring& pipe, const std::string& payload, DWORD timeoutMs) {
    PipeClient client;
    if (!client.Connect(pipe, timeoutMs)) return ::testing::AssertionFailure() << "pipe not connectable";
    if (!client.Send(ControlFrame(0x8001)) || !client.Send(DataFrame(payload)))
        return ::testing::AssertionFailure() << "write failed, error " << GetLastError();
    std::vector<unsigned char> reply;
    if (!client.Receive(payload.size(), reply, timeoutMs))
        return ::testing::AssertionFailure() << "no reply; got " << reply.size() << " bytes";
    if (std::string(reply.begin(), reply.end()) != payload)
        return ::testing::AssertionFailure() << "reply differs: " << std::string(reply.begin(), reply.end());
    client.Send(ControlFrame(0x8002));
    return ::testing::AssertionSuccess();
}

bool PipeExists(const std::wstring& pipe) {
    // No connection is made: a missing pipe fails at once with
    // ERROR_FILE_NOT_FOUND, a listening or busy one answers otherwise.
    if (WaitNamedPipeW(pipe.c_str(), 1)) return true;
    return GetLastError() != ERROR_FILE_NOT_FOUND;
}

bool WaitPipeGone(const std::wstring& pipe, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    while (PipeExists(pipe)) {
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(20);
    }
    return true;
}

std::vector<std::wstring> ReadLogFile(const std::wstring& path) {
    std::vector<unsigned char> bytes;
    if (!gxtest::ReadFileBytes(path, bytes)) return {};
    return gxtest::SplitLogBytes(bytes);
}

}  // namespace forkedtest
