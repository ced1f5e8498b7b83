// What a faulty host or an attacker does: malformed streams, squatting on the
// pipe name, bad pipe names, an unload without a stop, clients that hold the
// pipe or stall a frame, connection storms.
#include <algorithm>
#include <atomic>

#include "tests/common/TestUtil.h"
#include "tests/reliability/Host.h"
#include "tests/reliability/Scenarios.h"
#include "tests/reliability/Squatter.h"

namespace rel {

using namespace gxengine;

namespace {

// Wine's ntdll exports wine_get_version and the one of Windows does not, so the export tells them
// apart. ntdll is mapped into every Win32 process, so the module handle needs no null check.
// ScenarioSquat uses this to tell a known platform difference from a failure.
bool RunningUnderWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

Bytes Header(uint32_t value) {
    return {HeaderLowByte(static_cast<uint16_t>(value)), HeaderHighByte(static_cast<uint16_t>(value))};
}

void Append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

// One malformed stream of the given kind from the seeded generator.
Bytes Malformed(Rng& rng, int kind) {
    Bytes s;
    switch (kind) {
    case 0: {  // random bytes
        s.resize(rng.Range(1, 20000));
        rng.Fill(s.data(), s.size());
        break;
    }
    case 1: {  // a long run of 0x80, after OPEN, SYNC or nothing
        uint32_t lead = rng.Range(0, 2);
        if (lead == 1) Append(s, Header(GXCHANNEL_TYPE_OPEN));
        if (lead == 2) Append(s, Header(GXCHANNEL_TYPE_SYNC));
        // After a SYNC the bridge reads such a run one byte at a time (about
        // 10 KB/s): the short version keeps it short.
        s.insert(s.end(), rng.Range(1, Opt().shortRun ? 4000 : 70000), kSyncByte);
        break;
    }
    case 2: {  // a header that claims 32767 bytes, then fewer, then the disconnect
        if (rng.Chance(50)) Append(s, Header(GXCHANNEL_TYPE_OPEN));
        Append(s, Header(kMaxFramePayload));
        Bytes part(rng.Range(0, kMaxFramePayload - 1));
        rng.Fill(part.data(), part.size());
        Append(s, part);
        break;
    }
    case 3: {  // bursts of SYNC among OPEN, CLOSE and small frames
        for (uint32_t n = rng.Range(1, 400); n > 0; --n) {
            switch (rng.Range(0, 5)) {
            case 0: Append(s, Header(GXCHANNEL_TYPE_OPEN)); break;
            case 1: Append(s, Header(GXCHANNEL_TYPE_CLOSE)); break;
            case 2: {
                uint32_t len = rng.Range(0, 64);
                Append(s, Header(len));
                for (uint32_t i = 0; i < len; ++i) s.push_back(static_cast<unsigned char>(rng.Next()));
                break;
            }
            default:
                for (uint32_t k = rng.Range(1, 50); k > 0; --k) Append(s, Header(GXCHANNEL_TYPE_SYNC));
                break;
            }
        }
        break;
    }
    case 4: {  // a plausible job with flipped bits
        Job j = RandomJob(rng, rng.Range(0, 30000), 0, 3000, true);
        s = j.Stream();
        for (uint32_t n = rng.Range(1, 8); n > 0; --n) s[rng.Range(0, static_cast<uint32_t>(s.size() - 1))] ^=
            static_cast<unsigned char>(1u << rng.Range(0, 7));
        break;
    }
    default: {  // unknown control codes and truncated frames
        for (uint32_t n = rng.Range(1, 200); n > 0; --n) {
            if (rng.Chance(50)) {
                Append(s, Header(kControlFlag | rng.Range(0, kMaxFramePayload)));
            } else {
                uint32_t len = rng.Range(0, 5000);
                Append(s, Header(len));
                Bytes part(rng.Range(0, len));
                rng.Fill(part.data(), part.size());
                Append(s, part);
            }
        }
        break;
    }
    }
    return s;
}

// A file that can't be read counts as not having the text, so this can be polled before the log
// exists. Each call reads the whole file again and finds old lines as well as new ones. The
// comparison is byte by byte, so the text should be plain ASCII.
bool LogHas(const std::wstring& file, const char* text) {
    Bytes b;
    if (!gxtest::ReadFileBytes(file, b)) return false;
    return std::search(b.begin(), b.end(), text, text + strlen(text)) != b.end();
}

// Only builds a path and creates nothing. The process id and tick count keep runs apart, but two
// calls with one name in the same tick give the same path, so each caller passes its own name. If
// GetTempPathW fails with 0, the result is a bare name in the current directory.
std::wstring TempFile(const wchar_t* name) {
    wchar_t tmp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, tmp);
    std::wstring dir(tmp, n);
    if (!dir.empty() && dir.back() != L'\\') dir += L'\\';
    return dir + name + L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(GetTickCount());
}

}  // namespace

