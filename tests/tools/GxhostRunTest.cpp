// gxhost runs that load the DLL: the debug-log switch and what the tool says
// about the log, and the doctor on working and broken set-ups.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "tests/common/PipeClient.h"
#include "tests/common/TestUtil.h"
#include "tests/common/WaitUntil.h"
#include "tests/tools/GxhostRunner.h"

using gxhosttest::Contains;
using gxhosttest::Lines;
using gxhosttest::Narrow;
using gxhosttest::Outcome;
using gxhosttest::RunGxhost;

namespace {

// The path is relative to HKEY_LOCAL_MACHINE, where ReadKeyState opens it. The key is
// machine-wide, so these tests must not run at the same time as each other or as anything else
// that uses it.
const wchar_t kKey[] = L"Software\\Galvex\\GXClnRD";
const wchar_t kEngineTitle[] = L".galvx Client";
constexpr DWORD kWindowGoneLimitMs = 20000;

// ---- The shared key, as stored ------------------------------------------------

struct Stored {
    // An absent value keeps the defaults for type and data, so two absent values compare equal.
    bool present = false;
    DWORD type = 0;
    std::vector<unsigned char> data;
    // The type takes part because the same bytes as REG_SZ and as REG_EXPAND_SZ are different
    // settings.
    bool operator==(const Stored& o) const { return present == o.present && type == o.type && data == o.data; }
};

// exists is kept apart from the two values so that an empty key left behind differs from no key at
// all.
struct KeyState {
    bool exists = false;
    Stored level;
    Stored file;
    bool operator==(const KeyState& o) const { return exists == o.exists && level == o.level && file == o.file; }
};

Stored ReadStored(HKEY k, const wchar_t* name) {
    Stored s;
    DWORD type = 0, cb = 0;
    // The first call passes no buffer and only asks for the size; the second one fetches the data
    // into a buffer of that size.
    if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) return s;
    s.data.resize(cb);
    // A value may be present with zero bytes. It then has no buffer to pass, but still ends up as
    // present.
    if (RegQueryValueExW(k, name, nullptr, &type, s.data.empty() ? nullptr : s.data.data(), &cb) != ERROR_SUCCESS)
        return s;
    s.present = true;
    s.type = type;
    return s;
}

KeyState ReadKeyState() {
    KeyState st;
    HKEY k;
    // Whatever makes the open fail is reported as no key, not only a key that does not exist.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return st;
    st.exists = true;
    st.level = ReadStored(k, L"DebugLevel");
    st.file = ReadStored(k, L"DebugFile");
    RegCloseKey(k);
    return st;
}

// Gives types and sizes but not contents, so two values that differ only in their text look the
// same in the failure message.
std::string Show(const KeyState& s) {
    auto one = [](const Stored& v) {
        return v.present ? "type " + std::to_string(v.type) + ", " + std::to_string(v.data.size()) + " bytes"
                         : std::string("absent");
    };
    return s.exists ? "key with DebugLevel " + one(s.level) + ", DebugFile " + one(s.file) : "no key";
}

// Every test starts and ends with the shared key absent, the prefix's default.
class GxhostRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The key is normally absent already at this point, so the deletion has to succeed on a
        // missing key too.
        ASSERT_TRUE(gxtest::RegDeleteTreeAt(kKey));
        ASSERT_TRUE(gxtest::WriteFileBytes(m_job, "hello", 5));
    }
    // googletest runs TearDown even after a fatal failure in the body, so a failed test does not
    // pass its registry values on to the next one.
    void TearDown() override { gxtest::RegDeleteTreeAt(kKey); }

    // A short print job through the DLL beside gxhost.
    Outcome Job(std::vector<std::wstring> extra) {
        // Each run gets a pipe name of its own, which keeps it apart from other runs and from a
        // real bridge. The extra options go in before the job file, which stays the last argument.
        std::vector<std::wstring> args = {L"--pipe", gxtest::UniquePipeName(L"gxhost.run"), L"--linger", L"0",
                                          L"--no-progress"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(m_job);
        return RunGxhost(args);
    }

    gxtest::TempDir m_dir{L"gxhost-run"};
    std::wstring m_job = m_dir.File(L"job.txt");
};

// ---- --debug-log ----------------------------------------------------------------

struct Before {
    const char* name;
    std::function<void()> set;
};

void PrintTo(const Before& b, std::ostream* os) { *os << b.name; }

class DebugLogRestoreTest : public GxhostRunTest, public ::testing::WithParamInterface<Before> {};

