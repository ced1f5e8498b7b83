/*
 * Gives tests unique names, real registry values under HKEY_LOCAL_MACHINE, temp folders,
 * environment overrides and whole-file reads and writes. The scoped classes change the system in
 * their constructor and undo it in their destructor, so their lifetime is the span of the change.
 * The registry setters go through WithKey, which creates the key when needed, so no separate
 * create has to come first. Temp folders and pipe names both draw on UniqueName and its one
 * process-wide counter.
 */
#include "tests/common/TestUtil.h"

#include <sddl.h>
#include <shlwapi.h>

namespace gxtest {

std::wstring UniqueName(const std::wstring& prefix) {
    // One counter serves all prefixes, and the interlocked step keeps two threads from drawing the
    // same number. In process 1234, asking for "a" and then "b" gives a.1234.1 and b.1234.2.
    static volatile LONG counter = 0;
    LONG n = InterlockedIncrement(&counter);
    return prefix + L"." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(n);
}

std::wstring UniquePipeName(const std::wstring& prefix) { return L"\\\\.\\pipe\\" + UniqueName(prefix); }

// Opens the key, creating it and any missing parents. On true the caller owns *out and must close
// it.
static bool WithKey(const std::wstring& subkey, HKEY* out) {
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           out, nullptr) == ERROR_SUCCESS;
}

bool RegCreateKeyAt(const std::wstring& subkey) {
    HKEY h;
    if (!WithKey(subkey, &h)) return false;
    RegCloseKey(h);
    return true;
}

bool RegSetRaw(const std::wstring& subkey, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY h;
    if (!WithKey(subkey, &h)) return false;
    LONG rc = RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(h);
    return rc == ERROR_SUCCESS;
}

bool RegSetDword(const std::wstring& subkey, const wchar_t* name, DWORD value) {
    return RegSetRaw(subkey, name, REG_DWORD, &value, sizeof value);
}

bool RegSetString(const std::wstring& subkey, const wchar_t* name, const std::wstring& value, DWORD type) {
    // The size is in bytes and includes the terminator: L"ab" gives (2 + 1) * 2 = 6.
    return RegSetRaw(subkey, name, type, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

bool RegDeleteValueAt(const std::wstring& subkey, const wchar_t* name) {
    HKEY h;
    // Opens without creating, so a missing key makes the delete fail instead of leaving an empty
    // key behind.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, KEY_ALL_ACCESS, &h) != ERROR_SUCCESS) return false;
    LONG rc = RegDeleteValueW(h, name);
    RegCloseKey(h);
    return rc == ERROR_SUCCESS;
}

bool RegDeleteTreeAt(const std::wstring& subkey) {
    LONG rc = SHDeleteKeyW(HKEY_LOCAL_MACHINE, subkey.c_str());
    // A key that is already gone counts as success, so a test can clear the key before it has ever
    // been created.
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

ScopedWriteDenied::ScopedWriteDenied(const std::wstring& subkey) : m_subkey(subkey) {
    HKEY h;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, READ_CONTROL | WRITE_DAC, &h) != ERROR_SUCCESS) return;
    DWORD size = 0;
    // Without a buffer the call only reports the size needed. The old list has to be saved before
    // it is replaced, because the destructor restores it from m_saved.
    RegGetKeySecurity(h, DACL_SECURITY_INFORMATION, nullptr, &size);
    m_saved.resize(size);
    if (size && RegGetKeySecurity(h, DACL_SECURITY_INFORMATION, m_saved.data(), &size) == ERROR_SUCCESS) {
        // The user's own account: denied setting values and creating
        // subkeys, allowed reading; everybody else may read.
        HANDLE token = nullptr;
        // TOKEN_USER only points to the SID, which the system stores behind it in the same buffer,
        // hence the room for the longest SID.
        BYTE user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
        DWORD n = 0;
        LPWSTR sid = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
            GetTokenInformation(token, TokenUser, user, sizeof user, &n) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid)) {
            // P keeps entries of the parent key from being inherited, which could grant writing
            // again. 0x6 is KEY_SET_VALUE (2) plus KEY_CREATE_SUB_KEY (4). The deny entry stands
            // first because entries are checked in order.
            std::wstring sddl = std::wstring(L"D:P(D;;0x6;;;") + sid + L")(A;;KR;;;" + sid + L")(A;;KR;;;WD)";
            PSECURITY_DESCRIPTOR sd = nullptr;
            if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
                m_bSet = RegSetKeySecurity(h, DACL_SECURITY_INFORMATION, sd) == ERROR_SUCCESS;
                LocalFree(sd);
            }
        }
        if (sid) LocalFree(sid);
        if (token) CloseHandle(token);
    }
    RegCloseKey(h);
}

