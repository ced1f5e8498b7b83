// 1000 start/stop cycles through the real DLL leave no handle, thread or
// memory behind. GetProcessHandleCount is a stub under Wine (always 0), so
// handles are counted in the system handle table (NtQuerySystemInformation,
// SystemHandleInformation), threads with a Toolhelp snapshot, and private
// memory by walking the address space (GetProcessMemoryInfo's PrivateUsage is
// 0 under Wine as well).
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <stdio.h>
#include <string>
#include <vector>

#include "tests/common/TestUtil.h"
#include "tests/server/ServerTestUtil.h"

using namespace srvtest;

namespace {

typedef NTSTATUS(NTAPI* PFN_QSI)(ULONG, PVOID, ULONG, PULONG);

struct HandleEntry {
    ULONG pid;
    BYTE type;
    BYTE flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
};

// Handles of this process in the system handle table; -1 when unavailable.
long CountHandles() {
    static PFN_QSI qsi = reinterpret_cast<PFN_QSI>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!qsi) return -1;
    std::vector<unsigned char> buf(1 << 20);
    for (int tries = 0; tries < 6; ++tries) {
        ULONG len = 0;
        NTSTATUS st = qsi(16 /* SystemHandleInformation */, buf.data(), static_cast<ULONG>(buf.size()), &len);
        if (st == static_cast<NTSTATUS>(0xC0000004L) /* STATUS_INFO_LENGTH_MISMATCH */) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (st != 0) return -1;
        ULONG n = *reinterpret_cast<ULONG*>(buf.data());
        const HandleEntry* e = reinterpret_cast<const HandleEntry*>(buf.data() + sizeof(ULONG_PTR));
        long mine = 0;
        for (ULONG i = 0; i < n; ++i) mine += e[i].pid == GetCurrentProcessId();
        return mine;
    }
    return -1;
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

    if (before.handles < 0) {
        GTEST_SKIP() << "the system handle table cannot be read here";
    }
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
    if (before.handles < 0) GTEST_SKIP() << "the system handle table cannot be read here";
    EXPECT_LE(after.handles, before.handles + 2);
    EXPECT_EQ(before.threads, after.threads);
}
