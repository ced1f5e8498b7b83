// The connection loop's read-ahead on a real overlapped named pipe: many
// frames in one host write, which the loop takes in large reads, reach the
// engine in order and each is followed by a transfer; startup slides and SYNC
// filler inside one read; a stop is seen between the frames of a full
// buffer. The test plays the host; ConnectionThread runs on a thread of its
// own with the test engine GXClnt.dll bound through the g_pf pointers. Every
// wait is bounded.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bridge/BridgeState.h"
#include "bridge/ChannelWire.h"
#include "bridge/ConnectionThread.h"
#include "bridge/EngineThread.h"
#include "bridge/GXClntInterface.h"
#include "bridge/ServerThread.h"
#include "bridge/Timing.h"
#include "system/WinHandle.h"
#include "tests/common/LogCapture.h"
#include "tests/common/LogReader.h"
#include "tests/common/PipeClient.h"
#include "tests/common/TestUtil.h"
#include "tests/testengine/EngineRecord.h"

static const bool g_bLogCapture = gxtest::InstallLogCapture();

namespace {

using Bytes = std::vector<unsigned char>;
using gxengine::EngineCall;

constexpr DWORD kWaitMs = 10000;

const Bytes kOpen = gxtest::ControlFrame(GXCHANNEL_TYPE_OPEN), kClose = gxtest::ControlFrame(GXCHANNEL_TYPE_CLOSE),
            kSync = gxtest::ControlFrame(GXCHANNEL_TYPE_SYNC);

Bytes Frame(const Bytes& payload) { return gxtest::DataFrame(payload); }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Payload i of a job: its own length (0..40) and bytes.
Bytes Payload(size_t i) {
    Bytes b(i % 41);
    for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<unsigned char>(i * 31 + j);
    return b;
}

std::string Send(const Bytes& payload) {
    char b[48];
    snprintf(b, sizeof b, "send %u #%08x", static_cast<unsigned>(payload.size()),
             gxengine::Fnv1a32(payload.data(), payload.size()));
    return b;
}

// The engine calls in order; a run of ReceiveDLL calls (the transfer after a
// frame, and idle polls) is one "receive".
std::vector<std::string> EngineTrace(const gxengine::CEngineRecord& record, bool withReceives) {
    std::vector<std::string> trace;
    for (const EngineCall& c : record.Calls()) {
        std::string s;
        switch (c.kind) {
        case gxengine::kCallOpen: s = "open"; break;
        case gxengine::kCallClose: s = "close"; break;
        case gxengine::kCallReceive: s = withReceives ? "receive" : ""; break;
        case gxengine::kCallSend: {
            char b[48];
            snprintf(b, sizeof b, "send %u #%08x", c.length, c.checksum);
            s = b;
            break;
        }
        default: break;
        }
        if (!s.empty() && !(s == "receive" && !trace.empty() && trace.back() == s)) trace.push_back(s);
    }
    return trace;
}

// The test engine, loaded once per process and bound by the engine thread's
// own binder.
bool BindEngine() {
    static const bool bound = [] {
        HMODULE m = LoadLibraryW((gxtest::ExeDir() + L"\\GXClnt.dll").c_str());
        return m && BindEngineExports(m);
    }();
    return bound;
}

DWORD WINAPI LoopThread(void* pPipe) { return ConnectionThread(static_cast<HANDLE>(pPipe)); }

class ReadAheadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static const BOOL attached = BridgeProcessAttach(GetModuleHandleW(nullptr));
        (void)attached;
    }

    void SetUp() override {
        ASSERT_TRUE(g_bLogCapture);
        ASSERT_TRUE(BindEngine()) << "test engine GXClnt.dll not found beside the test";
        ASSERT_TRUE(m_Record.Open());
        g_BridgeTiming = BridgeTiming();
        for (HANDLE h : g_hEvents) ResetEvent(h);
        g_bStartupMode = FALSE;
        g_bStopRequested = FALSE;
        Configure({});

        const std::wstring name = gxtest::UniquePipeName(L"gxreadahead");
        ASSERT_TRUE(gxtest::CreateConnectedPipe(name, false, m_hPipe, m_Host));
        m_nMark = gxtest::LogMark();
    }

    void TearDown() override {
        m_Host.Close();
        if (m_hThread.IsValid() && !Ended()) {
            ADD_FAILURE() << "connection loop still running after the host went away";
            SetEvent(g_hEvents[STOP_EVENT]);
            if (!Ended()) TerminateThread(m_hThread.Get(), 1);
        }
        g_bStopRequested = FALSE;
        ResetEvent(g_hEvents[STOP_EVENT]);
    }

    // Engine behaviour for this test, applied by InitializeDLL.
    void Configure(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> settings) {
        for (const wchar_t* name : {gxengine::kEnvSendReply, gxengine::kEnvCountOnly,
                                    gxengine::kEnvRecordEmptyReceive, gxengine::kEnvSendDelayMs})
            SetEnvironmentVariableW(name, nullptr);
        for (const auto& s : settings) SetEnvironmentVariableW(s.first, s.second);
        g_pfInitializeDLL(1);
        m_Record.Reset();
    }

    void Start() {
        m_hThread.Attach(CreateThread(nullptr, 0, LoopThread, m_hPipe.Get(), 0, nullptr));
        ASSERT_TRUE(m_hThread.IsValid());
    }

    bool Ended(DWORD timeoutMs = kWaitMs) { return WaitForSingleObject(m_hThread.Get(), timeoutMs) == WAIT_OBJECT_0; }

    std::vector<std::wstring> Log() { return gxtest::LogLinesSince(m_nMark); }

    size_t CountLog(const std::wstring& text) {
        size_t n = 0;
        for (const std::wstring& l : Log()) n += l.find(text) != std::wstring::npos;
        return n;
    }

    gxengine::CEngineRecord m_Record;
    CKernelHandle m_hPipe;
    // The host's end; each Write is one WriteFile of all its bytes, as a
    // host that relays a burst.
    gxtest::CPipeClient m_Host;
    CKernelHandle m_hThread;
    size_t m_nMark = 0;
};

