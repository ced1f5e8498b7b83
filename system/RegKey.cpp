// CRegKey: a key below HKEY_LOCAL_MACHINE opened for reading, and the close
// function of the key handle wrapper.
#include "system/RegKey.h"

#include "log/DbgLog.h"

static const wchar_t* const kTag = L"RegKey";

int CloseRegKey(HKEY hKey) { return static_cast<int>(RegCloseKey(hKey)); }

CRegKey::CRegKey(const wchar_t* subkey)
    : m_hRoot(HKEY_LOCAL_MACHINE), m_samAccess(0), m_strSubKey(subkey ? subkey : L"") {}

bool CRegKey::Open() {
    m_hKey.Release();
    // Opened into a local first: a failed call must leave the wrapper empty,
    // whatever RegOpenKeyExW leaves in its output.
    HKEY hKey = nullptr;
    LONG rc = RegOpenKeyExW(m_hRoot, m_strSubKey.c_str(), 0, KEY_READ, &hKey);
    if (rc != ERROR_SUCCESS) {
        GX_ERR(kTag, L"RegOpenKeyEx/RegCreateKeyEx failed with error %d.", static_cast<int>(rc));
        return false;
    }
    m_hKey.Attach(hKey);
    m_samAccess = KEY_READ;
    return true;
}

HKEY CRegKey::GetHandle() const { return m_hKey.Get(); }
