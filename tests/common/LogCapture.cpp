/*
 * Directs the debug log of this process to a private file by way of a private registry key, and
 * reads that file back for the tests. InstallLogCapture fills the one shared state, which the
 * readers and the exit clean-up then use. Each query reads the whole file again, so a mark is
 * simply a line count taken earlier.
 */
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
    // Set before the work is done, so a failed first attempt is not repeated: later calls return
    // false and ignore their debugLevel.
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
        // One of the two values may have been written before the other failed.
        RegDeleteTreeAt(s.keyPath);
        return false;
    }
    // The log gets a pointer into s.keyPath, so that string must not change from here on; the
    // state is never destroyed, which keeps the pointer valid during exit.
    g_pszDbgLogKeyPath = s.keyPath.c_str();
    atexit(RemoveCapture);
    return true;
}

std::wstring LogCaptureKeyPath() { return State().keyPath; }
std::wstring LogCaptureFile() { return State().file; }

std::vector<std::wstring> LogLines() {
    if (State().file.empty()) return {};
    return ReadLogFile(State().file);
}

size_t LogMark() { return LogLines().size(); }

std::vector<std::wstring> LogLinesSince(size_t mark) { return LinesFrom(LogLines(), mark); }

// With the default mark of 0 the whole file is searched.
bool LogHasLine(const std::wstring& text, size_t mark) {
    for (const std::wstring& line : LogLinesSince(mark)) {
        if (line.find(text) != std::wstring::npos) return true;
    }
    return false;
}

}  // namespace gxtest
