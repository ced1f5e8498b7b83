// CRegKey and CRegValue against the real registry: opening and closing keys,
// reading values by name and by index, and the state every failure leaves.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "system/RegKey.h"
#include "system/RegValue.h"
#include "tests/system/SystemTestUtil.h"

namespace {

// Checks the two registry wrappers on a private key that the fixture creates for each test. Set
// stores exact bytes, a CRegKey opens the key, and a CRegValue built on its handle reads them back
// by name with Query or by index with Enum. The failure tests look at the state left behind: type
// 0, size 0 and null data, so nothing of an earlier read can be taken for a new result. This
// constant, a handle of -1, is what GetHandle returns while no key is open.
const HKEY kNoKey = reinterpret_cast<HKEY>(static_cast<INT_PTR>(-1));

// Only ERROR_INVALID_HANDLE counts as closed. A handle to a key deleted meanwhile gives a
// different error and still counts as open, which lets the tests notice a handle that was not
// closed after its key was deleted.
bool KeyHandleOpen(HKEY h) {
    DWORD values = 0;
    LONG rc = RegQueryInfoKeyW(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr);
    return rc != ERROR_INVALID_HANDLE;
}

// A null pointer is fine when n is 0 and gives an empty vector; values without data rely on this.
std::vector<unsigned char> Bytes(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    return std::vector<unsigned char>(b, b + n);
}

// Starts 1, 8, 15 and wraps modulo 256. As 7 is odd, 256 bytes in a row are all different, so
// shifted or truncated data doesn't compare equal.
std::vector<unsigned char> Pattern(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + 1);
    return v;
}

// The size is in bytes: "abc" gives 8 with the terminator and 6 without.
std::vector<unsigned char> Wide(const std::wstring& s, bool terminated = true) {
    return Bytes(s.c_str(), (s.size() + (terminated ? 1 : 0)) * sizeof(wchar_t));
}

// A private key of this process below HKLM\SOFTWARE, removed after the test.
class RegistryTest : public ::testing::Test {
protected:
    RegistryTest() : m_tree(L"SOFTWARE\\GxSystemTest\\" + gxtest::UniqueName(L"reg")) {}
    // The key has to be made here, because CRegKey::Open doesn't create a missing one.
    void SetUp() override { ASSERT_TRUE(gxtest::RegCreateKeyAt(m_tree.Path())); }

    // A null name sets the key's default value, and an empty vector stores a value of zero bytes.
    void Set(const wchar_t* name, DWORD type, const std::vector<unsigned char>& data) {
        ASSERT_TRUE(gxtest::RegSetRaw(m_tree.Path(), name, type, data.data(), static_cast<DWORD>(data.size())));
    }
    void OpenKey(CRegKey& key) { ASSERT_TRUE(key.Open()); }

    systest::ScopedRegTree m_tree;
};

}  // namespace

TEST_F(RegistryTest, OpenMissingKeyHoldsNoHandle) {
    CRegKey key((m_tree.Path() + L"\\missing").c_str());
    EXPECT_FALSE(key.Open());
    EXPECT_EQ(key.GetHandle(), kNoKey);
}

TEST_F(RegistryTest, OpenNeverCreatesTheKey) {
    std::wstring path = m_tree.Path() + L"\\missing";
    CRegKey key(path.c_str());
    EXPECT_FALSE(key.Open());
    HKEY h;
    // Asks the registry directly, since a false from Open alone wouldn't show whether the key had
    // been created on the way.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, OpenAgainClosesTheFirstHandleFirst) {
    CRegKey key(m_tree.Path().c_str());
    OpenKey(key);
    HKEY first = key.GetHandle();
    ASSERT_NE(first, kNoKey);
    OpenKey(key);
    HKEY second = key.GetHandle();
    EXPECT_TRUE(KeyHandleOpen(second));
    // Wine hands out the lowest free handle value: getting the same value back
    // proves the first handle was closed before the second was opened.
    if (second != first) {
        EXPECT_FALSE(KeyHandleOpen(first)) << "first handle leaked";
    }
}

TEST_F(RegistryTest, FailedReopenAndDestructionCloseTheKey) {
    // Declared outside the block so that the handle value can still be checked after the CRegKey
    // is destroyed.
    HKEY first;
    {
        CRegKey key(m_tree.Path().c_str());
        OpenKey(key);
        first = key.GetHandle();
        // Deletes the key while it is open. The Open that follows fails, but must still close the
        // old handle and go back to kNoKey instead of keeping the previous key.
        ASSERT_TRUE(gxtest::RegDeleteTreeAt(m_tree.Path()));
        EXPECT_FALSE(key.Open());
        EXPECT_EQ(key.GetHandle(), kNoKey);
        EXPECT_FALSE(KeyHandleOpen(first));
        ASSERT_TRUE(gxtest::RegCreateKeyAt(m_tree.Path()));
        OpenKey(key);
        first = key.GetHandle();
        EXPECT_TRUE(KeyHandleOpen(first));
    }
    EXPECT_FALSE(KeyHandleOpen(first));
}

