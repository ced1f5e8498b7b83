// ReadClientMode and ReadClientWOW64 against a private key: every kind of value
// gives its result and its log lines.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>

#include "forked/RunDllGXClnRd.h"
#include "tests/common/TestUtil.h"
#include "tests/forked/ForkTestUtil.h"

using forkedtest::ClientKey;
using forkedtest::LinesSince;
using forkedtest::LogMark;

namespace {

// ValueWriteDenied: the value in a key that the user may read but not write,
// as HKEY_LOCAL_MACHINE is for a standard user: the key is opened for reading
// only, so the setting is still read.
enum class Setup { NoKey, NoValue, Value, ValueWriteDenied };

// One row serves both readers, stored under each one's own value name. wow64Line is used by the
// ReadClientWOW64 test alone; the ReadClientMode test derives its line from counts.
struct ValueCase {
    const char* what;
    Setup setup;
    DWORD type;
    std::vector<unsigned char> data;
    bool counts;              // the reader's result
    const wchar_t* wow64Line;  // expected "ClientWOW64: 0x%08x" message, null when none
};

// The rows pin one rule: a setting counts only when it is a REG_DWORD of at least four bytes whose
// first four, little-endian, make exactly 1. So {1, 1, 0, 0} is 1 + 1 * 256 = 0x101 and does not
// count. A wrong type or short data is logged as 0, whereas an absent value has no value line.
const std::vector<ValueCase>& Cases() {
    static const std::vector<ValueCase> cases = {
        {"no key", Setup::NoKey, 0, {}, false, nullptr},
        {"key without the value", Setup::NoValue, 0, {}, false, nullptr},
        {"REG_DWORD 1", Setup::Value, REG_DWORD, {1, 0, 0, 0}, true, L"ClientWOW64: 0x00000001"},
        {"REG_DWORD 1 in a key the user may not write", Setup::ValueWriteDenied, REG_DWORD, {1, 0, 0, 0}, true,
         L"ClientWOW64: 0x00000001"},
        {"REG_DWORD 0", Setup::Value, REG_DWORD, {0, 0, 0, 0}, false, L"ClientWOW64: 0x00000000"},
        {"REG_DWORD 2", Setup::Value, REG_DWORD, {2, 0, 0, 0}, false, L"ClientWOW64: 0x00000002"},
        {"REG_DWORD 0xFFFFFFFF", Setup::Value, REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, false,
         L"ClientWOW64: 0xffffffff"},
        {"REG_DWORD 0x101 (only the whole number counts)", Setup::Value, REG_DWORD, {1, 1, 0, 0}, false,
         L"ClientWOW64: 0x00000101"},
        {"REG_SZ \"1\"", Setup::Value, REG_SZ, {'1', 0, 0, 0}, false, L"ClientWOW64: 0x00000000"},
        {"REG_QWORD 1", Setup::Value, REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false, L"ClientWOW64: 0x00000000"},
        {"REG_DWORD_BIG_ENDIAN 1", Setup::Value, REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}, false,
         L"ClientWOW64: 0x00000000"},
        {"REG_BINARY 01000000", Setup::Value, REG_BINARY, {1, 0, 0, 0}, false, L"ClientWOW64: 0x00000000"},
        {"empty REG_DWORD", Setup::Value, REG_DWORD, {}, false, L"ClientWOW64: 0x00000000"},
        // A REG_DWORD shorter than four bytes is malformed: default, nothing read beyond the data.
        {"REG_DWORD of 1 byte", Setup::Value, REG_DWORD, {1}, false, L"ClientWOW64: 0x00000000"},
        {"REG_DWORD of 3 bytes", Setup::Value, REG_DWORD, {1, 0, 0}, false, L"ClientWOW64: 0x00000000"},
        // Longer data: the number in its first four bytes.
        {"REG_DWORD of 8 bytes", Setup::Value, REG_DWORD, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, true,
         L"ClientWOW64: 0x00000001"},
    };
    return cases;
}