ScopedWriteDenied::~ScopedWriteDenied() {
    if (!m_bSet) return;
    // The owner may always change the access list.
    HKEY h;
    // Asks for WRITE_DAC alone, since the list still in force would refuse a request that included
    // setting values.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_subkey.c_str(), 0, WRITE_DAC, &h) != ERROR_SUCCESS) return;
    RegSetKeySecurity(h, DACL_SECURITY_INFORMATION, m_saved.data());
    RegCloseKey(h);
}

// Tries real opens, because a list that was accepted need not be enforced for this account.
// Another write error, such as a missing key, gives false.
bool ScopedWriteDenied::InForce() const {
    if (!m_bSet) return false;
    HKEY h;
    LONG write = RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_subkey.c_str(), 0, KEY_SET_VALUE, &h);
    if (write == ERROR_SUCCESS) RegCloseKey(h);
    LONG read = RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_subkey.c_str(), 0, KEY_READ, &h);
    if (read == ERROR_SUCCESS) RegCloseKey(h);
    return write == ERROR_ACCESS_DENIED && read == ERROR_SUCCESS;
}

TempDir::TempDir(const std::wstring& prefix) {
    wchar_t tmp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, tmp);
    std::wstring base(tmp, n);
    // GetTempPathW ends its result with a backslash; dropping it keeps the join below from
    // doubling it.
    if (!base.empty() && base.back() == L'\\') base.pop_back();
    m_path = base + L"\\" + UniqueName(prefix);
    CreateDirectoryW(m_path.c_str(), nullptr);
}

// Works depth first, because RemoveDirectoryW only removes an empty folder. Failures are ignored,
// so one locked file does not stop the rest from being removed.
static void RemoveTree(const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::wstring n = fd.cFileName;
            // Following these two entries would recurse into the same folder or climb into its
            // parent.
            if (n == L"." || n == L"..") continue;
            std::wstring p = dir + L"\\" + n;
            // DeleteFileW refuses a read-only file, so the attribute is cleared first.
            SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(p);
            else
                DeleteFileW(p.c_str());
        } while (FindNextFileW(h, &fd));
        // The search handle must be closed before the folder is removed, as it holds the folder
        // open.
        FindClose(h);
    }
    SetFileAttributesW(dir.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryW(dir.c_str());
}

TempDir::~TempDir() { RemoveTree(m_path); }

ScopedEnv::ScopedEnv(const wchar_t* name, const wchar_t* value) : m_name(name), m_bHadOld(false) {
    // The first call counts the terminator and the second does not: for "abc" n is 4 and got is 3,
    // so got < n shows that the value fitted, and m_old is cut to 3 characters.
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
        m_old.resize(n);
        DWORD got = GetEnvironmentVariableW(name, &m_old[0], n);
        m_bHadOld = got < n;
        m_old.resize(m_bHadOld ? got : 0);
    }
    SetEnvironmentVariableW(name, value);
}

// Passing null removes the variable, which is the right restoration when it did not exist before.
ScopedEnv::~ScopedEnv() { SetEnvironmentVariableW(m_name.c_str(), m_bHadOld ? m_old.c_str() : nullptr); }

bool WriteFileBytes(const std::wstring& path, const void* data, size_t size) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD w = 0;
    // With size 0 nothing is written and CREATE_ALWAYS has already left an empty file. A short
    // write fails the size check below.
    BOOL ok = size == 0 || WriteFile(h, data, static_cast<DWORD>(size), &w, nullptr);
    CloseHandle(h);
    return ok && w == size;
}

bool ReadFileBytes(const std::wstring& path, std::vector<unsigned char>& out) {
    out.clear();
    // Sharing everything lets a test read a file, such as a log, that another handle still has
    // open for writing.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER sz;
    GetFileSizeEx(h, &sz);
    out.resize(static_cast<size_t>(sz.QuadPart));
    DWORD r = 0;
    BOOL ok = out.empty() || ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &r, nullptr);
    CloseHandle(h);
    // Cuts the buffer to what was read, in case the file shrank after its size was taken.
    if (ok) out.resize(r);
    return ok != FALSE;
}

std::wstring ExeDir() {
    wchar_t buf[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring p(buf, n);
    return p.substr(0, p.find_last_of(L'\\'));
}

}  // namespace gxtest
