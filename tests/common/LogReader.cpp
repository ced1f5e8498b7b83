/*
 * Turns the bytes of a debug-log file into wide lines, takes those lines apart into fields, and
 * searches them for the tests. ReadLogFile feeds SplitLogBytes, which cuts the bytes with
 * SplitRawLines before converting each line. The message filters build on ParseLogLines, which
 * drops lines without the log's header. LinesInOrder works on the unparsed text instead, so it can
 * also match hex-dump rows.
 */
#include "tests/common/LogReader.h"

#include <stdio.h>

#include <regex>

#include "tests/common/TestUtil.h"

namespace gxtest {

bool ParseLogLine(const std::wstring& text, LogLine* out) {
    // Compiled once, on first use. The thread id has at least three digits, the level exactly
    // three characters, and the categories may be empty. The message is matched by [\s\S]* because
    // a plain dot would stop at a line break.
    static const std::wregex re(
        L"(\\d\\d)/(\\d\\d) (\\d\\d):(\\d\\d):(\\d\\d):(\\d\\d\\d) Id:(\\d{3,}) _(...)_/([A-Z0-9,]*) ([^ ]*):(-?\\d+) "
        L"([\\s\\S]*)");
    std::wsmatch m;
    // The whole text must match, and out is left untouched when it does not.
    if (!std::regex_match(text, m, re)) return false;
    out->month = std::stoi(m[1].str());
    out->day = std::stoi(m[2].str());
    out->hour = std::stoi(m[3].str());
    out->minute = std::stoi(m[4].str());
    out->second = std::stoi(m[5].str());
    out->millisecond = std::stoi(m[6].str());
    out->threadId = m[7].str();
    out->level = m[8].str();
    out->categories = m[9].str();
    out->tag = m[10].str();
    out->line = std::stoi(m[11].str());
    out->message = m[12].str();
    return true;
}

std::vector<std::string> SplitRawLines(const std::string& bytes) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Only a line feed ends a line, so a tail still being written is left out: "a\r\nb\nc"
        // gives "a" and "b", but not "c".
        if (bytes[i] != '\n') continue;
        size_t end = i;
        // The test against start keeps an empty line from looking at the byte before it.
        if (end > start && bytes[end - 1] == '\r') --end;
        lines.push_back(bytes.substr(start, end - start));
        start = i + 1;
    }
    return lines;
}

std::vector<std::wstring> SplitLogBytes(const std::vector<unsigned char>& bytes) {
    std::vector<std::wstring> lines;
    for (const std::string& raw : SplitRawLines(std::string(bytes.begin(), bytes.end()))) {
        std::wstring w;
        // MultiByteToWideChar fails for a length of 0, so an empty line skips it and stays an
        // empty entry, which keeps line counts right.
        if (!raw.empty()) {
            int len = static_cast<int>(raw.size());
            // The first call only measures. As the length is passed explicitly, no terminating
            // null is counted in wn.
            int wn = MultiByteToWideChar(CP_ACP, 0, raw.data(), len, nullptr, 0);
            w.resize(static_cast<size_t>(wn));
            MultiByteToWideChar(CP_ACP, 0, raw.data(), len, &w[0], wn);
        }
        lines.push_back(w);
    }
    return lines;
}

std::vector<std::wstring> ReadLogFile(const std::wstring& path) {
    std::vector<unsigned char> bytes;
    if (!ReadFileBytes(path, bytes)) return {};
    return SplitLogBytes(bytes);
}

std::vector<std::wstring> LinesFrom(const std::vector<std::wstring>& lines, size_t mark) {
    // A mark equal to the line count means that nothing has been written since.
    if (mark >= lines.size()) return {};
    return std::vector<std::wstring>(lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end());
}

std::vector<LogLine> ParseLogLines(const std::vector<std::wstring>& lines) {
    std::vector<LogLine> out;
    for (const std::wstring& text : lines) {
        LogLine line;
        if (ParseLogLine(text, &line)) out.push_back(line);
    }
    return out;
}

std::vector<std::wstring> MessagesOf(const std::vector<std::wstring>& lines, const std::wstring& tag) {
    std::vector<std::wstring> out;
    for (const LogLine& l : ParseLogLines(lines))
        if (l.tag == tag) out.push_back(l.message);
    return out;
}

std::vector<std::wstring> LevelledMessagesOf(const std::vector<std::wstring>& lines, const std::wstring& tag) {
    std::vector<std::wstring> out;
    for (const LogLine& l : ParseLogLines(lines))
        if (l.tag == tag) out.push_back(l.level + L" " + l.message);
    return out;
}

std::string Printable(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            // An escape takes a backslash, the u, four digits and the null: 7 of the 8 bytes.
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
            out += esc;
        }
    }
    return out;
}

std::string LinesText(const std::vector<std::wstring>& lines) {
    std::string all;
    for (const std::wstring& l : lines) all += "\n  " + Printable(l);
    return all;
}

::testing::AssertionResult LinesInOrder(const std::vector<std::wstring>& lines,
                                        const std::vector<std::wstring>& wanted) {
    // The search position only moves forward. For lines A, B, A and wanted B, A it finds B at 1,
    // goes on from 2 and finds A there; wanted B, A, A fails at the third text. An empty wanted
    // list succeeds.
    size_t at = 0;
    for (size_t i = 0; i < wanted.size(); ++i) {
        while (at < lines.size() && lines[at].find(wanted[i]) == std::wstring::npos) ++at;
        if (at == lines.size()) {
            return ::testing::AssertionFailure()
                   << "got no line with \"" << Printable(wanted[i]) << "\""
                   << (i ? " after the one with \"" + Printable(wanted[i - 1]) + "\"" : std::string())
                   << ", want these " << wanted.size() << " in order; the lines:" << LinesText(lines);
        }
        // Steps past the matched line, so that two wanted texts cannot share one line.
        ++at;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace gxtest
