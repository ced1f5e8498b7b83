// gxinject.exe: loads the shipped GXClnRD.dll from its own folder, makes the
// Nth call of one of its imports fail (tests/inject/Faults.h) and runs one
// full cycle through it: GXClientEntry, connect, OPEN, frames, SYNC, CLOSE,
// disconnect, GXClientStop; then a second cycle without injection in the
// same process and the unload. In the unload mode the cycle ends with
// FreeLibrary and no stop, and the Nth call of the unload fails.
//
// Every run must show: no crash, no wait beyond the bridge's limits (a
// watchdog ends the process with the case and the step it hung in), the
// failure reported (an export returns 0 with a nonzero last error that is no
// wait result, or the host sees its connection end) or the job completed
// byte-exact, no byte at the engine or the host that the other side did not
// send, no thread of the DLL and no handle left after the unload, and the
// next cycle succeeding.
//
//     gxinject.exe --functions WriteFile,malloc --from 1 --to 3 --log both --mode both
//     gxinject.exe --group 2 --from 1 --to 1         (the short form of one ctest entry)
//     gxinject.exe --all --from 1 --to 0             (to 0: until a cycle no longer reaches N)
//     gxinject.exe --garbage-cost 256                (256 KiB of garbage in startup mode, logged)
//     gxinject.exe --functions CreateProcessW --mode forked   (the launcher's side of the forked mode;
//                  the child reads the shared registry and shows an engine window: not for parallel suites)
//
// The host gives its own process a private HKEY_LOCAL_MACHINE (a key of its
// own, RegOverridePredefKey): the DLL's log settings and ClientMode are its
// own, and no engine registration of another suite is seen, so the engine the
// DLL finds is the test engine beside it. No ctest lock is needed.
#include <windows.h>
#include <tlhelp32.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/common/PipeClient.h"
#include "tests/common/ProcessCounters.h"
#include "tests/common/TestUtil.h"
#include "tests/common/WaitUntil.h"
#include "tests/inject/Faults.h"
#include "tests/testengine/EngineRecord.h"

