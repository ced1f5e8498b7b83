// The engine thread on the linked objects, with the test engine found on the
// default search path (bin/GXClnt.dll beside the test executable).
#include <windows.h>

#include <process.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/BridgeState.h"
#include "bridge/EngineThread.h"
#include "bridge/GXClntInterface.h"
#include "bridge/InProcessBridge.h"
#include "bridge/ServerThread.h"
#include "front/Exports.h"
#include "tests/bridge_engine/EngineTestSupport.h"
#include "tests/common/LogCapture.h"
#include "tests/common/PipeClient.h"
#include "tests/common/TestUtil.h"
#include "tests/common/WaitUntil.h"

using namespace gxengine;
using gxtest::CEngineStart;
using gxtest::ScopedEnv;

// Every message of the bridge goes to a log file of this process; the extra
// work of each log line also widens the windows between the engine thread's
// steps, where ordering faults would show.
const bool g_bLogCapture = gxtest::InstallLogCapture();

namespace {

constexpr DWORD kWaitMs = 10000;
typedef std::vector<std::wstring> Lines;

class EngineThread : public gxtest::BridgeFixture {};

TEST_F(EngineThread, NullStartArgumentEndsAtOnceWithMinusOne) {
    size_t mark = gxtest::LogMark();
    EXPECT_EQ(GXDLLThread(nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(gxtest::BridgeMessages(mark), Lines{}) << "ends before its first message";
    EXPECT_EQ(g_dwEngineThreadId, 0u);
    EXPECT_EQ(g_hEngineModule, nullptr);
    EXPECT_EQ(m_record.Count(kCallAttach), 0u);
}

TEST_F(EngineThread, LoadsEngineBindsExportsAndUnloadsOnWmQuit) {
    ASSERT_TRUE(g_bLogCapture);
    size_t mark = gxtest::LogMark();
    CEngineStart run;
    ASSERT_TRUE(run.Start());
    ASSERT_EQ(run.WaitReadyOrEnd(kWaitMs), WAIT_OBJECT_0 + 1) << "exit code " << run.ExitCode();

    ASSERT_NE(g_hEngineModule, nullptr);
    EXPECT_TRUE(gxtest::SamePath(gxtest::ModulePath(g_hEngineModule), gxtest::ExeDir() + L"\\GXClnt.dll"))
        << gxtest::ModulePath(g_hEngineModule).c_str();
    EXPECT_EQ(g_dwEngineThreadId, run.ThreadId());
    const struct {
        const char* name;
        void* bound;
    } exports[] = {
        {"InitializeDLL", reinterpret_cast<void*>(g_pfInitializeDLL)},
        {"OpenDLL", reinterpret_cast<void*>(g_pfOpenDLL)},
        {"SendDLL", reinterpret_cast<void*>(g_pfSendDLL)},
        {"ReceiveDLL", reinterpret_cast<void*>(g_pfReceiveDLL)},
        {"CloseDLL", reinterpret_cast<void*>(g_pfCloseDLL)},
        {"FinalizeDLL", reinterpret_cast<void*>(g_pfFinalizeDLL)},
    };
    for (const auto& e : exports) {
        SCOPED_TRACE(e.name);
        EXPECT_NE(e.bound, nullptr);
        EXPECT_EQ(e.bound, reinterpret_cast<void*>(GetProcAddress(g_hEngineModule, e.name)));
    }
    EXPECT_EQ(m_record.Count(kCallAttach), 1u);
    EXPECT_EQ(m_record.Counters().loaderThreadId, run.ThreadId()) << "the engine is loaded on the engine thread";
    EXPECT_EQ(run.ExitCode(), STILL_ACTIVE);

    ASSERT_TRUE(run.Quit(kWaitMs));
    EXPECT_EQ(run.ExitCode(), 0u);
    EXPECT_EQ(g_hEngineModule, nullptr);
    EXPECT_TRUE(gxtest::EnginePointersNull());
    EXPECT_EQ(GetModuleHandleW(L"GXClnt.dll"), nullptr);
    std::vector<EngineCall> detach = m_record.Calls(kCallDetach);
    ASSERT_EQ(detach.size(), 1u);
    EXPECT_EQ(detach[0].threadId, run.ThreadId()) << "the engine is unloaded on the engine thread";
    EXPECT_EQ(detach[0].value, 0) << "an unload, not the process ending";
    EXPECT_EQ(gxtest::BridgeMessages(mark),
              (Lines{L"INF Starting GXDLLThread...", L"INF GXDLLThread started.", L"INF terminated normaly"}));
}

// The pointers are called with the widths GXClntInterface.h commits to; the
// engine records what arrived.
TEST_F(EngineThread, BoundPointersCarryTheArgumentsToTheEngine) {
    ScopedEnv echo(kEnvSendReply, L"echo");
    CEngineStart run;
    ASSERT_TRUE(run.Start());
    ASSERT_EQ(run.WaitReadyOrEnd(kWaitMs), WAIT_OBJECT_0 + 1);

    static const unsigned char payload[] = "hello engine";
    const unsigned int length = sizeof payload - 1;
    g_pfInitializeDLL(1);
    g_pfOpenDLL();
    g_pfSendDLL(length, payload);
    unsigned char buf[1024];
    DWORD count = 0;
    g_pfReceiveDLL(buf, sizeof buf, &count);
    g_pfCloseDLL();
    g_pfFinalizeDLL();

    ASSERT_EQ(count, length);
    EXPECT_EQ(0, memcmp(buf, payload, length));
    std::vector<EngineCall> calls = m_record.Calls();
    const EngineCallKind expected[] = {kCallAttach, kCallInitialize, kCallOpen, kCallSend,
                                       kCallReceive, kCallClose, kCallFinalize};
    ASSERT_EQ(calls.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].kind, expected[i]) << i;
    EXPECT_EQ(calls[1].value, 1);
    EXPECT_EQ(calls[3].length, length);
    EXPECT_EQ(calls[3].checksum, Fnv1a32(payload, length));
    EXPECT_EQ(calls[4].length, 1024u);
    EXPECT_EQ(calls[4].count, length);
    EXPECT_EQ(calls[4].countPreset, 0u);

    ASSERT_TRUE(run.Quit(kWaitMs));
    EXPECT_EQ(run.ExitCode(), 0u);
}

TEST_F(EngineThread, SecondThreadWhileLoadedEndsWithMinusTwoAndChangesNothing) {
    size_t mark = gxtest::LogMark();
    CEngineStart first;
    ASSERT_TRUE(first.Start());
    ASSERT_EQ(first.WaitReadyOrEnd(kWaitMs), WAIT_OBJECT_0 + 1);
    // The first thread logs its start right after the signal; let it finish.
    ASSERT_TRUE(gxtest::WaitUntil([&] { return gxtest::LogHasLine(L"GXDLLThread started.", mark); }, kWaitMs));
    HMODULE hEngine = g_hEngineModule;
    PFN_SENDDLL pfSend = g_pfSendDLL;

    mark = gxtest::LogMark();
    CEngineStart second;
    ASSERT_TRUE(second.Start());
    ASSERT_EQ(second.WaitReadyOrEnd(kWaitMs), WAIT_OBJECT_0) << "the second thread must end, not signal";
    EXPECT_EQ(second.ExitCode(), 0xFFFFFFFEu);
    EXPECT_EQ(WaitForSingleObject(second.Ready(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(gxtest::BridgeMessages(mark), (Lines{L"INF Starting GXDLLThread...", L"INF already loaded"}));

    EXPECT_EQ(g_hEngineModule, hEngine);
    EXPECT_EQ(g_pfSendDLL, pfSend);
    EXPECT_EQ(g_dwEngineThreadId, first.ThreadId());
    EXPECT_EQ(m_record.Count(kCallAttach), 1u) << "the second thread loads nothing";
    EXPECT_EQ(first.ExitCode(), STILL_ACTIVE);

    ASSERT_TRUE(first.Quit(kWaitMs));
    EXPECT_EQ(first.ExitCode(), 0u);
}

// A stop that comes the moment the starter sees the ready signal must reach
// the thread: the id is recorded and the queue exists before the signal.
TEST_F(EngineThread, StopRightAfterTheReadySignalReachesTheThread) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        g_dwEngineThreadId = 0;
        CEngineStart run;
        ASSERT_TRUE(run.Start());
        ASSERT_EQ(run.WaitReadyOrEnd(kWaitMs), WAIT_OBJECT_0 + 1);
        DWORD id = g_dwEngineThreadId;
        ASSERT_EQ(id, run.ThreadId());
        ASSERT_TRUE(PostEngineThreadQuit(id)) << GetLastError();
        ASSERT_TRUE(run.WaitEnd(kWaitMs));
        EXPECT_EQ(run.ExitCode(), 0u);
        EXPECT_EQ(g_hEngineModule, nullptr);
    }
    EXPECT_EQ(m_record.Count(kCallDetach), 10u);
}

// The starter gives up while the engine still loads and closes its event; the
// slow thread later signals only the duplicate it owns, never a handle value
// that meanwhile belongs to another object.
TEST_F(EngineThread, SlowEngineSignalsOnlyItsOwnDuplicateAfterTheStarterGaveUp) {
    ScopedEnv slow(kEnvLoadDelayMs, L"700");
    CEngineStart run;
    ASSERT_TRUE(run.Start());
    HANDLE hStarter = run.Ready();
    HANDLE hWitness = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), hStarter, GetCurrentProcess(), &hWitness, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    CKernelHandle witness(hWitness);

    ASSERT_TRUE(m_record.WaitForCount(kCallAttach, 1, kWaitMs)) << "the engine never began to load";
    ASSERT_EQ(run.WaitReadyOrEnd(50), static_cast<DWORD>(WAIT_TIMEOUT)) << "the engine was not slow";
    run.CloseReady();

    // Take the closed handle's value for an unrelated event, if the system
    // hands it out again.
    std::vector<HANDLE> spares;
    HANDLE hReused = nullptr;
    for (int i = 0; i < 64 && !hReused; ++i) {
        HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(h, nullptr);
        if (h == hStarter)
            hReused = h;
        else
            spares.push_back(h);
    }

    ASSERT_EQ(WaitForSingleObject(witness.Get(), kWaitMs), WAIT_OBJECT_0) << "the engine never became ready";
    if (hReused) {
        EXPECT_EQ(WaitForSingleObject(hReused, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    for (HANDLE h : spares) EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    ASSERT_TRUE(run.Quit(kWaitMs));
    EXPECT_EQ(run.ExitCode(), 0u);
    if (hReused) CloseHandle(hReused);
    for (HANDLE h : spares) CloseHandle(h);
}

TEST_F(EngineThread, WindowOfTheEngineIsServedByTheMessageLoop) {
    const struct {
        const wchar_t* mode;
        const wchar_t* title;
    } cases[] = {{L"plain", kWindowTitle}, {L"hidden", kHiddenWindowTitle}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "window " << c.mode);
        ScopedEnv window(kEnvWindow, c.mode);
        m_record.Reset();
        CEngineStart run;
        ASSERT_TRUE(run.Start());
        ASSERT_EQ(run.WaitReadyOrEnd(kWaitMs), WAIT_OBJECT_0 + 1);

        HWND hWnd = reinterpret_cast<HWND>(m_record.Counters().window);
        ASSERT_TRUE(IsWindow(hWnd)) << "the engine made no window (display driver?)";
        wchar_t title[64] = {};
        GetWindowTextW(hWnd, title, 64);
        EXPECT_STREQ(title, c.title);
        EXPECT_EQ(GetAncestor(hWnd, GA_PARENT), GetDesktopWindow()) << "a top-level window";
        EXPECT_EQ(GetWindowThreadProcessId(hWnd, nullptr), run.ThreadId());

        DWORD_PTR result = 0;
        ASSERT_NE(SendMessageTimeoutW(hWnd, kPingMessage, 0, 0, SMTO_NORMAL, 5000, &result), 0)
            << "the engine thread does not serve its window";
        EXPECT_EQ(static_cast<LRESULT>(result), kPingReply);
        EXPECT_EQ(m_record.Counters().pingsAnswered, 1u);

        ASSERT_TRUE(run.Quit(kWaitMs));
        EXPECT_EQ(run.ExitCode(), 0u);
        EXPECT_FALSE(IsWindow(hWnd)) << "the unloaded engine left its window behind";
    }
}

// An engine that ends its own thread's message loop (as one does whose window
// closes) is not unloaded under the running server: the connection goes on
// being served, and the engine is unloaded only after the stop's FinalizeDLL.
TEST_F(EngineThread, QuitPostedByTheEngineKeepsItLoadedUntilTheStop) {
    ScopedEnv quit(kEnvQuitOnOpen, L"1");
    ScopedEnv echo(kEnvSendReply, L"echo");
    const std::wstring pipe = gxtest::UniquePipeName(L"gxengine.quit");
    size_t mark = gxtest::LogMark();
    ASSERT_TRUE(GXClientEntry(pipe.c_str())) << GetLastError();

    gxtest::CPipeClient host;
    ASSERT_TRUE(host.Connect(pipe));
    ASSERT_TRUE(host.Write(gxtest::ControlFrame(gxtest::kOpenCode)));  // OPEN: the engine posts WM_QUIT to its thread
    const wchar_t kStrayQuit[] = L"GXDLLThread: WM_QUIT not sent by GXClientStop - the engine stays loaded";
    // The engine thread either notes the quit and goes on, or unloads the engine.
    ASSERT_TRUE(gxtest::WaitUntil(
        [&] { return gxtest::LogHasLine(kStrayQuit, mark) || m_record.Count(kCallDetach) != 0; }, kWaitMs))
        << "the engine thread never took the quit";
    EXPECT_EQ(m_record.Count(kCallDetach), 0u) << "the engine was unloaded under the running server";
    EXPECT_NE(g_hEngineModule, nullptr);

    gxtest::Bytes echoed;
    ASSERT_TRUE(host.Write({0x05, 0x00, 'h', 'e', 'l', 'l', 'o'}));
    ASSERT_TRUE(host.ReadExactly(5, echoed)) << "the data frame was not served";
    EXPECT_EQ(echoed, (std::vector<unsigned char>{'h', 'e', 'l', 'l', 'o'}));

    SetLastError(0xDEADBEEF);
    EXPECT_TRUE(GXClientStop(pipe.c_str()));
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_TRUE(host.WaitBroken());
    std::vector<EngineCall> finalize = m_record.Calls(kCallFinalize);
    std::vector<EngineCall> detach = m_record.Calls(kCallDetach);
    ASSERT_EQ(finalize.size(), 1u);
    ASSERT_EQ(detach.size(), 1u);
    EXPECT_LT(finalize[0].sequence, detach[0].sequence) << "FinalizeDLL must come before the unload";
    EXPECT_EQ(g_hEngineModule, nullptr);
    Lines got = gxtest::BridgeMessages(mark);
    EXPECT_NE(std::find(got.begin(), got.end(), std::wstring(L"WRN ") + kStrayQuit), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), L"INF terminated normaly"), got.end());
}

// Wine keeps searching the current directory whatever SetDllDirectoryW says,
// so only the setting itself can be checked here, not its effect.
TEST_F(EngineThread, LibrarySearchPathLosesTheCurrentDirectory) {
    wchar_t sys[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(sys, MAX_PATH), 0u);
    ASSERT_TRUE(SetDllDirectoryW(sys));
    wchar_t buf[MAX_PATH] = L"x";
    ASSERT_GT(GetDllDirectoryW(MAX_PATH, buf), 0u);

    CEngineStart run;
    ASSERT_TRUE(run.Start());
    ASSERT_EQ(run.WaitReadyOrEnd(kWaitMs), WAIT_OBJECT_0 + 1);
    ASSERT_TRUE(run.Quit(kWaitMs));

    wmemset(buf, L'#', MAX_PATH);
    buf[MAX_PATH - 1] = 0;
    EXPECT_EQ(GetDllDirectoryW(MAX_PATH, buf), 0u);
    EXPECT_STREQ(buf, L"");
}

// A stand-in server thread: once it runs its own code it says so and waits.
DWORD WINAPI BlockOnStop(void* pStarted) {
    SetEvent(static_cast<HANDLE>(pStarted));
    WaitForSingleObject(g_hEvents[STOP_EVENT], INFINITE);
    return 0;
}

TEST_F(EngineThread, ProcessDetachTerminatesRecordedThreadsAndClosesTheEvents) {
    // A thread ended by force keeps whatever lock it held at that moment, and
    // the detach's own log line or the unload after it then wait for good.
    // A thread that has only just been created holds the loader's lock while
    // it announces itself to the loaded libraries; one in its message loop
    // may hold the window system's. So both threads are in a plain wait that
    // holds nothing when the detach ends them: the stand-in server thread has
    // started its own code, and the engine thread is parked (its window
    // procedure answers the ping and never returns).
    ScopedEnv window(kEnvWindow, L"plain");
    CEngineStart run;
    ASSERT_TRUE(run.Start());
    ASSERT_EQ(run.WaitReadyOrEnd(kWaitMs), WAIT_OBJECT_0 + 1);
    HWND hWnd = reinterpret_cast<HWND>(m_record.Counters().window);
    ASSERT_TRUE(IsWindow(hWnd)) << "the engine made no window (display driver?)";
    DWORD_PTR reply = 0;
    ASSERT_NE(SendMessageTimeoutW(hWnd, kPingMessage, kParkThread, 0, SMTO_NORMAL, kWaitMs, &reply), 0)
        << "the engine thread does not serve its window";
    ASSERT_EQ(static_cast<LRESULT>(reply), kPingReply);
    CKernelHandle started(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    CKernelHandle server(CreateThread(nullptr, 0, BlockOnStop, started.Get(), 0, nullptr));
    ASSERT_TRUE(server.IsValid());
    ASSERT_EQ(WaitForSingleObject(started.Get(), kWaitMs), WAIT_OBJECT_0);
    g_hServerThread = server.Get();
    g_hEngineThread = run.Thread();
    HANDLE events[GX_EVENT_COUNT + 1];
    for (DWORD i = 0; i < GX_EVENT_COUNT; ++i) events[i] = g_hEvents[i];
    events[GX_EVENT_COUNT] = g_hServerReadyEvent;

    Detach();

    ASSERT_EQ(WaitForSingleObject(server.Get(), kWaitMs), WAIT_OBJECT_0);
    ASSERT_TRUE(run.WaitEnd(kWaitMs));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(server.Get(), &code)) << "detach must not close the thread handles";
    EXPECT_EQ(code, 0xFFFFFFFFu);
    EXPECT_EQ(run.ExitCode(), 0xFFFFFFFFu);
    for (HANDLE h : events) {
        DWORD flags = 0;
        EXPECT_FALSE(GetHandleInformation(h, &flags)) << "event " << h << " still open";
    }
    // A thread ended by force runs no clean-up of its own: the engine stays.
    EXPECT_NE(g_hEngineModule, nullptr);
    EXPECT_EQ(m_record.Count(kCallDetach), 0u);

    g_hServerThread = nullptr;
    g_hEngineThread = nullptr;
    FreeLibrary(g_hEngineModule);
    g_hEngineModule = nullptr;
    g_pfInitializeDLL = nullptr;
    g_pfOpenDLL = nullptr;
    g_pfSendDLL = nullptr;
    g_pfReceiveDLL = nullptr;
    g_pfCloseDLL = nullptr;
    g_pfFinalizeDLL = nullptr;
}

TEST(BridgeState, ProcessAttachCreatesFiveUnsignalledManualResetEvents) {
    g_bStopRequested = TRUE;
    HINSTANCE self = GetModuleHandleW(nullptr);
    size_t mark = gxtest::LogMark();
    ASSERT_TRUE(BridgeProcessAttach(self));
    EXPECT_EQ(gxtest::BridgeMessages(mark), Lines{L"INF DLL attached"});
    EXPECT_EQ(g_hInstance, self);
    EXPECT_FALSE(g_bStopRequested);
    EXPECT_TRUE(g_bStartupMode);

    HANDLE events[GX_EVENT_COUNT + 1];
    for (DWORD i = 0; i < GX_EVENT_COUNT; ++i) events[i] = g_hEvents[i];
    events[GX_EVENT_COUNT] = g_hServerReadyEvent;
    for (size_t i = 0; i < GX_EVENT_COUNT + 1; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(events[i], nullptr);
        for (size_t j = 0; j < i; ++j) EXPECT_NE(events[i], events[j]);
        EXPECT_EQ(WaitForSingleObject(events[i], 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "created signalled";
        ASSERT_TRUE(SetEvent(events[i]));
        EXPECT_EQ(WaitForSingleObject(events[i], 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(events[i], 0), WAIT_OBJECT_0) << "behaves as auto-reset";
    }
    // The server's waits take the index of the array as the reason.
    EXPECT_EQ(WaitForMultipleObjects(GX_EVENT_COUNT, g_hEvents, FALSE, 0), WAIT_OBJECT_0 + PIPE_CONNECT);
    ResetEvent(g_hEvents[PIPE_CONNECT]);
    ResetEvent(g_hEvents[PIPE_READ]);
    ResetEvent(g_hEvents[PIPE_WRITE]);
    EXPECT_EQ(WaitForMultipleObjects(GX_EVENT_COUNT, g_hEvents, FALSE, 0), WAIT_OBJECT_0 + STOP_EVENT);

    mark = gxtest::LogMark();
    ASSERT_TRUE(BridgeProcessDetach());
    EXPECT_EQ(gxtest::BridgeMessages(mark), (Lines{L"INF DLL detach start", L"INF DLL detach finisch"}));
    for (HANDLE h : events) {
        DWORD flags = 0;
        EXPECT_FALSE(GetHandleInformation(h, &flags));
    }
}

TEST(EngineStartArg, HoldsADuplicateThatOutlivesTheStartersHandle) {
    HANDLE hReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(hReady, nullptr);
    HANDLE* pArg = MakeEngineStartArg(hReady);
    ASSERT_NE(pArg, nullptr);
    HANDLE hDup = *pArg;
    EXPECT_NE(hDup, hReady);
    ASSERT_TRUE(CloseHandle(hReady));
    ASSERT_TRUE(SetEvent(hDup)) << "the duplicate must stay usable";
    EXPECT_EQ(WaitForSingleObject(hDup, 0), WAIT_OBJECT_0);
    FreeEngineStartArg(pArg);
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(hDup, &flags)) << "FreeEngineStartArg must close the duplicate";
    FreeEngineStartArg(nullptr);

    SetLastError(0);
    EXPECT_EQ(MakeEngineStartArg(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