// ---- 6. Malformed streams ------------------------------------------------------------------------

void ScenarioMalformed(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    SetReply(Reply::Status);
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    const std::wstring pipe = UniquePipe("malformed");
    sc.SampleStart();
    REQUIRE(sc, dll.EntryOk(pipe), "entry");

    const char* kinds[] = {"random bytes", "runs of 0x80", "32767 claimed, then cut", "SYNC bursts",
                           "flipped bits", "unknown codes, cut frames"};
    uint64_t counts[6] = {}, written = 0;
    const DWORD runMs = RunMs(3000);
    const DWORD start = GetTickCount();
    bool middle = false;
    for (int c = 0; Elapsed(start) < runMs || c < 12; ++c) {
        if (!middle && Elapsed(start) >= runMs / 2) {
            sc.SampleMiddle();
            middle = true;
        }
        int kind = c < 6 ? c : static_cast<int>(rng.Range(0, 5));
        sc.Step("connection %d: %s", c, kinds[kind]);
        Bytes s = Malformed(rng, kind);
        HostPipe host;
        DWORD t = GetTickCount();
        REQUIRE(sc, host.Connect(pipe), "connection %d: connect failed (%lu)", c, host.LastError());
        sc.Stepped(Elapsed(t));
        ++sc.Fig().connections;
        if (!WriteChunked(sc, host, s, rng, 1, 8192)) break;
        written += s.size();
        ++counts[kind];
        sc.Fig().bytesToHost += host.Received();
        host.Close();
    }
    EngineCounters c = engine.Counters();
    CHECK(sc, c.sendMaxLength <= kMaxFramePayload, "SendDLL got %u bytes", c.sendMaxLength);
    CHECK(sc, c.nullPointerCalls == 0, "%llu engine calls with a null pointer",
          static_cast<unsigned long long>(c.nullPointerCalls));
    CHECK(sc, c.receivePresetNonZero == 0, "ReceiveDLL found its count preset %llu times",
          static_cast<unsigned long long>(c.receivePresetNonZero));
    sc.Fig().bytesToEngine += c.sendBytes;

    sc.Step("afterwards");
    SyncAnswers(sc, pipe);
    RunExactJob(sc, engine, pipe, rng, 300000, kMaxFramePayload, "clean job after the malformed streams", Reply::Status);
    dll.StopOk(pipe);
    sc.SampleEnd();
    sc.Note("%llu malformed bytes: %llu random, %llu 0x80 runs, %llu cut 32767 frames, %llu SYNC bursts, "
            "%llu flipped-bit jobs, %llu unknown-code streams; the engine got %llu frames",
            static_cast<unsigned long long>(written), static_cast<unsigned long long>(counts[0]),
            static_cast<unsigned long long>(counts[1]), static_cast<unsigned long long>(counts[2]),
            static_cast<unsigned long long>(counts[3]), static_cast<unsigned long long>(counts[4]),
            static_cast<unsigned long long>(counts[5]), static_cast<unsigned long long>(c.calls[kCallSend]));
}