namespace {

using gxtest::Bytes;

// Beyond the bridge's own limits (10 s per ready wait, 10 s per stop stage and
// 2 s for a thread ended by force): a step that takes longer has hung.
constexpr DWORD kWatchdogMs = 30000;
// The host's bound for one read of the job's replies.
constexpr DWORD kReplyMs = 5000;
// Threads of the DLL that a stop has seen end leave the snapshot a moment later.
constexpr DWORD kSettleMs = 5000;
// A forked child ends within the stop's 20 s once its stop mutex is released.
constexpr DWORD kForkedChildEndMs = 22000;
// Groups of the short form: the fault table cut into this many ctest entries.
constexpr int kGroups = 6;

// ---- Watchdog ------------------------------------------------------------------------
class CWatchdog {
public:
    CWatchdog() {
        m_hQuit = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_hThread = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~CWatchdog() {
        SetEvent(m_hQuit);
        if (m_hThread) {
            WaitForSingleObject(m_hThread, 5000);
            CloseHandle(m_hThread);
        }
        CloseHandle(m_hQuit);
    }
    void Case(const std::string& name) {
        m_case = name;
        Mark("start");
    }
    void Mark(const char* step) {
        m_step.store(step);
        m_tick.store(GetTickCount());
    }

private:
    static DWORD WINAPI Run(void* self) {
        CWatchdog* w = static_cast<CWatchdog*>(self);
        while (WaitForSingleObject(w->m_hQuit, 500) == WAIT_TIMEOUT) {
            if (GetTickCount() - w->m_tick.load() < kWatchdogMs) continue;
            // Straight to the handle and out without detach: the hung thread
            // may hold the C run time's stream lock or the loader lock.
            char text[512];
            int n = _snprintf(text, sizeof text - 1, "[inject] HANG %s: stuck in step '%s' for more than %lu ms\n",
                              w->m_case.c_str(), w->m_step.load(), static_cast<unsigned long>(kWatchdogMs));
            DWORD written = 0;
            if (n > 0) WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(n), &written, nullptr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
        return 0;
    }
    std::string m_case;
    std::atomic<const char*> m_step{"start"};
    std::atomic<DWORD> m_tick{GetTickCount()};
    HANDLE m_hQuit = nullptr;
    HANDLE m_hThread = nullptr;
};

CWatchdog* g_pWatchdog = nullptr;
void Mark(const char* step) { g_pWatchdog->Mark(step); }

// ---- A private HKEY_LOCAL_MACHINE ------------------------------------------------------
const wchar_t kBridgeKey[] = L"Software\\Galvex\\GXClnRD";

class CPrivateMachineKey {
public:
    CPrivateMachineKey() {
        m_strPath = L"Software\\Galvex\\GXClnRD-test\\inject." + std::to_wstring(GetCurrentProcessId());
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_strPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_hKey,
                            nullptr) != ERROR_SUCCESS)
            return;
        HKEY hBridge = nullptr;
        if (RegCreateKeyExW(m_hKey, kBridgeKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hBridge, nullptr) !=
            ERROR_SUCCESS)
            return;
        m_hBridge = hBridge;
        m_bOverridden = RegOverridePredefKey(HKEY_LOCAL_MACHINE, m_hKey) == ERROR_SUCCESS;
    }
    ~CPrivateMachineKey() {
        if (m_bOverridden) RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
        if (m_hBridge) RegCloseKey(m_hBridge);
        if (m_hKey) RegCloseKey(m_hKey);
        if (!m_strPath.empty()) RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_strPath.c_str());
    }
    bool Ok() const { return m_bOverridden; }
    // Logging on (every NORM message of every level into `file`, `level`
    // for other settings) or off.
    void SetLog(bool on, const std::wstring& file, DWORD level = 0x00000001) {
        if (on) {
            RegSetValueExW(m_hBridge, L"DebugLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
            RegSetValueExW(m_hBridge, L"DebugFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                           static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
        } else {
            RegDeleteValueW(m_hBridge, L"DebugLevel");
            RegDeleteValueW(m_hBridge, L"DebugFile");
        }
    }
    // ClientMode 1 (the bridge runs in a forked rundll32 child) or absent.
    void SetForked(bool forked) {
        if (forked) {
            DWORD one = 1;
            RegSetValueExW(m_hBridge, L"ClientMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
        } else {
            RegDeleteValueW(m_hBridge, L"ClientMode");
        }
    }

private:
    std::wstring m_strPath;
    HKEY m_hKey = nullptr;
    HKEY m_hBridge = nullptr;
    bool m_bOverridden = false;
};

// ---- The DLL ---------------------------------------------------------------------------
std::wstring ExeFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    wchar_t* slash = wcsrchr(path, L'\\');
    if (slash) *slash = 0;
    return path;
}

struct Call {
    BOOL result = FALSE;
    DWORD error = 0;
};

class CBridge {
public:
    bool Load() {
        m_h = LoadLibraryW((ExeFolder() + L"\\GXClnRD.dll").c_str());
        if (!m_h) return false;
        m_pfEntry = reinterpret_cast<PFN>(reinterpret_cast<void (*)()>(GetProcAddress(m_h, "GXClientEntry")));
        m_pfStop = reinterpret_cast<PFN>(reinterpret_cast<void (*)()>(GetProcAddress(m_h, "GXClientStop")));
        return m_pfEntry && m_pfStop;
    }
    void Unload() {
        if (m_h) FreeLibrary(m_h);
        m_h = nullptr;
    }
    HMODULE Module() const { return m_h; }
    Call Entry(const std::wstring& pipe) { return Invoke(m_pfEntry, pipe); }
    Call Stop(const std::wstring& pipe) { return Invoke(m_pfStop, pipe); }

private:
    typedef BOOL(WINAPI* PFN)(LPCWSTR);
    static Call Invoke(PFN pf, const std::wstring& pipe) {
        SetLastError(0xDEADBEEF);
        Call c;
        c.result = pf(pipe.c_str());
        c.error = GetLastError();
        return c;
    }
    HMODULE m_h = nullptr;
    PFN m_pfEntry = nullptr;
    PFN m_pfStop = nullptr;
};

// ---- The job -----------------------------------------------------------------------------
Bytes Payload(size_t n, unsigned seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>((i * 31 + seed * 17) ^ (i >> 5));
    return b;
}

// Payloads that cross the transfer's 1024-byte gather and the echo's turns.
std::vector<Bytes> JobPayloads() { return {Payload(300, 1), Payload(1500, 2), Payload(7, 3)}; }

enum class Job {
    NotRun,     // no server to connect to
    Completed,  // every reply byte-exact, the acknowledgement included
    Ended,      // the host saw the connection end; what came was a prefix of the replies
    Stalled,    // the pipe stayed open and a reply did not come: a silent gap
    Corrupt,    // a byte came that the engine did not send
};

const char* JobName(Job j) {
    switch (j) {
    case Job::NotRun: return "not run";
    case Job::Completed: return "completed";
    case Job::Ended: return "ended";
    case Job::Stalled: return "STALLED";
    case Job::Corrupt: return "CORRUPT";
    }
    return "?";
}

bool IsPrefix(const Bytes& got, const Bytes& want) {
    return got.size() <= want.size() && std::equal(got.begin(), got.end(), want.begin());
}

// Reads `want`; Completed when all of it came, else how it ended.
Job ReadReply(gxtest::CPipeClient& host, const Bytes& want) {
    Bytes got;
    bool all = host.ReadExactly(want.size(), got, kReplyMs);
    if (!IsPrefix(got, want)) return Job::Corrupt;
    if (all) return Job::Completed;
    return host.LastError() == WAIT_TIMEOUT ? Job::Stalled : Job::Ended;
}

Job RunJob(const std::wstring& pipe) {
    gxtest::CPipeClient host;
    Mark("connect");
    if (!gxtest::PipeExists(pipe) || !host.Connect(pipe, 2000)) return Job::NotRun;
    Bytes frames = gxtest::ControlFrame(gxtest::kOpenCode);
    Bytes echo;
    for (const Bytes& p : JobPayloads()) {
        Bytes f = gxtest::DataFrame(p);
        frames.insert(frames.end(), f.begin(), f.end());
        echo.insert(echo.end(), p.begin(), p.end());
    }
    Mark("frames");
    if (!host.Write(frames)) return Job::Ended;
    Mark("echo");
    Job j = ReadReply(host, echo);
    if (j != Job::Completed) return j;
    Mark("sync");
    if (!host.Write(gxtest::ControlFrame(gxtest::kSyncCode))) return Job::Ended;
    j = ReadReply(host, Bytes{gxtest::kSyncAcknowledgement});
    if (j != Job::Completed) return j;
    Mark("close");
    if (!host.Write(gxtest::ControlFrame(gxtest::kCloseCode))) return Job::Ended;
    Mark("disconnect");
    host.Close();
    return Job::Completed;
}

// What reached SendDLL must be the job's payloads, in order, perhaps cut short.
bool EngineSawOnlyTheJob(const gxengine::CEngineRecord& record) {
    std::vector<gxengine::EngineCall> sends = record.Calls(gxengine::kCallSend);
    std::vector<Bytes> payloads = JobPayloads();
    if (sends.size() > payloads.size()) return false;
    for (size_t i = 0; i < sends.size(); ++i) {
        if (sends[i].length != payloads[i].size()) return false;
        if (sends[i].checksum != gxengine::Fnv1a32(payloads[i].data(), payloads[i].size())) return false;
    }
    return true;
}

// ---- One case ------------------------------------------------------------------------------
// Cycle: in process. Unload: the job, then FreeLibrary without a stop.
// Forked: the cycle with ClientMode 1, so that the launcher's side of the
// forked mode runs in this process (the child's bridge runs uninjected).
enum class Mode { Cycle, Unload, Forked };

const char* ModeName(Mode m) { return m == Mode::Cycle ? "cycle" : m == Mode::Unload ? "unload" : "forked"; }

// The processes this host started that still run (the forked children).
int RunningChildren() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int n = 0;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (entry.th32ParentProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snapshot);
    return n;
}

// A forked child has gone once its process, its engine window and the pipe
// have: a child whose window has closed may still hold the pipe's name, and
// the next child's pipe would find it taken.
bool ForkedChildGone(const std::wstring& pipe) {
    return RunningChildren() == 0 && !FindWindowW(nullptr, gxengine::kWindowTitle) && !gxtest::PipeExists(pipe);
}

struct CaseResult {
    bool reached = false;
    long calls = 0;
    enum { Reported, Recovered, Completed } outcome = Completed;
    std::string defect;  // empty: none
    std::string detail;
    long handleGrowth = 0;
    long problemLines = 0;  // ERR and WRN lines of the run (log on)
};

// A last error that reports a failure: nonzero, and no wait result.
bool IsReportedError(DWORD error) {
    return error != 0 && error != WAIT_FAILED && error != WAIT_TIMEOUT && error != 0xDEADBEEF;
}

std::string Hex(DWORD v) {
    char b[16];
    _snprintf(b, sizeof b, "%lu", static_cast<unsigned long>(v));
    return b;
}

// ERR and WRN lines written since offset `from` of the log file.
long ProblemLines(const std::wstring& file, long from) {
    Bytes text;
    if (!gxtest::ReadFileBytes(file, text) || static_cast<long>(text.size()) <= from) return 0;
    std::string s(text.begin() + from, text.end());
    long n = 0;
    for (const char* tag : {"_ERR_", "_WRN_"})
        for (size_t at = s.find(tag); at != std::string::npos; at = s.find(tag, at + 1)) ++n;
    return n;
}

long FileSize(const std::wstring& file) {
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &a)) return 0;
    return static_cast<long>(a.nFileSizeLow);
}

