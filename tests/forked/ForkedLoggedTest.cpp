// The forked client's own log: the child reads the shared key
// HKLM\Software\Galvex\GXClnRD (DebugLevel, DebugFile) for itself, so these
// tests set it there (RESOURCE_LOCK galvex_key) and read the child's lines.
#include <gtest/gtest.h>
#include <windows.h>

#include "bridge/Timing.h"
#include "forked/RunDllGXClnRd.h"
#include "front/Exports.h"
#include "tests/common/TestUtil.h"
#include "tests/forked/ForkE2EUtil.h"
#include "tests/forked/ForkTestUtil.h"
#include "tests/forked/ForkedClientFixture.h"

using namespace forkedtest;

namespace {

const wchar_t kSharedKey[] = L"Software\\Galvex\\GXClnRD";

// The shared key's values that the child reads, set for it and put back
// afterwards: the two log values, and ClientMode, 1 when the child is to find
// the setting that asks for a forked client (it must not follow it: it is the
// forked client), else absent.
class SharedLogSettings {
public:
    SharedLogSettings(const std::wstring& file, bool clientMode) {
        HKEY h;
        m_bKeyExisted = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSharedKey, 0, KEY_READ, &h) == ERROR_SUCCESS;
        if (m_bKeyExisted) {
            Save(h, L"DebugLevel", m_level);
            Save(h, L"DebugFile", m_file);
            Save(h, L"ClientMode", m_mode);
            RegCloseKey(h);
        }
        m_bSet = gxtest::RegSetDword(kSharedKey, L"DebugLevel", 0x00000001) &&
                 gxtest::RegSetString(kSharedKey, L"DebugFile", file);
        if (clientMode)
            m_bSet = m_bSet && gxtest::RegSetDword(kSharedKey, L"ClientMode", 1);
        else
            gxtest::RegDeleteValueAt(kSharedKey, L"ClientMode");
    }
    ~SharedLogSettings() {
        if (!m_bKeyExisted) {
            gxtest::RegDeleteTreeAt(kSharedKey);
            return;
        }
        Restore(L"DebugLevel", m_level);
        Restore(L"DebugFile", m_file);
        Restore(L"ClientMode", m_mode);
    }
    bool Set() const { return m_bSet; }

private:
    struct Saved {
        bool present = false;
        DWORD type = 0;
        std::vector<unsigned char> data;
    };
    static void Save(HKEY h, const wchar_t* name, Saved& saved) {
        DWORD size = 0;
        if (RegQueryValueExW(h, name, nullptr, &saved.type, nullptr, &size) != ERROR_SUCCESS) return;
        saved.data.resize(size);
        saved.present = RegQueryValueExW(h, name, nullptr, &saved.type, saved.data.data(), &size) == ERROR_SUCCESS;
        saved.data.resize(size);
    }
    static void Restore(const wchar_t* name, const Saved& saved) {
        if (saved.present)
            gxtest::RegSetRaw(kSharedKey, name, saved.type, saved.data.data(), static_cast<DWORD>(saved.data.size()));
        else
            gxtest::RegDeleteValueAt(kSharedKey, name);
    }
    bool m_bKeyExisted = false;
    bool m_bSet = false;
    Saved m_level, m_file, m_mode;
};

using ChildLine = gxtest::LogLine;

// The child's log file, its lines taken apart. Every process that loads the
// library while the shared key turns logging on writes into the same file,
// so tests pick the child's lines by its pipe name or by the thread that
// runs its entry.
std::vector<ChildLine> ChildLines(const std::wstring& file) { return gxtest::ParseLogLines(ReadLogFile(file)); }

// The forked client's messages, all written on the thread that rundll32.exe
// called the entry on: the one that logged "Starting forked client with".
std::vector<std::wstring> ForkedMessages(const std::vector<ChildLine>& lines, const std::wstring& pipe) {
    std::wstring thread;
    for (const ChildLine& l : lines)
        if (l.tag == L"RunDllGXClnRd" && l.message == L"Starting forked client with: " + pipe) thread = l.threadId;
    std::vector<std::wstring> out;
    for (const ChildLine& l : lines)
        if (l.tag == L"RunDllGXClnRd" && l.threadId == thread) out.push_back(l.message);
    return out;
}

// Position of the first line with that tag and message, or -1.
int IndexOf(const std::vector<ChildLine>& lines, const std::wstring& tag, const std::wstring& message) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].tag == tag && lines[i].message == message) return static_cast<int>(i);
    return -1;
}

class LoggedForkedClient : public ForkedClient {
protected:
    void SetUp() override { SetUpWith(false); }
    void SetUpWith(bool childClientMode) {
        ForkedClient::SetUp();
        m_childLog = m_folder.File(L"child.log");
        m_settings.reset(new SharedLogSettings(m_childLog, childClientMode));
        ASSERT_TRUE(m_settings->Set());
    }
    void TearDown() override {
        ForkedClient::TearDown();
        m_settings.reset();
    }
    std::wstring m_childLog;
    std::unique_ptr<SharedLogSettings> m_settings;
};

