// Runs gxhost.exe as a child process with its standard output and error
// captured, within a time limit.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace gxhosttest {

// The longest a run may take; a run that overruns is ended and reported.
constexpr DWORD kRunLimitMs = 60000;

struct Outcome {
    bool finished = false;  // ended by itself within the limit
    DWORD exitCode = 0;
    std::string out;        // line ends as LF
    std::string err;
};

// exe: the program; cwd: its current folder (empty: the test's own).
Outcome RunProgram(const std::wstring& exe, const std::vector<std::wstring>& args, const std::wstring& cwd = L"",
               DWORD limitMs = kRunLimitMs);
// bin\gxhost.exe beside the test.
Outcome RunGxhost(const std::vector<std::wstring>& args, DWORD limitMs = kRunLimitMs);

std::wstring GxhostPath();
std::vector<std::string> Lines(const std::string& text);
bool Contains(const std::string& text, const std::string& part);
std::string Narrow(const std::wstring& w);

}  // namespace gxhosttest
