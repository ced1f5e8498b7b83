// The connection loop and the transfer on a real overlapped named pipe. The
// test plays the host on the client end; ConnectionThread runs on a thread of
// its own with the bridge's events, and the test engine GXClnt.dll is bound
// to the g_pf pointers by the engine thread's own binder. Every wait is
// bounded.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bridge/BridgeState.h"
#include "bridge/ChannelWire.h"
#include "bridge/ConnectionThread.h"
#include "bridge/EngineThread.h"
#include "bridge/FrameReader.h"
#include "bridge/GXClntInterface.h"
#include "bridge/ServerThread.h"
#include "bridge/Timing.h"
#include "bridge/Transfer.h"
#include "system/WinHandle.h"
#include "tests/common/ImportHook.h"
#include "tests/common/LogCapture.h"
#include "tests/common/PipeClient.h"
#include "tests/common/TestUtil.h"
#include "tests/common/WaitUntil.h"
#include "tests/testengine/EngineRecord.h"

static const bool g_bLogCapture = gxtest::InstallLogCapture();

// Allocation seam of this executable: while armed, the next nothrow array
// allocation of a connection's frame buffer fails as if memory were exhausted.
// Every other allocation goes to the heap as the library's own would.
// It also notes where the latest frame buffer lies, for the check of the
// reads against the room it has.
static std::atomic<bool> g_bFailFrameBuffer{false};
static std::atomic<unsigned char*> g_pFrameBuffer{nullptr};

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (size == kReceiveBufferSize && g_bFailFrameBuffer.exchange(false)) return nullptr;
    void* p = std::malloc(size ? size : 1);
    if (size == kReceiveBufferSize) g_pFrameBuffer = static_cast<unsigned char*>(p);
    return p;
}

// Read seam of this executable: every ReadFile of the linked bridge on the
// bridge's end of the test pipe is noted with where it reads to and how much
// it asks for, measured against the frame buffer it reads into.
class ReadsNoted {
public:
    struct Read {
        ptrdiff_t offset;  // from the start of the frame buffer
        DWORD size;
    };
    explicit ReadsNoted(HANDLE hPipe) : m_hook("kernel32.dll", "ReadFile", reinterpret_cast<void*>(Hooked)) {
        s_pSelf = this;
        m_hPipe = hPipe;
    }
    ~ReadsNoted() { s_pSelf = nullptr; }
    bool Installed() const { return m_hook.Installed(); }
    std::vector<Read> Reads() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reads;
    }

private:
    typedef BOOL(WINAPI* PFN_READFILE)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    static BOOL WINAPI Hooked(HANDLE h, LPVOID data, DWORD size, LPDWORD read, LPOVERLAPPED ov) {
        static const PFN_READFILE original = reinterpret_cast<PFN_READFILE>(
            reinterpret_cast<void (*)(void)>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "ReadFile")));
        ReadsNoted* self = s_pSelf;
        if (self && h == self->m_hPipe) {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_reads.push_back({static_cast<unsigned char*>(data) - g_pFrameBuffer.load(), size});
        }
        return original(h, data, size, read, ov);
    }

    static ReadsNoted* s_pSelf;
    gxtest::ImportHook m_hook;
    HANDLE m_hPipe = nullptr;
    std::mutex m_mutex;
    std::vector<Read> m_reads;
};
ReadsNoted* ReadsNoted::s_pSelf = nullptr;

// Write seam of this executable: every WriteFile of the linked bridge goes
// through the executable's import table. While a ShortWrites object lives,
// writes on the bridge's end of the test pipe are noted, and cut to at most
// its chunk size when it has one: Wine completes a pipe write only whole
// (a non-blocking pipe writes nothing rather than a part), so a write that
// completes partly is made here.
class ShortWrites {
public:
    ShortWrites(HANDLE hPipe, DWORD chunk)
        : m_hook("kernel32.dll", "WriteFile", reinterpret_cast<void*>(Hooked)) {
        s_pSelf = this;
        m_hPipe = hPipe;
        m_chunk = chunk;
    }
    ~ShortWrites() { s_pSelf = nullptr; }
    bool Installed() const { return m_hook.Installed(); }
    // The byte counts the bridge asked to write, in order.
    std::vector<DWORD> Asked() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_asked;
    }

private:
    typedef BOOL(WINAPI* PFN_WRITEFILE)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
    static BOOL WINAPI Hooked(HANDLE h, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED ov) {
        // The system's WriteFile, also while the hook is being put in or taken out.
        static const PFN_WRITEFILE original = reinterpret_cast<PFN_WRITEFILE>(
            reinterpret_cast<void (*)(void)>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WriteFile")));
        ShortWrites* self = s_pSelf;
        if (self && h == self->m_hPipe) {
            {
                std::lock_guard<std::mutex> lock(self->m_mutex);
                self->m_asked.push_back(size);
            }
            if (self->m_chunk && size > self->m_chunk) size = self->m_chunk;
        }
        return original(h, data, size, written, ov);
    }

    static ShortWrites* s_pSelf;
    gxtest::ImportHook m_hook;
    HANDLE m_hPipe = nullptr;
    DWORD m_chunk = 0;
    std::mutex m_mutex;
    std::vector<DWORD> m_asked;
};
ShortWrites* ShortWrites::s_pSelf = nullptr;