// The starting state is written first and then read back, so the comparison uses what the registry
// really stored. The log lines in the middle show that the values did change during the run; a
// tool that never touched the key would also leave it equal.
TEST_P(DebugLogRestoreTest, PutsBackWhatWasThere) {
    GetParam().set();
    const KeyState before = ReadKeyState();
    const std::wstring log = m_dir.File(L"run.log");

    Outcome r = Job({L"--debug-log", log});
    ASSERT_TRUE(r.finished);
    // This is fatal because the log file and the restored key say nothing useful about a run that
    // failed.
    ASSERT_EQ(0u, r.exitCode) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "gxhost: debug log: " + Narrow(log) + " (DebugLevel 0x1)")) << r.out;
    EXPECT_TRUE(Contains(r.out, "debug log values put back as they were")) << r.out;

    // The DLL logged into the file during the run ...
    std::vector<unsigned char> text;
    ASSERT_TRUE(gxtest::ReadFileBytes(log, text));
    EXPECT_TRUE(Contains(std::string(text.begin(), text.end()), "GXClientEntry"));
    // ... and afterwards the key is as before, absences included.
    const KeyState after = ReadKeyState();
    EXPECT_TRUE(after == before) << "before: " << Show(before) << "\nafter:  " << Show(after);
}

// Each row starts from a different mix of present and absent values. 0x201 differs from the 0x1
// that the run sets, so a level that was not put back would show. In the last row DebugLevel has
// to vanish again, while DebugFile must keep its REG_EXPAND_SZ type and its unexpanded %TEMP%.
const Before kBefores[] = {
    {"NoKey", [] {}},
    {"BothValues",
     [] {
         gxtest::RegSetDword(kKey, L"DebugLevel", 0x201);
         gxtest::RegSetString(kKey, L"DebugFile", L"C:\\old\\bridge.log");
     }},
    {"OnlyAnExpandableFile", [] { gxtest::RegSetString(kKey, L"DebugFile", L"%TEMP%\\gx.log", REG_EXPAND_SZ); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, DebugLogRestoreTest, ::testing::ValuesIn(kBefores),
                         [](const ::testing::TestParamInfo<Before>& p) { return std::string(p.param.name); });

// The folder has to be checked before anything is written: SetUp removed the key, so finding it
// afterwards would mean that the refused run had created it.
TEST_F(GxhostRunTest, DebugLogInAMissingFolderIsRefusedAndTheKeyUntouched) {
    Outcome r = Job({L"--debug-log", m_dir.File(L"missing\\run.log")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(2u, r.exitCode);
    EXPECT_TRUE(Contains(r.err, "of --debug-log does not exist")) << r.err;
    EXPECT_FALSE(Contains(r.out, "gxhost: bridge ")) << r.out;
    EXPECT_FALSE(ReadKeyState().exists);
}

// Here the bad path comes from the registry and not from the command line, so the job still runs
// and ends with 0. The tool only has to say that no file is written, and must not present the path
// as a log in use.
TEST_F(GxhostRunTest, ALogFileInAMissingFolderIsNotShownAsTheLog) {
    const std::wstring log = m_dir.File(L"missing\\bridge.log");
    ASSERT_TRUE(gxtest::RegSetDword(kKey, L"DebugLevel", 1));
    ASSERT_TRUE(gxtest::RegSetString(kKey, L"DebugFile", log));
    Outcome r = Job({});
    ASSERT_TRUE(r.finished);
    ASSERT_EQ(0u, r.exitCode) << r.out << r.err;
    EXPECT_FALSE(Contains(r.out, "gxhost: debug log: " + Narrow(log) + " (")) << r.out;
    EXPECT_TRUE(Contains(r.out, "of DebugFile " + Narrow(log) + " does not exist (no file is written)")) << r.out;
}

// ---- --record ------------------------------------------------------------------

// Both directions of a live channel, with times, in a file that decode reads:
// the engine's echo and the SYNC's acknowledgement appear as replies.
TEST_F(GxhostRunTest, RecordedChannelDecodesWithTheBridgesReplies) {
    const std::wstring record = m_dir.File(L"channel.rec");
    gxtest::ScopedEnv echo(L"GXTEST_ENGINE_SEND_REPLY", L"echo");
    Outcome run = Job({L"--sync", L"--record", record});
    ASSERT_TRUE(run.finished);
    ASSERT_EQ(0u, run.exitCode) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, "gxhost: channel recorded in " + Narrow(record))) << run.out;

    Outcome r = RunGxhost({L"decode", record});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(0u, r.exitCode) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "recorded channel, 13 bytes from the host, 2 replies")) << r.out;
    // Where each reply shows follows from cause, not from timing: the echo
    // after the frame it echoes, the acknowledgement after the SYNC.
    auto at = [&](const std::string& part) {
        std::vector<std::string> lines = Lines(r.out);
        for (size_t i = 0; i < lines.size(); ++i)
            if (Contains(lines[i], part)) return static_cast<int>(i);
        return -1;
    };
    const int data = at("5 bytes  68 65 6c 6c 6f  |hello|  to the engine");
    const int echoed = at(" ms]  5 bytes  68 65 6c 6c 6f  |hello|  from the bridge");
    const int sync = at("  SYNC      [");
    const int acknowledged = at(" ms]  1 byte  52  |R|  from the bridge");
    EXPECT_TRUE(data >= 0 && echoed > data) << r.out;
    EXPECT_TRUE(sync >= 0 && acknowledged > sync) << r.out;
}