// The complete run, once with ClientMode 1 in the key the child reads: the
// forked client runs its bridge in its own process and stops it there, with
// the in-process stop; only the host takes the out-of-process one.
class CompleteLoggedRun : public LoggedForkedClient, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { SetUpWith(GetParam()); }
};

}  // namespace

TEST_P(CompleteLoggedRun, LogsInBothProcesses) {
    ASSERT_EQ(GXClientEntry(m_pipe.c_str()), TRUE);
    DWORD child = OnlyChild();
    ASSERT_NE(child, 0u);
    EXPECT_TRUE(ExchangeOnce(m_pipe, "logged job"));
    size_t mark = LogMark();
    EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);
    EXPECT_EQ(Launcher(mark), std::vector<std::wstring>{L"Shutdown of forked client issued."});
    ASSERT_TRUE(WaitProcessEnd(child, kChildEndMs));

    const std::wstring logged = AsLogged(m_pipe);
    std::vector<ChildLine> lines = ChildLines(m_childLog);
    std::vector<std::wstring> expected = {
        L"Starting forked client with: " + logged,
        L"Creating client start mutex: " + AsLogged(StartMutexName(m_pipe)),
        L"Successful.",
        L"Creating client stop mutex: " + AsLogged(StopMutexName(m_pipe)),
        L"Successful.",
        L"Successfully started forked client.",
        L"Keeping forked client alive.",
        L"Stopping GXClient.",
    };
    EXPECT_EQ(ForkedMessages(lines, logged), expected);

    // The bridge's start and stop lie in between, in process.
    int started = IndexOf(lines, L"RunDllGXClnRd", L"Successfully started forked client.");
    int stopping = IndexOf(lines, L"RunDllGXClnRd", L"Stopping GXClient.");
    int entry = IndexOf(lines, L"GXClnRD", L"GXClientEntry: " + logged);
    int stop = IndexOf(lines, L"GXClnRD", L"GXClientStop: " + logged);
    int finished = IndexOf(lines, L"GXClnRD", L"Shutdown client '" + logged + L"' finished.");
    EXPECT_GE(entry, 0);
    EXPECT_LT(entry, started);
    EXPECT_GT(stop, stopping);
    EXPECT_GT(finished, stop);
    EXPECT_GE(IndexOf(lines, L"GXClnRD", L"Shutdown client '" + logged + L"' issued."), 0);
    EXPECT_GT(IndexOf(lines, L"GXClnRD", L"Server thread successfully shut down."), stop);
    EXPECT_EQ(IndexOf(lines, L"RunDllGXClnRd", L"Shutdown of forked client issued."), -1);
    EXPECT_EQ(IndexOf(lines, L"RunDllGXClnRd", L"StartGXClnRDInnstance: " + logged), -1);
    EXPECT_EQ(m_record.Count(gxengine::kCallFinalize), 1u);
}

INSTANTIATE_TEST_SUITE_P(ClientModeForTheChild, CompleteLoggedRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "SetToForked" : "Absent");
                         });

// A child that cannot serve says why: an engine that lacks an export makes
// its GXClientEntry fail with ERROR_DLL_INIT_FAILED; the child ends at once
// with that error as its exit code, and the host's entry returns 0 with it
// and an ERR line, without waiting for the launch limit.
TEST_F(LoggedForkedClient, ChildWhoseBridgeFailsReportsWhyAndEnds) {
    ASSERT_TRUE(DeleteFileW(m_folder.File(L"GXClnt.dll").c_str()));
    ASSERT_TRUE(CopyFileW((gxtest::ExeDir() + L"\\engine_variants\\noOpenDLL\\GXClnt.dll").c_str(),
                          m_folder.File(L"GXClnt.dll").c_str(), FALSE));
    g_ForkTiming.dwLaunchWaitMs = 30000;
    size_t mark = LogMark();
    SetLastError(0);
    EXPECT_EQ(GXClientEntry(m_pipe.c_str()), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_TRUE(HasLine(mark, L"RunDllGXClnRd",
                        L"StartGXClnRDInnstance: the forked client ended without serving the pipe (error 1114)"));
    EXPECT_TRUE(RundllChildren().empty()) << "the child did not end";
    EXPECT_FALSE(PipeExists(m_pipe));
    EXPECT_FALSE(ForkedClientRuns(m_pipe.c_str()));
    EXPECT_EQ(GXClientStop(m_pipe.c_str()), TRUE);

    std::vector<ChildLine> lines = ChildLines(m_childLog);
    int failed = IndexOf(lines, L"RunDllGXClnRd", L"Failed to start forked client.");
    ASSERT_GE(failed, 0);
    EXPECT_EQ(lines[static_cast<size_t>(failed)].level, L"ERR");
    EXPECT_EQ(IndexOf(lines, L"RunDllGXClnRd", L"Keeping forked client alive."), -1);
    EXPECT_EQ(IndexOf(lines, L"RunDllGXClnRd", L"Successfully started forked client."), -1);
}