// Cancel seam of this executable: on the bridge's end of the test pipe the
// first `refused` of CancelIoEx, CancelIo and DisconnectNamedPipe fail with
// ERROR_INVALID_HANDLE and do nothing, as calls that truly fail would. Notes
// how many reads had been started when the first cancel was asked.
class CancelsRefused {
public:
    CancelsRefused(HANDLE hPipe, int refused, ReadsNoted& reads)
        : m_cancelEx("kernel32.dll", "CancelIoEx", reinterpret_cast<void*>(CancelIoExHooked)),
          m_cancel("kernel32.dll", "CancelIo", reinterpret_cast<void*>(CancelIoHooked)),
          m_disconnect("kernel32.dll", "DisconnectNamedPipe", reinterpret_cast<void*>(DisconnectHooked)) {
        s_hPipe = hPipe;
        s_nRefused = refused;
        s_pReads = &reads;
        s_nReadsAtCancel = -1;
    }
    ~CancelsRefused() { s_hPipe = nullptr; }
    bool Installed() const { return m_cancelEx.Installed() && m_cancel.Installed() && m_disconnect.Installed(); }
    // Reads started before the first cancel; -1 while none was asked.
    static long ReadsAtCancel() { return s_nReadsAtCancel; }

private:
    template <typename PFN>
    static PFN System(const char* name) {
        return reinterpret_cast<PFN>(
            reinterpret_cast<void (*)(void)>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
    }
    static bool Refuse(HANDLE h, int rank) {
        if (h == nullptr || h != s_hPipe || s_nRefused < rank) return false;
        SetLastError(ERROR_INVALID_HANDLE);
        return true;
    }
    static BOOL WINAPI CancelIoExHooked(HANDLE h, LPOVERLAPPED ov) {
        static const auto original = System<BOOL(WINAPI*)(HANDLE, LPOVERLAPPED)>("CancelIoEx");
        if (h == s_hPipe && s_nReadsAtCancel < 0) s_nReadsAtCancel = static_cast<long>(s_pReads->Reads().size());
        return Refuse(h, 1) ? FALSE : original(h, ov);
    }
    static BOOL WINAPI CancelIoHooked(HANDLE h) {
        static const auto original = System<BOOL(WINAPI*)(HANDLE)>("CancelIo");
        return Refuse(h, 2) ? FALSE : original(h);
    }
    static BOOL WINAPI DisconnectHooked(HANDLE h) {
        static const auto original = System<BOOL(WINAPI*)(HANDLE)>("DisconnectNamedPipe");
        return Refuse(h, 3) ? FALSE : original(h);
    }

    static HANDLE volatile s_hPipe;
    static int s_nRefused;
    static ReadsNoted* s_pReads;
    static std::atomic<long> s_nReadsAtCancel;
    gxtest::ImportHook m_cancelEx, m_cancel, m_disconnect;
};
HANDLE volatile CancelsRefused::s_hPipe = nullptr;
int CancelsRefused::s_nRefused = 0;
ReadsNoted* CancelsRefused::s_pReads = nullptr;
std::atomic<long> CancelsRefused::s_nReadsAtCancel{-1};

namespace {

using Bytes = std::vector<unsigned char>;
using gxengine::EngineCall;

constexpr DWORD kPipeBufferSize = gxtest::kBridgePipeBufferSize;
constexpr DWORD kHostWaitMs = 5000;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes Frame(const Bytes& payload) { return gxtest::DataFrame(payload); }

Bytes Text(const char* s) { return Bytes(s, s + strlen(s)); }

Bytes Pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 13 + (i >> 7));
    return b;
}

const Bytes kOpen = gxtest::ControlFrame(GXCHANNEL_TYPE_OPEN), kClose = gxtest::ControlFrame(GXCHANNEL_TYPE_CLOSE),
            kSync = gxtest::ControlFrame(GXCHANNEL_TYPE_SYNC);
// A control code the bridge does not know.
const Bytes kOtherControl = gxtest::ControlFrame(static_cast<uint16_t>(kControlFlag | 3));

// One line per engine call that matters here; ReceiveDLL is left out.
std::string Describe(const EngineCall& c) {
    switch (c.kind) {
    case gxengine::kCallOpen: return "open";
    case gxengine::kCallClose: return "close";
    case gxengine::kCallSend: {
        char b[48];
        snprintf(b, sizeof b, "send %u #%08x", c.length, c.checksum);
        return b;
    }
    default: return "";
    }
}

std::string Send(const Bytes& payload) {
    EngineCall c{};
    c.kind = gxengine::kCallSend;
    c.length = static_cast<uint32_t>(payload.size());
    c.checksum = gxengine::Fnv1a32(payload.data(), payload.size());
    return Describe(c);
}

// The test engine, loaded once per test process and bound by the engine
// thread's own binder.
struct Engine {
    HMODULE module = nullptr;
    gxengine::CEngineRecord record;
    bool bound = false;
};

Engine& TheEngine() {
    static Engine* engine = [] {
        Engine* e = new Engine;
        e->record.Open();
        e->module = LoadLibraryW((gxtest::ExeDir() + L"\\GXClnt.dll").c_str());
        e->bound = e->module && BindEngineExports(e->module);
        return e;
    }();
    return *engine;
}

DWORD WINAPI LoopThread(void* pPipe) { return ConnectionThread(static_cast<HANDLE>(pPipe)); }

class ChannelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static const BOOL attached = BridgeProcessAttach(GetModuleHandleW(nullptr));
        (void)attached;
    }

    void SetUp() override {
        ASSERT_TRUE(g_bLogCapture);
        ASSERT_TRUE(TheEngine().bound) << "test engine GXClnt.dll not found beside the test";
        g_BridgeTiming = BridgeTiming();
        for (HANDLE h : g_hEvents) ResetEvent(h);
        g_bStartupMode = FALSE;
        Configure({});

        m_strPipe = gxtest::UniquePipeName(L"gxchannel");
        ASSERT_TRUE(gxtest::CreateConnectedPipe(m_strPipe, true, m_hPipe, m_Host));
        m_nMark = gxtest::LogMark();
    }

    void TearDown() override {
        m_Host.Close();
        if (m_hThread.IsValid() && !Ended(kHostWaitMs)) {
            ADD_FAILURE() << "connection loop still running after the host went away";
            SetEvent(g_hEvents[STOP_EVENT]);
            if (!Ended(kHostWaitMs)) TerminateThread(m_hThread.Get(), 1);
        }
        m_hThread.Release();
        m_hPipe.Release();
        ResetEvent(g_hEvents[STOP_EVENT]);
    }

    // Engine behaviour for this test (variables of tests/testengine/EngineRecord.h),
    // applied by InitializeDLL, which also drops output still pending.
    void Configure(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> settings) {
        for (const wchar_t* name : {gxengine::kEnvSendReply, gxengine::kEnvStatus, gxengine::kEnvOpenReply,
                                    gxengine::kEnvOpenPattern, gxengine::kEnvCloseReply, gxengine::kEnvSpool,
                                    gxengine::kEnvCountOnly, gxengine::kEnvRecordEmptyReceive,
                                    gxengine::kEnvReceiveExtra, gxengine::kEnvReceiveChunk,
                                    gxengine::kEnvReceiveEndless, gxengine::kEnvReceiveOverreport})
            SetEnvironmentVariableW(name, nullptr);
        for (const auto& s : settings) SetEnvironmentVariableW(s.first, s.second);
        g_pfInitializeDLL(1);
        TheEngine().record.Reset();
    }

    void Start() {
        m_hThread.Attach(CreateThread(nullptr, 0, LoopThread, m_hPipe.Get(), 0, nullptr));
        ASSERT_TRUE(m_hThread.IsValid());
    }

    bool Ended(DWORD timeoutMs) { return WaitForSingleObject(m_hThread.Get(), timeoutMs) == WAIT_OBJECT_0; }

    // Fills the pipe's buffer towards the host, so that the next write of the
    // bridge stays pending until the host reads (32768 bytes fit at once).
    void FillHostBuffer() {
        Bytes fill(kPipeBufferSize, 0xEE);
        CKernelHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        OVERLAPPED ov = {};
        ov.hEvent = done.Get();
        DWORD n = 0;
        BOOL ok = WriteFile(m_hPipe.Get(), fill.data(), kPipeBufferSize, &n, &ov);
        if (!ok) {
            CancelIoEx(m_hPipe.Get(), &ov);
            GetOverlappedResult(m_hPipe.Get(), &ov, &n, TRUE);
        }
        ASSERT_TRUE(ok && n == kPipeBufferSize) << "a full buffer's worth must fit at once";
        ResetEvent(g_hEvents[PIPE_WRITE]);
    }

    std::vector<std::string> EngineTrace() {
        std::vector<std::string> trace;
        for (const EngineCall& c : TheEngine().record.Calls()) {
            std::string s = Describe(c);
            if (!s.empty()) trace.push_back(s);
        }
        return trace;
    }

    std::vector<std::wstring> Log() { return gxtest::LogLinesSince(m_nMark); }

    bool WaitForLog(const std::wstring& text, DWORD timeoutMs = kHostWaitMs) {
        return gxtest::WaitUntil([&] { return gxtest::LogHasLine(text, m_nMark); }, timeoutMs);
    }

    // The log of this test, for failure messages.
    std::string LogText() { return gxtest::LinesText(Log()); }

    // The host's close ends the connection in one of two ways: a pending read
    // fails, or the next read is refused at once.
    ::testing::AssertionResult HostGoneLogged() {
        std::vector<std::wstring> lines = Log();
        if (gxtest::LinesInOrder(lines, {L"ConnectionThread: pipe lost (109) - canceling",
                                         L"ConnectionThread: reading data failed - canceling"}) ||
            gxtest::LinesInOrder(lines, {L"ConnectionThread: exit connection"}))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "got no end of the connection by the host, want \"pipe lost (109)\" "
                                                "or \"exit connection\"; the lines:"
                                             << gxtest::LinesText(lines);
    }

    // A write of n bytes of the bridge is pending behind the full buffer
    // (FillHostBuffer): the host's end counts it among the bytes waiting.
    bool WaitForPendingWrite(DWORD n) {
        return gxtest::WaitUntil([&] { return m_Host.Available() >= kPipeBufferSize + n; }, kHostWaitMs);
    }

    // Bytes the host has written that the loop has not taken yet.
    DWORD UnreadByTheLoop() {
        DWORD available = 0;
        PeekNamedPipe(m_hPipe.Get(), nullptr, 0, nullptr, &available, nullptr);
        return available;
    }

    size_t CountLog(const std::wstring& text) {
        size_t n = 0;
        for (const std::wstring& l : Log()) n += l.find(text) != std::wstring::npos;
        return n;
    }

    std::wstring m_strPipe;
    CKernelHandle m_hPipe;
    CKernelHandle m_hThread;
    gxtest::CPipeClient m_Host;
    size_t m_nMark = 0;
};

