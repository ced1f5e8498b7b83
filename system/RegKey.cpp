// CRegKey: a key below HKEY_LOCAL_MACHINE opened for reading, and the close
// function of the key handle wrapper.
#include "system/RegKey.h"

#include <wchar.h>

#include <new>

#include "log/DbgLog.h"

static const wchar_t* const kTag = L"RegKey";

int CloseRegKey(HKEY hKey) { return static_cast<int>(RegCloseKey(hKey)); }

CRegKey::CRegKey(const wchar_t* subkey) : m_hRoot(HKEY_LOCAL_MACHINE), m_samAccess(0) {
    const wchar_t* text = subkey ? subkey : L"";
    const size_t n = wcslen(text) + 1;
    m_pszSubKey.reset(new (std::nothrow) wchar_t[n]);
    if (m_pszSubKey) wmemcpy(m_pszSubKey.get(), text, n);
}

bool CRegKey::Open() {
    m_hKey.Release();
    // Opened into a local first: a failed call must leave the wrapper empty,
    // whatever RegOpenKeyExW leaves in its output.
    HKEY hKey = nullptr;
    LONG rc = m_pszSubKey ? RegOpenKeyExW(m_hRoot, m_pszSubKey.get(), 0, KEY_READ, &hKey)
                          : static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY);
    if (rc != ERROR_SUCCESS) {
        GX_ERR(kTag, L"RegOpenKeyEx/RegCreateKeyEx failed with error %d.", static_cast<int>(rc));
        return false;
    }
    m_hKey.Attach(hKey);
    m_samAccess = KEY_READ;
    return true;
}

HKEY CRegKey::GetHandle() const { return m_hKey.Get(); }
