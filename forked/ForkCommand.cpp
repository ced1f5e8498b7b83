// What the launcher starts: rundll32.exe of the system folder, on this
// library's own path (or its "ClientWOW64" twin) and the entry Fork_RUNDLL
// with the pipe name.
#include "forked/ForkCommand.h"

#include <wchar.h>

const wchar_t* g_pszRundllPath = nullptr;

static const wchar_t kWOW64Folder[] = L"ClientWOW64\\";
static const wchar_t kRundllFileName[] = L"rundll32.exe";

bool BuildWOW64ModulePath(const wchar_t* modulePath, CModulePath& adjusted) {
    const wchar_t* lastBackslash = wcsrchr(modulePath, L'\\');
    const size_t head = lastBackslash == nullptr ? 0 : static_cast<size_t>(lastBackslash - modulePath) + 1;
    return adjusted.Assign(modulePath, head) && adjusted.Append(kWOW64Folder, wcslen(kWOW64Folder)) &&
           adjusted.Append(modulePath + head, wcslen(modulePath + head));
}

std::wstring AdjustModulePathForWOW64(const std::wstring& modulePath) {
    CModulePath adjusted;
    if (!BuildWOW64ModulePath(modulePath.c_str(), adjusted)) return std::wstring();
    return std::wstring(adjusted.Get(), adjusted.Length());
}

bool BuildCommandLine(const wchar_t* modulePath, const wchar_t* pipeName, CModulePath& line) {
    static const wchar_t kHead[] = L"rundll32.exe \"";
    static const wchar_t kEntry[] = L"\",Fork_RUNDLL ";
    return line.Assign(kHead) && line.Append(modulePath, wcslen(modulePath)) &&
           line.Append(kEntry, wcslen(kEntry)) && line.Append(pipeName, wcslen(pipeName));
}

std::wstring BuildForkCommandLine(const std::wstring& modulePath, const std::wstring& pipeName) {
    CModulePath line;
    if (!BuildCommandLine(modulePath.c_str(), pipeName.c_str(), line)) return std::wstring();
    return std::wstring(line.Get(), line.Length());
}

const wchar_t* RundllApplication(wchar_t (&path)[kRundllPathSize]) {
    if (g_pszRundllPath != nullptr) return g_pszRundllPath;
    UINT length = GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return nullptr;
    if (path[length - 1] != L'\\') path[length++] = L'\\';
    wmemcpy(path + length, kRundllFileName, sizeof kRundllFileName / sizeof kRundllFileName[0]);
    return path;
}

std::wstring RundllApplicationPath() {
    wchar_t path[kRundllPathSize];
    const wchar_t* application = RundllApplication(path);
    return application != nullptr ? application : L"";
}
