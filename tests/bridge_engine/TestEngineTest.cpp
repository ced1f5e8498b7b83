// The test engine itself, called directly: the suites of the bridge rely on
// what it records and on the replies its environment variables ask for.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/ChannelWire.h"
#include "bridge/GXClntInterface.h"
#include "tests/bridge_engine/EngineTestSupport.h"
#include "tests/common/TestUtil.h"

using namespace gxengine;
using gxtest::ScopedEnv;

namespace {

// Checks the test engine library by calling its exports directly, without the bridge in between. A
// test sets environment variables, loads the engine, drives it through the bound pointers and then
// compares two views of the same calls: the bytes handed back, and the counters and entries kept
// in the record. Settings have to be in place before the engine is loaded or before Init(1),
// because those are the points where they take effect. The last two tests leave the fixture's
// pointers alone: one watches an engine in a child process through a named record, the other
// inspects library variants that are mapped but not run.
typedef std::vector<unsigned char> Bytes;

// The detour through void (*)(void) keeps GCC's function-type cast warning quiet. A name that is
// not exported gives null, which Load checks for all six pointers together.
template <typename PFN>
PFN Proc(HMODULE h, const char* name) {
    return reinterpret_cast<PFN>(reinterpret_cast<void (*)(void)>(GetProcAddress(h, name)));
}

// The engine loaded straight from bin/, its exports bound as the bridge binds
// them. The record is opened first, so it outlives the engine.
class TestEngine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_record.Open()); }
    // Runs after the test body, also when an ASSERT ended it early, and before m_record is
    // destroyed, so the engine's detach still finds the record open.
    void TearDown() override { Unload(); }

    void Load() {
        m_h = LoadLibraryW((gxtest::ExeDir() + L"\\GXClnt.dll").c_str());
        ASSERT_NE(m_h, nullptr);
        Init = Proc<PFN_INITIALIZEDLL>(m_h, "InitializeDLL");
        Open = Proc<PFN_OPENDLL>(m_h, "OpenDLL");
        Send = Proc<PFN_SENDDLL>(m_h, "SendDLL");
        Receive = Proc<PFN_RECEIVEDLL>(m_h, "ReceiveDLL");
        Close = Proc<PFN_CLOSEDLL>(m_h, "CloseDLL");
        Final = Proc<PFN_FINALIZEDLL>(m_h, "FinalizeDLL");
        ASSERT_TRUE(Init && Open && Send && Receive && Close && Final);
    }
    // Clearing m_h makes a second call harmless, as when a test unloads by itself and TearDown
    // follows. The bound pointers keep their old values and must not be called until Load has set
    // them again.
    void Unload() {
        if (m_h) FreeLibrary(m_h);
        m_h = nullptr;
    }
    void SendBytes(const Bytes& b) { Send(static_cast<unsigned>(b.size()), b.data()); }
    // Everything pending, gathered the way the bridge's transfer does.
    Bytes Drain(DWORD freeSize = 1024) {
        Bytes out;
        unsigned char buf[1024];
        for (;;) {
            DWORD count = 0;
            Receive(buf, freeSize, &count);
            if (count == 0) return out;
            out.insert(out.end(), buf, buf + count);
        }
    }

    CEngineRecord m_record;
    HMODULE m_h = nullptr;
    PFN_INITIALIZEDLL Init = nullptr;
    PFN_OPENDLL Open = nullptr;
    PFN_SENDDLL Send = nullptr;
    PFN_RECEIVEDLL Receive = nullptr;
    PFN_CLOSEDLL Close = nullptr;
    PFN_FINALIZEDLL Final = nullptr;
};

// Bytes wrap modulo 256: Pattern(4, 0) is 0, 13, 26, 39, and with seed 0 the byte at index 20 is
// 260 - 256 = 4. Different seeds make payloads distinguishable when they are joined.
Bytes Pattern(size_t n, unsigned char seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + i * 13);
    return b;
}

