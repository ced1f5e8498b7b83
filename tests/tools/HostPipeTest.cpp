// The host's end of the pipe (tools/HostPipe.h) against a plain server end
// created as the bridge creates it: every call is bounded, a call whose time
// is up leaves ERROR_TIMEOUT and frees its record for the next one, a stop
// ends a read, and a busy pipe is reported as busy.
#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

#include "system/WinHandle.h"
#include "tests/common/PipeClient.h"
#include "tests/common/TestUtil.h"
#include "tools/HostPipe.h"

namespace {

using gxpipe::Bytes;
using gxpipe::CHostPipe;
using gxpipe::IoEnd;

// Short: each case waits out one such limit at most.
constexpr DWORD kCutMs = 100;

class HostPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pipe = gxtest::UniquePipeName(L"hostpipe");
        ASSERT_TRUE(gxtest::CreateServerEnd(m_pipe, false, m_server));
        ASSERT_TRUE(m_client.Connect(m_pipe, gxtest::kStepMs)) << "error " << GetLastError();
        ASSERT_TRUE(gxtest::AcceptConnectedClient(m_server));
    }

    // Exactly n bytes at the server end, or fewer when the pipe breaks or
    // nothing comes within a step.
    Bytes ServerReads(DWORD n) {
        Bytes got(n);
        DWORD done = 0;
        while (done < n) {
            OVERLAPPED ov = {};
            CKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            ov.hEvent = event.Get();
            DWORD part = 0;
            BOOL ok = ReadFile(m_server.Get(), got.data() + done, n - done, &part, &ov);
            if (!ok && GetLastError() == ERROR_IO_PENDING) {
                if (WaitForSingleObject(event.Get(), gxtest::kStepMs) != WAIT_OBJECT_0) CancelIoEx(m_server.Get(), &ov);
                ok = GetOverlappedResult(m_server.Get(), &ov, &part, TRUE);
            }
            if (!ok) break;
            done += part;
        }
        got.resize(done);
        return got;
    }

    std::wstring m_pipe;
    CKernelHandle m_server;
    CHostPipe m_client;
};

TEST_F(HostPipeTest, FramesArriveAsTheChannelFormatSpellsThem) {
    Bytes stream = gxpipe::OpenAndSync();
    gxpipe::Append(stream, gxpipe::DataFrame(std::string("abc")));
    gxpipe::Append(stream, gxpipe::ControlFrame(GXCHANNEL_TYPE_CLOSE));
    ASSERT_TRUE(m_client.Write(stream, gxtest::kStepMs)) << "error " << GetLastError();
    const Bytes want{kOpenHeader[0], kOpenHeader[1], kSyncHeader[0], kSyncHeader[1], 3, 0, 'a', 'b', 'c',
                     kCloseHeader[0], kCloseHeader[1]};
    EXPECT_EQ(ServerReads(static_cast<DWORD>(want.size())), want);
}

// A read with nothing to read ends at its limit with ERROR_TIMEOUT; the
// cancelled read is over, so the next read on the same record goes through.
TEST_F(HostPipeTest, AReadWhoseTimeIsUpLeavesTimeoutAndTheNextReadWorks) {
    unsigned char byte = 0;
    DWORD n = 1;
    EXPECT_FALSE(m_client.Read(&byte, 1, kCutMs, &n));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_EQ(n, 0u);

    DWORD written = 0;
    OVERLAPPED ov = {};
    CKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ov.hEvent = event.Get();
    const unsigned char reply = kSyncAcknowledge;
    BOOL ok = WriteFile(m_server.Get(), &reply, 1, &written, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(m_server.Get(), &ov, &written, TRUE);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(m_client.ReadExactly(&byte, 1, gxtest::kStepMs)) << "error " << GetLastError();
    EXPECT_EQ(byte, kSyncAcknowledge);
}

// A write into a full pipe that nobody reads ends at its limit.
TEST_F(HostPipeTest, AWriteNobodyTakesEndsWithTimeout) {
    const Bytes flood(4 * gxtest::kBridgePipeBufferSize, kSyncByte);
    EXPECT_FALSE(m_client.Write(flood, kCutMs));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
}

// A reader thread's read ends when its stop is set, with nothing read.
TEST_F(HostPipeTest, AStopEndsAPendingRead) {
    CKernelHandle stop(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    unsigned char byte = 0;
    DWORD n = 1;
    EXPECT_EQ(m_client.ReadSome(&byte, 1, INFINITE, &n, stop.Get()), IoEnd::Cut);
    EXPECT_EQ(n, 0u);
}

// A second host is refused as busy, at once or after its wait: it never
// takes the first host's place.
TEST_F(HostPipeTest, ASecondHostIsToldThePipeIsBusy) {
    CHostPipe second;
    EXPECT_FALSE(second.Connect(m_pipe, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    EXPECT_FALSE(second.Connect(m_pipe, kCutMs, gxpipe::ConnectRetry::BusyOrMissing));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    EXPECT_TRUE(gxpipe::PipeExists(m_pipe));
}

TEST(HostPipe, AMissingPipeIsReportedAsMissing) {
    const std::wstring pipe = gxtest::UniquePipeName(L"hostpipe.none");
    CHostPipe client;
    EXPECT_FALSE(client.Connect(pipe, kCutMs, gxpipe::ConnectRetry::BusyOrMissing));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(gxpipe::PipeExists(pipe));
}

}  // namespace
