// The log lines of the registry wrappers and the module finder: level, source
// tag, text and order, read back from the log file of this test process.
#include <gtest/gtest.h>

#include <vector>

#include "system/ModuleFinder.h"
#include "system/RegKey.h"
#include "system/RegValue.h"
#include "tests/common/LogCapture.h"
#include "tests/system/SystemTestUtil.h"

using systest::FailAllocation;
using systest::kAppPaths;
using systest::kSharedDlls;
using systest::ScopedRegTree;

// Runs the module finder and the registry wrappers, then compares the log lines they wrote with an
// exact list. SetUp creates the registry keys first and takes the log mark last, so lines caused
// by the setup stay out of the comparison. Messages reduces the lines after the mark to "LVL Tag
// message", and M builds the expected strings in the same form. Whole vectors are compared, so a
// missing, extra or reordered line fails the test. The capture is installed by this static
// initializer, and SetUp ends a test at once if that did not succeed.
static const bool g_bLogCapture = gxtest::InstallLogCapture();

namespace {

// With a length of -1 the call counts the terminator too: "abc" gives n = 4 and a string of 3
// characters. An empty text gives n = 1 and a failed conversion n = 0; both return an empty string
// without the second call.
std::string Narrow(const std::wstring& s) {
    int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, &out[0], n, nullptr, nullptr);
    return out;
}

// "LVL Tag message" of each line written after `mark`, without time stamp,
// thread id, category list and source line.
std::vector<std::string> Messages(size_t mark) {
    std::vector<std::string> out;
    for (const std::wstring& text : gxtest::LogLinesSince(mark)) {
        gxtest::LogLine line;
        if (!gxtest::ParseLogLine(text, &line) || line.categories != L"NORM") {
            // A line that can't be parsed, or has another category, is kept under a prefix that no
            // expected string has. It therefore fails the comparison and appears in its output
            // instead of vanishing.
            out.push_back("unparsed: " + Narrow(text));
            continue;
        }
        out.push_back(Narrow(line.level + L" " + line.tag + L" " + line.message));
    }
    return out;
}

// Must use the same order and separators as Messages: level "ERR", tag "RegKey" and text "x" give
// "ERR RegKey x".
std::string M(const char* level, const char* tag, const std::wstring& text) {
    return std::string(level) + " " + tag + " " + Narrow(text);
}

class LogMessagesTest : public ::testing::Test {
protected:
    LogMessagesTest() : m_tree(L"SOFTWARE\\GxSystemTest\\" + gxtest::UniqueName(L"log")),
                        m_name(gxtest::UniqueName(L"mod") + L".dll") {}
    void SetUp() override {
        ASSERT_TRUE(g_bLogCapture);
        ASSERT_TRUE(gxtest::RegCreateKeyAt(m_tree.Path()));
        // SharedDlls has to exist before the mark is taken. Opening a missing key logs a RegKey
        // error, which would add a line to the expected lists.
        ASSERT_TRUE(gxtest::RegCreateKeyAt(kSharedDlls));
        m_mark = gxtest::LogMark();
    }

    ScopedRegTree m_tree;
    std::wstring m_name;
    size_t m_mark = 0;
};

}  // namespace

TEST_F(LogMessagesTest, FoundInTheModulesFolderAfterTheRegistryLookups) {
    const std::wstring local = gxtest::ExeDir() + L"\\" + m_name;
    ASSERT_TRUE(systest::Touch(local));
    std::wstring path = m_name;
    FindModule(m_name, path, GetModuleHandleW(nullptr));
    // The file lies beside the test executable and the fixture doesn't remove it, so it is deleted
    // before the comparisons.
    DeleteFileW(local.c_str());
    EXPECT_EQ(Narrow(path), Narrow(local));
    // Error 2 is ERROR_FILE_NOT_FOUND: there is no App Paths key named after the module. The
    // wrapper logs it before the finder reports its own miss, so the RegKey line stands between
    // the two ModuleFinder misses.
    const std::vector<std::string> expected = {
        M("INF", "ModuleFinder", L"Searching for module " + m_name),
        M("INF", "ModuleFinder", L"Didn't find '" + m_name + L"' in SharedDlls"),
        M("ERR", "RegKey", L"RegOpenKeyEx/RegCreateKeyEx failed with error 2."),
        M("INF", "ModuleFinder", L"Didn't find '" + m_name + L"' in AppPath"),
        M("INF", "ModuleFinder", L"Found " + local),
    };
    EXPECT_EQ(Messages(m_mark), expected);
}