// ---- 9. Squatting on the pipe name ------------------------------------------------------------------

void ScenarioSquat(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    sc.SampleStart();

    // a. Another process owns the name with one instance.
    {
        sc.Step("one-instance squatter");
        const std::wstring pipe = UniquePipe("squat1");
        Squatter squatter(pipe, 1);
        REQUIRE(sc, squatter.Ready(), "the squatter did not start");
        Outcome e = dll.Entry(pipe);
        CHECK(sc, e.result == FALSE && e.error == ERROR_PIPE_LISTENING && e.ms <= kEntryLimitMs,
              "entry on a squatted name returned %d, error %lu after %lu ms", e.result, e.error, e.ms);
        CHECK(sc, dll.StopOk(pipe), "stop after the refused entry");
        long clients = squatter.Finish();
        CHECK(sc, clients == 0, "the squatter got %ld connections", clients);
        ServesAJob(sc, dll, engine, pipe, rng, 100000, "job once the squatter has gone");
        sc.Note("one-instance squatter: entry refused with %lu in %lu ms", e.error, e.ms);
    }

    // b. Another process owns the name with unlimited instances.
    {
        sc.Step("unlimited-instance squatter");
        const std::wstring pipe = UniquePipe("squatN");
        Squatter squatter(pipe, PIPE_UNLIMITED_INSTANCES);
        REQUIRE(sc, squatter.Ready(), "the squatter did not start");
        Outcome e = dll.Entry(pipe);
        if (e.result == TRUE && RunningUnderWine()) {
            // Wine creates a second instance beside the squatter's; which of
            // them a host reaches is up to the system.
            int acks = 0;
            for (int i = 0; i < 6; ++i) {
                HostPipe host;
                if (!host.Connect(pipe, 2000)) continue;
                Bytes msg = {kOpenHeader[0], kOpenHeader[1], kSyncHeader[0], kSyncHeader[1]};
                if (host.Write(msg, 2000) && host.WaitReceived(1, 1000)) ++acks;
            }
            dll.StopOk(pipe);
            long clients = squatter.Finish();
            sc.WineDifference("FILE_FLAG_FIRST_PIPE_INSTANCE is not enforced: beside an unlimited-instance squatter "
                              "the entry succeeds (Windows refuses it with ERROR_ACCESS_DENIED, the entry then "
                              "fails with ERROR_PIPE_LISTENING); of 6 host connections %d reached the bridge and "
                              "%ld the squatter",
                              acks, clients);
        } else {
            CHECK(sc, e.result == FALSE && e.error == ERROR_PIPE_LISTENING && e.ms <= kEntryLimitMs,
                  "entry beside an unlimited-instance squatter returned %d, error %lu", e.result, e.error);
            CHECK(sc, dll.StopOk(pipe), "stop after the refused entry");
            long clients = squatter.Finish();
            CHECK(sc, clients == 0, "the squatter got %ld connections", clients);
        }
    }
    sc.SampleMiddle();

    // c. The bridge owns the name first: no squatter gets an instance.
    {
        sc.Step("squatters after the bridge");
        const std::wstring pipe = UniquePipe("squatlate");
        REQUIRE(sc, dll.EntryOk(pipe), "entry");
        for (DWORD instances : {1ul, static_cast<DWORD>(PIPE_UNLIMITED_INSTANCES)}) {
            HANDLE h = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, 0, instances, 512, 512, 0, nullptr);
            DWORD err = GetLastError();
            CHECK(sc, h == INVALID_HANDLE_VALUE, "a second instance (max %lu) was created in this process", instances);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
            Squatter late(pipe, instances);
            CHECK(sc, !late.Ready(), "another process created a second instance (max %lu)", instances);
            long code = late.Finish();
            sc.Note("squatter with max %lu instances after the bridge: refused here with %lu, elsewhere with exit "
                    "code %ld",
                    instances, err, code);
        }
        // d. A second client while the host is connected.
        HostPipe host;
        REQUIRE(sc, host.Connect(pipe), "connect (%lu)", host.LastError());
        ++sc.Fig().connections;
        gxpipe::CHostPipe intruder;  // one try
        bool intruded = intruder.Connect(pipe, 0);
        DWORD err = intruded ? 0 : GetLastError();
        CHECK(sc, !intruded && err == ERROR_PIPE_BUSY, "a second client while the host is connected: error %lu", err);
        RunExactJobOn(sc, engine, host, rng, 100000, kMaxFramePayload, "job beside the refused intruder");
        host.Close();
        dll.StopOk(pipe);
    }
    sc.SampleEnd();
}