// ---- doctor -------------------------------------------------------------------

struct DoctorLine {
    std::string verdict;
    std::string text;
};

// "%-4s  %-11s  text" lines by topic.
std::map<std::string, DoctorLine> DoctorLines(const std::string& out) {
    std::map<std::string, DoctorLine> lines;
    for (const std::string& line : Lines(out)) {
        // The columns are 4 + 2 + 11 + 2 = 19 characters wide, so shorter lines cannot carry a
        // topic, and the substr calls below stay in range. The closing "gxhost doctor: ..." line
        // is longer than that and has to be left out by its prefix.
        if (line.size() < 19 || line.compare(0, 7, "gxhost ") == 0) continue;
        // Topics are cut out by position and not at blanks, because "trial pipe" contains one.
        std::string topic = line.substr(6, 11);
        // For a field of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, so
        // erase empties the string.
        topic.erase(topic.find_last_not_of(' ') + 1);
        std::string verdict = line.substr(0, 4);
        verdict.erase(verdict.find_last_not_of(' ') + 1);
        lines[topic] = {verdict, line.substr(19)};
    }
    return lines;
}

// Both doctor tests go through this whole list, so a topic that disappears from the output fails
// them, whatever its verdict would have been.
const char* const kTopics[] = {"dll",         "registry", "DebugLevel", "DebugFile", "ClientMode",
                               "ClientWOW64", "rundll32", "engine",     "trial pipe"};

// The forked client ends on its own after the stop, which does not wait for it.
bool WaitEngineWindowGone() {
    return gxtest::WaitUntil([] { return FindWindowW(nullptr, kEngineTitle) == nullptr; }, kWindowGoneLimitMs);
}

class DoctorWorkingTest : public GxhostRunTest, public ::testing::WithParamInterface<bool> {};

