// The launcher's pieces that need no child process: the library path for the
// WOW64 variant, the child's command line, the UTF-8 decoding of the child's
// argument, a rundll32.exe that cannot be started, a failed set-up, names that
// are refused, mutexes held by another owner, and the mode choice in front of
// the exported functions.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>

#include "bridge/Timing.h"
#include "forked/RunDllGXClnRd.h"
#include "front/Exports.h"
#include "front/ModeChoice.h"
#include "tests/common/TestUtil.h"
#include "tests/common/WaitUntil.h"
#include "tests/forked/ForkTestUtil.h"

using forkedtest::ClientKey;
using forkedtest::HasLine;
using forkedtest::LogMark;
using forkedtest::MessagesSince;
using forkedtest::MutexHeldElsewhere;
using forkedtest::ScopedThread;
using forkedtest::StaleEngineWindow;
using forkedtest::WideToAnsi;

static const wchar_t kTag[] = L"RunDllGXClnRd";

TEST(ForkPath, WOW64FolderGoesBeforeTheFileName) {
    struct Case {
        const wchar_t* found;
        const wchar_t* adjusted;
    } cases[] = {
        {L"C:\\Plugins\\GXClnRD.dll", L"C:\\Plugins\\ClientWOW64\\GXClnRD.dll"},
        {L"GXClnRD.dll", L"ClientWOW64\\GXClnRD.dll"},  // the fallback name
        {L"", L"ClientWOW64\\"},
        {L"C:\\a b\\c.d\\GXClnRD.dll", L"C:\\a b\\c.d\\ClientWOW64\\GXClnRD.dll"},
        {L"\\GXClnRD.dll", L"\\ClientWOW64\\GXClnRD.dll"},
        {L"C:\\dir\\", L"C:\\dir\\ClientWOW64\\"},
        {L"Z:/unix/style\\GXClnRD.dll", L"Z:/unix/style\\ClientWOW64\\GXClnRD.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(forkedtest::WideToAnsi(c.found));
        EXPECT_EQ(AdjustModulePathForWOW64(c.found), c.adjusted);
    }
}

TEST(ForkPath, CommandLineQuotesThePathAndAppendsThePipeName) {
    EXPECT_EQ(BuildForkCommandLine(L"C:\\Plugins\\GXClnRD.dll", L"\\\\.\\pipe\\Abc"),
              L"rundll32.exe \"C:\\Plugins\\GXClnRD.dll\",Fork_RUNDLL \\\\.\\pipe\\Abc");
    EXPECT_EQ(BuildForkCommandLine(L"C:\\Program Files\\G X\\GXClnRD.dll", L"\\\\.\\pipe\\A b"),
              L"rundll32.exe \"C:\\Program Files\\G X\\GXClnRD.dll\",Fork_RUNDLL \\\\.\\pipe\\A b");
}

TEST(ForkArgument, Utf8ToWide) {
    struct Case {
        const char* what;
        const char* utf8;
        std::wstring wide;
    } cases[] = {
        {"ascii pipe path", "\\\\.\\pipe\\Abc", L"\\\\.\\pipe\\Abc"},
        {"two- and three-byte sequences", "\\\\.\\pipe\\\xC3\x84-\xE4\xB8\xAD", L"\\\\.\\pipe\\\u00C4-\u4E2D"},
        {"four-byte sequence becomes a surrogate pair", "x\xF0\x9F\x98\x80", L"x\xD83D\xDE00"},
        {"invalid byte is replaced, not rejected", "a\xFF" "b", L"a\uFFFDb"},
        {"empty", "", L""},
    };
    auto decoded = [](const char* utf8) {
        CModulePath wide;
        EXPECT_TRUE(Utf8ToWide(utf8, wide));
        return std::wstring(wide.Get(), wide.Length());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(decoded(c.utf8), c.wide);
    }
    EXPECT_EQ(decoded(nullptr), L"");
}

class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(g_pStartMutex, nullptr);
        pipe = gxtest::UniquePipeName(L"gxforked.launch");
        ASSERT_TRUE(gxtest::RegDeleteTreeAt(ClientKey()));
    }
    void TearDown() override {
        g_pszRundllPath = nullptr;
        g_bOutOfProcess = false;
        g_ForkTiming = ForkTiming();
        CleanupSynchronization();
        gxtest::RegDeleteTreeAt(ClientKey());
    }
    // A launch that gets as far as starting rundll32.exe finds no such program
    // (CreateProcess fails with 3), so that no child is ever started.
    static void StartNoChild() { g_pszRundllPath = L"C:\\gxforked-no-such-folder\\rundll32.exe"; }
    // The same, for entries that the setting sends out of process.
    static ::testing::AssertionResult ForkedModeStartingNoChild() {
        StartNoChild();
        if (!gxtest::RegSetDword(ClientKey(), L"ClientMode", 1)) return ::testing::AssertionFailure() << "ClientMode";
        return ::testing::AssertionSuccess();
    }
    std::wstring pipe;
};