// ---- 11. Bad pipe names -------------------------------------------------------------------------------

namespace {

// Doesn't fix which names are served and which refused. Either is accepted as long as the entry is
// quick and result and error agree: TRUE with error 0, or FALSE with an error. The stop must
// succeed in both cases. The caller gets the results as text for its note.
void TryBadNames(Scenario& sc, Bridge& dll, std::string& outcomes) {
    const std::wstring upper = L"\\\\.\\PIPE\\gxrel.upper." + std::to_wstring(GetCurrentProcessId());
    struct Name {
        const char* label;
        std::wstring text;
        // A std::wstring can't hold a null pointer, so this flag asks for one. The entry "empty"
        // differs from it: there the bridge gets a valid pointer to a terminating zero.
        bool null;
    };
    const Name names[] = {
        {"empty", L"", false},
        {"no pipe prefix", L"gxrel.noprefix", false},
        {"a file path", L"C:\\windows\\temp\\gxrel.file.txt", false},
        {"prefix only", L"\\\\.\\pipe\\", false},
        {"300 characters", L"\\\\.\\pipe\\" + std::wstring(300, L'a'), false},
        {"5000 characters", L"\\\\.\\pipe\\" + std::wstring(5000, L'b'), false},
        {"remote server", L"\\\\gxrel-nohost\\pipe\\gxrel", false},
        {"upper-case prefix", upper, false},
        {"NULL", L"", true},
    };
    for (const Name& n : names) {
        sc.Step("bad name: %s", n.label);
        const wchar_t* p = n.null ? nullptr : n.text.c_str();
        Outcome e = dll.Entry(p);
        CHECK(sc, e.ms <= kEntryLimitMs, "%s: entry took %lu ms", n.label, e.ms);
        if (e.result == TRUE) {
            CHECK(sc, e.error == 0, "%s: success with error %lu", n.label, e.error);
            // A name that was accepted must also work, so a host connects to it under the same
            // text. The NULL case has no text to connect to and is left out.
            if (!n.null) SyncAnswers(sc, n.text);
        } else {
            CHECK(sc, e.error != 0, "%s: failure without an error code", n.label);
        }
        Outcome s = dll.Stop(p);
        CHECK(sc, s.result == TRUE && s.error == 0 && s.ms <= kStopLimitMs, "%s: stop returned %d, error %lu", n.label,
              s.result, s.error);
        char b[96];
        // The label is followed by a space and then by "served" or, from the line below, the error
        // number, giving a list such as "empty 87, upper-case prefix served". The longest label
        // fits well within the 96 bytes, and snprintf would cut a longer one.
        snprintf(b, sizeof b, "%s%s %s", outcomes.empty() ? "" : ", ", n.label, e.result ? "served" : "");
        outcomes += b;
        if (!e.result) outcomes += std::to_string(e.error);
    }
}

}  // namespace

