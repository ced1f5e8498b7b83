// The log reads its settings once per process, so every configuration is tried
// in a child: the test executable started again with
//     <exe> --gxlog-child <scenario> <key path below HKLM>
// The child points g_pszDbgLogKeyPath at the key, runs the scenario's log
// calls and exits; the parent checks the file, the child's standard output and
// standard error, the debugger output and the message boxes.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/LogReader.h"

namespace logtest {

// Source-file tag of every call a child makes.
constexpr wchar_t kChildTag[] = L"DbgLogChild";

// A private key below HKLM\Software\Galvex\GXClnRD-test, removed on destruction.
class TestKey {
public:
    TestKey();
    ~TestKey();
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;
    const std::wstring& Path() const { return m_path; }
    bool Create() const;
    bool SetLevel(DWORD value) const;
    bool SetFile(const std::wstring& path, DWORD type = REG_SZ) const;

private:
    std::wstring m_path;
};

struct ChildRun {
    bool bFinished = false;  // ended within the time allowed
    std::string why;         // what kept it from finishing, when it did not
    DWORD dwExitCode = 0;
    DWORD dwPid = 0;
    std::string out;  // standard output, CR LF turned into LF
    std::string err;  // standard error (the child's own checks and values)
};

// The child ran to its end: "got not finished: <why>, want finished" otherwise.
::testing::AssertionResult Finished(const ChildRun& run);

// Runs one scenario and waits up to `timeoutMs` for it; `poll`, when given, is
// called about every 10 ms while the child runs (e.g. to close its message
// boxes). A child that overruns is terminated.
ChildRun RunChild(const char* scenario, const std::wstring& keyPath,
                  const std::function<void(DWORD pid)>& poll = {}, DWORD timeoutMs = 30000);

// "name=value" printed by the child on standard error; empty when absent.
std::string ChildValue(const ChildRun& run, const std::string& name);

// One line of the log file, taken apart by the tests' log reader.
using gxtest::LogLine;
using gxtest::ParseLogLine;

// Complete lines of a byte buffer split at LF (a CR before it is dropped).
std::vector<std::string> SplitBytes(const std::string& bytes);
std::string ReadFileText(const std::wstring& path);  // empty when missing
bool FileExists(const std::wstring& path);
std::wstring Widen(const std::string& ansi);

}  // namespace logtest
