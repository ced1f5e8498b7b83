// Build-level facts the library relies on: the wide printf family follows the
// platform's rules, and nothing of the MinGW runtime is needed at run time.
#include <gtest/gtest.h>
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

TEST(WidePrintf, PercentSTakesAWideString) {
    wchar_t buf[32];
    int n = _snwprintf(buf, 32, L"<%s>", L"wide");
    ASSERT_EQ(n, 6);
    EXPECT_STREQ(buf, L"<wide>");
}

TEST(WidePrintf, BoundedFormattingFillsTheBoundWithoutTerminator) {
    wchar_t buf[8];
    wmemset(buf, L'#', 8);
    int n = _snwprintf(buf, 5, L"%s", L"abcdefgh");
    EXPECT_EQ(n, -1);
    EXPECT_EQ(0, wmemcmp(buf, L"abcde", 5));
    EXPECT_EQ(buf[5], L'#');  // nothing written past the bound, no terminator inside it
}

TEST(Runtime, NoMinGwRuntimeDllLoaded) {
    EXPECT_EQ(GetModuleHandleW(L"libstdc++-6.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleW(L"libgcc_s_seh-1.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleW(L"libwinpthread-1.dll"), nullptr);
}
