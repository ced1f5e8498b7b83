// GXClientEntry and GXClientStop with the bridge's objects linked in: every
// outcome of the entry, with its messages, and the stop's limits, the waits
// shortened through g_BridgeTiming. The log goes to a file of the test's own
// (a registry key of its own, not the shared one).
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "bridge/BridgeState.h"
#include "bridge/BridgeTiming.h"
#include "bridge/Exports.h"
#include "bridge/GXClntInterface.h"
#include "log/DbgLog.h"
#include "tests/common/TestUtil.h"
#include "tests/testengine/EngineRecord.h"
#include "tests/server/ServerTestUtil.h"

using namespace srvtest;

namespace {

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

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

struct Outcome {
    BOOL result;
    DWORD error;
};
Outcome Entry(const std::wstring& pipe) {
    SetLastError(0xDEADBEEF);
    BOOL r = GXClientEntry(pipe.c_str());
    return {r, GetLastError()};
}
Outcome Stop(const std::wstring& pipe) {
    SetLastError(0xDEADBEEF);
    BOOL r = GXClientStop(pipe.c_str());
    return {r, GetLastError()};
}

class LinkedBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_saved = g_BridgeTiming;
        m_mark = FileSizeOf(g_log->file);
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
    std::vector<std::string> Messages() const { return LogMessagesSince(g_log->file, m_mark); }
    void Mark() { m_mark = FileSizeOf(g_log->file); }
    void ExpectMessages(const std::vector<std::string>& wanted) {
        std::vector<std::string> got = Messages();
        for (const std::string& w : wanted) EXPECT_TRUE(Contains(got, w)) << "missing: " << w;
    }

    std::wstring m_pipe = gxtest::UniquePipeName(L"gxsrv.linked");
    std::string m_pipeA = Narrow(m_pipe);
    BridgeTiming m_saved;
    size_t m_mark = 0;
    std::vector<HMODULE> m_engines;
};

void ExpectOutcome(const Outcome& o, BOOL result, DWORD error) {
    EXPECT_EQ(result, o.result);
    EXPECT_EQ(error, o.error);
}

}  // namespace

TEST_F(LinkedBridgeTest, SuccessLogsTheStartAndListens) {
    UseEngine(BinDir() + L"\\GXClnt.dll");
    ExpectOutcome(Entry(m_pipe), TRUE, 0);
    std::vector<std::string> got = Messages();
    std::vector<std::string> wanted = {"GXClientEntry: " + m_pipeA, "GXClientEntry called with (" + m_pipeA + ")",
                                       "Start GX CLient...",        "GXDLLThread is running",
                                       "ServerThread: running...",  "ServerThread: is running",
                                       "GXClientEntry returns 0"};
    size_t at = 0;
    for (const std::string& w : wanted) {
        while (at < got.size() && got[at] != w) ++at;
        EXPECT_LT(at, got.size()) << "missing or out of order: " << w;
    }
    EXPECT_NE(0u, g_dwServerThreadId);
    ExpectOutcome(Stop(m_pipe), TRUE, 0);
    EXPECT_EQ(0u, g_dwServerThreadId);
    EXPECT_EQ(nullptr, g_hServerThread);
    EXPECT_EQ(nullptr, g_hEngineThread);
    EXPECT_EQ(nullptr, g_pfInitializeDLL);
}

TEST_F(LinkedBridgeTest, ServerAlreadyRunningIsRefused) {
    UseEngine(BinDir() + L"\\GXClnt.dll");
    ExpectOutcome(Entry(m_pipe), TRUE, 0);
    Mark();
    DWORD id = g_dwServerThreadId;
    ExpectOutcome(Entry(m_pipe), FALSE, ERROR_TOO_MANY_OPEN_FILES);
    std::vector<std::string> got = Messages();
    EXPECT_TRUE(Contains(got, "GXClientEntry returns ERROR_TOO_MANY_OPEN_FILES, g_dwServerThreadId = " +
                                  std::to_string(id)));
    EXPECT_FALSE(Contains(got, "Start GX CLient..."));
    EXPECT_EQ(id, g_dwServerThreadId);
}

TEST_F(LinkedBridgeTest, EngineNotFoundThenServerWithoutEngineGivesUp) {
    gxtest::TempDir empty(L"gxsrv.empty");
    ScopedCwd cwd(empty.Path());
    ExpectOutcome(Entry(m_pipe), FALSE, ERROR_DLL_INIT_FAILED);
    ExpectMessages({"GXDLLThread: GetExitCodeThread returns 1 with -4", "GXClientEntry failed with 1114"});
    EXPECT_NE(nullptr, g_hEngineThread);  // kept until the stop releases it

    Mark();
    ExpectOutcome(Entry(m_pipe), FALSE, ERROR_PIPE_LISTENING);
    std::vector<std::string> got = Messages();
    bool check = false;
    for (const std::string& m : got)
        check |= m.rfind("[CHECK<LastError=", 0) == 0 && m.find(">] (g_pfInitializeDLL)") != std::string::npos;
    EXPECT_TRUE(check) << "no CHECK diagnostic for g_pfInitializeDLL";
    EXPECT_TRUE(Contains(got, "ServerThread: ERROR_PIPE_LISTENING"));
    EXPECT_TRUE(Contains(got, "GXClientEntry returns 536"));
    EXPECT_FALSE(Contains(got, "Start GX CLient..."));
    EXPECT_EQ(0u, g_dwServerThreadId);

    ExpectOutcome(Stop(m_pipe), TRUE, 0);
    EXPECT_EQ(nullptr, g_hEngineThread);
}