// ---- streams in, engine calls out ------------------------------------------------

struct StreamCase {
    const char* name;
    bool startup;
    std::vector<Bytes> writes;  // each a write of its own
    bool paced;                 // each write taken by the loop before the next: it reads the pieces as they come
    std::vector<std::string> engine;
    std::vector<std::wstring> log;  // in this order
    Bytes reply;                    // what the host reads back
};

std::vector<StreamCase> StreamCases() {
    Bytes big = Pattern(kMaxFramePayload);
    std::vector<Bytes> byByte;
    for (unsigned char b : Cat({kOpen, Frame(Text("hello"))})) byByte.push_back({b});
    return {
        {"StartupSlidesToTheFirstOpen", true, {Cat({{0x05, 0x00}, kOpen})}, false, {"open"},
         {L"startup mode, byte x00 received", L"startup mode, byte x01 received",
          L"GXCHANNEL_TYPE_OPEN in startup detected", L"GXCHANNEL_TYPE_OPEN detected"},
         {}},
        {"SyncInStartupIsAnsweredAndKeepsStartup", true, {kSync, Frame(Text("x")), kOpen}, true, {"open"},
         {L"GXCHANNEL_TYPE_SYNC in startup detected", L"GXCHANNEL_TYPE_SYNC detected", L"startup mode, byte x00 received",
          L"GXCHANNEL_TYPE_OPEN in startup detected", L"GXCHANNEL_TYPE_OPEN detected"},
         {kSyncAcknowledge}},
        {"SyncIsAcknowledgedAndItsBytesSkipped", false,
         {kOpen, kSync, Bytes(4, kSyncByte), kOpen, Frame(Text("abc"))}, false,
         {"open", "close", "open", Send(Text("abc"))},
         {L"GXCHANNEL_TYPE_OPEN detected", L"GXCHANNEL_TYPE_SYNC detected", L"GXCHANNEL_TYPE_OPEN detected"},
         {kSyncAcknowledge}},
        {"CloseWhileClosed", false, {kClose}, false, {"close"}, {L"GXCHANNEL_TYPE_CLOSE detected"}, {}},
        {"SecondOpenClosesFirst", false, {Cat({kOpen, kOpen})}, false, {"open", "close", "open"},
         {L"GXCHANNEL_TYPE_OPEN detected", L"GXCHANNEL_TYPE_OPEN detected"}, {}},
        {"EmptyFrameOpenAndClosed", false, {Cat({Frame({}), kOpen, Frame({})})}, false, {"open", Send({})}, {}, {}},
        {"DataWhileClosedIsDropped", false, {Cat({Frame(Text("xyz")), kOpen})}, false, {"open"}, {}, {}},
        {"UnknownControlCodeIgnored", false, {Cat({kOpen, kOtherControl, Frame(Text("q"))})}, false,
         {"open", Send(Text("q"))}, {}, {}},
        {"LargestFrameInOneSend", false, {kOpen, Frame(big)}, false, {"open", Send(big)}, {}, {}},
        {"FrameWrittenOneByteAtATime", false, byByte, true, {"open", Send(Text("hello"))}, {}, {}},
    };
}

