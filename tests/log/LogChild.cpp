// Child scenarios of the debug-log tests, the parent's side of running them,
// and the main() of the log test executables (a child run never starts gtest).
#include "tests/log/LogChild.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log/DbgLog.h"
#include "system/WinHandle.h"
#include "tests/common/ImportHook.h"
#include "tests/common/TestUtil.h"
#include "tests/common/WaitUntil.h"

namespace logtest {

// ---------------------------------------------------------------------------
// Child side
// ---------------------------------------------------------------------------
namespace {

// Failed checks are counted, not fatal: the scenario runs on to its end, and RunScenario turns any
// non-zero count into exit code 3.
int g_nChildFailures = 0;

// The do/while (0) shell makes the macro one statement, so it can stand unbraced after an if. The
// condition's own text goes to standard error, which RunChild hands back in run.err.
#define CHILD_CHECK(cond)                                                    \
    do {                                                                     \
        if (!(cond)) {                                                       \
            fprintf(stderr, "FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++g_nChildFailures;                                              \
        }                                                                    \
    } while (0)

volatile LONG g_lFakeClock = 0;
clock_t FakeClock() { return static_cast<clock_t>(g_lFakeClock); }

// One call as the call-site macros make it, on line `n` with message "m<n>";
// the caller's last-error code must come back unchanged.
void Call(int n, DWORD flags) {
    // The code differs for each line number, for example 0x1003 for n = 3, so a value left over
    // from an earlier call can't pass the check.
    const DWORD err = 0x1000 + static_cast<DWORD>(n);
    SetLastError(err);
    // The level test comes first, as at a real call site: once the level is 0, Log isn't entered
    // at all.
    if (g_dwDebugLevel) g_DbgLog.Log(kChildTag, n, flags, L"m%d", n);
    CHILD_CHECK(GetLastError() == err);
}

// Writes name=value lines, the form that ChildValue looks up in the parent.
void PrintState() {
    fprintf(stderr, "level=0x%08lx\nsettings=0x%08lx\n", static_cast<unsigned long>(g_dwDebugLevel),
            static_cast<unsigned long>(g_DbgLog.m_dwSettings));
}

// The same nine calls in every configuration; the table of the parent says
// which of them each configuration writes.
void ScenarioMatrix() {
    // Printed ahead of the first Call, because the first log call reads the settings and can
    // change the level.
    fprintf(stderr, "initial=0x%08lx\n", static_cast<unsigned long>(g_dwDebugLevel));
    Call(1, DBG_NORM | DBG_TRC);
    Call(2, DBG_NORM | DBG_INF);
    Call(3, DBG_NORM | DBG_WRN);
    Call(4, DBG_NORM | DBG_ERR);
    Call(5, DBG_NORM | DBG_FAT);
    Call(6, DBG_DEMO1 | DBG_INF);
    Call(7, DBG_NORM);                      // no level bit
    Call(8, DBG_NORM | DBG_INF | DBG_WRN);  // two level bits
    Call(9, DBG_NORM | DBG_DEMO3 | DBG_WRN);
    PrintState();
}

void ScenarioFormat() {
    SetLastError(0xBEEF);  // the first call reads the settings and is dropped
    g_DbgLog.Log(kChildTag, 10, DBG_DEMO1 | DBG_INF, L"dropped");
    CHILD_CHECK(GetLastError() == 0xBEEF);

    g_DbgLog.Log(kChildTag, 11, DBG_NORM | DBG_INF, L"");
    g_DbgLog.Log(kChildTag, 12, DBG_NORM | DBG_INF, L"%s=%d", L"wide", 5);
    // 2999 times x and one y make 3000 characters; the single y at the end shows whether the tail
    // of a long message was kept.
    std::wstring big(2999, L'x');
    big += L'y';
    g_DbgLog.Log(kChildTag, 13, DBG_NORM | DBG_INF, L"%s", big.c_str());
    // One character from Latin-1 and one from the CJK range, so the output shows how text beyond
    // ASCII is encoded.
    g_DbgLog.Log(kChildTag, 14, DBG_NORM | DBG_INF, L"caf\u00e9 \u4e2d");
    std::wstring longTag(3000, L'T');
    g_DbgLog.Log(longTag.c_str(), 15, DBG_NORM | DBG_WRN, L"after a long tag");
    g_DbgLog.Log(kChildTag, -7, DBG_NORM | DBG_ERR, L"negative line");
    // Gives the parent the real thread id to compare with the one printed in the log lines.
    fprintf(stderr, "tid=%lu\n", static_cast<unsigned long>(GetCurrentThreadId()));
}

// Eight threads make their first calls at the same moment, then 49 more each.
constexpr int kRaceThreads = 8;
constexpr int kRaceLines = 50;
// Borrowed from the local owner in ScenarioRace, so it is valid only while that function runs.
HANDLE g_hRaceGo = nullptr;
volatile LONG g_lRaceReady = 0;

DWORD WINAPI RaceThread(LPVOID param) {
    const int k = static_cast<int>(reinterpret_cast<INT_PTR>(param));
    InterlockedIncrement(&g_lRaceReady);
    WaitForSingleObject(g_hRaceGo, 20000);
    for (int i = 0; i < kRaceLines; ++i) {
        if (g_dwDebugLevel) g_DbgLog.Log(kChildTag, 100 + k, DBG_NORM | DBG_INF, L"t%d %d", k, i);
    }
    return 0;
}

void ScenarioRace() {
    // The second argument makes this a manual-reset event: one SetEvent releases all eight threads
    // and it stays set for a late one. An auto-reset event would let just one through.
    CKernelHandle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g_hRaceGo = go.Get();
    CKernelHandle owners[kRaceThreads];
    // WaitForMultipleObjects needs a plain array of handles, so the handles held by the owners are
    // repeated here.
    HANDLE threads[kRaceThreads];
    for (int k = 0; k < kRaceThreads; ++k) {
        DWORD tid = 0;
        owners[k].Attach(
            CreateThread(nullptr, 0, RaceThread, reinterpret_cast<LPVOID>(static_cast<INT_PTR>(k)), 0, &tid));
        threads[k] = owners[k].Get();
        CHILD_CHECK(owners[k].IsValid());
        fprintf(stderr, "tid%d=%lu\n", k, static_cast<unsigned long>(tid));
    }
    // Every thread has come to its wait for the start.
    CHILD_CHECK(gxtest::WaitUntil([] { return g_lRaceReady == kRaceThreads; }, 20000));
    SetEvent(go.Get());
    // The threads use the shared event handle and the log, so they are waited for before the
    // locals go out of scope.
    CHILD_CHECK(WaitForMultipleObjects(kRaceThreads, threads, TRUE, 20000) == WAIT_OBJECT_0);
}

// With DBG_DUMP the message argument carries raw bytes instead of a format string, and the byte
// count follows as the variable argument. The cast only satisfies the parameter type. The error
// codes start at 0x2000, apart from those of Call.
void Dump(int n, const void* data, DWORD size) {
    SetLastError(0x2000 + static_cast<DWORD>(n));
    g_DbgLog.Log(kChildTag, n, DBG_NORM | DBG_INF | DBG_DUMP, static_cast<const wchar_t*>(data), size);
    CHILD_CHECK(GetLastError() == 0x2000 + static_cast<DWORD>(n));
}

// Sixteen control bytes and then one printable letter, so the dumps of 16 and 17 bytes differ by
// just the 'A'.
const unsigned char kDumpBytes[17] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                      0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 'A'};

DWORD WINAPI DumpThread(LPVOID) {
    const unsigned char bytes[4] = {'W', 'X', 'Y', 'Z'};
    for (int i = 0; i < 200; ++i) Dump(300, bytes, sizeof bytes);
    return 0;
}

DWORD WINAPI PlainThread(LPVOID) {
    for (int i = 0; i < 200; ++i) g_DbgLog.Log(kChildTag, 301, DBG_NORM | DBG_INF, L"plain %d", i);
    return 0;
}

void ScenarioDump() {
    Dump(20, "Hello", 6);  // 48 65 6c 6c 6f 00
    Dump(21, kDumpBytes, 0);
    Dump(22, kDumpBytes, 16);
    Dump(23, kDumpBytes, 17);
    Call(24, DBG_NORM | DBG_INF);  // no rows under a plain line

    // Dumps on one thread, plain lines on another: each dump stays with its own line.
    CKernelHandle dumper(CreateThread(nullptr, 0, DumpThread, nullptr, 0, nullptr));
    // Nothing synchronises the two threads, so their 200 calls each can interleave freely; line
    // numbers 300 and 301 tell them apart in the output.
    CKernelHandle plain(CreateThread(nullptr, 0, PlainThread, nullptr, 0, nullptr));
    CHILD_CHECK(dumper.IsValid() && plain.IsValid());
    HANDLE threads[2] = {dumper.Get(), plain.Get()};
    CHILD_CHECK(WaitForMultipleObjects(2, threads, TRUE, 20000) == WAIT_OBJECT_0);
}

// Buffered: a held line, then a dump request, which is written at once with
// the held line before it; the last line is held and lost at exit.
void ScenarioDumpBuffered() {
    // The clock is replaced before the first log call and never advanced, so every reading gives 0
    // and no time seems to pass between the three calls.
    g_pfnDbgLogClock = FakeClock;
    g_lFakeClock = 0;
    Call(30, DBG_NORM | DBG_INF);
    Dump(31, "Hello", 6);
    Call(32, DBG_NORM | DBG_INF);
    CHILD_CHECK(g_DbgLog.m_nBuffered != 0);
}

// The thread id a log line prints comes from GetCurrentThreadId. Wine's
// thread ids in a busy prefix are all above 100, so a short one is made here:
// the executable's import of GetCurrentThreadId answers with the id asked for.
DWORD g_dwFakeThreadId = 0;
DWORD WINAPI FakeThreadId() { return g_dwFakeThreadId; }

void ScenarioThreadId(DWORD id) {
    g_dwFakeThreadId = id;
    gxtest::ImportHook hook("kernel32.dll", "GetCurrentThreadId", reinterpret_cast<void*>(FakeThreadId));
    CHILD_CHECK(hook.Installed());
    // A direct call from this executable proves that the replacement is in force before the log
    // line depends on it. The hook object has to stay in scope until that line is written.
    CHILD_CHECK(GetCurrentThreadId() == id);
    Call(2, DBG_NORM | DBG_INF);
}

// Line numbers 2 to 5 carry the same levels as in ScenarioMatrix, information up to fatal.
void ScenarioMessageBox() {
    Call(2, DBG_NORM | DBG_INF);
    Call(3, DBG_NORM | DBG_WRN);
    Call(4, DBG_NORM | DBG_ERR);
    Call(5, DBG_NORM | DBG_FAT);
}

// The result becomes the exit code of the child: 0 when all checks held, 2 for an unknown
// scenario, 3 for failed checks.
int RunScenario(const std::string& scenario, const std::wstring& key) {
    static std::wstring s_key;  // outlives every log call
    s_key = key;
    // Set before any scenario runs, because the first log call reads the settings from this key.
    // The global keeps only the pointer, hence the static string behind it.
    g_pszDbgLogKeyPath = s_key.c_str();
    if (scenario == "matrix") {
        ScenarioMatrix();
    } else if (scenario == "format") {
        ScenarioFormat();
    } else if (scenario == "race") {
        ScenarioRace();
    } else if (scenario == "dump") {
        ScenarioDump();
    } else if (scenario == "dumpbuffered") {
        ScenarioDumpBuffered();
    } else if (scenario == "msgbox") {
        ScenarioMessageBox();
    } else if (scenario.compare(0, 9, "threadid:") == 0) {
        // The prefix "threadid:" is 9 characters long, so "threadid:42" leaves "42" and gives id
        // 42.
        ScenarioThreadId(static_cast<DWORD>(strtoul(scenario.c_str() + 9, nullptr, 10)));
    } else {
        fprintf(stderr, "FAIL unknown scenario %s\n", scenario.c_str());
        return 2;
    }
    fflush(stdout);
    fflush(stderr);
    return g_nChildFailures ? 3 : 0;
}

}  // namespace

// Converts in two passes, first for the length and then for the text. The explicit source length
// keeps a terminator out of the count, and the empty string returns early because
// MultiByteToWideChar rejects a length of 0.
std::wstring Widen(const std::string& ansi) {
    if (ansi.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), &w[0], n);
    return w;
}

// ---------------------------------------------------------------------------
// Parent side
// ---------------------------------------------------------------------------
TestKey::TestKey() : m_path(L"Software\\Galvex\\GXClnRD-test\\" + gxtest::UniqueName(L"dbglog")) {
    // Removes anything left under the same name; the key itself is not created here, so a test can
    // also run a child without one.
    gxtest::RegDeleteTreeAt(m_path);
}
TestKey::~TestKey() { gxtest::RegDeleteTreeAt(m_path); }
bool TestKey::Create() const { return gxtest::RegCreateKeyAt(m_path); }
bool TestKey::SetLevel(DWORD value) const { return gxtest::RegSetDword(m_path, L"DebugLevel", value); }
bool TestKey::SetFile(const std::wstring& path, DWORD type) const {
    return gxtest::RegSetString(m_path, L"DebugFile", path, type);
}

namespace {

std::wstring TempFileName(const wchar_t* what) {
    wchar_t tmp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, tmp);
    // GetTempPathW returns the length without the terminator. If it fails, n is 0 and the file
    // name becomes relative to the current directory.
    std::wstring dir(tmp, n);
    if (!dir.empty() && dir.back() != L'\\') dir += L'\\';
    return dir + gxtest::UniqueName(what) + L".txt";
}

HANDLE CreateInheritableFile(const std::wstring& path) {
    // The TRUE marks the handle as inheritable; without it the child could not write to the file
    // as its standard output or error.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Turns CR LF into LF so that tests compare one line ending. A CR not followed by LF is kept:
// "a\r\nb\r" becomes "a\nb\r".
std::string Lf(const std::string& s) {
    std::string r;
    r.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        r += s[i];
    }
    return r;
}

}  // namespace

// Runs this same executable again as a child with its output sent to two temporary files, then
// reads both into the result. If the child can't be started, the function returns early with the
// reason in run.why.
ChildRun RunChild(const char* scenario, const std::wstring& keyPath, const std::function<void(DWORD pid)>& poll,
                  DWORD timeoutMs) {
    ChildRun run;
    const std::wstring outPath = TempFileName(L"gxlog-out");
    const std::wstring errPath = TempFileName(L"gxlog-err");
    {
        // The inner block ends the life of the file and process handle owners before the files are
        // read and deleted below.
        CKernelHandle out(CreateInheritableFile(outPath));
        if (!out.IsValid()) {
            run.why = "the file for its standard output cannot be created, error " + std::to_string(GetLastError());
            return run;
        }
        CKernelHandle err(CreateInheritableFile(errPath));
        if (!err.IsValid()) {
            run.why = "the file for its standard error cannot be created, error " + std::to_string(GetLastError());
            return run;
        }

        wchar_t exe[MAX_PATH];
        GetModuleFileNameW(nullptr, exe, MAX_PATH);
        // The child sees the switch, scenario and key path as argv[1] to argv[3], which main
        // expects. The scenario is not quoted, so it must not contain spaces.
        std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gxlog-child " + Widen(scenario) + L" \"" + keyPath + L"\"";
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nullptr;
        si.hStdOutput = out.Get();
        si.hStdError = err.Get();
        PROCESS_INFORMATION pi = {};
        // CreateProcessW may write to its command line, so it gets the string's own buffer. The
        // TRUE lets the child inherit the two file handles.
        if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            run.why = "CreateProcessW failed with error " + std::to_string(GetLastError());
            DeleteFileW(outPath.c_str());
            DeleteFileW(errPath.c_str());
            return run;
        }
        CKernelHandle process(pi.hProcess);
        CKernelHandle thread(pi.hThread);
        run.dwPid = pi.dwProcessId;

        const DWORD start = GetTickCount();
        for (;;) {
            // With a poll function the wait is cut into 10 ms slices so that it gets its turns;
            // without one, a single wait covers the whole limit.
            DWORD w = WaitForSingleObject(process.Get(), poll ? 10 : timeoutMs);
            if (w == WAIT_OBJECT_0) {
                run.bFinished = true;
                break;
            }
            // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
            // gives 32 ms.
            if (GetTickCount() - start >= timeoutMs) {
                run.why = "it ran past " + std::to_string(timeoutMs) + " ms and was ended";
                TerminateProcess(process.Get(), 99);
                // TerminateProcess only starts the ending, so this waits until the process is gone
                // and its file handles are closed.
                WaitForSingleObject(process.Get(), 5000);
                break;
            }
            // Runs on the calling thread, and its own time counts towards the limit.
            if (poll) poll(run.dwPid);
        }
        GetExitCodeProcess(process.Get(), &run.dwExitCode);
    }
    run.out = Lf(ReadFileText(outPath));
    run.err = Lf(ReadFileText(errPath));
    DeleteFileW(outPath.c_str());
    DeleteFileW(errPath.c_str());
    return run;
}

