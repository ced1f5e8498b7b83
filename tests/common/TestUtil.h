// Small helpers for tests that run in parallel under one Wine prefix: names
// that no other test process uses, registry values set for real, temp folders.
#pragma once

#include <windows.h>
#include <string>
#include <vector>

namespace gxtest {

// "<prefix>.<pid>.<counter>": unique across the processes of one prefix.
std::wstring UniqueName(const std::wstring& prefix);
// "\\.\pipe\" + UniqueName(prefix)
std::wstring UniquePipeName(const std::wstring& prefix);

// HKEY_LOCAL_MACHINE helpers; each returns true on success.
bool RegSetDword(const std::wstring& subkey, const wchar_t* name, DWORD value);
bool RegSetString(const std::wstring& subkey, const wchar_t* name, const std::wstring& value,
                  DWORD type = REG_SZ);
// Raw bytes with any type, for values without terminator, empty values, ...
bool RegSetRaw(const std::wstring& subkey, const wchar_t* name, DWORD type, const void* data,
               DWORD size);
bool RegDeleteValueAt(const std::wstring& subkey, const wchar_t* name);
bool RegDeleteTreeAt(const std::wstring& subkey);  // the key and all below it
bool RegCreateKeyAt(const std::wstring& subkey);

// Denies the current user writing to an existing key below HKEY_LOCAL_MACHINE
// (setting values, creating subkeys) while the object lives, as on a machine
// where a standard user may only read the key; reading stays allowed. The
// key's access list is put back afterwards, so that it can be deleted.
class ScopedWriteDenied {
public:
    explicit ScopedWriteDenied(const std::wstring& subkey);
    ~ScopedWriteDenied();
    ScopedWriteDenied(const ScopedWriteDenied&) = delete;
    ScopedWriteDenied& operator=(const ScopedWriteDenied&) = delete;
    // The denial holds: an open for writing fails with ERROR_ACCESS_DENIED
    // and an open for reading succeeds.
    bool InForce() const;

private:
    std::wstring m_subkey;
    std::vector<unsigned char> m_saved;
    bool m_bSet = false;
};

// A fresh folder under the system temp folder, removed with its files when the
// object goes away. Path ends without a backslash.
class TempDir {
public:
    explicit TempDir(const std::wstring& prefix = L"gxtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::wstring& Path() const { return m_path; }
    std::wstring File(const std::wstring& name) const { return m_path + L"\\" + name; }

private:
    std::wstring m_path;
};

// Sets (or, with a null value, removes) an environment variable while the
// object lives, and restores what was there before. The test engine reads its
// controls from the environment when it loads; children started meanwhile
// inherit them.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const wchar_t* value);
    ScopedEnv(const wchar_t* name, const std::wstring& value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::wstring m_name;
    std::wstring m_old;
    bool m_bHadOld;
};

bool WriteFileBytes(const std::wstring& path, const void* data, size_t size);
bool ReadFileBytes(const std::wstring& path, std::vector<unsigned char>& out);
// Folder of the running test executable (build/bin), without trailing backslash.
std::wstring ExeDir();

}  // namespace gxtest
