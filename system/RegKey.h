// CRegKey: a registry key below HKEY_LOCAL_MACHINE, opened for reading.
#pragma once

#include <windows.h>

#include <memory>

#include "system/WinHandle.h"

class CRegKey {
public:
    explicit CRegKey(const wchar_t* subkey);  // null gives an empty path
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;

    // Opens root + subkey with KEY_READ in the process's own view; never creates.
    // May be called again: the key held so far is closed first. Fails with
    // ERROR_NOT_ENOUGH_MEMORY when the subkey's copy could not be made.
    bool Open();
    // The open key, or all bits set when none is open.
    HKEY GetHandle() const;

private:
    CRegKeyHandle m_hKey;
    HKEY m_hRoot;
    REGSAM m_samAccess;
    // A copy of the subkey, made without exceptions: the wrapper is used
    // inside exported functions, where a std::bad_alloc must never start.
    std::unique_ptr<wchar_t[]> m_pszSubKey;
};