class StreamTable : public ChannelTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(StreamTable, EngineCallsAndLog) {
    const StreamCase c = StreamCases()[GetParam()];
    SCOPED_TRACE(c.name);
    g_bStartupMode = c.startup ? TRUE : FALSE;
    Start();
    for (const Bytes& w : c.writes) {
        ASSERT_TRUE(m_Host.Write(w));
        if (c.paced) {
            ASSERT_TRUE(gxtest::WaitUntil([&] { return UnreadByTheLoop() == 0; }, kHostWaitMs))
                << UnreadByTheLoop() << " bytes not taken by the loop";
        }
    }
    if (!c.reply.empty()) {
        EXPECT_EQ(m_Host.Read(c.reply.size()), c.reply);
    }
    // The loop takes every byte the host wrote before it learns that the host has gone.
    m_Host.Close();
    ASSERT_TRUE(Ended(kHostWaitMs));
    EXPECT_EQ(EngineTrace(), c.engine);
    EXPECT_TRUE(gxtest::LinesInOrder(Log(), c.log));
    EXPECT_TRUE(HostGoneLogged());
    bool openSeen = false;
    for (const std::string& e : c.engine) openSeen |= e == "open";
    if (c.startup) {
        EXPECT_EQ(g_bStartupMode, openSeen ? FALSE : TRUE);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamTable, ::testing::Range(size_t(0), StreamCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) { return StreamCases()[i.param].name; });

// ---- budgets in nominal time -------------------------------------------------------

TEST_F(ChannelTest, FrameTimeoutDropsAStalledFrame) {
    g_BridgeTiming.reader.frameTimeoutMs = 150;
    Start();
    ASSERT_TRUE(m_Host.Write({0x05}));
    ASSERT_TRUE(WaitForLog(L"ConnectionThread: frame timeout occured"));
    // The next two bytes are a fresh header.
    ASSERT_TRUE(m_Host.Write(Cat({kOpen, Frame(Text("ok"))})));
    ASSERT_TRUE(TheEngine().record.WaitForCount(gxengine::kCallSend, 1, kHostWaitMs));
    EXPECT_EQ(EngineTrace(), (std::vector<std::string>{"open", Send(Text("ok"))}));
}

TEST_F(ChannelTest, DataConnectionTimeoutClosesTheIdleChannelButNotTheConnection) {
    g_BridgeTiming.reader.dataConnectionTimeoutMs = 200;
    Start();
    ASSERT_TRUE(m_Host.Write(kOpen));
    ASSERT_TRUE(WaitForLog(L"ConnectionThread: data connection timeout occured"));
    ASSERT_TRUE(TheEngine().record.WaitForCount(gxengine::kCallClose, 1, kHostWaitMs));
    ASSERT_TRUE(m_Host.Write(kOpen));
    ASSERT_TRUE(TheEngine().record.WaitForCount(gxengine::kCallOpen, 2, kHostWaitMs));
    EXPECT_EQ(EngineTrace(), (std::vector<std::string>{"open", "close", "open"}));
    EXPECT_EQ(CountLog(L"ConnectionThread: reading data failed"), 0u);
}

// A stalled frame whose read cannot be cancelled: the cancel is asked again
// for the loop's own operations, and the loop goes on reading.
TEST_F(ChannelTest, RefusedCancelOfTheStalledReadIsAskedAgainAndTheLoopGoesOn) {
    g_BridgeTiming.reader.frameTimeoutMs = 150;
    g_BridgeTiming.dwReadCancelWaitMs = 200;
    ReadsNoted reads(m_hPipe.Get());
    CancelsRefused refused(m_hPipe.Get(), 1, reads);
    ASSERT_TRUE(reads.Installed() && refused.Installed());
    Start();
    ASSERT_TRUE(m_Host.Write({0x05}));
    ASSERT_TRUE(WaitForLog(L"ConnectionThread: frame timeout occured"));
    // Without the host writing anything, the loop starts its next read.
    ASSERT_TRUE(gxtest::WaitUntil([&] {
        long before = CancelsRefused::ReadsAtCancel();
        return before >= 0 && static_cast<long>(reads.Reads().size()) > before;
    }, kHostWaitMs)) << "the loop still waits for the read it could not cancel";
    ASSERT_TRUE(m_Host.Write(Cat({kOpen, Frame(Text("ok"))})));
    ASSERT_TRUE(TheEngine().record.WaitForCount(gxengine::kCallSend, 1, kHostWaitMs));
    EXPECT_EQ(EngineTrace(), (std::vector<std::string>{"open", Send(Text("ok"))}));
    EXPECT_EQ(CountLog(L"read not cancelled"), 0u);
}

// Neither cancel ends the read (2: CancelIoEx and CancelIo refused): after
// the cancel's limit the pipe is disconnected, which ends it, and the
// connection ends. When even the disconnect is refused (3), the loop ends all
// the same and keeps the read's record and buffer, which the read's late end
// still finds valid.
class UncancellableRead : public ChannelTest, public ::testing::WithParamInterface<int> {};

TEST_P(UncancellableRead, EndsTheConnectionWithinTheLimit) {
    const int refusedCalls = GetParam();
    g_BridgeTiming.reader.frameTimeoutMs = 150;
    g_BridgeTiming.dwReadCancelWaitMs = 200;
    ReadsNoted reads(m_hPipe.Get());
    CancelsRefused refused(m_hPipe.Get(), refusedCalls, reads);
    ASSERT_TRUE(reads.Installed() && refused.Installed());
    Start();
    ASSERT_TRUE(m_Host.Write({0x05}));
    ASSERT_TRUE(WaitForLog(L"ConnectionThread: frame timeout occured"));
    ASSERT_TRUE(Ended(kHostWaitMs)) << "the loop waits without a bound for a read it cannot cancel";
    EXPECT_TRUE(gxtest::LinesInOrder(Log(), {L"ConnectionThread: read not cancelled (6) - disconnecting"}));
    if (refusedCalls == 2) {
        EXPECT_TRUE(gxtest::LinesInOrder(Log(), {L"ConnectionThread: exit connection"}));
        EXPECT_FALSE(m_Host.Write(kOpen)) << "the pipe is still connected";
    } else {
        EXPECT_TRUE(gxtest::LinesInOrder(Log(), {L"ConnectionThread: read not ended - its buffer is kept"}));
        // The host goes: the kept read ends now, into its kept record.
        m_Host.Close();
        EXPECT_EQ(WaitForSingleObject(g_hEvents[PIPE_READ], kHostWaitMs), static_cast<DWORD>(WAIT_OBJECT_0));
    }
    EXPECT_EQ(EngineTrace(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Refused, UncancellableRead, ::testing::Values(2, 3),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::string(i.param == 2 ? "Cancels" : "CancelsAndDisconnect");
                         });

// ---- engine output -----------------------------------------------------------------

TEST_F(ChannelTest, EngineOutputAboveOneTransferArrivesWholeOverSeveral) {
    Configure({{gxengine::kEnvOpenPattern, L"3000"}});
    Start();
    ASSERT_TRUE(m_Host.Write(kOpen));
    Bytes got = m_Host.Read(3000);
    ASSERT_EQ(got.size(), 3000u);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], gxengine::PatternByte(i)) << i;
    // At most 1024 bytes per transfer: 1024, 1024, 952.
    std::vector<uint32_t> handed;
    for (const EngineCall& c : TheEngine().record.Calls(gxengine::kCallReceive)) {
        EXPECT_LE(c.length, 1024u);
        EXPECT_EQ(c.countPreset, 0u);
        handed.push_back(c.count);
    }
    EXPECT_EQ(handed, (std::vector<uint32_t>{1024, 1024, 952}));
}

TEST_F(ChannelTest, OutputIsDrainedAndDroppedWhileTheChannelIsClosed) {
    Configure({{gxengine::kEnvCloseReply, L"414243"}});
    Start();
    // The SYNC's acknowledgement is written after everything before it:
    // nothing may come before it.
    ASSERT_TRUE(m_Host.Write(Cat({kOpen, kClose, kClose, kOtherControl, kSync})));
    EXPECT_EQ(m_Host.Read(1), Bytes{kSyncAcknowledge});
    gxengine::EngineCounters counters = TheEngine().record.Counters();
    EXPECT_EQ(counters.receiveBytes, 6u);
    EXPECT_EQ(counters.pendingBytes, 0u);
}

