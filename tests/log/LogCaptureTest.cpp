// The capture helper that other suites use: installed by a static initialiser,
// it must see every line that the call-site macros write, in order.
#include <gtest/gtest.h>

#include "log/DbgLog.h"
#include "tests/common/LogCapture.h"

static const bool g_bLogCapture = gxtest::InstallLogCapture();

TEST(LogCapture, InstalledBeforeTheFirstLogCall) {
    ASSERT_TRUE(g_bLogCapture);
    EXPECT_EQ(std::wstring(g_pszDbgLogKeyPath), gxtest::LogCaptureKeyPath());
    EXPECT_EQ(0u, gxtest::LogCaptureKeyPath().find(L"Software\\Galvex\\GXClnRD-test\\"));
    EXPECT_TRUE(gxtest::InstallLogCapture(0x201));  // a second call changes nothing
    EXPECT_EQ(std::wstring(g_pszDbgLogKeyPath), gxtest::LogCaptureKeyPath());
}

TEST(LogCapture, SeesLinesSinceMark) {
    GX_INF(L"CaptureTest", L"first line %d", 1);
    size_t mark = gxtest::LogMark();
    EXPECT_GE(mark, 1u);
    EXPECT_TRUE(gxtest::LogHasLine(L"first line 1"));
    EXPECT_FALSE(gxtest::LogHasLine(L"first line 1", mark));

    GX_WRN(L"CaptureTest", L"second %s", L"line");
    GX_ERR(L"CaptureTest", L"third line");
    std::vector<std::wstring> since = gxtest::LogLinesSince(mark);
    ASSERT_EQ(2u, since.size());
    EXPECT_NE(std::wstring::npos, since[0].find(L"_WRN_/NORM CaptureTest:"));
    EXPECT_NE(std::wstring::npos, since[0].find(L" second line"));
    EXPECT_NE(std::wstring::npos, since[1].find(L"_ERR_/NORM CaptureTest:"));
    EXPECT_TRUE(gxtest::LogHasLine(L"third line", mark));
    EXPECT_FALSE(gxtest::LogHasLine(L"no such text", 0));
    EXPECT_EQ(mark + 2, gxtest::LogMark());
    EXPECT_TRUE(gxtest::LogLinesSince(mark + 10).empty());
}