TEST_F(RegistryTest, NullSubkeyAndNullValueNameAreEmpty) {
    Set(nullptr, REG_SZ, Wide(L"default"));
    CRegKey key(m_tree.Path().c_str());
    OpenKey(key);
    // Both spellings must reach the default value and report an empty name. Before the first Query
    // the type is 0.
    for (const wchar_t* name : {static_cast<const wchar_t*>(nullptr), L""}) {
        CRegValue value(key.GetHandle(), name);
        EXPECT_EQ(value.GetName(), L"");
        EXPECT_EQ(value.GetKey(), key.GetHandle());
        EXPECT_EQ(value.GetType(), 0u);
        ASSERT_TRUE(value.Query());
        EXPECT_EQ(value.GetType(), static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(Bytes(value.GetData(), value.GetSize()), Wide(L"default"));
    }
}

TEST_F(RegistryTest, QueryTable) {
    struct Case {
        const wchar_t* name;
        DWORD type;
        std::vector<unsigned char> data;
    };
    // Sizes must come back as stored: the odd-sized text stays at 5 bytes and isn't rounded to
    // whole characters.
    const Case cases[] = {
        {L"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {L"text", REG_SZ, Wide(L"hello")},
        {L"odd-sized text", REG_SZ, {'a', 0, 'b', 0, 'c'}},
        {L"expand", REG_EXPAND_SZ, Wide(L"%SystemRoot%\\x")},
        {L"zero bytes", REG_BINARY, {}},
        {L"zero-byte text", REG_SZ, {}},
        {L"big", REG_BINARY, Pattern(1000)},
    };
    for (const Case& c : cases) Set(c.name, c.type, c.data);
    CRegKey key(m_tree.Path().c_str());
    OpenKey(key);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "value " << static_cast<int>(c.type) << " of "
                                        << c.data.size() << " bytes");
        CRegValue value(key.GetHandle(), c.name);
        ASSERT_TRUE(value.Query());
        EXPECT_EQ(value.GetType(), c.type);
        EXPECT_EQ(value.GetSize(), c.data.size());
        // A value of zero bytes is read successfully but has null data. Callers must therefore
        // tell failure by the return value, not by the pointer.
        if (c.data.empty())
            EXPECT_EQ(value.GetData(), nullptr);
        else
            EXPECT_EQ(Bytes(value.GetData(), value.GetSize()), c.data);
    }
}

TEST_F(RegistryTest, QueryUnterminatedText) {
    Set(L"unterminated", REG_SZ, Wide(L"abc", false));
    CRegKey key(m_tree.Path().c_str());
    OpenKey(key);
    CRegValue value(key.GetHandle(), L"unterminated");
    ASSERT_TRUE(value.Query());
    // The three characters take 6 bytes and are checked on both platforms. Only after that may a
    // size of 8, the text plus a two-byte terminator, lead to the skip.
    ASSERT_GE(value.GetSize(), 6u);
    EXPECT_EQ(Bytes(value.GetData(), 6), Wide(L"abc", false));
    if (value.GetSize() != 6) {
        EXPECT_EQ(value.GetSize(), 8u);
        EXPECT_EQ(Bytes(value.GetData() + 6, 2), std::vector<unsigned char>(2, 0));
        GTEST_SKIP() << "Wine reports two more bytes for an even-sized REG_SZ without terminator and "
                        "appends one; Windows reports the stored size";
    }
}

TEST_F(RegistryTest, FailedQueryLeavesNoData) {
    Set(L"transient", REG_SZ, Wide(L"here now"));
    CRegKey key(m_tree.Path().c_str());
    OpenKey(key);
    CRegValue value(key.GetHandle(), L"transient");
    ASSERT_TRUE(value.Query());
    ASSERT_NE(value.GetData(), nullptr);
    ASSERT_TRUE(gxtest::RegDeleteValueAt(m_tree.Path(), L"transient"));
    // The object still holds the result of the first read. A failed Query must drop type, size and
    // data, but it keeps the name, so the same object can be queried again.
    EXPECT_FALSE(value.Query());
    EXPECT_EQ(value.GetType(), 0u);
    EXPECT_EQ(value.GetSize(), 0u);
    EXPECT_EQ(value.GetData(), nullptr);
    EXPECT_EQ(value.GetName(), L"transient");
}

