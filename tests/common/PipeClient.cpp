#include "tests/common/PipeClient.h"

#include "tests/common/WaitUntil.h"

namespace gxtest {

::testing::AssertionResult CreateConnectedPipe(const std::wstring& pipe, bool inheritable, CKernelHandle& server,
                                               CPipeClient& host) {
    ::testing::AssertionResult created = CreateServerEnd(pipe, inheritable, server);
    if (!created) return created;
    ::testing::AssertionResult connected = host.Connect(pipe);
    if (!connected) return connected;
    return AcceptConnectedClient(server);
}

::testing::AssertionResult CreateServerEnd(const std::wstring& pipe, bool inheritable, CKernelHandle& server) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, inheritable ? TRUE : FALSE};
    server.Attach(CreateNamedPipeW(pipe.c_str(), kPipeOpenMode & ~FILE_FLAG_FIRST_PIPE_INSTANCE, kPipeMode,
                                   kPipeMaxInstances, kPipeOutBufferSize, kPipeInBufferSize, kPipeDefaultTimeoutMs,
                                   &sa));
    if (!server.IsValid()) return ::testing::AssertionFailure() << "CreateNamedPipe: got error " << GetLastError();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult AcceptConnectedClient(CKernelHandle& server) {
    OVERLAPPED ov = {};
    CKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ov.hEvent = event.Get();
    if (!ConnectNamedPipe(server.Get(), &ov) && GetLastError() != ERROR_PIPE_CONNECTED)
        return ::testing::AssertionFailure() << "ConnectNamedPipe: got error " << GetLastError()
                                             << ", want ERROR_PIPE_CONNECTED";
    return ::testing::AssertionSuccess();
}

void CPipeClient::KeepError() {
    m_dwError = GetLastError();
    if (m_dwError == ERROR_TIMEOUT) m_dwError = WAIT_TIMEOUT;
}

::testing::AssertionResult CPipeClient::Connect(const std::wstring& pipe, DWORD timeoutMs) {
    // READ_CONTROL: tests read the pipe's security through this handle.
    if (m_pipe.Connect(pipe, timeoutMs, gxpipe::ConnectRetry::AnyError, READ_CONTROL))
        return ::testing::AssertionSuccess();
    KeepError();
    return ::testing::AssertionFailure() << "connect: got error " << m_dwError << " for " << timeoutMs
                                         << " ms, want the pipe open";
}

::testing::AssertionResult CPipeClient::Write(const Bytes& bytes, DWORD timeoutMs) {
    if (m_pipe.Write(bytes, timeoutMs)) return ::testing::AssertionSuccess();
    KeepError();
    return ::testing::AssertionFailure() << "write: got error " << m_dwError << " for " << bytes.size()
                                         << " bytes, want all written within " << timeoutMs << " ms";
}

Bytes CPipeClient::ReadOnce(DWORD max, DWORD timeoutMs) {
    Bytes got(max);
    DWORD n = 0;
    if (!m_pipe.Read(got.data(), max, timeoutMs, &n)) KeepError();
    got.resize(n);
    return got;
}

Bytes CPipeClient::Read(size_t n, DWORD timeoutMs) {
    Bytes got;
    const DWORD start = GetTickCount();
    while (got.size() < n) {
        DWORD spent = GetTickCount() - start;
        if (spent >= timeoutMs) break;
        // Asks only for what is still wanted, so no byte beyond n is taken from the pipe: with 4
        // of 10 bytes read, the next read asks for 6.
        Bytes part = ReadOnce(static_cast<DWORD>(n - got.size()), timeoutMs - spent);
        // A lost pipe ends the loop early, and the caller gets the bytes that came before it.
        // After a timeout the check of the time spent ends it.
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

DWORD CPipeClient::Available() const { return m_pipe.Available(); }

Bytes CPipeClient::ReadAvailable(size_t max) {
    DWORD available = Available();
    if (available == 0) return Bytes();
    // The bytes are already in the pipe, so the read needs no waiting time.
    return ReadOnce(static_cast<DWORD>(available < max ? available : max), 0);
}

::testing::AssertionResult CPipeClient::SyncRoundTrip(DWORD timeoutMs) {
    ::testing::AssertionResult written = Write(gxpipe::OpenAndSync(), timeoutMs);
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
        // Data still in the pipe is read and discarded, because the break shows only once the pipe
        // is drained.
        if (!got.empty()) continue;
        if (m_dwError == ERROR_BROKEN_PIPE || m_dwError == ERROR_PIPE_NOT_CONNECTED || m_dwError == ERROR_NO_DATA)
            return ::testing::AssertionSuccess();
        if (m_dwError == WAIT_TIMEOUT) break;
    }
    return ::testing::AssertionFailure() << "pipe: got still connected (last error " << m_dwError << ") after "
                                         << timeoutMs << " ms, want it broken";
}

DWORD ProbePipe(const std::wstring& pipe) {
    gxpipe::CHostPipe probe;
    return probe.Connect(pipe, 0) ? 0 : GetLastError();
}

}  // namespace gxtest
