// The host's end of the bridge's pipe for the GoogleTest suites: the one
// client (tools/HostPipe.h) with checks that name what was got and wanted.
// It writes frames and reads the engine's output, which comes back unframed;
// every read and write is bounded.
//
// Checks return testing::AssertionResult with what was got and what was
// wanted, so that a failure names the test's line:
//     ASSERT_TRUE(host.Connect(pipe));
//     ASSERT_TRUE(host.Write(gxtest::ControlFrame(gxtest::kOpenCode)));
//     EXPECT_TRUE(host.ReadExactly(5, reply));
#pragma once

#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/ChannelWire.h"
#include "bridge/PipeSettings.h"
#include "system/WinHandle.h"
#include "tools/HostPipe.h"

namespace gxtest {

using gxpipe::Bytes;
using gxpipe::ControlFrame;
using gxpipe::DataFrame;

// The default bound of one step of a test (a connect, a write, a read).
constexpr DWORD kStepMs = 5000;

// The host's frames (bridge/ChannelWire.h), by the names the suites use.
constexpr uint16_t kOpenCode = GXCHANNEL_TYPE_OPEN;
constexpr uint16_t kCloseCode = GXCHANNEL_TYPE_CLOSE;
constexpr uint16_t kSyncCode = GXCHANNEL_TYPE_SYNC;
constexpr unsigned char kSyncAcknowledgement = kSyncAcknowledge;

class CPipeClient {
public:
    CPipeClient() = default;
    CPipeClient(const CPipeClient&) = delete;
    CPipeClient& operator=(const CPipeClient&) = delete;

    // Opens the pipe as its client. While the pipe does not exist yet or is
    // busy it tries again until timeoutMs has passed (0: no waiting).
    ::testing::AssertionResult Connect(const std::wstring& pipe, DWORD timeoutMs = kStepMs);
    // All bytes written within timeoutMs.
    ::testing::AssertionResult Write(const Bytes& bytes, DWORD timeoutMs = kStepMs);
    // Up to n bytes: as many as arrive within timeoutMs (fewer when the pipe breaks).
    Bytes Read(size_t n, DWORD timeoutMs = kStepMs);
    // Exactly n bytes within timeoutMs; out holds what did arrive either way.
    ::testing::AssertionResult ReadExactly(size_t n, Bytes& out, DWORD timeoutMs = kStepMs);
    // What has arrived by now, at most max bytes; empty when nothing has.
    Bytes ReadAvailable(size_t max = 65536);
    // Bytes waiting towards this end. Under Wine a write of the server that
    // is pending because the pipe is full counts here too.
    DWORD Available() const;
    // OPEN and SYNC, then reads until the acknowledgement;
    // engine output that comes first is skipped.
    ::testing::AssertionResult SyncRoundTrip(DWORD timeoutMs = kStepMs);
    // The server end has gone: a read reports a broken or closed pipe within
    // timeoutMs. Bytes still arriving meanwhile are read and dropped.
    ::testing::AssertionResult WaitBroken(DWORD timeoutMs = kStepMs);
    void Close() { m_pipe.Close(); }

    bool IsOpen() const { return m_pipe.IsOpen(); }
    HANDLE Handle() const { return m_pipe.Handle(); }
    // The error of the last operation that failed (WAIT_TIMEOUT: it ran out of time).
    DWORD LastError() const { return m_dwError; }

private:
    // One read of up to max bytes that waits at most timeoutMs; empty on
    // time-out or error (the reason in m_dwError).
    Bytes ReadOnce(DWORD max, DWORD timeoutMs);
    // The reason of the client's failed call, WAIT_TIMEOUT for one whose time ran out.
    void KeepError();

    gxpipe::CHostPipe m_pipe;
    DWORD m_dwError = 0;
};

// The bridge's pipe buffers, each way.
constexpr DWORD kBridgePipeBufferSize = kPipeOutBufferSize;
static_assert(kPipeOutBufferSize == kPipeInBufferSize, "one buffer size each way");
// A server end as the bridge creates it (overlapped, byte mode, one instance,
// kBridgePipeBufferSize each way) with `host` connected to it as its client. The server's
// connect completes at once (the client came first), so no overlapped record
// outlives the call.
::testing::AssertionResult CreateConnectedPipe(const std::wstring& pipe, bool inheritable, CKernelHandle& server,
                                               CPipeClient& host);
// The two halves of it, for a test that connects a client of its own in between.
::testing::AssertionResult CreateServerEnd(const std::wstring& pipe, bool inheritable, CKernelHandle& server);
::testing::AssertionResult AcceptConnectedClient(CKernelHandle& server);

// Tries once to open the pipe as a client and closes it again; 0 when it
// opened, else the error (ERROR_FILE_NOT_FOUND: no such pipe, ERROR_PIPE_BUSY).
DWORD ProbePipe(const std::wstring& pipe);
using gxpipe::PipeExists;

}  // namespace gxtest