// Brings the registry to the row's state, starting from no key so that nothing of the previous row
// remains. It returns void because ASSERT_TRUE needs that, and hands the denial out through denied
// so that it lasts while the caller runs the reader.
void Prepare(const ValueCase& c, const wchar_t* name, std::unique_ptr<gxtest::ScopedWriteDenied>& denied) {
    ASSERT_TRUE(gxtest::RegDeleteTreeAt(ClientKey()));
    if (c.setup == Setup::NoKey) return;
    ASSERT_TRUE(gxtest::RegCreateKeyAt(ClientKey()));
    if (c.setup == Setup::Value || c.setup == Setup::ValueWriteDenied) {
        // The row's own length is passed on, so a REG_DWORD of 0, 1, 3 or 8 bytes is stored
        // malformed, as intended.
        ASSERT_TRUE(gxtest::RegSetRaw(ClientKey(), name, c.type, c.data.empty() ? nullptr : c.data.data(),
                                      static_cast<DWORD>(c.data.size())));
    }
    if (c.setup == Setup::ValueWriteDenied) {
        // Must follow the write above: RegSetRaw asks for full access, which the denial would
        // refuse.
        denied.reset(new gxtest::ScopedWriteDenied(ClientKey()));
        ASSERT_TRUE(denied->InForce()) << "the key's access list was not applied";
    }
}

// "tag|level|message" of every line since the mark.
std::vector<std::wstring> Lines(size_t mark) {
    std::vector<std::wstring> out;
    for (const forkedtest::LogLine& l : LinesSince(mark)) out.push_back(l.tag + L"|" + l.level + L"|" + l.message);
    return out;
}

class ClientSettings : public ::testing::Test {
protected:
    // Runs after the test body has ended, even on a fatal failure. Any denial was a local of that
    // body, so the access list is back and the key can be deleted.
    void TearDown() override { gxtest::RegDeleteTreeAt(ClientKey()); }
};

}  // namespace

TEST_F(ClientSettings, ReadClientMode) {
    for (const ValueCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        // Declared inside the loop, so the denial ends with its row and the next Prepare can
        // delete the key.
        std::unique_ptr<gxtest::ScopedWriteDenied> denied;
        Prepare(c, L"ClientMode", denied);
        // Taken after Prepare, so that only lines logged by the reader are compared.
        size_t mark = LogMark();
        EXPECT_EQ(ReadClientMode(), c.counts);
        std::vector<std::wstring> expected;
        // Error 2 is ERROR_FILE_NOT_FOUND. Only a missing key logs it; a key without the value
        // goes straight to the default line.
        if (c.setup == Setup::NoKey)
            expected.push_back(L"RegKey|ERR|RegOpenKeyEx/RegCreateKeyEx failed with error 2.");
        // The number can be fixed in the text because 1 is the only value that counts. A REG_DWORD
        // 2 is expected to log the default line, without its number.
        expected.push_back(c.counts ? L"RunDllGXClnRd|INF|ClientMode override: 0x00000001"
                                    : L"RunDllGXClnRd|INF|ClientMode is set to default");
        // Comparing whole lists also catches extra, missing or reordered lines.
        EXPECT_EQ(Lines(mark), expected);
    }
}

TEST_F(ClientSettings, ReadClientWOW64) {
    for (const ValueCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<gxtest::ScopedWriteDenied> denied;
        Prepare(c, L"ClientWOW64", denied);
        size_t mark = LogMark();
        EXPECT_EQ(ReadClientWOW64(), c.counts);
        std::vector<std::wstring> expected;
        if (c.setup == Setup::NoKey)
            expected.push_back(L"RegKey|ERR|RegOpenKeyEx/RegCreateKeyEx failed with error 2.");
        // Unlike ClientMode, this reader logs the value it found even when it does not count.
        // REG_DWORD 2 gives "ClientWOW64: 0x00000002" and then the default architecture line, in
        // that order.
        if (c.wow64Line) expected.push_back(std::wstring(L"RunDllGXClnRd|INF|") + c.wow64Line);
        expected.push_back(c.counts ? L"RunDllGXClnRd|INF|Using client architecture 64-bit."
                                    : L"RunDllGXClnRd|INF|Using default client architecture.");
        EXPECT_EQ(Lines(mark), expected);
    }
}

// Guards against a result cached by the first call. The key needs no setup, as RegSetDword creates
// it.
TEST_F(ClientSettings, EachCallReadsTheRegistryAnew) {
    ASSERT_TRUE(gxtest::RegSetDword(ClientKey(), L"ClientMode", 1));
    ASSERT_TRUE(gxtest::RegSetDword(ClientKey(), L"ClientWOW64", 1));
    EXPECT_TRUE(ReadClientMode());
    EXPECT_TRUE(ReadClientWOW64());
    // The settings are withdrawn in two ways, one overwritten with 0 and one deleted, and both
    // must turn the result to false.
    ASSERT_TRUE(gxtest::RegSetDword(ClientKey(), L"ClientMode", 0));
    ASSERT_TRUE(gxtest::RegDeleteValueAt(ClientKey(), L"ClientWOW64"));
    EXPECT_FALSE(ReadClientMode());
    EXPECT_FALSE(ReadClientWOW64());
}
