// Faulty engines: one that blocks in SendDLL, one whose ReceiveDLL reports
// more than it copied, one that never runs dry, one slow to load, one slow to
// initialise, one that quits its own message loop.
#include "bridge/Transfer.h"
#include "tests/reliability/Host.h"
#include "tests/reliability/Scenarios.h"

namespace rel {

using namespace gxengine;

namespace {

// The sequence number of the first call of that kind in the record, 0 when none.
uint64_t FirstSequence(EngineUnderTest& engine, EngineCallKind kind) {
    for (const EngineCall& c : engine.Record().Calls())
        if (c.kind == kind) return c.sequence;
    return 0;
}


// OPEN and one data frame; true once the engine is inside SendDLL.
bool SendOneFrame(Scenario& sc, EngineUnderTest& engine, HostPipe& host, const std::wstring& pipe, Rng& rng) {
    if (!CHECK(sc, host.Connect(pipe), "connect (%lu)", host.LastError())) return false;
    ++sc.Fig().connections;
    Job j;
    j.Open().RandomData(rng, 100);
    uint64_t before = engine.Count(kCallSend);
    if (!CHECK(sc, host.Write(j.Stream()), "write (%lu)", host.LastError())) return false;
    return CHECK(sc, WaitUntil([&] { return engine.Count(kCallSend) > before; }, kStepMs), "no SendDLL call");
}

}  // namespace

// ---- 7a. SendDLL that blocks ------------------------------------------------------------------------

void ScenarioEngineSendBlocks(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    const std::wstring pipe = UniquePipe("sendblock");
    sc.SampleStart();

    // Within the stop's limit: the stop waits for SendDLL to come back.
    {
        sc.Step("SendDLL blocks 3 s");
        EngineUnderTest::Set(kEnvSendDelayMs, 3000);
        engine.Reset();
        REQUIRE(sc, dll.EntryOk(pipe), "entry");
        HostPipe host;
        if (SendOneFrame(sc, engine, host, pipe, rng)) {
            Outcome o = dll.Stop(pipe);
            CHECK(sc, o.result == TRUE && o.error == 0, "stop returned %d, error %lu", o.result, o.error);
            CHECK(sc, o.ms <= kStopLimitMs, "stop took %lu ms", o.ms);
            uint64_t back = FirstSequence(engine, kCallSendReturn), fin = FirstSequence(engine, kCallFinalize),
                     detach = FirstSequence(engine, kCallDetach);
            CHECK(sc, back && fin && detach && back < fin && fin < detach,
                  "SendDLL came back (#%llu), then FinalizeDLL (#%llu), then the unload (#%llu)",
                  static_cast<unsigned long long>(back), static_cast<unsigned long long>(fin),
                  static_cast<unsigned long long>(detach));
            sc.Note("SendDLL blocking 3 s: the stop waited %lu ms and returned 1", o.ms);
        }
    }
    sc.SampleMiddle();

    // Past the stop's limit: the server thread is ended by force.
    {
        sc.Step("SendDLL blocks past the stop's limit");
        EngineUnderTest::Set(kEnvSendDelayMs, 15000);
        engine.Reset();
        REQUIRE(sc, dll.EntryOk(pipe), "entry");
        HostPipe host;
        if (SendOneFrame(sc, engine, host, pipe, rng)) {
            // The forced server stage makes the stop a failure, although the
            // engine stage after it ended in time.
            Outcome o = dll.Stop(pipe);
            CHECK(sc, o.result == FALSE && o.error == ERROR_TIMEOUT, "stop returned %d, error %lu", o.result, o.error);
            CHECK(sc, o.ms <= kForcedStopLimitMs, "stop took %lu ms (limit %lu)", o.ms, kForcedStopLimitMs);
            CHECK(sc, engine.Count(kCallSendReturn) == 0, "the forced SendDLL came back");
            // Limits set on purpose: a forced server thread stays counted as
            // running, so this process cannot start the bridge again; its pipe
            // instance is never closed, so the host is not told either.
            Outcome again = dll.Entry(pipe);
            CHECK(sc, again.result == FALSE && again.error == ERROR_TOO_MANY_OPEN_FILES,
                  "entry after the forced stop returned %d, error %lu", again.result, again.error);
            bool broken = host.WaitBroken(500);
            sc.Note("SendDLL blocking 15 s: the stop forced the server thread after %lu ms and returned %d with "
                    "error %lu; later entries in this load fail with %lu; the host's pipe %s",
                    o.ms, o.result, o.error, again.error, broken ? "broke" : "stays open without a server");
        }
    }

    // A fresh load of the DLL serves again.
    sc.Step("reload");
    dll.Unload();
    EngineUnderTest::Set(kEnvSendDelayMs, nullptr);
    REQUIRE(sc, dll.Load(), "GXClnRD.dll not loaded again (error %lu)", GetLastError());
    const std::wstring fresh = UniquePipe("sendblock.fresh");
    ServesAJob(sc, dll, engine, fresh, rng, 200000, "job after the reload");
    Outcome old = dll.Entry(pipe);
    sc.Note("entry on the forced pipe's name after the reload: %d, error %lu", old.result, old.error);
    if (old.result) dll.Stop(pipe);
    sc.SampleEnd();
}

// ---- 7b. ReceiveDLL that reports more than it copied ----------------------------------------------------

namespace {

// What the host must get from one connection, replayed from the record on a
// model of the connection's gather buffer (zeroed once, at the connection's
// start; each transfer gathers from its start, so an answer with free size L
// lands at kGatherSize - L). Each ReceiveDLL that handed out bytes copied the
// pattern, numbered on, to its place; a count it reported within its free
// size sends that many bytes from there: what it copied, then what earlier
// answers left behind, or zeros. A count beyond its free size sends nothing
// of that answer.
Bytes ExpectedFromRecord(EngineUnderTest& engine, DWORD extra) {
    Bytes out;
    Bytes gather(kGatherSize, 0);
    uint64_t offset = 0;
    for (const EngineCall& c : engine.Record().Calls()) {
        if (c.kind != kCallReceive || c.count == 0 || c.length > kGatherSize) continue;
        const size_t at = kGatherSize - c.length;
        for (uint32_t i = 0; i < c.count; ++i) gather[at + i] = PatternByte(offset + i);
        offset += c.count;
        uint64_t reported = static_cast<uint64_t>(c.count) + extra;
        if (reported > c.length) continue;
        out.insert(out.end(), gather.begin() + at, gather.begin() + at + static_cast<size_t>(reported));
    }
    return out;
}

}  // namespace

void ScenarioEngineReceiveExtra(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    const std::wstring pipe = UniquePipe("extra");
    sc.SampleStart();
    struct Round {
        DWORD pattern, extra;
    };
    const Round rounds[] = {{3000, 100}, {5000, 2000}, {1, 70000}, {Opt().shortRun ? 20000u : 200000u, 7}};
    for (const Round& r : rounds) {
        sc.Step("%lu bytes of output, %lu reported extra", r.pattern, r.extra);
        EngineUnderTest::Set(kEnvOpenPattern, r.pattern);
        EngineUnderTest::Set(kEnvReceiveExtra, r.extra);
        REQUIRE(sc, dll.EntryOk(pipe), "entry");
        engine.Reset();
        HostPipe host;
        REQUIRE(sc, host.Connect(pipe), "connect (%lu)", host.LastError());
        ++sc.Fig().connections;
        REQUIRE(sc, host.Write(kOpenHeader, 2), "OPEN");
        // All output handed out, and as much came to the host as the record says.
        Bytes want;
        bool all = WaitUntil(
            [&] {
                EngineCounters c = engine.Counters();
                if (c.calls[kCallOpen] == 0 || c.pendingBytes != 0) return false;
                want = ExpectedFromRecord(engine, r.extra);
                return host.Received() >= want.size();
            },
            kStepMs + r.pattern / 8, 20);
        Bytes got = host.Copy();
        CHECK(sc, all, "the host got %zu bytes, the record accounts for %zu", got.size(), want.size());
        CHECK(sc, got == want, "the host got bytes the engine did not write (%zu bytes, expected %zu)", got.size(),
              want.size());
        sc.Fig().bytesToHost += got.size();
        Bytes close = {kCloseHeader[0], kCloseHeader[1], kSyncHeader[0], kSyncHeader[1]};
        CHECK(sc, host.Write(close) && host.WaitReceived(got.size() + 1), "no acknowledgement");
        host.Close();
        CHECK(sc, dll.StopOk(pipe), "stop");
    }
    sc.SampleMiddle();
    EngineUnderTest::Set(kEnvOpenPattern, nullptr);
    EngineUnderTest::Set(kEnvReceiveExtra, nullptr);
    ServesAJob(sc, dll, engine, pipe, rng, 200000, "job with a sound engine");
    sc.SampleEnd();
    sc.Note("the bridge sends what the engine copied and, for what it only reported, bytes earlier answers left or zeros; nothing of an answer beyond its room");
}

// ---- 7c. ReceiveDLL that never runs dry -------------------------------------------------------------------

void ScenarioEngineEndless(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    EngineUnderTest::Set(kEnvReceiveEndless, L"1");
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    const std::wstring pipe = UniquePipe("endless");
    sc.SampleStart();
    REQUIRE(sc, dll.EntryOk(pipe), "entry");

    sc.Step("output flows");
    HostPipe host;
    REQUIRE(sc, host.Connect(pipe), "connect (%lu)", host.LastError());
    ++sc.Fig().connections;
    REQUIRE(sc, host.Write(kOpenHeader, 2), "OPEN");
    const uint64_t target = Opt().shortRun ? 16384 : 10ull * Opt().soakSeconds * 1024 / 2;
    DWORD t = GetTickCount();
    CHECK(sc, host.WaitReceived(target, kStepMs + static_cast<DWORD>(target / 5)), "only %llu bytes of output",
          static_cast<unsigned long long>(host.Received()));
    DWORD ms = Elapsed(t);
    uint64_t flowed = host.Received();
    sc.Note("engine output to the host: %llu bytes in %lu ms, %.1f KB/s (the transfer pauses 1 ms per 10 bytes)",
            static_cast<unsigned long long>(flowed), ms, ms ? flowed / 1.0 / ms : 0.0);
    sc.SampleMiddle();

    // CLOSE ends the flow: what was written before it reaches the host, what
    // the engine hands out afterwards is dropped; SYNC is answered.
    sc.Step("CLOSE and SYNC while the engine never runs dry");
    REQUIRE(sc, host.Write(kCloseHeader, 2), "CLOSE");
    CHECK(sc, WaitUntil([&] { return engine.Count(kCallClose) >= 1; }, kStepMs), "no CloseDLL");
    uint64_t closeSeq = FirstSequence(engine, kCallClose);
    uint64_t delivered = 0;
    for (const EngineCall& c : engine.Record().Calls())
        if (c.kind == kCallReceive && c.sequence < closeSeq) delivered += c.count;
    CHECK(sc, host.WaitReceived(delivered), "%llu of %llu bytes before CLOSE came",
          static_cast<unsigned long long>(host.Received()), static_cast<unsigned long long>(delivered));
    REQUIRE(sc, host.Write(kSyncHeader, 2), "SYNC");
    CHECK(sc, host.WaitReceived(delivered + 1), "no acknowledgement");
    Bytes got = host.Copy();
    CHECK(sc, got.size() == delivered + 1 && got.back() == kSyncAcknowledge, "%zu bytes, expected %llu and the acknowledgement",
          got.size(), static_cast<unsigned long long>(delivered));
    got.pop_back();
    CHECK(sc, IsPatternPrefix(got), "bytes that are not the engine's output in order");
    sc.Fig().bytesToHost += got.size();
    host.Close();

    sc.Step("stop while output flows");
    HostPipe second;
    REQUIRE(sc, second.Connect(pipe), "connect (%lu)", second.LastError());
    ++sc.Fig().connections;
    uint64_t offset = engine.Counters().receiveBytes;  // the pattern numbers on
    REQUIRE(sc, second.Write(kOpenHeader, 2), "OPEN");
    CHECK(sc, second.WaitReceived(4096, 20000), "no output on the second connection");
    Outcome o = dll.Stop(pipe);
    CHECK(sc, o.result == TRUE && o.error == 0, "stop returned %d, error %lu", o.result, o.error);
    CHECK(sc, o.ms <= kStopLimitMs, "stop took %lu ms", o.ms);
    second.WaitBroken();
    got = second.Copy();
    CHECK(sc, IsPatternPrefix(got, offset), "the second connection got bytes that are not the engine's output");
    sc.Fig().bytesToHost += got.size();
    sc.Note("stop while the endless engine's output flows: %lu ms", o.ms);

    EngineUnderTest::Set(kEnvReceiveEndless, nullptr);
    ServesAJob(sc, dll, engine, pipe, rng, 200000, "job with a sound engine");
    sc.SampleEnd();
}

// ---- 7d. An engine slow to load ---------------------------------------------------------------------------

void ScenarioEngineSlowLoad(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    const std::wstring pipe = UniquePipe("slowload");
    sc.SampleStart();

    sc.Step("load takes 2 s");
    EngineUnderTest::Set(kEnvLoadDelayMs, 2000);
    Outcome e = dll.Entry(pipe);
    CHECK(sc, e.result == TRUE && e.error == 0 && e.ms >= 2000 && e.ms <= kEntryLimitMs,
          "entry with a 2 s load returned %d, error %lu after %lu ms", e.result, e.error, e.ms);
    SyncAnswers(sc, pipe);
    CHECK(sc, dll.StopOk(pipe), "stop");
    sc.Note("engine load of 2 s: entry returned 1 after %lu ms", e.ms);
    sc.SampleMiddle();

    // Longer than the entry waits for it: the entry fails, the stop waits for
    // the load to end and unloads the engine again.
    sc.Step("load takes 12 s");
    EngineUnderTest::Set(kEnvLoadDelayMs, 12000);
    e = dll.Entry(pipe);
    CHECK(sc, e.result == FALSE && e.error == ERROR_TIMEOUT && e.ms <= kEntryLimitMs,
          "entry with a 12 s load returned %d, error %lu after %lu ms", e.result, e.error, e.ms);
    Outcome s = dll.Stop(pipe);
    CHECK(sc, s.result == TRUE && s.error == 0 && s.ms <= kStopLimitMs, "stop returned %d, error %lu after %lu ms",
          s.result, s.error, s.ms);
    CHECK(sc, engine.Count(kCallAttach) == engine.Count(kCallDetach), "the slow engine stayed loaded");
    sc.Note("engine load of 12 s: entry failed with ERROR_TIMEOUT after %lu ms, the stop waited %lu ms for the load",
            e.ms, s.ms);

    sc.Step("normal load");
    EngineUnderTest::Set(kEnvLoadDelayMs, nullptr);
    ServesAJob(sc, dll, engine, pipe, rng, 200000, "job after the slow loads");
    sc.SampleEnd();
}

// ---- 7d'. An engine slow to initialise ----------------------------------------------------------------------

void ScenarioEngineSlowInit(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    const std::wstring pipe = UniquePipe("slowinit");
    sc.SampleStart();

    // InitializeDLL longer than the entry waits for the pipe: the entry
    // fails, the server listens later all the same, and a stop ends it.
    sc.Step("InitializeDLL takes 12 s");
    EngineUnderTest::Set(kEnvInitDelayMs, 12000);
    Outcome e = dll.Entry(pipe);
    CHECK(sc, e.result == FALSE && e.error == ERROR_TIMEOUT && e.ms <= kEntryLimitMs,
          "entry with a 12 s InitializeDLL returned %d, error %lu after %lu ms", e.result, e.error, e.ms);
    bool listens = WaitUntil([&] { return PipeExists(pipe); }, kStepMs, 20);
    CHECK(sc, listens, "the late server never listened");
    if (listens) SyncAnswers(sc, pipe);
    Outcome again = dll.Entry(pipe);
    CHECK(sc, again.result == FALSE && again.error == ERROR_TOO_MANY_OPEN_FILES,
          "entry while the late server runs returned %d, error %lu", again.result, again.error);
    sc.SampleMiddle();
    Outcome s = dll.Stop(pipe);
    CHECK(sc, s.result == TRUE && s.error == 0 && s.ms <= kStopLimitMs, "stop returned %d, error %lu after %lu ms",
          s.result, s.error, s.ms);
    sc.Note("InitializeDLL of 12 s: entry failed with ERROR_TIMEOUT after %lu ms; the server listened later and "
            "served; the stop took %lu ms",
            e.ms, s.ms);

    sc.Step("normal start");
    EngineUnderTest::Set(kEnvInitDelayMs, nullptr);
    ServesAJob(sc, dll, engine, pipe, rng, 200000, "job after the slow start");
    EngineCounters c = engine.Counters();
    CHECK(sc, c.calls[kCallInitialize] == c.calls[kCallFinalize], "InitializeDLL %llu, FinalizeDLL %llu",
          static_cast<unsigned long long>(c.calls[kCallInitialize]),
          static_cast<unsigned long long>(c.calls[kCallFinalize]));
    sc.SampleEnd();
}

// ---- 7e. An engine that quits its own message loop ------------------------------------------------------------

void ScenarioEngineQuits(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    EngineUnderTest::Set(kEnvQuitOnOpen, L"1");
    SetReply(Reply::Echo);
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    const std::wstring pipe = UniquePipe("quits");
    sc.SampleStart();
    REQUIRE(sc, dll.EntryOk(pipe), "entry");
    const int jobs = Opt().shortRun ? 5 : 50;
    for (int i = 0; i < jobs; ++i) {
        sc.Step("job %d", i);
        RunExactJob(sc, engine, pipe, rng, 1500, 100, "job after the engine's own WM_QUIT", Reply::Echo);
        CHECK(sc, engine.Count(kCallDetach) == 0, "the engine was unloaded while the server ran");
        if (i == jobs / 2) sc.SampleMiddle();
    }
    sc.Step("stop");
    dll.StopOk(pipe);
    uint64_t fin = FirstSequence(engine, kCallFinalize), detach = FirstSequence(engine, kCallDetach);
    CHECK(sc, fin && detach && fin < detach, "FinalizeDLL (#%llu) before the unload (#%llu)",
          static_cast<unsigned long long>(fin), static_cast<unsigned long long>(detach));
    sc.SampleEnd();
    sc.Note("%d OPENs, each followed by the engine's own WM_QUIT: the engine stayed loaded until the stop", jobs);
}

}  // namespace rel