TEST_F(Launcher, RundllThatCannotBeStartedFailsWithoutPolling) {
    gxtest::TempDir dir(L"gxforked launch");
    std::wstring missing = dir.File(L"missing\\rundll32.exe");
    g_pszRundllPath = missing.c_str();

    size_t mark = LogMark();
    DWORD begin = GetTickCount();
    SetLastError(0);
    EXPECT_FALSE(StartGXClnRDInnstance(pipe.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_LT(GetTickCount() - begin, 2000u);  // no 100 ms polls for a window

    std::vector<std::wstring> messages = MessagesSince(mark, kTag);
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), L"StartGXClnRDInnstance: " + pipe);
    bool sawForking = false;
    for (const std::wstring& m : messages) sawForking |= m.rfind(L"Forking process: rundll32.exe \"", 0) == 0;
    EXPECT_TRUE(sawForking);
    EXPECT_EQ(messages.back(), L"CreateProcess failed with error 3");  // the folder does not exist
    EXPECT_FALSE(HasLine(mark, kTag, L"Successfully forked."));

    // Both mutexes are free once the launcher has returned: a launch that
    // started no child keeps no hold for it.
    bool startFree = false, stopFree = false;
    ScopedThread other([&] {
        startFree = g_pStartMutex->TryLock();
        if (startFree) g_pStartMutex->Unlock();
        stopFree = g_pStopMutex->TryLock();
        if (stopFree) g_pStopMutex->Unlock();
    });
    ASSERT_TRUE(other.Join(5000));
    EXPECT_TRUE(startFree);
    EXPECT_TRUE(stopFree);
    EXPECT_FALSE(ForkedClientRuns(pipe.c_str()));

    mark = LogMark();
    EXPECT_TRUE(StopForkedClient(pipe.c_str()));
    EXPECT_EQ(MessagesSince(mark, kTag), std::vector<std::wstring>{L"Shutdown of forked client issued."});
    EXPECT_EQ(g_pStartMutex, nullptr);
    EXPECT_EQ(g_pStopMutex, nullptr);
}

TEST_F(Launcher, ForkProcessReportsTheSystemError) {
    StartNoChild();
    size_t mark = LogMark();
    EXPECT_FALSE(ForkProcess(L"rundll32.exe \"C:\\x.dll\",Fork_RUNDLL \\\\.\\pipe\\x"));
    EXPECT_EQ(MessagesSince(mark, kTag), std::vector<std::wstring>{L"CreateProcess failed with error 3"});
}

