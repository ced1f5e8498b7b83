// The host's end of the bridge's pipe: the one client of the channel for the
// host tool, every test suite, the reliability suite and the benchmark.
//
// It opens the pipe for overlapped I/O, so that every read and write is
// bounded, and a write or read whose time is up is cancelled and waited for
// before its record and buffer are free again. It writes frames (the byte
// format of bridge/ChannelWire.h) or raw bytes, reads with a limit, and
// disconnects by closing its handle. A failed call leaves its reason as the
// thread's last error (ERROR_TIMEOUT when its time ran out). Reads and writes
// have records of their own: one thread may read while another writes.
//
// Hostile hosts are modes of the same client: raw bytes make half frames and
// floods, a host that stalls stops writing or reading (nothing forces it to
// read), a disconnect in the middle of a frame is a Close.
#pragma once

#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "bridge/ChannelWire.h"
#include "system/WinHandle.h"

namespace gxpipe {

using Bytes = std::vector<unsigned char>;

// The frames a host writes.
Bytes ControlFrame(uint16_t code);
Bytes DataFrame(const unsigned char* payload, uint32_t size);  // size at most kMaxFramePayload
Bytes DataFrame(const Bytes& payload);
Bytes DataFrame(const std::string& payload);
void Append(Bytes& to, const Bytes& frame);
// OPEN and SYNC in one piece: the shortest round trip to the bridge.
Bytes OpenAndSync();

// True while the pipe exists, listening or busy; no connection is made (the
// server would serve one).
bool PipeExists(const std::wstring& pipe);

// An overlapped read or write that a call began (`started` is its result),
// finished: Done or Failed (the last error tells why) once the system ends
// it, Cut when timeoutMs passed or `stop` (if any) was set first. A cut
// operation is cancelled and waited for, so that the record and the buffer
// are free again; the bytes it still moved are in *n.
enum class IoEnd { Done, Failed, Cut };
IoEnd FinishIo(HANDLE file, OVERLAPPED* ov, BOOL started, HANDLE stop, DWORD timeoutMs, DWORD* n);

// An overlapped record with an event of its own, fresh for each operation.
class COverlappedRecord {
public:
    COverlappedRecord() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    COverlappedRecord(const COverlappedRecord&) = delete;
    COverlappedRecord& operator=(const COverlappedRecord&) = delete;
    OVERLAPPED* Fresh() {
        m_ov = OVERLAPPED();
        m_ov.hEvent = m_event.Get();
        return &m_ov;
    }

private:
    CKernelHandle m_event;
    OVERLAPPED m_ov = {};
};

// Which failures of the open a connect waits out: a busy pipe (between two
// connections of the server) and a missing one (not created yet) always;
// AnyError also the others, for hosts that expect a server to come.
enum class ConnectRetry { BusyOrMissing, AnyError };

class CHostPipe {
public:
    CHostPipe() = default;
    CHostPipe(const CHostPipe&) = delete;
    CHostPipe& operator=(const CHostPipe&) = delete;

    // Opens the pipe as its client, trying again until timeoutMs has passed
    // (0: one try). extraAccess is added to read and write (READ_CONTROL to
    // read the pipe's security through the handle).
    bool Connect(const std::wstring& pipe, DWORD timeoutMs, ConnectRetry retry = ConnectRetry::AnyError,
                 DWORD extraAccess = 0);
    // Writes all size bytes within timeoutMs.
    bool Write(const void* data, size_t size, DWORD timeoutMs);
    bool Write(const Bytes& bytes, DWORD timeoutMs) { return Write(bytes.data(), bytes.size(), timeoutMs); }
    // One read of up to size bytes within timeoutMs, ended early by `stop`
    // (if any); how it ended, the bytes it brought (also a cut one) in *n.
    IoEnd ReadSome(void* data, DWORD size, DWORD timeoutMs, DWORD* n, HANDLE stop = nullptr);
    // The same without a stop: true when bytes came (a cut read's count too).
    bool Read(void* data, DWORD size, DWORD timeoutMs, DWORD* n);
    // Exactly size bytes within timeoutMs; *n (if given) holds how many came.
    bool ReadExactly(void* data, DWORD size, DWORD timeoutMs, DWORD* n = nullptr);
    // Bytes waiting towards this end (0 on error). Under Wine a write of the
    // server that is pending because the pipe is full counts here too.
    DWORD Available() const;
    // The disconnect: the handle closes, whatever was sent.
    void Close() { m_pipe.Release(); }

    bool IsOpen() const { return m_pipe.IsValid(); }
    HANDLE Handle() const { return m_pipe.Get(); }

private:
    CKernelHandle m_pipe;
    COverlappedRecord m_readRecord;
    COverlappedRecord m_writeRecord;
};

}  // namespace gxpipe