// The transfer on its own, called on the server end as the loop calls it.
TEST_F(ChannelTest, TransferResultsAndLastError) {
    HANDLE pipe = m_hPipe.Get();
    // Nothing pending: 0 with last error 0.
    SetLastError(1234);
    EXPECT_FALSE(TransferClientData2Pipe(pipe, TRUE));
    EXPECT_EQ(GetLastError(), 0u);

    // Pass-through off: drained and dropped, 0 with the last error unchanged.
    Configure({{gxengine::kEnvOpenPattern, L"3000"}});
    g_pfOpenDLL();
    SetLastError(4321);
    EXPECT_FALSE(TransferClientData2Pipe(pipe, FALSE));
    EXPECT_EQ(GetLastError(), 4321u);
    EXPECT_EQ(TheEngine().record.Counters().pendingBytes, 3000u - 1024u);

    // An engine that hands out 1024 bytes at once is asked no further.
    TheEngine().record.Reset();
    EXPECT_TRUE(TransferClientData2Pipe(pipe, TRUE));
    std::vector<EngineCall> receives = TheEngine().record.Calls(gxengine::kCallReceive);
    ASSERT_EQ(receives.size(), 1u);
    EXPECT_EQ(receives[0].count, 1024u);
    Bytes got = m_Host.Read(1024);
    ASSERT_EQ(got.size(), 1024u);
    EXPECT_EQ(got[0], gxengine::PatternByte(1024));
}

// An engine that reports more than the free size is at fault: nothing of
// that answer is written (not even the free size's worth it did copy), the
// transfer reports that nothing was sent, and an ERR line names the counts.
TEST_F(ChannelTest, TransferSendsNothingOfAnAnswerBeyondTheFreeSize) {
    struct Liar {
        static int WINAPI Receive(unsigned char* buffer, DWORD freeSize, DWORD* count) {
            memset(buffer, 0x4C, freeSize);
            *count = freeSize + 5000;
            return 1;
        }
    };
    PFN_RECEIVEDLL saved = g_pfReceiveDLL;
    g_pfReceiveDLL = Liar::Receive;
    SetLastError(1234);
    BOOL sent = TransferClientData2Pipe(m_hPipe.Get(), TRUE);
    DWORD error = GetLastError();
    g_pfReceiveDLL = saved;
    EXPECT_FALSE(sent);
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(m_Host.Read(1, 100).empty());
    EXPECT_TRUE(gxtest::LogHasLine(
        L"TransferClientData2Pipe: engine reported 6024 bytes for 1024 bytes of room - answer dropped", m_nMark))
        << LogText();
}

// In the connection loop: the engine hands out 16 bytes an answer and
// over-reports its second answer after the OPEN. The first answer's bytes go
// out, the second's never; the channel goes on, and the next transfer sends
// the engine's next bytes.
TEST_F(ChannelTest, OverReportedAnswerIsDroppedAndTheChannelGoesOn) {
    Configure({{gxengine::kEnvOpenPattern, L"48"},
               {gxengine::kEnvReceiveChunk, L"16"},
               {gxengine::kEnvReceiveOverreport, L"2"}});
    Start();
    ASSERT_TRUE(m_Host.Write(kOpen));
    Bytes want;
    for (size_t i : {0, 32})
        for (size_t j = 0; j < 16; ++j) want.push_back(gxengine::PatternByte(i + j));
    EXPECT_EQ(m_Host.Read(32), want);
    EXPECT_TRUE(m_Host.Read(1, 100).empty());
    EXPECT_TRUE(WaitForLog(
        L"TransferClientData2Pipe: engine reported 1009 bytes for 1008 bytes of room - answer dropped"))
        << LogText();
    ASSERT_TRUE(m_Host.Write(Cat({kClose, kSync})));
    EXPECT_EQ(m_Host.Read(1), Bytes{kSyncAcknowledge});
}

// Leaves a known pattern in the stack below the caller, where the next call's
// locals will lie.
__attribute__((noinline)) void DirtyStack() {
    volatile unsigned char junk[16384];
    for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 0xA5;
}

// An engine that reports more than it copied (16 bytes handed out, 48 more
// reported) gets zeros sent for the rest, never the bridge's own memory.
TEST_F(ChannelTest, TransferWritesNoByteTheEngineDidNotWrite) {
    Configure({{gxengine::kEnvOpenReply, L"404142434445464748494A4B4C4D4E4F"}, {gxengine::kEnvReceiveExtra, L"48"}});
    g_pfOpenDLL();
    DirtyStack();
    EXPECT_TRUE(TransferClientData2Pipe(m_hPipe.Get(), TRUE));
    Bytes got = m_Host.Read(64);
    ASSERT_EQ(got.size(), 64u);
    Bytes reply;
    for (unsigned char b = 0x40; b < 0x50; ++b) reply.push_back(b);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 16), reply);
    EXPECT_EQ(Bytes(got.begin() + 16, got.end()), Bytes(48, 0));
}

// An engine that hands out its output in small pieces is asked again until it
// runs dry or the 1024-byte buffer is full, and the host gets what was
// gathered in one write.
struct GatherCase {
    const char* name;
    const wchar_t* pending;           // output the engine holds
    std::vector<uint32_t> handedOut;  // by each ReceiveDLL of one transfer
    DWORD written;                    // the one write
};

void PrintTo(const GatherCase& c, std::ostream* os) { *os << c.name; }

class GatherTable : public ChannelTest, public ::testing::WithParamInterface<GatherCase> {};

TEST_P(GatherTable, AsksTheEngineUntilItRunsDryOrTheBufferIsFullAndWritesOnce) {
    const GatherCase& c = GetParam();
    Configure({{gxengine::kEnvOpenPattern, c.pending},
               {gxengine::kEnvReceiveChunk, L"16"},
               {gxengine::kEnvRecordEmptyReceive, L"1"}});
    g_pfOpenDLL();
    TheEngine().record.Reset();
    ShortWrites writes(m_hPipe.Get(), 0);
    ASSERT_TRUE(writes.Installed());
    EXPECT_TRUE(TransferClientData2Pipe(m_hPipe.Get(), TRUE));
    std::vector<uint32_t> handed;
    for (const EngineCall& call : TheEngine().record.Calls(gxengine::kCallReceive)) handed.push_back(call.count);
    EXPECT_EQ(handed, c.handedOut);
    EXPECT_EQ(writes.Asked(), std::vector<DWORD>{c.written});
    Bytes got = m_Host.Read(c.written);
    ASSERT_EQ(got.size(), c.written);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], gxengine::PatternByte(i)) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Engine, GatherTable,
    ::testing::Values(GatherCase{"RunsDry", L"100", {16, 16, 16, 16, 16, 16, 4, 0}, 100},
                      GatherCase{"FillsTheBuffer", L"2000", std::vector<uint32_t>(64, 16), 1024}),
    [](const ::testing::TestParamInfo<GatherCase>& i) { return std::string(i.param.name); });

