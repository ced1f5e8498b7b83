// GXClientEntry and GXClientStop with the bridge's objects linked in: every
// outcome of the entry, with its messages, and the stop's limits, the waits
// shortened through g_BridgeTiming. The log goes to a file of the test's own
// (a registry key of its own, not the shared one).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "bridge/BridgeState.h"
#include "bridge/EngineThread.h"
#include "bridge/GXClntInterface.h"
#include "bridge/InProcessBridge.h"
#include "bridge/ServerThread.h"
#include "bridge/Timing.h"
#include "front/Exports.h"
#include "log/DbgLog.h"
#include "tests/common/CallOutcome.h"
#include "tests/common/ImportHook.h"
#include "tests/common/LogReader.h"
#include "tests/common/PipeClient.h"
#include "tests/common/TestUtil.h"
#include "tests/common/WaitUntil.h"
#include "tests/server/ServerTestUtil.h"
#include "tests/testengine/EngineRecord.h"

using namespace srvtest;
using gxtest::CallOutcome;
using gxtest::CPipeClient;
using gxtest::Returned;

namespace {

// One log file and one key per process, set before the first log call.
struct LogSetup {
    std::wstring key = L"Software\\GalvexTest\\" + gxtest::UniqueName(L"server_linked");
    gxtest::TempDir dir{L"gxsrv.log"};
    std::wstring file = dir.File(L"bridge.log");
    LogSetup() {
        gxtest::RegSetDword(key, L"DebugLevel", DBG_NORM);
        gxtest::RegSetString(key, L"DebugFile", file);
        g_pszDbgLogKeyPath = key.c_str();
    }
    ~LogSetup() { gxtest::RegDeleteTreeAt(key); }
};
LogSetup* g_log = nullptr;

class Environment : public ::testing::Environment {
public:
    void SetUp() override {
        g_log = new LogSetup;
        BridgeProcessAttach(GetModuleHandleW(nullptr));
    }
    void TearDown() override {
        delete g_log;
        g_log = nullptr;
    }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

bool Contains(const std::vector<std::wstring>& msgs, const std::wstring& text) {
    for (const std::wstring& m : msgs)
        if (m == text) return true;
    return false;
}

CallOutcome Entry(const std::wstring& pipe) {
    return gxtest::CallOf([&] { return GXClientEntry(pipe.c_str()); });
}
CallOutcome Stop(const std::wstring& pipe) {
    return gxtest::CallOf([&] { return GXClientStop(pipe.c_str()); });
}

class LinkedBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = g_BridgeTiming;
        Mark();
    }
    void TearDown() override {
        GXClientStop(m_pipe.c_str());
        g_BridgeTiming = m_saved;
        for (HMODULE h : m_engines) FreeLibrary(h);
    }
    // The engine the bridge will bind: loaded here first by its full path, so
    // that the engine thread's LoadLibraryW of GXClnt.dll gets this module.
    void UseEngine(const std::wstring& path) {
        HMODULE h = LoadLibraryW(path.c_str());
        ASSERT_NE(nullptr, h) << GetLastError();
        m_engines.push_back(h);
    }
    // The bridge's messages since the mark, in order.
    std::vector<std::wstring> Messages() const {
        return gxtest::MessagesOf(gxtest::LinesFrom(gxtest::ReadLogFile(g_log->file), m_mark), L"GXClnRD");
    }
    void Mark() { m_mark = gxtest::ReadLogFile(g_log->file).size(); }
    void ExpectMessages(const std::vector<std::wstring>& wanted) {
        std::vector<std::wstring> got = Messages();
        for (const std::wstring& w : wanted) EXPECT_TRUE(Contains(got, w)) << "missing: " << gxtest::Printable(w);
    }

    std::wstring m_pipe = gxtest::UniquePipeName(L"gxsrv.linked");
    BridgeTiming m_saved;
    size_t m_mark = 0;
    std::vector<HMODULE> m_engines;
};


}  // namespace

