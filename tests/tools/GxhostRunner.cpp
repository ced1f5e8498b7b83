/*
 * Starts a program with its output and error sent to two temporary files, waits for it up to a
 * limit, and hands back the exit code and both texts. RunGxhost goes through RunProgram, which
 * quotes each argument and reads the files once the process has ended. Callers need to check
 * finished before exitCode, since that stays 0 when the program did not start or was stopped.
 * Lines and Contains then work on text whose line ends are already LF.
 */
#include "tests/tools/GxhostRunner.h"

#include "tests/common/TestUtil.h"

namespace gxhosttest {

namespace {

// One argument quoted the way the C run time splits a command line.
std::wstring Quote(const std::wstring& arg) {
    // An empty argument needs its quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring q = L"\"";
    size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        // Backslashes are special only before a quote: there they are doubled, and one more
        // escapes the quote. For a\"b the single backslash becomes 1 * 2 + 1 = 3.
        q.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        q += c;
    }
    // Trailing backslashes are doubled so that the last one does not escape the closing quote.
    q.append(slashes * 2, L'\\');
    return q + L"\"";
}

HANDLE InheritableFile(const std::wstring& path) {
    // The TRUE makes the handle inheritable; without it the child could not write to the file.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string ReadText(const std::wstring& path) {
    std::vector<unsigned char> bytes;
    gxtest::ReadFileBytes(path, bytes);
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Only a CR directly before an LF is dropped; a lone CR stays.
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        s += static_cast<char>(bytes[i]);
    }
    return s;
}

}  // namespace

std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += c < 0x80 ? static_cast<char>(c) : '?';
    return s;
}

std::wstring GxhostPath() { return gxtest::ExeDir() + L"\\gxhost.exe"; }

Outcome RunProgram(const std::wstring& exe, const std::vector<std::wstring>& args, const std::wstring& cwd,
               DWORD limitMs) {
    Outcome run;
    gxtest::TempDir dir(L"gxhost-run");
    const std::wstring outPath = dir.File(L"out.txt");
    const std::wstring errPath = dir.File(L"err.txt");
    HANDLE out = InheritableFile(outPath);
    HANDLE err = InheritableFile(errPath);
    std::wstring cmd = Quote(exe);
    for (const std::wstring& a : args) cmd += L" " + Quote(a);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write to its command line, so it gets the string's own buffer.
    BOOL started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
                   CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, TRUE, 0, nullptr,
                                  cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    if (!started) {
        run.err = "cannot start " + Narrow(exe);
        return run;
    }
    if (WaitForSingleObject(pi.hProcess, limitMs) == WAIT_OBJECT_0) {
        run.finished = true;
        GetExitCodeProcess(pi.hProcess, &run.exitCode);
    } else {
        TerminateProcess(pi.hProcess, 0xDEAD);
        // TerminateProcess returns before the process is gone, so this waits until it no longer
        // writes to the files read below.
        WaitForSingleObject(pi.hProcess, 10000);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    run.out = ReadText(outPath);
    run.err = ReadText(errPath);
    return run;
}

Outcome RunGxhost(const std::vector<std::wstring>& args, DWORD limitMs) {
    return RunProgram(GxhostPath(), args, gxtest::ExeDir(), limitMs);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    // A final line end adds no empty line, but blank lines in between are kept: "a\n\nb\n" gives
    // "a", "" and "b".
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace gxhosttest
