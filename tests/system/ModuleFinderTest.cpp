// The module finder against the real registry and file system: each lookup
// on its own, their order in FindModule, and the fallback to the bare name.
#include <gtest/gtest.h>

#include <vector>

#include "system/ModuleFinder.h"
#include "tests/system/SystemTestUtil.h"

using systest::kAppPaths;
using systest::kSharedDlls;
using systest::ScopedRegTree;
using systest::ScopedRegValue;

namespace {

// Puts real files and registry values in place, runs one lookup or the whole FindModule, and
// checks the result and the path it hands back. The tables write paths as templates, which Expand
// fills in with the help of Replace; Replace continues after the inserted text, so it never scans
// its own output. Register, MakeFile and MakeDir note what the destructor has to remove. Many
// tests preset the path to "untouched", which shows that a lookup that finds nothing leaves the
// caller's string alone.
std::wstring Replace(std::wstring s, const std::wstring& from, const std::wstring& to) {
    for (size_t at = s.find(from); at != std::wstring::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::wstring UpperAscii(std::wstring s) {
    for (wchar_t& c : s)
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    return s;
}

// Makes paths printable in failure messages. The size returned by the first call includes the
// terminator, hence n - 1; for an empty text n is 1 and the second call is skipped.
std::string Narrow(const std::wstring& s) {
    int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, &out[0], n, nullptr, nullptr);
    return out;
}

// A module name no other test process uses, files in a folder of this test,
// and the SharedDlls registrations it makes, removed afterwards. The folder's
// name starts with '!' so that its registrations sort before those of other
// suites: Wine enumerates values by name, and a value removed in front of
// ours by a parallel test would shift our indexes.
class ModuleFinderTest : public ::testing::Test {
protected:
    ModuleFinderTest() : m_dir(L"!gxsys"), m_name(gxtest::UniqueName(L"mod") + L".dll") {}
    // Runs before m_dir is destroyed, as that is a member. Results are ignored, because a test may
    // already have removed a registration or a file itself. Directories go in reverse order of
    // creation, so a nested one goes before its parent, and their attributes are reset first
    // because a read-only directory can't be removed.
    ~ModuleFinderTest() override {
        for (const std::wstring& r : m_registered) gxtest::RegDeleteValueAt(kSharedDlls, r.c_str());
        for (const std::wstring& f : m_extraFiles) DeleteFileW(f.c_str());
        for (auto it = m_dirs.rbegin(); it != m_dirs.rend(); ++it) {
            SetFileAttributesW(it->c_str(), FILE_ATTRIBUTE_NORMAL);
            RemoveDirectoryW(it->c_str());
        }
    }

    // {D}: the test's folder, {N}: the module name, {NU}: it in upper case.
    std::wstring Expand(const std::wstring& t) const {
        // Reads m_name at the time of the call. A test that assigns a new name must expand its
        // templates again; strings expanded earlier keep the old one.
        return Replace(Replace(Replace(t, L"{D}", m_dir.Path()), L"{NU}", UpperAscii(m_name)), L"{N}", m_name);
    }
    // Noted only after it succeeded, so the destructor deletes just what this test registered. The
    // method returns void because the ASSERT macros need that.
    void Register(const std::wstring& path) {
        ASSERT_TRUE(systest::RegisterSharedDll(path));
        m_registered.push_back(path);
    }
    // The path stays in m_registered; the destructor tries to delete it once more, which does no
    // harm as the result is ignored.
    void Unregister(const std::wstring& path) { ASSERT_TRUE(gxtest::RegDeleteValueAt(kSharedDlls, path.c_str())); }
    void MakeFile(const std::wstring& path) {
        ASSERT_TRUE(systest::Touch(path)) << Narrow(path);
        // The path may be relative to the current directory or drive: "\x.dll" becomes "C:\x.dll"
        // if the current drive is C. It is resolved now, because the test may switch back to
        // another directory before the destructor runs. Files outside the test's folder are noted
        // for deletion.
        wchar_t full[MAX_PATH];
        ASSERT_TRUE(GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr));
        if (std::wstring(full).compare(0, m_dir.Path().size(), m_dir.Path()) != 0) m_extraFiles.push_back(full);
    }
    void MakeDir(const std::wstring& path, DWORD attributes = 0) {
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << Narrow(path);
        // Noted before the attributes are set, so the directory is removed even if setting them
        // fails. Attributes of 0 leave the directory as created.
        m_dirs.push_back(path);
        if (attributes) {
            ASSERT_TRUE(SetFileAttributesW(path.c_str(), attributes));
        }
    }

    gxtest::TempDir m_dir;
    std::wstring m_name;
    std::vector<std::wstring> m_registered, m_extraFiles, m_dirs;
};

}  // namespace

