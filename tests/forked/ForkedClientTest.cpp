// The out-of-process client with real processes (fixture: ForkedClientFixture.h).
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>

#include "bridge/BridgeState.h"
#include "bridge/Timing.h"
#include "forked/RunDllGXClnRd.h"
#include "front/Exports.h"
#include "front/ModeChoice.h"
#include "tests/common/TestUtil.h"
#include "tests/common/WaitUntil.h"
#include "tests/forked/ForkE2EUtil.h"
#include "tests/forked/ForkTestUtil.h"
#include "tests/forked/ForkedClientFixture.h"
#include "tests/testengine/EngineRecord.h"

using namespace forkedtest;

namespace {

const wchar_t kTag[] = L"RunDllGXClnRd";

using Galvex::System::Synchronization::CMutex;

// True when another thread can take the mutex at once; it gives it back.
bool FreeForOtherThreads(CMutex& mutex) {
    bool free = false;
    ScopedThread other([&] {
        free = mutex.TryLock();
        if (free) mutex.Unlock();
    });
    return other.Join(5000) && free;
}

// True when the launcher started a child since the mark.
bool ForkedSince(size_t mark) {
    for (const std::wstring& line : Launcher(mark))
        if (line.rfind(L"Forking process: ", 0) == 0) return true;
    return false;
}

// A further GXClientEntry for a pipe whose child runs: it reports that child
// (1, last error 0) and starts no other.
::testing::AssertionResult EntryJoinsTheChild(const std::wstring& pipe) {
    size_t mark = LogMark();
    SetLastError(0xDEADBEEF);
    BOOL entered = GXClientEntry(pipe.c_str());
    DWORD error = GetLastError();
    if (entered != TRUE || error != 0)
        return ::testing::AssertionFailure() << "GXClientEntry returned " << entered << " with error " << error;
    if (!HasLine(mark, kTag, L"Client already forked. Proceeding without spawning new instance."))
        return ::testing::AssertionFailure() << "the entry did not join";
    if (ForkedSince(mark)) return ::testing::AssertionFailure() << "the entry started a child";
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST_F(ForkedClient, CompleteRunServesThePipeFromTheChildAndStopsIt) {
    size_t mark = LogMark();
    SetLastError(0xDEADBEEF);
    ASSERT_EQ(GXClientEntry(m_pipe.c_str()), TRUE);
    EXPECT_EQ(GetLastError(), 0u);

    std::vector<std::wstring> expected = {
        L"StartGXClnRDInnstance: " + m_pipe,
        L"Creating client start mutex: " + StartMutexName(m_pipe),
        L"Successful.",
        L"Creating client stop mutex: " + StopMutexName(m_pipe),
        L"Successful.",
        L"Using default client architecture.",
        L"Forking process: " + ForkCommandLine(m_folder.Library(), m_pipe),
        L"Successfully forked.",
        L"Client successfully started",
        L"Successfully forked client process.",
    };
    std::vector<std::wstring> launcher = Launcher(mark);
    ASSERT_FALSE(launcher.empty());
    EXPECT_EQ(launcher.front(), L"ClientMode override: 0x00000001");
    launcher.erase(launcher.begin());
    EXPECT_EQ(launcher, expected);
    // The child runs the file this host loaded: no lookup by name.
    EXPECT_TRUE(MessagesSince(mark, L"ModuleFinder").empty());

    DWORD child = OnlyChild();
    ASSERT_NE(child, 0u);
    EXPECT_TRUE(ExchangeOnce(m_pipe, "one job through the forked client"));
    gxengine::EngineCounters counters = m_record.Counters();
    EXPECT_EQ(counters.loaderProcessId, child);  // the child loaded the engine...
    EXPECT_EQ(GetModuleHandleW(L"GXClnt.dll"), nullptr);  // ...and the host never did
    EXPECT_EQ(m_record.Count(gxengine::kCallSend), 1u);

    mark = LogMark();
    SetLastError(0xDEADBEEF);
    EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
    EXPECT_EQ(GetLastError(), 0u);  // not the refused release of the start mutex
    EXPECT_EQ(Launcher(mark), std::vector<std::wstring>{L"Shutdown of forked client issued."});
    EXPECT_FALSE(HasLine(mark, L"GXClnRD", L"Shutdown client '" + m_pipe + L"' issued."));
    EXPECT_EQ(g_pStartMutex, nullptr);
    EXPECT_EQ(g_pStopMutex, nullptr);

    EXPECT_TRUE(WaitProcessEnd(child, kChildEndMs));
    EXPECT_TRUE(WaitPipeGone(m_pipe, 5000));
    EXPECT_EQ(m_record.Count(gxengine::kCallFinalize), 1u);
    EXPECT_EQ(m_record.Count(gxengine::kCallDetach), 1u);
    EXPECT_EQ(GetModuleHandleW(L"GXClnt.dll"), nullptr);
}

TEST_F(ForkedClient, SecondHostForTheSamePipeJoinsWithoutASecondChild) {
    ASSERT_EQ(GXClientEntry(m_pipe.c_str()), TRUE);
    DWORD child = OnlyChild();
    ASSERT_NE(child, 0u);

    // The second host: a process of its own with its own log.
    const std::wstring logKey = L"Software\\Galvex\\GXClnRD-test\\" + gxtest::UniqueName(L"helperlog");
    const std::wstring logFile = m_folder.File(L"helper.log");
    ASSERT_TRUE(gxtest::RegSetDword(logKey, L"DebugLevel", 1));
    ASSERT_TRUE(gxtest::RegSetString(logKey, L"DebugFile", logFile));
    HelperHost second;
    ASSERT_TRUE(StartHelperHost(logKey, &second));
    ASSERT_EQ(second.WaitEntered(), WAIT_OBJECT_0) << "second host did not get through";
    EXPECT_TRUE(RundllChildren(second.dwProcessId).empty());
    EXPECT_TRUE(ExchangeOnce(m_pipe, "while the second host is attached"));
    SetEvent(second.stop.Get());
    ASSERT_EQ(WaitForSingleObject(second.process.Get(), 30000), WAIT_OBJECT_0);
    DWORD exitCode = 99;
    GetExitCodeProcess(second.process.Get(), &exitCode);
    EXPECT_EQ(exitCode, 0u);

    std::vector<std::wstring> helperLog = ReadLogFile(logFile);
    gxtest::RegDeleteTreeAt(logKey);
    auto has = [&](const std::wstring& text) {
        for (const std::wstring& l : helperLog)
            if (l.find(text) != std::wstring::npos) return true;
        return false;
    };
    EXPECT_TRUE(has(L"Client already forked. Proceeding without spawning new instance."));
    EXPECT_FALSE(has(L"Forking process:"));
    EXPECT_TRUE(has(L"Shutdown of forked client issued."));

    // The second host's stop released nothing: the child still serves.
    EXPECT_TRUE(ProcessAlive(child));
    EXPECT_TRUE(ExchangeOnce(m_pipe, "after the second host left"));
    EXPECT_EQ(RundllChildren().size(), 1u);

    EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
    EXPECT_TRUE(WaitProcessEnd(child, kChildEndMs));
}

// The entry returns once the child's own pipe listens, not when its engine
// window shows: the engine here shows its window when it is loaded and takes
// its time in InitializeDLL, before the pipe exists. A host that connects
// right after the entry finds the pipe.
TEST_F(ForkedClient, EntryReturnsOnceTheChildsPipeListens) {
    ScopedEnv slowInit(gxengine::kEnvInitDelayMs, L"1500");
    ASSERT_EQ(GXClientEntry(m_pipe.c_str()), TRUE);
    EXPECT_TRUE(PipeExists(m_pipe)) << "the entry returned before the child's pipe existed";
    EXPECT_TRUE(ExchangeOnce(m_pipe, "right after the entry"));
    DWORD child = OnlyChild();
    EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
    EXPECT_TRUE(WaitProcessEnd(child, kChildEndMs));
}

// A child that is not ready within the launch limit is given up: 0 with
// ERROR_TIMEOUT, and the hold goes, so the child stops by itself once its
// start is over. A further entry starts afresh.
TEST_F(ForkedClient, ChildNotReadyInTimeIsGivenUp) {
    ScopedEnv slowInit(gxengine::kEnvInitDelayMs, L"2500");
    g_ForkTiming.dwLaunchWaitMs = 500;
    size_t mark = LogMark();
    SetLastError(0);
    EXPECT_EQ(GXClientEntry(m_pipe.c_str()), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
    std::vector<std::wstring> launcher = Launcher(mark);
    ASSERT_FALSE(launcher.empty());
    EXPECT_EQ(launcher.back(), L"Timeout occurred while waiting for Galvex Client");
    EXPECT_FALSE(Contains(launcher, L"Client successfully started"));
    EXPECT_FALSE(ForkedClientRuns(m_pipe.c_str()));

    std::vector<DWORD> children = RundllChildren();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_TRUE(WaitProcessEnd(children.front(), kChildEndMs)) << "the child was kept";
    EXPECT_TRUE(WaitPipeGone(m_pipe, 5000));
    EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
}

TEST_F(ForkedClient, HiddenTitleCountsLikeThePlainOne) {
    ScopedEnv hidden(gxengine::kEnvWindow, L"hidden");
    size_t mark = LogMark();
    ASSERT_EQ(GXClientEntry(m_pipe.c_str()), TRUE);
    EXPECT_TRUE(HasLine(mark, kTag, L"Client successfully started"));
    EXPECT_EQ(FindWindowW(nullptr, gxengine::kWindowTitle), nullptr);
    EXPECT_NE(FindWindowW(nullptr, gxengine::kHiddenWindowTitle), nullptr);
    DWORD child = OnlyChild();
    EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
    EXPECT_TRUE(WaitProcessEnd(child, kChildEndMs));
}

TEST_F(ForkedClient, ClientWOW64StartsTheChildFromTheSubfolder) {
    // Only the subfolder holds an engine: a child that loaded the library
    // from the top folder would find none and show no window.
    ASSERT_TRUE(m_folder.AddWOW64Folder());
    ASSERT_TRUE(DeleteFileW(m_folder.File(L"GXClnt.dll").c_str()));
    ASSERT_TRUE(gxtest::RegSetDword(ClientKey(), L"ClientWOW64", 1));
    g_ForkTiming.dwLaunchWaitMs = 10000;

    struct Case {
        const char* what;
        bool foundInFolder;  // else FindModule falls back to the bare name
    } cases[] = {{"path found beside the module", true}, {"bare fallback name", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fallback name is relative: the child inherits this current
        // folder and resolves ClientWOW64\GXClnRD.dll in it.
        wchar_t savedDir[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, savedDir);
        if (!c.foundInFolder) {
            g_hInstance = nullptr;
            ASSERT_TRUE(SetCurrentDirectoryW(m_folder.Path().c_str()));
        }
        const std::wstring adjusted = c.foundInFolder ? m_folder.File(L"ClientWOW64\\GXClnRD.dll")
                                                      : std::wstring(L"ClientWOW64\\GXClnRD.dll");
        size_t mark = LogMark();
        bool started = StartGXClnRDInnstance(m_pipe.c_str());
        SetCurrentDirectoryW(savedDir);
        g_hInstance = m_hLibrary;
        EXPECT_TRUE(started);
        std::vector<std::wstring> launcher = Launcher(mark);
        EXPECT_TRUE(Contains(launcher, L"ClientWOW64: 0x00000001"));
        EXPECT_TRUE(Contains(launcher, L"Using client architecture 64-bit."));
        EXPECT_TRUE(Contains(launcher, L"ClientWOW64 detected. Adjusting module path ..."));
        EXPECT_TRUE(Contains(launcher, L"Adjusting module path finished. Now: " + adjusted));
        EXPECT_TRUE(Contains(launcher, L"Forking process: " + ForkCommandLine(adjusted, m_pipe)));
        EXPECT_TRUE(ExchangeOnce(m_pipe, "from the WOW64 folder"));
        DWORD child = OnlyChild();
        EXPECT_TRUE(StopForkedClient(m_pipe.c_str()));
        EXPECT_TRUE(WaitProcessEnd(child, kChildEndMs));
        EXPECT_TRUE(WaitPipeGone(m_pipe, 5000));
    }
}

// The hold on the stop mutex belongs to a thread of the library's own, not to
// the thread that called the entry: that thread may end, and a stop on any
// other thread frees the child.
TEST_F(ForkedClient, StopFromAnyThreadReleasesTheChild) {
    struct Case {
        const char* what;
        bool entryThreadEnds;
    } cases[] = {{"the entry's thread has ended", true}, {"the entry's thread lives on", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CKernelHandle launched(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        CKernelHandle finish(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        BOOL entered = FALSE;
        ScopedThread host([&] {
            entered = GXClientEntry(m_pipe.c_str());
            SetEvent(launched.Get());
            if (!c.entryThreadEnds) WaitForSingleObject(finish.Get(), 30000);
        });
        ASSERT_EQ(WaitForSingleObject(launched.Get(), 30000), WAIT_OBJECT_0);
        ASSERT_EQ(entered, TRUE);
        if (c.entryThreadEnds) {
            ASSERT_TRUE(host.Join(10000));
        }
        DWORD child = OnlyChild();
        ASSERT_NE(child, 0u);
        EXPECT_TRUE(ExchangeOnce(m_pipe, "served until the stop"));

        size_t mark = LogMark();
        EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
        EXPECT_EQ(Launcher(mark), std::vector<std::wstring>{L"Shutdown of forked client issued."});
        EXPECT_TRUE(WaitProcessEnd(child, kChildEndMs)) << "the stop on another thread released nothing";
        EXPECT_TRUE(WaitPipeGone(m_pipe, 5000));
        SetEvent(finish.Get());
        ASSERT_TRUE(host.Join(10000));
    }
}

// A host that ends without a stop (killed, crashed) frees its child: the
// library's holder thread ends with the process and the stop mutex is
// abandoned. The host here is a process of its own.
TEST_F(ForkedClient, HostThatDiesFreesItsChild) {
    const std::wstring logKey = L"Software\\Galvex\\GXClnRD-test\\" + gxtest::UniqueName(L"helperlog");
    HelperHost host;
    ASSERT_TRUE(StartHelperHost(logKey, &host));
    ASSERT_EQ(host.WaitEntered(), WAIT_OBJECT_0) << "the helper host did not get through";
    std::vector<DWORD> children = RundllChildren(host.dwProcessId);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_TRUE(ExchangeOnce(m_pipe, "served for the helper host"));

    ASSERT_TRUE(TerminateProcess(host.process.Get(), 9));
    ASSERT_EQ(WaitForSingleObject(host.process.Get(), 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(WaitProcessEnd(children.front(), kChildEndMs)) << "the dead host's child runs on";
    EXPECT_TRUE(WaitPipeGone(m_pipe, 5000));
    gxtest::RegDeleteTreeAt(logKey);
}

TEST_F(ForkedClient, RelaunchWhileTheOldChildStopsWaitsForItAndStartsANewOne) {
    ASSERT_EQ(GXClientEntry(m_pipe.c_str()), TRUE);
    DWORD oldChild = OnlyChild();
    ASSERT_NE(oldChild, 0u);

    // A slow engine stop: while this test holds the engine record's lock, the
    // old child's FinalizeDLL waits for it, and its engine window stays.
    HANDLE hMapping = nullptr;
    gxengine::EngineRecord* raw = gxengine::MapRecord(m_recordName, &hMapping);
    ASSERT_NE(raw, nullptr);
    gxengine::LockRecord(raw);
    // The lock goes once the relaunch has set up its mutexes: from there on it
    // waits for the start mutex, which the stopping child holds.
    bool forkedWhileTheOldChildStopped = true;
    size_t mark = LogMark();
    ScopedThread unlocker([&] {
        gxtest::WaitUntil(
            [&] {
                std::vector<std::wstring> lines = Launcher(mark);
                return Contains(lines, L"Creating client stop mutex: " + StopMutexName(m_pipe)) &&
                       lines.back() == L"Successful.";
            },
            10000);
        forkedWhileTheOldChildStopped = ForkedSince(mark);
        gxengine::UnlockRecord(raw);
    });

    // Stop and start again at once, as a host that reconnects its channel.
    ASSERT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
    mark = LogMark();
    ASSERT_EQ(GXClientEntry(m_pipe.c_str()), TRUE);
    ASSERT_TRUE(unlocker.Join(5000));
    gxengine::UnmapRecord(raw, hMapping);

    std::vector<std::wstring> launcher = Launcher(mark);
    EXPECT_FALSE(Contains(launcher, L"Client already forked. Proceeding without spawning new instance."));
    EXPECT_FALSE(Contains(launcher, L"Failed acquire mutex. Forked client will shutdown immediately."));
    EXPECT_TRUE(Contains(launcher, L"Successfully forked client process."));
    // It waited for the old child to finish stopping: nothing was forked while
    // the old child hung in its FinalizeDLL, and the new child's engine
    // started after the old one's had finished.
    EXPECT_FALSE(forkedWhileTheOldChildStopped);
    // The entry returns once the new child's engine window shows, which its
    // engine makes when it is loaded, before the bridge initialises it.
    ASSERT_TRUE(m_record.WaitForCount(gxengine::kCallInitialize, 2, kChildEndMs)) << "the new child never started";
    std::vector<gxengine::EngineCall> finalize = m_record.Calls(gxengine::kCallFinalize);
    std::vector<gxengine::EngineCall> initialize = m_record.Calls(gxengine::kCallInitialize);
    ASSERT_GE(finalize.size(), 1u);
    ASSERT_EQ(initialize.size(), 2u);
    EXPECT_EQ(finalize[0].processId, oldChild);
    EXPECT_LT(finalize[0].sequence, initialize[1].sequence);

    EXPECT_TRUE(WaitProcessEnd(oldChild, kChildEndMs));
    std::vector<DWORD> children = RundllChildren();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_NE(children.front(), oldChild);
    EXPECT_TRUE(ExchangeOnce(m_pipe, "served by the new child"));

    EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
    EXPECT_TRUE(WaitProcessEnd(children.front(), kChildEndMs));
}

TEST_F(ForkedClient, SwitchingClientModeTakesEffectAtTheNextEntryOnly) {
    ASSERT_EQ(GXClientEntry(m_pipe.c_str()), TRUE);
    DWORD child = OnlyChild();
    ASSERT_NE(child, 0u);

    // The stop keeps the decision of the entry, whatever the setting says now.
    ASSERT_TRUE(gxtest::RegSetDword(ClientKey(), L"ClientMode", 0));
    size_t mark = LogMark();
    EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
    EXPECT_TRUE(HasLine(mark, kTag, L"Shutdown of forked client issued."));
    ASSERT_TRUE(WaitProcessEnd(child, kChildEndMs));
    ASSERT_TRUE(WaitPipeGone(m_pipe, 5000));

    // The next entry reads 0: the bridge runs in this process.
    mark = LogMark();
    ASSERT_EQ(GXClientEntry(m_pipe.c_str()), TRUE);
    EXPECT_TRUE(HasLine(mark, kTag, L"ClientMode is set to default"));
    EXPECT_FALSE(HasLine(mark, kTag, L"StartGXClnRDInnstance: " + m_pipe));
    EXPECT_TRUE(RundllChildren().empty());
    EXPECT_NE(GetModuleHandleW(L"GXClnt.dll"), nullptr);
    EXPECT_TRUE(ExchangeOnce(m_pipe, "served in process"));
    EXPECT_EQ(m_record.Counters().loaderProcessId, GetCurrentProcessId());

    mark = LogMark();
    EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
    EXPECT_FALSE(HasLine(mark, kTag, L"Shutdown of forked client issued."));
    EXPECT_TRUE(HasLine(mark, L"GXClnRD", L"Shutdown client '" + m_pipe + L"' finished."));
}

void ForkedClient::ServedByTheChildAndStopped(const std::wstring& pipe, const char* what) {
    ASSERT_EQ(GXClientEntry(pipe.c_str()), TRUE);
    DWORD child = OnlyChild();
    EXPECT_TRUE(ExchangeOnce(pipe, what));
    EXPECT_EQ(GXClientStop(pipe.c_str()), TRUE);
    EXPECT_TRUE(WaitProcessEnd(child, kChildEndMs));
    EXPECT_TRUE(WaitPipeGone(pipe, 5000));
}

TEST_F(ForkedClient, NonAsciiPipeNameReachesTheChildUnchanged) {
    const std::wstring pipe = L"\\\\.\\pipe\\" + gxtest::UniqueName(L"gxforked.\u00C4\u00F6\u4E2D");
    ServedByTheChildAndStopped(pipe, "through a wide pipe name");
}

TEST_F(ForkedClient, ChildStartedByHandWithoutAHostStopsAgainAtOnce) {
    const std::wstring commandLine = ForkCommandLine(m_folder.Library(), m_pipe);
    ASSERT_TRUE(ForkProcess(commandLine));
    DWORD child = OnlyChild();
    ASSERT_NE(child, 0u);
    EXPECT_TRUE(WaitProcessEnd(child, kChildEndMs));
    // It ran its bridge once: started, then stopped again.
    EXPECT_EQ(m_record.Count(gxengine::kCallInitialize), 1u);
    EXPECT_EQ(m_record.Count(gxengine::kCallFinalize), 1u);
    EXPECT_FALSE(PipeExists(m_pipe));
}

TEST_F(ForkedClient, NarrowEntryDecodesUtf8AndRunsTheBridgeInProcess) {
    // The narrow entry, called here as rundll32.exe would call it, while a
    // "host" thread holds the stop mutex; the bridge runs in this process.
    struct Restore {
        ~Restore() { g_bForkedInstance = false; }
    } restore;
    ScopedEnv noWindow(gxengine::kEnvWindow, nullptr);
    const std::wstring pipe = L"\\\\.\\pipe\\" + gxtest::UniqueName(L"gxforked.\u00C4\u4E2D");
    int n = WideCharToMultiByte(CP_UTF8, 0, pipe.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, pipe.c_str(), -1, &utf8[0], n, nullptr, nullptr);

    Galvex::System::Synchronization::CMutex stop(StopMutexName(pipe).c_str());
    MutexHeldElsewhere host(stop);
    ASSERT_TRUE(host.Held());

    size_t mark = LogMark();
    ScopedThread child([&] { Fork_RUNDLL(nullptr, nullptr, &utf8[0], SW_SHOWDEFAULT); });
    EXPECT_TRUE(ExchangeOnce(pipe, "to the decoded pipe name"));
    EXPECT_FALSE(child.Join(0));  // kept alive while the stop mutex is held
    ASSERT_TRUE(host.Release());
    ASSERT_TRUE(child.Join(15000));
    EXPECT_TRUE(g_bForkedInstance);

    // The log file is written in the ANSI code page: compare what it keeps.
    const std::wstring logged = AsLogged(pipe);
    std::vector<std::wstring> expected = {
        L"Starting forked client with: " + logged,
        L"Creating client start mutex: " + AsLogged(StartMutexName(pipe)),
        L"Successful.",
        L"Creating client stop mutex: " + AsLogged(StopMutexName(pipe)),
        L"Successful.",
        L"Successfully started forked client.",
        L"Keeping forked client alive.",
        L"Stopping GXClient.",
    };
    EXPECT_EQ(Launcher(mark), expected);
    EXPECT_TRUE(HasLine(mark, L"GXClnRD", L"GXClientEntry: " + logged));
    EXPECT_TRUE(HasLine(mark, L"GXClnRD", L"Shutdown client '" + logged + L"' finished."));
    EXPECT_EQ(m_record.Count(gxengine::kCallFinalize), 1u);
    EXPECT_EQ(g_pStartMutex, nullptr);
    EXPECT_EQ(g_pStopMutex, nullptr);
    EXPECT_TRUE(RundllChildren().empty());
}

TEST_F(ForkedClient, RepeatedEntriesJoinTheChildAndOneStopReleasesIt) {
    ASSERT_EQ(GXClientEntry(m_pipe.c_str()), TRUE);
    DWORD child = OnlyChild();
    ASSERT_NE(child, 0u);
    // A handle of the test's own keeps the stop mutex after both sides let go.
    CMutex stop(StopMutexName(m_pipe).c_str());

    EXPECT_TRUE(EntryJoinsTheChild(m_pipe)) << "second entry";
    EXPECT_TRUE(EntryJoinsTheChild(m_pipe)) << "third entry";
    EXPECT_EQ(OnlyChild(), child);
    EXPECT_TRUE(ExchangeOnce(m_pipe, "after three entries"));

    EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
    EXPECT_TRUE(WaitProcessEnd(child, kChildEndMs));
    EXPECT_TRUE(FreeForOtherThreads(stop));
}

TEST_F(ForkedClient, SecondPipeNameIsRefusedAndLeavesTheFirstAlone) {
    const std::wstring other = gxtest::UniquePipeName(L"gxforked.other");
    struct Case {
        const char* what;
        bool secondStoppedFirst;
    } cases[] = {{"second name stopped first", true}, {"first name stopped first", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(GXClientEntry(m_pipe.c_str()), TRUE);
        DWORD child = OnlyChild();
        ASSERT_NE(child, 0u);
        CMutex stop(StopMutexName(m_pipe).c_str());

        size_t mark = LogMark();
        SetLastError(0);
        EXPECT_EQ(GXClientEntry(other.c_str()), FALSE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
        EXPECT_FALSE(ForkedSince(mark));
        EXPECT_EQ(OnlyChild(), child);
        EXPECT_FALSE(PipeExists(other));

        if (c.secondStoppedFirst) {
            EXPECT_EQ(GXClientStop(other.c_str()), TRUE);
            EXPECT_FALSE(FreeForOtherThreads(stop));  // the first child's hold is untouched
            EXPECT_TRUE(ExchangeOnce(m_pipe, "the first name after the second one's stop"));
        }
        EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
        EXPECT_TRUE(WaitProcessEnd(child, kChildEndMs));
        EXPECT_TRUE(FreeForOtherThreads(stop));
        if (!c.secondStoppedFirst) {
            EXPECT_EQ(GXClientStop(other.c_str()), TRUE);
        }
        EXPECT_EQ(g_pStopMutex, nullptr);
        ASSERT_TRUE(WaitPipeGone(m_pipe, 5000));
    }
}

TEST_F(ForkedClient, ModeSwitchWhileTheChildRunsKeepsEntryAndStopWithTheChild) {
    ASSERT_EQ(GXClientEntry(m_pipe.c_str()), TRUE);
    DWORD child = OnlyChild();
    ASSERT_NE(child, 0u);
    CMutex stop(StopMutexName(m_pipe).c_str());

    ASSERT_TRUE(gxtest::RegSetDword(ClientKey(), L"ClientMode", 0));
    EXPECT_TRUE(EntryJoinsTheChild(m_pipe));
    EXPECT_EQ(GetModuleHandleW(L"GXClnt.dll"), nullptr);  // no bridge started in this process
    EXPECT_EQ(OnlyChild(), child);
    EXPECT_TRUE(ExchangeOnce(m_pipe, "still served by the child"));

    size_t mark = LogMark();
    EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
    EXPECT_TRUE(HasLine(mark, kTag, L"Shutdown of forked client issued."));
    EXPECT_TRUE(WaitProcessEnd(child, kChildEndMs));
    EXPECT_TRUE(FreeForOtherThreads(stop));
}

// A forked client that dies while it serves (killed, crashed) is not joined
// by the next entry: that entry starts a new child, and one stop releases it.
// The dead child's hold goes before the new one is taken, also while a window
// with the engine's title (another engine instance) is open, so that the one
// stop leaves the stop mutex free.
TEST_F(ForkedClient, EntryAfterTheChildDiedStartsANewOne) {
    struct Case {
        const char* what;
        bool foreignWindow;
    } cases[] = {{"no window", false}, {"a foreign engine window", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(GXClientEntry(m_pipe.c_str()), TRUE);
        DWORD child = OnlyChild();
        ASSERT_NE(child, 0u);
        CMutex stop(StopMutexName(m_pipe).c_str());
        {
            CKernelHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, child));
            ASSERT_TRUE(process.IsValid());
            ASSERT_TRUE(TerminateProcess(process.Get(), 9));
            ASSERT_EQ(WaitForSingleObject(process.Get(), kChildEndMs), WAIT_OBJECT_0);
        }
        ASSERT_TRUE(WaitPipeGone(m_pipe, 5000));
        std::unique_ptr<StaleEngineWindow> window;
        if (c.foreignWindow) {
            ASSERT_TRUE(gxtest::WaitUntil([] { return FindWindowW(nullptr, gxengine::kWindowTitle) == nullptr; },
                                          5000));
            window.reset(new StaleEngineWindow);
            ASSERT_TRUE(window->Shown()) << "no window (display driver?)";
        }

        size_t mark = LogMark();
        SetLastError(0xDEADBEEF);
        EXPECT_EQ(GXClientEntry(m_pipe.c_str()), TRUE);
        EXPECT_EQ(GetLastError(), 0u);
        EXPECT_TRUE(ForkedSince(mark));
        DWORD second = OnlyChild();
        EXPECT_NE(second, 0u);
        EXPECT_NE(second, child);
        EXPECT_TRUE(ExchangeOnce(m_pipe, "served by the new child"));

        EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
        EXPECT_TRUE(WaitProcessEnd(second, kChildEndMs));
        EXPECT_TRUE(FreeForOtherThreads(stop)) << "a hold of the dead child was kept";
        ASSERT_TRUE(WaitPipeGone(m_pipe, 5000));
    }
}

// A stranger's event that squats the stop mutex's name fails the entry with
// the system's error and starts no child; once the stranger has gone, the
// host's stop drops the half-made pair, and the next entry serves from a new
// child that one stop ends.
TEST_F(ForkedClient, EntryAfterAStopMutexSquatterLeftServesOnceTheHostStopped) {
    {
        CKernelHandle stranger(CreateEventW(nullptr, TRUE, FALSE, StopMutexName(m_pipe).c_str()));
        ASSERT_TRUE(stranger.IsValid());
        size_t mark = LogMark();
        SetLastError(0);
        EXPECT_EQ(GXClientEntry(m_pipe.c_str()), FALSE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(ForkedSince(mark));
    }
    size_t mark = LogMark();
    SetLastError(0xDEADBEEF);
    EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(Launcher(mark), std::vector<std::wstring>{L"Invalid synchronization object."});

    CMutex stop(StopMutexName(m_pipe).c_str());
    ServedByTheChildAndStopped(m_pipe, "after the squatter left");
    EXPECT_TRUE(FreeForOtherThreads(stop));
}

// The mirror of the case above: while this process serves a pipe in process,
// a ClientMode that has become 1 meanwhile changes nothing for that pipe. The
// entry is refused as in process (no child is started), and the stop ends the
// in-process bridge instead of looking for a forked client.
TEST_F(ForkedClient, ModeSwitchWhileTheInProcessBridgeRunsKeepsEntryAndStopInProcess) {
    ASSERT_TRUE(gxtest::RegSetDword(ClientKey(), L"ClientMode", 0));
    ASSERT_EQ(GXClientEntry(m_pipe.c_str()), TRUE);
    EXPECT_TRUE(RundllChildren().empty());

    ASSERT_TRUE(gxtest::RegSetDword(ClientKey(), L"ClientMode", 1));
    size_t mark = LogMark();
    SetLastError(0);
    EXPECT_EQ(GXClientEntry(m_pipe.c_str()), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TOO_MANY_OPEN_FILES));
    EXPECT_FALSE(ForkedSince(mark));
    EXPECT_TRUE(RundllChildren().empty());
    EXPECT_TRUE(ExchangeOnce(m_pipe, "still served in process"));
    EXPECT_EQ(m_record.Counters().loaderProcessId, GetCurrentProcessId());

    mark = LogMark();
    SetLastError(0xDEADBEEF);
    EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_FALSE(HasLine(mark, kTag, L"Shutdown of forked client issued."));
    EXPECT_TRUE(HasLine(mark, L"GXClnRD", L"Shutdown client '" + m_pipe + L"' finished."));
    EXPECT_TRUE(WaitPipeGone(m_pipe, 5000));

    // With the in-process bridge gone, ClientMode 1 takes effect.
    ASSERT_EQ(GXClientEntry(m_pipe.c_str()), TRUE);
    DWORD child = OnlyChild();
    ASSERT_NE(child, 0u);
    EXPECT_TRUE(ExchangeOnce(m_pipe, "served by the child"));
    EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
    EXPECT_TRUE(WaitProcessEnd(child, kChildEndMs));
}

// A process that serves the pipe name already would get the host's job: the
// child refuses to create its pipe beside it (Wine ignores
// FILE_FLAG_FIRST_PIPE_INSTANCE, so the child looks first), reports why, and
// the entry fails with ERROR_PIPE_LISTENING, as in process.
TEST_F(ForkedClient, PipeNameServedByAnotherProcessIsRefused) {
    CKernelHandle stranger(CreateNamedPipeW(m_pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, 0,
                                            PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr));
    ASSERT_TRUE(stranger.IsValid()) << GetLastError();
    OVERLAPPED connect = {};
    CKernelHandle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    connect.hEvent = connected.Get();
    ConnectNamedPipe(stranger.Get(), &connect);

    size_t mark = LogMark();
    SetLastError(0);
    EXPECT_EQ(GXClientEntry(m_pipe.c_str()), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
    EXPECT_TRUE(HasLine(mark, kTag,
                        L"StartGXClnRDInnstance: the forked client ended without serving the pipe (error 536)"));
    EXPECT_TRUE(RundllChildren().empty());
    EXPECT_EQ(WaitForSingleObject(connected.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "something connected to the stranger";
    CancelIo(stranger.Get());
    DWORD n = 0;
    GetOverlappedResult(stranger.Get(), &connect, &n, TRUE);
    EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
}

// A join counts only when the pipe is served: a process that holds the stop
// mutex and shows a window with the engine's title, while nothing serves the
// pipe, makes the entry fail instead of joining a client that does not exist.
TEST_F(ForkedClient, JoinWithoutAServedPipeFails) {
    CMutex stop(StopMutexName(m_pipe).c_str());
    MutexHeldElsewhere owner(stop);
    ASSERT_TRUE(owner.Held());
    StaleEngineWindow window;
    ASSERT_TRUE(window.Shown()) << "no window (display driver?)";

    size_t mark = LogMark();
    SetLastError(0);
    EXPECT_EQ(GXClientEntry(m_pipe.c_str()), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    EXPECT_FALSE(HasLine(mark, kTag, L"Client already forked. Proceeding without spawning new instance."));
    EXPECT_FALSE(ForkedSince(mark));
    EXPECT_TRUE(RundllChildren().empty());
    EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
    ASSERT_TRUE(owner.Release());
}

// A pipe name with a sub-path works out of process as in process: its
// mutexes take "/" for the backslash.
TEST_F(ForkedClient, SubPathPipeNameIsServedFromTheChild) {
    const std::wstring pipe = m_pipe + L"\\sub";
    ServedByTheChildAndStopped(pipe, "through a sub-path");
}

// The child runs the very file the host loaded, even while the shared-library
// registrations name another copy (an older one, left by an upgrade); that
// copy has no engine beside it, so a child started on it would not serve.
TEST_F(ForkedClient, ChildRunsTheHostsOwnFileWhateverIsRegistered) {
    gxtest::TempDir other(L"gxforked other");
    const std::wstring otherCopy = other.File(L"GXClnRD.dll");
    ASSERT_TRUE(CopyFileW(m_folder.Library().c_str(), otherCopy.c_str(), FALSE));
    const wchar_t kSharedDlls[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";
    ASSERT_TRUE(gxtest::RegSetDword(kSharedDlls, otherCopy.c_str(), 1));
    struct Unregister {
        const wchar_t* key;
        const std::wstring& path;
        ~Unregister() { gxtest::RegDeleteValueAt(key, path.c_str()); }
    } unregister{kSharedDlls, otherCopy};

    size_t mark = LogMark();
    ASSERT_EQ(GXClientEntry(m_pipe.c_str()), TRUE);
    EXPECT_TRUE(HasLine(mark, kTag, L"Forking process: " + ForkCommandLine(m_folder.Library(), m_pipe)));
    DWORD child = OnlyChild();
    EXPECT_TRUE(ExchangeOnce(m_pipe, "from the host's own file"));
    EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
    EXPECT_TRUE(WaitProcessEnd(child, kChildEndMs));
}

// Inside a forked client the bridge runs, and stops, in process whatever the
// last entry of the process decided before it became the child (here: out of
// process). The entry is called as rundll32.exe would call it, while a "host"
// thread holds the stop mutex.
TEST_F(ForkedClient, ForkedClientServesAndStopsInProcessWhateverTheLastEntryDecided) {
    struct Restore {
        ~Restore() {
            g_bForkedInstance = false;
            g_bOutOfProcess = false;
        }
    } restore;
    ScopedEnv noWindow(gxengine::kEnvWindow, nullptr);
    g_bOutOfProcess = true;
    CMutex stop(StopMutexName(m_pipe).c_str());
    MutexHeldElsewhere host(stop);
    ASSERT_TRUE(host.Held());

    size_t mark = LogMark();
    std::wstring argument = m_pipe;
    ScopedThread child([&] { Fork_RUNDLLW(nullptr, nullptr, &argument[0], SW_SHOWDEFAULT); });
    EXPECT_TRUE(ExchangeOnce(m_pipe, "served in this process"));
    EXPECT_TRUE(RundllChildren().empty()) << "the forked client started a child of its own";
    EXPECT_EQ(m_record.Counters().loaderProcessId, GetCurrentProcessId());
    ASSERT_TRUE(host.Release());
    ASSERT_TRUE(child.Join(15000));
    EXPECT_TRUE(HasLine(mark, L"GXClnRD", L"Shutdown client '" + m_pipe + L"' finished."));
    EXPECT_FALSE(HasLine(mark, kTag, L"StartGXClnRDInnstance: " + m_pipe));
    EXPECT_EQ(m_record.Count(gxengine::kCallFinalize), 1u);
    EXPECT_TRUE(WaitPipeGone(m_pipe, 5000));
}
