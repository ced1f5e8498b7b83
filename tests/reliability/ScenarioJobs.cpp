// Scenarios of print jobs: many cycles over many connections, one large job
// in random chunks, disconnects at every kind of cut point, and the long
// soak of start, job, SYNC and stop.
#include <algorithm>

#include "tests/reliability/Host.h"
#include "tests/reliability/Scenarios.h"

namespace rel {

using namespace gxengine;

namespace {

// The engine has taken in everything the model says, or the wait ran out.
bool WaitEngineReached(EngineUnderTest& engine, const EngineUnderTest::Mark& mark, const Job& model) {
    // The counts are differences against the mark, so calls from earlier connections do not
    // matter. Using >= ends the wait even if the engine got too many calls; an exact comparison is
    // left to CheckJobExact, which the callers run afterwards.
    return WaitUntil(
        [&] {
            // One snapshot per poll, so the three comparisons look at the same set of counters.
            EngineCounters c = engine.Counters();
            return c.calls[kCallSend] - mark.counters.calls[kCallSend] >= model.Sends().size() &&
                   c.calls[kCallOpen] - mark.counters.calls[kCallOpen] >= model.Opens() &&
                   c.calls[kCallClose] - mark.counters.calls[kCallClose] >= model.Closes();
        },
        kStepMs);
}

}  // namespace

// The complete frames of a well-formed stream up to `cut`, as the bridge
// reads them: after a SYNC, 0x80 filler bytes are skipped.
Job CompleteFrames(const Bytes& stream, size_t cut) {
    // `cut` must not exceed stream.size(), since it is the only bound on the reads below. Anything
    // that begins before the cut but does not end there is left out of the model. With a cut of 0
    // the model stays empty.
    Job model;
    size_t pos = 0;
    bool sync = false;
    for (;;) {
        if (sync) {
            // Filler may run right up to the cut. The loop then clears `sync` and ends at the
            // header check, with the SYNC already counted.
            if (pos < cut && stream[pos] == kSyncByte) {
                ++pos;
                continue;
            }
            sync = false;
        }
        if (pos + kFrameHeaderSize > cut) break;
        uint16_t h = HeaderValue(stream[pos], stream[pos + 1]);
        // Control codes share the two header bytes with payload lengths, so they have to be sorted
        // out before `h` is used as a length. A control code other than the three below is stepped
        // over without changing the model.
        if (IsControlCode(h)) {
            if (h == GXCHANNEL_TYPE_OPEN) model.Open();
            if (h == GXCHANNEL_TYPE_CLOSE) model.Close();
            if (h == GXCHANNEL_TYPE_SYNC) {
                model.Sync();
                sync = true;
            }
            pos += 2;
            continue;
        }
        // A frame whose payload is cut adds nothing. For example, OPEN takes 2 bytes and a 50-byte
        // frame 52, so the next header is at 54; with 20000 payload bytes it would end at 20056,
        // and a cut at 10056 stops here with one data frame in the model.
        if (pos + 2 + h > cut) break;
        model.Data(stream.data() + pos + 2, h);
        pos += 2 + h;
    }
    return model;
}

// ---- 1. Many OPEN/data/CLOSE cycles over many connections ---------------------------------------

void ScenarioCycles(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    SetReply(Reply::Echo);
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    const std::wstring pipe = UniquePipe("cycles");
    sc.SampleStart();
    sc.Step("entry");
    REQUIRE(sc, dll.EntryOk(pipe), "entry");

    const DWORD runMs = RunMs(3000);
    const DWORD start = GetTickCount();
    uint64_t cycles = 0, dropped = 0, frames = 0;
    bool middle = false;
    // At least 12 connections run even when the time is already up, so the four endings forced for
    // c = 0 to 3 are covered in a short run too.
    for (int c = 0; Elapsed(start) < runMs || c < 12; ++c) {
        if (!middle && Elapsed(start) >= runMs / 2) {
            sc.SampleMiddle();
            middle = true;
        }
        sc.Step("connection %d", c);
        HostPipe host;
        DWORD t = GetTickCount();
        REQUIRE(sc, host.Connect(pipe), "connection %d: connect failed (error %lu)", c, host.LastError());
        sc.Stepped(Elapsed(t));
        ++sc.Fig().connections;
        // Taken after connecting and before the first byte, so the differences checked below
        // belong to this connection alone.
        EngineUnderTest::Mark mark = engine.Take();
        // 0: ends with SYNC; 1: dropped with the channel open; 2: dropped after
        // CLOSE without SYNC; 3: dropped at once.
        const uint32_t ending = c < 4 ? static_cast<uint32_t>(c) : rng.Range(0, 3);
        // With ending 3 nothing is written at all; the job stays empty and the checks below expect
        // no engine calls from it.
        const uint32_t k = ending == 3 ? 0 : rng.Range(1, 6);
        Job job;
        for (uint32_t i = 0; i < k; ++i) {
            // The job collects the stream of the whole connection, while each write sends only the
            // part added since `from`.
            size_t from = job.Stream().size();
            job.Open();
            for (uint32_t f = rng.Range(0, 4); f > 0; --f, ++frames) job.RandomData(rng, rng.Range(0, 100));
            REQUIRE(sc, host.Write(job.Stream().data() + from, job.Stream().size() - from), "write failed (%lu)",
                    host.LastError());
            // Each payload comes back while the channel is open.
            t = GetTickCount();
            // Both sides are totals for the connection, not for this cycle. Waiting here, before
            // CLOSE is written, matters because the echo is expected while the channel is still
            // open.
            CHECK(sc, host.WaitReceived(job.PayloadBytes()), "connection %d: %llu of %llu echoed bytes", c,
                  static_cast<unsigned long long>(host.Received()),
                  static_cast<unsigned long long>(job.PayloadBytes()));
            sc.Stepped(Elapsed(t));
            // Leaves the last channel open in the model as well as on the pipe, and does not count
            // it as a finished cycle.
            if (i + 1 == k && ending == 1) break;
            from = job.Stream().size();
            job.Close();
            REQUIRE(sc, host.Write(job.Stream().data() + from, job.Stream().size() - from), "write failed (%lu)",
                    host.LastError());
            ++cycles;
        }
        if (ending == 0) {
            size_t from = job.Stream().size();
            job.Sync();
            REQUIRE(sc, host.Write(job.Stream().data() + from, job.Stream().size() - from), "write failed (%lu)",
                    host.LastError());
            t = GetTickCount();
            // One byte more than the payloads: the acknowledgement, which must come last. With 150
            // payload bytes sent, 151 are expected back.
            bool acked = host.WaitReceived(job.PayloadBytes() + 1);
            sc.Stepped(Elapsed(t));
            Bytes got = host.Copy();
            CHECK(sc, acked && got.size() == job.PayloadBytes() + 1 && got.back() == kSyncAcknowledge,
                  "connection %d: %zu bytes back, expected %llu and the acknowledgement", c, got.size(),
                  static_cast<unsigned long long>(job.PayloadBytes()));
            // This guard keeps std::equal from reading past the end of `got` when fewer bytes came
            // back than were sent.
            if (got.size() > job.PayloadBytes())
                CHECK(sc, std::equal(job.Payloads().begin(), job.Payloads().end(), got.begin()),
                      "connection %d: echoed bytes differ", c);
        } else {
            // Without a SYNC there is no acknowledgement to wait for, so the engine's own counters
            // tell when the job has arrived. This has to happen before the pipe is closed.
            CHECK(sc, WaitEngineReached(engine, mark, job), "connection %d: the engine did not get the job", c);
            ++dropped;
        }
        sc.Fig().bytesToHost += host.Received();
        host.Close();
        CheckJobExact(sc, engine, mark, job, "connection");
        // Done only after the check, when this connection's mark is no longer needed; the next
        // connection takes a new one.
        if (engine.Counters().entryCount > 3000) engine.Reset();
    }

    sc.Step("after the cycles");
    SyncAnswers(sc, pipe);
    RunExactJob(sc, engine, pipe, rng, 2000, 100, "final job", Reply::Echo);
    sc.Step("stop");
    dll.StopOk(pipe);
    CHECK(sc, engine.Count(kCallFinalize) >= 1, "no FinalizeDLL after the stop");
    sc.SampleEnd();
    sc.Note("%llu OPEN/CLOSE cycles, %llu data frames, %llu connections dropped without handshake",
            static_cast<unsigned long long>(cycles), static_cast<unsigned long long>(frames),
            static_cast<unsigned long long>(dropped));
}

// ---- 2. A large job in random chunks -------------------------------------------------------------

void ScenarioLargeJob(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    const std::wstring pipe = UniquePipe("large");
    sc.SampleStart();
    sc.Step("entry");
    REQUIRE(sc, dll.EntryOk(pipe), "entry");

    const uint64_t size = Opt().shortRun ? (4ull << 20) : (64ull << 20);
    sc.Step("building the job");
    Job job;
    job.Open();
    // The edges first: empty, tiny, the 0x80 low byte, the largest frames.
    for (uint32_t n : {0u, 1u, 2u, 127u, 128u, 255u, 256u, kMaxFramePayload - 1, kMaxFramePayload}) job.RandomData(rng, n);
    while (job.PayloadBytes() < size) {
        uint32_t n = rng.Range(0, kMaxFramePayload);
        // Trims the last frame so that the payload total is exactly `size`: with 1000 bytes left,
        // a draw of 5000 becomes 1000. A draw of 0 adds an empty frame and the loop goes on.
        if (n > size - job.PayloadBytes()) n = static_cast<uint32_t>(size - job.PayloadBytes());
        job.RandomData(rng, n);
    }
    job.Close().Sync();

    sc.Step("writing %llu bytes", static_cast<unsigned long long>(job.Stream().size()));
    HostPipe host;
    REQUIRE(sc, host.Connect(pipe), "connect failed (error %lu)", host.LastError());
    ++sc.Fig().connections;
    EngineUnderTest::Mark mark = engine.Take();
    // The clock runs from the first write to the acknowledgement; building the job and connecting
    // are kept out of the rate.
    DWORD t = GetTickCount();
    REQUIRE(sc, WriteChunked(sc, host, job.Stream(), rng, 1, 65536), "write");
    bool acked = host.WaitReceived(1);
    DWORD ms = Elapsed(t);
    Bytes got = host.Copy();
    CHECK(sc, acked && got.size() == 1 && got[0] == kSyncAcknowledge, "%zu bytes back instead of the acknowledgement",
          got.size());
    host.Close();
    CheckJobExact(sc, engine, mark, job, "large job");
    // Bytes per millisecond divided by 1000 give decimal MB/s, while the size is shown in MiB:
    // 67108864 bytes in 1000 ms print as 64.0 MiB and 67.1 MB/s. A time of 0 ms prints 0.0 instead
    // of dividing by zero.
    sc.Note("%.1f MiB in %zu frames, chunks of 1..65536 bytes: %lu ms, %.1f MB/s", size / 1048576.0,
            job.Sends().size(), ms, ms ? size / 1000.0 / ms : 0.0);
    sc.SampleMiddle();

    // Again with a two-byte status reply to every frame, read as it comes.
    sc.Step("with status replies");
    // The reply mode is changed between a stop and the next entry, not while the bridge is
    // running.
    CHECK(sc, dll.StopOk(pipe), "stop");
    SetReply(Reply::Status);
    REQUIRE(sc, dll.EntryOk(pipe), "entry");
    const uint64_t replied = size / 4;
    t = GetTickCount();
    RunExactJob(sc, engine, pipe, rng, replied, kMaxFramePayload, "job with status replies", Reply::Status);
    // Covers the whole RunExactJob call, so this rate is not directly comparable with the one
    // above.
    ms = Elapsed(t);
    sc.Note("%.1f MiB with a status reply per frame: %lu ms, %.1f MB/s", replied / 1048576.0, ms,
            ms ? replied / 1000.0 / ms : 0.0);
    sc.Step("stop");
    dll.StopOk(pipe);
    sc.SampleEnd();
}

// ---- 3. Disconnects at every kind of cut point ------------------------------------------------------

namespace {

// Writes the stream up to `cut` and lets the engine take in the complete
// frames, disconnects, and checks on the next connection (which the bridge
// accepts only once the cut one has ended) that exactly those frames reached
// the engine; then that connection runs an exact job.
void CutAndResume(Scenario& sc, EngineUnderTest& engine, const std::wstring& pipe, Rng& rng, const char* kind,
                  const Bytes& stream, size_t cut, bool hostReads, Reply reply) {
    sc.Step("cut %s at %zu of %zu", kind, cut, stream.size());
    HostPipe host;
    if (!CHECK(sc, host.Connect(pipe, kStepMs, hostReads), "%s: connect failed (%lu)", kind, host.LastError()))
        return;
    ++sc.Fig().connections;
    // This mark serves until the check after the reconnect, so it must precede the first byte of
    // the cut job.
    EngineUnderTest::Mark mark = engine.Take();
    const Job model = CompleteFrames(stream, cut);
    if (!CHECK(sc, host.Write(stream.data(), cut), "%s: write failed (%lu)", kind, host.LastError())) return;
    CHECK(sc, WaitEngineReached(engine, mark, model), "%s: the engine did not get the complete frames", kind);
    if (hostReads) {
        // Echoed payloads of complete frames plus one acknowledgement per SYNC. For the cut inside
        // a header, that is 50 + 70 = 120 bytes; the 300-byte frame behind the cut counts for
        // nothing.
        uint64_t back = (reply == Reply::Echo ? model.PayloadBytes() : 0) + model.Syncs();
        CHECK(sc, host.WaitReceived(back), "%s: %llu of %llu bytes came back", kind,
              static_cast<unsigned long long>(host.Received()), static_cast<unsigned long long>(back));
    } else {
        // The host does not read here, so the wait makes sure that output really is pending in the
        // pipe when it is closed.
        CHECK(sc, WaitUntil([&] { return host.Available() > 0; }, kStepMs), "%s: no engine output waits", kind);
    }
    host.Close();

    sc.Step("after cut %s", kind);
    HostPipe next;
    DWORD t = GetTickCount();
    if (!CHECK(sc, next.Connect(pipe), "%s: no new connection after the cut (%lu)", kind, next.LastError()))
        return;
    sc.Stepped(Elapsed(t));
    ++sc.Fig().connections;
    // Must come before the next job, whose calls would otherwise be counted against the same mark.
    CheckJobExact(sc, engine, mark, model, kind);
    RunExactJobOn(sc, engine, next, rng, reply == Reply::Echo ? 1500 : 200000,
                  reply == Reply::Echo ? 100 : kMaxFramePayload, "job after the cut", reply);
}

Bytes Filler(size_t n) { return Bytes(n, kSyncByte); }

}  // namespace

// Runs in two passes: hand-built cuts with echoed payloads, then random cuts of larger jobs with
// replies switched off. Each cut goes through CutAndResume, so the bridge has to survive all of
// them within the same entry of its pass.
void ScenarioCuts(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    SetReply(Reply::Echo);
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    const std::wstring pipe = UniquePipe("cuts");
    sc.SampleStart();
    REQUIRE(sc, dll.EntryOk(pipe), "entry");
    int cuts = 0;

    // Each kind of cut point, with echoed payloads.
    {
        Job j;
        j.Open().RandomData(rng, 50).RandomData(rng, 70);
        // One byte of the next header. The offset is taken before the 300-byte frame is appended,
        // because the stream size then marks where that frame begins.
        size_t at = j.Stream().size() + 1;
        j.RandomData(rng, 300);
        CutAndResume(sc, engine, pipe, rng, "inside a header", j.Stream(), at, true, Reply::Echo);
        ++cuts;
    }
    {
        Job j;
        j.Open().RandomData(rng, 50);
        // Skips the 2 header bytes and takes half of the 20000 payload bytes.
        size_t at = j.Stream().size() + 2 + 10000;
        j.RandomData(rng, 20000);
        CutAndResume(sc, engine, pipe, rng, "inside a payload", j.Stream(), at, true, Reply::Echo);
        ++cuts;
    }
    {
        Job j;
        j.Open().RandomData(rng, 50);
        CutAndResume(sc, engine, pipe, rng, "right after OPEN", j.Stream(), 2, true, Reply::Echo);
        ++cuts;
    }
    {
        Job j;
        j.Open().Data(nullptr, 0).Sync();
        // At most 5000 of the 6000 filler bytes are sent, so the cut always lies within the
        // filler. The OPEN behind it is never written and must not reach the engine.
        size_t at = j.Stream().size() + rng.Range(1, 5000);
        Bytes filler = Filler(6000);
        j.Raw(filler.data(), filler.size()).Open();
        CutAndResume(sc, engine, pipe, rng, "inside SYNC filler", j.Stream(), at, true, Reply::Echo);
        ++cuts;
    }
    {
        Job j;
        j.Open();
        // The cut is the full stream, so every frame is complete; what is being interrupted is the
        // echo on its way back.
        for (int i = 0; i < 3; ++i) j.RandomData(rng, kMaxFramePayload);
        CutAndResume(sc, engine, pipe, rng, "with engine output unread", j.Stream(), j.Stream().size(), false,
                     Reply::Echo);
        ++cuts;
    }
    sc.SampleMiddle();

    // Random offsets of a large job, without replies.
    sc.Step("large job cuts");
    CHECK(sc, dll.StopOk(pipe), "stop");
    SetReply(Reply::None);
    REQUIRE(sc, dll.EntryOk(pipe), "entry");
    const int randomCuts = Opt().shortRun ? 4 : 40;
    for (int i = 0; i < randomCuts; ++i) {
        Job j = RandomJob(rng, Opt().shortRun ? (1u << 20) : (8u << 20), 0, kMaxFramePayload, false);
        // Stays between 1 and size - 1, so at least one byte is sent and at least one is held
        // back.
        size_t at = rng.Range(1, static_cast<uint32_t>(j.Stream().size() - 1));
        // Every other cut lands on a frame edge or one byte into a header.
        if (i % 2 == 1) {
            const std::vector<size_t>& ends = j.FrameEnds();
            // The last frame end is left out of the draw because it is no cut; this needs at least
            // two entries. Cuts 1, 5, 9 fall exactly on an edge, cuts 3, 7, 11 one byte after it.
            at = ends[rng.Range(0, static_cast<uint32_t>(ends.size() - 2))] + (i % 4 == 1 ? 0 : 1);
        }
        CutAndResume(sc, engine, pipe, rng, "random offset", j.Stream(), at, true, Reply::None);
        ++cuts;
    }
    sc.Step("stop");
    dll.StopOk(pipe);
    sc.SampleEnd();
    sc.Note("%d cuts, each followed by an exact job on a new connection", cuts);
}

// ---- 5. The soak: entry, job, SYNC, stop --------------------------------------------------------------

void ScenarioSoak(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    // What the stand-in engine itself keeps per load, then the engine held
    // loaded for the whole run, so that the engine thread's loads and
    // unloads in every cycle only count.
    const int probeLoads = Opt().shortRun ? 10 : 100;
    // Measured before `hold` exists, since with the engine held its loads would no longer cost
    // anything.
    const long long engineCost = EngineHold::Cost(probeLoads);
    EngineHold hold;
    REQUIRE(sc, hold.Held(), "GXClnt.dll not loaded (%lu)", GetLastError());
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    const std::wstring pipe = UniquePipe("soak");
    // soakSeconds is used as a number of cycles, not as a time limit: 50 still gives 100 cycles,
    // 3600 gives 3600.
    const int cycles = Opt().shortRun ? 10 : std::max<int>(100, static_cast<int>(Opt().soakSeconds));
    const int middle = cycles / 2;
    for (int i = 1; i <= cycles; ++i) {
        sc.Step("cycle %d entry", i);
        const bool echo = i % 2 == 1;
        SetReply(echo ? Reply::Echo : Reply::None);
        // Leaving the loop early means the end sample is never taken, which the REQUIRE after the
        // loop reports.
        if (!dll.EntryOk(pipe)) break;
        sc.Step("cycle %d job", i);
        RunExactJob(sc, engine, pipe, rng, echo ? 1500 : 256 * 1024, echo ? 100 : kMaxFramePayload, "soak job",
                    echo ? Reply::Echo : Reply::None);
        sc.Step("cycle %d stop", i);
        if (!dll.StopOk(pipe)) break;
        if (engine.Counters().entryCount > 3000) engine.Reset();
        // Sampled after one full cycle, so that what the first entry and stop set up once belongs
        // to the baseline and is not taken for a leak. All three samples follow a stop and so
        // compare like with like.
        if (i == 1) sc.SampleStart();
        if (i == middle) sc.SampleMiddle();
        if (i == cycles) {
            // The threads of the last stop have ended; the snapshot may still list one for a moment.
            long threads = sc.Fig().start.threads;
            // The result is ignored on purpose: if the threads do not go away in time, the thread
            // check below fails with the figures.
            WaitUntil([&] { return MeasureUsage().threads <= threads; }, 2000, 20);
            sc.SampleEnd();
        }
    }
    const Figures& f = sc.Fig();
    REQUIRE(sc, f.haveStart && f.haveEnd, "the soak did not run to its end");
    // Handles may grow by 8 over the whole run, not per cycle: from 210, an end value of 218
    // passes and 219 fails. Threads must match exactly, and private memory must grow by less than
    // 2 MiB.
    CHECK(sc, f.end.handles <= f.start.handles + 8, "handles %ld at cycle 1, %ld at cycle %d", f.start.handles,
          f.end.handles, cycles);
    CHECK(sc, f.end.threads == f.start.threads, "threads %ld at cycle 1, %ld at cycle %d", f.start.threads,
          f.end.threads, cycles);
    CHECK(sc, f.end.privateBytes < f.start.privateBytes + 2 * 1048576, "private memory %zu KiB -> %zu KiB",
          f.start.privateBytes / 1024, f.end.privateBytes / 1024);
    // engineCost is the total in bytes over all probe loads; 1024000 bytes over 100 loads are
    // reported as 10 KiB each, rounded down.
    sc.Note("%d cycles; resources at cycle 1, %d and %d; the engine held loaded (alone it keeps %lld KiB per "
            "load and unload, not counted)",
            cycles, middle, cycles, engineCost / 1024 / probeLoads);
}

}  // namespace rel