// A write that completes only partly is continued from the first byte not
// yet written: the host receives the engine's bytes exactly, in order.
TEST_F(ChannelTest, WriteThatCompletesPartlyGoesOnFromTheFirstUnwrittenByte) {
    Configure({{gxengine::kEnvOpenPattern, L"3000"}});
    ShortWrites writes(m_hPipe.Get(), 100);
    ASSERT_TRUE(writes.Installed());
    Start();
    ASSERT_TRUE(m_Host.Write(kOpen));
    Bytes got = m_Host.Read(3000);
    m_Host.Close();
    ASSERT_TRUE(Ended(kHostWaitMs));
    ASSERT_EQ(got.size(), 3000u);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], gxengine::PatternByte(i)) << i;
    // Each part is followed by a write of what is left of the 1024 bytes.
    std::vector<DWORD> asked = writes.Asked();
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(std::vector<DWORD>(asked.begin(), asked.begin() + 3), (std::vector<DWORD>{1024, 924, 824}));
}

// After a write that completes at once the transfer pauses 1 ms per 10 bytes,
// so engine output reaches the host at about 10 bytes per millisecond. The
// check is an upper bound on the rate with room for twice that: a slower
// machine only makes the output slower.
TEST_F(ChannelTest, EngineOutputIsThrottledToAboutTenBytesPerMillisecond) {
    Configure({{gxengine::kEnvOpenPattern, L"8192"}});
    Start();
    ASSERT_TRUE(m_Host.Write(kOpen));
    ASSERT_EQ(m_Host.Read(1024).size(), 1024u);  // the transfer after the OPEN
    const DWORD start = GetTickCount();
    Bytes rest = m_Host.Read(8192 - 1024, 30000);
    const DWORD elapsed = GetTickCount() - start;
    ASSERT_EQ(rest.size(), 8192u - 1024u);
    // 7168 bytes: 716 ms at 10 bytes per ms, 358 ms at twice that rate.
    EXPECT_GE(elapsed * 20, rest.size()) << rest.size() << " bytes in " << elapsed << " ms";
}

// An ordinary echo: the reply's write completes at once, and nothing it
// leaves signalled may pass for an unexpected event in the loop's next wait.
TEST_F(ChannelTest, EchoedFrameLeavesNoUnexpectedErrorOrWarningLine) {
    Configure({{gxengine::kEnvSendReply, L"echo"}});
    Start();
    ASSERT_TRUE(m_Host.Write(Cat({kOpen, Frame(Text("hello"))})));
    EXPECT_EQ(m_Host.Read(5), Text("hello"));
    // ReceiveDLL: once after the OPEN, twice after the frame, then on an idle
    // poll, which comes only after the loop's wait has seen no event.
    ASSERT_TRUE(TheEngine().record.WaitForCount(gxengine::kCallReceive, 4, kHostWaitMs)) << LogText();
    EXPECT_EQ(CountLog(L"unexpected"), 0u) << LogText();
    EXPECT_EQ(CountLog(L"_ERR_"), 0u) << LogText();
    EXPECT_EQ(CountLog(L"_WRN_"), 0u) << LogText();
}

// ---- reads against the room of the frame buffer -----------------------------------------

// Every read asks for no more than the room the frame buffer has behind what
// it holds, and at least one asks for all of a fresh buffer's room: frames of
// every size, the largest among them, arriving whole, in bursts and cut at
// odd places, so that the buffer's tail is moved to the front between reads.
TEST_F(ChannelTest, EveryReadFitsTheRoomLeftInTheFrameBuffer) {
    ReadsNoted reads(m_hPipe.Get());
    ASSERT_TRUE(reads.Installed());
    Start();
    std::vector<Bytes> payloads;
    for (size_t n : {kMaxFramePayload, 1u, 700u, kMaxFramePayload, 5000u, kMaxFramePayload - 1, 0u, kMaxFramePayload, 13u}) payloads.push_back(Pattern(n));
    Bytes stream = kOpen;
    for (const Bytes& p : payloads) stream = Cat({stream, Frame(p)});
    // Cut into pieces that end inside headers and payloads alike.
    size_t at = 0;
    for (size_t piece : {3u, 40000u, 1u, 70001u, 9u}) {
        size_t n = std::min(piece, stream.size() - at);
        ASSERT_TRUE(m_Host.Write(Bytes(stream.begin() + at, stream.begin() + at + n)));
        at += n;
    }
    ASSERT_TRUE(m_Host.Write(Bytes(stream.begin() + at, stream.end())));
    ASSERT_TRUE(TheEngine().record.WaitForCount(gxengine::kCallSend, payloads.size(), kHostWaitMs)) << LogText();
    std::vector<ReadsNoted::Read> noted = reads.Reads();
    ASSERT_FALSE(noted.empty());
    bool wholeRoomAsked = false;
    for (const ReadsNoted::Read& r : noted) {
        ASSERT_GE(r.offset, 0) << "a read outside the frame buffer";
        EXPECT_LE(static_cast<uint64_t>(r.offset) + r.size, kReceiveBufferSize)
            << "read of " << r.size << " bytes at offset " << r.offset;
        wholeRoomAsked = wholeRoomAsked || (r.offset == 0 && r.size == kReceiveBufferSize);
    }
    EXPECT_TRUE(wholeRoomAsked) << "no read asked for the whole room of the buffer";
}

// ---- writes that stay pending ---------------------------------------------------------

// The transfer after the OPEN loses its 1024 bytes to the write time-out:
// the connection ends at once, so that the host sees the loss, instead of
// going on with a gap in the stream.
TEST_F(ChannelTest, PendingWriteEndsByTheWriteTimeoutAndTheLoopEndsTheConnection) {
    g_BridgeTiming.dwWriteTimeoutMs = 200;
    FillHostBuffer();
    // 1500 bytes: the transfer after the OPEN takes 1024, an idle poll the rest.
    Configure({{gxengine::kEnvOpenPattern, L"1500"}});
    Start();
    ASSERT_TRUE(m_Host.Write(kOpen));
    ASSERT_TRUE(Ended(kHostWaitMs));
    EXPECT_TRUE(gxtest::LinesInOrder(Log(), {L"TransferClientData2Pipe: unexpected TIMEOUT - canceling",
                              L"ConnectionThread: last error = 1460",
                              L"ConnectionThread: reading data failed - canceling"}));
    EXPECT_EQ(CountLog(L"TransferClientData2Pipe: unexpected TIMEOUT - canceling"), 1u) << LogText();
    EXPECT_EQ(EngineTrace(), std::vector<std::string>{"open"});
}

