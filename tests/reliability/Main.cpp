// gxreliability: runs scenarios of the reliability suite against the shipped
// GXClnRD.dll in its own folder. See docs/reliability.md.
//
//   gxreliability [--short | --full] [--seconds N] [--seed N] [--result FILE]
//                 (--scenario NAME)... | --list
//
// --short is the version that make test runs (seconds per scenario); --full
// the soak version, whose long scenarios run for --seconds (SOAK_SECONDS).
// The seed of every random choice is printed; --seed replays a run. One line
// of figures per scenario is appended to --result (tab-separated).
// Exit code 0 when every scenario passed, 1 when one failed, 2 for bad
// arguments, 3 when the watchdog ended a hung run.
#include <windows.h>
#include <psapi.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "tests/common/ProcessCounters.h"
#include "tests/reliability/Host.h"
#include "tests/reliability/Reliability.h"
#include "tests/reliability/Squatter.h"

namespace rel {

namespace {
Options g_options;
}

const Options& Opt() { return g_options; }
Options& MutableOpt() { return g_options; }

// Takes eight bytes from each Next() and the tail from one more value, so 20 bytes use two whole
// values and four bytes of a third. The count of Next() calls depends on n, so changing a fill's
// size shifts the later random choices of a replayed seed.
void Rng::Fill(unsigned char* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v = Next();
        memcpy(p + i, &v, 8);
    }
    if (i < n) {
        uint64_t v = Next();
        memcpy(p + i, &v, n - i);
    }
}

// ---- Resources --------------------------------------------------------------------

Usage MeasureUsage() { return {gxtest::CountHandles(), gxtest::CountThreads(), gxtest::PrivateBytes()}; }

std::string FormatUsage(const Usage& u) {
    char b[96];
    snprintf(b, sizeof b, "%ld h / %ld t / %zu KiB", u.handles, u.threads, u.privateBytes / 1024);
    return b;
}

// ---- Scenario ----------------------------------------------------------------------

namespace {
// Text beyond 1023 characters is cut off. The caller keeps ownership of ap and must call va_end
// itself.
std::string Format(const char* fmt, va_list ap) {
    char b[1024];
    vsnprintf(b, sizeof b, fmt, ap);
    return b;
}
}  // namespace

bool Scenario::Check(bool ok, const char* file, int line, const char* expr, const char* fmt, ...) {
    // A passing check leaves before the lock, so worker threads don't contend on it. The lock
    // below keeps the failure count and the printed report of concurrent failures whole.
    if (ok) return true;
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_failures;
    va_list ap;
    va_start(ap, fmt);
    std::string msg = Format(fmt, ap);
    va_end(ap);
    const char* base = strrchr(file, '/');
    printf("FAIL %s [%s] %s:%d: %s\n       (%s)\n", m_name, m_step, base ? base + 1 : file, line, msg.c_str(),
           expr);
    // Flushed at once because the watchdog's TerminateProcess discards whatever the C runtime
    // still holds in its buffer.
    fflush(stdout);
    return false;
}

void Scenario::Step(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(m_step, sizeof m_step, fmt, ap);
    va_end(ap);
    // Restarts the watchdog's time, so a scenario that runs longer than kWatchdogMs has to pass
    // through Step (or WatchdogMark) on its way.
    WatchdogMark();
}

void Scenario::Note(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    m_fig.notes.push_back(Format(fmt, ap));
    va_end(ap);
    printf("  %s: %s\n", m_name, m_fig.notes.back().c_str());
    fflush(stdout);
}

void Scenario::WineDifference(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // A later call replaces the earlier text, unlike Note, which collects. A non-empty text turns
    // the result of a run without failures into "PASS (Wine difference)".
    m_fig.wineDifference = Format(fmt, ap);
    va_end(ap);
    printf("  %s: known Wine difference: %s\n", m_name, m_fig.wineDifference.c_str());
    fflush(stdout);
}

Worker::Worker(std::function<void()> fn) : m_fn(std::move(fn)) {
    // The thread may run before the constructor returns, so m_fn has to be set first. It works on
    // this very object through the pointer, which is why a Worker can't be copied.
    m_hThread = CreateThread(nullptr, 0, Main, this, 0, nullptr);
}

Worker::~Worker() {
    if (!m_hThread) return;
    // Waits without limit, because the thread still uses m_fn and whatever its function captured
    // by reference. Declare such locals before the Worker, so that they outlive it.
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
}

bool Worker::Join(DWORD timeoutMs) {
    // False means either a time-out or a thread that was never created. The handle stays open, so
    // Join may be called again.
    return m_hThread && WaitForSingleObject(m_hThread, timeoutMs) == WAIT_OBJECT_0;
}

DWORD WINAPI Worker::Main(void* self) {
    static_cast<Worker*>(self)->m_fn();
    return 0;
}

// ---- Waits and names ------------------------------------------------------------------

DWORD Elapsed(DWORD startTick) { return GetTickCount() - startTick; }