TEST_F(TestEngine, EchoGivesBackEveryPayloadAndTheRecordAddsItUp) {
    ScopedEnv echo(kEnvSendReply, L"echo");
    Load();
    Init(1);
    Open();
    const Bytes payloads[] = {Pattern(1, 1), Pattern(kMaxFramePayload, 2), Bytes(), Pattern(1500, 3)};
    Bytes all;
    for (const Bytes& p : payloads) {
        SendBytes(p);
        all.insert(all.end(), p.begin(), p.end());
    }
    EXPECT_EQ(Drain(), all);
    Close();
    Final();

    EngineCounters c = m_record.Counters();
    EXPECT_EQ(c.calls[kCallSend], 4u);
    EXPECT_EQ(c.sendBytes, all.size());
    EXPECT_EQ(c.sendChecksum, Fnv1a64(all.data(), all.size()));
    EXPECT_EQ(c.receiveBytes, all.size());
    EXPECT_EQ(c.receiveChecksum, c.sendChecksum);
    EXPECT_EQ(c.sendMaxLength, kMaxFramePayload);
    EXPECT_EQ(c.receiveMaxFree, 1024u);
    EXPECT_EQ(c.emptyReceives, 1u);
    EXPECT_EQ(c.pendingBytes, 0u);

    std::vector<EngineCall> sends = m_record.Calls(kCallSend);
    ASSERT_EQ(sends.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sends[i].length, payloads[i].size());
        EXPECT_EQ(sends[i].checksum, Fnv1a32(payloads[i].data(), payloads[i].size()));
        EXPECT_EQ(sends[i].threadId, GetCurrentThreadId());
    }
    // ReceiveDLL calls with output are entries; the one that found nothing is
    // only counted.
    std::vector<EngineCall> receives = m_record.Calls(kCallReceive);
    EXPECT_EQ(receives.size(), (all.size() + 1023) / 1024);
    EXPECT_EQ(c.calls[kCallReceive], receives.size() + 1);
}

TEST_F(TestEngine, FixedRepliesPatternAndDiscardOnOpen) {
    // The replies are hex text; spaces between bytes and lower-case digits are accepted.
    ScopedEnv status(kEnvStatus, L"01 02");
    ScopedEnv reply(kEnvSendReply, L"status");
    ScopedEnv open(kEnvOpenReply, L"AABB");
    ScopedEnv pattern(kEnvOpenPattern, L"3000");
    ScopedEnv close(kEnvCloseReply, L"cc");
    Load();
    Init(1);

    Open();
    Bytes expected{0xAA, 0xBB};
    // The generated pattern follows the fixed open reply and starts at offset 0, so 2 + 3000 =
    // 3002 bytes wait after the open.
    for (uint64_t i = 0; i < 3000; ++i) expected.push_back(PatternByte(i));
    EXPECT_EQ(m_record.Counters().pendingBytes, 3002u) << "more than one transfer's worth";
    EXPECT_EQ(Drain(), expected);

    SendBytes(Pattern(10, 0));
    SendBytes(Pattern(20, 0));
    Close();
    // Two sends give the status reply twice, whatever their length, and the close reply comes
    // behind them. Output stays available after the close.
    EXPECT_EQ(Drain(), (Bytes{1, 2, 1, 2, 0xCC}));

    // A new channel starts with its own reply; leftovers of the last are dropped.
    SendBytes(Pattern(5, 0));
    Open();
    EXPECT_EQ(m_record.Counters().discardedBytes, 2u);
    Bytes again = Drain();
    ASSERT_EQ(again.size(), 3002u);
    EXPECT_EQ(again[0], 0xAA);
}

