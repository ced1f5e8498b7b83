// 1000 start/stop cycles through the real DLL leave no handle, thread or
// memory behind. GetProcessHandleCount is a stub under Wine (always 0), so
// under Wine handles are counted by probing the process's handle values;
// threads are counted with a Toolhelp snapshot, and private memory by walking
// the address space (GetProcessMemoryInfo's PrivateUsage is 0 under Wine as
// well).
//
// The system handle table (NtQuerySystemInformation, SystemHandleInformation)
// is not read: Wine 8.0's wineserver walks the handle table of every process
// with an unsigned index against the table's signed last index, so a process
// whose table is still empty (one just being created, as happens all the time
// while suites run in parallel) makes it run off the end and crash. All
// processes of the prefix share that wineserver; this one then hangs in its
// next server call until ctest's time-out.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <atomic>
#include <string>
#include <vector>

#include "tests/common/ProcessCounters.h"
#include "tests/common/TestUtil.h"
#include "tests/common/WaitUntil.h"
#include "tests/server/ServerTestUtil.h"

using namespace srvtest;

namespace {

struct Usage {
    long handles;
    long threads;
    size_t privateBytes;
};
Usage Measure() { return {gxtest::CountHandles(), gxtest::CountThreads(), gxtest::PrivateBytes()}; }

void Report(const char* what, const Usage& before, const Usage& after, int cycles) {
    printf("[leak] %s, %d cycles: handles %ld -> %ld, threads %ld -> %ld, private bytes %zu -> %zu (%+lld)\n", what,
           cycles, before.handles, after.handles, before.threads, after.threads, before.privateBytes,
           after.privateBytes, static_cast<long long>(after.privateBytes) - static_cast<long long>(before.privateBytes));
    fflush(stdout);
}

// A hung cycle would only end at ctest's time-out, without a word on where it
// stood. The watchdog turns it into a quick failure that names the cycle and
// the step: each step marks itself, and when no mark has come for
// kWatchdogMs the watchdog prints the last one and ends the process. (A
// wineserver that has died it cannot report: then every thread of the process,
// the watchdog's too, blocks in its next server call.)
constexpr DWORD kWatchdogMs = 30000;

class CWatchdog {
public:
    explicit CWatchdog(const char* test) : m_test(test) {
        m_hQuit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_hThread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~CWatchdog() {
        SetEvent(m_hQuit);
        if (m_hThread) {
            WaitForSingleObject(m_hThread, 5000);  // it wakes within one poll
            CloseHandle(m_hThread);
        }
        CloseHandle(m_hQuit);
    }
    CWatchdog(const CWatchdog&) = delete;
    CWatchdog& operator=(const CWatchdog&) = delete;

    void Mark(int cycle, const char* step) {
        m_cycle.store(cycle);
        m_step.store(step);
        m_tick.store(GetTickCount());
    }

private:
    static DWORD WINAPI Run(void* self) {
        CWatchdog* w = static_cast<CWatchdog*>(self);
        while (WaitForSingleObject(w->m_hQuit, 500) == WAIT_TIMEOUT) {
            if (GetTickCount() - w->m_tick.load() < kWatchdogMs) continue;
            // Written straight to the handle and ended without DLL detach:
            // the hung thread may hold the C runtime's stream lock or the
            // loader lock.
            char text[256];
            int n = _snprintf(text, sizeof text - 1,
                              "[watchdog] %s: cycle %d stuck in step '%s' for more than %lu ms\n", w->m_test,
                              w->m_cycle.load(), w->m_step.load(), static_cast<unsigned long>(kWatchdogMs));
            DWORD written = 0;
            if (n > 0) WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(n), &written, nullptr);
            // GXTEST_WATCHDOG_HOLD_MS keeps the hung process a while, for a
            // debugger to attach and show the threads' stacks.
            char hold[16] = {};
            if (GetEnvironmentVariableA("GXTEST_WATCHDOG_HOLD_MS", hold, sizeof hold) > 0)
                Sleep(strtoul(hold, nullptr, 10));
            TerminateProcess(GetCurrentProcess(), 3);
        }
        return 0;
    }

    const char* m_test;
    std::atomic<int> m_cycle{-1};
    std::atomic<const char*> m_step{"start"};
    std::atomic<DWORD> m_tick{GetTickCount()};
    HANDLE m_hQuit = nullptr;
    HANDLE m_hThread = nullptr;
};

}  // namespace