TEST_F(LinkedBridgeTest, SuccessLogsTheStartAndListens) {
    UseEngine(BinDir() + L"\\GXClnt.dll");
    EXPECT_TRUE(Returned(Entry(m_pipe), TRUE, 0));
    std::vector<std::wstring> got = Messages();
    std::vector<std::wstring> wanted = {L"GXClientEntry: " + m_pipe, L"GXClientEntry called with (" + m_pipe + L")",
                                       L"Start GX CLient...",        L"GXDLLThread is running",
                                       L"ServerThread: running...",  L"ServerThread: is running",
                                       L"GXClientEntry returns 0"};
    EXPECT_TRUE(gxtest::LinesInOrder(got, wanted));
    EXPECT_NE(0u, g_dwServerThreadId);
    EXPECT_TRUE(Returned(Stop(m_pipe), TRUE, 0));
    EXPECT_EQ(0u, g_dwServerThreadId);
    EXPECT_EQ(nullptr, g_hServerThread);
    EXPECT_EQ(nullptr, g_hEngineThread);
    EXPECT_EQ(nullptr, g_pfInitializeDLL);
}

TEST_F(LinkedBridgeTest, ServerAlreadyRunningIsRefused) {
    UseEngine(BinDir() + L"\\GXClnt.dll");
    EXPECT_TRUE(Returned(Entry(m_pipe), TRUE, 0));
    Mark();
    DWORD id = g_dwServerThreadId;
    EXPECT_TRUE(Returned(Entry(m_pipe), FALSE, ERROR_TOO_MANY_OPEN_FILES));
    std::vector<std::wstring> got = Messages();
    EXPECT_TRUE(Contains(got, L"GXClientEntry returns ERROR_TOO_MANY_OPEN_FILES, g_dwServerThreadId = " +
                                  std::to_wstring(id)));
    EXPECT_FALSE(Contains(got, L"Start GX CLient..."));
    EXPECT_EQ(id, g_dwServerThreadId);
}

TEST_F(LinkedBridgeTest, EngineNotFoundThenServerWithoutEngineGivesUp) {
    gxtest::TempDir empty(L"gxsrv.empty");
    ScopedCwd cwd(empty.Path());
    EXPECT_TRUE(Returned(Entry(m_pipe), FALSE, ERROR_DLL_INIT_FAILED));
    ExpectMessages({L"GXDLLThread: GetExitCodeThread returns 1 with -4", L"GXClientEntry failed with 1114"});
    EXPECT_NE(nullptr, g_hEngineThread);  // kept until the stop releases it

    Mark();
    EXPECT_TRUE(Returned(Entry(m_pipe), FALSE, ERROR_PIPE_LISTENING));
    std::vector<std::wstring> got = Messages();
    bool check = false;
    for (const std::wstring& m : got)
        check |= m.rfind(L"[CHECK<LastError=", 0) == 0 && m.find(L">] (g_pfInitializeDLL)") != std::wstring::npos;
    EXPECT_TRUE(check) << "no CHECK diagnostic for g_pfInitializeDLL";
    EXPECT_TRUE(Contains(got, L"ServerThread: ERROR_PIPE_LISTENING"));
    EXPECT_TRUE(Contains(got, L"GXClientEntry returns 536"));
    EXPECT_FALSE(Contains(got, L"Start GX CLient..."));
    EXPECT_EQ(0u, g_dwServerThreadId);

    EXPECT_TRUE(Returned(Stop(m_pipe), TRUE, 0));
    EXPECT_EQ(nullptr, g_hEngineThread);
}

TEST_F(LinkedBridgeTest, EngineMissingAnExportFailsAndIsUnloaded) {
    UseEngine(VariantEngine(L"noexport"));
    EXPECT_TRUE(Returned(Entry(m_pipe), FALSE, ERROR_DLL_INIT_FAILED));
    ExpectMessages({L"GXDLLThread: GetExitCodeThread returns 1 with -3", L"GXClientEntry failed with 1114"});
    EXPECT_EQ(nullptr, g_pfInitializeDLL);
    EXPECT_EQ(nullptr, g_hEngineModule);
}

