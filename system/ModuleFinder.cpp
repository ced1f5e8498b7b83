// Turns a module's file name into a full path: the shared-library
// registrations, the application-path registration, then the folder of a
// loaded module; the bare name when all three fail.
#include "system/ModuleFinder.h"

#include <wchar.h>

#include <new>
#include <utility>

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

bool CModulePath::Assign(const wchar_t* text, size_t length) {
    std::unique_ptr<wchar_t[]> copy(new (std::nothrow) wchar_t[length + 1]);
    if (!copy) return false;
    wmemcpy(copy.get(), text, length);
    copy[length] = L'\0';
    m_pText = std::move(copy);
    m_nLength = length;
    return true;
}

bool CModulePath::Append(const wchar_t* text, size_t length) {
    std::unique_ptr<wchar_t[]> joined(new (std::nothrow) wchar_t[m_nLength + length + 1]);
    if (!joined) return false;
    wmemcpy(joined.get(), Get(), m_nLength);
    wmemcpy(joined.get() + m_nLength, text, length);
    joined[m_nLength + length] = L'\0';
    m_pText = std::move(joined);
    m_nLength += length;
    return true;
}

// Equality that folds only the letters A to Z; every other code unit must match as it is.
static bool EqualsAsciiNoCase(const wchar_t* a, size_t na, const wchar_t* b, size_t nb) {
    if (na != nb) return false;
    for (size_t i = 0; i < na; ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'A' && x <= L'Z') x = static_cast<wchar_t>(x - L'A' + L'a');
        if (y >= L'A' && y <= L'Z') y = static_cast<wchar_t>(y - L'A' + L'a');
        if (x != y) return false;
    }
    return true;
}

static ModuleLookup OutOfMemory() {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return ModuleLookup::OutOfMemory;
}

bool FindModulePath(const wchar_t* name, CModulePath& path, HMODULE hModule) {
    if (name == nullptr || *name == L'\0') return true;
    GX_INF(kTag, L"Searching for module %s", name);
    ModuleLookup found = LookInSharedDlls(name, path);
    if (found == ModuleLookup::NotFound) found = LookInAppPath(name, path);
    if (found == ModuleLookup::NotFound) found = LookInLocalPath(name, path, hModule);
    if (found == ModuleLookup::Found) return true;
    if (found == ModuleLookup::OutOfMemory) return false;
    GX_INF(kTag, L"Fallback to default module search path");
    if (path.Assign(name)) return true;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
}

ModuleLookup LookInSharedDlls(const wchar_t* name, CModulePath& path) {
    const size_t nameLength = wcslen(name);
    CRegKey key(kSharedDllsKey);
    if (!key.Open()) return ModuleLookup::NotFound;
    CRegValue value(key.GetHandle(), nullptr);
    for (DWORD index = 0; value.GetKey() != nullptr && value.Enum(index); ++index) {
        const wchar_t* registered = value.GetNameChars();
        const wchar_t* slash = wcsrchr(registered, L'\\');
        if (slash == nullptr) continue;
        // A name whose only backslash leads it is compared whole.
        const wchar_t* file = slash == registered ? registered : slash + 1;
        if (!EqualsAsciiNoCase(file, wcslen(file), name, nameLength)) continue;
        if (!FileExists(registered)) continue;
        GX_INF(kTag, L"Found '%s' in SharedDlls", registered);
        if (!path.Assign(registered)) return OutOfMemory();
        return ModuleLookup::Found;
    }
    GX_INF(kTag, L"Didn't find '%s' in SharedDlls", name);
    return ModuleLookup::NotFound;
}

