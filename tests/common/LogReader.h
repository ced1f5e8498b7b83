// The one reader of debug-log files for the tests: lines split as the log
// writes them (ANSI code page, CR LF), each taken apart by the line format,
// and a matcher for "these lines, in this order".
//
// A log line: "MM/DD hh:mm:ss:mmm Id:nnn _LVL_/CATEGORIES tag:line message".
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gxtest {

struct LogLine {
    int month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
    std::wstring threadId;  // the digits as printed
    std::wstring level;     // "INF", "WRN", "ERR", "???", ...
    std::wstring categories;
    std::wstring tag;       // the caller's source-file tag: GXClnRD, RunDllGXClnRd, ...
    int line = 0;
    std::wstring message;
};

// Takes one line apart; false when it does not have the log's line format
// (a row of a hex dump, a line cut inside its header).
bool ParseLogLine(const std::wstring& text, LogLine* out);

// Splits raw log-file bytes (ANSI, CR LF) into complete lines, without their
// line ends; rows of a hex dump count as lines of their own. SplitRawLines
// keeps each line's bytes as they are, for checks of the bytes themselves.
std::vector<std::wstring> SplitLogBytes(const std::vector<unsigned char>& bytes);
std::vector<std::string> SplitRawLines(const std::string& bytes);
// The complete lines of a log file; empty when it is missing.
std::vector<std::wstring> ReadLogFile(const std::wstring& path);
// The lines from index `mark` on (a mark is a line count taken earlier).
std::vector<std::wstring> LinesFrom(const std::vector<std::wstring>& lines, size_t mark);

// The lines that parse, taken apart, in order.
std::vector<LogLine> ParseLogLines(const std::vector<std::wstring>& lines);
// The messages of one source tag, in order.
std::vector<std::wstring> MessagesOf(const std::vector<std::wstring>& lines, const std::wstring& tag);
// "<level> <message>" of one source tag, e.g. "INF DLL attached".
std::vector<std::wstring> LevelledMessagesOf(const std::vector<std::wstring>& lines, const std::wstring& tag);

// Each wanted text lies in a line of its own, each after the line of the one
// before. The failure names the first text missing and shows the lines.
::testing::AssertionResult LinesInOrder(const std::vector<std::wstring>& lines,
                                        const std::vector<std::wstring>& wanted);

// The lines for a failure message, one per row.
std::string LinesText(const std::vector<std::wstring>& lines);
// A wide text for gtest messages, characters above 0x7E as \u escapes.
std::string Printable(const std::wstring& text);

}  // namespace gxtest
