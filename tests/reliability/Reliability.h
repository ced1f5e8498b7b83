// The reliability suite: a host program that drives the shipped GXClnRD.dll
// black-box, as the desktop client's host does (LoadLibraryW, GXClientEntry,
// the pipe, GXClientStop), against the test engine GXClnt.dll with its
// misbehaviour switches. Every scenario checks what reached the engine against
// the engine's shared-memory record, checks that every call returned within
// its limit, and reports its figures.
//
// This header holds what every scenario uses: the run's options and seeded
// random numbers, the checks and figures of one scenario, the limits, and the
// bounded wait.
#pragma once

#include <windows.h>
#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace rel {

// ---- Limits --------------------------------------------------------------------
// The bridge's own waits, as a host sees them. A call that overruns its limit
// by more than kSlackMs is a failure.
constexpr DWORD kSlackMs = 2000;
// GXClientEntry in process: engine bound within 10 s, pipe listening within 10 s.
constexpr DWORD kEntryLimitMs = 10000 + 10000 + kSlackMs;
// GXClientStop in process: 10 s per thread; a thread that overran is ended by
// force and waited for up to 2 s more.
constexpr DWORD kStopLimitMs = 10000 + 10000 + kSlackMs;
constexpr DWORD kForcedEndWaitMs = 2000;
constexpr DWORD kForcedStopLimitMs = kStopLimitMs + 2 * kForcedEndWaitMs;
// GXClientEntry out of process: the engine window within 60 s, polled every 100 ms.
constexpr DWORD kForkedEntryLimitMs = 60000 + 100 + kSlackMs;
// One host-side pipe operation (connect, write, the reply to a frame).
constexpr DWORD kStepMs = 10000;

// ---- Options of the run ----------------------------------------------------------
struct Options {
    bool shortRun = true;     // make test: a short version of every scenario
    DWORD soakSeconds = 60;   // scales the long scenarios of a full run
    uint64_t seed = 0;
    std::wstring binDir;      // folder of GXClnRD.dll, GXClnt.dll and this program
    std::wstring resultFile;  // where the figures line is appended (soak)
};
const Options& Opt();
Options& MutableOpt();

// ---- Seeded random numbers (splitmix64) ------------------------------------------
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t Next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [lo, hi].
    uint32_t Range(uint32_t lo, uint32_t hi) {
        return lo + static_cast<uint32_t>(Next() % (static_cast<uint64_t>(hi) - lo + 1));
    }
    bool Chance(uint32_t percent) { return Range(1, 100) <= percent; }
    void Fill(unsigned char* p, size_t n);

private:
    uint64_t m_state;
};

// ---- Resources of this process -------------------------------------------------
struct Usage {
    long handles = 0;
    long threads = 0;
    size_t privateBytes = 0;
};
// Handles by probing handle values (the system's count is a stub under Wine),
// threads by a Toolhelp snapshot, committed private memory by walking the
// address space.
Usage MeasureUsage();
std::string FormatUsage(const Usage& u);

// ---- One scenario's checks and figures -------------------------------------------
struct Figures {
    uint64_t jobs = 0;          // print jobs (OPEN ... CLOSE/SYNC) that were checked exact
    uint64_t bytesToEngine = 0; // payload bytes that reached the engine
    uint64_t bytesToHost = 0;   // engine output bytes that reached the host
    uint64_t exportCalls = 0;   // GXClientEntry and GXClientStop calls
    uint64_t connections = 0;
    DWORD worstEntryMs = 0;
    DWORD worstStopMs = 0;
    DWORD worstStepMs = 0;      // host-side pipe operations
    Usage start, middle, end;
    bool haveStart = false, haveMiddle = false, haveEnd = false;
    std::vector<std::string> notes;  // rates and other measured figures
    std::string wineDifference;      // set when Wine cannot show part of the scenario
};

class Scenario {
public:
    Scenario(const char* name, const char* what) : m_name(name), m_what(what) {}
    const char* Name() const { return m_name; }
    const char* What() const { return m_what; }

    // A failed check is reported with where it was and goes on.
    bool Check(bool ok, const char* file, int line, const char* expr, const char* fmt, ...);
    int Failures() const { return m_failures; }

    // The step a hang would be reported at (the watchdog prints it).
    void Step(const char* fmt, ...);
    const char* CurrentStep() const { return m_step; }

    void Note(const char* fmt, ...);
    void WineDifference(const char* fmt, ...);
    void SampleStart() { m_fig.start = MeasureUsage(); m_fig.haveStart = true; }
    void SampleMiddle() { m_fig.middle = MeasureUsage(); m_fig.haveMiddle = true; }
    void SampleEnd() { m_fig.end = MeasureUsage(); m_fig.haveEnd = true; }

    // The figures; host threads of one scenario update them through
    // Entered, Stopped and Stepped, which may be called from any thread.
    Figures& Fig() { return m_fig; }
    void Entered(DWORD ms) { Worst(m_fig.worstEntryMs, ms); }
    void Stopped(DWORD ms) { Worst(m_fig.worstStopMs, ms); }
    void Stepped(DWORD ms) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (ms > m_fig.worstStepMs) m_fig.worstStepMs = ms;
    }

private:
    void Worst(DWORD& worst, DWORD ms) {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_fig.exportCalls;
        if (ms > worst) worst = ms;
    }
    std::mutex m_lock;
    const char* m_name;
    const char* m_what;
    int m_failures = 0;
    char m_step[256] = "start";
    Figures m_fig;
};

// CHECK goes on after a failure; REQUIRE leaves the scenario function.
#define CHECK(sc, cond, ...) (sc).Check(!!(cond), __FILE__, __LINE__, #cond, __VA_ARGS__)
#define REQUIRE(sc, cond, ...)                         \
    do {                                               \
        if (!CHECK(sc, cond, __VA_ARGS__)) return;     \
    } while (0)

// A function run on a thread of its own; the object waits for its end.
class Worker {
public:
    explicit Worker(std::function<void()> fn);
    ~Worker();  // joins; a thread that hangs is reported by the watchdog
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    bool Join(DWORD timeoutMs);
    HANDLE Handle() const { return m_hThread; }

private:
    static DWORD WINAPI Main(void* self);
    std::function<void()> m_fn;
    HANDLE m_hThread;
};

// ---- Bounded waits -----------------------------------------------------------------
// Polls the state every pollMs until it holds; false when timeoutMs has passed.
bool WaitUntil(const std::function<bool()>& state, DWORD timeoutMs, DWORD pollMs = 2);
// Tells the watchdog that the run is still moving (Scenario::Step does).
void WatchdogMark();

DWORD Elapsed(DWORD startTick);
std::string Narrow(const std::wstring& text);
std::wstring UniquePipe(const char* tag);

// The scenario table (Scenarios.cpp).
struct ScenarioEntry {
    const char* name;
    const char* what;
    void (*run)(Scenario&);
};
const std::vector<ScenarioEntry>& AllScenarios();

}  // namespace rel