ModuleLookup LookInAppPath(const wchar_t* name, CModulePath& path) {
    CModulePath subkey;
    if (!subkey.Assign(kAppPathsKey) || !subkey.Append(L"\\", 1) || !subkey.Append(name, wcslen(name)))
        return OutOfMemory();
    CRegKey key(subkey.Get());
    if (key.Open()) {
        CRegValue value(key.GetHandle(), nullptr);
        if (value.GetKey() != nullptr && value.Query() && value.GetSize() != 0 &&
            (value.GetType() == REG_SZ || value.GetType() == REG_EXPAND_SZ)) {
            // UTF-16 up to the first NUL, or to the end of the data when it holds none.
            const wchar_t* text = reinterpret_cast<const wchar_t*>(value.GetData());
            CModulePath found;
            if (!found.Assign(text, wcsnlen(text, value.GetSize() / sizeof(wchar_t)))) return OutOfMemory();
            if (found.Length() != 0 && FileExists(found.Get())) {
                GX_INF(kTag, L"Found '%s' in AppPath", found.Get());
                if (!path.Assign(found.Get(), found.Length())) return OutOfMemory();
                return ModuleLookup::Found;
            }
        }
    }
    GX_INF(kTag, L"Didn't find '%s' in AppPath", name);
    return ModuleLookup::NotFound;
}

ModuleLookup LookInLocalPath(const wchar_t* name, CModulePath& path, HMODULE hModule) {
    if (hModule == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ModuleLookup::NotFound;
    }
    CArrayPtr<wchar_t> buffer;
    buffer.Attach(NewArray<wchar_t>(kModulePathChars));
    if (!buffer.Get()) {
        GX_ERR(kTag, L"Allocating %u characters failed", kModulePathChars);
        return ModuleLookup::NotFound;
    }
    DWORD n = GetModuleFileNameW(hModule, buffer.Get(), kModulePathChars);
    if (n == 0) {
        GX_ERR(kTag, L"GetModuleFileName failed with error %u", GetLastError());
        return ModuleLookup::NotFound;
    }
    const size_t length = wcsnlen(buffer.Get(), n);
    size_t slash = length;
    while (slash != 0 && buffer.Get()[slash - 1] != L'\\') --slash;
    if (slash == 0) return ModuleLookup::NotFound;
    CModulePath candidate;
    if (!candidate.Assign(buffer.Get(), slash) || !candidate.Append(name, wcslen(name))) return OutOfMemory();
    if (FileExists(candidate.Get())) {
        GX_INF(kTag, L"Found %s", candidate.Get());
        if (!path.Assign(candidate.Get(), candidate.Length())) return OutOfMemory();
        return ModuleLookup::Found;
    }
    GX_INF(kTag, L"Didn't find '%s' in local path", name);
    return ModuleLookup::NotFound;
}

// The wrappers copy in and out of std::wstring; a lookup that ran out of
// memory leaves the path as it was.
void FindModule(const std::wstring& name, std::wstring& path, HMODULE hModule) {
    CModulePath found;
    if (!found.Assign(path.c_str(), path.size())) return;
    if (FindModulePath(name.c_str(), found, hModule)) path.assign(found.Get(), found.Length());
}

bool FindInSharedDlls(const std::wstring& name, std::wstring& path) {
    CModulePath found;
    if (LookInSharedDlls(name.c_str(), found) != ModuleLookup::Found) return false;
    path.assign(found.Get(), found.Length());
    return true;
}

bool FindInAppPath(const std::wstring& name, std::wstring& path) {
    CModulePath found;
    if (LookInAppPath(name.c_str(), found) != ModuleLookup::Found) return false;
    path.assign(found.Get(), found.Length());
    return true;
}

bool FindInLocalPath(const std::wstring& name, std::wstring& path, HMODULE hModule) {
    CModulePath found;
    if (LookInLocalPath(name.c_str(), found, hModule) != ModuleLookup::Found) return false;
    path.assign(found.Get(), found.Length());
    return true;
}

// Only the attributes are read and the file isn't opened, so true doesn't mean that it can be
// loaded. A path whose attributes can't be read counts as absent, whatever the reason.
bool FileExists(const wchar_t* path) {
    if (path == nullptr || *path == L'\0') return false;
    DWORD attributes = GetFileAttributesW(path);
    // Equality on purpose: a directory with further attribute bits passes.
    return attributes != INVALID_FILE_ATTRIBUTES && attributes != FILE_ATTRIBUTE_DIRECTORY;
}