TEST_F(TestEngine, ReceiveHonoursTheFreeSizeAndStoresTheCount) {
    ScopedEnv echo(kEnvSendReply, L"echo");
    Load();
    unsigned char buf[1024];
    DWORD count = 0xDEADBEEF;
    Receive(buf, 1024, &count);
    EXPECT_EQ(count, 0u) << "nothing pending reports 0";

    SendBytes(Pattern(5, 9));
    // The filler differs from the third payload byte, 9 + 2 * 13 = 35, so a write past the free
    // size of 2 would show at buf[2].
    memset(buf, 0xEE, sizeof buf);
    count = 0;
    Receive(buf, 2, &count);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(buf[2], 0xEE) << "wrote past the free size";
    count = 77;
    Receive(buf, 1024, &count);
    EXPECT_EQ(count, 3u);

    // This copy is taken before the null-pointer calls below, whose preset of 5 would otherwise
    // raise the non-zero count.
    EngineCounters c = m_record.Counters();
    EXPECT_EQ(c.receivePresetNonZero, 2u) << "the 0xDEADBEEF and the 77";
    EXPECT_EQ(c.receiveMinFree, 2u);

    // Null pointers are flagged, not followed.
    Send(5, nullptr);
    // The non-zero preset proves that the count is set to 0 even when the buffer pointer is null.
    count = 5;
    Receive(nullptr, 10, &count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(m_record.Counters().nullPointerCalls, 2u);
}

TEST_F(TestEngine, SettingsAreReadAgainAtInitializeDLL) {
    Load();
    SendBytes(Pattern(4, 0));
    EXPECT_EQ(Drain(), Bytes{}) << "no reply set at load";
    ScopedEnv echo(kEnvSendReply, L"echo");
    // The variable was set after the load, so without this call the engine would go on giving no
    // reply.
    Init(1);
    SendBytes(Pattern(4, 0));
    EXPECT_EQ(Drain(), Pattern(4, 0));
}

TEST_F(TestEngine, SpoolFileReceivesEveryPayload) {
    gxtest::TempDir dir(L"gxspool");
    std::wstring spool = dir.File(L"job.prn");
    ScopedEnv env(kEnvSpool, spool.c_str());
    Load();
    Init(1);
    Open();
    SendBytes(Pattern(100, 1));
    SendBytes(Pattern(kMaxFramePayload, 2));
    Close();
    Final();
    Bytes got;
    ASSERT_TRUE(gxtest::ReadFileBytes(spool, got));
    Bytes want = Pattern(100, 1), second = Pattern(kMaxFramePayload, 2);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(got, want);
}

TEST_F(TestEngine, CountOnlyKeepsCountersAndAFullArrayKeepsCounting) {
    {
        ScopedEnv countOnly(kEnvCountOnly, L"1");
        Load();
        for (int i = 0; i < 10; ++i) SendBytes(Pattern(8, static_cast<unsigned char>(i)));
        EngineCounters c = m_record.Counters();
        EXPECT_EQ(c.countOnly, 1u);
        EXPECT_EQ(c.entryCount, 0u);
        EXPECT_EQ(c.calls[kCallSend], 10u);
        EXPECT_EQ(c.sendBytes, 80u);
        // Without this, the next Load would only raise the library's reference count and record no
        // attach. It also comes before the Reset, which then wipes the counts of this first run.
        Unload();
    }
    m_record.Reset();
    Load();  // attach is entry 1
    Bytes b = Pattern(3, 0);
    for (uint32_t i = 0; i < kEntryCapacity + 9; ++i) SendBytes(b);
    EngineCounters c = m_record.Counters();
    EXPECT_EQ(c.entryCount, kEntryCapacity);
    // One attach and kEntryCapacity + 9 sends want kEntryCapacity + 10 entries, so the last 10
    // find no room. The counters below still include them.
    EXPECT_EQ(c.entriesLost, 10u);
    EXPECT_EQ(c.calls[kCallSend], kEntryCapacity + 9u);
    EXPECT_EQ(c.sendBytes, 3ull * (kEntryCapacity + 9));
}

// The null mode of the benchmarks: SendDLL only counts, even with a reply,
// a spool file and entries asked for.
TEST_F(TestEngine, NullModeOnlyCountsSends) {
    gxtest::TempDir dir(L"gxnull");
    std::wstring spool = dir.File(L"job.prn");
    ScopedEnv null(kEnvNull, L"1");
    ScopedEnv echo(kEnvSendReply, L"echo");
    ScopedEnv env(kEnvSpool, spool.c_str());
    Load();
    Init(1);
    Open();
    SendBytes(Pattern(100, 1));
    SendBytes(Pattern(kMaxFramePayload, 2));
    SendBytes(Bytes());
    EXPECT_EQ(Drain(), Bytes{});
    Close();
    Final();

    EngineCounters c = m_record.Counters();
    EXPECT_EQ(c.calls[kCallSend], 3u);
    EXPECT_EQ(c.sendBytes, 100u + kMaxFramePayload);
    EXPECT_EQ(c.sendMaxLength, kMaxFramePayload);
    EXPECT_EQ(c.sendChecksum, 0u);
    EXPECT_TRUE(m_record.Calls(kCallSend).empty());
    EXPECT_EQ(m_record.Calls(kCallOpen).size(), 1u) << "other calls keep their entries";
    EXPECT_EQ(GetFileAttributesW(spool.c_str()), INVALID_FILE_ATTRIBUTES);
}

// An engine in another process writes to the block named by the inherited
// variable; the reader here sees its load and unload.
// The two misbehaviours that stop and transfer tests lean on: a SendDLL that
// stays away for a while and records its return, and a ReceiveDLL that never
// runs dry.
TEST_F(TestEngine, DelayedSendRecordsItsReturnAndEndlessReceiveFillsEveryBuffer) {
    ScopedEnv delay(kEnvSendDelayMs, L"30");
    ScopedEnv endless(kEnvReceiveEndless, L"1");
    Load();
    Init(1);
    Open();
    SendBytes(Pattern(5, 1));
    std::vector<EngineCall> calls = m_record.Calls();
    // Guards the index below, since size() - 2 would wrap around on a shorter list.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(kCallSend, calls[calls.size() - 2].kind);
    EXPECT_EQ(kCallSendReturn, calls.back().kind);
    EXPECT_EQ(5u, calls.back().length);

    unsigned char buf[1024];
    uint64_t offset = 0;
    // The pattern runs on across calls: the three buffers start at offsets 0, 1024 and 1040, and
    // the total is 1041. Receive is called directly because Drain waits for an empty answer that
    // never comes here.
    for (DWORD freeSize : {1024u, 16u, 1u}) {
        DWORD count = 0;
        Receive(buf, freeSize, &count);
        ASSERT_EQ(freeSize, count);
        for (DWORD i = 0; i < count; ++i) ASSERT_EQ(PatternByte(offset + i), buf[i]) << "byte " << offset + i;
        offset += count;
    }
    EXPECT_EQ(offset, m_record.Counters().receiveBytes);
    Final();
}

TEST_F(TestEngine, RecordIsReadableFromAnotherProcess) {
    std::wstring name = gxtest::UniqueName(L"GXTestEngineRecord.shared");
    CEngineRecord shared;
    ASSERT_TRUE(shared.Open(name));
    // Must be set before CreateProcessW, as the child gets a copy of the environment at that
    // moment.
    ScopedEnv env(kEnvRecord, name.c_str());

    gxtest::TempDir dir(L"gxrecord");
    std::wstring exe = gxtest::ExeDir() + L"\\bridge_engine_host.exe";
    std::wstring cmd = L"\"" + exe + L"\" \"" + dir.File(L"result.txt") + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The command line is passed as a writable buffer because CreateProcessW may modify it in
    // place.
    ASSERT_TRUE(CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, gxtest::ExeDir().c_str(),
                               &si, &pi));
    CKernelHandle process(pi.hProcess), thread(pi.hThread);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    // Starts as a failure value, so a failed GetExitCodeProcess cannot pass for success.
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    EXPECT_EQ(code, 0u);

    std::vector<EngineCall> calls = shared.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, kCallAttach);
    EXPECT_EQ(calls[1].kind, kCallDetach);
    EXPECT_EQ(calls[0].processId, pi.dwProcessId);
    EXPECT_EQ(calls[1].value, 0) << "unloaded by the engine thread, not at process end";
    EXPECT_EQ(m_record.Count(kCallAttach), 0u) << "the default block of this process is untouched";
}

TEST(TestEngineVariants, EachLacksExactlyOneExport) {
    const char* exports[] = {"InitializeDLL", "OpenDLL", "SendDLL", "ReceiveDLL", "CloseDLL", "FinalizeDLL"};
    for (const char* missing : exports) {
        SCOPED_TRACE(missing);
        std::wstring wmissing(missing, missing + strlen(missing));
        // This flag maps the library without running its entry point or loading its imports; the
        // export table can still be searched.
        HMODULE h = LoadLibraryExW(gxtest::EngineVariantPath(wmissing).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
        ASSERT_NE(h, nullptr);
        // Compares two truths, so it fails both when the named export is present and when another
        // one is absent.
        for (const char* e : exports) EXPECT_EQ(GetProcAddress(h, e) == nullptr, strcmp(e, missing) == 0) << e;
        FreeLibrary(h);
    }
}

}  // namespace