TEST_F(LinkedBridgeTest, PipeThatCannotBeCreatedFailsWithPipeListening) {
    UseEngine(BinDir() + L"\\GXClnt.dll");
    HANDLE squatter = CreateNamedPipeW(m_pipe.c_str(), PIPE_ACCESS_DUPLEX, 0, 1, 512, 512, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, squatter);
    EXPECT_TRUE(Returned(Entry(m_pipe), FALSE, ERROR_PIPE_LISTENING));
    std::vector<std::wstring> got = Messages();
    EXPECT_TRUE(Contains(got, L"ServerThread: ERROR_PIPE_LISTENING"));
    EXPECT_TRUE(Contains(got, L"GXClientEntry returns 536"));
    EXPECT_FALSE(Contains(got, L"ServerThread: running..."));
    CloseHandle(squatter);

    // The engine thread runs on; the next entry replaces the ended server
    // thread and serves the now free name.
    Mark();
    EXPECT_TRUE(Returned(Entry(m_pipe), TRUE, 0));
    EXPECT_FALSE(Contains(Messages(), L"Start GX CLient..."));
    CPipeClient host;
    ASSERT_TRUE(host.Connect(m_pipe));
    EXPECT_TRUE(host.SyncRoundTrip());
}

// A server that cannot create its pipe still finalises the engine it has
// initialised before it gives up, and the stop that follows finds both
// threads ended or ending as usual.
struct UncreatablePipeCase {
    const char* name;
    bool nameTaken;  // another one-instance server owns the name; else the name is no pipe name
};

void PrintTo(const UncreatablePipeCase& c, std::ostream* os) { *os << c.name; }

class UncreatablePipe : public LinkedBridgeTest, public ::testing::WithParamInterface<UncreatablePipeCase> {};

TEST_P(UncreatablePipe, ServerFinalizesTheEngineAndTheStopReportsSuccess) {
    const UncreatablePipeCase& c = GetParam();
    gxengine::CEngineRecord record;
    ASSERT_TRUE(record.Open());
    UseEngine(BinDir() + L"\\GXClnt.dll");
    record.Reset();
    const std::wstring pipe = c.nameTaken ? m_pipe : L"C:\\" + gxtest::UniqueName(L"gxsrv.nopipe");
    CKernelHandle squatter;
    if (c.nameTaken) {
        squatter.Attach(CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, 0, 1, 512, 512, 0, nullptr));
        ASSERT_TRUE(squatter.IsValid()) << GetLastError();
    }
    EXPECT_TRUE(Returned(Entry(pipe), FALSE, ERROR_PIPE_LISTENING));
    // By the time the entry returns, the engine has been finalised.
    std::vector<gxengine::EngineCall> initialize = record.Calls(gxengine::kCallInitialize);
    std::vector<gxengine::EngineCall> finalize = record.Calls(gxengine::kCallFinalize);
    ASSERT_EQ(initialize.size(), 1u);
    ASSERT_EQ(finalize.size(), 1u) << "the server gave up without FinalizeDLL";
    EXPECT_LT(initialize[0].sequence, finalize[0].sequence);
    EXPECT_FALSE(Contains(Messages(), L"ServerThread: running..."));

    Mark();
    EXPECT_TRUE(Returned(Stop(pipe), TRUE, 0));
    EXPECT_TRUE(gxtest::LinesInOrder(Messages(), {L"Server thread successfully shut down.",
                                                  L"Cleint thread successfully shut down."}));
    EXPECT_EQ(record.Count(gxengine::kCallFinalize), 1u);
}

INSTANTIATE_TEST_SUITE_P(Server, UncreatablePipe,
                         ::testing::Values(UncreatablePipeCase{"NameTakenByAnotherServer", true},
                                           UncreatablePipeCase{"NameIsNoPipeName", false}),
                         [](const ::testing::TestParamInfo<UncreatablePipeCase>& i) {
                             return std::string(i.param.name);
                         });

