// CRegValue: reads one value of a borrowed key, by name or by index.
#include "system/RegValue.h"

#include <wchar.h>

#include <new>

#include "log/DbgLog.h"

using Galvex::System::Types::CArrayPtr;
using Galvex::System::Types::NewArray;

static const wchar_t* const kTag = L"RegValue";

// Room of the name buffer in Enum, and the capacity passed for it: the
// registry's longest value name (16383 characters) needs the whole room.
static const DWORD kNameRoom = 0x4000;
static const DWORD kNameCapacity = 0x3FFF;
static const DWORD kFirstDataSize = 0x100;

CRegValue::CRegValue(HKEY hKey, const wchar_t* name) : m_dwType(0), m_hKey(hKey), m_bNameLost(false) {
    if (name) m_bNameLost = !SetName(name, wcslen(name));
}

bool CRegValue::SetName(const wchar_t* name, size_t length) {
    m_pszName.reset(new (std::nothrow) wchar_t[length + 1]);
    if (!m_pszName) return false;
    wmemcpy(m_pszName.get(), name, length);
    m_pszName[length] = L'\0';
    return true;
}

void CRegValue::Clear() {
    m_Data.Free();
    m_dwType = 0;
}

bool CRegValue::Query() {
    Clear();
    if (m_bNameLost) {
        GX_ERR(kTag, L"RegQueryValueEx failed with error %d.", static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
        return false;
    }
    const wchar_t* name = m_pszName && m_pszName[0] != L'\0' ? m_pszName.get() : nullptr;
    DWORD count = 0;
    LONG rc = RegQueryValueExW(m_hKey, name, nullptr, &m_dwType, nullptr, &count);
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA) {
        Clear();
        if (rc != ERROR_FILE_NOT_FOUND)
            GX_ERR(kTag, L"RegQueryValueEx failed with error %d.", static_cast<int>(rc));
        return false;
    }
    if (count == 0) return true;  // no data, type as stored
    if (!m_Data.Allocate(count)) {
        Clear();
        GX_ERR(kTag, L"Allocation of %u bytes failed.", count);
        return false;
    }
    DWORD size = count;
    rc = RegQueryValueExW(m_hKey, name, nullptr, &m_dwType, m_Data.GetData(), &size);
    if (rc != ERROR_SUCCESS) {
        Clear();
        if (rc != ERROR_FILE_NOT_FOUND)
            GX_ERR(kTag, L"RegQueryValueEx failed with error %d.", static_cast<int>(rc));
        return false;
    }
    return true;
}

bool CRegValue::Enum(DWORD index) {
    Clear();
    m_pszName.reset();
    m_bNameLost = false;
    CArrayPtr<wchar_t> nameBuf;
    nameBuf.Attach(NewArray<wchar_t>(kNameRoom));
    if (!nameBuf.Get()) return false;

    DWORD count = kFirstDataSize;
    if (!m_Data.Allocate(count)) {
        Clear();
        GX_ERR(kTag, L"Allocation of %u bytes failed.", count);
        return false;
    }

    // The name capacity normally leaves the last character of the room unused.
    // A name of the registry's greatest length does not fit it, and the call
    // then reports ERROR_MORE_DATA although the data fits; that case is retried
    // once with the whole room, and a second such answer ends the enumeration
    // of this index.
    DWORD nameCapacity = kNameCapacity;
    for (;;) {
        DWORD nameLen = nameCapacity;
        memset(nameBuf.Get(), 0, kNameRoom * sizeof(wchar_t));
        memset(m_Data.GetData(), 0, m_Data.GetCapacity());
        count = m_Data.GetSize();
        LONG rc = RegEnumValueW(m_hKey, index, nameBuf.Get(), &nameLen, nullptr, &m_dwType,
                                m_Data.GetData(), &count);
        if (rc == ERROR_MORE_DATA || (rc == ERROR_SUCCESS && count > m_Data.GetSize())) {
            if (count <= m_Data.GetSize()) {
                // The data fits: the name is what did not.
                if (nameCapacity == kNameRoom) {
                    Clear();
                    return false;
                }
                nameCapacity = kNameRoom;
                continue;
            }
            if (!m_Data.Allocate(count)) {
                Clear();
                GX_ERR(kTag, L"Allocation of %u bytes failed.", count);
                return false;
            }
            continue;
        }
        if (rc != ERROR_SUCCESS) {
            Clear();
            return false;
        }
        m_Data.Resize(count);  // within the capacity: cannot fail
        if (!SetName(nameBuf.Get(), wcsnlen(nameBuf.Get(), kNameRoom))) {
            Clear();
            GX_ERR(kTag, L"Allocation of %u bytes failed.", static_cast<unsigned>(kNameRoom));
            return false;
        }
        return true;
    }
}