TEST_F(ModuleFinderTest, FileExistsTable) {
    MakeFile(Expand(L"{D}\\file"));
    MakeDir(Expand(L"{D}\\dir"));
    MakeDir(Expand(L"{D}\\hidden"), FILE_ATTRIBUTE_HIDDEN);
    struct Case {
        const wchar_t* path;
        bool exists;
    } const cases[] = {
        {L"", false},           {L"{D}\\missing", false}, {L"{D}\\file", true},
        {L"{D}\\FILE", true},   {L"{D}\\dir", false},     {L"{D}\\hidden", true},
    };
    // Null is tested outside the table because Expand builds a std::wstring from the pointer it
    // gets.
    EXPECT_FALSE(FileExists(nullptr));
    for (const Case& c : cases) {
        std::wstring p = Expand(c.path);
        SCOPED_TRACE(Narrow(p));
        EXPECT_EQ(FileExists(p.c_str()), c.exists);
    }
    // Confirms that the hidden folder has exactly 0x10 | 0x02 = 0x12. FileExists turns down a
    // directory whose attributes are just 0x10, and the extra bit is why this one counts as
    // existing.
    ASSERT_EQ(GetFileAttributesW(Expand(L"{D}\\hidden").c_str()),
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN));
}

// The build makes this folder without write permission; Wine shows it as a
// read-only directory (0x11), which is not exactly FILE_ATTRIBUTE_DIRECTORY.
TEST_F(ModuleFinderTest, ReadOnlyDirectoryCountsAsFound) {
    const std::wstring name = L"system_test.readonly";
    const std::wstring dir = gxtest::ExeDir() + L"\\" + name;
    DWORD attributes = GetFileAttributesW(dir.c_str());
    // The case needs 0x10 | 0x01 = 0x11. A folder with 0x10 alone would be reported as not
    // existing, so the test is skipped where the attributes differ.
    if (attributes != (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))
        GTEST_SKIP() << "no directory with attributes exactly 0x11 (found 0x" << std::hex << attributes << ")";
    EXPECT_TRUE(FileExists(dir.c_str()));
    // The last component of the folder's path equals the name looked up, and its attributes pass
    // the existence check, so SharedDlls yields a directory.
    Register(dir);
    std::wstring path = L"untouched";
    ASSERT_TRUE(FindInSharedDlls(name, path));
    EXPECT_EQ(path, dir);
}

