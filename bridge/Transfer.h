#pragma once
#include <windows.h>

// The most engine output one transfer gathers and writes.
constexpr DWORD kGatherSize = 1024;

// The transfer's gather buffer, one per connection: zeroed once when it is
// made and never cleared again, so that whatever a transfer writes is bytes
// an engine answer left in it or zeros, never other memory of the process.
class CGatherBuffer {
public:
    CGatherBuffer() : m_Bytes() {}
    CGatherBuffer(const CGatherBuffer&) = delete;
    CGatherBuffer& operator=(const CGatherBuffer&) = delete;
    unsigned char* Data() { return m_Bytes; }

private:
    unsigned char m_Bytes[kGatherSize];
};

// Gathers up to 1024 bytes of engine output into the connection's buffer and,
// when bPassThrough is set, writes them into the pipe. 1: all written; 0 with
// last error 0: nothing to send; 0 with last error unchanged: pass-through
// off; 0 with an error: the write failed or was abandoned.
BOOL TransferClientData2Pipe(HANDLE hPipe, BOOL bPassThrough, CGatherBuffer& gather);
// One transfer with a buffer of its own, for a caller without a connection.
BOOL TransferClientData2Pipe(HANDLE hPipe, BOOL bPassThrough);