void ScenarioBadNames(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    Bridge dll(sc);
    sc.SampleStart();
    {
        REQUIRE(sc, dll.LoadOk(), "load");
        std::string outcomes;
        TryBadNames(sc, dll, outcomes);
        sc.Note("entry results: %s", outcomes.c_str());
        const std::wstring pipe = UniquePipe("goodname");
        ServesAJob(sc, dll, engine, pipe, rng, 100000, "job after the bad names");
        // The second half loads the DLL afresh, so it has to be gone before the registry values
        // for the log are set.
        dll.Unload();
    }
    sc.SampleMiddle();

    // The same with the debug log on, which formats every name into its lines.
    {
        sc.Step("with the debug log on");
        const std::wstring log = TempFile(L"gxrel.badnames.log");
        GalvexValue level(L"DebugLevel", 1);
        GalvexValue file(L"DebugFile", log);
        REQUIRE(sc, dll.LoadOk(), "load");
        std::string outcomes;
        TryBadNames(sc, dll, outcomes);
        const std::wstring pipe = UniquePipe("goodname.logged");
        ServesAJob(sc, dll, engine, pipe, rng, 100000, "job after the bad names");
        // Once the DLL is unloaded it can write no more lines, so the log is complete when it is
        // searched and then deleted.
        dll.Unload();
        CHECK(sc, LogHas(log, "GXClientEntry: (null)"), "the log has no line for the NULL name");
        CHECK(sc, LogHas(log, "Shutdown client '"), "the log has no stop line");
        DeleteFileW(log.c_str());
    }
    sc.SampleEnd();
}

// ---- 11b. Unload without a stop ----------------------------------------------------------------------

void ScenarioUnloadWithoutStop(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    const std::wstring pipe = UniquePipe("unload");
    sc.SampleStart();
    REQUIRE(sc, dll.EntryOk(pipe), "entry");

    sc.Step("unload while a host is connected");
    HostPipe host;
    REQUIRE(sc, host.Connect(pipe), "connect (%lu)", host.LastError());
    ++sc.Fig().connections;
    Job j;
    j.Open().RandomData(rng, 1000).RandomData(rng, 2000);
    REQUIRE(sc, host.Write(j.Stream()), "write");
    CHECK(sc, WaitUntil([&] { return engine.Count(kCallSend) >= 2; }, kStepMs), "the engine did not get the frames");
    DWORD t = GetTickCount();
    sc.Step("FreeLibrary while a host is connected");
    dll.Unload();
    DWORD unloadMs = Elapsed(t);
    CHECK(sc, unloadMs <= kStopLimitMs, "the unload took %lu ms", unloadMs);
    // The server shut down before its thread was ended: the pipe is closed
    // and the engine finalised; the engine stays loaded.
    sc.Step("host after the unload");
    CHECK(sc, host.WaitBroken(), "the host's pipe stays open after the unload");
    EngineCounters c = engine.Counters();
    CHECK(sc, c.calls[kCallFinalize] == 1, "FinalizeDLL %llu times", static_cast<unsigned long long>(c.calls[kCallFinalize]));
    sc.Note("unload without a stop while a host is connected: %lu ms; the host's pipe broke, FinalizeDLL ran, the "
            "engine stays loaded",
            unloadMs);
    host.Close();
    sc.SampleMiddle();

    sc.Step("reload");
    REQUIRE(sc, dll.Load(), "GXClnRD.dll not loaded again (error %lu)", GetLastError());
    CHECK(sc, dll.EntryOk(pipe), "entry on the same name after the reload");
    RunExactJob(sc, engine, pipe, rng, 200000, kMaxFramePayload, "job on the same name after the reload");
    CHECK(sc, dll.StopOk(pipe), "stop");
    const std::wstring fresh = UniquePipe("unload.fresh");
    ServesAJob(sc, dll, engine, fresh, rng, 200000, "job after the reload");

    // Unloaded again and again while the server is busy: the host writes
    // frames whose echo the engine queues and the bridge sends back.
    const int busyRounds = Opt().shortRun ? 3 : std::max(60, static_cast<int>(Opt().soakSeconds));
    SetReply(Reply::Echo);
    for (int round = 0; round < busyRounds; ++round) {
        sc.Step("busy unload %d: start", round);
        const std::wstring busy = UniquePipe("unload.busy");
        if (!CHECK(sc, dll.EntryOk(busy), "entry")) break;
        HostPipe h;
        if (!CHECK(sc, h.Connect(busy), "connect (%lu)", h.LastError())) break;
        std::atomic<bool> quit{false};
        Rng wrng(rng.Next());
        Worker writer([&] {
            // Bounded writes: after the unload nobody reads any more.
            if (!h.Write(kOpenHeader, 2, 300)) return;
            while (!quit) {
                Job f;
                f.RandomData(wrng, wrng.Range(0, 200));
                if (!h.Write(f.Stream(), 300)) return;
            }
        });
        uint64_t before = engine.Count(kCallSend);
        CHECK(sc, WaitUntil([&] { return engine.Count(kCallSend) >= before + 20; }, kStepMs), "the engine got nothing");
        sc.Step("busy unload %d: FreeLibrary", round);
        t = GetTickCount();
        dll.Unload();
        CHECK(sc, Elapsed(t) <= kStopLimitMs, "the unload took %lu ms", Elapsed(t));
        quit = true;
        sc.Step("busy unload %d: host ends", round);
        writer.Join(5000);
        h.Close();
        sc.Step("busy unload %d: reload", round);
        if (!CHECK(sc, dll.Load(), "GXClnRD.dll not loaded again (error %lu)", GetLastError())) break;
    }
    SetReply(Reply::None);
    sc.Note("%d unloads while the server was busy with a writing host", busyRounds);

    // Unloaded while only listening, then loaded again.
    sc.Step("unload while listening");
    const std::wstring idle = UniquePipe("unload.idle");
    REQUIRE(sc, dll.EntryOk(idle), "entry");
    dll.Unload();
    REQUIRE(sc, dll.Load(), "GXClnRD.dll not loaded again (error %lu)", GetLastError());
    if (CHECK(sc, dll.EntryOk(idle), "entry on the same name after the reload")) {
        SyncAnswers(sc, idle);
        dll.StopOk(idle);
    }
    dll.Unload();
    sc.SampleEnd();
    const Figures& f = sc.Fig();
    sc.Note("%d unloads without a stop in all: %+ld handles, %+lld KiB private memory stay in the process "
            "(the ended threads' handles, kept open, and their stacks)",
            busyRounds + 2, f.end.handles - f.start.handles,
            (static_cast<long long>(f.end.privateBytes) - static_cast<long long>(f.start.privateBytes)) / 1024);
}

