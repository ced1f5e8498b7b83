// The sample host that ships as source in the kit, built by the suite and run
// as an integrator runs it: in process and through a forked client. It must
// deliver a job of several frames to the engine unchanged, show the engine's
// replies, get the SYNC acknowledgement and stop cleanly.
#include <gtest/gtest.h>

#include "tests/common/TestUtil.h"
#include "tests/common/WaitUntil.h"
#include "tests/tools/GxhostRunner.h"

using gxhosttest::Contains;
using gxhosttest::Outcome;

namespace {

const wchar_t kKey[] = L"Software\\Galvex\\GXClnRD";
const wchar_t kEngineTitle[] = L".galvx Client";
constexpr DWORD kWindowGoneLimitMs = 20000;
// More than two frames of 32767 bytes.
constexpr size_t kJobBytes = 70000;

class SampleHostTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { ASSERT_TRUE(gxtest::RegDeleteTreeAt(kKey)); }
    void TearDown() override { gxtest::RegDeleteTreeAt(kKey); }
    gxtest::TempDir m_dir{L"samplehost"};
};

TEST_P(SampleHostTest, DeliversAJobAndStops) {
    const bool forked = GetParam();
    std::vector<unsigned char> job(kJobBytes);
    for (size_t i = 0; i < job.size(); ++i) job[i] = static_cast<unsigned char>(i * 7 + i / 251);
    const std::wstring jobFile = m_dir.File(L"job.bin");
    const std::wstring spool = m_dir.File(L"spool.bin");
    const std::wstring log = m_dir.File(L"bridge.log");
    ASSERT_TRUE(gxtest::WriteFileBytes(jobFile, job.data(), job.size()));
    ASSERT_TRUE(gxtest::RegSetDword(kKey, L"DebugLevel", 1));
    ASSERT_TRUE(gxtest::RegSetString(kKey, L"DebugFile", log));
    if (forked) {
        ASSERT_TRUE(gxtest::RegSetDword(kKey, L"ClientMode", 1));
    }
    gxtest::ScopedEnv window(L"GXTEST_ENGINE_WINDOW", forked ? L"plain" : nullptr);
    gxtest::ScopedEnv reply(L"GXTEST_ENGINE_SEND_REPLY", L"status");
    gxtest::ScopedEnv spooled(L"GXTEST_ENGINE_SPOOL", spool);

    Outcome r = gxhosttest::RunProgram(gxtest::ExeDir() + L"\\samplehost.exe",
                                       {gxtest::UniquePipeName(L"gxsample"), jobFile});
    ASSERT_TRUE(r.finished) << r.out << r.err;
    EXPECT_EQ(0u, r.exitCode) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, "samplehost: sent 70000 bytes in 3 data frames")) << r.out;
    EXPECT_TRUE(Contains(r.out, "samplehost: engine output: 6 bytes: OKOKOK")) << r.out;
    EXPECT_TRUE(Contains(r.out, "samplehost: SYNC acknowledged with 0x52")) << r.out;
    EXPECT_TRUE(Contains(r.out, "samplehost: GXClientStop ok")) << r.out;
    if (forked) {
        // The child stops by itself once the host has let go of it.
        EXPECT_TRUE(gxtest::WaitUntil([] { return FindWindowW(nullptr, kEngineTitle) == nullptr; },
                                      kWindowGoneLimitMs));
    }
    std::vector<unsigned char> delivered;
    ASSERT_TRUE(gxtest::ReadFileBytes(spool, delivered));
    EXPECT_TRUE(delivered == job) << delivered.size() << " bytes reached the engine";
    std::vector<unsigned char> text;
    ASSERT_TRUE(gxtest::ReadFileBytes(log, text));
    // Only a forked client's child writes this line.
    EXPECT_EQ(forked, Contains(std::string(text.begin(), text.end()), "Starting forked client with"));
}

INSTANTIATE_TEST_SUITE_P(Modes, SampleHostTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Forked" : "InProcess"; });

}  // namespace