TEST_F(LinkedBridgeTest, EngineMissingAnExportFailsAndIsUnloaded) {
    UseEngine(VariantEngine(L"noexport"));
    ExpectOutcome(Entry(m_pipe), FALSE, ERROR_DLL_INIT_FAILED);
    ExpectMessages({"GXDLLThread: GetExitCodeThread returns 1 with -3", "GXClientEntry failed with 1114"});
    EXPECT_EQ(nullptr, g_pfInitializeDLL);
    EXPECT_EQ(nullptr, g_hEngineModule);
}

TEST_F(LinkedBridgeTest, PipeThatCannotBeCreatedFailsWithPipeListening) {
    UseEngine(BinDir() + L"\\GXClnt.dll");
    HANDLE squatter = CreateNamedPipeW(m_pipe.c_str(), PIPE_ACCESS_DUPLEX, 0, 1, 512, 512, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, squatter);
    ExpectOutcome(Entry(m_pipe), FALSE, ERROR_PIPE_LISTENING);
    std::vector<std::string> got = Messages();
    EXPECT_TRUE(Contains(got, "ServerThread: ERROR_PIPE_LISTENING"));
    EXPECT_TRUE(Contains(got, "GXClientEntry returns 536"));
    EXPECT_FALSE(Contains(got, "ServerThread: running..."));
    CloseHandle(squatter);

    // The engine thread runs on; the next entry replaces the ended server
    // thread and serves the now free name.
    Mark();
    ExpectOutcome(Entry(m_pipe), TRUE, 0);
    EXPECT_FALSE(Contains(Messages(), "Start GX CLient..."));
    PipeClient host;
    ASSERT_TRUE(host.Connect(m_pipe));
    EXPECT_TRUE(host.SyncRoundTrip());
}

// The engine's load outlasts the entry's wait; the stop then waits for the
// still-loading engine thread to reach its loop and ends it with WM_QUIT
// instead of killing it inside the loader.
TEST_F(LinkedBridgeTest, EngineTooSlowTimesOutAndStopWaitsForItsLoop) {
    g_BridgeTiming.dwEngineReadyWaitMs = 100;
    g_BridgeTiming.dwThreadStopWaitMs = 5000;
    ScopedEnv delay(L"GXSRV_ENGINE_LOAD_DELAY_MS", L"600");
    std::wstring slowDir = ServerTestDir() + L"\\slow";
    ScopedCwd cwd(slowDir);
    ExpectOutcome(Entry(m_pipe), FALSE, ERROR_TIMEOUT);
    ExpectMessages({"GXDLLThread: WaitForSingleObject WAIT_TIMEOUT", "GXClientEntry failed with 1460"});
    EXPECT_EQ(0u, g_dwEngineThreadId);  // still loading

    Mark();
    DWORD start = GetTickCount();
    ExpectOutcome(Stop(m_pipe), TRUE, 0);
    EXPECT_LT(GetTickCount() - start, 4000u);
    std::vector<std::string> got = Messages();
    EXPECT_TRUE(Contains(got, "Cleint thread successfully shut down."));
    EXPECT_FALSE(Contains(got, "Client thread did not shut down in a timely fashion. Forcing shut down."));
    // The thread ended by itself and unloaded the engine: a new start works.
    EXPECT_EQ(nullptr, g_hEngineModule);
    ScopedEnv fast(L"GXSRV_ENGINE_LOAD_DELAY_MS", L"0");
    g_BridgeTiming.dwEngineReadyWaitMs = kEngineReadyWaitMs;
    ExpectOutcome(Entry(m_pipe), TRUE, 0);
}

