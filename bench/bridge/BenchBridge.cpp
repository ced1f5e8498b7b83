// bench_bridge.exe: the shipped GXClnRD.dll driven as a host drives it, in
// process and in a rundll32.exe child (ClientMode 1), with the test engine
// behind it, against baselines measured in the same process and run: a raw
// overlapped reader with 64 KiB reads (the practical limit of the pipe) and
// the old header-then-payload reads. The host writes its jobs in 64 KiB
// batches. Rounds are interleaved (the readers' order turns each round),
// ratios are paired within a round, and every figure is a median with its
// minimum and maximum. See docs/bench-results.md.
//
//   bench_bridge.exe [--quick] [--rounds N] [--cores LIST] [--out DIR] [--part NAME]...
//
// Parts, run in this order (default: all): entry connect throughput checksum
// jobs rtt reply filler idle. The program pins itself (and so the in-process
// bridge, the baselines and the forked children, which inherit it) to the
// cores of --cores, by default to those Linux lets it use, and reports them.
#include <windows.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/bridge/BenchUtil.h"
#include "bench/bridge/Job.h"
#include "bench/bridge/Output.h"
#include "bench/bridge/Targets.h"

using namespace bench;

namespace {

// The order here is the run order: wmain walks this array and looks each name up in the set of
// chosen parts, so the order of the --part options does not matter and a name given twice runs
// once. It is also the list of names that --part accepts. A name added here needs an entry in the
// titles of RunPart too, since titles.at throws on an unknown key, and a branch there that calls
// the part.
const char* const kAllParts[] = {"entry", "connect", "throughput", "checksum", "jobs", "rtt", "reply", "filler", "idle"};

// The defaults are those of a full run. wmain overwrites some of them for --quick and applies
// --rounds after that, so an explicit count of rounds wins wherever it stands on the command line.
// The parts read this struct and do not change it.
struct Config {
    bool quick = false;
    int rounds = 5;
    double jobSeconds = 0.3;  // each throughput run is sized to take about this long
    // PartRoundTrip divides this by 10 for the warm-up and by its ten slices for each turn, so
    // 1000 gives 100 and 100, and the quick 200 gives 20 and 20. Keep it a multiple of 10 and at
    // least 10: a slice of zero round trips returns an empty list, which the callers take for a
    // failure.
    int roundTrips = 1000;    // per reader and round
    // Must stay above the half second of fast polling, or the idle figure would include the tail
    // of the traffic; the 1000 ms of --quick still does.
    DWORD settleMs = 2000;    // after traffic the loop polls at 1 ms for about half a second
    DWORD idleMs = 4000;
    DWORD fillerBytes = 65536;
    int connections = 500;    // back-to-back connections per reader and round
    std::string cores;        // --cores; empty: the cores Linux allows
    std::vector<uint64_t> jobMiB{1, 16, 256};
    std::set<std::string> parts;
    std::wstring outDir;
};

Config g_Config;
Output g_Out;
// Linux process ids as text, set once in wmain before PinCores and before the first CPU sample,
// which both read them. If either is empty, the report's opening lines say that the CPU figures
// are not available.
std::string g_strOwnPid, g_strServerPid;
// Only incremented, by Fail. Any value but zero makes wmain return 1 after the remaining parts
// have run.
int g_nFailures = 0;

constexpr uint64_t kMiB = 1 << 20;
// Upper limit of the job size that Calibrate settles on, and the size at which it stops growing
// its trial jobs even if they still run too briefly.
constexpr uint64_t kMaxJobBytes = 1ull << 30;
constexpr DWORD kConnectMs = 30000;

// Counts and reports a failure but does not stop anything. The caller has to take the reader out
// of the running itself, which the parts do with their set of broken keys.
void Fail(const std::string& what) {
    ++g_nFailures;
    g_Out.Text("\n**FAILED:** %s\n\n", what.c_str());
}

// ---- CPU -----------------------------------------------------------------------------

struct Cpu {
    // Nanoseconds of CPU time. A single sample means little; the callers subtract two of them.
    int64_t process = 0, server = 0;  // this process (and the forked child), the wineserver
};

// A negative figure from CpuNs means that there is none and is counted as 0, so an unreadable
// process adds nothing. With a target that has a child, the child's time is added to this
// process's, which makes the sum comparable between the two bridges. PartIdle passes null because
// it shows the child in a column of its own.
Cpu SampleCpu(Target* t) {
    Cpu c;
    c.process = std::max<int64_t>(0, CpuNs(g_strOwnPid));
    std::string child = t ? t->ChildPid() : std::string();
    if (!child.empty()) c.process += std::max<int64_t>(0, CpuNs(child));
    c.server = std::max<int64_t>(0, CpuNs(g_strServerPid));
    return c;
}

// ---- targets ----------------------------------------------------------------------

typedef std::vector<std::unique_ptr<Target>> Targets;

// Starts the reader and makes the first host connection, which then stays open for the jobs that
// follow. Failures are reported here, so a caller only has to drop the reader on false.
bool Ready(Target& t) {
    if (!t.Start()) {
        Fail(std::string(t.Label()) + ": start failed (error " + std::to_string(GetLastError()) + ")");
        return false;
    }
    if (!t.host.Connect(t.Pipe(), kConnectMs)) {
        Fail(std::string(t.Label()) + ": the pipe did not accept the host");
        return false;
    }
    return true;
}

// The readers of a part; those that did not start are left out. second: a
// second raw reader beside the first (raw only).
Targets Make(bool raw, bool old, bool bridges, Engine engine, bool reply = false, bool second = false) {
    // Nothing runs yet while this list is filled; the loop below starts the readers in list order.
    // That is why the order of the emplace_back calls matters.
    Targets all;
    if (raw) all.emplace_back(new RawServer(true, reply));
    if (raw && second) all.emplace_back(new RawServer(true, reply, false, true));
    if (old) all.emplace_back(new RawServer(false, reply));
    if (bridges) {
        // The forked bridge first: the in-process engine must not show the
        // window the launcher waits for.
        all.emplace_back(new Bridge(true, engine));
        all.emplace_back(new Bridge(false, engine));
    }
    // Readers that start are moved here. The others stay in the first list and are destroyed with
    // it on return, so a part may get fewer readers than it asked for, or none, and has to check
    // for empty.
    Targets ready;
    for (auto& t : all)
        if (Ready(*t)) ready.push_back(std::move(t));
    // The start order is not the order wanted in the tables, so the list is sorted by key
    // afterwards. A new kind of reader made above needs its key in this map, because order.at
    // throws for a key it does not know.
    std::sort(ready.begin(), ready.end(), [](const std::unique_ptr<Target>& a, const std::unique_ptr<Target>& b) {
        static const std::map<std::string, int> order{{"raw", 0}, {"old", 1}, {"inproc", 2}, {"forked", 3}, {"raw2", 4}};
        return order.at(a->Key()) < order.at(b->Key());
    });
    return ready;
}

// The readers in this round's order: turned by one each round.
std::vector<Target*> Order(const Targets& ts, int round) {
    std::vector<Target*> v;
    // With readers A B C, round 0 gives A B C, round 1 gives B C A and round 2 gives C A B. For an
    // empty list the loop body does not run, so the remainder by zero is not reached. The pointers
    // are borrowed from the list and last only as long as it does.
    for (size_t i = 0; i < ts.size(); ++i) v.push_back(ts[(i + static_cast<size_t>(round)) % ts.size()].get());
    return v;
}

// The readers in the order of sequence `index` of a balanced design: over n
// sequences for an even number n of readers, 2n for an odd one, every reader
// comes right after every other reader equally often (and takes every place
// equally often), so that what the reader before leaves behind weighs on
// every reader alike. The first sequence is 0, 1, n-1, 2, n-2, ...; the next
// ones add 1 to every place; for odd n, the second n are the first n reversed.
std::vector<Target*> BalancedOrder(const Targets& ts, int index) {
    std::vector<Target*> v;
    const size_t n = ts.size();
    // Without this return, n = 0 would make the number of sequences 0 and the next remainder a
    // division by zero.
    if (n == 0) return v;
    const size_t sequences = n % 2 ? 2 * n : n;
    const size_t k = static_cast<size_t>(index) % sequences;
    for (size_t j = 0; j < n; ++j) {
        // Odd places count up from 1 and even ones count down from n. For n = 5 the places are 0,
        // 1, 5 - 1 = 4, 2, 5 - 2 = 3; for n = 4 they are 0, 1, 3, 2.
        size_t place = j == 0 ? 0 : j % 2 ? (j + 1) / 2 : n - j / 2;
        // Adding k turns the whole row: for n = 5 and k = 1 the row 0 1 4 2 3 becomes 1 2 0 3 4. A
        // k of n or more gives the same row as k - n, because of the remainder.
        v.push_back(ts[(place + k) % n].get());
    }
    // Reached only with an odd n, since an even one has just n sequences. For n = 5 and k = 5 the
    // row 0 1 4 2 3 is turned round to 3 2 4 1 0.
    if (k >= n) std::reverse(v.begin(), v.end());
    return v;
}

// ---- one job --------------------------------------------------------------------------

struct JobRun {
    double seconds = 0;
    Cpu cpu;
    bool ok = false;
};

// Sends the job (OPEN, frames, SYNC) in 64 KiB batches and waits for the
// acknowledgement; then checks that the reader got every frame and byte (and
// with a checksumming engine, the right bytes). A run that lost anything is
// a failure, not a figure.
JobRun RunJob(Target& t, const Job& job, bool checksum) {
    // One buffer for all runs, so that no run pays for an allocation while the clock is on. It
    // makes the function unfit for two threads at once; the parts call it one job at a time.
    static std::vector<unsigned char> batch(kBatch);
    // Worked out before the clock starts, so that finding the expected totals, and the checksum
    // where one is wanted, is not charged to the reader.
    const JobTotals& want = TotalsOf(job, checksum);
    // Sets the reader's counters back before the first byte is sent. Later than that, frames of
    // this job could be lost from the count; without it, those of the last job would be added.
    t.ResetReceived();
    JobStream stream(job);
    JobRun run;
    // The CPU samples are taken outside the timed span, one before the clock starts and one after
    // it stops, so that reading them does not lengthen the job's time.
    Cpu c0 = SampleCpu(&t);
    double t0 = Seconds();
    bool ok = true;
    // Fill returns 0 once the stream is used up, and a failed write ends the loop through ok. The
    // time to build a batch is part of the figure, for each reader alike.
    for (size_t n; ok && (n = stream.Fill(batch.data(), kBatch)) != 0;) ok = t.host.Write(batch.data(), DWORD(n));
    unsigned char ack = 0;
    // The SYNC is the last thing in the stream, so its acknowledgement marks the end of the job.
    // After a failed write the read is skipped, which avoids waiting for an answer to a SYNC that
    // was not sent.
    ok = ok && t.host.Read(&ack, 1) && ack == kSyncAcknowledge;
    run.seconds = Seconds() - t0;
    Cpu c1 = SampleCpu(&t);
    run.cpu.process = c1.process - c0.process;
    run.cpu.server = c1.server - c0.server;
    Received got = t.Read();
    // The acknowledgement alone is not enough: frames and payload bytes must match exactly. The
    // checksum is compared only when the caller asked for it and the reader keeps one, so a reader
    // without a checksum passes on its counts.
    run.ok = ok && got.frames == want.frames && got.bytes == want.payloadBytes &&
             (!checksum || !got.hasChecksum || got.checksum == want.checksum);
    if (!run.ok) {
        char b[512];
        snprintf(b, sizeof b,
                 "%s, job %s (%llu frames, %llu bytes): %s; received %llu frames, %llu bytes, checksum %s",
                 t.Label(), job.Name().c_str(), (unsigned long long)want.frames,
                 (unsigned long long)want.payloadBytes, ok ? "acknowledged" : "no acknowledgement",
                 (unsigned long long)got.frames, (unsigned long long)got.bytes,
                 !checksum || !got.hasChecksum ? "not kept" : got.checksum == want.checksum ? "right" : "WRONG");
        Fail(b);
    }
    return run;
}

// A frame size of 0 stands for the mixed job. For a fixed size the bytes are rounded down to whole
// frames, with at least one: 100000 bytes in frames of 4096 become 24 frames, or 98304 bytes. The
// job's real payload is therefore to be read from the Job, not from the bytes asked for.
Job JobOf(uint32_t frame, uint64_t bytes) {
    return frame ? FixedJob(frame, std::max<uint64_t>(1, bytes / frame)) : MixedJob(bytes);
}

// Warms the reader up and sizes its job to take about jobSeconds, so that the
// same table fits a slow reader and a fast one.
bool Calibrate(Target& t, uint32_t frame, bool checksum, Job* out) {
    // The first trial job holds 256 KiB or 64 frames, whichever is more: 4096 frames of 64 bytes,
    // but 64 frames of 32767 bytes, which is about 2 MiB. The mixed job starts at 1 MiB.
    uint64_t bytes = frame ? uint64_t(frame) * std::max<uint64_t>(64, (256 * 1024) / frame) : kMiB;
    for (;;) {
        JobRun r = RunJob(t, JobOf(frame, bytes), checksum);
        if (!r.ok) return false;
        // A run shorter than 50 ms is too brief to scale from, so the job grows eightfold until
        // one takes that long or the size limit is reached. The earlier runs serve as the warm-up.
        if (r.seconds >= 0.05 || bytes >= kMaxJobBytes) {
            // Scales in proportion: 16 MiB in 0.06 s with a goal of 0.3 s gives 80 MiB. The floor
            // under the seconds keeps the division from a zero time.
            double scaled = static_cast<double>(bytes) * g_Config.jobSeconds / std::max(r.seconds, 1e-6);
            // Held between 64 KiB and 1 GiB while still a double, so that the conversion to an
            // integer cannot overflow. *out is set only on this path; after a failed run it keeps
            // what it held.
            bytes = static_cast<uint64_t>(std::min<double>(std::max<double>(scaled, 65536), kMaxJobBytes));
            *out = JobOf(frame, bytes);
            return true;
        }
        bytes *= 8;
    }
}

// ---- part: throughput (null engine) and checksum (checksumming engine) ---------------

const uint32_t kFrameSizes[] = {64, 512, 4096, kMaxFrame, 0};  // 0: the mixed job

// The targets, as ratios paired per round: the null engine in process
// against the raw reader at each fixed frame size, out of process against in
// process.
double TargetVsRaw(uint32_t frame) { return frame ? 0.9 : 0; }
// Frames per second of the forked bridge over those of the bridge in process, taken from the same
// round; at least this much. Judged only for the null engine.
constexpr double kForkedVsInProcTarget = 0.95;
constexpr double kRoundTripVsRawTarget = 1.0;   // SYNC round trip p50, at most
constexpr double kConnectVsAcceptTarget = 0.9;  // back-to-back connections, in process
constexpr double kForkedEntryVsFloorTarget = 1.2;  // forked entry until connect, at most

// Judges the median alone. With no measured values, or with a target of 0 as TargetVsRaw gives for
// the mixed job, the cell stays empty. A target that is not met is only printed: it does not call
// Fail and leaves the exit code as it is.
std::string Verdict(const Summary& s, double target, bool atMost = false) {
    if (!s.n || target <= 0) return "";
    bool met = atMost ? s.median <= target : s.median >= target;
    char b[64];
    snprintf(b, sizeof b, "%s %s: %s", atMost ? "<=" : ">=", Num(target, 2).c_str(), met ? "met" : "not met");
    return b;
}

void PartThroughput(Engine engine) {
    bool checksum = engine != Engine::Null;
    const std::string part = checksum ? "checksum" : "throughput";
    // The old header-then-payload reader takes part only with the null engine. In the checksum
    // part its column therefore has no figures.
    Targets ts = Make(true, !checksum, true, engine);
    if (ts.empty()) return;
    g_Out.Text("Engine: %s. Readers: ", checksum ? "checksumming (every payload byte into FNV-1a 64)"
                                                 : "null (counts frames and bytes, no work per byte)");
    for (auto& t : ts) g_Out.Text("%s%s", t.get() == ts.front().get() ? "" : ", ", t->Label());
    g_Out.Text(".\n");

    // Round 0: warm-up and sizing of each reader's job.
    std::map<std::pair<std::string, uint32_t>, Job> sized;
    // Keys of readers that failed once. A run that broke off may leave the stream in the middle of
    // a job, so such a reader is skipped for the rest of the part instead of being tried at the
    // next frame size.
    std::set<std::string> broken;
    for (uint32_t frame : kFrameSizes)
        for (auto& t : ts)
            if (!broken.count(t->Key()) && !Calibrate(*t, frame, checksum, &sized[{t->Key(), frame}]))
                broken.insert(t->Key());

    // Each round runs every reader twice on half its sized job: in the
    // round's order, then in the reverse order (A B C D D C B A), so that a
    // steady change of the machine's pace within the round weighs on every
    // reader alike.
    std::map<std::pair<std::string, uint32_t>, Job> halves;
    // JobOf rounds to whole frames again and keeps at least one, so two halves may hold a little
    // less than the sized job. The figures below use the totals of the halves, not of the sized
    // job.
    for (auto& entry : sized) halves[entry.first] = JobOf(entry.first.second, std::max<uint64_t>(1, entry.second.payloadBytes / 2));
    // rate[target][frame] per round (frames/s); cpu per frame.
    std::map<std::pair<std::string, uint32_t>, std::vector<double>> fps, mbps, procUs, serverUs;
    std::map<std::pair<std::string, uint32_t>, std::vector<double>> perRound;  // index = round, 0 when failed
    for (int r = 0; r < g_Config.rounds; ++r) {
        for (uint32_t frame : kFrameSizes) {
            std::vector<Target*> order = Order(ts, r), there = order;
            // With four readers the places of each one add up to 9 (1 and 8, 2 and 7, 3 and 6, 4
            // and 5). A drift that grows evenly over the eight runs thus adds the same amount to
            // each reader's sum.
            there.insert(there.end(), order.rbegin(), order.rend());
            // Sums of the two runs of each reader, fresh for each round and frame size. A reader
            // that fails in its second run leaves half a sum here, which is why its figures are
            // held back below by the broken set and not by looking at the sum.
            std::map<std::string, JobRun> both;
            for (Target* t : there) {
                auto key = std::make_pair(std::string(t->Key()), frame);
                if (broken.count(t->Key())) continue;
                JobRun run = RunJob(*t, halves[key], checksum);
                if (!run.ok) {
                    broken.insert(t->Key());
                    continue;
                }
                JobRun& sum = both[t->Key()];
                sum.seconds += run.seconds;
                sum.cpu.process += run.cpu.process;
                sum.cpu.server += run.cpu.server;
            }
            for (Target* t : order) {
                auto key = std::make_pair(std::string(t->Key()), frame);
                // Done before the check for failure, so that each reader has a place for each
                // round and index r means the same round in all the lists. A place left at 0 marks
                // a round without a figure, which the pairing skips.
                perRound[key].resize(g_Config.rounds, 0);
                const Job& js = halves[key];
                JobTotals tot = TotalsOf(js, false);
                // The half job ran twice, so its frames and bytes count double against the summed
                // seconds.
                tot.frames *= 2;
                tot.payloadBytes *= 2;
                const JobRun& run = both[t->Key()];
                bool ok = !broken.count(t->Key());
                // The row is written for a failed reader as well, marked as not ok, so the raw
                // data show the gap. Only after that is the reader skipped, before the division by
                // a time that may be 0.
                g_Out.Run(part, r + 1, EngineName(engine), t->Key(), js.Name(), tot.frames, tot.payloadBytes,
                          run.seconds, run.cpu.process, run.cpu.server, ok);
                if (!ok) continue;
                double f = static_cast<double>(tot.frames) / run.seconds;
                fps[key].push_back(f);
                mbps[key].push_back(static_cast<double>(tot.payloadBytes) / run.seconds / 1e6);
                // Nanoseconds to microseconds, then per frame: 6,000,000 ns over 2000 frames are 3
                // us. For the forked bridge this holds the host and the child together.
                procUs[key].push_back(static_cast<double>(run.cpu.process) / 1e3 / static_cast<double>(tot.frames));
                serverUs[key].push_back(static_cast<double>(run.cpu.server) / 1e3 / static_cast<double>(tot.frames));
                perRound[key][r] = f;
            }
        }
    }
    for (auto& t : ts) t->Stop();

    // Ratios of two readers, paired per round.
    auto paired = [&](const char* a, const char* b, uint32_t frame) {
        std::vector<double> v;
        // The subscript adds an empty list for a reader that did not start, which leads to no
        // ratios rather than an error. Adding the second key does not invalidate the first
        // reference, since elements of a std::map stay where they are.
        const std::vector<double>& x = perRound[{a, frame}];
        const std::vector<double>& y = perRound[{b, frame}];
        // A ratio is formed only from two figures of the same round. If one reader failed in round
        // 3, that round drops out for the pair and the others stay aligned.
        for (size_t i = 0; i < x.size() && i < y.size(); ++i)
            if (x[i] > 0 && y[i] > 0) v.push_back(x[i] / y[i]);
        return v;
    };

    const std::string e = EngineName(engine);
    g_Out.Text("\n| frame | reader | MB/s | frames/s | x raw reader (paired) | CPU us/frame: host + reader | "
               "CPU us/frame: wineserver |\n|---|---|---|---|---|---|---|\n");
    // The data file is optional from here on: each write and the fclose are guarded against a null
    // pointer, and the tables are printed in any case.
    FILE* dat = g_Out.Data(("throughput-" + e + ".dat").c_str());
    int blocks = 0;
    for (auto& t : ts) {
        // One block per reader, titled on its first line; blocks apart by two
        // blank lines. The raw reader has no engine: drawn once, with the null part.
        bool drawn = dat && !(checksum && std::string(t->Key()) == "raw");
        if (drawn)
            fprintf(dat, "%s\"%s%s\" median min max\n", blocks++ ? "\n\n" : "", t->Label(),
                    checksum ? ", checksumming engine" : "");
        for (uint32_t frame : kFrameSizes) {
            auto key = std::make_pair(std::string(t->Key()), frame);
            // The Job with no payload is made only for its Name, which gives the frame size's part
            // of the figure's path. Both loops over the readers build the path in the same way.
            std::string base = part + "/" + t->Key() + "/" + Job{frame, 0}.Name();
            Summary mb = g_Out.Figure(base + "/MBps", "MB/s", mbps[key]);
            g_Out.Figure(base + "/fps", "frames/s", fps[key]);
            // The mixed job has no frame size to stand on the axis, so it gets a figure but no
            // line in the plot data. A reader without results leaves out its line too.
            if (drawn && frame && mb.n) fprintf(dat, "%u %.6g %.6g %.6g\n", frame, mb.median, mb.min, mb.max);
        }
    }
    if (dat) fclose(dat);
    for (uint32_t frame : kFrameSizes) {
        for (auto& t : ts) {
            auto key = std::make_pair(std::string(t->Key()), frame);
            std::string base = part + "/" + t->Key() + "/" + Job{frame, 0}.Name();
            // These two went through Figure in the loop above, so here they are only summarised
            // again for the table. Calling Figure a second time would hand in the same name twice.
            Summary mb = Summarise(mbps[key]), f = Summarise(fps[key]);
            // Left empty for the raw reader, whose ratio to itself would be 1 in every round.
            Summary vsRaw = std::string(t->Key()) == "raw"
                                ? Summary()
                                : g_Out.Figure(base + "/vs-raw", "x", paired(t->Key(), "raw", frame));
            Summary pu = g_Out.Figure(base + "/cpu-process", "us/frame", procUs[key]);
            Summary su = g_Out.Figure(base + "/cpu-wineserver", "us/frame", serverUs[key]);
            g_Out.Text("| %s | %s | %s | %s | %s | %s | %s |\n", Job{frame, 0}.Name().c_str(), t->Label(),
                       Cell(mb).c_str(), Cell(f).c_str(), Cell(vsRaw, 2).c_str(), Cell(pu).c_str(),
                       Cell(su).c_str());
        }
    }

    g_Out.Text("\nRatios, paired per round:\n\n"
               "| frame | in process / raw | target | ClientMode 1 / in process | target | old reads / raw |\n"
               "|---|---|---|---|---|---|\n");
    for (uint32_t frame : kFrameSizes) {
        std::string name = Job{frame, 0}.Name();
        Summary inproc = Summarise(paired("inproc", "raw", frame));
        // The in-process and old ratios to the raw reader were handed to Figure for the table
        // above; this one, forked against in process, is new and is recorded here.
        Summary forked = g_Out.Figure(part + "/forked/" + name + "/vs-inproc", "x", paired("forked", "inproc", frame));
        Summary old = Summarise(paired("old", "raw", frame));
        g_Out.Text("| %s | %s | %s | %s | %s | %s |\n", name.c_str(), Cell(inproc, 2).c_str(),
                   checksum ? "" : Verdict(inproc, TargetVsRaw(frame)).c_str(), Cell(forked, 2).c_str(),
                   checksum ? "" : Verdict(forked, kForkedVsInProcTarget).c_str(), Cell(old, 2).c_str());
    }
    g_Out.Text("\nPayload MiB per reader and round (run in two halves), sized in a warm-up round to take about %.1f s:\n\n| frame |",
               g_Config.jobSeconds);
    for (auto& t : ts) g_Out.Text(" %s |", t->Label());
    g_Out.Text("\n|---|");
    for (size_t i = 0; i < ts.size(); ++i) g_Out.Text("---|");
    for (uint32_t frame : kFrameSizes) {
        g_Out.Text("\n| %s |", Job{frame, 0}.Name().c_str());
        for (auto& t : ts)
            g_Out.Text(" %.1f |", static_cast<double>(sized[{t->Key(), frame}].payloadBytes) / kMiB);
    }
    g_Out.Text("\n");
}

// ---- part: job sizes ---------------------------------------------------------------

void PartJobs() {
    // Only the two bridges run, without raw or old readers. Both stay up for the whole part, so
    // the host's memory figures for one bridge's job also hold whatever the idle one keeps in this
    // process.
    Targets ts = Make(false, false, true, Engine::Checksum);
    if (ts.empty()) return;
    g_Out.Text("Checksumming engine, frames of 32767 bytes, each job checked byte for byte. Memory from "
               "/proc/<pid>/status: the peak resident set (VmHWM, reset before each job) and the resident "
               "private memory (RssAnon); for the host also its committed private memory, by walking its "
               "address space (Wine keeps no private-bytes figure: PrivateUsage is 0).\n\n");
    struct Row {
        std::vector<double> seconds, msPerMiB, hostPeak, hostAnon, hostPrivate, childPeak, childAnon;
    };
    std::map<std::pair<std::string, uint64_t>, Row> rows;
    std::set<std::string> broken;
    // Turns false at the first reset that fails and stays so, which adds the note above the table
    // that the peaks are not per job.
    bool peakReset = true;
    for (auto& t : ts)  // warm-up
        if (!RunJob(*t, FixedJob(kMaxFrame, 64), true).ok) broken.insert(t->Key());
    for (int r = 0; r < g_Config.rounds; ++r) {
        for (uint64_t mib : g_Config.jobMiB) {
            for (Target* t : Order(ts, r)) {
                if (broken.count(t->Key())) continue;
                Job js;
                js.frame = kMaxFrame;
                // Set directly and not through JobOf, which would round down to whole frames: 1
                // MiB would become 32 frames of 32767 bytes, or 1048544 bytes, 32 short of the
                // size in the table.
                js.payloadBytes = mib * kMiB;
                std::string child = t->ChildPid();
                // The call stands to the left of && on purpose: the other way round, one failed
                // reset would stop all later ones from being tried. The reset has to come right
                // before the job, or the peak of a larger job before it would be reported for this
                // one.
                peakReset = ResetPeak(g_strOwnPid) && peakReset;
                if (!child.empty()) peakReset = ResetPeak(child) && peakReset;
                JobRun run = RunJob(*t, js, true);
                // Read after the acknowledgement and before the next reset, so the peak covers
                // this job. The child's figures are used only where there is a child.
                Memory host = MemoryOf(g_strOwnPid), kid = MemoryOf(child);
                double priv = PrivateCommittedMiB();
                g_Out.Run("jobs", r + 1, "checksum", t->Key(), std::to_string(mib) + "MiB",
                          TotalsOf(js, false).frames, js.payloadBytes, run.seconds, run.cpu.process, run.cpu.server,
                          run.ok);
                if (!run.ok) {
                    broken.insert(t->Key());
                    continue;
                }
                Row& row = rows[{t->Key(), mib}];
                row.seconds.push_back(run.seconds);
                row.msPerMiB.push_back(run.seconds * 1000 / static_cast<double>(mib));
                row.hostPeak.push_back(host.peakMiB);
                row.hostAnon.push_back(host.anonMiB);
                row.hostPrivate.push_back(priv);
                // The bridge in process has no child, so its two lists stay empty and the table
                // cells have nothing to show, instead of a misleading 0.
                if (!child.empty()) {
                    row.childPeak.push_back(kid.peakMiB);
                    row.childAnon.push_back(kid.anonMiB);
                }
            }
        }
    }
    for (auto& t : ts) t->Stop();
    if (!peakReset) g_Out.Text("(The peak could not be reset: it is the peak since the process started.)\n\n");
    g_Out.Text("| job | bridge | time, s | ms per MiB | host: peak RSS MiB | host: RssAnon MiB | host: private "
               "committed MiB | child: peak RSS MiB | child: RssAnon MiB |\n|---|---|---|---|---|---|---|---|---|\n");
    for (auto& t : ts) {
        for (uint64_t mib : g_Config.jobMiB) {
            // For a reader that broke before this size the subscript makes an empty row, and the
            // table line is still printed.
            Row& row = rows[{t->Key(), mib}];
            std::string base = std::string("jobs/") + t->Key() + "/" + std::to_string(mib) + "MiB";
            Summary s = g_Out.Figure(base + "/seconds", "s", row.seconds);
            Summary m = g_Out.Figure(base + "/ms-per-MiB", "ms", row.msPerMiB);
            Summary hp = g_Out.Figure(base + "/host-peak-rss", "MiB", row.hostPeak);
            Summary ha = g_Out.Figure(base + "/host-rss-anon", "MiB", row.hostAnon);
            Summary hv = g_Out.Figure(base + "/host-private", "MiB", row.hostPrivate);
            Summary cp = g_Out.Figure(base + "/child-peak-rss", "MiB", row.childPeak);
            Summary ca = g_Out.Figure(base + "/child-rss-anon", "MiB", row.childAnon);
            g_Out.Text("| %llu MiB | %s | %s | %s | %s | %s | %s | %s | %s |\n", (unsigned long long)mib, t->Label(),
                       Cell(s).c_str(), Cell(m).c_str(), Cell(hp, 4).c_str(), Cell(ha, 4).c_str(),
                       Cell(hv, 4).c_str(), Cell(cp, 4).c_str(), Cell(ca, 4).c_str());
        }
    }
}

// ---- parts: round trips ---------------------------------------------------------------

// Writes `request` and reads `replyLength` bytes starting with `expect`, n times; ms each.
std::vector<double> RoundTrips(Target& t, const std::vector<unsigned char>& request, DWORD replyLength,
                               unsigned char expect, int n) {
    // An empty result is the sign of failure: a single failed round trip clears what was measured
    // before it. So n must be at least 1, or a good reader would look broken.
    std::vector<double> ms;
    ms.reserve(n);
    // Must hold at least one byte, because the check below looks at the first one.
    std::vector<unsigned char> reply(replyLength);
    for (int i = 0; i < n; ++i) {
        double t0 = Seconds();
        // One request is in flight at a time, and the whole reply is read before the next one is
        // written. The limit of 10 s applies to the write and to the read separately. Only the
        // first byte of the reply is compared.
        if (!t.host.Write(request.data(), DWORD(request.size()), 10000) || !t.host.Read(reply.data(), replyLength, 10000) ||
            reply[0] != expect) {
            Fail(std::string(t.Label()) + ": round trip " + std::to_string(i) + " failed");
            ms.clear();
            return ms;
        }
        ms.push_back((Seconds() - t0) * 1000);
    }
    return ms;
}

void PartRoundTrip(bool reply) {
    const std::string part = reply ? "reply" : "rtt";
    // The SYNC round trip has a second raw reader: the bridge makes the raw
    // reader's calls, and two equal readers show how far the ratio strays.
    Targets ts = Make(true, !reply, true, reply ? Engine::Reply : Engine::Null, reply, !reply);
    if (ts.empty()) return;
    // OPEN, SYNC: after a SYNC the OPEN's first byte ends the filler.
    std::vector<unsigned char> request = gxpipe::OpenAndSync();
    DWORD replyLength = 1;
    unsigned char expect = kSyncAcknowledge;
    if (reply) {
        // OPEN, a 64-byte frame; the engine answers "OK"
        std::string payload;
        for (int i = 0; i < 64; ++i) payload.push_back(static_cast<char>('a' + i % 26));
        // Replaces the OPEN and SYNC request altogether: this exchange ends with the engine's
        // answer and not with an acknowledgement. OPEN has to come before the data frame.
        request = gxpipe::ControlFrame(GXCHANNEL_TYPE_OPEN);
        gxpipe::Append(request, gxpipe::DataFrame(payload));
        // Has to match the length of the engine's answer. If a byte stayed unread in the pipe, the
        // next round trip would take it for the start of its own reply.
        replyLength = 2;
        expect = 'O';
    }
    g_Out.Text("%s %d round trips per reader and round, after %d for warm-up.\n\n",
               reply ? "The host writes OPEN and one 64-byte data frame (70 bytes); the engine answers the frame "
                       "with \"OK\", which the bridge writes back after the frame (the raw reader writes it "
                       "itself); the host reads the 2 bytes."
                     : "The host writes 01 80 80 80 (OPEN, SYNC) in one write and reads the acknowledgement 0x52. "
                       "The second raw reader runs the first one's code on a pipe of its own: its ratio is what "
                       "two equal readers measure apart.",
               g_Config.roundTrips, g_Config.roundTrips / 10);
    std::set<std::string> broken;
    // The warm-up uses the same exchange as the measurement, but its times are thrown away; only
    // whether it failed is kept.
    for (auto& t : ts)
        if (RoundTrips(*t, request, replyLength, expect, g_Config.roundTrips / 10).empty()) broken.insert(t->Key());
    // Three views of the same times: all of them for the distribution, one quantile per good round
    // for the summaries, and, in the next map, the median at its round's index for the paired
    // ratio.
    std::map<std::string, std::vector<double>> all, p50, p99;
    std::map<std::string, std::vector<double>> p50ByRound;
    // A round's round trips come in slices, the readers taking turns slice by
    // slice, so that a change of the machine's pace within a round falls on
    // every reader alike. The turns follow the balanced design: in a fixed
    // order only turned, each reader always came after the same one, and the
    // reader after the ClientMode 1 bridge measured 2 to 4 % faster (a second
    // raw reader there, 0.96 and 0.98 x the raw reader). With five readers a
    // round's ten slices are the design's ten sequences.
    constexpr int kSlices = 10;
    for (int r = 0; r < g_Config.rounds; ++r) {
        std::map<std::string, std::vector<double>> round;
        for (int slice = 0; slice < kSlices; ++slice) {
            // The index runs on from round to round, so the design is continued and not started
            // afresh. The reply part has three readers and thus six sequences: round 0 uses 0 to 5
            // and then 0 to 3, round 1 goes on with 4, and after three rounds each sequence has
            // been used five times.
            for (Target* t : BalancedOrder(ts, r * kSlices + slice)) {
                if (broken.count(t->Key())) continue;
                std::vector<double> ms = RoundTrips(*t, request, replyLength, expect, g_Config.roundTrips / kSlices);
                if (ms.empty()) broken.insert(t->Key());
                // After a failure the list is empty and this adds nothing. The slices of the
                // reader that succeeded earlier in the round are dropped below, where broken
                // readers are skipped.
                round[t->Key()].insert(round[t->Key()].end(), ms.begin(), ms.end());
            }
        }
        for (auto& target : ts) {
            Target* t = target.get();
            p50ByRound[t->Key()].resize(g_Config.rounds, 0);
            if (broken.count(t->Key())) continue;
            std::vector<double>& ms = round[t->Key()];
            double sum = 0;
            for (double v : ms) sum += v;
            // The time handed over is the sum of the single round trips, turned from milliseconds
            // into seconds. It leaves out the other readers' slices, so it is not the length of
            // the round.
            g_Out.Run(part, r + 1, reply ? "reply" : "null", t->Key(), "round-trip", ms.size(), 0, sum / 1000, 0, 0,
                      true);
            all[t->Key()].insert(all[t->Key()].end(), ms.begin(), ms.end());
            // Sorted for the quantiles that follow. The median and the 99th percentile are taken
            // within a round first, so the summary shows how they vary between rounds.
            std::sort(ms.begin(), ms.end());
            p50[t->Key()].push_back(Quantile(ms, 0.5));
            p99[t->Key()].push_back(Quantile(ms, 0.99));
            p50ByRound[t->Key()][r] = Quantile(ms, 0.5);
        }
    }
    for (auto& t : ts) t->Stop();

    g_Out.Text("| reader | p50, ms | p99, ms | p50 x raw reader (paired) | target |\n|---|---|---|---|---|\n");
    FILE* dat = g_Out.Data((part + ".dat").c_str());
    int blocks = 0;
    for (auto& t : ts) {
        std::string base = part + "/" + t->Key();
        Summary a = g_Out.Figure(base + "/p50", "ms", p50[t->Key()]);
        Summary b = g_Out.Figure(base + "/p99", "ms", p99[t->Key()]);
        std::vector<double> ratio;
        for (int r = 0; r < g_Config.rounds; ++r) {
            // When the raw reader did not start, its list is empty and y becomes 0, so no ratio is
            // formed and the cell stays empty.
            double x = p50ByRound[t->Key()][r], y = p50ByRound["raw"].empty() ? 0 : p50ByRound["raw"][r];
            if (x > 0 && y > 0) ratio.push_back(x / y);
        }
        Summary q = std::string(t->Key()) == "raw" ? Summary() : g_Out.Figure(base + "/p50-vs-raw", "x", ratio);
        // Only the two bridges have a target. The second raw reader and the old one get a ratio
        // without a verdict, and in the reply part nobody is judged.
        bool bridge = std::string(t->Key()) == "inproc" || std::string(t->Key()) == "forked";
        g_Out.Text("| %s | %s | %s | %s | %s |\n", t->Label(), Cell(a).c_str(), Cell(b).c_str(), Cell(q, 2).c_str(),
                   bridge && !reply ? Verdict(q, kRoundTripVsRawTarget, true).c_str() : "");
        // The distribution, all rounds together: quantile and time.
        std::vector<double>& v = all[t->Key()];
        std::sort(v.begin(), v.end());
        if (dat && !v.empty()) {
            // Each line that follows holds the time first and the fraction second, so that a plot
            // of the block is the cumulative curve of the round trip times.
            fprintf(dat, "%s\"%s\" fraction\n", blocks++ ? "\n\n" : "", t->Label());
            // Every half per cent, and the tail closer.
            for (int i = 1; i < 200; ++i) fprintf(dat, "%.4g %.3f\n", Quantile(v, i / 200.0), i / 200.0);
            for (double q : {0.997, 0.999}) fprintf(dat, "%.4g %.3f\n", Quantile(v, q), q);
        }
    }
    if (dat) fclose(dat);
}

// ---- part: SYNC filler ------------------------------------------------------------------

void PartFiller() {
    Targets ts = Make(true, false, true, Engine::Null);
    if (ts.empty()) return;
    g_Out.Text("After a SYNC (acknowledged), the host writes %lu bytes 0x80 in one batch and then 01 80 80 80 "
               "(OPEN, SYNC); timed from the first write to the second acknowledgement. No data frame may "
               "reach the engine.\n\n",
               g_Config.fillerBytes);
    std::vector<unsigned char> filler(g_Config.fillerBytes, kSyncByte);
    const gxpipe::Bytes openSync = gxpipe::OpenAndSync();
    std::map<std::string, std::vector<double>> ms;
    std::set<std::string> broken;
    // Skipping byte by byte takes seconds a round: after the first rounds, no
    // new round begins once the part has run for its budget.
    const int kMinRounds = g_Config.quick ? 1 : 2;
    const double kBudgetSeconds = g_Config.quick ? 5 : 30;
    double start = Seconds();
    // The budget is looked at only between rounds. A round once begun is finished for each reader,
    // so they all have the same number of rounds unless one breaks.
    for (int r = 0; r < g_Config.rounds && (r < kMinRounds || Seconds() - start < kBudgetSeconds); ++r) {
        for (Target* t : Order(ts, r)) {
            if (broken.count(t->Key())) continue;
            unsigned char ack = 0;
            // Untimed: brings the reader into the state after an acknowledged SYNC, in which the
            // bytes 0x80 that follow are filler.
            bool ok = t->host.Write(openSync.data(), DWORD(openSync.size())) && t->host.Read(&ack, 1) &&
                      ack == kSyncAcknowledge;
            // Comes after the acknowledgement, so that the frame count checked below covers just
            // the filler and the OPEN and SYNC behind it.
            t->ResetReceived();
            double t0 = Seconds();
            ok = ok && t->host.Write(filler.data(), DWORD(filler.size())) &&
                 t->host.Write(openSync.data(), DWORD(openSync.size())) && t->host.Read(&ack, 1) &&
                 ack == kSyncAcknowledge;
            double s = Seconds() - t0;
            // A filler byte wrongly taken for the start of a data frame would show up as a frame
            // here, even if the second acknowledgement arrived. The count is read after the clock
            // has stopped.
            ok = ok && t->Read().frames == 0;
            g_Out.Run("filler", r + 1, "null", t->Key(), std::to_string(filler.size()) + "B", 0, filler.size(), s, 0,
                      0, ok);
            if (!ok) {
                Fail(std::string(t->Label()) + ": SYNC filler not skipped");
                broken.insert(t->Key());
                continue;
            }
            ms[t->Key()].push_back(s * 1000);
        }
    }
    for (auto& t : ts) t->Stop();
    g_Out.Text("| reader | time, ms | target |\n|---|---|---|\n");
    for (auto& t : ts) {
        Summary s = g_Out.Figure(std::string("filler/") + t->Key() + "/ms", "ms", ms[t->Key()]);
        // Enough as a test here, because Make was asked for no old reader: whatever is not raw is
        // one of the two bridges, with a limit of 50 ms.
        bool bridge = std::string(t->Key()) != "raw";
        g_Out.Text("| %s | %s | %s |\n", t->Label(), Cell(s).c_str(), bridge ? Verdict(s, 50, true).c_str() : "");
    }
}

// ---- the floor of the forked start and end --------------------------------------------------

std::wstring ExeDir() {
    // Cuts the program's path before its last backslash, so the result has no separator at the end
    // and the caller adds one with the file name.
    wchar_t exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring dir(exe, n);
    return dir.substr(0, dir.find_last_of(L'\\'));
}

// Waits until the Linux process has ended, polling every millisecond as the
// bridge's stop is timed; false after 20 s.
bool WaitPidGone(const std::string& pid) {
    double end = Seconds() + 20;
    while (PidAlive(pid)) {
        if (Seconds() > end) return false;
        Sleep(1);
    }
    return true;
}

// rundll32.exe on bench_floor.dll (bench/floor/): from the launch until the
// host's first successful connect, and, the host connected, from the
// signal until the child process has ended.
struct FloorRun {
    // The first figure counts from before CreateProcess, the other two both from the signal, so
    // endMs includes pipeGoneMs. They are to be used only when ok is true; a run that timed out
    // leaves its waiting time in them.
    double connectMs = 0, pipeGoneMs = 0, endMs = 0;
    bool ok = false;
};

FloorRun RunFloor() {
    FloorRun run;
    std::wstring pipe = NewPipeName(L"floor");
    // The last part of the pipe's name goes into the event's name and is also what the child is
    // found by, which ties the three to this one run.
    std::wstring tail = pipe.substr(pipe.find_last_of(L'\\') + 1);
    std::wstring eventName = L"gxbench.floor.end." + tail;
    // Created before the child is started, so that it exists when the child looks for it by name.
    // It is a manual-reset event and stays signalled, so a child that begins to wait late still
    // sees the signal.
    HANDLE end = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
    if (!end) return run;
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    std::wstring app = std::wstring(system, n) + L"\\rundll32.exe";
    std::wstring command = L"rundll32.exe \"" + ExeDir() + L"\\bench_floor.dll\",FloorRun " + pipe + L" " + eventName;
    // CreateProcessW may write to its command line, so it gets a buffer of its own with a closing
    // zero instead of the string's constant data.
    std::vector<wchar_t> writable(command.begin(), command.end());
    writable.push_back(0);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    HostPipe host;
    double t0 = Seconds();
    if (CreateProcessW(app.c_str(), writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        // A failed connect does not leave the block early: the child is still signalled and waited
        // for, so that it does not run on into the next turn.
        bool ok = host.Connect(pipe, kConnectMs);
        run.connectMs = (Seconds() - t0) * 1000;
        // As the bridge is stopped: a while after the host connected.
        std::string pid = FindPid({"FloorRun", Narrow(tail)});
        Sleep(200);
        double t1 = Seconds();
        SetEvent(end);
        // The host's end is still open during both waits, as it is when a bridge is stopped, and
        // is closed only once they are over.
        ok = ok && WaitPipeGone(pipe, 20000);
        run.pipeGoneMs = (Seconds() - t1) * 1000;
        ok = ok && !pid.empty() && WaitPidGone(pid);
        run.endMs = (Seconds() - t1) * 1000;
        host.Close();
        // Makes sure that no child outlives its turn: one that has not ended within 20 s is killed
        // and the run counts as failed.
        if (WaitForSingleObject(pi.hProcess, 20000) != WAIT_OBJECT_0) {
            TerminateProcess(pi.hProcess, 1);
            ok = false;
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        run.ok = ok;
    }
    CloseHandle(end);
    return run;
}

// ---- part: entry and stop ----------------------------------------------------------------

void PartEntry() {
    g_Out.Text("Each round starts and stops each bridge once, and launches the floor once. Entry: from the call "
               "of GXClientEntry until it returns, until the pipe accepts the host, and until the first SYNC is "
               "acknowledged. Stop: with the host connected and the channel open (OPEN sent 200 ms before), "
               "from the call of GXClientStop until it returns, until the pipe is gone and (ClientMode 1) until "
               "the child process has ended. The floor: rundll32.exe on bench_floor.dll, whose export creates "
               "a window and the pipe and ends when signalled; from CreateProcess until the host's first "
               "successful connect, and (200 ms later, the host connected) from the signal until the child "
               "has ended. The forked figures are paired with the floor's of the same round.\n\n");
    // The same two objects serve all rounds and are started and stopped once in each. The order in
    // this list fixes the turns below: 0 in process, 1 forked, and 2 the floor.
    Bridge inproc(false, Engine::Null), forked(true, Engine::Null);
    std::vector<Bridge*> bridges{&inproc, &forked};
    std::map<std::string, std::vector<double>> ret, accept, ack, stop, pipeGone, gone;
    std::vector<double> floorConnect, floorPipeGone, floorEnd, entryVsFloor, endVsFloor;
    const unsigned char openSync[4] = {kOpenHeader[0], kOpenHeader[1], kSyncHeader[0], kSyncHeader[1]};
    const unsigned char* const open = kOpenHeader;
    for (int r = 0; r < g_Config.rounds; ++r) {
        // A forkedAccept of 0 means that the forked bridge gave no figure this round. Both values
        // are kept until the three turns are over, because the floor may run before or after the
        // bridge.
        double forkedAccept = 0, forkedGone = 0;
        FloorRun floor;
        // Three turns a round, their order turned by one each round: the two bridges and the floor.
        for (size_t i = 0; i < 3; ++i) {
            // Round 0 runs in process, forked, floor; round 1 forked, floor, in process; round 2
            // floor, in process, forked.
            size_t turn = (i + static_cast<size_t>(r)) % 3;
            if (turn == 2) {
                floor = RunFloor();
                g_Out.Run("entry", r + 1, "none", "floor", "start-stop", 0, 0, floor.connectMs / 1000, 0, 0, floor.ok);
                if (!floor.ok) {
                    Fail("floor: rundll32 on bench_floor.dll did not start, accept or end");
                    continue;
                }
                floorConnect.push_back(floor.connectMs);
                floorPipeGone.push_back(floor.pipeGoneMs);
                floorEnd.push_back(floor.endMs);
                continue;
            }
            Bridge& b = *bridges[turn];
            double t0 = Seconds();
            // From here on each step runs only if the ones before it succeeded, while the clock
            // goes on from the same start. tAck therefore includes tAccept.
            bool ok = b.Start();
            ok = ok && b.host.Connect(b.Pipe(), kConnectMs);
            double tAccept = Seconds() - t0;
            unsigned char a = 0;
            ok = ok && b.host.Write(openSync, 4) && b.host.Read(&a, 1) && a == kSyncAcknowledge;
            double tAck = Seconds() - t0;
            // The SYNC before ended the channel's first opening, so a second OPEN is sent to have
            // the channel open again when the stop is timed.
            ok = ok && b.host.Write(open, 2);
            Sleep(200);
            // Stop stands first so that it is called even after a failed step. Otherwise the
            // bridge would still be running in the next turn and would disturb the others.
            ok = b.Stop() && ok;
            g_Out.Run("entry", r + 1, "null", b.Key(), "start-stop", 0, 0, tAck, 0, 0, ok);
            if (!ok) {
                Fail(std::string(b.Label()) + ": start or stop failed");
                continue;
            }
            ret[b.Key()].push_back(b.entryReturned * 1000);
            accept[b.Key()].push_back(tAccept * 1000);
            ack[b.Key()].push_back(tAck * 1000);
            stop[b.Key()].push_back(b.stopReturned * 1000);
            pipeGone[b.Key()].push_back(b.stopPipeGone * 1000);
            if (b.Key() == std::string("forked")) {
                gone[b.Key()].push_back(b.stopGone * 1000);
                forkedAccept = tAccept * 1000;
                forkedGone = b.stopGone * 1000;
            }
        }
        // Both partners must have succeeded in this very round, so the two ratio lists can be
        // shorter than the lists of plain figures.
        if (floor.ok && forkedAccept > 0) {
            entryVsFloor.push_back(forkedAccept / floor.connectMs);
            endVsFloor.push_back(forkedGone / floor.endMs);
        }
    }
    g_Out.Text("| bridge | entry returns, ms | pipe accepts, ms | first SYNC acknowledged, ms | stop returns, ms | "
               "pipe gone, ms | child ended, ms |\n|---|---|---|---|---|---|---|\n");
    for (Bridge* b : bridges) {
        std::string base = std::string("entry/") + b->Key();
        g_Out.Text("| %s | %s | %s | %s | %s | %s | %s |\n", b->Label(),
                   Cell(g_Out.Figure(base + "/entry-returns", "ms", ret[b->Key()])).c_str(),
                   Cell(g_Out.Figure(base + "/pipe-accepts", "ms", accept[b->Key()])).c_str(),
                   Cell(g_Out.Figure(base + "/first-ack", "ms", ack[b->Key()])).c_str(),
                   Cell(g_Out.Figure(base + "/stop-returns", "ms", stop[b->Key()])).c_str(),
                   Cell(g_Out.Figure(base + "/stop-pipe-gone", "ms", pipeGone[b->Key()])).c_str(),
                   Cell(g_Out.Figure(base + "/stop-child-ended", "ms", gone[b->Key()])).c_str());
    }
    Summary fc = g_Out.Figure("entry/floor/accepts", "ms", floorConnect);
    Summary fp = g_Out.Figure("entry/floor/pipe-gone", "ms", floorPipeGone);
    Summary fe = g_Out.Figure("entry/floor/child-ended", "ms", floorEnd);
    Summary ev = g_Out.Figure("entry/forked/accepts-vs-floor", "x", entryVsFloor);
    Summary gv = g_Out.Figure("entry/forked/child-ended-vs-floor", "x", endVsFloor);
    g_Out.Text("| floor: rundll32 on bench_floor.dll (stop: after the signal) |  | %s |  |  | %s | %s |\n\n",
               Cell(fc).c_str(), Cell(fp).c_str(), Cell(fe).c_str());
    g_Out.Text("| ClientMode 1 against the floor (paired) | ratio | target |\n|---|---|---|\n"
               "| entry until the host's first connect | %s | %s |\n"
               "| child ended after GXClientStop, against after the signal | %s |  |\n",
               Cell(ev, 2).c_str(), Verdict(ev, kForkedEntryVsFloorTarget, true).c_str(), Cell(gv, 2).c_str());
}

// ---- part: back-to-back connections -------------------------------------------------------

// Waits, bounded, until the reader has taken `want` OPEN codes.
bool WaitOpens(Target& t, uint64_t want) {
    // The host closes its end without waiting for the reader, so the last OPEN may be counted a
    // little after the last connect. Polling gives it up to 5 s.
    double end = Seconds() + 5;
    while (t.Read().opens < want) {
        if (Seconds() > end) return false;
        Sleep(1);
    }
    // Asks for the exact number: more OPEN codes than were sent is a failure just as fewer are.
    return t.Read().opens == want;
}

void PartConnect() {
    const int n = g_Config.connections;
    g_Out.Text("The host connects, writes OPEN (01 80) and closes its end, %d times in a row per reader and round; "
               "timed until one more connect succeeds, which the single-instance pipe allows only once the "
               "server has finished the last connection and listens again. A busy pipe is waited for with "
               "WaitNamedPipeW (10 ms at most a wait). Every OPEN must have reached the engine (the accept loop: "
               "its parser). Baseline: the raw accept loop, one overlapped pipe instance with the bridge's "
               "parameters, listening again right after each disconnect.\n\n",
               n);
    Targets ts;
    // The third argument asks for the accept loop; its results are found under the key "accept"
    // below. The list is built by hand because Make has no such reader and also leaves the host
    // connected, while here each connection is part of the measurement.
    ts.emplace_back(new RawServer(true, false, true));
    // The forked bridge first: the in-process engine must not show the window the launcher waits for.
    std::unique_ptr<Target> forked(new Bridge(true, Engine::Null)), inproc(new Bridge(false, Engine::Null));
    ts.push_back(std::move(inproc));
    ts.push_back(std::move(forked));
    // Runs backwards for two reasons: the forked bridge at the end of the list is started before
    // the one in process, and erasing an entry does not shift those still to come.
    for (size_t i = ts.size(); i-- > 0;) {
        if (ts[i]->Start()) continue;
        Fail(std::string(ts[i]->Label()) + ": start failed (error " + std::to_string(GetLastError()) + ")");
        ts.erase(ts.begin() + static_cast<long>(i));
    }
    if (ts.empty()) return;
    for (auto& t : ts)
        if (!t->ChildPid().empty())
            g_Out.Text("The forked child (Linux process %s) may run on cores %s.\n\n", t->ChildPid().c_str(),
                       AllowedCores(t->ChildPid()).c_str());
    const unsigned char* const open = kOpenHeader;
    std::map<std::string, std::vector<double>> rate, perRound;
    std::set<std::string> broken;
    // One round more than asked for, so round r writes its figure at index r - 1.
    for (int r = 0; r < g_Config.rounds + 1; ++r) {  // round 0 warms up
        for (Target* t : Order(ts, r)) {
            perRound[t->Key()].resize(g_Config.rounds, 0);
            if (broken.count(t->Key())) continue;
            t->ResetReceived();
            double t0 = Seconds();
            bool ok = true;
            for (int i = 0; i < n && ok; ++i) {
                // Closes straight after the write without waiting for the reader. The next Connect
                // then has to wait until the server is done with this connection and listens
                // again.
                ok = t->host.Connect(t->Pipe(), kConnectMs) && t->host.Write(open, 2);
                t->host.Close();
            }
            // The extra connection sends nothing, so the expected number of OPEN codes stays n. It
            // brings the end of the last connection into the time, which makes n full cycles for n
            // connections.
            ok = ok && t->host.Connect(t->Pipe(), kConnectMs);
            double seconds = Seconds() - t0;
            t->host.Close();
            // Checked after the clock has stopped, so a slow count costs no rate but a lost OPEN
            // still fails the round.
            ok = ok && WaitOpens(*t, static_cast<uint64_t>(n));
            // A good warm-up leaves no trace. A failed one goes on to be written as round 0 and
            // takes the reader out, so the index r - 1 below is reached only from round 1.
            if (r == 0 && ok) continue;
            g_Out.Run("connect", r, "null", t->Key(), "connect-open-close", static_cast<unsigned long long>(n), 0,
                      seconds, 0, 0, ok);
            if (!ok) {
                Fail(std::string(t->Label()) + ": a connection failed or its OPEN was lost (" +
                     std::to_string(t->Read().opens) + " of " + std::to_string(n) + " taken)");
                broken.insert(t->Key());
                continue;
            }
            rate[t->Key()].push_back(n / seconds);
            perRound[t->Key()][r - 1] = n / seconds;
        }
    }
    for (auto& t : ts) t->Stop();
    g_Out.Text("| reader | connections/s | x raw accept loop (paired) | target |\n|---|---|---|---|\n");
    for (auto& t : ts) {
        std::string key = t->Key(), base = "connect/" + key;
        std::vector<double> ratio;
        for (int r = 0; r < g_Config.rounds; ++r)
            if (perRound[key][r] > 0 && perRound["accept"][r] > 0) ratio.push_back(perRound[key][r] / perRound["accept"][r]);
        Summary rs = g_Out.Figure(base + "/per-s", "1/s", rate[key]);
        Summary vs = key == "accept" ? Summary() : g_Out.Figure(base + "/vs-accept", "x", ratio);
        g_Out.Text("| %s | %s | %s | %s |\n", t->Label(), Cell(rs).c_str(), Cell(vs, 2).c_str(),
                   key == "inproc" ? Verdict(vs, kConnectVsAcceptTarget).c_str() : "");
    }
}

// ---- part: idle CPU -----------------------------------------------------------------------

struct BareLoop {
    // None of them is signalled while the loop is measured. The creator owns the handles and may
    // close them only after the thread has ended.
    HANDLE events[4];
    static unsigned __stdcall Run(void* p) {
        BareLoop* self = static_cast<BareLoop*>(p);
        // Goes round only on a time-out, about 20 times a second or some 80 times in 4 s. Any
        // signalled event ends it, and so does a failed wait, so it cannot spin on an error.
        while (WaitForMultipleObjects(4, self->events, FALSE, 50) == WAIT_TIMEOUT) {
        }
        return 0;
    }
};

void PartIdle() {
    g_Out.Text("A connected, silent bridge: the host has sent OPEN and nothing more; measured over %.1f s from "
               "%.1f s after the OPEN (after traffic the loop polls every millisecond for about half a second, "
               "then every 50 ms). Baseline: a thread of this process looping WaitForMultipleObjects on four "
               "events with a 50 ms time-out. Each bridge runs alone (started and stopped in its turn). CPU from "
               "Linux: schedstat run time of every thread of this process (and of the forked child), and of the "
               "prefix's wineserver.\n\n",
               g_Config.idleMs / 1000.0, g_Config.settleMs / 1000.0);
    const char* keys[] = {"inproc", "forked", "bare"};
    std::map<std::string, std::vector<double>> host, child, server, total;
    std::map<std::string, std::vector<double>> totalByRound;
    const unsigned char* const open = kOpenHeader;
    double seconds = g_Config.idleMs / 1000.0;
    for (int r = 0; r < g_Config.rounds; ++r) {
        for (int i = 0; i < 3; ++i) {
            std::string key = keys[(i + r) % 3];
            totalByRound[key].resize(g_Config.rounds, 0);
            Cpu c0, c1;
            int64_t k0 = 0, k1 = 0;
            bool ok = true;
            if (key == "bare") {
                BareLoop loop;
                for (HANDLE& e : loop.events) e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                HANDLE th = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, BareLoop::Run, &loop, 0, nullptr));
                // Lets the thread start and settle, so that its creation falls before the first
                // sample.
                Sleep(500);
                c0 = SampleCpu(nullptr);
                Sleep(g_Config.idleMs);
                c1 = SampleCpu(nullptr);
                SetEvent(loop.events[3]);
                // The thread reads the events through a pointer to a local variable of this block,
                // so it has to be gone before the handles are closed and the block is left.
                WaitForSingleObject(th, 10000);
                CloseHandle(th);
                for (HANDLE e : loop.events) CloseHandle(e);
            } else {
                // Made anew in each turn and stopped at its end, so that no other bridge polls
                // while this one or the bare loop is measured.
                Bridge b(key == "forked", Engine::Null);
                ok = Ready(b) && b.host.Write(open, 2);
                Sleep(g_Config.settleMs);
                std::string kid = b.ChildPid();
                // Sampled without the target, so that the child's time is not in the process
                // figure; it is read on its own in the next step and gets its own column.
                c0 = SampleCpu(nullptr);
                k0 = CpuNs(kid);
                Sleep(g_Config.idleMs);
                c1 = SampleCpu(nullptr);
                k1 = CpuNs(kid);
                // Only the forked bridge needs a readable child. For the one in process there is
                // no such figure to insist on.
                ok = ok && (key == "inproc" || (k0 >= 0 && k1 >= 0));
                ok = b.Stop() && ok;
            }
            // Nanoseconds to milliseconds, then per second of the window: 8,000,000 ns over 4 s
            // are 2 ms/s, or 0.2 % of one core.
            double h = (c1.process - c0.process) / 1e6 / seconds, k = (k1 - k0) / 1e6 / seconds,
                   w = (c1.server - c0.server) / 1e6 / seconds;
            g_Out.Run("idle", r + 1, "null", key, "silent", 0, 0, seconds, c1.process - c0.process + k1 - k0,
                      c1.server - c0.server, ok);
            if (!ok) {
                Fail(key + ": idle phase failed");
                continue;
            }
            host[key].push_back(h);
            child[key].push_back(k);
            server[key].push_back(w);
            total[key].push_back(h + k + w);
            totalByRound[key][r] = h + k + w;
        }
    }
    g_Out.Text("| state | host process, ms/s | forked child, ms/s | wineserver, ms/s | total, ms/s | x bare loop "
               "(paired) |\n|---|---|---|---|---|---|\n");
    const char* labels[] = {"bridge in process", "bridge, ClientMode 1", "bare 50 ms wait loop"};
    for (int i = 0; i < 3; ++i) {
        std::string key = keys[i], base = "idle/" + key;
        std::vector<double> ratio;
        for (int r = 0; r < g_Config.rounds; ++r)
            if (totalByRound[key][r] > 0 && totalByRound["bare"][r] > 0)
                ratio.push_back(totalByRound[key][r] / totalByRound["bare"][r]);
        Summary hs = g_Out.Figure(base + "/host", "ms/s", host[key]);
        // Shown for the forked bridge alone; the other two states have no child, so their cell
        // stays empty.
        Summary ks = key == "forked" ? g_Out.Figure(base + "/child", "ms/s", child[key]) : Summary();
        Summary ws = g_Out.Figure(base + "/wineserver", "ms/s", server[key]);
        Summary ts = g_Out.Figure(base + "/total", "ms/s", total[key]);
        Summary rs = key == "bare" ? Summary() : g_Out.Figure(base + "/vs-bare", "x", ratio);
        g_Out.Text("| %s | %s | %s | %s | %s | %s |\n", labels[i], Cell(hs).c_str(), Cell(ks).c_str(),
                   Cell(ws).c_str(), Cell(ts).c_str(), Cell(rs, 2).c_str());
    }
}

// ---- cores ---------------------------------------------------------------------------------

// Pins this process to the cores of `list` (empty: those Linux lets it use),
// so that the bridge in process, the baselines and the forked children (which
// inherit it) share the same cores; *pReport says what Linux shows after it.
bool PinCores(const std::string& list, std::string* pReport) {
    std::string allowed = AllowedCores(g_strOwnPid);
    std::string cores = list.empty() ? allowed : list;
    // A mask of 0 means that no usable core came out of the list. It is refused here, before the
    // system call, and wmain then ends the program.
    DWORD_PTR mask = CoreMask(cores);
    if (!mask || !SetProcessAffinityMask(GetCurrentProcess(), mask)) return false;
    // Read back from Linux after the call, so the report shows what is in force and not what was
    // asked for. The affinity call covers this process only; the wineserver's cores are reported
    // but not changed.
    std::string now = AllowedCores(g_strOwnPid), server = AllowedCores(g_strServerPid);
    *pReport = "Pinned to cores " + cores + " (SetProcessAffinityMask; the forked children inherit it). Linux: this "
               "process may run on " + (now.empty() ? std::string("?") : now) + ", the wineserver on " +
               (server.empty() ? std::string("?") : server) + ".";
    return true;
}

// ---- the run -----------------------------------------------------------------------------

void RunPart(const std::string& name) {
    static const std::map<std::string, const char*> titles{
        {"entry", "GXClientEntry and GXClientStop"},
        {"connect", "Back-to-back connections"},
        {"throughput", "Throughput, host to engine, null engine"},
        {"checksum", "Throughput, host to engine, checksumming engine"},
        {"jobs", "Job sizes: time and memory"},
        {"rtt", "SYNC round trip"},
        {"reply", "Frame and engine reply round trip"},
        {"filler", "Skipping SYNC filler"},
        {"idle", "Idle CPU of a connected, silent bridge"}};
    g_Out.Text("\n## %s\n\nLoad average at the start: %s.\n\n", titles.at(name), LoadAverage().c_str());
    double t0 = Seconds();
    if (name == "entry") PartEntry();
    if (name == "connect") PartConnect();
    if (name == "throughput") PartThroughput(Engine::Null);
    if (name == "checksum") PartThroughput(Engine::Checksum);
    if (name == "jobs") PartJobs();
    if (name == "rtt") PartRoundTrip(false);
    if (name == "reply") PartRoundTrip(true);
    if (name == "filler") PartFiller();
    if (name == "idle") PartIdle();
    g_Out.Text("\nLoad average at the end: %s; the part took %.0f s.\n", LoadAverage().c_str(), Seconds() - t0);
}

// Returns 2 for a wrong command line, to tell it apart from the 1 that stands for a failed set-up
// or failed runs.
int Usage() {
    fprintf(stderr,
            "usage: bench_bridge.exe [--quick] [--rounds N] [--cores LIST] [--out DIR] [--part NAME]...\n"
            "  parts: entry connect throughput checksum jobs rtt reply filler idle (default: all)\n"
            "  --cores LIST  e.g. 12-14: the cores the benchmark pins itself to (default: those allowed)\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Config& c = g_Config;
    int rounds = 0;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        if (a == L"--quick") {
            c.quick = true;
        } else if (a == L"--rounds" && i + 1 < argc) {
            // Text that is no number gives 0, which the test further down treats like a missing
            // option, so the default stays.
            rounds = _wtoi(argv[++i]);
        } else if (a == L"--cores" && i + 1 < argc) {
            c.cores = Narrow(argv[++i]);
        } else if (a == L"--out" && i + 1 < argc) {
            c.outDir = argv[++i];
        } else if (a == L"--part" && i + 1 < argc) {
            std::string p = Narrow(argv[++i]);
            // An unknown part is refused before anything runs. A switch whose value is missing
            // ends up at Usage as well, by way of the last branch.
            if (std::find(std::begin(kAllParts), std::end(kAllParts), p) == std::end(kAllParts)) return Usage();
            c.parts.insert(p);
        } else {
            return Usage();
        }
    }
    if (c.quick) {
        c.rounds = 2;
        c.jobSeconds = 0.1;
        c.roundTrips = 200;
        c.settleMs = 1000;
        c.idleMs = 2000;
        c.connections = 150;
    }
    // Has to stay after the quick settings, which would otherwise overwrite the number given.
    if (rounds > 0) c.rounds = rounds;
    if (c.parts.empty()) c.parts.insert(std::begin(kAllParts), std::end(kAllParts));

    // The output comes first because the report and also Fail write to it. Errors in the set-up
    // itself go to stderr.
    if (!g_Out.Open(c.outDir)) {
        fwprintf(stderr, L"bench: cannot write to %ls\n", c.outDir.c_str());
        return 1;
    }
    if (!LoadBridge()) {
        fprintf(stderr, "bench: cannot load GXClnRD.dll beside this program (%lu)\n", GetLastError());
        return 1;
    }
    // The ids are needed by PinCores, which follows, and the pinning must be done before any
    // reader starts, because the children take over the cores from this process when they are
    // created.
    g_strOwnPid = OwnPid();
    g_strServerPid = WineserverPid();
    std::string pinned;
    if (!PinCores(c.cores, &pinned)) {
        fprintf(stderr, "bench: cannot pin to cores \"%s\"\n", c.cores.c_str());
        return 1;
    }
    SYSTEMTIME now;
    GetLocalTime(&now);
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    g_Out.Text("# Bridge benchmark, %04u-%02u-%02u %02u:%02u\n\n"
               "%s; %s, %lu processors; load average %s. %s mode, %d rounds. The host writes in %u KiB "
               "batches. Bridge debug log: %s. CPU from /proc: %s.\n",
               now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, WineVersion().c_str(), CpuModel().c_str(),
               si.dwNumberOfProcessors, LoadAverage().c_str(), c.quick ? "Quick" : "Full", c.rounds,
               unsigned(kBatch / 1024), BridgeDebugLevel() ? "ON (the figures include logging)" : "off",
               g_strOwnPid.empty() || g_strServerPid.empty() ? "NOT AVAILABLE (CPU figures are 0)" : "yes");
    g_Out.Text("%s\n", pinned.c_str());
    for (const char* p : kAllParts)
        if (c.parts.count(p)) RunPart(p);
    ClearClientMode();
    g_Out.Text("\n%s\n", g_nFailures ? "Some runs FAILED: see above." : "Every run was complete and checked.");
    // Failed runs give 1. A target that was not met does not count as a failure, so a slow but
    // correct bridge still returns 0.
    return g_nFailures ? 1 : 0;
}
