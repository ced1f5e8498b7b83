// CRegValue: one value of a key that a CRegKey holds (the key is borrowed).
#pragma once

#include <windows.h>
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

    const std::wstring& GetName() const { return m_strName; }
    DWORD GetType() const { return m_dwType; }
    const unsigned char* GetData() const { return m_Data.GetData(); }
    DWORD GetSize() const { return m_Data.GetSize(); }

private:
    Galvex::System::Types::CBuffer<unsigned char> m_Data;
    std::wstring m_strName;
    DWORD m_dwType;
    HKEY m_hKey;
};