// The lookup compares the part after the last backslash with the name, ignoring the case of ASCII
// letters only, and then requires the file to exist. It returns the path as registered, not as
// looked up: a registration in upper case comes back in upper case.
TEST_F(ModuleFinderTest, SharedDllsTable) {
    struct Case {
        const char* what;
        std::vector<const wchar_t*> registrations;  // in this order
        std::vector<const wchar_t*> files, dirs;
        DWORD dirAttributes;
        const wchar_t* lookup;
        const wchar_t* expected;  // null: not found
        bool inDirAsCwd;          // the test's folder is the current directory
    };
    // The two rows with one missing file use opposite orders: a (gone) before b, and d (gone)
    // before c. A registry that enumerates by name and one that keeps the order of creation thus
    // both have to give the existing file. In the leading backslash row the only backslash is at
    // index 0, and the entry isn't taken although its file exists.
    const Case cases[] = {
        {"exact name", {L"{D}\\{N}"}, {L"{D}\\{N}"}, {}, 0, L"{N}", L"{D}\\{N}", false},
        {"registration in upper case", {L"{D}\\{NU}"}, {L"{D}\\{N}"}, {}, 0, L"{N}", L"{D}\\{NU}", false},
        {"lookup in upper case", {L"{D}\\{N}"}, {L"{D}\\{N}"}, {}, 0, L"{NU}", L"{D}\\{N}", false},
        {"non-ASCII letter, same case", {L"{D}\\\u00e4{N}"}, {L"{D}\\\u00e4{N}"}, {}, 0, L"\u00e4{N}",
         L"{D}\\\u00e4{N}", false},
        {"non-ASCII letter in other case", {L"{D}\\\u00e4{N}"}, {L"{D}\\\u00e4{N}"}, {}, 0, L"\u00c4{N}",
         nullptr, false},
        {"name is only a suffix", {L"{D}\\x{N}"}, {L"{D}\\x{N}"}, {}, 0, L"{N}", nullptr, false},
        {"file gone", {L"{D}\\{N}"}, {}, {}, 0, L"{N}", nullptr, false},
        {"gone, then one that exists", {L"{D}\\a\\{N}", L"{D}\\b\\{N}"}, {L"{D}\\b\\{N}"}, {L"{D}\\a", L"{D}\\b"},
         0, L"{N}", L"{D}\\b\\{N}", false},
        {"exists, after one that is gone", {L"{D}\\d\\{N}", L"{D}\\c\\{N}"}, {L"{D}\\c\\{N}"},
         {L"{D}\\c", L"{D}\\d"}, 0, L"{N}", L"{D}\\c\\{N}", false},
        {"directory 0x10", {L"{D}\\{N}"}, {}, {L"{D}\\{N}"}, 0, L"{N}", nullptr, false},
        {"hidden directory 0x12", {L"{D}\\{N}"}, {}, {L"{D}\\{N}"}, FILE_ATTRIBUTE_HIDDEN, L"{N}", L"{D}\\{N}",
         false},
        {"no backslash", {L"{N}"}, {L"{D}\\{N}"}, {}, 0, L"{N}", nullptr, true},
        {"only a leading backslash", {L"\\{N}"}, {L"\\{N}"}, {}, 0, L"{N}", nullptr, true},
        {"trailing backslash", {L"{D}\\{N}\\"}, {L"{D}\\{N}"}, {}, 0, L"{N}", nullptr, false},
        {"nothing registered", {}, {L"{D}\\{N}"}, {}, 0, L"{N}", nullptr, false},
    };
    // The current directory belongs to the whole process, so it is saved here and restored in each
    // round right after the lookup.
    wchar_t cwd[MAX_PATH];
    ASSERT_TRUE(GetCurrentDirectoryW(MAX_PATH, cwd));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Registrations of earlier rows stay until the destructor runs. A new name for each row
        // keeps them from matching a later lookup.
        m_name = gxtest::UniqueName(L"mod") + L".dll";
        for (const wchar_t* d : c.dirs) MakeDir(Expand(d), c.dirAttributes);
        // Set before the files are made, so that "\{N}" is created on the drive on which the
        // lookup would resolve it. The bare "{N}" also names an existing file from here, so its
        // miss is due to the lacking backslash and not to a missing file.
        if (c.inDirAsCwd) {
            ASSERT_TRUE(SetCurrentDirectoryW(m_dir.Path().c_str()));
        }
        for (const wchar_t* f : c.files) MakeFile(Expand(f));
        for (const wchar_t* r : c.registrations) Register(Expand(r));
        std::wstring path = L"untouched";
        bool found = FindInSharedDlls(Expand(c.lookup), path);
        SetCurrentDirectoryW(cwd);
        EXPECT_EQ(found, c.expected != nullptr);
        EXPECT_EQ(Narrow(path), Narrow(c.expected ? Expand(c.expected) : L"untouched"));
    }
}

// Both files exist, so only the enumeration order decides. The test reads that order from the
// registry itself, which keeps it independent of how the platform sorts values.
TEST_F(ModuleFinderTest, FirstOfTwoExistingRegistrationsInEnumerationOrder) {
    MakeDir(Expand(L"{D}\\one"));
    MakeDir(Expand(L"{D}\\two"));
    const std::wstring a = Expand(L"{D}\\one\\{N}"), b = Expand(L"{D}\\two\\{N}");
    MakeFile(a);
    MakeFile(b);
    Register(b);
    Register(a);
    // The order in which the registry hands the two out (by name under Wine).
    HKEY h;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSharedDlls, 0, KEY_READ, &h), ERROR_SUCCESS);
    std::wstring first;
    for (DWORD i = 0; first.empty(); ++i) {
        wchar_t name[MAX_PATH];
        // RegEnumValueW replaces this with the length of the name it read, so the capacity has to
        // be set again in each round.
        DWORD len = MAX_PATH;
        LONG rc = RegEnumValueW(h, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        // Other results, such as ERROR_MORE_DATA for a name longer than the buffer, are passed
        // over: such a name is neither of the two.
        if (rc == ERROR_SUCCESS && (a == name || b == name)) first = name;
    }
    RegCloseKey(h);
    ASSERT_FALSE(first.empty());
    std::wstring path;
    ASSERT_TRUE(FindInSharedDlls(m_name, path));
    EXPECT_EQ(Narrow(path), Narrow(first));
}

