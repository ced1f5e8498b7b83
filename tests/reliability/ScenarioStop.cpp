// Stops under load (a host writing at full speed, engine output that fills
// the pipe with nobody reading, output flowing to a reading host) and host
// threads that call entry and stop at once.
#include <atomic>

#include "bridge/PipeSettings.h"
#include "tests/reliability/Host.h"
#include "tests/reliability/Scenarios.h"

namespace rel {

using namespace gxengine;

namespace {

// The engine received a prefix of the job's payloads, whole frames only, in
// order: as many SendDLL calls as it reports, each the next frame of the job.
void CheckPrefix(Scenario& sc, EngineUnderTest& engine, const EngineUnderTest::Mark& mark, const Job& job,
                 const char* what) {
    // The stop decides how many frames get through, so the engine's own count k sets the length of
    // the prefix to expect.
    EngineCounters after = engine.Counters();
    uint64_t k = after.calls[kCallSend] - mark.counters.calls[kCallSend];
    // Also guards the loop below, which indexes the job's frames up to k.
    if (!CHECK(sc, k <= job.Sends().size(), "%s: %llu SendDLL calls, only %zu frames were written", what,
               static_cast<unsigned long long>(k), job.Sends().size()))
        return;
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < k; ++i) bytes += job.Sends()[i].length;
    CHECK(sc, after.sendBytes - mark.counters.sendBytes == bytes, "%s: %llu bytes for %llu frames, expected %llu",
          what, static_cast<unsigned long long>(after.sendBytes - mark.counters.sendBytes),
          static_cast<unsigned long long>(k), static_cast<unsigned long long>(bytes));
    // The engine's checksum runs on across jobs, so hashing continues from the value at the mark,
    // or from the FNV offset if no byte had been sent by then. When the k frames are all empty,
    // the value must not have changed.
    uint64_t h = mark.counters.sendBytes ? mark.counters.sendChecksum : kFnv64Offset;
    uint64_t expect = bytes ? Fnv1a64(job.Payloads().data(), static_cast<size_t>(bytes), h) : mark.counters.sendChecksum;
    CHECK(sc, after.sendChecksum == expect, "%s: running checksum differs from the first %llu frames", what,
          static_cast<unsigned long long>(k));
    std::vector<EngineCall> all = engine.Record().Calls();
    size_t i = 0;
    // The byte total and the running checksum cannot tell where one frame ends: 30 bytes sent as
    // 20 and 10 instead of 10 and 20 give the same values. So each recorded SendDLL call is
    // compared with its frame by length and checksum; other kinds of calls are passed over.
    for (size_t e = mark.entries; e < all.size(); ++e) {
        if (all[e].kind != kCallSend) continue;
        if (!CHECK(sc, i < job.Sends().size() && all[e].length == job.Sends()[i].length &&
                           all[e].checksum == job.Sends()[i].checksum,
                   "%s: SendDLL call %zu is not frame %zu of the job", what, i, i))
            break;
        ++i;
    }
    sc.Fig().bytesToEngine += bytes;
}


}  // namespace

// ---- 4. GXClientStop under load ------------------------------------------------------------------