TEST_F(RegistryTest, QueryThroughAClosedKeyFails) {
    HKEY h;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_tree.Path().c_str(), 0, KEY_READ, &h), ERROR_SUCCESS);
    RegCloseKey(h);
    // The handle value outlives the closed key; constructing the value with it is allowed, and the
    // failure shows up in Query.
    CRegValue value(h, L"anything");
    EXPECT_FALSE(value.Query());
    EXPECT_EQ(value.GetType(), 0u);
    EXPECT_EQ(value.GetData(), nullptr);
}

TEST_F(RegistryTest, EnumReadsEveryValueWhole) {
    struct Case {
        std::wstring name;
        DWORD type;
        std::vector<unsigned char> data;
    };
    // 256 and 257 bytes lie on either side of Enum's first data buffer, so the second needs a
    // larger one. The big text takes 3001 * 2 = 6002 bytes with its terminator.
    const std::vector<Case> cases = {
        {L"", REG_SZ, Wide(L"default")},
        {L"dword", REG_DWORD, {1, 0, 0, 0}},
        {L"empty", REG_BINARY, {}},
        {L"exactly 256", REG_BINARY, Pattern(256)},
        {L"257 bytes", REG_BINARY, Pattern(257)},
        {L"big text", REG_SZ, Wide(std::wstring(3000, L'q'))},
    };
    for (const Case& c : cases) Set(c.name.c_str(), c.type, c.data);
    CRegKey key(m_tree.Path().c_str());
    OpenKey(key);
    // Enum replaces this name with that of the value it finds, as the keys of the map below show.
    CRegValue value(key.GetHandle(), L"ignored");
    std::map<std::wstring, std::pair<DWORD, std::vector<unsigned char>>> seen;
    DWORD index = 0;
    // Results are collected by name because the order of enumeration isn't fixed. The limit of 100
    // ends the loop if Enum never reports the end; otherwise index stops at the number of values.
    for (; index < 100 && value.Enum(index); ++index)
        seen[value.GetName()] = {value.GetType(), Bytes(value.GetData(), value.GetSize())};
    EXPECT_EQ(index, cases.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "value '" << std::string(c.name.begin(), c.name.end()) << "'");
        auto it = seen.find(c.name);
        ASSERT_NE(it, seen.end());
        EXPECT_EQ(it->second.first, c.type);
        EXPECT_EQ(it->second.second, c.data);
    }
}

TEST_F(RegistryTest, EnumPastTheEndLeavesNoData) {
    Set(L"only", REG_BINARY, Pattern(300));
    CRegKey key(m_tree.Path().c_str());
    OpenKey(key);
    CRegValue value(key.GetHandle(), nullptr);
    ASSERT_TRUE(value.Enum(0));
    ASSERT_EQ(value.GetSize(), 300u);
    // The 300 bytes and the name read before must not survive. Unlike a failed Query, a failed
    // Enum also leaves the name empty, since the name belongs to the value found.
    EXPECT_FALSE(value.Enum(1));
    EXPECT_EQ(value.GetType(), 0u);
    EXPECT_EQ(value.GetSize(), 0u);
    EXPECT_EQ(value.GetData(), nullptr);
    EXPECT_EQ(value.GetName(), L"");
}

// The name capacity passed to RegEnumValueW leaves no room for a name of the
// registry's greatest length (16383 characters); such a value is read through
// one retry with the whole name buffer, and the enumeration ends in any case.
TEST_F(RegistryTest, EnumLongestValueNames) {
    // Tries the greatest length and one character less, each with data that fits the first 256
    // bytes and with data that needs a larger buffer, so growing the data is combined with reading
    // the long name.
    for (size_t len : {16382u, 16383u}) {
        for (size_t dataSize : {4u, 1000u}) {
            SCOPED_TRACE(testing::Message() << "name of " << len << " characters, " << dataSize << " bytes");
            std::wstring name(len, L'n');
            // Different characters at both ends show a name that lost its first or last character,
            // which a name of equal letters would hide.
            name[0] = L'a';
            name[len - 1] = L'z';
            if (!gxtest::RegSetRaw(m_tree.Path(), name.c_str(), REG_BINARY, Pattern(dataSize).data(),
                                   static_cast<DWORD>(dataSize)))
                GTEST_SKIP() << "the registry refuses a value name of " << len << " characters";
            CRegKey key(m_tree.Path().c_str());
            OpenKey(key);
            CRegValue value(key.GetHandle(), nullptr);
            ASSERT_TRUE(value.Enum(0));
            EXPECT_EQ(value.GetName(), name);
            EXPECT_EQ(Bytes(value.GetData(), value.GetSize()), Pattern(dataSize));
            EXPECT_FALSE(value.Enum(1));
            // Removed so that the next round's value is again the only one, found at index 0 with
            // the end at index 1.
            ASSERT_TRUE(gxtest::RegDeleteValueAt(m_tree.Path(), name.c_str()));
        }
    }
}
