#include "tests/common/PipeClient.h"

#include "tests/common/WaitUntil.h"

namespace gxtest {

Bytes ControlFrame(uint16_t code) {
    return {HeaderLowByte(code), HeaderHighByte(code)};
}

Bytes DataFrame(const Bytes& payload) {
    Bytes frame(kFrameHeaderSize + payload.size());
    const uint16_t header = DataHeader(static_cast<uint32_t>(payload.size()));
    frame[0] = HeaderLowByte(header);
    frame[1] = HeaderHighByte(header);
    std::copy(payload.begin(), payload.end(), frame.begin() + kFrameHeaderSize);
    return frame;
}

Bytes DataFrame(const std::string& payload) { return DataFrame(Bytes(payload.begin(), payload.end())); }

::testing::AssertionResult CreateConnectedPipe(const std::wstring& pipe, bool inheritable, CKernelHandle& server,
                                               CPipeClient& host) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, inheritable ? TRUE : FALSE};
    server.Attach(CreateNamedPipeW(pipe.c_str(), 0x40000003, 8, 1, kBridgePipeBufferSize, kBridgePipeBufferSize, 90000, &sa));
    if (!server.IsValid()) return ::testing::AssertionFailure() << "CreateNamedPipe: got error " << GetLastError();
    ::testing::AssertionResult connected = host.Connect(pipe);
    if (!connected) return connected;
    OVERLAPPED ov = {};
    CKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ov.hEvent = event.Get();
    if (!ConnectNamedPipe(server.Get(), &ov) && GetLastError() != ERROR_PIPE_CONNECTED)
        return ::testing::AssertionFailure() << "ConnectNamedPipe: got error " << GetLastError()
                                             << ", want ERROR_PIPE_CONNECTED";
    return ::testing::AssertionSuccess();
}

CPipeClient::CPipeClient() : m_hEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

::testing::AssertionResult CPipeClient::Connect(const std::wstring& pipe, DWORD timeoutMs) {
    Close();
    // READ_CONTROL: tests read the pipe's security through this handle.
    bool opened = WaitUntil(
        [&] {
            HANDLE h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                m_hPipe.Attach(h);
                return true;
            }
            m_dwError = GetLastError();
            if (m_dwError == ERROR_PIPE_BUSY) WaitNamedPipeW(pipe.c_str(), 20);
            return false;
        },
        timeoutMs);
    if (opened) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "connect: got error " << m_dwError << " for " << timeoutMs
                                         << " ms, want the pipe open";
}

bool CPipeClient::Finish(OVERLAPPED* ov, DWORD timeoutMs, DWORD* count) {
    DWORD waited = WaitForSingleObject(ov->hEvent, timeoutMs);
    if (waited != WAIT_OBJECT_0) {
        CancelIoEx(m_hPipe.Get(), ov);
        // A cancelled read can still complete with data: the count keeps it.
        if (GetOverlappedResult(m_hPipe.Get(), ov, count, TRUE)) return true;
        m_dwError = WAIT_TIMEOUT;
        return false;
    }
    if (GetOverlappedResult(m_hPipe.Get(), ov, count, FALSE)) return true;
    m_dwError = GetLastError();
    return false;
}

::testing::AssertionResult CPipeClient::Write(const Bytes& bytes, DWORD timeoutMs) {
    size_t done = 0;
    const DWORD start = GetTickCount();
    while (done < bytes.size()) {
        DWORD spent = GetTickCount() - start;
        OVERLAPPED ov = {};
        ov.hEvent = m_hEvent.Get();
        DWORD n = 0;
        BOOL ok = WriteFile(m_hPipe.Get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, &ov);
        if (!ok && GetLastError() != ERROR_IO_PENDING) {
            m_dwError = GetLastError();
            return ::testing::AssertionFailure() << "write: got error " << m_dwError << " after " << done << " of "
                                                 << bytes.size() << " bytes, want all written";
        }
        if (!ok && !Finish(&ov, spent < timeoutMs ? timeoutMs - spent : 0, &n)) {
            return ::testing::AssertionFailure() << "write: got error " << m_dwError << " after " << done + n
                                                 << " of " << bytes.size() << " bytes, want all written within "
                                                 << timeoutMs << " ms";
        }
        done += n;
    }
    return ::testing::AssertionSuccess();
}