// A stranger's event that squats a mutex name of the pair fails the set-up
// with the system's error and starts nothing. A half-made pair (the start
// mutex made, the stop mutex not) counts as set up: another pipe's stop leaves
// it alone. The stop for the pipe finds no stop mutex ("Invalid
// synchronization object.") and drops what the set-up left, so that once the
// stranger has gone the next launch sets up anew instead of failing for good
// (here it gets as far as the rundll32.exe that cannot be started).
TEST_F(Launcher, FailedSetupStartsNothingAndTheStopDropsWhatItLeft) {
    StartNoChild();
    const std::wstring other = gxtest::UniquePipeName(L"gxforked.other");
    struct Case {
        const char* what;
        std::wstring squatted;
        bool halfMade;
    } cases[] = {{"start mutex name", StartMutexName(pipe), false}, {"stop mutex name", StopMutexName(pipe), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CKernelHandle stranger(CreateEventW(nullptr, TRUE, FALSE, c.squatted.c_str()));
        ASSERT_TRUE(stranger.IsValid());
        size_t mark = LogMark();
        SetLastError(0);
        EXPECT_FALSE(StartGXClnRDInnstance(pipe.c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));  // the name belongs to an event
        std::vector<std::wstring> messages = MessagesSince(mark, kTag);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), L"Failed to set up synchronization.");
        EXPECT_FALSE(HasLine(mark, kTag, L"Successfully forked."));

        if (c.halfMade) {
            mark = LogMark();
            EXPECT_TRUE(StopForkedClient(other.c_str()));
            EXPECT_EQ(MessagesSince(mark, kTag),
                      std::vector<std::wstring>{L"StopForkedClient: synchronization belongs to '" + pipe +
                                                L"', nothing to stop for '" + other + L"'"});
            ASSERT_NE(g_pStartMutex, nullptr);
            EXPECT_TRUE(g_pStartMutex->IsValid());
        }
        mark = LogMark();
        EXPECT_TRUE(StopForkedClient(pipe.c_str()));
        EXPECT_EQ(MessagesSince(mark, kTag), std::vector<std::wstring>{L"Invalid synchronization object."});
        EXPECT_EQ(g_pStartMutex, nullptr);
        EXPECT_EQ(g_pStopMutex, nullptr);

        stranger.Release();
        mark = LogMark();
        SetLastError(0);
        EXPECT_FALSE(StartGXClnRDInnstance(pipe.c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        EXPECT_TRUE(HasLine(mark, kTag, L"CreateProcess failed with error 3"));
        EXPECT_TRUE(StopForkedClient(pipe.c_str()));
        EXPECT_EQ(g_pStartMutex, nullptr);
    }
}

// A stop that comes while a launch runs over a half-made pair ends the launch
// (it waits for a start mutex held elsewhere) and leaves the tear-down to it.
TEST_F(Launcher, StopDuringALaunchOverAHalfMadePairEndsTheLaunch) {
    CKernelHandle stranger(CreateEventW(nullptr, TRUE, FALSE, StopMutexName(pipe).c_str()));
    ASSERT_TRUE(stranger.IsValid());
    ASSERT_FALSE(StartGXClnRDInnstance(pipe.c_str()));
    ASSERT_NE(g_pStartMutex, nullptr);
    ASSERT_TRUE(g_pStartMutex->IsValid());
    Galvex::System::Synchronization::CMutex start(StartMutexName(pipe).c_str());
    MutexHeldElsewhere owner(start);
    ASSERT_TRUE(owner.Held());

    bool launched = true;
    DWORD error = 0;
    ScopedThread launch([&] {
        launched = StartGXClnRDInnstance(pipe.c_str());
        error = GetLastError();
    });
    ASSERT_TRUE(gxtest::WaitUntil([&] { return ForkedClientRuns(pipe.c_str()); }, 10000));
    size_t mark = LogMark();
    EXPECT_TRUE(StopForkedClient(pipe.c_str()));
    ASSERT_TRUE(launch.Join(10000));
    std::vector<std::wstring> messages = MessagesSince(mark, kTag);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), L"Shutdown of forked client issued.");
    EXPECT_FALSE(HasLine(mark, kTag, L"Invalid synchronization object."));
    EXPECT_FALSE(launched);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(g_pStartMutex, nullptr);
    EXPECT_EQ(g_pStopMutex, nullptr);
    ASSERT_TRUE(owner.Release());
}