// The engine's load outlasts the entry's wait; the stop then waits for the
// still-loading engine thread to reach its loop and ends it with WM_QUIT
// instead of killing it inside the loader.
TEST_F(LinkedBridgeTest, EngineTooSlowTimesOutAndStopWaitsForItsLoop) {
    g_BridgeTiming.dwEngineReadyWaitMs = 100;
    g_BridgeTiming.dwThreadStopWaitMs = 5000;
    ScopedEnv delay(L"GXSRV_ENGINE_LOAD_DELAY_MS", L"600");
    // Registered, so that the engine thread itself loads it (the suite holds
    // the registration lock); the current folder is never searched.
    const std::wstring slowEngine = VariantEngine(L"slow");
    const wchar_t kSharedDlls[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";
    ASSERT_TRUE(gxtest::RegSetDword(kSharedDlls, slowEngine.c_str(), 1));
    struct Unregister {
        const wchar_t* key;
        const std::wstring& path;
        ~Unregister() { gxtest::RegDeleteValueAt(key, path.c_str()); }
    } unregister{kSharedDlls, slowEngine};
    EXPECT_TRUE(Returned(Entry(m_pipe), FALSE, ERROR_TIMEOUT));
    ExpectMessages({L"GXDLLThread: WaitForSingleObject WAIT_TIMEOUT", L"GXClientEntry failed with 1460"});
    EXPECT_EQ(0u, g_dwEngineThreadId);  // still loading

    Mark();
    DWORD start = GetTickCount();
    EXPECT_TRUE(Returned(Stop(m_pipe), TRUE, 0));
    EXPECT_LT(GetTickCount() - start, 4000u);
    std::vector<std::wstring> got = Messages();
    EXPECT_TRUE(Contains(got, L"Cleint thread successfully shut down."));
    EXPECT_FALSE(Contains(got, L"Client thread did not shut down in a timely fashion. Forcing shut down."));
    // The thread ended by itself and unloaded the engine: a new start works.
    EXPECT_EQ(nullptr, g_hEngineModule);
    ScopedEnv fast(L"GXSRV_ENGINE_LOAD_DELAY_MS", L"0");
    g_BridgeTiming.dwEngineReadyWaitMs = kEngineReadyWaitMs;
    EXPECT_TRUE(Returned(Entry(m_pipe), TRUE, 0));
}

// InitializeDLL outlasts the entry's wait for the server; the server keeps
// starting and listens later without another entry.
TEST_F(LinkedBridgeTest, ServerTooSlowTimesOutAndListensLater) {
    g_BridgeTiming.dwServerReadyWaitMs = 100;
    ScopedEnv delay(L"GXSRV_ENGINE_INIT_DELAY_MS", L"500");
    UseEngine(VariantEngine(L"slow"));
    EXPECT_TRUE(Returned(Entry(m_pipe), FALSE, ERROR_TIMEOUT));
    ExpectMessages({L"ServerThread: WaitForSingleObject WAIT_TIMEOUT", L"GXClientEntry returns 1460"});
    CPipeClient host;
    ASSERT_TRUE(host.Connect(m_pipe));
    EXPECT_TRUE(host.SyncRoundTrip());
    host.Close();
    EXPECT_TRUE(Returned(Stop(m_pipe), TRUE, 0));
}

// An entry while the earlier server thread is still starting (its InitializeDLL
// outlasts both waits) is refused: that thread stays the recorded server, no
// second one starts, and the engine sees one InitializeDLL and one FinalizeDLL.
TEST_F(LinkedBridgeTest, EntryWhileAnEarlierServerStillStartsIsRefused) {
    gxengine::CEngineRecord record;
    ASSERT_TRUE(record.Open());
    ScopedEnv slow(gxengine::kEnvInitDelayMs, L"1500");
    UseEngine(BinDir() + L"\\GXClnt.dll");
    record.Reset();
    g_BridgeTiming.dwServerReadyWaitMs = 100;
    g_BridgeTiming.dwThreadStopWaitMs = 300;
    EXPECT_TRUE(Returned(Entry(m_pipe), FALSE, ERROR_TIMEOUT));
    HANDLE hFirst = g_hServerThread;
    ASSERT_NE(nullptr, hFirst);

    EXPECT_TRUE(Returned(Entry(m_pipe), FALSE, ERROR_TOO_MANY_OPEN_FILES));
    EXPECT_EQ(hFirst, g_hServerThread);

    // The earlier server comes up and serves without another entry.
    CPipeClient host;
    ASSERT_TRUE(host.Connect(m_pipe));
    EXPECT_TRUE(host.SyncRoundTrip());
    host.Close();
    g_BridgeTiming.dwThreadStopWaitMs = kThreadStopWaitMs;
    EXPECT_TRUE(Returned(Stop(m_pipe), TRUE, 0));
    EXPECT_EQ(1u, record.Count(gxengine::kCallInitialize));
    EXPECT_EQ(1u, record.Count(gxengine::kCallFinalize));
}

TEST_F(LinkedBridgeTest, StopWithNothingStartedWritesOnlyItsThreeLines) {
    EXPECT_TRUE(Returned(Stop(m_pipe), TRUE, 0));
    std::vector<std::wstring> want = {L"GXClientStop: " + m_pipe, L"Shutdown client '" + m_pipe + L"' issued.",
                                     L"Shutdown client '" + m_pipe + L"' finished."};
    EXPECT_EQ(want, Messages());
}

TEST_F(LinkedBridgeTest, StopWhileServingEndsConnectionAndServer) {
    UseEngine(BinDir() + L"\\GXClnt.dll");
    EXPECT_TRUE(Returned(Entry(m_pipe), TRUE, 0));
    CPipeClient host;
    ASSERT_TRUE(host.Connect(m_pipe));
    ASSERT_TRUE(host.SyncRoundTrip());  // the connection is being served
    gxtest::Bytes openAndFrame = gxtest::ControlFrame(gxtest::kOpenCode), hello = gxtest::DataFrame("hello");
    openAndFrame.insert(openAndFrame.end(), hello.begin(), hello.end());
    ASSERT_TRUE(host.Write(openAndFrame));  // channel open, one frame
    Mark();
    EXPECT_TRUE(Returned(Stop(m_pipe), TRUE, 0));
    std::vector<std::wstring> got = Messages();
    EXPECT_TRUE(Contains(got, L"Server thread successfully shut down."));
    EXPECT_TRUE(Contains(got, L"ServerThread: normal shutdown"));
    EXPECT_TRUE(Contains(got, L"Cleint thread successfully shut down."));
    EXPECT_FALSE(Contains(got, L"PIPE_CONNECT"));  // no listen after the stop
    EXPECT_TRUE(host.WaitBroken());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ProbePipe(m_pipe));
}