// A thousand small frames of a burst arrive in order, each followed by a
// transfer (ReceiveDLL) before the next frame reaches the engine.
TEST_F(ReadAheadTest, ManySmallFramesInOneWriteArriveInOrderEachFollowedByATransfer) {
    Configure({{gxengine::kEnvRecordEmptyReceive, L"1"}});
    constexpr size_t kFrames = 1000;
    Bytes burst = kOpen;
    std::vector<std::string> want{"open", "receive"};
    for (size_t i = 0; i < kFrames; ++i) {
        burst = Cat({burst, Frame(Payload(i))});
        want.push_back(Send(Payload(i)));
        want.push_back("receive");
    }
    Start();
    ASSERT_TRUE(m_Host.Write(burst));
    m_Host.Close();
    ASSERT_TRUE(Ended());
    ASSERT_EQ(m_Record.Counters().entriesLost, 0u);
    EXPECT_EQ(EngineTrace(m_Record, true), want);
    EXPECT_EQ(CountLog(L"_ERR_"), 1u);  // the host's going: "pipe lost" or "exit connection"
    EXPECT_EQ(CountLog(L"unexpected"), 0u);
}

struct BurstCase {
    const char* name;
    bool startup;
    Bytes burst;
    std::vector<std::string> engine;
    std::vector<std::wstring> log;  // in this order
    Bytes reply;                    // what the host reads back
};

