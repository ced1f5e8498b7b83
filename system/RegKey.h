// CRegKey: a registry key below HKEY_LOCAL_MACHINE, opened for reading.
#pragma once

#include <windows.h>
#include <string>

#include "system/WinHandle.h"

class CRegKey {
public:
    explicit CRegKey(const wchar_t* subkey);  // null gives an empty path
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    // Opens root + subkey with KEY_READ in the process's own view; never creates.
    // May be called again: the key held so far is closed first.
    bool Open();
    // The open key, or all bits set when none is open.
    HKEY GetHandle() const;

private:
    CRegKeyHandle m_hKey;
    HKEY m_hRoot;
    REGSAM m_samAccess;
    std::wstring m_strSubKey;
};