// Connections that end in each way a host ends them, one after the other on
// the same listening pipe: the host goes while a read is pending (after a
// SYNC round trip), and the host writes OPEN and goes at once (the reads
// complete at once, then the next is refused). No completion of one
// connection is left for the server's wait for the next, nor the connect's
// for the connection loop: no "unexpected" line, and every connection is
// served.
TEST_F(LinkedBridgeTest, ConnectionsOneAfterTheOtherLeaveNothingSignalledForTheNext) {
    UseEngine(BinDir() + L"\\GXClnt.dll");
    EXPECT_TRUE(Returned(Entry(m_pipe), TRUE, 0));
    Mark();
    constexpr int kRounds = 4;
    for (int i = 0; i < kRounds; ++i) {
        SCOPED_TRACE(i);
        CPipeClient pending;
        ASSERT_TRUE(pending.Connect(m_pipe));
        ASSERT_TRUE(pending.SyncRoundTrip());
        pending.Close();
        CPipeClient brief;
        ASSERT_TRUE(brief.Connect(m_pipe));
        ASSERT_TRUE(brief.Write(gxtest::ControlFrame(gxtest::kOpenCode)));
        brief.Close();
    }
    CPipeClient last;
    ASSERT_TRUE(last.Connect(m_pipe));
    EXPECT_TRUE(last.SyncRoundTrip());
    last.Close();
    EXPECT_TRUE(Returned(Stop(m_pipe), TRUE, 0));
    int connects = 0;
    for (const std::wstring& m : Messages()) {
        EXPECT_EQ(m.find(L"unexpected"), std::wstring::npos) << gxtest::Printable(m);
        if (m == L"PIPE_CONNECT") ++connects;
    }
    EXPECT_EQ(connects, 2 * kRounds + 1);
}

