// The bridge out of process (ClientMode 1): a forked client killed while it
// serves, and ClientMode changing while a bridge runs.
#include "tests/reliability/Host.h"
#include "tests/reliability/Scenarios.h"

namespace rel {

using namespace gxengine;

namespace {

std::wstring Remainder(const std::wstring& pipe) {
    const std::wstring prefix = L"\\\\.\\pipe\\";
    return pipe.compare(0, prefix.size(), prefix) == 0 ? pipe.substr(prefix.size()) : pipe;
}
std::wstring StartMutex(const std::wstring& pipe) { return L"Global\\GxClientStartSync." + Remainder(pipe); }
std::wstring StopMutex(const std::wstring& pipe) { return L"Global\\GxClientStopSync." + Remainder(pipe); }

// The one forked client of this process, 0 when there is not exactly one.
DWORD OnlyChild(Scenario& sc) {
    std::vector<DWORD> children = RundllChildren();
    CHECK(sc, children.size() == 1, "%zu forked clients run", children.size());
    return children.size() == 1 ? children.front() : 0;
}

// Nothing of the out-of-process mode is left: no child, no mutex.
void CheckNothingLeft(Scenario& sc, const std::wstring& pipe) {
    CHECK(sc, WaitUntil([] { return RundllChildren().empty(); }, 15000, 20), "%zu forked clients left",
          RundllChildren().size());
    CHECK(sc, WaitUntil([&] { return !MutexExists(StartMutex(pipe)) && !MutexExists(StopMutex(pipe)); }, kStepMs, 20),
          "a start or stop mutex is left");
    CHECK(sc, WaitUntil([&] { return !PipeExists(pipe); }, kStepMs, 20), "the pipe is left");
}

bool ForkedEntry(Scenario& sc, Bridge& dll, const std::wstring& pipe, const char* what) {
    Outcome e = dll.Entry(pipe);
    bool ok = CHECK(sc, e.result == TRUE && e.error == 0, "%s: entry returned %d, error %lu after %lu ms", what,
                    e.result, e.error, e.ms);
    return CHECK(sc, e.ms <= kForkedEntryLimitMs, "%s: entry took %lu ms", what, e.ms) && ok;
}

}  // namespace

// ---- 8. The forked client killed while it serves ----------------------------------------------------

void ScenarioForkedKill(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    SetReply(Reply::Echo);
    EngineUnderTest::Set(kEnvWindow, L"plain");  // the launcher waits for the engine's window
    GalvexValue mode(L"ClientMode", 1);
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    const std::wstring pipe = UniquePipe("forked");
    sc.SampleStart();
    const int rounds = Opt().shortRun ? 1 : 5;
    DWORD worstRestartMs = 0;

    for (int round = 0; round < rounds; ++round) {
        sc.Step("round %d: entry", round);
        REQUIRE(sc, ForkedEntry(sc, dll, pipe, "first entry"), "entry");
        DWORD child = OnlyChild(sc);
        RunExactJob(sc, engine, pipe, rng, 1500, 100, "job through the forked client", Reply::Echo);
        CHECK(sc, engine.Counters().loaderProcessId == child, "the engine was not loaded by the forked client");

        // Killed while serving; the next entry, without a stop, starts a new child.
        sc.Step("round %d: kill, entry again", round);
        {
            HostPipe host;
            REQUIRE(sc, host.Connect(pipe), "connect (%lu)", host.LastError());
            REQUIRE(sc, host.Write(kOpenCode, 2), "OPEN");
            CHECK(sc, KillProcess(child), "the forked client could not be killed");
            CHECK(sc, host.WaitBroken(), "the host's pipe did not break when the child died");
        }
        CHECK(sc, WaitUntil([&] { return !PipeExists(pipe); }, kStepMs, 20), "the dead child's pipe is left");
        Outcome again = dll.Entry(pipe);
        CHECK(sc, again.result == TRUE && again.error == 0 && again.ms <= kForkedEntryLimitMs,
              "entry after the kill returned %d, error %lu after %lu ms", again.result, again.error, again.ms);
        if (again.ms > worstRestartMs) worstRestartMs = again.ms;
        if (again.result) {
            DWORD second = OnlyChild(sc);
            CHECK(sc, second != 0 && second != child, "no new forked client after the kill");
            RunExactJob(sc, engine, pipe, rng, 1500, 100, "job through the new forked client", Reply::Echo);
        }
        sc.Step("round %d: stop", round);
        CHECK(sc, dll.StopOk(pipe), "stop");
        CheckNothingLeft(sc, pipe);

        // Killed, then stopped: the stop releases nothing, the next entry serves.
        sc.Step("round %d: kill, stop, entry", round);
        REQUIRE(sc, ForkedEntry(sc, dll, pipe, "entry"), "entry");
        child = OnlyChild(sc);
        CHECK(sc, KillProcess(child), "the forked client could not be killed");
        CHECK(sc, dll.StopOk(pipe), "stop after the kill");
        CheckNothingLeft(sc, pipe);
        if (ForkedEntry(sc, dll, pipe, "entry after the kill and the stop")) {
            RunExactJob(sc, engine, pipe, rng, 1500, 100, "job after the kill and the stop", Reply::Echo);
            CHECK(sc, dll.StopOk(pipe), "stop");
        }
        CheckNothingLeft(sc, pipe);
        if (round == rounds / 2) sc.SampleMiddle();
    }
    if (!sc.Fig().haveMiddle) sc.SampleMiddle();
    sc.SampleEnd();
    sc.Note("%d rounds of two kills; the entry after a kill started a new child within %lu ms; no child, mutex or "
            "pipe left",
            rounds, worstRestartMs);
}

// ---- 12. ClientMode changes while the in-process bridge runs -------------------------------------------

void ScenarioModeSwitch(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    SetReply(Reply::Echo);
    // Only a forked client's engine shows a window (the launcher waits for
    // it); an engine in this process shows none.
    EngineUnderTest::Set(kEnvWindow, nullptr);
    GalvexValue mode(L"ClientMode", 0);
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    const std::wstring pipe = UniquePipe("modeswitch");
    sc.SampleStart();

    sc.Step("in process, then ClientMode 1");
    REQUIRE(sc, dll.EntryOk(pipe), "entry in process");
    CHECK(sc, RundllChildren().empty(), "a forked client in process mode");
    mode.SetDword(1);
    // The in-process bridge runs for this pipe: the entry is refused as in
    // process and starts no child.
    Outcome e = dll.Entry(pipe);
    CHECK(sc, e.result == FALSE && e.error == ERROR_TOO_MANY_OPEN_FILES,
          "entry with ClientMode 1 while the in-process bridge runs returned %d, error %lu", e.result, e.error);
    CHECK(sc, e.ms <= kForkedEntryLimitMs, "entry took %lu ms", e.ms);
    CHECK(sc, RundllChildren().empty(), "the entry started a forked client beside the in-process bridge");
    RunExactJob(sc, engine, pipe, rng, 1500, 100, "job through the in-process bridge", Reply::Echo);
    sc.SampleMiddle();

    // The stop ends the in-process bridge it belongs to.
    sc.Step("stop");
    CHECK(sc, dll.StopOk(pipe), "stop");
    CHECK(sc, WaitUntil([&] { return !PipeExists(pipe); }, kStepMs, 20),
          "the in-process bridge still serves the pipe after the stop");
    CheckNothingLeft(sc, pipe);

    // Now ClientMode 1 takes effect.
    sc.Step("forked");
    EngineUnderTest::Set(kEnvWindow, L"plain");
    if (ForkedEntry(sc, dll, pipe, "entry with ClientMode 1")) {
        DWORD child = OnlyChild(sc);
        RunExactJob(sc, engine, pipe, rng, 1500, 100, "job through the forked client", Reply::Echo);
        CHECK(sc, engine.Counters().loaderProcessId == child, "the job was not served by the forked client");
        CHECK(sc, dll.StopOk(pipe), "stop");
    }
    CheckNothingLeft(sc, pipe);

    // And back: ClientMode 0 serves in process again.
    sc.Step("back in process");
    EngineUnderTest::Set(kEnvWindow, nullptr);
    mode.SetDword(0);
    REQUIRE(sc, dll.EntryOk(pipe), "entry in process");
    RunExactJob(sc, engine, pipe, rng, 1500, 100, "job in process again", Reply::Echo);
    CHECK(sc, dll.StopOk(pipe), "stop");
    CheckNothingLeft(sc, pipe);
    sc.SampleEnd();
    sc.Note("with ClientMode switched to 1 under the in-process bridge the entry was refused with %lu in %lu ms and "
            "started no child; the stop ended the in-process bridge",
            e.error, e.ms);
}

}  // namespace rel