::testing::AssertionResult Finished(const ChildRun& run) {
    if (run.bFinished) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "child: got not finished (" << run.why << "), want finished";
}

std::string ChildValue(const ChildRun& run, const std::string& name) {
    for (const std::string& line : SplitBytes(run.err)) {
        // The "=" is part of the comparison, so "tid" does not match "tid0=512". The first match
        // wins, and a missing name gives the same empty string as an empty value.
        if (line.compare(0, name.size() + 1, name + "=") == 0) return line.substr(name.size() + 1);
    }
    return std::string();
}

std::vector<std::string> SplitBytes(const std::string& bytes) { return gxtest::SplitRawLines(bytes); }

std::string ReadFileText(const std::wstring& path) {
    std::vector<unsigned char> bytes;
    // A file that can't be read gives the same empty string as an empty file.
    if (!gxtest::ReadFileBytes(path, bytes)) return std::string();
    return std::string(bytes.begin(), bytes.end());
}

// A directory at this path counts as existing too.
bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace logtest

int main(int argc, char** argv) {
    // Needs all three arguments before argv[2] and argv[3] are touched; anything else is an
    // ordinary gtest run.
    if (argc >= 4 && strcmp(argv[1], "--gxlog-child") == 0) {
        return logtest::RunScenario(argv[2], logtest::Widen(argv[3]));
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