TEST_F(ChannelTest, PendingWriteEndsByStop) {
    FillHostBuffer();
    Configure({{gxengine::kEnvOpenPattern, L"1500"}});
    Start();
    ASSERT_TRUE(m_Host.Write(kOpen));
    ASSERT_TRUE(WaitForPendingWrite(1024)) << m_Host.Available();
    SetEvent(g_hEvents[STOP_EVENT]);
    ASSERT_TRUE(Ended(kHostWaitMs));
    EXPECT_TRUE(gxtest::LinesInOrder(Log(), {L"TransferClientData2Pipe: STOP requested",
                              L"ConnectionThread: reading data failed - canceling"}));
    EXPECT_EQ(CountLog(L"TIMEOUT"), 0u);
    EXPECT_EQ(EngineTrace(), std::vector<std::string>{"open"});
}

// The read of the loop completes while an idle poll's transfer waits for its
// write: the completion stays the loop's, and the transfer still sees its own.
TEST_F(ChannelTest, ReadCompletingDuringAPendingWriteStaysTheLoops) {
    FillHostBuffer();
    Configure({{gxengine::kEnvOpenPattern, L"1500"}});
    Start();
    ASSERT_TRUE(m_Host.Write(kOpen));
    ASSERT_TRUE(TheEngine().record.WaitForCount(gxengine::kCallReceive, 1, kHostWaitMs));
    // Room for the first 1024 bytes; the idle poll's 476 then find the buffer full.
    ASSERT_EQ(m_Host.Read(1024).size(), 1024u);
    ASSERT_TRUE(TheEngine().record.WaitForCount(gxengine::kCallReceive, 2, kHostWaitMs));
    ASSERT_TRUE(WaitForPendingWrite(476)) << m_Host.Available();
    ASSERT_TRUE(m_Host.Write(Frame(Text("abc"))));
    ASSERT_TRUE(gxtest::WaitUntil([] { return WaitForSingleObject(g_hEvents[PIPE_READ], 0) == WAIT_OBJECT_0; },
                                  kHostWaitMs))
        << "the loop's read did not complete";
    Bytes got = m_Host.Read(kPipeBufferSize - 1024 + 1500);
    ASSERT_EQ(got.size(), kPipeBufferSize - 1024 + 1500);
    for (size_t i = 0; i < 1500; ++i) ASSERT_EQ(got[kPipeBufferSize - 1024 + i], gxengine::PatternByte(i)) << i;
    ASSERT_TRUE(TheEngine().record.WaitForCount(gxengine::kCallSend, 1, kHostWaitMs)) << LogText();
    EXPECT_EQ(EngineTrace(), (std::vector<std::string>{"open", Send(Text("abc"))}));
    EXPECT_EQ(CountLog(L"canceling"), 0u) << LogText();
    EXPECT_EQ(CountLog(L"ConnectionThread: last error"), 0u) << LogText();
}

// A write that stays pending behind the full buffer ends the transfer with
// the error of what ended it: ERROR_OPERATION_ABORTED for a stop,
// ERROR_TIMEOUT for the write time-out. The write is given up.
struct PendingEndCase {
    const char* name;
    bool stop;
    DWORD writeTimeoutMs;
    DWORD error;
    const wchar_t* line;
};

void PrintTo(const PendingEndCase& c, std::ostream* os) { *os << c.name; }

class PendingWriteEnd : public ChannelTest, public ::testing::WithParamInterface<PendingEndCase> {};