void ScenarioStopUnderLoad(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    const std::wstring pipe = UniquePipe("stopload");
    sc.SampleStart();

    // a. The host writes data frames as fast as the pipe takes them.
    {
        sc.Step("stop while the host writes at full speed");
        REQUIRE(sc, dll.EntryOk(pipe), "entry");
        HostPipe host;
        REQUIRE(sc, host.Connect(pipe), "connect (%lu)", host.LastError());
        ++sc.Fig().connections;
        EngineUnderTest::Mark mark = engine.Take();
        Job written;
        written.Open();
        std::atomic<bool> quit{false};
        Rng wrng(rng.Next());
        Worker writer([&] {
            if (!host.Write(written.Stream())) return;
            while (!quit) {
                size_t from = written.Stream().size();
                written.RandomData(wrng, wrng.Range(0, kMaxFramePayload));
                if (!host.Write(written.Stream().data() + from, written.Stream().size() - from)) return;
            }
        });
        CHECK(sc, WaitUntil([&] { return engine.Count(kCallSend) - mark.counters.calls[kCallSend] >= 20; }, kStepMs),
              "the engine got no frames");
        Outcome o = dll.Stop(pipe);
        quit = true;
        CHECK(sc, o.result == TRUE && o.error == 0, "stop under writes returned %d, error %lu", o.result, o.error);
        CHECK(sc, o.ms <= kStopLimitMs, "stop under writes took %lu ms", o.ms);
        CHECK(sc, writer.Join(kStepMs + 1000), "the host's writer did not end after the stop");
        CheckPrefix(sc, engine, mark, written, "frames before the stop");
        sc.Note("stop while the host writes at full speed: %lu ms, %llu frames reached the engine", o.ms,
                static_cast<unsigned long long>(engine.Count(kCallSend) - mark.counters.calls[kCallSend]));
        CHECK(sc, engine.Count(kCallFinalize) == 1, "FinalizeDLL %llu times",
              static_cast<unsigned long long>(engine.Count(kCallFinalize)));
    }
    sc.Step("after the stop under writes");
    ServesAJob(sc, dll, engine, pipe, rng, 300000, "job after the stop");
    sc.SampleMiddle();

    // b. Engine output fills the pipe, nobody reads, and the host goes on writing.
    {
        sc.Step("stop while engine output fills the pipe");
        EngineUnderTest::Set(kEnvReceiveEndless, L"1");
        REQUIRE(sc, dll.EntryOk(pipe), "entry");
        HostPipe host;
        REQUIRE(sc, host.Connect(pipe, kStepMs, false), "connect (%lu)", host.LastError());
        ++sc.Fig().connections;
        REQUIRE(sc, host.Write(kOpenHeader, 2), "OPEN");
        // The pipe's 32 KiB at the bridge's 10 bytes per millisecond: about 3.3 s.
        DWORD t = GetTickCount();
        CHECK(sc, WaitUntil([&] { return host.Available() >= kPipeOutBufferSize; }, 20000, 20),
              "engine output did not fill the pipe (%lu bytes waiting)", host.Available());
        DWORD fillMs = Elapsed(t);
        std::atomic<bool> quit{false};
        std::atomic<int> writes{0};
        Rng wrng(rng.Next());
        Worker writer([&] {
            Job j;
            while (!quit) {
                size_t from = j.Stream().size();
                j.RandomData(wrng, 4096);
                if (!host.Write(j.Stream().data() + from, j.Stream().size() - from, 30000)) return;
                ++writes;
            }
        });
        // The bridge reads no more while its write is pending: the host's
        // writes stop once the pipe's inbound buffer is full too.
        CHECK(sc, WaitUntil([&] { return writes.load() >= 4; }, kStepMs), "the host could not write at all");
        Outcome o = dll.Stop(pipe);
        quit = true;
        CHECK(sc, o.result == TRUE && o.error == 0, "stop with a full pipe returned %d, error %lu", o.result,
              o.error);
        CHECK(sc, o.ms <= kStopLimitMs, "stop with a full pipe took %lu ms", o.ms);
        CHECK(sc, writer.Join(kStepMs + 1000), "the host's writer did not end after the stop");
        host.StartReader();
        host.WaitBroken();
        Bytes got = host.Copy();
        CHECK(sc, IsPatternPrefix(got), "the host got %zu bytes that are not the engine's output in order",
              got.size());
        CHECK(sc, got.size() <= engine.Counters().receiveBytes, "the host got more than the engine handed out");
        sc.Fig().bytesToHost += got.size();
        sc.Note("engine output filled the pipe in %lu ms; stop with nobody reading: %lu ms; %zu bytes left in the "
                "pipe, all the engine's",
                fillMs, o.ms, got.size());
    }

    // c. Engine output flows to a host that reads it.
    {
        sc.Step("stop while engine output flows");
        REQUIRE(sc, dll.EntryOk(pipe), "entry");
        HostPipe host;
        REQUIRE(sc, host.Connect(pipe), "connect (%lu)", host.LastError());
        ++sc.Fig().connections;
        REQUIRE(sc, host.Write(kOpenHeader, 2), "OPEN");
        CHECK(sc, host.WaitReceived(8192, 20000), "only %llu bytes of engine output",
              static_cast<unsigned long long>(host.Received()));
        Outcome o = dll.Stop(pipe);
        CHECK(sc, o.result == TRUE && o.error == 0, "stop while output flows returned %d, error %lu", o.result,
              o.error);
        CHECK(sc, o.ms <= kStopLimitMs, "stop while output flows took %lu ms", o.ms);
        host.WaitBroken();
        Bytes got = host.Copy();
        CHECK(sc, IsPatternPrefix(got), "the host got bytes that are not the engine's output in order");
        sc.Fig().bytesToHost += got.size();
        sc.Note("stop while engine output flows to the host: %lu ms", o.ms);
    }

    sc.Step("clean job at the end");
    EngineUnderTest::Set(kEnvReceiveEndless, nullptr);
    ServesAJob(sc, dll, engine, pipe, rng, 300000, "final job");
    sc.SampleEnd();
}

// ---- 10. Two host threads calling entry and stop at once -------------------------------------------

