// The bridge out of process (ClientMode 1): a forked client killed while it
// serves, ClientMode changing while a bridge runs, and stranger processes that
// serve the pipe name or hold the mutexes of the forked mode.
#include <functional>

#include "tests/reliability/Host.h"
#include "tests/reliability/Scenarios.h"
#include "tests/reliability/Squatter.h"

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

// A top-level window with the engine's title in this process, as another
// engine instance would show one.
class ForeignEngineWindow {
public:
    ForeignEngineWindow() {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kClass;
        RegisterClassW(&wc);
        m_hWnd = CreateWindowExW(0, kClass, kWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                 wc.hInstance, nullptr);
    }
    ~ForeignEngineWindow() {
        if (m_hWnd) DestroyWindow(m_hWnd);
        UnregisterClassW(kClass, GetModuleHandleW(nullptr));
    }
    bool Shown() const { return m_hWnd != nullptr; }

private:
    static constexpr const wchar_t* kClass = L"GXRelForeignEngineWindow";
    HWND m_hWnd = nullptr;
};

// Runs fn on a thread of its own; Join waits for its end.
class OtherThread {
public:
    explicit OtherThread(std::function<void()> fn) : m_fn(std::move(fn)) {
        m_h = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~OtherThread() { Join(kForkedEntryLimitMs); }
    bool Join(DWORD ms) {
        if (!m_h) return true;
        if (WaitForSingleObject(m_h, ms) != WAIT_OBJECT_0) return false;
        CloseHandle(m_h);
        m_h = nullptr;
        return true;
    }

private:
    static DWORD WINAPI Run(void* self) {
        static_cast<OtherThread*>(self)->m_fn();
        return 0;
    }
    std::function<void()> m_fn;
    HANDLE m_h = nullptr;
};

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
            REQUIRE(sc, host.Write(kOpenHeader, 2), "OPEN");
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

// ---- 13. Strangers around the forked mode -------------------------------------------------------------
// Also the host's own doings that strangers could not see coming: a stop on
// another thread, an unload without a stop.

void ScenarioForkedStrangers(Scenario& sc) {
    Rng rng(Opt().seed);
    EngineUnderTest engine;
    SetReply(Reply::Echo);
    EngineUnderTest::Set(kEnvWindow, L"plain");
    GalvexValue mode(L"ClientMode", 1);
    Bridge dll(sc);
    REQUIRE(sc, dll.LoadOk(), "load");
    sc.SampleStart();

    // a. A stranger process serves the pipe name (unlimited instances): the
    // child refuses to serve beside it and says why; the host's job never
    // reaches the stranger.
    Outcome served;
    {
        sc.Step("a stranger serves the name");
        const std::wstring pipe = UniquePipe("fstranger.serve");
        Squatter squatter(pipe, PIPE_UNLIMITED_INSTANCES);
        REQUIRE(sc, squatter.Ready(), "the squatter did not start");
        served = dll.Entry(pipe);
        CHECK(sc, served.result == FALSE && served.error == ERROR_PIPE_LISTENING && served.ms <= kForkedEntryLimitMs,
              "entry beside a serving stranger returned %d, error %lu after %lu ms", served.result, served.error,
              served.ms);
        CHECK(sc, dll.StopOk(pipe), "stop after the refused entry");
        long clients = squatter.Finish();
        CHECK(sc, clients == 0, "the stranger got %ld connections", clients);
        CheckNothingLeft(sc, pipe);
    }

    // b. A stranger process holds the stop mutex: nothing is started (the
    // child would be nobody's to stop); with an engine window beside it, the
    // entry does not join a client that serves nothing.
    Outcome held, joined;
    {
        sc.Step("a stranger holds the stop mutex");
        const std::wstring pipe = UniquePipe("fstranger.stop");
        MutexHolder holder(StopMutex(pipe));
        REQUIRE(sc, holder.Ready(), "the holder did not start");
        held = dll.Entry(pipe);
        CHECK(sc, held.result == FALSE && held.error == ERROR_BUSY && held.ms <= kForkedEntryLimitMs,
              "entry with the stop mutex held elsewhere returned %d, error %lu after %lu ms", held.result,
              held.error, held.ms);
        CHECK(sc, RundllChildren().empty(), "a child was started for a stop mutex held elsewhere");
        {
            ForeignEngineWindow window;
            CHECK(sc, window.Shown(), "no window");
            joined = dll.Entry(pipe);
            CHECK(sc, joined.result == FALSE && joined.error == ERROR_PIPE_NOT_CONNECTED,
                  "entry beside a held stop mutex and a window returned %d, error %lu", joined.result,
                  joined.error);
            CHECK(sc, RundllChildren().empty(), "a child was started");
        }
        CHECK(sc, dll.StopOk(pipe), "stop after the refused entries");
        holder.Finish();
        CheckNothingLeft(sc, pipe);
        if (ForkedEntry(sc, dll, pipe, "entry once the stranger has gone")) {
            RunExactJob(sc, engine, pipe, rng, 1500, 100, "job after the stranger", Reply::Echo);
            CHECK(sc, dll.StopOk(pipe), "stop");
        }
        CheckNothingLeft(sc, pipe);
    }
    sc.SampleMiddle();

    // c. A stranger process holds the start mutex: a stop on another host
    // thread returns at once and ends the waiting entry; in the full run the
    // entry alone also ends, after the launch limit, with ERROR_TIMEOUT.
    Outcome aborted, stopped, timedOut;
    {
        sc.Step("a stranger holds the start mutex");
        const std::wstring pipe = UniquePipe("fstranger.start");
        MutexHolder holder(StartMutex(pipe));
        REQUIRE(sc, holder.Ready(), "the holder did not start");
        {
            OtherThread entry([&] { aborted = dll.Entry(pipe); });
            CHECK(sc, WaitUntil([&] { return MutexExists(StopMutex(pipe)); }, kStepMs, 5),
                  "the entry did not begin its launch");
            stopped = dll.Stop(pipe);
            CHECK(sc, stopped.result == TRUE && stopped.ms <= kStopLimitMs,
                  "stop during the waiting entry returned %d after %lu ms", stopped.result, stopped.ms);
            CHECK(sc, entry.Join(kStepMs), "the entry went on waiting after the stop");
        }
        CHECK(sc, aborted.result == FALSE && aborted.error == ERROR_OPERATION_ABORTED,
              "the stopped entry returned %d, error %lu", aborted.result, aborted.error);
        if (!Opt().shortRun) {
            timedOut = dll.Entry(pipe);
            CHECK(sc, timedOut.result == FALSE && timedOut.error == ERROR_TIMEOUT && timedOut.ms <= kForkedEntryLimitMs,
                  "entry with the start mutex held elsewhere returned %d, error %lu after %lu ms", timedOut.result,
                  timedOut.error, timedOut.ms);
            CHECK(sc, dll.StopOk(pipe), "stop after the timed-out entry");
        }
        holder.Finish();
        CheckNothingLeft(sc, pipe);
    }

    // d. The entry on one host thread, the stop on another: the child is freed.
    DWORD childEndMs = 0;
    {
        sc.Step("stop on another thread than the entry's");
        const std::wstring pipe = UniquePipe("fstranger.thread");
        bool entered = false;
        {
            OtherThread entry([&] { entered = ForkedEntry(sc, dll, pipe, "entry on another thread"); });
            CHECK(sc, entry.Join(kForkedEntryLimitMs), "the entry did not return");
        }
        if (entered) {
            DWORD child = OnlyChild(sc);
            RunExactJob(sc, engine, pipe, rng, 1500, 100, "job through the forked client", Reply::Echo);
            CHECK(sc, dll.StopOk(pipe), "stop");
            DWORD begin = GetTickCount();
            CHECK(sc, ProcessEnded(child, 15000), "the child runs on after a stop on another thread");
            childEndMs = GetTickCount() - begin;
        }
        CheckNothingLeft(sc, pipe);
    }

    // e. The host unloads the DLL without a stop: the unload does not hang (the
    // holder thread keeps the DLL loaded), and the child serves on. A host that
    // loads the DLL again gets the same instance; its stop frees the child, and
    // its unload then lets the DLL go.
    DWORD unloadMs = 0;
    {
        sc.Step("unload without a stop");
        const std::wstring pipe = UniquePipe("fstranger.unload");
        if (ForkedEntry(sc, dll, pipe, "entry before the unload")) {
            DWORD child = OnlyChild(sc);
            DWORD begin = GetTickCount();
            dll.Unload();
            unloadMs = GetTickCount() - begin;
            CHECK(sc, GetModuleHandleW(L"GXClnRD.dll") != nullptr, "the DLL was unloaded under its holder thread");
            RunExactJob(sc, engine, pipe, rng, 1500, 100, "job after the unload", Reply::Echo);
            REQUIRE(sc, dll.LoadOk(), "load again");
            CHECK(sc, dll.StopOk(pipe), "stop after loading again");
            CHECK(sc, ProcessEnded(child, 15000), "the child runs on after the stop");
            dll.Unload();
            CHECK(sc, WaitUntil([] { return GetModuleHandleW(L"GXClnRD.dll") == nullptr; }, kStepMs, 5),
                  "the DLL stayed loaded after the stop and the unload");
            REQUIRE(sc, dll.LoadOk(), "load for the rest");
        }
        CheckNothingLeft(sc, pipe);
    }
    sc.SampleEnd();
    sc.Note("a serving stranger: refused with %lu in %lu ms; a held stop mutex: refused with %lu in %lu ms, with a "
            "window %lu; a held start mutex: a stop on another thread took %lu ms and ended the entry with %lu%s; "
            "a stop on another thread than the entry's freed the child in %lu ms; an unload without a stop took %lu ms "
            "and kept the DLL loaded until the host loaded it again and stopped",
            served.error, served.ms, held.error, held.ms, joined.error, stopped.ms, aborted.error,
            Opt().shortRun ? "" : " (alone, the entry ended with ERROR_TIMEOUT)", childEndMs, unloadMs);
}

}  // namespace rel
