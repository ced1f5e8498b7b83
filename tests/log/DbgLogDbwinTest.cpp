// Debugger output of the log, caught through the DBWIN buffer of the prefix.
// Only one listener can run per prefix: this executable carries
// RESOURCE_LOCK dbwin.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "log/DbgLog.h"
#include "system/WinHandle.h"
#include "tests/common/TestUtil.h"
#include "tests/common/WaitUntil.h"
#include "tests/log/LogChild.h"

namespace {

// Collects the debugger strings of the process `pid` while it runs.
class DbwinListener {
public:
    // Creates the events and the shared buffer that OutputDebugString looks for by name. The
    // events reset themselves, so one signal lets one side through. The thread comes last because
    // it uses all of the handles and the view.
    bool Start() {
        m_ready.Attach(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY"));
        m_data.Attach(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY"));
        m_map.Attach(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER"));
        if (!m_ready.IsValid() || !m_data.IsValid() || !m_map.IsValid()) return false;
        m_view = static_cast<const char*>(MapViewOfFile(m_map.Get(), FILE_MAP_READ, 0, 0, 4096));
        if (!m_view) return false;
        m_thread.Attach(CreateThread(nullptr, 0, Run, this, 0, nullptr));
        return m_thread.IsValid();
    }
    ~DbwinListener() {
        // The flag must be set before the wait, and the view unmapped after it, since Loop still
        // reads from the view until it ends. Loop notices the flag within about 20 ms when no
        // string arrives.
        m_stop = true;
        if (m_thread.IsValid()) WaitForSingleObject(m_thread.Get(), 5000);
        if (m_view) UnmapViewOfFile(m_view);
    }
    // Writes a string of this process and waits until the listener has it.
    bool Fence() {
        // The search looks at the last string stored for this process, so nothing else in the
        // process may write debugger output until Fence returns.
        const std::string fence = "gxdbwin fence " + std::to_string(GetTickCount());
        OutputDebugStringA(fence.c_str());
        return gxtest::WaitUntil(
            [&] {
                std::vector<std::string> mine = StringsOf(GetCurrentProcessId());
                return !mine.empty() && mine.back() == fence;
            },
            10000);
    }

    std::vector<std::string> StringsOf(DWORD pid) {
        // Builds a copy under the lock, so callers can go through the result while the listener
        // thread keeps adding strings.
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> r;
        for (const auto& e : m_strings)
            if (e.first == pid) r.push_back(e.second);
        return r;
    }

private:
    static DWORD WINAPI Run(LPVOID self) {
        static_cast<DbwinListener*>(self)->Loop();
        return 0;
    }
    void Loop() {
        while (!m_stop) {
            // Declares the buffer free for one writer, and does so again only after the string has
            // been copied. Signalling on each time-out instead could let a second writer in while
            // the first is still filling the buffer.
            SetEvent(m_ready.Get());
            while (!m_stop) {
                if (WaitForSingleObject(m_data.Get(), 20) != WAIT_OBJECT_0) continue;
                DWORD pid = *reinterpret_cast<const DWORD*>(m_view);
                // The buffer holds the writer's process id in its first 4 bytes and the text after
                // it. The length is capped at 4092, so a text without a terminator cannot lead the
                // read past the view.
                std::string text(m_view + 4, strnlen(m_view + 4, 4096 - 4));
                std::lock_guard<std::mutex> lock(m_mutex);
                m_strings.emplace_back(pid, text);
                break;
            }
        }
    }

    CKernelHandle m_ready, m_data, m_map, m_thread;
    const char* m_view = nullptr;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::pair<DWORD, std::string>> m_strings;
};

struct DebuggerCase {
    const char* name;
    DWORD level;
    bool withFile;
    std::vector<int> lines;
};

void PrintTo(const DebuggerCase& c, std::ostream* os) { *os << c.name; }

class LogDebuggerTest : public ::testing::TestWithParam<DebuggerCase> {};

TEST_P(LogDebuggerTest, SendsEachLineWithALineFeed) {
    const DebuggerCase& c = GetParam();
    DbwinListener listener;
    // Must run before the child starts, or the child's first strings would find no listener and be
    // lost.
    ASSERT_TRUE(listener.Start());
    logtest::TestKey key;
    gxtest::TempDir dir(L"gxdbwin");
    ASSERT_TRUE(key.SetLevel(c.level));
    if (c.withFile) {
        ASSERT_TRUE(key.SetFile(dir.File(L"log.txt")));
    }

    logtest::ChildRun run = logtest::RunChild("matrix", key.Path());
    ASSERT_TRUE(logtest::Finished(run));
    EXPECT_EQ(0u, run.dwExitCode) << run.err;
    // The buffer passes its strings one at a time, in order: once a string
    // of this process written after the child's end has been stored, so has
    // every string of the child.
    ASSERT_TRUE(listener.Fence()) << "the listener never got this process's own string";

    std::vector<int> got;
    for (const std::string& s : listener.StringsOf(run.dwPid)) {
        ASSERT_FALSE(s.empty());
        EXPECT_EQ('\n', s.back()) << s;
        logtest::LogLine l;
        // The line feed is cut off for parsing, since it belongs to the debugger output and not to
        // the line format.
        ASSERT_TRUE(logtest::ParseLogLine(logtest::Widen(s.substr(0, s.size() - 1)), &l)) << s;
        EXPECT_EQ(L"m" + std::to_wstring(l.line), l.message);
        got.push_back(l.line);
    }
    EXPECT_EQ(c.lines, got);
}

// The numbers are the child's calls, in order. Setting 0x200 in the second case removes call 2;
// the last case has a file but no debugger bit, so the listener must get nothing from the child.
INSTANTIATE_TEST_SUITE_P(Config, LogDebuggerTest,
                         ::testing::Values(DebuggerCase{"DebuggerWithoutFile", 0x020001, false, {1, 2, 3, 4, 5, 8, 9}},
                                           DebuggerCase{"ConsoleAndDebugger", 0x820201, false, {1, 3, 4, 5, 8, 9}},
                                           DebuggerCase{"FileOnly", 0x000001, true, {}}),
                         [](const ::testing::TestParamInfo<DebuggerCase>& i) { return std::string(i.param.name); });

}  // namespace