void ScenarioConcurrency(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    // Held loaded, as in the soak: what the stand-in engine keeps per load is
    // not the bridge's.
    EngineHold hold;
    REQUIRE(sc, hold.Held(), "GXClnt.dll not loaded (%lu)", GetLastError());
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    const std::wstring pipeA = UniquePipe("concA"), pipeB = UniquePipe("concB");
    sc.SampleStart();

    struct Tally {
        std::atomic<uint64_t> entered{0}, refused{0}, entryOther{0}, stopped{0}, stopOther{0};
        std::atomic<uint64_t> hostTries{0}, hostSyncs{0};
        std::atomic<DWORD> firstOtherError{0};
    } tally;
    const DWORD runMs = RunMs(3000);
    const DWORD start = GetTickCount();
    auto caller = [&](int self, uint64_t seed) {
        Rng r(seed);
        while (Elapsed(start) < runMs) {
            // First half: both threads on one name; second half: a name each.
            bool same = Elapsed(start) < runMs / 2;
            const std::wstring& name = (self == 0 || same) ? pipeA : pipeB;
            Outcome e = dll.Entry(name);
            if (e.result == TRUE && e.error == 0) {
                ++tally.entered;
                // Half the time this thread uses its bridge before it stops
                // it, as a host does; the other thread may stop it first.
                if (r.Chance(50)) {
                    HostPipe host;
                    if (host.Connect(name, 200)) {
                        ++tally.hostTries;
                        Bytes msg = {kOpenHeader[0], kOpenHeader[1], kSyncHeader[0], kSyncHeader[1]};
                        if (host.Write(msg, 2000) && host.WaitReceived(1, 2000)) ++tally.hostSyncs;
                    }
                }
            } else if (e.result == FALSE && e.error == ERROR_TOO_MANY_OPEN_FILES) {
                ++tally.refused;
            } else {
                ++tally.entryOther;
                tally.firstOtherError.store(e.error);
            }
            CHECK(sc, e.ms <= kEntryLimitMs, "entry took %lu ms", e.ms);
            if (r.Chance(70)) {
                Outcome s = dll.Stop(name);
                if (s.result == TRUE && s.error == 0)
                    ++tally.stopped;
                else
                    ++tally.stopOther;
                CHECK(sc, s.ms <= kStopLimitMs, "stop took %lu ms", s.ms);
            }
        }
    };
    Worker a([&] { caller(0, rng.Next()); });
    Worker b([&] { caller(1, rng.Next()); });
    Worker h([&] {
        while (Elapsed(start) < runMs) {
            for (const std::wstring* name : {&pipeA, &pipeB}) {
                HostPipe host;
                if (!host.Connect(*name, 30)) continue;
                ++tally.hostTries;
                Bytes msg = {kOpenHeader[0], kOpenHeader[1], kSyncHeader[0], kSyncHeader[1]};
                if (host.Write(msg, 3000) && host.WaitReceived(1, 3000)) ++tally.hostSyncs;
            }
        }
    });
    bool middle = false;
    HANDLE threads[3] = {a.Handle(), b.Handle(), h.Handle()};
    for (;;) {
        sc.Step("threads running, %lu ms", Elapsed(start));
        if (WaitForMultipleObjects(3, threads, TRUE, 1000) == WAIT_OBJECT_0) break;
        if (!middle && Elapsed(start) >= runMs / 2) {
            sc.SampleMiddle();
            middle = true;
        }
        if (!CHECK(sc, Elapsed(start) < runMs + 2 * kForcedStopLimitMs, "the host threads did not end")) break;
    }
    CHECK(sc, tally.entryOther == 0, "%llu entries failed otherwise than with ERROR_TOO_MANY_OPEN_FILES (e.g. %lu)",
          static_cast<unsigned long long>(tally.entryOther.load()), tally.firstOtherError.load());
    CHECK(sc, tally.stopOther == 0, "%llu stops did not return 1 with 0 (a forced stop)",
          static_cast<unsigned long long>(tally.stopOther.load()));
    CHECK(sc, tally.entered > 0, "no entry succeeded");

    sc.Step("usable afterwards");
    CHECK(sc, dll.StopOk(pipeA), "stop of whatever still runs");
    ServesAJob(sc, dll, engine, pipeB, rng, 200000, "job after the threads");
    EngineCounters c = engine.Counters();
    CHECK(sc, c.calls[kCallInitialize] == c.calls[kCallFinalize], "InitializeDLL %llu times, FinalizeDLL %llu",
          static_cast<unsigned long long>(c.calls[kCallInitialize]),
          static_cast<unsigned long long>(c.calls[kCallFinalize]));
    CHECK(sc, c.calls[kCallInitialize] == tally.entered + 1, "InitializeDLL %llu times for %llu successful entries",
          static_cast<unsigned long long>(c.calls[kCallInitialize]),
          static_cast<unsigned long long>(tally.entered + 1));
    sc.SampleEnd();
    sc.Note("%llu entries served, %llu refused with ERROR_TOO_MANY_OPEN_FILES, %llu stops; host: %llu of %llu "
            "connections answered SYNC",
            static_cast<unsigned long long>(tally.entered.load()), static_cast<unsigned long long>(tally.refused.load()),
            static_cast<unsigned long long>(tally.stopped.load()), static_cast<unsigned long long>(tally.hostSyncs.load()),
            static_cast<unsigned long long>(tally.hostTries.load()));
}

}  // namespace rel