// Writes the default value of the module's App Paths key as raw bytes and checks what the lookup
// makes of them. REG_SZ and REG_EXPAND_SZ are taken as text up to the first terminator, other
// types are turned down, and the text must name an existing file.
TEST_F(ModuleFinderTest, AppPathTable) {
    struct Case {
        const char* what;
        DWORD type;
        std::vector<unsigned char> data;  // built from the text below when empty and text is set
        const wchar_t* text;
        bool terminated;
        const wchar_t* expected;  // null: not taken
    };
    // The terminator adds one wchar_t: "ab" gives 6 bytes with it and 4 without.
    auto wide = [this](const wchar_t* t, bool terminated) {
        std::wstring s = Expand(t);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(s.c_str());
        return std::vector<unsigned char>(p, p + (s.size() + (terminated ? 1 : 0)) * sizeof(wchar_t));
    };
    // One byte more than whole characters: a path of 20 characters gives 41 bytes. The expected
    // result is the path without the half character.
    std::vector<unsigned char> oddSized = wide(L"{D}\\{N}", false);
    oddSized.push_back('Z');
    std::vector<unsigned char> textThenJunk = wide(L"{D}\\{N}", true);
    for (unsigned char c : wide(L"junk", true)) textThenJunk.push_back(c);
    std::vector<unsigned char> dword = {1, 0, 0, 0};
    const std::wstring envName = gxtest::UniqueName(L"GXSYS").substr(0, 5) + L"_DIR";
    // The variable is really set, and to the folder that holds the file. Expanding the reference
    // would therefore lead to an existing file, so the expected miss shows that the text is used
    // literally.
    SetEnvironmentVariableW(envName.c_str(), m_dir.Path().c_str());

    MakeFile(Expand(L"{D}\\{N}"));
    MakeFile(Expand(L"{D}\\%GXSYS_LIT%.dll"));
    MakeDir(Expand(L"{D}\\folder"));
    // The table keeps a pointer into this string, so it has to live as long as the cases.
    const std::wstring expandRef = L"%" + envName + L"%\\{N}";
    const Case cases[] = {
        {"REG_SZ naming a file", REG_SZ, {}, L"{D}\\{N}", true, L"{D}\\{N}"},
        {"REG_SZ naming nothing", REG_SZ, {}, L"{D}\\missing.dll", true, nullptr},
        {"REG_SZ naming a folder", REG_SZ, {}, L"{D}\\folder", true, nullptr},
        {"REG_SZ without terminator", REG_SZ, {}, L"{D}\\{N}", false, L"{D}\\{N}"},
        {"REG_SZ of odd size, no terminator", REG_SZ, oddSized, nullptr, false, L"{D}\\{N}"},
        {"REG_SZ with bytes after the terminator", REG_SZ, textThenJunk, nullptr, false, L"{D}\\{N}"},
        {"empty REG_SZ", REG_SZ, {}, L"", true, nullptr},
        {"REG_SZ of zero bytes", REG_SZ, {}, L"", false, nullptr},
        {"REG_EXPAND_SZ with a reference", REG_EXPAND_SZ, {}, expandRef.c_str(), true, nullptr},
        {"REG_EXPAND_SZ naming a file literally", REG_EXPAND_SZ, {}, L"{D}\\%GXSYS_LIT%.dll", true,
         L"{D}\\%GXSYS_LIT%.dll"},
        {"REG_DWORD", REG_DWORD, dword, nullptr, false, nullptr},
        {"REG_BINARY holding a path", REG_BINARY, {}, L"{D}\\{N}", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedRegTree key(std::wstring(kAppPaths) + L"\\" + m_name);
        // An empty text still counts as text: with terminator it gives 2 bytes, without it a value
        // of zero bytes. Only a null text selects the prepared data.
        std::vector<unsigned char> data = c.text ? wide(c.text, c.terminated) : c.data;
        ASSERT_TRUE(gxtest::RegSetRaw(key.Path(), nullptr, c.type, data.data(), static_cast<DWORD>(data.size())));
        std::wstring path = L"untouched";
        EXPECT_EQ(FindInAppPath(m_name, path), c.expected != nullptr);
        EXPECT_EQ(Narrow(path), Narrow(c.expected ? Expand(c.expected) : L"untouched"));
    }
    SetEnvironmentVariableW(envName.c_str(), nullptr);
}

// The file exists, so both misses come from the registry: first there is no key, then a key whose
// only value is "Path", which doesn't stand in for the default value.
TEST_F(ModuleFinderTest, AppPathKeyMissingOrWithoutDefaultValue) {
    MakeFile(Expand(L"{D}\\{N}"));
    std::wstring path = L"untouched";
    EXPECT_FALSE(FindInAppPath(m_name, path));
    ScopedRegTree key(std::wstring(kAppPaths) + L"\\" + m_name);
    ASSERT_TRUE(gxtest::RegSetString(key.Path(), L"Path", m_dir.Path()));
    EXPECT_FALSE(FindInAppPath(m_name, path));
    EXPECT_EQ(path, L"untouched");
}

TEST_F(ModuleFinderTest, LocalPath) {
    HMODULE exe = GetModuleHandleW(nullptr);
    const std::wstring local = gxtest::ExeDir() + L"\\" + m_name;
    std::wstring path = L"untouched";

    // Cleared first, so the error checked below must have been set by the call with the null
    // handle.
    SetLastError(0);
    EXPECT_FALSE(FindInLocalPath(m_name, path, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    EXPECT_FALSE(FindInLocalPath(m_name, path, exe));  // not there yet
    EXPECT_FALSE(FindInLocalPath(m_name, path, reinterpret_cast<HMODULE>(static_cast<INT_PTR>(0x10000))));
    EXPECT_EQ(path, L"untouched");

    MakeFile(local);
    EXPECT_TRUE(FindInLocalPath(m_name, path, exe));
    EXPECT_EQ(Narrow(path), Narrow(local));
}

// The module is in all three places at first. Each step takes away the place that won, so the next
// lookup in line must supply the path: SharedDlls, then AppPath, then the folder of the
// executable.
TEST_F(ModuleFinderTest, FindModuleTakesTheLookupsInOrderThenFallsBack) {
    HMODULE exe = GetModuleHandleW(nullptr);
    const std::wstring shared = Expand(L"{D}\\shared\\{N}"), app = Expand(L"{D}\\app\\{N}"),
                       local = gxtest::ExeDir() + L"\\" + m_name;
    MakeDir(Expand(L"{D}\\shared"));
    MakeDir(Expand(L"{D}\\app"));
    MakeFile(shared);
    MakeFile(app);
    MakeFile(local);
    Register(shared);
    ScopedRegTree appKey(std::wstring(kAppPaths) + L"\\" + m_name);
    ASSERT_TRUE(gxtest::RegSetString(appKey.Path(), nullptr, app));

    std::wstring path = m_name;
    FindModule(m_name, path, exe);
    EXPECT_EQ(Narrow(path), Narrow(shared));

    Unregister(shared);
    path.clear();
    FindModule(m_name, path, exe);
    EXPECT_EQ(Narrow(path), Narrow(app));

    ASSERT_TRUE(gxtest::RegDeleteTreeAt(appKey.Path()));
    FindModule(m_name, path, exe);
    EXPECT_EQ(Narrow(path), Narrow(local));

    // The local file is still there, but without a module handle its folder isn't searched, and
    // the result is the bare name.
    FindModule(m_name, path, nullptr);
    EXPECT_EQ(path, m_name);

    // With a valid handle and no copy left in any place the result is the bare name too, and the
    // preset path is overwritten.
    ASSERT_TRUE(DeleteFileW(local.c_str()));
    path = L"preset";
    FindModule(m_name, path, exe);
    EXPECT_EQ(path, m_name);
}

TEST_F(ModuleFinderTest, EmptyNameLeavesThePath) {
    std::wstring path = L"preset";
    FindModule(L"", path, GetModuleHandleW(nullptr));
    EXPECT_EQ(path, L"preset");
}