TEST_P(PendingWriteEnd, EndsTheTransferWithItsOwnError) {
    const PendingEndCase& c = GetParam();
    FillHostBuffer();
    Configure({{gxengine::kEnvOpenPattern, L"1024"}});
    g_pfOpenDLL();
    g_BridgeTiming.dwWriteTimeoutMs = c.writeTimeoutMs;
    if (c.stop) SetEvent(g_hEvents[STOP_EVENT]);
    SetLastError(0);
    EXPECT_FALSE(TransferClientData2Pipe(m_hPipe.Get(), TRUE));
    EXPECT_EQ(GetLastError(), c.error);
    EXPECT_TRUE(gxtest::LinesInOrder(Log(), {c.line}));
    EXPECT_EQ(m_Host.Available(), kPipeBufferSize) << "the write was not given up";
    EXPECT_EQ(WaitForSingleObject(g_hEvents[PIPE_WRITE], 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

INSTANTIATE_TEST_SUITE_P(
    Transfer, PendingWriteEnd,
    ::testing::Values(PendingEndCase{"Stop", true, kWriteTimeoutMs, ERROR_OPERATION_ABORTED,
                                     L"TransferClientData2Pipe: STOP requested"},
                      PendingEndCase{"WriteTimeout", false, 100, ERROR_TIMEOUT,
                                     L"TransferClientData2Pipe: unexpected TIMEOUT - canceling"}),
    [](const ::testing::TestParamInfo<PendingEndCase>& i) { return std::string(i.param.name); });

class PendingAcknowledgements : public ChannelTest, public ::testing::WithParamInterface<bool> {};

// Each SYNC is answered without waiting; answers the host has not read yet
// stay pending, keep their order, and are waited for when the connection ends.
TEST_P(PendingAcknowledgements, AreKeptUntilTheSystemIsDone) {
    const bool hostReads = GetParam();
    FillHostBuffer();
    Start();
    ASSERT_TRUE(m_Host.Write(Cat({kSync, kOpen, kSync, kOpen, kSync})));
    ASSERT_TRUE(WaitForLog(L"GXCHANNEL_TYPE_SYNC detected"));
    ASSERT_TRUE(TheEngine().record.WaitForCount(gxengine::kCallClose, 2, kHostWaitMs));
    ASSERT_TRUE(WaitForPendingWrite(3)) << m_Host.Available();
    if (hostReads) {
        Bytes got = m_Host.Read(kPipeBufferSize + 3);
        ASSERT_EQ(got.size(), kPipeBufferSize + 3);
        EXPECT_EQ(Bytes(got.end() - 3, got.end()), Bytes(3, kSyncAcknowledge));
    }
    m_Host.Close();
    ASSERT_TRUE(Ended(kHostWaitMs));
    EXPECT_EQ(CountLog(L"GXCHANNEL_TYPE_SYNC detected"), 3u);
}

INSTANTIATE_TEST_SUITE_P(Host, PendingAcknowledgements, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Reads" : "ReadsNothing"; });

// A connection keeps at most this many acknowledgements pending.
constexpr int kAcknowledgementPool = 16;

// One SYNC more than the pool holds while the host reads nothing: that
// acknowledgement is skipped with a warning; the pending ones still arrive.
TEST_F(ChannelTest, AcknowledgementBeyondThePendingPoolIsSkippedWithAWarning) {
    FillHostBuffer();
    Start();
    Bytes stream;
    for (int i = 0; i <= kAcknowledgementPool; ++i) stream = Cat({stream, kSync, kOpen});
    ASSERT_TRUE(m_Host.Write(stream));
    ASSERT_TRUE(WaitForLog(L"ConnectionThread: SYNC acknowledgement skipped")) << LogText();
    EXPECT_TRUE(gxtest::LinesInOrder(Log(), {L"_WRN_/NORM"}));
    Bytes got = m_Host.Read(kPipeBufferSize + kAcknowledgementPool);
    ASSERT_EQ(got.size(), kPipeBufferSize + kAcknowledgementPool);
    EXPECT_EQ(Bytes(got.end() - kAcknowledgementPool, got.end()), Bytes(kAcknowledgementPool, kSyncAcknowledge));
}

// An acknowledgement that the host does not read, whose cancel is refused
// (CancelIoEx, CancelIo and the disconnect all refused), does not hold the
// loop at the connection's end: it is waited for within the cancel's limit,
// then kept with its record and its byte, which the system still writes
// into when it ends the write (at the latest when the loop's thread ends,
// which cancels the thread's pending I/O). The host gets the fill intact.
TEST_F(ChannelTest, UncancellableAcknowledgementEndsTheConnectionWithinTheLimit) {
    g_BridgeTiming.dwReadCancelWaitMs = 200;
    FillHostBuffer();
    ReadsNoted reads(m_hPipe.Get());
    CancelsRefused refused(m_hPipe.Get(), 3, reads);
    ASSERT_TRUE(reads.Installed() && refused.Installed());
    Start();
    ASSERT_TRUE(m_Host.Write(kSync));
    ASSERT_TRUE(WaitForPendingWrite(1)) << m_Host.Available();
    SetEvent(g_hEvents[STOP_EVENT]);
    ASSERT_TRUE(Ended(kHostWaitMs)) << "the loop waits without a bound for an acknowledgement it cannot cancel";
    EXPECT_TRUE(gxtest::LinesInOrder(Log(), {L"ConnectionThread: reading data failed - canceling",
                                             L"ConnectionThread: SYNC acknowledgement not ended - its record is kept"}));
    EXPECT_EQ(m_Host.Read(kPipeBufferSize), Bytes(kPipeBufferSize, 0xEE));
}

// A connection that cannot have its frame buffer ends at once, also when the
// host has not read what was written to it: it does not wait for the host.
TEST_F(ChannelTest, FrameBufferRefusedEndsTheConnectionWithoutWaitingForTheHost) {
    FillHostBuffer();
    g_bFailFrameBuffer = true;
    Start();
    bool ended = Ended(kHostWaitMs);
    EXPECT_FALSE(g_bFailFrameBuffer.exchange(false)) << "the frame buffer was not asked for";
    ASSERT_TRUE(ended) << "the connection waits for a host that does not read";
    EXPECT_TRUE(gxtest::LinesInOrder(Log(), {L"ConnectionThread: exit connection"}));
    EXPECT_FALSE(m_Host.Write(kOpen)) << "the pipe is still connected";
}

// ---- ends of the connection ------------------------------------------------------------

TEST_F(ChannelTest, HostClosingMidFrameEndsTheConnectionWithoutCloseDLL) {
    Start();
    ASSERT_TRUE(m_Host.Write(Cat({kOpen, {0x0A, 0x00}, Text("abc")})));
    ASSERT_TRUE(TheEngine().record.WaitForCount(gxengine::kCallOpen, 1, kHostWaitMs));
    // The loop has taken the three payload bytes and reads for the rest.
    ASSERT_TRUE(gxtest::WaitUntil([&] { return UnreadByTheLoop() == 0; }, kHostWaitMs)) << UnreadByTheLoop();
    m_Host.Close();
    ASSERT_TRUE(Ended(kHostWaitMs));
    EXPECT_TRUE(HostGoneLogged());
    EXPECT_EQ(EngineTrace(), std::vector<std::string>{"open"});
}

TEST_F(ChannelTest, StopWhileTheLoopWaitsEndsTheConnection) {
    Start();
    ASSERT_TRUE(m_Host.Write(kOpen));
    // The transfer after the OPEN asks the engine once, each idle poll once
    // more: a second ReceiveDLL means the loop has waited for the host.
    ASSERT_TRUE(TheEngine().record.WaitForCount(gxengine::kCallReceive, 2, kHostWaitMs));
    SetEvent(g_hEvents[STOP_EVENT]);
    ASSERT_TRUE(Ended(kHostWaitMs));
    EXPECT_TRUE(gxtest::LinesInOrder(Log(), {L"TransferClientData2Pipe: STOP requested",
                              L"ConnectionThread: reading data failed - canceling"}));
    EXPECT_EQ(EngineTrace(), std::vector<std::string>{"open"});
    // The pipe is disconnected: the host can write no more.
    EXPECT_FALSE(m_Host.Write(kClose));
    // The connect's event and the write event are left reset; the read the
    // disconnect ended may have signalled PIPE_READ, which the server resets
    // after its next listen (server_linked_test).
    EXPECT_EQ(WaitForSingleObject(g_hEvents[PIPE_CONNECT], 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(g_hEvents[PIPE_WRITE], 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// A host that keeps the pipe full: every read of the loop completes at once,
// so the loop never waits where STOP_EVENT would be seen. The stop still ends
// the connection at once instead of after the whole stream.
TEST_F(ChannelTest, StopWhileEveryReadCompletesAtOnceEndsTheConnection) {
    Bytes flood;
    for (int i = 0; i < 2 * 1024 * 1024; ++i) flood.insert(flood.end(), kOtherControl.begin(), kOtherControl.end());
    CKernelHandle written(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED ov = {};
    ov.hEvent = written.Get();
    DWORD n = 0;
    Start();
    BOOL ok = WriteFile(m_Host.Handle(), flood.data(), static_cast<DWORD>(flood.size()), &n, &ov);
    ASSERT_TRUE(ok || GetLastError() == ERROR_IO_PENDING) << GetLastError();
    // The loop is busy with the stream: it asks the engine after every frame.
    ASSERT_TRUE(TheEngine().record.WaitForCount(gxengine::kCallReceive, 100, kHostWaitMs));
    g_bStopRequested = TRUE;
    SetEvent(g_hEvents[STOP_EVENT]);
    bool ended = Ended(2000);
    g_bStopRequested = FALSE;
    CancelIoEx(m_Host.Handle(), &ov);
    GetOverlappedResult(m_Host.Handle(), &ov, &n, TRUE);
    ASSERT_TRUE(ended) << "the stop was not seen while the host kept the pipe full";
    EXPECT_TRUE(gxtest::LinesInOrder(Log(), {L"TransferClientData2Pipe: STOP requested",
                              L"ConnectionThread: reading data failed - canceling"}));
}

TEST_F(ChannelTest, ReadRefusedAtOnceExitsTheConnection) {
    m_Host.Close();
    Start();
    ASSERT_TRUE(Ended(kHostWaitMs));
    EXPECT_TRUE(gxtest::LinesInOrder(Log(), {L"ConnectionThread: exit connection"}));
    EXPECT_EQ(CountLog(L"reading data failed"), 0u);
}

}  // namespace