TEST_F(LinkedBridgeTest, StopWhileListeningLogsStopEvent) {
    UseEngine(BinDir() + L"\\GXClnt.dll");
    EXPECT_TRUE(Returned(Entry(m_pipe), TRUE, 0));
    Mark();
    DWORD start = GetTickCount();
    EXPECT_TRUE(Returned(Stop(m_pipe), TRUE, 0));
    EXPECT_LT(GetTickCount() - start, 2000u);
    ExpectMessages({L"STOP_EVENT", L"ServerThread: normal shutdown", L"Server thread successfully shut down."});
}

namespace {
HANDLE g_releaseFinalize = nullptr;
int WINAPI BlockingFinalize() {
    WaitForSingleObject(g_releaseFinalize, 10000);
    return 1;
}

// The running server's FinalizeDLL blocks until ReleaseFinalize, beyond the
// stop's (shortened) limit: the stop has to end the server thread by force.
void BlockFinalize() {
    g_releaseFinalize = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_pfFinalizeDLL = BlockingFinalize;
    g_BridgeTiming.dwThreadStopWaitMs = 200;
}

// A forced server leaves its id behind; it is cleared so that the next test
// of this process starts afresh.
void ReleaseFinalize() {
    SetEvent(g_releaseFinalize);
    CloseHandle(g_releaseFinalize);
    g_dwServerThreadId = 0;
}
}  // namespace

// A server thread that overruns the stop limit is ended by force; the stop
// reports that failure although the engine stage after it ended in time.
TEST_F(LinkedBridgeTest, ServerThreadOverrunningTheLimitIsForced) {
    UseEngine(BinDir() + L"\\GXClnt.dll");
    EXPECT_TRUE(Returned(Entry(m_pipe), TRUE, 0));
    BlockFinalize();
    Mark();
    DWORD start = GetTickCount();
    EXPECT_TRUE(Returned(Stop(m_pipe), FALSE, ERROR_TIMEOUT));
    EXPECT_LT(GetTickCount() - start, 3000u);
    std::vector<std::wstring> got = Messages();
    EXPECT_TRUE(Contains(got,
                         L"Server thread did not shut down in a timely fashion. Forcing server thread shut down."));
    EXPECT_TRUE(Contains(got, L"Cleint thread successfully shut down."));
    EXPECT_EQ(nullptr, g_hServerThread);
    EXPECT_EQ(nullptr, g_hEngineThread);
    // A forced server leaves its id behind: later entries are refused.
    EXPECT_TRUE(Returned(Entry(m_pipe), FALSE, ERROR_TOO_MANY_OPEN_FILES));
    ReleaseFinalize();
}

// When no engine stage follows (no engine thread is recorded), the stop's
// result is the forced server stage's own: 0 with ERROR_TIMEOUT, never
// success. The test sets the recorded engine thread aside for that stop and
// stops it afterwards.
TEST_F(LinkedBridgeTest, ForcedServerStageWithNoEngineStageAfterItReportsFailure) {
    UseEngine(BinDir() + L"\\GXClnt.dll");
    EXPECT_TRUE(Returned(Entry(m_pipe), TRUE, 0));
    BlockFinalize();
    HANDLE hEngineThread = g_hEngineThread;
    g_hEngineThread = nullptr;
    Mark();
    EXPECT_TRUE(Returned(Stop(m_pipe), FALSE, ERROR_TIMEOUT));
    EXPECT_TRUE(Contains(Messages(),
                         L"Server thread did not shut down in a timely fashion. Forcing server thread shut down."));
    EXPECT_EQ(nullptr, g_hServerThread);

    g_hEngineThread = hEngineThread;
    Mark();
    EXPECT_TRUE(Returned(Stop(m_pipe), TRUE, 0));
    EXPECT_TRUE(Contains(Messages(), L"Cleint thread successfully shut down."));
    ReleaseFinalize();
}