struct Usage {
    long handles;
    long threads;
};
// The host keeps a few dozen handles; what a run leaves shows within the
// first thousand values, and the probe costs a sixteenth of a full one.
constexpr ULONG_PTR kHandleProbeLimit = 0x1000;
Usage Measure() { return {gxtest::CountHandles(kHandleProbeLimit), gxtest::CountThreads()}; }

class CRunner {
public:
    CRunner(CPrivateMachineKey& key, gxengine::CEngineRecord& record, const std::wstring& logFile)
        : m_key(key), m_record(record), m_strLogFile(logFile) {}

    // One load, entry, job and stop without injection: the bridge and the
    // host settle (heaps, Wine's lazily made objects) before the baseline.
    bool WarmUp(bool log) {
        m_key.SetLog(log, m_strLogFile);
        CBridge bridge;
        if (!bridge.Load()) return false;
        std::wstring pipe = gxtest::UniquePipeName(L"gxinject.warm");
        bool ok = bridge.Entry(pipe).result && RunJob(pipe) == Job::Completed && bridge.Stop(pipe).result;
        bridge.Unload();
        return ok;
    }

    // A library unloaded without a stop keeps its threads' handles open on
    // purpose (nothing of it runs afterwards to close them): what one such
    // unload without injection leaves is what the unload mode allows.
    // A normal run logs some ERR lines of its own (the engine lookup's
    // registry misses): a run has recovered from its failure when it logged
    // more than a run without one.
    bool Calibrate(bool log) {
        const gxinject::FaultSpec& any = gxinject::FaultTable().front();
        Run(any, 0, log, Mode::Unload);
        CaseResult r = Run(any, 0, log, Mode::Unload);
        m_lUnloadAllowance[log ? 1 : 0] = r.handleGrowth;
        m_lNormalProblemLines[static_cast<int>(Mode::Unload)] = r.problemLines;
        CaseResult c = Run(any, 0, log, Mode::Cycle);
        m_lNormalProblemLines[static_cast<int>(Mode::Cycle)] = c.problemLines;
        // The launcher's side logs no more than the cycle in process does.
        m_lNormalProblemLines[static_cast<int>(Mode::Forked)] = c.problemLines;
        return r.defect.empty() && c.defect.empty();
    }

