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
#include <tlhelp32.h>

#include <stdio.h>
#include <string>
#include <vector>

#include "tests/common/TestUtil.h"
#include "tests/server/ServerTestUtil.h"

using namespace srvtest;

namespace {

// Handle values are multiples of 4 and the table is filled from its lowest
// free slot, so leaked handles show up far below this limit (one per cycle
// would be 1000 values above the test's own few dozen).
constexpr ULONG_PTR kHandleProbeLimit = 0x10000;

// Handles of this process: the system's count where it has one, otherwise
// the handle values that GetHandleInformation accepts.
long CountHandles() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) return static_cast<long>(count);
    long mine = 0;
    for (ULONG_PTR value = 4; value < kHandleProbeLimit; value += 4) {
        DWORD flags = 0;
        mine += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != FALSE;
    }
    return mine;
}

long CountThreads() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 te = {};
    te.dwSize = sizeof te;
    long n = 0;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
        n += te.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snap);
    return n;
}

// Committed private memory of the process (what Windows calls private bytes).
size_t PrivateBytes() {
    size_t total = 0;
    MEMORY_BASIC_INFORMATION m;
    for (const char* p = nullptr; VirtualQuery(p, &m, sizeof m); p = static_cast<const char*>(m.BaseAddress) + m.RegionSize)
        if (m.State == MEM_COMMIT && m.Type == MEM_PRIVATE) total += m.RegionSize;
    return total;
}

struct Usage {
    long handles;
    long threads;
    size_t privateBytes;
};
Usage Measure() { return {CountHandles(), CountThreads(), PrivateBytes()}; }

void Report(const char* what, const Usage& before, const Usage& after, int cycles) {
    printf("[leak] %s, %d cycles: handles %ld -> %ld, threads %ld -> %ld, private bytes %zu -> %zu (%+lld)\n", what,
           cycles, before.handles, after.handles, before.threads, after.threads, before.privateBytes,
           after.privateBytes, static_cast<long long>(after.privateBytes) - static_cast<long long>(before.privateBytes));
    fflush(stdout);
}

}  // namespace

// Every cycle loads and unloads the engine library; what an engine keeps of
// its own per load (a test engine built with the static MinGW runtime can keep
// tens of KiB under Wine) is not the bridge's. The test holds one reference to
// the engine so that the engine thread's load and unload only count, and
// reports the cost of a real load and unload separately.
TEST(StartStopLeak, ThousandCyclesLeaveNoHandleThreadOrMemory) {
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
        BridgeDll::Outcome e = dll.Entry(pipe);
        ASSERT_TRUE(e.result) << "cycle " << i << " error " << e.error;
        if (i % 10 == 0) {  // every tenth cycle also serves a host
            PipeClient host;
            ASSERT_TRUE(host.Connect(pipe));
            ASSERT_TRUE(host.SyncRoundTrip());
        }
        BridgeDll::Outcome s = dll.Stop(pipe);
        ASSERT_TRUE(s.result) << "cycle " << i << " error " << s.error;
    };
    for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));  // warm-up: heaps and caches settle
    Usage before = Measure();
    const int kCycles = 1000;
    for (int i = 0; i < kCycles; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
    Sleep(50);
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
    BridgeDll dll(BinDir());
    ASSERT_TRUE(dll.Loaded());
    std::wstring pipe = gxtest::UniquePipeName(L"gxsrv.leakfail");
    HANDLE squatter = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, 0, 1, 512, 512, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, squatter);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(FALSE, dll.Entry(pipe).result);
    Usage before = Measure();
    const int kEntries = 300;
    for (int i = 0; i < kEntries; ++i) {
        BridgeDll::Outcome e = dll.Entry(pipe);
        ASSERT_EQ(FALSE, e.result);
        ASSERT_EQ(static_cast<DWORD>(ERROR_PIPE_LISTENING), e.error);
    }
    Sleep(50);
    Usage after = Measure();
    Report("failed entries", before, after, kEntries);
    CloseHandle(squatter);
    EXPECT_TRUE(dll.Stop(pipe).result);
    EXPECT_LE(after.handles, before.handles + 2);
    EXPECT_EQ(before.threads, after.threads);
}