// Every cycle loads and unloads the engine library; what an engine keeps of
// its own per load (a test engine built with the static MinGW runtime can keep
// tens of KiB under Wine) is not the bridge's. The test holds one reference to
// the engine so that the engine thread's load and unload only count, and
// reports the cost of a real load and unload separately.
TEST(StartStopLeak, ThousandCyclesLeaveNoHandleThreadOrMemory) {
    CWatchdog watchdog("ThousandCycles");
    watchdog.Mark(-1, "engine load/unload");
    std::wstring engine = BinDir() + L"\\GXClnt.dll";
    {
        Usage before = Measure();
        for (int i = 0; i < 100; ++i) FreeLibrary(LoadLibraryW(engine.c_str()));
        Report("engine load/unload alone (not asserted)", before, Measure(), 100);
    }
    HMODULE hold = LoadLibraryW(engine.c_str());
    ASSERT_NE(nullptr, hold);
    BridgeDll dll(BinDir());
    ASSERT_TRUE(dll.Loaded());
    std::wstring pipe = gxtest::UniquePipeName(L"gxsrv.leak");
    auto cycle = [&](int i) {
        watchdog.Mark(i, "entry");
        gxtest::CallOutcome e = dll.Entry(pipe);
        ASSERT_TRUE(e.result) << "cycle " << i << " error " << e.error;
        if (i % 10 == 0) {  // every tenth cycle also serves a host
            CPipeClient host;
            watchdog.Mark(i, "connect");
            ASSERT_TRUE(host.Connect(pipe));
            watchdog.Mark(i, "sync");
            ASSERT_TRUE(host.SyncRoundTrip());
        }
        watchdog.Mark(i, "stop");
        gxtest::CallOutcome s = dll.Stop(pipe);
        ASSERT_TRUE(s.result) << "cycle " << i << " error " << s.error;
    };
    for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));  // warm-up: heaps and caches settle
    watchdog.Mark(-1, "measure before");
    Usage before = Measure();
    const int kCycles = 1000;
    for (int i = 0; i < kCycles; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
    // A thread that a stop has seen end leaves the snapshot's list a moment later.
    watchdog.Mark(kCycles, "threads settle");
    gxtest::WaitUntil([&] { return gxtest::CountThreads() <= before.threads; }, kStepMs);
    watchdog.Mark(kCycles, "measure after");
    Usage after = Measure();
    Report("entry/stop", before, after, kCycles);
    FreeLibrary(hold);

    EXPECT_LE(after.handles, before.handles + 2);  // one per cycle would be 1000
    EXPECT_EQ(before.threads, after.threads);
    EXPECT_LT(after.privateBytes, before.privateBytes + 1024 * 1024);  // 1 KiB per cycle would show
}

// Entries that fail because another server owns the name replace the ended
// server thread each time; its handle and name copy are released.
TEST(StartStopLeak, FailedEntriesReleaseTheReplacedServerThread) {
    CWatchdog watchdog("FailedEntries");
    watchdog.Mark(-1, "load");
    BridgeDll dll(BinDir());
    ASSERT_TRUE(dll.Loaded());
    std::wstring pipe = gxtest::UniquePipeName(L"gxsrv.leakfail");
    HANDLE squatter = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, 0, 1, 512, 512, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, squatter);
    for (int i = 0; i < 10; ++i) {
        watchdog.Mark(i, "warm-up entry");
        ASSERT_EQ(FALSE, dll.Entry(pipe).result);
    }
    watchdog.Mark(-1, "measure before");
    Usage before = Measure();
    const int kEntries = 300;
    for (int i = 0; i < kEntries; ++i) {
        watchdog.Mark(i, "entry");
        gxtest::CallOutcome e = dll.Entry(pipe);
        ASSERT_EQ(FALSE, e.result);
        ASSERT_EQ(static_cast<DWORD>(ERROR_PIPE_LISTENING), e.error);
    }
    watchdog.Mark(kEntries, "threads settle");
    gxtest::WaitUntil([&] { return gxtest::CountThreads() <= before.threads; }, kStepMs);
    watchdog.Mark(kEntries, "measure after");
    Usage after = Measure();
    Report("failed entries", before, after, kEntries);
    CloseHandle(squatter);
    watchdog.Mark(kEntries, "stop");
    EXPECT_TRUE(dll.Stop(pipe).result);
    EXPECT_LE(after.handles, before.handles + 2);
    EXPECT_EQ(before.threads, after.threads);
}