    // n = 0: nothing fails.
    CaseResult Run(const gxinject::FaultSpec& f, long n, bool log, Mode mode) {
        CaseResult r;
        m_key.SetLog(log, m_strLogFile);
        m_record.Reset();
        Usage before = Measure();
        long logFrom = FileSize(m_strLogFile);
        std::wstring pipe = gxtest::UniquePipeName(L"gxinject");

        const bool forked = mode == Mode::Forked;
        m_key.SetForked(forked);
        // Only a forked child's engine shows the window that the launcher waits for.
        SetEnvironmentVariableW(gxengine::kEnvWindow, forked ? L"plain" : nullptr);
        Mark("load");
        CBridge bridge;
        if (!bridge.Load()) {
            r.defect = "the DLL did not load";
            return r;
        }
        {
            gxinject::CInjector injector(bridge.Module());
            bool reported = false;
            if (mode != Mode::Unload) {
                injector.Arm(f.function, n);
                reported = InjectedCycle(bridge, pipe, r);
                r.calls = injector.Calls();
                r.reached = injector.Reached();
                injector.Disarm();
                if (forked) AwaitForkedChildGone(pipe, r);
                if (r.defect.empty()) SecondCycle(bridge, pipe, r);
                if (forked) AwaitForkedChildGone(pipe, r);
                Mark("unload");
                bridge.Unload();
            } else {
                // The job runs, then the DLL goes without a stop, and the Nth
                // call of the unload fails.
                Call e = bridge.Entry(pipe);
                if (!e.result) r.defect = "entry without injection failed (" + Hex(e.error) + ")";
                Job j = e.result ? RunJob(pipe) : Job::NotRun;
                if (r.defect.empty() && j != Job::Completed) r.defect = std::string("job ") + JobName(j);
                Mark("unload");
                injector.Arm(f.function, n);
                bridge.Unload();
                r.calls = injector.Calls();
                r.reached = injector.Reached();
                injector.Forget();
                if (r.defect.empty()) {
                    CBridge again;
                    Mark("reload");
                    if (!again.Load()) r.defect = "the DLL did not load again";
                    else SecondCycle(again, pipe, r);
                    Mark("unload again");
                    again.Unload();
                }
            }
            r.problemLines = log ? ProblemLines(m_strLogFile, logFrom) : 0;
            if (r.defect.empty()) {
                bool logged = r.problemLines > m_lNormalProblemLines[static_cast<int>(mode)];
                if (reported) r.outcome = CaseResult::Reported;
                else if (logged) r.outcome = CaseResult::Recovered;
                else r.outcome = CaseResult::Completed;
            }
        }
        m_key.SetForked(false);
        SetEnvironmentVariableW(gxengine::kEnvWindow, nullptr);
        Mark("settle");
        gxtest::WaitUntil([&] { return gxtest::CountThreads() <= before.threads; }, kSettleMs);
        Usage after = Measure();
        r.handleGrowth = after.handles - before.handles;
        long allowed = mode == Mode::Unload && n != 0 ? m_lUnloadAllowance[log ? 1 : 0] : 0;
        if (r.defect.empty() && after.threads > before.threads)
            r.defect = "threads " + Hex(before.threads) + " -> " + Hex(after.threads);
        if (r.defect.empty() && n != 0 && r.handleGrowth > allowed)
            r.defect = "handles " + Hex(before.handles) + " -> " + Hex(after.handles) + " (allowed +" +
                       Hex(allowed) + ")";
        return r;
    }

private:
    // The cycle with the injection armed. True when the failure was reported
    // to the host (an export's 0 with its error, the connection ended).
    bool InjectedCycle(CBridge& bridge, const std::wstring& pipe, CaseResult& r) {
        bool reported = false;
        Mark("entry");
        Call e = bridge.Entry(pipe);
        r.detail = "entry " + Hex(e.result) + "/" + Hex(e.error);
        if (!e.result) {
            if (!IsReportedError(e.error)) r.defect = "entry returned 0 with last error " + Hex(e.error);
            reported = true;
        }
        Job j = RunJob(pipe);
        r.detail += ", job " + std::string(JobName(j));
        if (j == Job::Stalled || j == Job::Corrupt) r.defect = std::string("job ") + JobName(j);
        if (j == Job::Ended || j == Job::NotRun) reported = true;
        if (j == Job::NotRun && e.result && r.defect.empty()) {
            // A server that listened at the entry and was gone by the connect
            // has ended by itself: the host sees no pipe.
            reported = true;
        }
        Mark("engine record");
        if (r.defect.empty() && !EngineSawOnlyTheJob(m_record)) r.defect = "the engine got bytes the host did not send";
        Mark("stop");
        Call s = bridge.Stop(pipe);
        r.detail += ", stop " + Hex(s.result) + "/" + Hex(s.error);
        if (!s.result) {
            if (r.defect.empty() && !IsReportedError(s.error))
                r.defect = "stop returned 0 with last error " + Hex(s.error);
            reported = true;
        } else if (s.error != 0 && r.defect.empty()) {
            r.defect = "stop returned 1 with last error " + Hex(s.error);
        }
        return reported;
    }