TEST_F(Launcher, AbandonedStartMutexIsReleasedWhenTheLauncherReturns) {
    StartNoChild();
    // A launch that ended with its thread while it held the start mutex.
    Galvex::System::Synchronization::CMutex start(StartMutexName(pipe).c_str());
    {
        ScopedThread died([&] { start.Lock(INFINITE); });
        ASSERT_TRUE(died.Join(5000));
    }
    size_t mark = LogMark();
    EXPECT_FALSE(StartGXClnRDInnstance(pipe.c_str()));
    EXPECT_TRUE(HasLine(mark, kTag, L"StartGXClnRDInnstance: start mutex was abandoned by its owner; taken over."));
    bool startFree = false;
    ScopedThread other([&] {
        startFree = start.TryLock();
        if (startFree) start.Unlock();
    });
    ASSERT_TRUE(other.Join(5000));
    EXPECT_TRUE(startFree);
}

// A stop mutex whose holder died is not the sign of a live forked client,
// whether or not an engine window is found: the launcher takes it over with
// a warning, gives back what its probe took, and goes on to start a child,
// holding the mutex for it; a child that cannot be started gets no hold.
struct AbandonedStopCase {
    const char* name;
    bool engineWindow;
    const wchar_t* warning;
};

void PrintTo(const AbandonedStopCase& c, std::ostream* os) { *os << c.name; }

class AbandonedStopMutex : public Launcher, public ::testing::WithParamInterface<AbandonedStopCase> {};