std::vector<BurstCase> BurstCases() {
    Bytes big(kMaxFramePayload);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 13 + (i >> 7));
    Bytes smallThenLargest = kOpen;
    std::vector<std::string> sends{"open"};
    for (size_t i = 0; i < 300; ++i) {
        smallThenLargest = Cat({smallThenLargest, Frame(Payload(i))});
        sends.push_back(Send(Payload(i)));
    }
    smallThenLargest = Cat({smallThenLargest, Frame(big), Frame({0x7A})});
    sends.push_back(Send(big));
    sends.push_back(Send({0x7A}));
    return {
        {"StartupSlidesInsideOneRead", true,
         Cat({{0x05, 0x00, 0x07, 0x00}, kOpen, Frame({0x68, 0x69}), kClose}),
         {"open", Send({0x68, 0x69}), "close"},
         {L"startup mode, byte x00 received", L"startup mode, byte x07 received", L"startup mode, byte x00 received",
          L"startup mode, byte x01 received", L"GXCHANNEL_TYPE_OPEN in startup detected",
          L"GXCHANNEL_TYPE_OPEN detected", L"GXCHANNEL_TYPE_CLOSE detected"},
         {}},
        {"SyncFillerInsideOneRead", false, Cat({kOpen, kSync, Bytes(5000, kSyncByte), kOpen, Frame({0x61, 0x62, 0x63})}),
         {"open", "close", "open", Send({0x61, 0x62, 0x63})},
         {L"GXCHANNEL_TYPE_OPEN detected", L"GXCHANNEL_TYPE_SYNC detected", L"GXCHANNEL_TYPE_OPEN detected"},
         {kSyncAcknowledge}},
        {"LargestFrameBehindSmallOnes", false, smallThenLargest, sends, {}, {}},
    };
}

class Bursts : public ReadAheadTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(Bursts, EngineCallsAndLog) {
    const BurstCase c = BurstCases()[GetParam()];
    g_bStartupMode = c.startup ? TRUE : FALSE;
    Start();
    ASSERT_TRUE(m_Host.Write(c.burst));
    if (!c.reply.empty()) {
        EXPECT_EQ(m_Host.Read(c.reply.size()), c.reply);
    }
    m_Host.Close();
    ASSERT_TRUE(Ended());
    EXPECT_EQ(EngineTrace(m_Record, false), c.engine);
    EXPECT_TRUE(gxtest::LinesInOrder(Log(), c.log));
    if (c.startup) {
        EXPECT_EQ(g_bStartupMode, FALSE);
    }
}

INSTANTIATE_TEST_SUITE_P(OneWrite, Bursts, ::testing::Range(size_t(0), BurstCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) { return BurstCases()[i.param].name; });

// A stop while the buffer is full of small frames and the engine takes its
// time over each (200 ms, far longer than the test thread needs from reading
// the count to setting the flag): the loop stops after the frame in hand,
// not after the buffer.
TEST_F(ReadAheadTest, StopBetweenTheFramesOfAFullBuffer) {
    Configure({{gxengine::kEnvCountOnly, L"1"}, {gxengine::kEnvSendDelayMs, L"200"}});
    Bytes burst = kOpen;
    for (size_t i = 0; i < 200; ++i) burst = Cat({burst, Frame(Bytes(20, static_cast<unsigned char>(i)))});
    Start();
    ASSERT_TRUE(m_Host.Write(burst));
    ASSERT_TRUE(m_Record.WaitForCount(gxengine::kCallSend, 2, kWaitMs));
    const uint64_t sentBeforeStop = m_Record.Count(gxengine::kCallSend);
    g_bStopRequested = TRUE;  // as GXClientStop does: the flag, then the event
    SetEvent(g_hEvents[STOP_EVENT]);
    ASSERT_TRUE(Ended()) << "the stop waited for the frames of the buffer";
    // The frame in hand when the stop came may still reach the engine, no other.
    EXPECT_LE(m_Record.Count(gxengine::kCallSend), sentBeforeStop + 1);
    EXPECT_TRUE(gxtest::LinesInOrder(Log(), {L"TransferClientData2Pipe: STOP requested",
                                             L"ConnectionThread: reading data failed - canceling"}));
}

}  // namespace