    // The stop lets the forked child go without waiting for it; the next
    // cycle must not find it still there.
    void AwaitForkedChildGone(const std::wstring& pipe, CaseResult& r) {
        Mark("forked child gone");
        if (!gxtest::WaitUntil([&] { return ForkedChildGone(pipe); }, kForkedChildEndMs) && r.defect.empty())
            r.defect = "the forked child did not end after the stop";
    }

    // The next cycle, without injection, must serve a whole job.
    void SecondCycle(CBridge& bridge, const std::wstring& pipe, CaseResult& r) {
        m_record.Reset();
        Mark("second entry");
        Call e = bridge.Entry(pipe);
        if (!e.result) {
            r.defect = "the next entry failed (" + Hex(e.error) + ")";
            return;
        }
        Job j = RunJob(pipe);
        if (j != Job::Completed) r.defect = std::string("the next job ") + JobName(j);
        Mark("second stop");
        Call s = bridge.Stop(pipe);
        if (r.defect.empty() && !s.result) r.defect = "the next stop failed (" + Hex(s.error) + ")";
    }

    CPrivateMachineKey& m_key;
    gxengine::CEngineRecord& m_record;
    std::wstring m_strLogFile;
    long m_lUnloadAllowance[2] = {0, 0};
    long m_lNormalProblemLines[3] = {0, 0, 0};
};