TEST_P(AbandonedStopMutex, IsTakenOverAndTheLaunchGoesOn) {
    const AbandonedStopCase& c = GetParam();
    StartNoChild();
    std::unique_ptr<StaleEngineWindow> window;
    if (c.engineWindow) {
        window.reset(new StaleEngineWindow);
        ASSERT_TRUE(window->Shown()) << "no window (display driver?)";
    }
    Galvex::System::Synchronization::CMutex stop(StopMutexName(pipe).c_str());
    {
        ScopedThread died([&] { stop.Lock(INFINITE); });
        ASSERT_TRUE(died.Join(5000));
    }
    size_t mark = LogMark();
    EXPECT_FALSE(StartGXClnRDInnstance(pipe.c_str()));
    EXPECT_TRUE(HasLine(mark, kTag, c.warning));
    EXPECT_FALSE(HasLine(mark, kTag, L"Client already forked. Proceeding without spawning new instance."));
    EXPECT_FALSE(HasLine(mark, kTag, L"Failed acquire mutex. Forked client will shutdown immediately."));
    EXPECT_TRUE(HasLine(mark, kTag, L"CreateProcess failed with error 3")) << "no child was started";
    bool stopFree = true;
    ScopedThread other([&] {
        stopFree = stop.TryLock();
        if (stopFree) stop.Unlock();
    });
    ASSERT_TRUE(other.Join(5000));
    EXPECT_TRUE(stopFree);  // no child, no hold
    StopForkedClient(pipe.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Launch, AbandonedStopMutex,
    ::testing::Values(AbandonedStopCase{"NoEngineWindow", false,
                                        L"StartGXClnRDInnstance: stop mutex was abandoned by its owner; taken over."},
                      AbandonedStopCase{"StaleEngineWindow", true,
                                        L"StartGXClnRDInnstance: stop mutex was abandoned; "
                                        L"no forked client holds it."}),
    [](const ::testing::TestParamInfo<AbandonedStopCase>& i) { return std::string(i.param.name); });

// The hold taken over from an abandoned stop mutex is the child's hold like
// any other, and a child that ends without serving gets none: hostname.exe
// stands in for rundll32.exe, starts, gives no ready signal and ends with
// exit code 1 (it takes no arguments). The launch fails with that code as
// the child's reason, at once (not after the launch limit), and gives the
// hold back.
TEST_F(Launcher, ChildThatEndsWithoutServingFailsTheLaunchAndGetsNoHold) {
    std::wstring standIn = L"C:\\windows\\system32\\hostname.exe";
    g_pszRundllPath = standIn.c_str();
    Galvex::System::Synchronization::CMutex stop(StopMutexName(pipe).c_str());
    {
        ScopedThread died([&] { stop.Lock(INFINITE); });
        ASSERT_TRUE(died.Join(5000));
    }
    size_t mark = LogMark();
    SetLastError(0);
    EXPECT_FALSE(StartGXClnRDInnstance(pipe.c_str()));
    EXPECT_EQ(1u, GetLastError());
    EXPECT_TRUE(HasLine(mark, kTag, L"StartGXClnRDInnstance: stop mutex was abandoned by its owner; taken over."));
    EXPECT_TRUE(HasLine(mark, kTag,
                        L"StartGXClnRDInnstance: the forked client ended without serving the pipe (error 1)"));
    EXPECT_FALSE(HasLine(mark, kTag, L"Timeout occurred while waiting for Galvex Client"));
    EXPECT_FALSE(ForkedClientRuns(pipe.c_str()));
    bool stopFree = false;
    ScopedThread other([&] {
        stopFree = stop.TryLock();
        if (stopFree) stop.Unlock();
    });
    ASSERT_TRUE(other.Join(5000));
    EXPECT_TRUE(stopFree) << "the failed launch kept a hold";
    StopForkedClient(pipe.c_str());
}

// Held by anyone else, the stop mutex would leave the child nobody's to stop:
// nothing is started, and the entry fails with ERROR_BUSY.
TEST_F(Launcher, StopMutexHeldElsewhereStartsNothing) {
    StartNoChild();
    Galvex::System::Synchronization::CMutex stop(StopMutexName(pipe).c_str());
    MutexHeldElsewhere owner(stop);
    ASSERT_TRUE(owner.Held());
    size_t mark = LogMark();
    SetLastError(0);
    EXPECT_FALSE(StartGXClnRDInnstance(pipe.c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUSY), GetLastError());
    EXPECT_TRUE(HasLine(mark, kTag, L"Failed acquire mutex. Forked client will shutdown immediately."));
    EXPECT_FALSE(HasLine(mark, kTag, L"CreateProcess failed with error 3")) << "a child was started";
    EXPECT_FALSE(ForkedClientRuns(pipe.c_str()));
    ASSERT_TRUE(owner.Release());
}

// The names that the in-process bridge refuses (its pipe cannot be created)
// are refused in forked mode with the same result and error, before any
// mutex or process exists.
TEST_F(Launcher, NamesThatAreNoPipePathsAreRefusedBeforeAnythingIsCreated) {
    ASSERT_TRUE(ForkedModeStartingNoChild());
    const wchar_t* names[] = {nullptr, L"", L"C:\\gxforked-not-a-pipe", L"\\\\.\\pipe\\"};
    for (const wchar_t* name : names) {
        SCOPED_TRACE(name == nullptr ? std::string("null") : WideToAnsi(name));
        size_t mark = LogMark();
        SetLastError(0);
        EXPECT_EQ(GXClientEntry(name), FALSE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING));
        EXPECT_EQ(g_pStartMutex, nullptr);
        EXPECT_EQ(g_pStopMutex, nullptr);
        EXPECT_FALSE(HasLine(mark, kTag, L"Successfully forked."));
        EXPECT_FALSE(HasLine(mark, kTag, L"CreateProcess failed with error 3"));
        EXPECT_EQ(GXClientStop(name), TRUE);
    }
}

