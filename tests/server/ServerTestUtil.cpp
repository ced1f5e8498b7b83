#include "tests/server/ServerTestUtil.h"

#include <stdio.h>

#include "tests/common/TestUtil.h"

namespace srvtest {

namespace {

// Waits for one overlapped operation, cancelling it on time-out; the record
// is not left with the system when this returns.
bool Finish(HANDLE h, OVERLAPPED* ov, DWORD timeoutMs, DWORD* n, DWORD* err) {
    DWORD r = WaitForSingleObject(ov->hEvent, timeoutMs);
    if (r != WAIT_OBJECT_0) {
        CancelIoEx(h, ov);
        GetOverlappedResult(h, ov, n, TRUE);
        *err = WAIT_TIMEOUT;
        return false;
    }
    if (!GetOverlappedResult(h, ov, n, FALSE)) {
        *err = GetLastError();
        return false;
    }
    return true;
}

}  // namespace

bool PipeClient::Connect(const std::wstring& pipe, DWORD timeoutMs) {
    Close();
    DWORD start = GetTickCount();
    for (;;) {
        m_h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr);
        if (m_h != INVALID_HANDLE_VALUE) return true;
        m_dwError = GetLastError();
        if (GetTickCount() - start >= timeoutMs) return false;
        if (m_dwError == ERROR_PIPE_BUSY)
            WaitNamedPipeW(pipe.c_str(), 20);
        else
            Sleep(2);
    }
}

bool PipeClient::Write(const std::vector<unsigned char>& bytes, DWORD timeoutMs) {
    size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED ov = {};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD n = 0, err = 0;
        BOOL ok = WriteFile(m_h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, &ov);
        if (!ok && GetLastError() != ERROR_IO_PENDING) {
            m_dwError = GetLastError();
            CloseHandle(ov.hEvent);
            return false;
        }
        bool fin = Finish(m_h, &ov, timeoutMs, &n, &err);
        CloseHandle(ov.hEvent);
        if (!fin) {
            m_dwError = err;
            return false;
        }
        done += n;
    }
    return true;
}

std::vector<unsigned char> PipeClient::ReadSome(DWORD timeoutMs, DWORD max) {
    std::vector<unsigned char> buf(max);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0, err = 0;
    BOOL ok = ReadFile(m_h, buf.data(), max, &n, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) {
        m_dwError = GetLastError();
        n = 0;
    } else if (!Finish(m_h, &ov, timeoutMs, &n, &err)) {
        m_dwError = err;
        // A read cancelled just as data arrived still holds it.
    }
    CloseHandle(ov.hEvent);
    buf.resize(n);
    return buf;
}

bool PipeClient::ReadExactly(DWORD n, std::vector<unsigned char>& out, DWORD timeoutMs) {
    out.clear();
    DWORD start = GetTickCount();
    while (out.size() < n) {
        DWORD spent = GetTickCount() - start;
        if (spent >= timeoutMs) return false;
        std::vector<unsigned char> part = ReadSome(timeoutMs - spent, n - static_cast<DWORD>(out.size()));
        if (part.empty() && m_dwError != WAIT_TIMEOUT) return false;
        out.insert(out.end(), part.begin(), part.end());
    }
    return true;
}

bool PipeClient::SyncRoundTrip(DWORD timeoutMs) {
    if (!Write({0x01, 0x80, 0x80, 0x80}, timeoutMs)) return false;
    std::vector<unsigned char> got;
    // Engine output may come before the acknowledgement: read until 0x52.
    DWORD start = GetTickCount();
    while (GetTickCount() - start < timeoutMs) {
        got = ReadSome(timeoutMs - (GetTickCount() - start), 1);
        if (!got.empty() && got[0] == 0x52) return true;
        if (got.empty() && m_dwError != WAIT_TIMEOUT) return false;
    }
    return false;
}

bool PipeClient::WaitBroken(DWORD timeoutMs) {
    DWORD start = GetTickCount();
    while (GetTickCount() - start < timeoutMs) {
        std::vector<unsigned char> got = ReadSome(timeoutMs - (GetTickCount() - start));
        if (got.empty() && (m_dwError == ERROR_BROKEN_PIPE || m_dwError == ERROR_PIPE_NOT_CONNECTED ||
                            m_dwError == ERROR_NO_DATA))
            return true;
        if (got.empty() && m_dwError == WAIT_TIMEOUT) return false;
    }
    return false;
}

void PipeClient::Close() {
    if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
    m_h = INVALID_HANDLE_VALUE;
}

DWORD ProbePipe(const std::wstring& pipe) {
    HANDLE h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return 0;
}

std::wstring ServerTestDir() { return gxtest::ExeDir(); }
std::wstring BinDir() {
    std::wstring d = ServerTestDir();
    return d.substr(0, d.find_last_of(L'\\'));
}
std::wstring VariantEngine(const wchar_t* variant) {
    return ServerTestDir() + L"\\" + variant + L"\\GXClnt.dll";
}

bool CopyInto(const std::wstring& file, const std::wstring& dir) {
    std::wstring name = file.substr(file.find_last_of(L'\\') + 1);
    return CopyFileW(file.c_str(), (dir + L"\\" + name).c_str(), FALSE) != FALSE;
}

BridgeDll::BridgeDll(const std::wstring& dir) {
    m_h = LoadLibraryW((dir + L"\\GXClnRD.dll").c_str());
    if (!m_h) return;
    m_pfEntry = reinterpret_cast<PFN>(reinterpret_cast<void*>(GetProcAddress(m_h, "GXClientEntry")));
    m_pfStop = reinterpret_cast<PFN>(reinterpret_cast<void*>(GetProcAddress(m_h, "GXClientStop")));
}

BridgeDll::~BridgeDll() {
    if (m_h) FreeLibrary(m_h);
}

BridgeDll::Outcome BridgeDll::Entry(const std::wstring& pipe) {
    SetLastError(0xDEADBEEF);
    BOOL r = m_pfEntry(pipe.c_str());
    return {r, GetLastError()};
}

BridgeDll::Outcome BridgeDll::Stop(const std::wstring& pipe) {
    SetLastError(0xDEADBEEF);
    BOOL r = m_pfStop(pipe.c_str());
    return {r, GetLastError()};
}

size_t FileSizeOf(const std::wstring& file) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &a)) return 0;
    return static_cast<size_t>(a.nFileSizeLow);
}

std::vector<std::string> LogMessagesSince(const std::wstring& file, size_t from) {
    std::vector<unsigned char> bytes;
    std::vector<std::string> out;
    if (!gxtest::ReadFileBytes(file, bytes) || bytes.size() <= from) return out;
    std::string text(bytes.begin() + from, bytes.end());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t tag = line.find(" GXClnRD:");
        if (tag != std::string::npos) {
            size_t sp = line.find(' ', tag + 1);
            if (sp != std::string::npos) out.push_back(line.substr(sp + 1));
        }
        pos = end + 1;
    }
    return out;
}

bool Contains(const std::vector<std::string>& msgs, const std::string& text) {
    for (const std::string& m : msgs)
        if (m == text) return true;
    return false;
}

ScopedCwd::ScopedCwd(const std::wstring& dir) {
    wchar_t buf[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
    m_old.assign(buf, n);
    SetCurrentDirectoryW(dir.c_str());
}
ScopedCwd::~ScopedCwd() { SetCurrentDirectoryW(m_old.c_str()); }

bool RunningUnderWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace srvtest