// ---- The cost of a garbage stream ------------------------------------------------------------
// In startup mode every complete header other than OPEN or SYNC slides the
// reader one byte on and writes a line: `bytes` of garbage, then OPEN and
// SYNC, timed until the acknowledgement, with the log written line by line
// and in batches.
int GarbageCost(CPrivateMachineKey& key, const std::wstring& logFile, size_t bytes) {
    const DWORD kBatched = 0x00400001;
    for (DWORD level : {0x00000001ul, kBatched}) {
        DeleteFileW(logFile.c_str());
        key.SetLog(true, logFile, level);
        CBridge bridge;
        std::wstring pipe = gxtest::UniquePipeName(L"gxinject.garbage");
        Mark("garbage entry");
        if (!bridge.Load() || !bridge.Entry(pipe).result) return 1;
        gxtest::CPipeClient host;
        if (!host.Connect(pipe)) return 1;
        Bytes garbage(4096, 0x41);
        DWORD t0 = GetTickCount();
        for (size_t sent = 0; sent < bytes; sent += garbage.size()) {
            Mark("garbage write");
            if (!host.Write(garbage, 600000)) return 1;
        }
        Bytes tail = gxtest::ControlFrame(gxtest::kOpenCode);
        Bytes sync = gxtest::ControlFrame(gxtest::kSyncCode);
        tail.insert(tail.end(), sync.begin(), sync.end());
        Mark("garbage sync");
        if (!host.Write(tail, 600000)) return 1;
        Bytes ack;
        if (!host.ReadExactly(1, ack, 600000)) return 1;
        DWORD ms = GetTickCount() - t0;
        host.Close();
        Mark("garbage stop");
        bridge.Stop(pipe);
        bridge.Unload();
        printf("[garbage] %zu bytes, DebugLevel 0x%08lx: %lu ms until the acknowledgement, log %ld bytes\n", bytes,
               static_cast<unsigned long>(level), static_cast<unsigned long>(ms), FileSize(logFile));
        fflush(stdout);
    }
    key.SetLog(false, logFile);
    return 0;
}