// Another owner of the start mutex (a stranger, or a launch that hangs) holds
// off a launch only up to the launch limit: 0 with ERROR_TIMEOUT and an ERR
// line. Meanwhile the entry holds no lock that a stop needs: a stop on
// another host thread returns while the entry still waits, and ends that
// launch.
TEST_F(Launcher, StartMutexHeldElsewhereBoundsTheEntryAndAStopDoesNotWaitForIt) {
    ASSERT_TRUE(ForkedModeStartingNoChild());
    Galvex::System::Synchronization::CMutex start(StartMutexName(pipe).c_str());
    MutexHeldElsewhere owner(start);
    ASSERT_TRUE(owner.Held());
    struct Case {
        const char* what;
        bool stopMeanwhile;
        DWORD limitMs;
        DWORD error;
    } cases[] = {{"no stop: the limit ends the wait", false, 300, ERROR_TIMEOUT},
                 {"a stop on another thread ends the wait", true, 20000, ERROR_OPERATION_ABORTED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_ForkTiming.dwLaunchWaitMs = c.limitMs;
        size_t mark = LogMark();
        BOOL entered = TRUE;
        DWORD error = 0;
        ScopedThread entry([&] {
            entered = GXClientEntry(pipe.c_str());
            error = GetLastError();
        });
        if (c.stopMeanwhile) {
            ASSERT_TRUE(gxtest::WaitUntil([&] { return ForkedClientRuns(pipe.c_str()); }, 10000));
            EXPECT_EQ(GXClientStop(pipe.c_str()), TRUE);
            EXPECT_FALSE(entry.Join(0)) << "the stop waited for the launch";
        }
        ASSERT_TRUE(entry.Join(10000)) << "the entry waits without limit";
        EXPECT_EQ(entered, FALSE);
        EXPECT_EQ(error, c.error);
        if (!c.stopMeanwhile) {
            EXPECT_TRUE(HasLine(mark, kTag, L"StartGXClnRDInnstance: the start mutex was not free within 300 ms"));
        }
        for (const std::wstring& m : MessagesSince(mark, kTag)) EXPECT_NE(m.rfind(L"Forking process: ", 0), 0u);
        CleanupSynchronization();
    }
    ASSERT_TRUE(owner.Release());
}

TEST_F(Launcher, StopWithoutSetupFindsNoObject) {
    size_t mark = LogMark();
    EXPECT_TRUE(StopForkedClient(pipe.c_str()));
    EXPECT_EQ(MessagesSince(mark, kTag), std::vector<std::wstring>{L"Invalid synchronization object."});
}

TEST_F(Launcher, ModeChoiceReadsTheSettingOutsideAForkedClientOnly) {
    struct Restore {
        ~Restore() { g_bForkedInstance = false; g_bOutOfProcess = false; }
    } restore;
    ASSERT_TRUE(gxtest::RegSetDword(ClientKey(), L"ClientMode", 1));
    EXPECT_TRUE(EntryRunsOutOfProcess(pipe.c_str()));
    EXPECT_TRUE(g_bOutOfProcess);
    EXPECT_TRUE(StopRunsOutOfProcess(pipe.c_str()));

    // The stop keeps the decision of the last entry, whatever the setting says now.
    ASSERT_TRUE(gxtest::RegSetDword(ClientKey(), L"ClientMode", 0));
    EXPECT_TRUE(StopRunsOutOfProcess(pipe.c_str()));
    EXPECT_FALSE(EntryRunsOutOfProcess(pipe.c_str()));
    EXPECT_FALSE(StopRunsOutOfProcess(pipe.c_str()));

    // In the forked client the setting is not read and the bridge runs in process.
    ASSERT_TRUE(gxtest::RegSetDword(ClientKey(), L"ClientMode", 1));
    g_bForkedInstance = true;
    size_t mark = LogMark();
    EXPECT_FALSE(EntryRunsOutOfProcess(pipe.c_str()));
    EXPECT_TRUE(MessagesSince(mark, kTag).empty());
    EXPECT_FALSE(StopRunsOutOfProcess(pipe.c_str()));
}