// ---- 13. Hostile clients -------------------------------------------------------------------------------

void ScenarioHostileClients(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    // The log tells when the bridge has dropped a stalled frame.
    const std::wstring log = TempFile(L"gxrel.hostile.log");
    GalvexValue level(L"DebugLevel", 1);
    GalvexValue file(L"DebugFile", log);
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    const std::wstring pipe = UniquePipe("hostile");
    sc.SampleStart();
    REQUIRE(sc, dll.EntryOk(pipe), "entry");

    // a. A client that connects first and stays silent holds the one instance.
    {
        sc.Step("silent client");
        HostPipe silent;
        REQUIRE(sc, silent.Connect(pipe), "connect (%lu)", silent.LastError());
        ++sc.Fig().connections;
        HostPipe host;
        CHECK(sc, !host.Connect(pipe, 300) && host.LastError() == ERROR_PIPE_BUSY,
              "the host connected beside a silent client (error %lu)", host.LastError());
        silent.Close();
        RunExactJob(sc, engine, pipe, rng, 100000, kMaxFramePayload, "job once the silent client has gone");
        HostPipe again;
        REQUIRE(sc, again.Connect(pipe), "connect (%lu)", again.LastError());
        Outcome o = dll.Stop(pipe);
        CHECK(sc, o.result == TRUE && o.error == 0 && o.ms <= kStopLimitMs,
              "stop with a silent client connected returned %d, error %lu after %lu ms", o.result, o.error, o.ms);
        CHECK(sc, again.WaitBroken(), "the silent client's pipe did not break at the stop");
        sc.Note("a silent client holds the pipe (others get ERROR_PIPE_BUSY) until it goes or the stop (%lu ms)",
                o.ms);
        REQUIRE(sc, dll.EntryOk(pipe), "entry");
    }

    // b. A frame that claims 32767 bytes and stalls is dropped after the
    // frame time-out; the connection then serves an exact job.
    {
        sc.Step("stalled frame");
        HostPipe host;
        REQUIRE(sc, host.Connect(pipe), "connect (%lu)", host.LastError());
        ++sc.Fig().connections;
        Job stalled;
        stalled.Open();
        Bytes head = stalled.Stream();
        Append(head, Header(kMaxFramePayload));
        head.insert(head.end(), 100, 0x33);
        EngineUnderTest::Mark mark = engine.Take();
        REQUIRE(sc, host.Write(head), "write");
        DWORD t = GetTickCount();
        CHECK(sc, WaitUntil([&] { return LogHas(log, "ConnectionThread: frame timeout occured"); }, 15000, 50),
              "no frame time-out within 15 s");
        DWORD dropMs = Elapsed(t);
        REQUIRE(sc, host.Write(kCloseHeader, 2), "CLOSE");
        CHECK(sc, WaitUntil([&] { return engine.Count(kCallClose) > mark.counters.calls[kCallClose]; }, kStepMs),
              "no CloseDLL");
        CHECK(sc, engine.Count(kCallSend) == mark.counters.calls[kCallSend], "the stalled frame reached the engine");
        RunExactJobOn(sc, engine, host, rng, 100000, kMaxFramePayload, "job after the dropped frame");
        sc.Note("a frame stalled after its header is dropped after %lu ms; the connection goes on", dropMs);
    }
    sc.SampleMiddle();

    // c. A flood of SYNC filler: the bridge skips it inside its reads.
    {
        sc.Step("SYNC filler flood");
        const size_t flood = Opt().shortRun ? (8u << 10) : (256u << 10);
        HostPipe host;
        REQUIRE(sc, host.Connect(pipe), "connect (%lu)", host.LastError());
        ++sc.Fig().connections;
        Bytes s = {kOpenHeader[0], kOpenHeader[1], kSyncHeader[0], kSyncHeader[1]};
        s.insert(s.end(), flood, kSyncByte);
        DWORD t = GetTickCount();
        REQUIRE(sc, host.Write(s, kStepMs + static_cast<DWORD>(flood / 10)), "write (%lu)", host.LastError());
        CHECK(sc, host.WaitReceived(1), "no acknowledgement of the SYNC before the filler");
        RunExactJobOn(sc, engine, host, rng, 20000, 2000, "job after the SYNC filler");
        DWORD ms = Elapsed(t);
        sc.Note("%zu bytes of SYNC filler skipped in %lu ms (%.0f KB/s), with the job after it", flood, ms,
                ms ? flood / 1.0 / ms : 0.0);
    }

    // d. A storm of connections that write nothing or a byte and go.
    {
        const int storm = Opt().shortRun ? 100 : 2000;
        sc.Step("connection storm");
        DWORD t = GetTickCount();
        for (int i = 0; i < storm; ++i) {
            HostPipe h;
            if (!CHECK(sc, h.Connect(pipe, kStepMs, false), "storm connection %d failed (%lu)", i, h.LastError()))
                break;
            ++sc.Fig().connections;
            if (i % 2) {
                unsigned char b = static_cast<unsigned char>(rng.Next());
                h.Write(&b, 1);
            }
        }
        DWORD ms = Elapsed(t);
        SyncAnswers(sc, pipe);
        RunExactJob(sc, engine, pipe, rng, 100000, kMaxFramePayload, "job after the storm");
        sc.Note("%d connections that wrote nothing or one byte in %lu ms (%.0f per second)", storm, ms,
                ms ? storm * 1000.0 / ms : 0.0);
    }
    dll.StopOk(pipe);
    dll.Unload();
    sc.SampleEnd();
    DeleteFileW(log.c_str());
}

}  // namespace rel