// ---- Command line and report ----------------------------------------------------------------
struct Options {
    std::vector<std::string> functions;
    long from = 1;
    long to = 1;  // 0: until a cycle no longer reaches N
    std::vector<bool> logs{false, true};
    std::vector<Mode> modes{Mode::Cycle, Mode::Unload};
    bool list = false;
    size_t garbageBytes = 0;
};

std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= s.size()) {
        size_t comma = s.find(',', at);
        if (comma == std::string::npos) comma = s.size();
        if (comma > at) out.push_back(s.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

bool Parse(int argc, char** argv, Options& o) {
    const std::vector<gxinject::FaultSpec>& table = gxinject::FaultTable();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--functions") {
            o.functions = Split(next());
        } else if (a == "--all") {
            for (const auto& f : table) o.functions.push_back(f.function);
        } else if (a == "--group") {
            int g = atoi(next().c_str());
            for (size_t k = 0; k < table.size(); ++k)
                if (static_cast<int>(k % kGroups) == g) o.functions.push_back(table[k].function);
        } else if (a == "--from") {
            o.from = atol(next().c_str());
        } else if (a == "--to") {
            o.to = atol(next().c_str());
        } else if (a == "--log") {
            std::string v = next();
            o.logs = v == "on" ? std::vector<bool>{true} : v == "off" ? std::vector<bool>{false} : std::vector<bool>{false, true};
        } else if (a == "--mode") {
            std::string v = next();
            o.modes = v == "cycle"    ? std::vector<Mode>{Mode::Cycle}
                      : v == "unload" ? std::vector<Mode>{Mode::Unload}
                      : v == "forked" ? std::vector<Mode>{Mode::Forked}
                                      : std::vector<Mode>{Mode::Cycle, Mode::Unload};
        } else if (a == "--garbage-cost") {
            o.garbageBytes = static_cast<size_t>(atol(next().c_str())) * 1024;
        } else if (a == "--list") {
            o.list = true;
        } else {
            fprintf(stderr, "gxinject: unknown argument %s\n", a.c_str());
            return false;
        }
    }
    for (const std::string& f : o.functions)
        if (!gxinject::FindFault(f)) {
            fprintf(stderr, "gxinject: %s is not in the fault table\n", f.c_str());
            return false;
        }
    return true;
}