// InitializeDLL outlasts the entry's wait for the server; the server keeps
// starting and listens later without another entry.
TEST_F(LinkedBridgeTest, ServerTooSlowTimesOutAndListensLater) {
    g_BridgeTiming.dwServerReadyWaitMs = 100;
    ScopedEnv delay(L"GXSRV_ENGINE_INIT_DELAY_MS", L"500");
    UseEngine(VariantEngine(L"slow"));
    ExpectOutcome(Entry(m_pipe), FALSE, ERROR_TIMEOUT);
    ExpectMessages({"ServerThread: WaitForSingleObject WAIT_TIMEOUT", "GXClientEntry returns 1460"});
    PipeClient host;
    ASSERT_TRUE(host.Connect(m_pipe, kStepMs)) << host.LastError();
    EXPECT_TRUE(host.SyncRoundTrip());
    host.Close();
    ExpectOutcome(Stop(m_pipe), TRUE, 0);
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
    ExpectOutcome(Entry(m_pipe), FALSE, ERROR_TIMEOUT);
    HANDLE hFirst = g_hServerThread;
    ASSERT_NE(nullptr, hFirst);

    ExpectOutcome(Entry(m_pipe), FALSE, ERROR_TOO_MANY_OPEN_FILES);
    EXPECT_EQ(hFirst, g_hServerThread);

    // The earlier server comes up and serves without another entry.
    PipeClient host;
    ASSERT_TRUE(host.Connect(m_pipe)) << host.LastError();
    EXPECT_TRUE(host.SyncRoundTrip());
    host.Close();
    g_BridgeTiming.dwThreadStopWaitMs = kThreadStopWaitMs;
    ExpectOutcome(Stop(m_pipe), TRUE, 0);
    EXPECT_EQ(1u, record.Count(gxengine::kCallInitialize));
    EXPECT_EQ(1u, record.Count(gxengine::kCallFinalize));
}

TEST_F(LinkedBridgeTest, StopWithNothingStartedWritesOnlyItsThreeLines) {
    ExpectOutcome(Stop(m_pipe), TRUE, 0);
    std::vector<std::string> want = {"GXClientStop: " + m_pipeA, "Shutdown client '" + m_pipeA + "' issued.",
                                     "Shutdown client '" + m_pipeA + "' finished."};
    EXPECT_EQ(want, Messages());
}

TEST_F(LinkedBridgeTest, StopWhileServingEndsConnectionAndServer) {
    UseEngine(BinDir() + L"\\GXClnt.dll");
    ExpectOutcome(Entry(m_pipe), TRUE, 0);
    PipeClient host;
    ASSERT_TRUE(host.Connect(m_pipe));
    ASSERT_TRUE(host.SyncRoundTrip());  // the connection is being served
    ASSERT_TRUE(host.Write({0x01, 0x80, 0x05, 0x00, 'h', 'e', 'l', 'l', 'o'}));  // channel open, one frame
    Mark();
    ExpectOutcome(Stop(m_pipe), TRUE, 0);
    std::vector<std::string> got = Messages();
    EXPECT_TRUE(Contains(got, "Server thread successfully shut down."));
    EXPECT_TRUE(Contains(got, "ServerThread: normal shutdown"));
    EXPECT_TRUE(Contains(got, "Cleint thread successfully shut down."));
    EXPECT_FALSE(Contains(got, "PIPE_CONNECT"));  // no listen after the stop
    EXPECT_TRUE(host.WaitBroken());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ProbePipe(m_pipe));
}

TEST_F(LinkedBridgeTest, StopWhileListeningLogsStopEvent) {
    UseEngine(BinDir() + L"\\GXClnt.dll");
    ExpectOutcome(Entry(m_pipe), TRUE, 0);
    Mark();
    DWORD start = GetTickCount();
    ExpectOutcome(Stop(m_pipe), TRUE, 0);
    EXPECT_LT(GetTickCount() - start, 2000u);
    ExpectMessages({"STOP_EVENT", "ServerThread: normal shutdown", "Server thread successfully shut down."});
}

namespace {
HANDLE g_releaseFinalize = nullptr;
int WINAPI BlockingFinalize() {
    WaitForSingleObject(g_releaseFinalize, 10000);
    return 1;
}
}  // namespace

// A server thread that overruns the stop limit is ended by force; the result
// is the engine stage's, the last error the forced stage's.
TEST_F(LinkedBridgeTest, ServerThreadOverrunningTheLimitIsForced) {
    UseEngine(BinDir() + L"\\GXClnt.dll");
    ExpectOutcome(Entry(m_pipe), TRUE, 0);
    g_releaseFinalize = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_pfFinalizeDLL = BlockingFinalize;
    g_BridgeTiming.dwThreadStopWaitMs = 200;
    Mark();
    DWORD start = GetTickCount();
    ExpectOutcome(Stop(m_pipe), TRUE, ERROR_TIMEOUT);
    EXPECT_LT(GetTickCount() - start, 3000u);
    std::vector<std::string> got = Messages();
    EXPECT_TRUE(Contains(got,
                         "Server thread did not shut down in a timely fashion. Forcing server thread shut down."));
    EXPECT_TRUE(Contains(got, "Cleint thread successfully shut down."));
    EXPECT_EQ(nullptr, g_hServerThread);
    EXPECT_EQ(nullptr, g_hEngineThread);
    // A forced server leaves its id behind: later entries are refused.
    ExpectOutcome(Entry(m_pipe), FALSE, ERROR_TOO_MANY_OPEN_FILES);
    SetEvent(g_releaseFinalize);
    CloseHandle(g_releaseFinalize);
    g_dwServerThreadId = 0;  // let the next test of this process start afresh
}
