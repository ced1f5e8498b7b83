// LogCapture: lets a test executable read what the debug log (g_DbgLog) writes.
//
// Install once per test process, before the first log call of that process
// (the log reads its settings only once). The simplest way is a static
// initialiser at namespace scope in one of the suite's sources:
//
//     #include "tests/common/LogCapture.h"
//     static const bool g_bLogCapture = gxtest::InstallLogCapture();   // DebugLevel 0x00000001
//
// Install creates the private key HKLM\Software\Galvex\GXClnRD-test\log.<pid>.<n>
// with DebugLevel (default 0x00000001: every NORM message of every level) and
// DebugFile = a fresh file in the temp folder, and points g_pszDbgLogKeyPath at
// it. The shared key HKLM\Software\Galvex\GXClnRD is never touched, so no
// RESOURCE_LOCK is needed. Key and file are removed when the process exits.
//
// In a test:
//     size_t mark = gxtest::LogMark();
//     ... code that logs ...
//     EXPECT_TRUE(gxtest::LogHasLine(L"ServerThread: running...", mark));
//
// Lines are read by the tests' one log reader (LogReader.h): without their
// CR LF, converted from the ANSI code page, rows of a hex dump as lines of
// their own, complete lines only.
//
// Linking: the suite links gx_testcommon and gx_log (and whatever else it
// tests), e.g. gx_add_gtest(x SOURCES ... LIBS gx_testcommon gx_bridge gx_log).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "tests/common/LogReader.h"

namespace gxtest {

// Returns true when the key and its values were set and the log now points at
// them. Calling it again returns the first result and changes nothing.
bool InstallLogCapture(DWORD debugLevel = 0x00000001);

// Below HKEY_LOCAL_MACHINE; empty before InstallLogCapture.
std::wstring LogCaptureKeyPath();
// Full path of the log file; empty before InstallLogCapture.
std::wstring LogCaptureFile();

// Every complete line written to the log file so far.
std::vector<std::wstring> LogLines();
// The number of complete lines now; pass it to LogLinesSince / LogHasLine.
size_t LogMark();
// The lines written after `mark` was taken.
std::vector<std::wstring> LogLinesSince(size_t mark);
// Whether a line written after `mark` contains `text`.
bool LogHasLine(const std::wstring& text, size_t mark = 0);

}  // namespace gxtest
