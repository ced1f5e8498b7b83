// CRegValue: one value of a key that a CRegKey holds (the key is borrowed).
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "system/Buffer.h"

class CRegValue {
public:
    CRegValue(HKEY hKey, const wchar_t* name);  // null name: the default value
    CRegValue(const CRegValue&) = delete;
    CRegValue& operator=(const CRegValue&) = delete;

    HKEY GetKey() const { return m_hKey; }
    bool Query();            // the value the name designates
    bool Enum(DWORD index);  // the value at that position, its name included
    void Clear();            // frees the data, type 0

    // The name given or enumerated (a copy).
    std::wstring GetName() const { return std::wstring(GetNameChars()); }
    // The same name without a copy ("" when none), valid until the next Enum.
    const wchar_t* GetNameChars() const { return m_pszName ? m_pszName.get() : L""; }
    DWORD GetType() const { return m_dwType; }
    const unsigned char* GetData() const { return m_Data.GetData(); }
    DWORD GetSize() const { return m_Data.GetSize(); }

private:
    Galvex::System::Types::CBuffer<unsigned char> m_Data;
    // Copies made without exceptions: the value is read inside exported
    // functions, where a std::bad_alloc must never start. Null when the
    // copy could not be made (a lookup by that name then fails).
    bool SetName(const wchar_t* name, size_t length);
    std::unique_ptr<wchar_t[]> m_pszName;
    DWORD m_dwType;
    HKEY m_hKey;
    bool m_bNameLost;
};