const char* OutcomeName(const CaseResult& r) {
    switch (r.outcome) {
    case CaseResult::Reported: return "reported";
    case CaseResult::Recovered: return "recovered";
    case CaseResult::Completed: return "completed";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) return 2;
    if (o.list) {
        for (const auto& f : gxinject::FaultTable()) printf("%s\t%s\n", f.library, f.function);
        return 0;
    }
    CWatchdog watchdog;
    g_pWatchdog = &watchdog;
    watchdog.Case("setup");

    // The engine answers every payload with the same bytes; a forked child's
    // engine writes into this process's record.
    SetEnvironmentVariableW(gxengine::kEnvSendReply, L"echo");
    SetEnvironmentVariableW(gxengine::kEnvRecord, gxengine::DefaultRecordName(GetCurrentProcessId()).c_str());
    gxengine::CEngineRecord record;
    if (!record.Open()) {
        fprintf(stderr, "gxinject: no engine record\n");
        return 2;
    }
    gxtest::TempDir temp(L"gxinject");
    std::wstring logFile = temp.File(L"GXClnRD.log");
    CPrivateMachineKey key;
    if (!key.Ok()) {
        fprintf(stderr, "gxinject: no private HKEY_LOCAL_MACHINE\n");
        return 2;
    }
    // Each cycle loads and unloads the engine; what an engine keeps of its
    // own per load is not the bridge's. One reference held here makes the
    // engine thread's load and unload count only.
    HMODULE hEngine = LoadLibraryW((ExeFolder() + L"\\GXClnt.dll").c_str());
    if (!hEngine) {
        fprintf(stderr, "gxinject: no test engine beside the DLL\n");
        return 2;
    }
    if (o.garbageBytes) return GarbageCost(key, logFile, o.garbageBytes);
    CRunner runner(key, record, logFile);
    for (bool log : o.logs)
        if (!runner.WarmUp(log) || !runner.Calibrate(log)) {
            fprintf(stderr, "gxinject: the warm-up cycle failed (log %s)\n", log ? "on" : "off");
            return 2;
        }

    int defects = 0;
    for (const std::string& name : o.functions) {
        const gxinject::FaultSpec& f = *gxinject::FindFault(name);
        for (Mode mode : o.modes) {
            for (bool log : o.logs) {
                long reached = 0, runs = 0, reported = 0, recovered = 0, completed = 0;
                for (long n = o.from; o.to == 0 || n <= o.to; ++n) {
                    char label[160];
                    _snprintf(label, sizeof label, "%s N=%ld log=%s mode=%s", f.function, n, log ? "on" : "off",
                              ModeName(mode));
                    watchdog.Case(label);
                    CaseResult r = runner.Run(f, n, log, mode);
                    ++runs;
                    if (!r.defect.empty()) {
                        ++defects;
                        printf("[inject] DEFECT %s: %s (%s; %ld calls)\n", label, r.defect.c_str(), r.detail.c_str(),
                               r.calls);
                    } else if (r.reached) {
                        printf("[inject] ok %s: %s (%s)\n", label, OutcomeName(r), r.detail.c_str());
                    }
                    fflush(stdout);
                    if (r.calls > reached) reached = r.calls;
                    if (!r.reached) break;
                    if (r.defect.empty()) {
                        reported += r.outcome == CaseResult::Reported;
                        recovered += r.outcome == CaseResult::Recovered;
                        completed += r.outcome == CaseResult::Completed;
                    }
                }
                // One row of figures per function, mode and log setting.
                printf("[inject-row]\t%s\t%s\t%s\t%s\t%ld\t%ld\t%ld\t%ld\t%ld\n", f.library, f.function,
                       ModeName(mode), log ? "on" : "off", reached, runs, reported, recovered, completed);
                fflush(stdout);
            }
        }
    }
    printf("[inject] %d defect(s)\n", defects);
    return defects == 0 ? 0 : 1;
}