// Without a module handle the log goes from the AppPath miss straight to the fallback line, with
// nothing about the local path. The preset path is replaced by the bare module name.
TEST_F(LogMessagesTest, FallbackWithoutModuleHandle) {
    std::wstring path = L"preset";
    FindModule(m_name, path, nullptr);
    EXPECT_EQ(path, m_name);
    const std::vector<std::string> expected = {
        M("INF", "ModuleFinder", L"Searching for module " + m_name),
        M("INF", "ModuleFinder", L"Didn't find '" + m_name + L"' in SharedDlls"),
        M("ERR", "RegKey", L"RegOpenKeyEx/RegCreateKeyEx failed with error 2."),
        M("INF", "ModuleFinder", L"Didn't find '" + m_name + L"' in AppPath"),
        M("INF", "ModuleFinder", L"Fallback to default module search path"),
    };
    EXPECT_EQ(Messages(m_mark), expected);
}

// An empty name ends the search before the "Searching" line is written, and the caller's path
// keeps its value.
TEST_F(LogMessagesTest, EmptyNameLogsNothing) {
    std::wstring path = L"preset";
    FindModule(L"", path, GetModuleHandleW(nullptr));
    EXPECT_EQ(path, L"preset");
    EXPECT_EQ(Messages(m_mark), std::vector<std::string>());
}

TEST_F(LogMessagesTest, FoundInSharedDllsAndInAppPath) {
    gxtest::TempDir dir(L"!gxsys");
    const std::wstring file = dir.File(m_name);
    ASSERT_TRUE(systest::Touch(file));
    {
        // In SharedDlls the value's name is the file's path; the data is just a DWORD of 1. The
        // registration lasts for this block only, so the search in the next block misses
        // SharedDlls and goes on to AppPath, while the file exists for both.
        systest::ScopedRegValue reg(kSharedDlls, file, REG_DWORD, "\1\0\0\0", 4);
        ASSERT_TRUE(reg.Ok());
        std::wstring path;
        FindModule(m_name, path, GetModuleHandleW(nullptr));
        EXPECT_EQ(Narrow(path), Narrow(file));
    }
    {
        ScopedRegTree app(std::wstring(kAppPaths) + L"\\" + m_name);
        ASSERT_TRUE(gxtest::RegSetString(app.Path(), nullptr, file));
        std::wstring path;
        FindModule(m_name, path, GetModuleHandleW(nullptr));
        EXPECT_EQ(Narrow(path), Narrow(file));
    }
    const std::vector<std::string> expected = {
        M("INF", "ModuleFinder", L"Searching for module " + m_name),
        M("INF", "ModuleFinder", L"Found '" + file + L"' in SharedDlls"),
        M("INF", "ModuleFinder", L"Searching for module " + m_name),
        M("INF", "ModuleFinder", L"Didn't find '" + m_name + L"' in SharedDlls"),
        M("INF", "ModuleFinder", L"Found '" + file + L"' in AppPath"),
    };
    EXPECT_EQ(Messages(m_mark), expected);
}

// The key can be opened, so RegKey logs nothing, and querying the absent default value is silent
// as well. What remains is the finder's own miss.
TEST_F(LogMessagesTest, AppPathKeyWithoutDefaultValueIsSilentInRegValue) {
    ScopedRegTree app(std::wstring(kAppPaths) + L"\\" + m_name);
    ASSERT_TRUE(gxtest::RegSetString(app.Path(), L"Path", L"C:\\"));
    std::wstring path;
    EXPECT_FALSE(FindInAppPath(m_name, path));
    const std::vector<std::string> expected = {
        M("INF", "ModuleFinder", L"Didn't find '" + m_name + L"' in AppPath"),
    };
    EXPECT_EQ(Messages(m_mark), expected);
}