bool WaitUntil(const std::function<bool()>& state, DWORD timeoutMs, DWORD pollMs) {
    DWORD start = GetTickCount();
    for (;;) {
        // The state is tested before the time, so a timeoutMs of 0 still gives one test, and the
        // state is looked at once more after the last sleep.
        if (state()) return true;
        if (Elapsed(start) >= timeoutMs) return false;
        Sleep(pollMs);
    }
}

std::string Narrow(const std::wstring& text) {
    std::string s;
    // Works per UTF-16 unit, so a character stored as a surrogate pair becomes two question marks.
    for (wchar_t c : text) s.push_back(c < 128 ? static_cast<char>(c) : '?');
    return s;
}

std::wstring UniquePipe(const char* tag) {
    // Shared by all calls in the process and raised atomically, so two threads with the same tag
    // get different names. The first call with tag "extra" in process 1234 gives
    // \\.\pipe\gxrel.extra.1234.1.
    static volatile LONG counter = 0;
    std::wstring t(tag, tag + strlen(tag));
    return L"\\\\.\\pipe\\gxrel." + t + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
           std::to_wstring(InterlockedIncrement(&counter));
}

// ---- Watchdog -----------------------------------------------------------------------
// A hung step would only end at ctest's time-out, without a word on where it
// stood. When no step has been marked for kWatchdogMs, the watchdog names the
// scenario and step, removes the registry values this run set, and ends the
// process.

namespace {
constexpr DWORD kWatchdogMs = 150000;  // longer than any step: a forked entry waits up to 62 s
std::atomic<DWORD> g_lastMark{0};
// Points at a local of RunOne, so it is valid just while that scenario runs.
Scenario* volatile g_pCurrent = nullptr;

DWORD WINAPI WatchdogMain(void*) {
    for (;;) {
        Sleep(1000);
        // Unsigned subtraction survives the wrap of the tick count: a mark at 0xFFFFFFF0 and a
        // tick of 0x10 give 32 ms.
        if (Elapsed(g_lastMark.load()) < kWatchdogMs) continue;
        char text[512];
        // Read once, so that the null tests and the calls below use the same pointer even if
        // RunOne clears it meanwhile.
        Scenario* sc = g_pCurrent;
        int n = _snprintf(text, sizeof text - 1, "[watchdog] %s: step '%s' stuck for more than %lu ms\n",
                          sc ? sc->Name() : "?", sc ? sc->CurrentStep() : "?",
                          static_cast<unsigned long>(kWatchdogMs));
        DWORD written = 0;
        // Writes past the C runtime, since the hung thread might hold the lock of stdout and
        // printf would then block here too.
        if (n > 0) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(n), &written, nullptr);
        RemoveGalvexValuesSetByThisRun();
        // GX_RELIABILITY_HOLD_MS keeps the hung process a while, for a
        // debugger to attach and show the threads' stacks.
        char hold[16] = {};
        if (GetEnvironmentVariableA("GX_RELIABILITY_HOLD_MS", hold, sizeof hold) > 0) Sleep(strtoul(hold, nullptr, 10));
        // Ends the process without running DLL detach code, which could itself wait on a lock held
        // by a stuck thread.
        TerminateProcess(GetCurrentProcess(), 3);
    }
}
}  // namespace

void WatchdogMark() { g_lastMark.store(GetTickCount()); }

// ---- Running and reporting ----------------------------------------------------------------