// The parameter chooses between a client inside the process and a forked one, which ClientMode 1
// turns on. DebugLevel and DebugFile are set in both modes, so that the trial leaves a log to
// check.
TEST_P(DoctorWorkingTest, EveryLineIsOkAndTheTrialPipeAnswers) {
    const bool forked = GetParam();
    const std::wstring log = m_dir.File(L"doctor.log");
    ASSERT_TRUE(gxtest::RegSetDword(kKey, L"DebugLevel", 1));
    ASSERT_TRUE(gxtest::RegSetString(kKey, L"DebugFile", log));
    if (forked) {
        ASSERT_TRUE(gxtest::RegSetDword(kKey, L"ClientMode", 1));
    }
    // The launcher learns from the engine's window that the forked client runs.
    gxtest::ScopedEnv window(L"GXTEST_ENGINE_WINDOW", forked ? L"plain" : nullptr);

    // The environment variable above has to be set before this call, because a child process gets
    // its copy of the environment when it is created.
    Outcome r = RunGxhost({L"doctor", L"--pipe", gxtest::UniquePipeName(L"gxhost.doctor")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(0u, r.exitCode) << r.out << r.err;
    auto lines = DoctorLines(r.out);
    for (const char* topic : kTopics) {
        SCOPED_TRACE(topic);
        // The assertion comes before the lookup because operator[] would add an empty entry for a
        // missing topic.
        ASSERT_EQ(1u, lines.count(topic)) << r.out;
        EXPECT_EQ("ok", lines[topic].verdict) << lines[topic].text;
    }
    EXPECT_TRUE(Contains(lines["dll"].text, std::string("version ") + GX_TEST_VERSION)) << lines["dll"].text;
    EXPECT_TRUE(Contains(lines["DebugFile"].text, "folder exists and can be written")) << lines["DebugFile"].text;
    EXPECT_TRUE(Contains(lines["engine"].text, "found in the DLL's folder")) << lines["engine"].text;
    EXPECT_TRUE(Contains(lines["trial pipe"].text, forked ? "(forked): GXClientEntry 1" : ": GXClientEntry 1"))
        << lines["trial pipe"].text;
    EXPECT_TRUE(Contains(lines["trial pipe"].text, "SYNC answered with 52")) << lines["trial pipe"].text;
    EXPECT_TRUE(Contains(r.out, "gxhost doctor: no problem found")) << r.out;
    // The trial's lines reached the log file that the doctor judged usable.
    std::vector<unsigned char> text;
    ASSERT_TRUE(gxtest::ReadFileBytes(log, text));
    EXPECT_TRUE(Contains(std::string(text.begin(), text.end()), "GXClientEntry"));
    // The window is found by its title alone, so a client still running could be taken for the one
    // of a later test.
    if (forked) {
        EXPECT_TRUE(WaitEngineWindowGone()) << "the forked client did not end after the trial";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DoctorWorkingTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Forked" : "InProcess"; });

// --timeout bounds the trial's wait for GXClientEntry also in process: an
// engine that takes longer to load is named as the cause, and the doctor
// ends without waiting for the entry.
TEST_F(GxhostRunTest, DoctorWaitsForTheEntryNoLongerThanItsTimeout) {
    gxtest::ScopedEnv slow(L"GXTEST_ENGINE_LOAD_DELAY_MS", L"4000");
    Outcome r = RunGxhost({L"doctor", L"--pipe", gxtest::UniquePipeName(L"gxhost.doctor"), L"--timeout", L"1000"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(1u, r.exitCode) << r.out;
    auto lines = DoctorLines(r.out);
    EXPECT_EQ("FAIL", lines["trial pipe"].verdict) << r.out;
    EXPECT_TRUE(Contains(lines["trial pipe"].text,
                         "GXClientEntry has not returned within 1000 ms: the engine or the pipe server is slow to start"))
        << lines["trial pipe"].text;
    EXPECT_TRUE(Contains(lines["trial pipe"].text, "; to fix: run the doctor with --timeout 25000")) << r.out;
}

struct Broken {
    const char* name;
    DWORD exitCode;      // 1 when a line says FAIL, 0 for warnings alone
    bool withoutEngine;  // gxhost and the DLL copied into a folder without GXClnt.dll
    std::function<void(const gxtest::TempDir&)> set;
    std::map<std::string, std::pair<std::string, std::string>> expected;  // topic: verdict, part of the text
    bool dllAsEngine = false;  // with withoutEngine: a copy of GXClnRD.dll named GXClnt.dll
    DWORD timeoutMs = 0;       // --timeout, and the run's limit is a few times that; 0: neither
};

// How long the doctor may take beyond its --timeout: each of its waits is
// bounded by it, and the trial has at most four of them one after the other.
constexpr DWORD kDoctorWaitsPerTimeout = 5;
// A forked child left by a trial ends when the doctor's process has ended.
constexpr DWORD kPipeGoneLimitMs = 20000;

bool PipeGone(const std::wstring& pipe) {
    return gxtest::WaitUntil([&] { return !gxtest::PipeExists(pipe); }, kPipeGoneLimitMs);
}

void PrintTo(const Broken& b, std::ostream* os) { *os << b.name; }

class DoctorBrokenTest : public GxhostRunTest, public ::testing::WithParamInterface<Broken> {};

TEST_P(DoctorBrokenTest, NamesEachProblem) {
    const Broken& b = GetParam();
    b.set(m_dir);
    std::wstring exe = gxhosttest::GxhostPath();
    std::wstring cwd = gxtest::ExeDir();
    if (b.withoutEngine) {
        cwd = m_dir.Path();
        exe = m_dir.File(L"gxhost.exe");
        ASSERT_TRUE(CopyFileW(gxhosttest::GxhostPath().c_str(), exe.c_str(), FALSE));
        ASSERT_TRUE(CopyFileW((gxtest::ExeDir() + L"\\GXClnRD.dll").c_str(), m_dir.File(L"GXClnRD.dll").c_str(), FALSE));
        if (b.dllAsEngine) {
            ASSERT_TRUE(
                CopyFileW((gxtest::ExeDir() + L"\\GXClnRD.dll").c_str(), m_dir.File(L"GXClnt.dll").c_str(), FALSE));
        }
    }
    const std::wstring pipe = gxtest::UniquePipeName(L"gxhost.doctor");
    std::vector<std::wstring> args = {L"doctor", L"--pipe", pipe};
    DWORD limitMs = gxhosttest::kRunLimitMs;
    if (b.timeoutMs) {
        args.insert(args.end(), {L"--timeout", std::to_wstring(b.timeoutMs)});
        limitMs = b.timeoutMs * kDoctorWaitsPerTimeout;
    }
    Outcome r = gxhosttest::RunProgram(exe, args, cwd, limitMs);
    EXPECT_TRUE(PipeGone(pipe)) << "the trial's pipe outlived the doctor";
    ASSERT_TRUE(r.finished) << "the doctor did not end within " << limitMs << " ms:\n" << r.out;
    EXPECT_EQ(b.exitCode, r.exitCode) << r.out << r.err;
    auto lines = DoctorLines(r.out);
    // Every finding that needs an action names it.
    for (const auto& line : lines) {
        if (line.second.verdict == "warn" || line.second.verdict == "FAIL") {
            EXPECT_TRUE(Contains(line.second.text, "; to fix: ")) << line.first << ": " << line.second.text;
        }
    }
    for (const char* topic : kTopics) {
        SCOPED_TRACE(topic);
        ASSERT_EQ(1u, lines.count(topic)) << r.out;
        auto want = b.expected.find(topic);
        if (want == b.expected.end()) {
            EXPECT_EQ("ok", lines[topic].verdict) << lines[topic].text;
            continue;
        }
        EXPECT_EQ(want->second.first, lines[topic].verdict) << lines[topic].text;
        EXPECT_TRUE(Contains(lines[topic].text, want->second.second)) << lines[topic].text;
    }
}

const Broken kBroken[] = {
    {"NoEngineAndNoLogFolder", 1, true,
     [](const gxtest::TempDir& dir) {
         gxtest::RegSetDword(kKey, L"DebugLevel", 1);
         gxtest::RegSetString(kKey, L"DebugFile", dir.File(L"missing\\bridge.log"));
     },
     {{"DebugFile", {"FAIL", "does not exist: no line is written; to fix: mkdir \""}},
      {"engine", {"FAIL", "GXClnt.dll found nowhere"}},
      {"trial pipe", {"FAIL", "GXClientEntry 0, last error 1114"}}}},
    // Any x64 DLL by the engine's name is not yet the engine.
    {"EngineWithoutItsExports", 1, true, [](const gxtest::TempDir&) {},
     {{"engine", {"FAIL", "not the engine, it lacks InitializeDLL, OpenDLL, SendDLL, ReceiveDLL, CloseDLL, FinalizeDLL"}},
      {"trial pipe", {"FAIL", "GXClientEntry 0, last error 1114"}}},
     true},
    // A forked child would never start its bridge: the doctor says why at
    // once instead of waiting out the launch.
    {"ForkedWithoutEngine", 1, true, [](const gxtest::TempDir&) { gxtest::RegSetDword(kKey, L"ClientMode", 1); },
     {{"engine", {"FAIL", "search path; to fix: copy the engine's GXClnt.dll (x64) into"}},
      {"trial pipe", {"skip", "a forked client would find no usable engine"}}},
     false, 3000},
    // The engine runs and the child's pipe listens, but without the window a
    // forked launch cannot tell that the client runs.
    {"ForkedEngineWithoutWindow", 1, false,
     [](const gxtest::TempDir&) { gxtest::RegSetDword(kKey, L"ClientMode", 1); },
     {{"trial pipe", {"FAIL", "shows no window titled \".galvx Client\" or \".galvx Client [Hidden]\""}}},
     false, 3000},
    {"NoLogOutputAndNoWOW64Folder", 1, false,
     [](const gxtest::TempDir&) {
         gxtest::RegSetDword(kKey, L"DebugLevel", 1);
         gxtest::RegSetDword(kKey, L"ClientMode", 1);
         gxtest::RegSetDword(kKey, L"ClientWOW64", 1);
     },
     {{"DebugFile", {"FAIL", "no line at all; to fix: reg add "
                         "\"HKLM\\Software\\Galvex\\GXClnRD\" /v DebugFile /t REG_SZ /d"}},
      {"ClientWOW64", {"FAIL", "\\ClientWOW64\\GXClnRD.dll, which does not exist"}},
      {"trial pipe", {"skip", "a forked client cannot start"}}}},
    // Each ERR line would wait for someone to close its box: no trial.
    {"MessageBoxBit", 0, false,
     [](const gxtest::TempDir& dir) {
         gxtest::RegSetDword(kKey, L"DebugLevel", 0x100001);
         gxtest::RegSetString(kKey, L"DebugFile", dir.File(L"doctor.log"));
     },
     {{"DebugLevel", {"warn", "message box for ERR lines"}},
      {"trial pipe", {"skip", "message-box bit 0x100000"}}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DoctorBrokenTest, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<Broken>& p) { return std::string(p.param.name); });

}  // namespace