TEST_F(LogMessagesTest, LocalPathMessages) {
    std::wstring path;
    // Cleared so that ERROR_INVALID_PARAMETER can only come from the call below. That call logs
    // nothing: the expected list begins with the miss of the call after it.
    SetLastError(0);
    EXPECT_FALSE(FindInLocalPath(m_name, path, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(FindInLocalPath(m_name, path, GetModuleHandleW(nullptr)));

    HMODULE bogus = reinterpret_cast<HMODULE>(static_cast<INT_PTR>(0x10000));
    wchar_t probe[MAX_PATH];
    // Probes the handle value first, to be sure that it names no module and to learn the error
    // code. The expected message is built from that code instead of a fixed number.
    ASSERT_EQ(GetModuleFileNameW(bogus, probe, MAX_PATH), 0u);
    DWORD error = GetLastError();
    EXPECT_FALSE(FindInLocalPath(m_name, path, bogus));
    EXPECT_EQ(GetLastError(), error);  // logging left it as the failed call set it
    {
        FailAllocation fail(1);
        EXPECT_FALSE(FindInLocalPath(m_name, path, GetModuleHandleW(nullptr)));
    }
    const std::vector<std::string> expected = {
        M("INF", "ModuleFinder", L"Didn't find '" + m_name + L"' in local path"),
        M("ERR", "ModuleFinder", L"GetModuleFileName failed with error " + std::to_wstring(error)),
        M("ERR", "ModuleFinder", L"Allocating 32767 characters failed"),
    };
    EXPECT_EQ(Messages(m_mark), expected);
}

TEST_F(LogMessagesTest, RegistryWrapperFailures) {
    // 1000 bytes are more than the 256 that Enum allocates at first, so Enum has to allocate a
    // second data buffer. That makes its third allocation reachable for the table below.
    std::vector<unsigned char> big(1000, 0x5A);
    ASSERT_TRUE(gxtest::RegSetRaw(m_tree.Path(), L"big", REG_BINARY, big.data(), 1000));
    CRegKey key(m_tree.Path().c_str());
    ASSERT_TRUE(key.Open());
    CRegValue missing(key.GetHandle(), L"missing");
    EXPECT_FALSE(missing.Query());  // silent
    CRegValue byIndex(key.GetHandle(), nullptr);
    EXPECT_FALSE(byIndex.Enum(1));  // past the end: silent
    CRegValue value(key.GetHandle(), L"big");
    const struct {
        LONG failing;  // which allocation of the call fails
        bool query;
    } cases[] = {
        {1, true},   // the data buffer of Query
        {1, false},  // the name buffer of Enum: silent
        {2, false},  // the first 256 data bytes of Enum
        {3, false},  // the grown data buffer, exactly the reported size
    };
    // The four rounds add three lines, for 1000, 256 and 1000 bytes, as the name buffer fails
    // silently. The same object is used throughout, and after each failure it must hold neither
    // data nor a type.
    for (const auto& c : cases) {
        FailAllocation fail(c.failing);
        EXPECT_FALSE(c.query ? value.Query() : value.Enum(0));
        EXPECT_EQ(value.GetData(), nullptr);
        EXPECT_EQ(value.GetType(), 0u);
    }

    // The handle is closed but its value kept, so the query fails with error 6,
    // ERROR_INVALID_HANDLE. Unlike a missing value, this failure is logged.
    HKEY closed;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_tree.Path().c_str(), 0, KEY_READ, &closed), ERROR_SUCCESS);
    RegCloseKey(closed);
    CRegValue stale(closed, L"big");
    EXPECT_FALSE(stale.Query());

    CRegKey absent((m_tree.Path() + L"\\absent").c_str());
    EXPECT_FALSE(absent.Open());

    const std::vector<std::string> expected = {
        M("ERR", "RegValue", L"Allocation of 1000 bytes failed."),
        M("ERR", "RegValue", L"Allocation of 256 bytes failed."),
        M("ERR", "RegValue", L"Allocation of 1000 bytes failed."),
        M("ERR", "RegValue", L"RegQueryValueEx failed with error 6."),
        M("ERR", "RegKey", L"RegOpenKeyEx/RegCreateKeyEx failed with error 2."),
    };
    EXPECT_EQ(Messages(m_mark), expected);
}
