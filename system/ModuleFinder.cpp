// Turns a module's file name into a full path: the shared-library
// registrations, the application-path registration, then the folder of a
// loaded module; the bare name when all three fail.
#include "system/ModuleFinder.h"

#include "log/DbgLog.h"
#include "system/RegKey.h"
#include "system/RegValue.h"

using Galvex::System::Types::CArrayPtr;
using Galvex::System::Types::NewArray;

// FindModule tries three lookups in a fixed order and stops at the first hit. Each lookup builds a
// candidate path, confirms it through FileExists and writes the output string only when it returns
// true, so a miss leaves nothing behind for the next one. The functions share no state beyond the
// constants below, and the registry lookups read the machine-wide keys through CRegKey and
// CRegValue.
static const wchar_t* const kTag = L"ModuleFinder";
static const wchar_t kSharedDllsKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";
static const wchar_t kAppPathsKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
static const DWORD kModulePathChars = 0x7FFF;

// Equality that folds only the letters A to Z; every other code unit must match as it is.
static bool EqualsAsciiNoCase(const wchar_t* a, size_t na, const std::wstring& b) {
    // The length test comes first because the loop indexes both texts by the same i, and the text
    // at a needs no terminator.
    if (na != b.size()) return false;
    for (size_t i = 0; i < na; ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
        if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
        if (x != y) return false;
    }
    return true;
}

// An empty name returns at once and leaves path as the caller passed it. Any other name ends with
// path set, so a filled path alone doesn't prove that the file was found.
void FindModule(const std::wstring& name, std::wstring& path, HMODULE hModule) {
    if (name.empty()) return;
    GX_INF(kTag, L"Searching for module %s", name.c_str());
    if (FindInSharedDlls(name, path)) return;
    if (FindInAppPath(name, path)) return;
    if (FindInLocalPath(name, path, hModule)) return;
    GX_INF(kTag, L"Fallback to default module search path");
    path = name;
}

bool FindInSharedDlls(const std::wstring& name, std::wstring& path) {
    CRegKey key(kSharedDllsKey);
    if (!key.Open()) return false;
    CRegValue value(key.GetHandle(), nullptr);
    for (DWORD index = 0; value.GetKey() != nullptr && value.Enum(index); ++index) {
        const std::wstring& registered = value.GetName();
        size_t slash = registered.rfind(L'\\');
        // Only the part behind the last backslash is compared. For "C:\Bin\GXClnt.dll" slash is 6,
        // from is 7 and the ten characters "GXClnt.dll" are tested against name.
        if (slash == std::wstring::npos) continue;
        // A name whose only backslash leads it is compared whole.
        size_t from = slash == 0 ? 0 : slash + 1;
        if (!EqualsAsciiNoCase(registered.c_str() + from, registered.size() - from, name)) continue;
        // A registration can outlive its file, so a stale entry is passed over and a later one
        // with the same file name can still match.
        if (!FileExists(registered.c_str())) continue;
        GX_INF(kTag, L"Found '%s' in SharedDlls", registered.c_str());
        path = registered;
        return true;
    }
    GX_INF(kTag, L"Didn't find '%s' in SharedDlls", name.c_str());
    return false;
}

bool FindInAppPath(const std::wstring& name, std::wstring& path) {
    std::wstring subkey = kAppPathsKey;
    subkey += L'\\';
    subkey += name;
    CRegKey key(subkey.c_str());
    if (key.Open()) {
        CRegValue value(key.GetHandle(), nullptr);
        if (value.GetKey() != nullptr && value.Query() && value.GetSize() != 0 &&
            (value.GetType() == REG_SZ || value.GetType() == REG_EXPAND_SZ)) {
            // UTF-16 up to the first NUL, or to the end of the data when it holds none.
            const wchar_t* text = reinterpret_cast<const wchar_t*>(value.GetData());
            // GetSize counts bytes and registry strings may lack a terminator, so the division
            // bounds the scan: 9 bytes of data allow at most 4 characters.
            std::wstring found(text, wcsnlen(text, value.GetSize() / sizeof(wchar_t)));
            if (!found.empty() && FileExists(found.c_str())) {
                GX_INF(kTag, L"Found '%s' in AppPath", found.c_str());
                path = found;
                return true;
            }
        }
    }
    GX_INF(kTag, L"Didn't find '%s' in AppPath", name.c_str());
    return false;
}

bool FindInLocalPath(const std::wstring& name, std::wstring& path, HMODULE hModule) {
    // GetModuleFileNameW takes a null handle as the process's executable, which would silently
    // search the wrong folder.
    if (hModule == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    CArrayPtr<wchar_t> buffer;
    buffer.Attach(NewArray<wchar_t>(kModulePathChars));
    if (!buffer.Get()) {
        GX_ERR(kTag, L"Allocating %u characters failed", kModulePathChars);
        return false;
    }
    DWORD n = GetModuleFileNameW(hModule, buffer.Get(), kModulePathChars);
    if (n == 0) {
        GX_ERR(kTag, L"GetModuleFileName failed with error %u", GetLastError());
        return false;
    }
    std::wstring candidate(buffer.Get(), wcsnlen(buffer.Get(), n));
    size_t slash = candidate.rfind(L'\\');
    if (slash == std::wstring::npos) return false;
    // Keeping slash + 1 characters preserves the separator: "C:\Host\GXClnRD.dll" has slash at 7
    // and shrinks to the 8 characters "C:\Host\" before name is appended.
    candidate.resize(slash + 1);
    candidate += name;
    if (FileExists(candidate.c_str())) {
        GX_INF(kTag, L"Found %s", candidate.c_str());
        path = candidate;
        return true;
    }
    GX_INF(kTag, L"Didn't find '%s' in local path", name.c_str());
    return false;
}

// Only the attributes are read and the file isn't opened, so true doesn't mean that it can be
// loaded. A path whose attributes can't be read counts as absent, whatever the reason.
bool FileExists(const wchar_t* path) {
    if (path == nullptr || *path == L'\0') return false;
    DWORD attributes = GetFileAttributesW(path);
    // Equality on purpose: a directory with further attribute bits passes.
    return attributes != INVALID_FILE_ATTRIBUTES && attributes != FILE_ATTRIBUTE_DIRECTORY;
}