Bytes CPipeClient::ReadOnce(DWORD max, DWORD timeoutMs) {
    Bytes got(max);
    OVERLAPPED ov = {};
    ov.hEvent = m_hEvent.Get();
    DWORD n = 0;
    BOOL ok = ReadFile(m_hPipe.Get(), got.data(), max, &n, &ov);
    if (!ok && GetLastError() != ERROR_IO_PENDING) {
        m_dwError = GetLastError();
        n = 0;
    } else if (!ok && !Finish(&ov, timeoutMs, &n)) {
        n = 0;
    }
    got.resize(n);
    return got;
}

Bytes CPipeClient::Read(size_t n, DWORD timeoutMs) {
    Bytes got;
    const DWORD start = GetTickCount();
    while (got.size() < n) {
        DWORD spent = GetTickCount() - start;
        if (spent >= timeoutMs) break;
        Bytes part = ReadOnce(static_cast<DWORD>(n - got.size()), timeoutMs - spent);
        if (part.empty() && m_dwError != WAIT_TIMEOUT) break;
        got.insert(got.end(), part.begin(), part.end());
    }
    return got;
}

::testing::AssertionResult CPipeClient::ReadExactly(size_t n, Bytes& out, DWORD timeoutMs) {
    out = Read(n, timeoutMs);
    if (out.size() == n) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "read: got " << out.size() << " bytes (last error " << m_dwError
                                         << "), want " << n << " within " << timeoutMs << " ms";
}

DWORD CPipeClient::Available() const {
    DWORD available = 0;
    if (!PeekNamedPipe(m_hPipe.Get(), nullptr, 0, nullptr, &available, nullptr)) return 0;
    return available;
}

Bytes CPipeClient::ReadAvailable(size_t max) {
    DWORD available = Available();
    if (available == 0) return Bytes();
    return ReadOnce(static_cast<DWORD>(available < max ? available : max), 0);
}

::testing::AssertionResult CPipeClient::SyncRoundTrip(DWORD timeoutMs) {
    Bytes open = ControlFrame(kOpenCode), sync = ControlFrame(kSyncCode);
    open.insert(open.end(), sync.begin(), sync.end());
    ::testing::AssertionResult written = Write(open, timeoutMs);
    if (!written) return written;
    size_t skipped = 0;
    const DWORD start = GetTickCount();
    for (DWORD spent = 0; spent < timeoutMs; spent = GetTickCount() - start) {
        Bytes got = ReadOnce(1, timeoutMs - spent);
        if (!got.empty() && got[0] == kSyncAcknowledgement) return ::testing::AssertionSuccess();
        if (got.empty() && m_dwError != WAIT_TIMEOUT) break;
        skipped += got.size();
    }
    return ::testing::AssertionFailure() << "SYNC: got no acknowledgement (last error " << m_dwError << ", "
                                         << skipped << " other bytes), want the acknowledgement within " << timeoutMs << " ms";
}

::testing::AssertionResult CPipeClient::WaitBroken(DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (DWORD spent = 0; spent < timeoutMs; spent = GetTickCount() - start) {
        Bytes got = ReadOnce(65536, timeoutMs - spent);
        if (!got.empty()) continue;
        if (m_dwError == ERROR_BROKEN_PIPE || m_dwError == ERROR_PIPE_NOT_CONNECTED || m_dwError == ERROR_NO_DATA)
            return ::testing::AssertionSuccess();
        if (m_dwError == WAIT_TIMEOUT) break;
    }
    return ::testing::AssertionFailure() << "pipe: got still connected (last error " << m_dwError << ") after "
                                         << timeoutMs << " ms, want it broken";
}

DWORD ProbePipe(const std::wstring& pipe) {
    CKernelHandle h(CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    return h.IsValid() ? 0 : GetLastError();
}

bool PipeExists(const std::wstring& pipe) {
    // A missing pipe fails at once with ERROR_FILE_NOT_FOUND; a listening or
    // busy one answers otherwise.
    if (WaitNamedPipeW(pipe.c_str(), 1)) return true;
    return GetLastError() != ERROR_FILE_NOT_FOUND;
}

}  // namespace gxtest
