// The host's end of the bridge's pipe (see HostPipe.h).
#include "tools/HostPipe.h"

namespace gxpipe {

namespace {

// While the pipe is busy, one wait for the server's next listen; while it is
// missing (or, for ConnectRetry::AnyError, fails otherwise), the pause before
// the next try. Both are cut to the time that is left.
constexpr DWORD kBusyPipeWaitMs = 10;
constexpr DWORD kConnectPollMs = 1;
// The most one WriteFile hands to the system: a larger write goes in pieces,
// so that no single pending write pins a huge buffer.
constexpr DWORD kMaxWritePiece = 1u << 20;

DWORD Left(DWORD start, DWORD timeoutMs) {
    DWORD spent = GetTickCount() - start;
    return spent < timeoutMs ? timeoutMs - spent : 0;
}

DWORD Shorter(DWORD a, DWORD b) { return a < b ? a : b; }

bool Failed(DWORD error) {
    SetLastError(error);
    return false;
}

}  // namespace

Bytes ControlFrame(uint16_t code) { return {HeaderLowByte(code), HeaderHighByte(code)}; }

Bytes DataFrame(const unsigned char* payload, uint32_t size) {
    const uint16_t header = DataHeader(size);
    Bytes frame{HeaderLowByte(header), HeaderHighByte(header)};
    frame.insert(frame.end(), payload, payload + size);
    return frame;
}

Bytes DataFrame(const Bytes& payload) { return DataFrame(payload.data(), static_cast<uint32_t>(payload.size())); }

Bytes DataFrame(const std::string& payload) {
    return DataFrame(reinterpret_cast<const unsigned char*>(payload.data()), static_cast<uint32_t>(payload.size()));
}

void Append(Bytes& to, const Bytes& frame) { to.insert(to.end(), frame.begin(), frame.end()); }

Bytes OpenAndSync() {
    Bytes request = ControlFrame(GXCHANNEL_TYPE_OPEN);
    Append(request, ControlFrame(GXCHANNEL_TYPE_SYNC));
    return request;
}

bool PipeExists(const std::wstring& pipe) {
    // A missing pipe fails at once with ERROR_FILE_NOT_FOUND; a listening or
    // busy one answers otherwise. (A wait of 0 would be the pipe's default.)
    return WaitNamedPipeW(pipe.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND;
}

IoEnd FinishIo(HANDLE file, OVERLAPPED* ov, BOOL started, HANDLE stop, DWORD timeoutMs, DWORD* n) {
    if (started) return IoEnd::Done;
    if (GetLastError() != ERROR_IO_PENDING) return IoEnd::Failed;
    const HANDLE waits[2] = {ov->hEvent, stop};
    if (WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, timeoutMs) != WAIT_OBJECT_0) {
        CancelIoEx(file, ov);
        // An operation that completed before the cancel keeps its bytes.
        if (!GetOverlappedResult(file, ov, n, TRUE)) *n = 0;
        return IoEnd::Cut;
    }
    return GetOverlappedResult(file, ov, n, FALSE) ? IoEnd::Done : IoEnd::Failed;
}

bool CHostPipe::Connect(const std::wstring& pipe, DWORD timeoutMs, ConnectRetry retry, DWORD extraAccess) {
    Close();
    const DWORD start = GetTickCount();
    for (;;) {
        m_pipe.Attach(CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE | extraAccess, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        if (m_pipe.IsValid()) return true;
        const DWORD error = GetLastError();
        const DWORD left = Left(start, timeoutMs);
        if (left == 0) return Failed(error);
        if (error == ERROR_PIPE_BUSY)
            WaitNamedPipeW(pipe.c_str(), Shorter(kBusyPipeWaitMs, left));
        else if (error == ERROR_FILE_NOT_FOUND || retry == ConnectRetry::AnyError)
            Sleep(Shorter(kConnectPollMs, left));  // the server has not created the pipe yet
        else
            return Failed(error);
    }
}

bool CHostPipe::Write(const void* data, size_t size, DWORD timeoutMs) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    const DWORD start = GetTickCount();
    for (size_t done = 0; done < size;) {
        OVERLAPPED* ov = m_writeRecord.Fresh();
        const DWORD piece = static_cast<DWORD>(size - done < kMaxWritePiece ? size - done : kMaxWritePiece);
        DWORD n = 0;
        BOOL started = WriteFile(m_pipe.Get(), p + done, piece, &n, ov);
        IoEnd end = FinishIo(m_pipe.Get(), ov, started, nullptr, Left(start, timeoutMs), &n);
        if (end == IoEnd::Failed) return Failed(GetLastError());
        done += n;
        // A write cut while it completed has still moved its bytes.
        if (end == IoEnd::Cut && done < size) return Failed(ERROR_TIMEOUT);
    }
    return true;
}

IoEnd CHostPipe::ReadSome(void* data, DWORD size, DWORD timeoutMs, DWORD* n, HANDLE stop) {
    OVERLAPPED* ov = m_readRecord.Fresh();
    *n = 0;
    BOOL started = ReadFile(m_pipe.Get(), data, size, n, ov);
    IoEnd end = FinishIo(m_pipe.Get(), ov, started, stop, timeoutMs, n);
    if (end == IoEnd::Failed) *n = 0;
    if (end == IoEnd::Cut) SetLastError(ERROR_TIMEOUT);
    return end;
}

bool CHostPipe::Read(void* data, DWORD size, DWORD timeoutMs, DWORD* n) {
    return ReadSome(data, size, timeoutMs, n) == IoEnd::Done || *n != 0;
}

bool CHostPipe::ReadExactly(void* data, DWORD size, DWORD timeoutMs, DWORD* n) {
    unsigned char* p = static_cast<unsigned char*>(data);
    const DWORD start = GetTickCount();
    DWORD got = 0;
    bool ok = true;
    while (ok && got < size) {
        DWORD part = 0;
        ok = Read(p + got, size - got, Left(start, timeoutMs), &part);
        got += part;
    }
    if (n) *n = got;
    return ok;
}

DWORD CHostPipe::Available() const {
    DWORD available = 0;
    if (!PeekNamedPipe(m_pipe.Get(), nullptr, 0, nullptr, &available, nullptr)) return 0;
    return available;
}

}  // namespace gxpipe