namespace {

std::string Summary(const Figures& f) {
    char b[512];
    snprintf(b, sizeof b,
             "%llu jobs, %.2f MiB to engine, %.2f KiB to host; %llu calls, %llu connections; "
             "worst entry %lu ms, stop %lu ms, pipe step %lu ms",
             static_cast<unsigned long long>(f.jobs), f.bytesToEngine / 1048576.0, f.bytesToHost / 1024.0,
             static_cast<unsigned long long>(f.exportCalls), static_cast<unsigned long long>(f.connections),
             f.worstEntryMs, f.worstStopMs, f.worstStepMs);
    return b;
}

void Tsv(std::string& s) {
    for (char& c : s)
        if (c == '\t' || c == '\n') c = ' ';
}

void AppendResult(const Scenario& sc, Figures& f, const char* result, DWORD ms) {
    if (Opt().resultFile.empty()) return;
    FILE* out = _wfopen(Opt().resultFile.c_str(), L"ab");
    if (!out) return;
    std::string notes;
    for (const std::string& n : f.notes) notes += (notes.empty() ? "" : "; ") + n;
    std::string wine = f.wineDifference;
    Tsv(notes);
    Tsv(wine);
    // A sample that was not taken becomes "-", so the row keeps its 18 columns.
    auto use = [](bool have, const Usage& u) { return have ? FormatUsage(u) : std::string("-"); };
    fprintf(out, "%s\t%s\t%llu\t%llu\t%llu\t%llu\t%llu\t%lu\t%lu\t%lu\t%s\t%s\t%s\t%s\t%lu\t%s\t%s\t%llu\n",
            sc.Name(), sc.What(), static_cast<unsigned long long>(f.jobs),
            static_cast<unsigned long long>(f.bytesToEngine), static_cast<unsigned long long>(f.bytesToHost),
            static_cast<unsigned long long>(f.exportCalls), static_cast<unsigned long long>(f.connections),
            f.worstEntryMs, f.worstStopMs, f.worstStepMs, use(f.haveStart, f.start).c_str(),
            use(f.haveMiddle, f.middle).c_str(), use(f.haveEnd, f.end).c_str(), result, ms, notes.c_str(),
            wine.c_str(), static_cast<unsigned long long>(Opt().seed));
    fclose(out);
}

bool RunOne(const ScenarioEntry& e) {
    Scenario sc(e.name, e.what);
    g_pCurrent = &sc;
    printf("== %s: %s (%s, seed %llu)\n", e.name, e.what, Opt().shortRun ? "short" : "full",
           static_cast<unsigned long long>(Opt().seed));
    fflush(stdout);
    DWORD start = GetTickCount();
    sc.Step("begin");
    // REQUIRE returns from this function, so a scenario that gave up early is still summed up and
    // recorded below.
    e.run(sc);
    DWORD ms = Elapsed(start);
    Figures& f = sc.Fig();
    const char* result = sc.Failures() ? "FAIL" : f.wineDifference.empty() ? "PASS" : "PASS (Wine difference)";
    printf("   %s\n", Summary(f).c_str());
    if (f.haveStart || f.haveMiddle || f.haveEnd)
        printf("   resources start %s, middle %s, end %s\n", f.haveStart ? FormatUsage(f.start).c_str() : "-",
               f.haveMiddle ? FormatUsage(f.middle).c_str() : "-", f.haveEnd ? FormatUsage(f.end).c_str() : "-");
    printf("-- %s: %s in %lu ms (seed %llu)\n", e.name, result, ms, static_cast<unsigned long long>(Opt().seed));
    fflush(stdout);
    AppendResult(sc, f, result, ms);
    // Cleared before sc goes out of scope, or the watchdog could read a destroyed scenario.
    g_pCurrent = nullptr;
    return sc.Failures() == 0;
}

std::wstring ExeFolder() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring p(buf, n);
    return p.substr(0, p.find_last_of(L'\\'));
}

int PrintUsage() {
    fprintf(stderr,
            "usage: gxreliability [--short|--full] [--seconds N] [--seed N] [--result FILE] "
            "(--scenario NAME)... | --list\n");
    return 2;
}

}  // namespace

}  // namespace rel

int wmain(int argc, wchar_t** argv) {
    using namespace rel;
    if (argc >= 2 && wcscmp(argv[1], L"--squatter") == 0) return SquatterMain(argc - 2, argv + 2);
    if (argc >= 2 && wcscmp(argv[1], L"--holder") == 0) return HolderMain(argc - 2, argv + 2);

    Options& o = MutableOpt();
    o.binDir = ExeFolder();
    o.seed = (static_cast<uint64_t>(GetTickCount()) << 20) ^ GetCurrentProcessId();
    wchar_t env[64];
    if (GetEnvironmentVariableW(L"SOAK_SECONDS", env, 64) > 0) o.soakSeconds = wcstoul(env, nullptr, 10);
    if (GetEnvironmentVariableW(L"GX_RELIABILITY_SEED", env, 64) > 0) o.seed = wcstoull(env, nullptr, 10);
    std::vector<std::wstring> names;
    bool list = false;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        bool more = i + 1 < argc;
        if (a == L"--short") o.shortRun = true;
        else if (a == L"--full") o.shortRun = false;
        else if (a == L"--list") list = true;
        else if (a == L"--seconds" && more) o.soakSeconds = wcstoul(argv[++i], nullptr, 10);
        else if (a == L"--seed" && more) o.seed = wcstoull(argv[++i], nullptr, 10);
        else if (a == L"--result" && more) o.resultFile = argv[++i];
        else if (a == L"--scenario" && more) names.push_back(argv[++i]);
        else return PrintUsage();
    }
    if (o.soakSeconds == 0) o.soakSeconds = 1;
    if (list) {
        for (const ScenarioEntry& e : AllScenarios()) printf("%s\t%s\n", e.name, e.what);
        return 0;
    }
    if (names.empty()) return PrintUsage();

    WatchdogMark();
    HANDLE watchdog = CreateThread(nullptr, 0, WatchdogMain, nullptr, 0, nullptr);
    if (watchdog) CloseHandle(watchdog);

    bool ok = true;
    for (const std::wstring& name : names) {
        bool found = false;
        for (const ScenarioEntry& e : AllScenarios()) {
            if (name != L"all" && name != std::wstring(e.name, e.name + strlen(e.name))) continue;
            found = true;
            ok = RunOne(e) && ok;
        }
        if (!found) {
            fprintf(stderr, "gxreliability: no scenario %s\n", Narrow(name).c_str());
            return 2;
        }
    }
    return ok ? 0 : 1;
}
