// Fixtures of the registry and module lookup tests: registrations that remove
// themselves, and a forced allocation failure.
#pragma once

#include <windows.h>
#include <string>

#include "system/Buffer.h"
#include "tests/common/TestUtil.h"

namespace systest {

static const wchar_t kSharedDlls[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";
static const wchar_t kAppPaths[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";

// A value under HKEY_LOCAL_MACHINE that is deleted again when the object goes.
class ScopedRegValue {
public:
    ScopedRegValue(const std::wstring& subkey, const std::wstring& name, DWORD type, const void* data,
                   DWORD size)
        : m_subkey(subkey), m_name(name),
          m_ok(gxtest::RegSetRaw(subkey, name.c_str(), type, data, size)) {}
    ~ScopedRegValue() { gxtest::RegDeleteValueAt(m_subkey, m_name.c_str()); }
    ScopedRegValue(const ScopedRegValue&) = delete;
    ScopedRegValue& operator=(const ScopedRegValue&) = delete;
    bool Ok() const { return m_ok; }

private:
    std::wstring m_subkey, m_name;
    bool m_ok;
};

// A key under HKEY_LOCAL_MACHINE removed with everything below it when the object goes.
class ScopedRegTree {
public:
    explicit ScopedRegTree(const std::wstring& subkey) : m_subkey(subkey) {}
    ~ScopedRegTree() { gxtest::RegDeleteTreeAt(m_subkey); }
    ScopedRegTree(const ScopedRegTree&) = delete;
    ScopedRegTree& operator=(const ScopedRegTree&) = delete;
    const std::wstring& Path() const { return m_subkey; }

private:
    std::wstring m_subkey;
};

// A SharedDlls registration (REG_DWORD use count 1) of the given path.
inline bool RegisterSharedDll(const std::wstring& path) {
    return gxtest::RegSetDword(kSharedDlls, path.c_str(), 1);
}

// Makes the n-th array allocation of the buffer code from now fail; off again
// when the object goes.
class FailAllocation {
public:
    explicit FailAllocation(LONG n) { Galvex::System::Types::g_lNewArrayFailCountdown = n; }
    ~FailAllocation() { Galvex::System::Types::g_lNewArrayFailCountdown = 0; }
    FailAllocation(const FailAllocation&) = delete;
    FailAllocation& operator=(const FailAllocation&) = delete;
};

// A file with a few bytes; false when it cannot be written.
inline bool Touch(const std::wstring& path) { return gxtest::WriteFileBytes(path, "x", 1); }

}  // namespace systest
