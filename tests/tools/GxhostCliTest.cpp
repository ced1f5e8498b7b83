// gxhost's command line and its decode command. Every case here ends before
// the tool loads the DLL.
#include <gtest/gtest.h>

#include <string.h>

#include "bridge/ChannelWire.h"
#include "tests/common/PipeClient.h"
#include "tests/common/TestUtil.h"
#include "tests/tools/GxhostRunner.h"

using gxhosttest::Contains;
using gxhosttest::Lines;
using gxhosttest::Outcome;
using gxhosttest::RunGxhost;

namespace {

// A run that gets past the command line loads the DLL and says so first.
constexpr char kLoadedLine[] = "gxhost: bridge ";

// A small job file exists before each case, so a refusal can be put down to the option under test
// and not to a missing job. When the fatal assertion in SetUp fails, googletest skips the test
// body.
class GxhostCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gxtest::WriteFileBytes(m_job, "hello", 5));
    }
    gxtest::TempDir m_dir{L"gxhost-cli"};
    // Members are initialised in the order they are declared, so m_dir has to stay above m_job,
    // whose path is built from it.
    std::wstring m_job = m_dir.File(L"job.txt");
};

TEST_F(GxhostCliTest, HelpGoesToStandardOutputWithExitZero) {
    Outcome r = RunGxhost({L"--help"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(0u, r.exitCode);
    EXPECT_TRUE(Contains(r.out, "usage: gxhost")) << r.out;
    EXPECT_TRUE(Contains(r.out, "gxhost doctor")) << r.out;
    EXPECT_TRUE(Contains(r.out, "gxhost decode")) << r.out;
    EXPECT_EQ("", r.err);
}

TEST_F(GxhostCliTest, VersionComesFromTheToolsOwnResource) {
    Outcome r = RunGxhost({L"--version"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(0u, r.exitCode);
    // The whole output is compared, so an extra line fails as well. The plain \n fits because the
    // runner turns CR LF into LF.
    EXPECT_EQ(std::string("gxhost ") + GX_TEST_VERSION + "\n", r.out);
    EXPECT_EQ("", r.err);
}

// Each refused command line: exit code, the message on standard error, and
// nothing loaded or sent.
struct Refusal {
    const char* name;
    std::vector<std::wstring> args;  // the job file is appended
    DWORD exitCode;
    const char* message;
};

// googletest finds PrintTo by argument-dependent lookup and shows the case name in failure
// messages; without it the struct would appear as raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class GxhostRefusalTest : public GxhostCliTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(GxhostRefusalTest, IsRefusedBeforeTheDllIsLoaded) {
    std::vector<std::wstring> args = GetParam().args;
    args.push_back(m_job);
    // A limit well below the test's own: a refusal is immediate, while an
    // accepted negative linger would wait for about 49 days.
    Outcome r = RunGxhost(args, 30000);
    ASSERT_TRUE(r.finished) << "gxhost did not end within 30 s; output:\n" << r.out;
    EXPECT_EQ(GetParam().exitCode, r.exitCode) << r.err;
    EXPECT_TRUE(Contains(r.err, GetParam().message)) << r.err;
    EXPECT_FALSE(Contains(r.out, kLoadedLine)) << r.out;
}

// 4294967297 is 2^32 + 1, which would turn into an acceptable 1 if it were cut to 32 bits, and
// 600001 is one above the upper limit. 40000 is above 32767 but still fits in 16 unsigned bits.
// The folder row expects exit code 6 instead of 2: its option is well formed, and it is the file
// that cannot be made.
const Refusal kRefusals[] = {
    {"NegativeLinger", {L"--linger", L"-1"}, 2, "--linger takes milliseconds 0..600000, not '-1'"},
    {"LingerBeyond32Bits", {L"--linger", L"4294967297"}, 2, "--linger takes milliseconds 0..600000"},
    {"LingerWithBlank", {L"--linger", L" 5"}, 2, "--linger takes milliseconds"},
    {"TimeoutZero", {L"--timeout", L"0"}, 2, "--timeout takes milliseconds 1..600000, not '0'"},
    {"TimeoutTooLong", {L"--timeout", L"600001"}, 2, "--timeout takes milliseconds 1..600000"},
    {"FrameTooLarge", {L"--frame", L"40000"}, 2, "--frame takes 1..32767, not '40000'"},
    {"PipeWithoutPrefix", {L"--pipe", L"gxpipe"}, 2, "--pipe takes a pipe path \\\\.\\pipe\\NAME"},
    {"PipeWithoutName", {L"--pipe", L"\\\\.\\pipe\\"}, 2, "--pipe takes a pipe path"},
    {"PipeNameWithBackslash", {L"--pipe", L"\\\\.\\pipe\\a\\b"}, 2, "--pipe takes a pipe path"},
    {"PipePrefixInCapitals", {L"--pipe", L"\\\\.\\PIPE\\gx"}, 2, "--pipe takes a pipe path"},
    {"RepliesInMissingFolder", {L"--replies", L"C:\\gxhost-no-such-folder\\replies.bin"}, 6,
     "cannot write --replies file C:\\gxhost-no-such-folder\\replies.bin"},
};

// googletest allows only letters, digits and underscores in these names, and they must differ
// within the suite, so a new row needs a name of that kind.
INSTANTIATE_TEST_SUITE_P(Cases, GxhostRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& p) { return std::string(p.param.name); });

// ---- decode ------------------------------------------------------------------

struct DecodedLine {
    unsigned long long offset;
    const char* what;
    const char* detail;  // a part of the line's text
};

// Splits "  offset  what  text" lines; other lines are skipped.
std::vector<std::pair<unsigned long long, std::string>> FrameLines(const std::string& out) {
    std::vector<std::pair<unsigned long long, std::string>> lines;
    for (const std::string& line : Lines(out)) {
        size_t at = line.find_first_not_of(' ');
        // A line counts as a frame line when its first non-blank character is a digit. Any other
        // output line starting with a digit would be counted too and upset the size check in
        // ExpectDecoded.
        if (at == std::string::npos || at >= line.size() || line[at] < '0' || line[at] > '9') continue;
        // stoull stops at the first non-digit. The line is stored with its leading blanks because
        // the column check depends on them.
        lines.emplace_back(std::stoull(line.substr(at)), line);
    }
    return lines;
}

// The sizes are asserted first because the loop uses want's positions to index got. A failed
// ASSERT leaves only this helper; the calling test goes on to its own checks.
void ExpectDecoded(const std::string& out, const std::vector<DecodedLine>& want) {
    auto got = FrameLines(out);
    ASSERT_EQ(want.size(), got.size()) << out;
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(got[i].second);
        EXPECT_EQ(want[i].offset, got[i].first);
        // "%8llu  %-8s  text": the kind stands in columns 10 to 17.
        EXPECT_EQ(0, got[i].second.compare(10, strlen(want[i].what), want[i].what));
        EXPECT_TRUE(Contains(got[i].second, want[i].detail));
    }
}

// Startup slides, OPEN, a delivered frame, CLOSE, a dropped frame, SYNC and
// the 0x80 bytes it skips, an empty frame, an unlisted control code, SYNC
// while open, CLOSE while closed, and a frame cut off at the end.
using gxtest::Bytes;
using gxtest::ControlFrame;
using gxtest::DataFrame;

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const Bytes kOpen = ControlFrame(GXCHANNEL_TYPE_OPEN), kClose = ControlFrame(GXCHANNEL_TYPE_CLOSE),
            kSync = ControlFrame(GXCHANNEL_TYPE_SYNC), kFiller(2, kSyncByte);
// The header of a frame of `length` bytes alone, without its payload.
Bytes HeaderOf(uint32_t length) { return ControlFrame(DataHeader(length)); }

const Bytes kCapture = Cat({HeaderOf(5), kOpen, DataFrame("Hello"), kClose, DataFrame("abc"), kSync, kFiller, kOpen,
                            DataFrame(""), ControlFrame(static_cast<uint16_t>(kControlFlag | 3)), kSync, kClose,
                            HeaderOf(10), Bytes{'A', 'B'}});

TEST_F(GxhostCliTest, DecodeShowsTheCaptureAsTheBridgeReadsIt) {
    const std::wstring capture = m_dir.File(L"capture.bin");
    ASSERT_TRUE(gxtest::WriteFileBytes(capture, kCapture.data(), kCapture.size()));
    Outcome r = RunGxhost({L"decode", capture});
    ASSERT_TRUE(r.finished);
    // Slid bytes, a dropped frame, an unknown code and a cut-off frame are errors.
    EXPECT_EQ(1u, r.exitCode) << r.err;
    ExpectDecoded(r.out, {
                             {0, "slide", "2 bytes 05 00"},
                             {2, "OPEN", "startup mode ends"},
                             {4, "data", "5 bytes  48 65 6c 6c 6f  |Hello|  to the engine"},
                             {11, "CLOSE", "channel closed"},
                             {13, "data", "3 bytes  61 62 63  |abc|  dropped: channel closed"},
                             {18, "SYNC", "acknowledged with 52"},
                             {20, "skip", "2 bytes 80 80"},
                             {22, "OPEN", "channel open"},
                             {24, "data", "0 bytes  to the engine"},
                             {26, "control", "ignored"},
                             {28, "SYNC", "channel closed, acknowledged"},
                             {30, "CLOSE", "was closed"},
                             {32, "cut off", "4 of 12 bytes of a data frame of 10 bytes"},
                         });
    EXPECT_TRUE(Contains(r.out, "10 frames: 2 OPEN, 2 CLOSE, 2 SYNC, 1 other control, 3 data "
                                "(2 to the engine with 5 bytes, 1 dropped with 3 bytes)"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "2 bytes slid in startup mode, 2 bytes skipped after SYNC, 4 bytes cut off"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "gxhost: the capture holds errors: 2 bytes slid before the first OPEN, 1 data frame "
                                "dropped (channel closed), 1 unknown control code, 4 bytes cut off at the end"))
        << r.out;
}

// What the bridge takes without loss (the SYNC filler included) is no error.
TEST_F(GxhostCliTest, DecodeOfACleanCaptureEndsWithZero) {
    const Bytes capture = Cat({kOpen, DataFrame("OK"), kClose, kSync, kFiller, kClose});
    const std::wstring path = m_dir.File(L"clean.bin");
    ASSERT_TRUE(gxtest::WriteFileBytes(path, capture.data(), capture.size()));
    Outcome r = RunGxhost({L"decode", path});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(0u, r.exitCode) << r.out;
    EXPECT_FALSE(Contains(r.out, "holds errors")) << r.out;
}

// A "frame" longer than 32767 bytes: its header has bit 15 set, so it is a
// control code, and its payload of zeros reads as 20000 empty frames, shown
// as one line and a count.
TEST_F(GxhostCliTest, DecodeCollapsesARunOfIdenticalLines) {
    Bytes capture = Cat({kOpen, Bytes{0x40, 0x9c}});  // OPEN, then the length 40000
    capture.resize(capture.size() + 40000, 0x00);
    capture.insert(capture.end(), kClose.begin(), kClose.end());
    const std::wstring path = m_dir.File(L"long.bin");
    ASSERT_TRUE(gxtest::WriteFileBytes(path, capture.data(), capture.size()));
    Outcome r = RunGxhost({L"decode", path});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(1u, r.exitCode) << r.out;
    ExpectDecoded(r.out, {
                             {0, "OPEN", "channel open"},
                             {2, "control", "40 9c: not OPEN, CLOSE or SYNC: ignored"},
                             {4, "data", "0 bytes  to the engine"},
                             {6, "repeat", "19999 more times the line above, the last at offset 40002"},
                             {40004, "CLOSE", "channel closed"},
                         });
}

// Headers written the wrong way round slide in startup mode; the decode
// says what the slid bytes look like.
struct EndianCase {
    const char* name;
    std::vector<unsigned char> capture;
    const char* hint;
};

void PrintTo(const EndianCase& c, std::ostream* os) { *os << c.name; }

class DecodeEndianTest : public GxhostCliTest, public ::testing::WithParamInterface<EndianCase> {};

TEST_P(DecodeEndianTest, HintsAtABigEndianHeader) {
    const std::wstring path = m_dir.File(L"bigendian.bin");
    ASSERT_TRUE(gxtest::WriteFileBytes(path, GetParam().capture.data(), GetParam().capture.size()));
    Outcome r = RunGxhost({L"decode", path});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(1u, r.exitCode) << r.out;
    auto lines = FrameLines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(0, lines[1].second.compare(10, 4, "hint")) << r.out;
    EXPECT_TRUE(Contains(lines[1].second, GetParam().hint)) << r.out;
}

const EndianCase kEndianCases[] = {
    {"Open", {0x80, 0x01, 0x00, 0x02, 'O', 'K', 0x80, 0x02}, "80 01 is OPEN (01 80) in big-endian order"},
    {"Length", {0x00, 0x02, 'O', 'K'}, "00 02 reads as a big-endian length of 2"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecodeEndianTest, ::testing::ValuesIn(kEndianCases),
                         [](const ::testing::TestParamInfo<EndianCase>& p) { return std::string(p.param.name); });

TEST_F(GxhostCliTest, DecodeWithoutStartupModeTakesTheFirstHeaderAsItStands) {
    const Bytes capture = Cat({DataFrame("OK"), kOpen, DataFrame("x"), Bytes{0x7f}});
    const std::wstring path = m_dir.File(L"later.bin");
    ASSERT_TRUE(gxtest::WriteFileBytes(path, capture.data(), capture.size()));
    Outcome r = RunGxhost({L"decode", L"--no-startup", path});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(1u, r.exitCode) << r.err;  // a dropped frame and a cut-off header
    ExpectDecoded(r.out, {
                             {0, "data", "2 bytes  4f 4b  |OK|  dropped: channel closed"},
                             {4, "OPEN", "channel open"},
                             {6, "data", "1 byte  78  |x|  to the engine"},
                             {9, "cut off", "1 byte of a header: 7f"},
                         });
    EXPECT_TRUE(Contains(r.out, "at the end: channel open, startup mode off")) << r.out;
}

TEST_F(GxhostCliTest, DecodeOfAMissingFileFailsWithTheInputExitCode) {
    // none.bin is never created, and the test's own folder does exist, so only the file itself is
    // missing.
    Outcome r = RunGxhost({L"decode", m_dir.File(L"none.bin")});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(9u, r.exitCode);
    EXPECT_TRUE(Contains(r.err, "cannot read")) << r.err;
}

// A name that opens but has no size (here a pipe) is not read as an empty
// capture: the size query's failure is the error shown.
TEST_F(GxhostCliTest, DecodeOfSomethingWithoutASizeFailsWithItsReason) {
    const std::wstring pipe = gxtest::UniquePipeName(L"gxhost.decode");
    HANDLE server = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, server);
    Outcome r = RunGxhost({L"decode", pipe});
    CloseHandle(server);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(9u, r.exitCode) << r.out;
    EXPECT_TRUE(Contains(r.err, "gxhost: error: cannot read " + gxhosttest::Narrow(pipe) + ": error ")) << r.err;
    EXPECT_FALSE(Contains(r.out, "frames:")) << r.out;
}

}  // namespace