// A server thread stuck in the engine past the stop's limit is really ended:
// the stop reports the forced end, and the engine's SendDLL, which would
// come back after its delay, never does (the test engine records a return).
TEST_F(LinkedBridgeTest, ServerThreadStuckInSendDLLIsEndedByForce) {
    constexpr DWORD kSendDelayMs = 800;
    gxengine::CEngineRecord record;
    ASSERT_TRUE(record.Open());
    ScopedEnv stuck(gxengine::kEnvSendDelayMs, std::to_wstring(kSendDelayMs));
    UseEngine(BinDir() + L"\\GXClnt.dll");
    record.Reset();
    EXPECT_TRUE(Returned(Entry(m_pipe), TRUE, 0));
    CPipeClient host;
    ASSERT_TRUE(host.Connect(m_pipe));
    ASSERT_TRUE(host.Write(gxtest::ControlFrame(gxtest::kOpenCode)));
    ASSERT_TRUE(host.Write(gxtest::DataFrame(std::string("stuck"))));
    ASSERT_TRUE(record.WaitForCount(gxengine::kCallSend, 1, kStepMs)) << "SendDLL was not called";

    g_BridgeTiming.dwThreadStopWaitMs = 100;
    Mark();
    const DWORD stopped = GetTickCount();
    EXPECT_TRUE(Returned(Stop(m_pipe), FALSE, ERROR_TIMEOUT));
    EXPECT_TRUE(Contains(Messages(),
                         L"Server thread did not shut down in a timely fashion. Forcing server thread shut down."));
    // Past the time at which the delayed SendDLL would have come back.
    const DWORD wait = kSendDelayMs + 500;
    EXPECT_FALSE(gxtest::WaitUntil([&] { return record.Count(gxengine::kCallSendReturn) > 0; }, wait))
        << "the forced server thread came back from SendDLL " << GetTickCount() - stopped << " ms after the stop";
    g_dwServerThreadId = 0;  // let the next test of this process start afresh
}

// ---- the order of the stop's request ---------------------------------------------------

namespace {

// Notes, at the moment STOP_EVENT is set, whether the stop flag is set
// already: a woken loop reads the flag at once, and under Wine it is always
// slower than the flag's write, so only the order at the wake-up shows it.
class StopEventSets {
public:
    StopEventSets() : m_hook("kernel32.dll", "SetEvent", reinterpret_cast<void*>(Hooked)) { s_pSelf = this; }
    ~StopEventSets() { s_pSelf = nullptr; }
    bool Installed() const { return m_hook.Installed(); }
    LONG Sets() const { return m_lSets; }
    LONG SetsBeforeTheFlag() const { return m_lEarly; }

private:
    typedef BOOL(WINAPI* PFN_SETEVENT)(HANDLE);
    static BOOL WINAPI Hooked(HANDLE h) {
        static const PFN_SETEVENT original = reinterpret_cast<PFN_SETEVENT>(
            reinterpret_cast<void (*)(void)>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetEvent")));
        StopEventSets* self = s_pSelf;
        if (self && h == g_hEvents[STOP_EVENT]) {
            InterlockedIncrement(&self->m_lSets);
            if (!g_bStopRequested) InterlockedIncrement(&self->m_lEarly);
        }
        return original(h);
    }
    static StopEventSets* s_pSelf;
    gxtest::ImportHook m_hook;
    volatile LONG m_lSets = 0;
    volatile LONG m_lEarly = 0;
};
StopEventSets* StopEventSets::s_pSelf = nullptr;

}  // namespace

// While listening and while serving a connection alike, GXClientStop sets the
// stop flag before STOP_EVENT wakes the loops.
TEST_F(LinkedBridgeTest, StopSetsTheFlagBeforeItWakesTheLoops) {
    UseEngine(BinDir() + L"\\GXClnt.dll");
    for (bool serving : {false, true}) {
        SCOPED_TRACE(serving ? "serving" : "listening");
        ASSERT_TRUE(Returned(Entry(m_pipe), TRUE, 0));
        CPipeClient host;
        if (serving) {
            ASSERT_TRUE(host.Connect(m_pipe));
            ASSERT_TRUE(host.SyncRoundTrip());
        }
        StopEventSets sets;
        ASSERT_TRUE(sets.Installed());
        EXPECT_TRUE(Returned(Stop(m_pipe), TRUE, 0));
        EXPECT_GE(sets.Sets(), 1) << "the stop did not set STOP_EVENT";
        EXPECT_EQ(sets.SetsBeforeTheFlag(), 0) << "STOP_EVENT was set before the stop flag";
    }
}
