#include "tests/common/LogCapture.h"

#include <stdio.h>
#include <stdlib.h>

#include "log/DbgLog.h"
#include "tests/common/TestUtil.h"

namespace gxtest {

namespace {

struct CaptureState {
    bool bInstalled = false;
    bool bResult = false;
    std::wstring keyPath;
    std::wstring file;
};

CaptureState& State() {
    static CaptureState* s = new CaptureState;  // never destroyed: usable from any exit path
    return *s;
}

void RemoveCapture() {
    CaptureState& s = State();
    if (!s.keyPath.empty()) RegDeleteTreeAt(s.keyPath);
    if (!s.file.empty()) DeleteFileW(s.file.c_str());
}

}  // namespace

bool InstallLogCapture(DWORD debugLevel) {
    CaptureState& s = State();
    if (s.bInstalled) return s.bResult;
    s.bInstalled = true;

    s.keyPath = L"Software\\Galvex\\GXClnRD-test\\" + UniqueName(L"log");
    wchar_t tmp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, tmp);
    std::wstring dir(tmp, n);
    if (!dir.empty() && dir.back() != L'\\') dir += L'\\';
    s.file = dir + UniqueName(L"gxlog") + L"." + std::to_wstring(GetTickCount()) + L".log";

    // A key or file left by an earlier process with the same pid starts afresh.
    RegDeleteTreeAt(s.keyPath);
    DeleteFileW(s.file.c_str());
    s.bResult = RegSetDword(s.keyPath, L"DebugLevel", debugLevel) &&
                RegSetString(s.keyPath, L"DebugFile", s.file);
    if (!s.bResult) {
        fwprintf(stderr, L"InstallLogCapture: cannot set up HKLM\\%ls\n", s.keyPath.c_str());
        RegDeleteTreeAt(s.keyPath);
        return false;
    }
    g_pszDbgLogKeyPath = s.keyPath.c_str();
    atexit(RemoveCapture);
    return true;
}

std::wstring LogCaptureKeyPath() { return State().keyPath; }
std::wstring LogCaptureFile() { return State().file; }

std::vector<std::wstring> SplitLogBytes(const std::vector<unsigned char>& bytes) {
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') continue;
        size_t end = i;
        if (end > start && bytes[end - 1] == '\r') --end;
        std::wstring w;
        if (end > start) {
            const char* p = reinterpret_cast<const char*>(bytes.data() + start);
            int len = static_cast<int>(end - start);
            int wn = MultiByteToWideChar(CP_ACP, 0, p, len, nullptr, 0);
            w.resize(static_cast<size_t>(wn));
            MultiByteToWideChar(CP_ACP, 0, p, len, &w[0], wn);
        }
        lines.push_back(w);
        start = i + 1;
    }
    return lines;
}

std::vector<std::wstring> LogLines() {
    std::vector<unsigned char> bytes;
    if (State().file.empty() || !ReadFileBytes(State().file, bytes)) return {};
    return SplitLogBytes(bytes);
}

size_t LogMark() { return LogLines().size(); }

std::vector<std::wstring> LogLinesSince(size_t mark) {
    std::vector<std::wstring> all = LogLines();
    if (mark >= all.size()) return {};
    return std::vector<std::wstring>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end());
}

bool LogHasLine(const std::wstring& text, size_t mark) {
    for (const std::wstring& line : LogLinesSince(mark)) {
        if (line.find(text) != std::wstring::npos) return true;
    }
    return false;
}

}  // namespace gxtest
