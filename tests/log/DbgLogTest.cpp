// The debug log. Reading the settings, the file output and the hex dump are
// tried on log objects of the test process itself; everything that goes
// through Log (the one-time reading, the filter, the line format, console,
// message boxes, concurrent first calls) runs in a child process per
// configuration (tests/log/LogChild.h).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <regex>
#include <set>

#include "log/DbgLog.h"
#include "system/WinHandle.h"
#include "tests/common/TestUtil.h"
#include "tests/log/LogChild.h"

using logtest::ChildRun;
using logtest::ChildValue;
using logtest::LogLine;
using logtest::ParseLogLine;
using logtest::ReadFileText;
using logtest::RunChild;
using logtest::SplitBytes;
using logtest::TestKey;
using logtest::Widen;

namespace {

// Tests the debug log on two levels. HexDump, Init and Output are called directly on CDbgLog
// objects of this process, whose members the tests set and read. Log reads its settings once per
// process, so each configuration there gets its own child through RunChild, with the settings
// stored under a TestKey. The child's log file, console text and reported values are then split,
// parsed and compared with the numbered calls that should have come through. The clock hook and
// g_dwDebugLevel belong to the whole process, so the fixtures that change them save and restore
// them.
volatile LONG g_lClock = 0;
// Stands in for the run time's clock: a test moves time by assigning g_lClock, so deadlines are
// met exactly and without sleeping.
clock_t TestClock() { return static_cast<clock_t>(g_lClock); }

// Makes bytes readable in failure messages: "\r\n" becomes `\x0d\x0a`. The backslash is escaped as
// well, so an escape cannot be confused with the same characters in the text. The loop variable is
// unsigned because a negative value would index outside kDigits.
std::string Hex(const std::string& s) {
    static const char kDigits[] = "0123456789abcdef";
    std::string r;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            r += static_cast<char>(c);
        } else {
            r += "\\x";
            r += kDigits[c >> 4];
            r += kDigits[c & 15];
        }
    }
    return r;
}

// A path of exactly `length` characters inside `dir`.
std::wstring PathOfLength(const std::wstring& dir, size_t length) {
    std::wstring p = dir + L"\\";
    const std::wstring ext = L".log";
    // `dir` has to leave room for the backslash and the extension, since the unsigned subtraction
    // would otherwise wrap round. With a `dir` of 40 characters and a length of 259, 259 - 41 - 4
    // = 214 letters are added, and 41 + 214 + 4 is 259 again.
    p.append(length - p.size() - ext.size(), L'a');
    return p + ext;
}

// ---------------------------------------------------------------------------
// Hex dump rows
// ---------------------------------------------------------------------------
struct DumpCase {
    const char* name;
    std::string bytes;
    std::string expected;  // as on disk: the stream is in text mode
};

void PrintTo(const DumpCase& c, std::ostream* os) { *os << c.name; }

class HexDumpTest : public ::testing::TestWithParam<DumpCase> {};

TEST_P(HexDumpTest, WritesRowsOfSixteen) {
    const DumpCase& c = GetParam();
    gxtest::TempDir dir(L"gxhex");
    const std::wstring path = dir.File(L"dump.txt");
    CDbgLog log;
    // Text mode turns the "\n" before each row into "\r\n", which is why the expected strings
    // contain both characters.
    FILE* f = _wfopen(path.c_str(), L"w");
    ASSERT_NE(f, nullptr);
    log.HexDump(f, reinterpret_cast<const unsigned char*>(c.bytes.data()), static_cast<DWORD>(c.bytes.size()));
    // Closing flushes the stream; before that the file might not hold the rows yet.
    fclose(f);
    EXPECT_EQ(Hex(c.expected), Hex(ReadFileText(path)));
}

// The explicit length is needed because the data starts with a NUL, at which a plain literal would
// end as an empty string.
const std::string k16("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
// A row starts with its line break and has none at its end, so longer dumps are simply rows joined
// together: 17 bytes give this row and then "\r\n    41   :A".
const std::string kRow16 = "\r\n    00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f   :................";

// The rows fix the edges of the format. No bytes give no output at all, a short row is not padded
// to the width of a full one, and only 0x20 to 0x7e appear as themselves. Thus 1f 20 7e 7f 80 ff
// reads ". ~..." on the right.
INSTANTIATE_TEST_SUITE_P(
    Rows, HexDumpTest,
    ::testing::Values(DumpCase{"Empty", "", ""},
                      DumpCase{"Hello", std::string("Hello\0", 6), "\r\n    48 65 6c 6c 6f 00   :Hello."},
                      DumpCase{"Sixteen", k16, kRow16},
                      DumpCase{"Seventeen", k16 + "A", kRow16 + "\r\n    41   :A"},
                      DumpCase{"Printable", "\x1f\x20\x7e\x7f\x80\xff", "\r\n    1f 20 7e 7f 80 ff   :. ~..."}),
    [](const ::testing::TestParamInfo<DumpCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Reading the settings (Init on a log object of this process)
// ---------------------------------------------------------------------------
constexpr DWORD kUntouched = 0x5A5A5A5A;

// `settings` and `level` are separate because Init may add a bit to the log's own settings while
// g_dwDebugLevel keeps the value that was read. An empty path returned by `setup` means that no
// file may be kept.
struct InitCase {
    const char* name;
    // Sets up the key (or not); returns the path Init is expected to keep.
    std::function<std::wstring(const TestKey&, const std::wstring& dir)> setup;
    DWORD settings;
    DWORD level;
    bool buffer;
    bool writeDenied = false;  // the key may be read but not written, as for a standard user
};

void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class InitTest : public ::testing::TestWithParam<InitCase> {
protected:
    // Init writes the global level, which later tests in this process would otherwise inherit.
    void SetUp() override { m_savedLevel = g_dwDebugLevel; }
    void TearDown() override { g_dwDebugLevel = m_savedLevel; }
    DWORD m_savedLevel = 0;
};

TEST_P(InitTest, ReadsTheSettings) {
    const InitCase& c = GetParam();
    TestKey key;
    gxtest::TempDir dir(L"gxinit");
    const std::wstring expectedFile = c.setup(key, dir.Path());
    std::unique_ptr<gxtest::ScopedWriteDenied> denied;
    if (c.writeDenied) {
        // Applied after `setup` has written the values, since the key can no longer be written
        // while this is in force.
        denied.reset(new gxtest::ScopedWriteDenied(key.Path()));
        ASSERT_TRUE(denied->InForce()) << "the key's access list was not applied";
    }
    // A marker that differs from the level stored by each case. If it is still there after Init,
    // the level was not assigned at all, as expected when the key is absent; a missing DebugLevel
    // value gives 0 instead.
    g_dwDebugLevel = kUntouched;
    CDbgLog log;
    log.Init(L"VORudAR", key.Path().c_str());
    EXPECT_EQ(c.settings, log.m_dwSettings);
    EXPECT_EQ(c.level, g_dwDebugLevel);
    EXPECT_EQ(expectedFile, std::wstring(log.m_szLogFile));
    EXPECT_EQ(c.buffer, log.m_pBuffer != nullptr);
    EXPECT_STREQ(L"VORudAR", log.m_pszAppName);
    // The probe line makes sense only if it is written at once: the no-file bit would suppress it
    // and the buffer bit would hold it back.
    if (!expectedFile.empty() && !(c.settings & (DBG_NOFILE | DBG_BUFFERED))) {
        log.Output(L"probe", DBG_NORM | DBG_INF);  // the path kept is the one written to
        EXPECT_EQ("probe\r\n", ReadFileText(expectedFile));
    }
}

// Returns an empty path, so that cases without a file can use the call directly as their whole
// set-up.
std::wstring Level(const TestKey& k, DWORD level) {
    EXPECT_TRUE(k.SetLevel(level));
    return L"";
}
std::wstring LevelAndFile(const TestKey& k, DWORD level, const std::wstring& file, DWORD type = REG_SZ) {
    EXPECT_TRUE(k.SetLevel(level));
    EXPECT_TRUE(k.SetFile(file, type));
    // Only a REG_SZ value can yield a usable path. Cases in which a REG_SZ path must still be
    // refused ignore this result and return an empty string of their own.
    return type == REG_SZ ? file : L"";
}

// Without a usable file, 0x200000 is added to the settings but not to the level: 0x820001 stays
// the level while the settings become 0xA20001. The buffer exists only if lines can reach a file,
// so 0x400001 with a path has one, and 0x400001 without a path, which turns into 0x600001, has
// none.
INSTANTIATE_TEST_SUITE_P(
    Settings, InitTest,
    ::testing::Values(
        InitCase{"KeyAbsent", [](const TestKey&, const std::wstring&) { return std::wstring(); }, 0, kUntouched,
                 false},
        InitCase{"DebugLevelAbsent",
                 [](const TestKey& k, const std::wstring& d) {
                     // The path itself is valid, so an empty result shows that DebugFile is not
                     // used when DebugLevel is missing.
                     EXPECT_TRUE(k.SetFile(d + L"\\x.log"));
                     return std::wstring();
                 },
                 0, 0, false},
        InitCase{"DebugLevelZero",
                 [](const TestKey& k, const std::wstring& d) {
                     LevelAndFile(k, 0, d + L"\\x.log");
                     return std::wstring();
                 },
                 0, 0, false},
        InitCase{"LevelAndFile",
                 [](const TestKey& k, const std::wstring& d) { return LevelAndFile(k, 1, d + L"\\x.log"); }, 1, 1,
                 false},
        InitCase{"KeyTheUserMayNotWrite",
                 [](const TestKey& k, const std::wstring& d) { return LevelAndFile(k, 1, d + L"\\x.log"); }, 1, 1,
                 false, true},
        InitCase{"DebugFileAbsent", [](const TestKey& k, const std::wstring&) { return Level(k, 0x820001); },
                 0xA20001, 0x820001, false},
        // Another type stops the reading before DebugFile; the bytes read stay.
        InitCase{"DebugLevelNotDword",
                 [](const TestKey& k, const std::wstring& d) {
                     // The value has the size of a DWORD but the wrong type. The settings come out
                     // as exactly 0x800001, without the 0x200000 that a missing file adds in other
                     // cases.
                     const DWORD v = 0x800001;
                     EXPECT_TRUE(gxtest::RegSetRaw(k.Path(), L"DebugLevel", REG_BINARY, &v, sizeof v));
                     EXPECT_TRUE(k.SetFile(d + L"\\x.log"));
                     return std::wstring();
                 },
                 0x800001, 0x800001, false},
        InitCase{"DebugFileExpandSz",
                 [](const TestKey& k, const std::wstring& d) {
                     return LevelAndFile(k, 1, d + L"\\x.log", REG_EXPAND_SZ);
                 },
                 0x200001, 1, false},
        InitCase{"DebugFileDword",
                 [](const TestKey& k, const std::wstring&) {
                     Level(k, 1);
                     EXPECT_TRUE(gxtest::RegSetDword(k.Path(), L"DebugFile", 7));
                     return std::wstring();
                 },
                 0x200001, 1, false},
        InitCase{"DebugFileEmpty",
                 [](const TestKey& k, const std::wstring&) {
                     LevelAndFile(k, 1, L"");
                     return std::wstring();
                 },
                 0x200001, 1, false},
        InitCase{"DebugFile259", [](const TestKey& k, const std::wstring& d) {
                     // The longest path that is accepted: 259 characters and the terminator make
                     // 260.
                     return LevelAndFile(k, 1, PathOfLength(d, 259));
                 },
                 1, 1, false},
        InitCase{"DebugFile260",
                 [](const TestKey& k, const std::wstring& d) {
                     // One character more needs 261 places with its terminator, so the path is
                     // refused as a whole and not shortened.
                     LevelAndFile(k, 1, PathOfLength(d, 260));
                     return std::wstring();
                 },
                 0x200001, 1, false},
        InitCase{"DebugFile260WithoutTerminator",
                 [](const TestKey& k, const std::wstring& d) {
                     Level(k, 1);
                     const std::wstring p = PathOfLength(d, 260);
                     // 520 bytes are 260 characters of two bytes each. They would fill 260 places
                     // exactly and leave none for a terminator, so this path has to be refused
                     // too.
                     EXPECT_TRUE(gxtest::RegSetRaw(k.Path(), L"DebugFile", REG_SZ, p.data(), 520));
                     return std::wstring();
                 },
                 0x200001, 1, false},
        InitCase{"BufferedWithFile",
                 [](const TestKey& k, const std::wstring& d) { return LevelAndFile(k, 0x400001, d + L"\\x.log"); },
                 0x400001, 0x400001, true},
        InitCase{"BufferedWithoutFile", [](const TestKey& k, const std::wstring&) { return Level(k, 0x400001); },
                 0x600001, 0x400001, false},
        InitCase{"BufferedWithNoFileBit",
                 [](const TestKey& k, const std::wstring& d) { return LevelAndFile(k, 0x600001, d + L"\\x.log"); },
                 0x600001, 0x600001, false}),
    [](const ::testing::TestParamInfo<InitCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// File output (Output on a log object of this process, clock from the seam)
// ---------------------------------------------------------------------------
class FileOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_savedClock = g_pfnDbgLogClock;
        // Must be in place before a log object is made, because its first flush deadline is worked
        // out from the clock during construction.
        g_pfnDbgLogClock = TestClock;
        g_lClock = 0;
        m_path = m_dir.File(L"out.log");
    }
    void TearDown() override { g_pfnDbgLogClock = m_savedClock; }

    // A log object as Init leaves it for `settings` and m_path.
    std::unique_ptr<CDbgLog> MakeLog(DWORD settings, const std::wstring& path) {
        // Fills in the members directly, so these tests need no registry key. The path must fit
        // m_szLogFile, as wcscpy does not check it. A buffered log starts with an empty,
        // terminated text.
        std::unique_ptr<CDbgLog> log(new CDbgLog);
        log->m_dwSettings = settings;
        wcscpy(log->m_szLogFile, path.c_str());
        if (settings & DBG_BUFFERED) {
            log->m_pBuffer = new wchar_t[10000];
            log->m_pBuffer[0] = L'\0';
        }
        return log;
    }
    std::vector<std::string> Lines() const { return SplitBytes(ReadFileText(m_path)); }

    PFN_DBGLOG_CLOCK m_savedClock = nullptr;
    gxtest::TempDir m_dir{L"gxout"};
    std::wstring m_path;
};

TEST_F(FileOutputTest, EachLineIsAppendedAsAnsiWithCrLfAndTheFileIsClosedAfterIt) {
    std::unique_ptr<CDbgLog> log = MakeLog(0x1, m_path);
    // Text that is already there must survive, which shows that the log appends and does not start
    // the file anew.
    ASSERT_TRUE(gxtest::WriteFileBytes(m_path, "old\r\n", 5));
    log->Output(L"first", DBG_NORM | DBG_INF);
    // Closed between lines: an exclusive open succeeds.
    {
        // Share mode 0 fails while anyone else has the file open. The inner scope closes this
        // handle again before the next line, which could not be written otherwise.
        CKernelHandle h(CreateFileW(m_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        EXPECT_TRUE(h.IsValid());
    }
    log->Output(L"caf\u00e9 \u4e2d", DBG_NORM | DBG_ERR);
    // The expected bytes assume an ANSI code page such as 1252, which has the accented letter at
    // 0xE9 and lacks the Chinese character.
    EXPECT_EQ(Hex("old\r\nfirst\r\ncaf\xe9 ?\r\n"), Hex(ReadFileText(m_path)));
}

// The run time's default open mode belongs to the whole process: a host that
// switches it to binary does not change the log's line ends.
TEST_F(FileOutputTest, LinesEndWithCrLfAlsoWhenTheProcessDefaultsToBinary) {
    std::unique_ptr<CDbgLog> log = MakeLog(0x1, m_path);
    const int saved = _fmode;
    // A stream opened without "t" or "b" in its mode follows _fmode. The old value is put back
    // before the check, so that a failure cannot leave it changed.
    _fmode = _O_BINARY;
    log->Output(L"one", DBG_NORM | DBG_INF);
    log->Output(L"two", DBG_NORM | DBG_INF);
    _fmode = saved;
    EXPECT_EQ(Hex("one\r\ntwo\r\n"), Hex(ReadFileText(m_path)));
}

TEST_F(FileOutputTest, NoFileBitOrEmptyPathWritesNothing) {
    // Two separate reasons for silence: here the path is good but the no-file bit is set, and on
    // the next line the bit is clear but the path is empty.
    MakeLog(0x200001, m_path)->Output(L"a", DBG_NORM | DBG_INF);
    MakeLog(0x1, L"")->Output(L"b", DBG_NORM | DBG_INF);
    EXPECT_FALSE(logtest::FileExists(m_path));
}

TEST_F(FileOutputTest, MissingFolderLosesTheLineSilently) {
    const std::wstring path = m_dir.File(L"missing\\out.log");
    std::unique_ptr<CDbgLog> log = MakeLog(0x1, path);
    SetLastError(0x4321);
    log->Output(L"lost", DBG_NORM | DBG_INF);
    EXPECT_FALSE(logtest::FileExists(m_dir.File(L"missing")));
    ASSERT_TRUE(CreateDirectoryW(m_dir.File(L"missing").c_str(), nullptr));
    // The same object writes once the folder exists, so a failed open does not switch the file
    // output off. The earlier line is not caught up, because nothing holds it without buffering.
    log->Output(L"kept", DBG_NORM | DBG_INF);
    EXPECT_EQ("kept\r\n", ReadFileText(path));
}

TEST_F(FileOutputTest, BufferedLinesWaitForTheDeadlineAndGoOutInOneWrite) {
    g_lClock = 0;
    std::unique_ptr<CDbgLog> log = MakeLog(0x400001, m_path);
    EXPECT_EQ(5000, log->m_nFlushDeadline);  // clock at construction plus 5000
    log->Output(L"one", DBG_NORM | DBG_INF);
    g_lClock = 4999;
    log->Output(L"two", DBG_NORM | DBG_INF);
    EXPECT_FALSE(logtest::FileExists(m_path));
    // Each held line counts with its line feed: "one\n" and "two\n" are 4 + 4 = 8 characters.
    EXPECT_EQ(8u, log->m_nBuffered);
    EXPECT_STREQ(L"one\ntwo\n", log->m_pBuffer);

    // Reaching the deadline is enough, it need not be passed: 4999 still held the text, 5000
    // writes it together with the new line. The next deadline is 5000 + 5000 = 10000.
    g_lClock = 5000;
    log->Output(L"three", DBG_NORM | DBG_INF);
    EXPECT_EQ("one\r\ntwo\r\nthree\r\n", ReadFileText(m_path));
    EXPECT_EQ(0u, log->m_nBuffered);
    EXPECT_EQ(10000, log->m_nFlushDeadline);

    g_lClock = 9999;
    log->Output(L"four", DBG_NORM | DBG_INF);
    EXPECT_EQ(3u, Lines().size());
    log.reset();  // held lines are dropped, not written
    EXPECT_EQ(3u, Lines().size());
}

// Held text plus the next line must stay below 9998 characters.
TEST_F(FileOutputTest, BufferedLineThatWouldReachTheLimitWritesAtOnce) {
    struct Case {
        size_t lastLength;
        bool held;
    };
    for (const Case& c : {Case{1993, true}, Case{1994, false}}) {
        SCOPED_TRACE(c.lastLength);
        // The log appends, so the file of the previous round would spoil both the check for
        // absence and the line count.
        DeleteFileW(m_path.c_str());
        g_lClock = 0;
        std::unique_ptr<CDbgLog> log = MakeLog(0x400001, m_path);
        const std::wstring fill(2000, L'f');
        for (int i = 0; i < 4; ++i) log->Output(fill.c_str(), DBG_NORM | DBG_INF);
        // Four lines of 2000 characters and their line feeds make 4 * 2001 = 8004. The next line
        // is measured without its line feed: 8004 + 1993 = 9997 is held and then counts 9998,
        // while 8004 + 1994 = 9998 reaches the limit and is written.
        ASSERT_EQ(8004u, log->m_nBuffered);
        const std::wstring last(c.lastLength, L'l');
        log->Output(last.c_str(), DBG_NORM | DBG_INF);
        if (c.held) {
            EXPECT_EQ(9998u, log->m_nBuffered);  // the buffer's most
            EXPECT_FALSE(logtest::FileExists(m_path));
            log->Output(L"next", DBG_NORM | DBG_INF);  // this one cannot fit any more
        }
        EXPECT_EQ(0u, log->m_nBuffered);
        std::vector<std::string> lines = Lines();
        // The held case has one line more because it takes the extra "next" to force the write:
        // four fill lines, the last line and that one.
        ASSERT_EQ(c.held ? 6u : 5u, lines.size());
        EXPECT_EQ(std::string(2000, 'f'), lines[3]);
        EXPECT_EQ(std::string(c.lastLength, 'l'), lines[4]);
        if (c.held) {
            EXPECT_EQ("next", lines[5]);
        }
    }
}

// A clock that reads -1 is always before the deadline: only a full buffer writes.
TEST_F(FileOutputTest, ClockReadingMinusOneWritesOnlyWhenTheBufferIsFull) {
    g_lClock = -1;
    std::unique_ptr<CDbgLog> log = MakeLog(0x400001, m_path);
    EXPECT_EQ(4999, log->m_nFlushDeadline);
    const std::wstring line(999, L'x');  // 1000 held characters each
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 9; ++i) log->Output(line.c_str(), DBG_NORM | DBG_INF);
        EXPECT_EQ(9000u, log->m_nBuffered);
        // The nine lines just added are still held, so the file has only what earlier rounds
        // wrote: nothing in round 1, ten lines in round 2.
        EXPECT_EQ(round == 1 ? 0u : 10u, Lines().size());
        // The tenth line goes out together with the nine held ones. The new deadline is again -1 +
        // 5000 = 4999, so the second round behaves like the first.
        log->Output(line.c_str(), DBG_NORM | DBG_INF);  // 999 + 9000 reaches 9998
        EXPECT_EQ(0u, log->m_nBuffered);
        EXPECT_EQ(round * 10u, Lines().size());
        EXPECT_EQ(4999, log->m_nFlushDeadline);
    }
}

TEST_F(FileOutputTest, BufferedLinesStayWhenTheFileCannotBeOpened) {
    const std::wstring folder = m_dir.File(L"later");
    const std::wstring path = folder + L"\\out.log";
    g_lClock = 0;
    std::unique_ptr<CDbgLog> log = MakeLog(0x400001, path);
    log->Output(L"held", DBG_NORM | DBG_INF);
    g_lClock = 6000;
    // The deadline has passed but the open fails. The 5 characters of "held\n" stay in the buffer,
    // this line is dropped, and the deadline stays at 5000.
    log->Output(L"lost", DBG_NORM | DBG_INF);  // tries to write, cannot open
    EXPECT_EQ(5u, log->m_nBuffered);
    EXPECT_EQ(5000, log->m_nFlushDeadline);
    EXPECT_FALSE(logtest::FileExists(folder));
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    // As the deadline was not moved, this call tries again without a further wait. It writes the
    // held text and its own line, and only then sets the deadline to 6000 + 5000 = 11000.
    log->Output(L"again", DBG_NORM | DBG_INF);
    EXPECT_EQ("held\r\nagain\r\n", ReadFileText(path));
    EXPECT_EQ(11000, log->m_nFlushDeadline);
}

// ---------------------------------------------------------------------------
// Log end to end, one child per configuration
// ---------------------------------------------------------------------------
// Unterminated: a DebugFile whose text fills the whole 260-character buffer
// without a terminating NUL. It is stored with an odd byte count (259
// characters and one byte), which the registry hands back as it is stored:
// Wine adds a terminator to even-sized text that lacks one. Its first 259
// characters are a usable path, so a reader that cut the text there would
// write to it.
enum class FileSetting { None, Good, MissingFolder, ExpandSz, Unterminated };

// Whether a folder holds no file and no folder.
bool FolderEmpty(const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
    // A folder that cannot be searched, for example because it does not exist, counts as empty.
    if (h == INVALID_HANDLE_VALUE) return true;
    bool empty = true;
    do {
        std::wstring n = fd.cFileName;
        // An existing folder lists these two entries even when it contains nothing.
        if (n != L"." && n != L"..") empty = false;
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return empty;
}

// One registry configuration and what must come of it. The line lists hold the numbers of the
// child's calls, call n logging the message "mn", so a missing, extra or reordered line shows up
// as a different list.
struct MatrixCase {
    const char* name;
    bool keyExists;
    DWORD levelType;  // 0: no DebugLevel value
    DWORD level;
    FileSetting file;
    std::vector<int> fileLines;     // calls of the child written to the file
    std::vector<int> consoleLines;  // and to the console
    DWORD expectedLevel;            // g_dwDebugLevel after the calls
    DWORD expectedSettings;
};

std::wstring ExpectedTag(int n) {
    static const wchar_t* const kTags[] = {L"", L"TRC", L"INF", L"WRN", L"ERR", L"FAT", L"INF", L"", L"???", L"WRN"};
    return kTags[n];
}
// Call 6 belongs to DEMO1 alone, which is why NORM by itself does not let it through. Call 9 names
// two categories and passes with NORM enabled.
std::wstring ExpectedCategories(int n) { return n == 6 ? L"DEMO1" : n == 9 ? L"NORM,DEMO3" : L"NORM"; }

std::string Print(const std::vector<int>& v) {
    std::string s;
    for (int n : v) s += std::to_string(n) + " ";
    return s;
}

// The calls that pass when NORM is the enabled category and no level is suppressed. Call 6 is
// missing because it needs 0x2.
const std::vector<int> kAll = {1, 2, 3, 4, 5, 8, 9};
const std::vector<int> kNone = {};

void PrintTo(const MatrixCase& c, std::ostream* os) { *os << c.name; }

class LogMatrixTest : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(LogMatrixTest, FiltersAndWrites) {
    const MatrixCase& c = GetParam();
    TestKey key;
    gxtest::TempDir dir(L"gxmatrix");
    std::wstring file = dir.File(L"log.txt");
    if (c.keyExists) {
        ASSERT_TRUE(key.Create());
        if (c.levelType == REG_DWORD) {
            ASSERT_TRUE(key.SetLevel(c.level));
        }
        if (c.levelType == REG_BINARY) {
            ASSERT_TRUE(gxtest::RegSetRaw(key.Path(), L"DebugLevel", REG_BINARY, &c.level, sizeof c.level));
        }
        if (c.file == FileSetting::MissingFolder) file = dir.File(L"missing\\log.txt");
        if (c.file == FileSetting::Unterminated) {
            // Folder, backslash and filling add up to 260 characters: a folder of 40 gets 219
            // letters. The 519 bytes stored below are 259 characters of two bytes and one odd
            // byte.
            const std::wstring full = dir.Path() + L"\\" + std::wstring(260 - dir.Path().size() - 1, L'a');
            // The name that a cut at 259 characters would produce, so the checks at the end look
            // for a file exactly there.
            file = full.substr(0, 259);
            ASSERT_TRUE(gxtest::RegSetRaw(key.Path(), L"DebugFile", REG_SZ, full.data(), 519));
        } else if (c.file != FileSetting::None) {
            ASSERT_TRUE(key.SetFile(file, c.file == FileSetting::ExpandSz ? REG_EXPAND_SZ : REG_SZ));
        }
    }

    ChildRun run = RunChild("matrix", key.Path());
    ASSERT_TRUE(logtest::Finished(run));
    EXPECT_EQ(0u, run.dwExitCode) << run.err;
    // The level before the child's first call is 1. That explains the case without a key, where
    // the level stays 1 although the settings are 0.
    EXPECT_EQ("0x00000001", ChildValue(run, "initial"));
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(c.expectedLevel));
    EXPECT_EQ(buf, ChildValue(run, "level"));
    snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(c.expectedSettings));
    EXPECT_EQ(buf, ChildValue(run, "settings"));

    std::vector<int> written;
    for (const std::string& raw : SplitBytes(ReadFileText(file))) {
        LogLine l;
        ASSERT_TRUE(ParseLogLine(Widen(raw), &l)) << raw;
        EXPECT_EQ(L"DbgLogChild", l.tag);
        EXPECT_EQ(L"m" + std::to_wstring(l.line), l.message);
        // Keeps other numbers away from the table in ExpectedTag, which has ten entries.
        if (l.line < 1 || l.line > 9) continue;
        EXPECT_EQ(ExpectedTag(l.line), l.level) << raw;
        EXPECT_EQ(ExpectedCategories(l.line), l.categories) << raw;
        written.push_back(l.line);
    }
    EXPECT_EQ(Print(c.fileLines), Print(written));
    if (c.fileLines.empty()) {
        EXPECT_FALSE(logtest::FileExists(file));
        // Looks at the whole folder, because a badly cut path would produce a file under another
        // name, which the check on `file` would miss.
        EXPECT_TRUE(FolderEmpty(dir.Path())) << "a log file was written somewhere in the folder";
    }
    if (c.file == FileSetting::MissingFolder) {
        // A missing folder must stay missing: the log loses the line and does not create the
        // folder.
        EXPECT_FALSE(logtest::FileExists(dir.File(L"missing")));
    }

    std::string console;
    // Each console line begins with its line feed and has none at its end. Calls 1 and 3 would
    // give "\nDbgLogChild:1 m1\nDbgLogChild:3 m3", without date, thread id or level.
    for (int n : c.consoleLines) console += "\nDbgLogChild:" + std::to_string(n) + " m" + std::to_string(n);
    EXPECT_EQ(console, run.out);
}

// In the level, 0x200 removes call 2 and 0x400 removes calls 3, 8 and 9, so 0x601 leaves 1, 4 and
// 5. The console bit 0x800000 has a catch: with the no-file bit set it prints nothing by itself,
// but does so once 0x20000 or 0x40000 is set too. A missing folder does not set the no-file bit,
// since the path as such is usable, so console output goes on there while the file gets nothing.
INSTANTIATE_TEST_SUITE_P(
    Config, LogMatrixTest,
    ::testing::Values(
        MatrixCase{"NormEveryLevel", true, REG_DWORD, 0x1, FileSetting::Good, kAll, kNone, 0x1, 0x1},
        MatrixCase{"InfSuppressed", true, REG_DWORD, 0x201, FileSetting::Good, {1, 3, 4, 5, 8, 9}, kNone, 0x201, 0x201},
        MatrixCase{"InfAndWrnSuppressed", true, REG_DWORD, 0x601, FileSetting::Good, {1, 4, 5}, kNone, 0x601, 0x601},
        MatrixCase{"EveryLevelSuppressed", true, REG_DWORD, 0x1F01, FileSetting::Good, kNone, kNone, 0x1F01, 0x1F01},
        MatrixCase{"TwoCategories", true, REG_DWORD, 0x3, FileSetting::Good, {1, 2, 3, 4, 5, 6, 8, 9}, kNone, 0x3, 0x3},
        MatrixCase{"OtherCategoryOnly", true, REG_DWORD, 0x2, FileSetting::Good, {6}, kNone, 0x2, 0x2},
        MatrixCase{"NoCategory", true, REG_DWORD, 0x800F00, FileSetting::Good, kNone, kNone, 0x800F00, 0x800F00},
        MatrixCase{"ConsoleAndFile", true, REG_DWORD, 0x800001, FileSetting::Good, kAll, kAll, 0x800001, 0x800001},
        MatrixCase{"ConsoleWithoutFileWritesNothing", true, REG_DWORD, 0x800001, FileSetting::None, kNone, kNone,
                   0x800001, 0xA00001},
        MatrixCase{"ConsoleAndDebuggerWithoutFile", true, REG_DWORD, 0x820001, FileSetting::None, kNone, kAll,
                   0x820001, 0xA20001},
        MatrixCase{"ConsoleAndSilentOutputBit", true, REG_DWORD, 0x840001, FileSetting::None, kNone, kAll, 0x840001,
                   0xA40001},
        MatrixCase{"NoFileBitFromTheRegistry", true, REG_DWORD, 0xA00001, FileSetting::Good, kNone, kNone, 0xA00001,
                   0xA00001},
        MatrixCase{"ExpandSzPathIsNoFile", true, REG_DWORD, 0x820001, FileSetting::ExpandSz, kNone, kAll, 0x820001,
                   0xA20001},
        // Console, the silent output bit, NORM and DEMO6: its low word reads
        // as the character 'A' and its high word as U+0084, so that a reader
        // that took the path on past the buffer into the settings word would
        // find a usable file name there as well.
        MatrixCase{"UnterminatedPathFillingTheBufferIsNoFile", true, REG_DWORD, 0x840041, FileSetting::Unterminated,
                   kNone, kAll, 0x840041, 0xA40041},
        MatrixCase{"MissingFolderLosesLines", true, REG_DWORD, 0x800001, FileSetting::MissingFolder, kNone, kAll,
                   0x800001, 0x800001},
        MatrixCase{"DebugLevelNotDwordSkipsDebugFile", true, REG_BINARY, 0x800001, FileSetting::Good, kNone, kAll,
                   0x800001, 0x800001},
        MatrixCase{"DebugLevelZero", true, REG_DWORD, 0, FileSetting::Good, kNone, kNone, 0, 0},
        MatrixCase{"DebugLevelAbsent", true, 0, 0, FileSetting::Good, kNone, kNone, 0, 0},
        MatrixCase{"KeyAbsent", false, 0, 0, FileSetting::None, kNone, kNone, 1, 0}),
    [](const ::testing::TestParamInfo<MatrixCase>& i) { return std::string(i.param.name); });

TEST(LogFormat, LineLayoutCutsAndConsoleText) {
    TestKey key;
    gxtest::TempDir dir(L"gxformat");
    const std::wstring file = dir.File(L"log.txt");
    ASSERT_TRUE(key.SetLevel(0x800001));
    ASSERT_TRUE(key.SetFile(file));
    SYSTEMTIME before, after;
    // The date is taken on both sides of the run, so that a run across midnight still matches one
    // of the two.
    GetLocalTime(&before);
    ChildRun run = RunChild("format", key.Path());
    GetLocalTime(&after);
    ASSERT_TRUE(logtest::Finished(run));
    EXPECT_EQ(0u, run.dwExitCode) << run.err;

    const std::string bytes = ReadFileText(file);
    ASSERT_FALSE(bytes.empty());
    EXPECT_NE('\xef', bytes[0]);  // no byte-order mark
    // Works on raw bytes and checks both directions, since a bare CR or LF could go unnoticed once
    // the text is split into lines.
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n') {
            EXPECT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare LF at " << i;
        }
        if (bytes[i] == '\r') {
            EXPECT_TRUE(i + 1 < bytes.size() && bytes[i + 1] == '\n') << "bare CR at " << i;
        }
    }

    std::vector<std::string> raw = SplitBytes(bytes);
    ASSERT_EQ(6u, raw.size());
    std::vector<LogLine> lines(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (i == 4) continue;  // cut inside its header, checked below
        ASSERT_TRUE(ParseLogLine(Widen(raw[i]), &lines[i])) << raw[i];
    }

    wchar_t tid[16];
    // Built from the id that the child reports about itself, with the same minimum of three digits
    // as in the log.
    swprintf(tid, 16, L"%03lu", std::stoul(ChildValue(run, "tid")));
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 4) continue;
        const LogLine& l = lines[i];
        EXPECT_EQ(tid, l.threadId);
        EXPECT_TRUE((l.month == before.wMonth && l.day == before.wDay) ||
                    (l.month == after.wMonth && l.day == after.wDay));
        EXPECT_LT(l.hour, 24);
        EXPECT_LT(l.minute, 60);
        EXPECT_LT(l.second, 60);
        EXPECT_LT(l.millisecond, 1000);
    }

    // An empty format: the line ends with the header and one blank.
    EXPECT_EQ(11, lines[0].line);
    // The last 27 characters are 12 for " _INF_/NORM ", 14 for "DbgLogChild:11" and 1 for the
    // final blank, which stays although the message is empty.
    EXPECT_EQ(" _INF_/NORM DbgLogChild:11 ", raw[0].substr(raw[0].size() - 27));
    // %s takes a wide string.
    EXPECT_EQ(L"wide=5", lines[1].message);
    // A 3000-character message: the whole line is cut at 2047 characters.
    EXPECT_EQ(2047u, raw[2].size());
    // How many x remain depends on the length of the header, so only their being unbroken is
    // checked; the total length is checked above.
    EXPECT_EQ(std::wstring(lines[2].message.size(), L'x'), lines[2].message);
    // Characters the ANSI code page lacks become its default character.
    EXPECT_EQ(Hex("caf\xe9 ?"), Hex(raw[3].substr(raw[3].size() - 6)));
    // An overlong header is cut, and the line with it: the message is lost.
    EXPECT_EQ(2047u, raw[4].size());
    // Finds where the level tag starts, which is the length of the time stamp with its thread id.
    // The cut line has no complete header to parse, so this offset from its neighbour is used to
    // locate its parts.
    const size_t header = raw[3].find(" _INF_/NORM DbgLogChild:14 ");
    ASSERT_NE(std::string::npos, header);
    EXPECT_EQ(raw[3].substr(0, 9), raw[4].substr(0, 9));  // same date and hour:minute of the same run
    EXPECT_EQ(header, raw[4].find(" _WRN_/NORM TTTT"));
    // The 12 is the length of " _WRN_/NORM ". With a three-digit thread id the tag starts at 25,
    // which leaves 2047 - 25 - 12 = 2010 letters of the source name.
    EXPECT_EQ(std::string(2047 - header - 12, 'T'), raw[4].substr(header + 12));
    // A negative source line prints as such.
    EXPECT_EQ(-7, lines[5].line);
    EXPECT_EQ(L"ERR", lines[5].level);

    // The console gets each line from the source-file tag on, after a line feed.
    std::string console;
    for (const std::string& r : raw) {
        size_t pos = 0;
        // Skips the blanks after the date, the time, the thread id and the categories; what
        // follows is the source name. This also works for the line with the cut header, as its cut
        // lies behind the fourth blank.
        for (int blanks = 0; blanks < 4; ++blanks) pos = r.find(' ', pos) + 1;
        console += "\n" + r.substr(pos);
    }
    EXPECT_EQ(Hex(console), Hex(run.out));
    // Tests the start of the console text against a literal as well, so this part does not depend
    // on the log file from which the expected text above is built.
    EXPECT_EQ(0u, run.out.find("\nDbgLogChild:11 \nDbgLogChild:12 wide=5\nDbgLogChild:13 xxx"));
}

// The time stamp ends in the calling thread's id in decimal, at least three
// digits, zero-filled: the exact shape of a whole line, for ids of one, two
// and six digits.
struct ThreadIdCase {
    const char* name;
    const char* scenario;
    const wchar_t* printed;
};

void PrintTo(const ThreadIdCase& c, std::ostream* os) { *os << c.name; }

class LogThreadIdTest : public ::testing::TestWithParam<ThreadIdCase> {};

TEST_P(LogThreadIdTest, IsPrintedWithAtLeastThreeDigits) {
    const ThreadIdCase& c = GetParam();
    TestKey key;
    gxtest::TempDir dir(L"gxtid");
    const std::wstring file = dir.File(L"log.txt");
    ASSERT_TRUE(key.SetLevel(0x1));
    ASSERT_TRUE(key.SetFile(file));
    // The scenario carries the thread id to be printed, for example "threadid:7" for the expected
    // "007".
    ChildRun run = RunChild(c.scenario, key.Path());
    ASSERT_TRUE(logtest::Finished(run));
    ASSERT_EQ(0u, run.dwExitCode) << run.err;
    std::vector<std::wstring> lines = gxtest::ReadLogFile(file);
    ASSERT_EQ(1u, lines.size());
    const std::wregex shape(L"\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d\\d\\d Id:" + std::wstring(c.printed) +
                            L" _INF_/NORM DbgLogChild:2 m2");
    // regex_match must cover the whole line, so additional text before the date or after the
    // message fails too.
    EXPECT_TRUE(std::regex_match(lines[0], shape)) << gxtest::Printable(lines[0]);
}

// Three digits are the minimum and not the width: 7 and 84 are filled up with zeros, while 123456
// is printed in full.
INSTANTIATE_TEST_SUITE_P(Line, LogThreadIdTest,
                         ::testing::Values(ThreadIdCase{"OneDigit", "threadid:7", L"007"},
                                           ThreadIdCase{"TwoDigits", "threadid:84", L"084"},
                                           ThreadIdCase{"SixDigits", "threadid:123456", L"123456"}),
                         [](const ::testing::TestParamInfo<ThreadIdCase>& i) { return std::string(i.param.name); });

// The first calls of eight threads meet the one-time reading: each waits for
// it, none is dropped, and concurrent lines reach the file whole and in order.
TEST(LogConcurrency, FirstCallsFromManyThreadsReadTheSettingsOnce) {
    // The settings are read once per process, so each attempt at the race needs a new child, here
    // with its own key and folder.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        TestKey key;
        gxtest::TempDir dir(L"gxrace");
        const std::wstring file = dir.File(L"log.txt");
        ASSERT_TRUE(key.SetLevel(0x1));
        ASSERT_TRUE(key.SetFile(file));
        ChildRun run = RunChild("race", key.Path());
        ASSERT_TRUE(logtest::Finished(run));
        ASSERT_EQ(0u, run.dwExitCode) << run.err;

        std::vector<std::string> raw = SplitBytes(ReadFileText(file));
        // Eight threads with 50 lines each. A smaller number would mean that a call made during
        // the first reading was dropped.
        EXPECT_EQ(400u, raw.size());
        std::vector<int> next(8, 0);
        for (const std::string& r : raw) {
            LogLine l;
            ASSERT_TRUE(ParseLogLine(Widen(r), &l)) << r;
            const int k = l.line - 100;
            ASSERT_TRUE(k >= 0 && k < 8) << r;
            wchar_t tid[16];
            swprintf(tid, 16, L"%03lu", std::stoul(ChildValue(run, "tid" + std::to_string(k))));
            EXPECT_EQ(tid, l.threadId);
            // next[k] is the number this thread must log next. Lines of different threads may mix
            // freely, but within one thread a lost, doubled or swapped line breaks the count.
            EXPECT_EQ(L"t" + std::to_wstring(k) + L" " + std::to_wstring(next[k]), l.message);
            ++next[k];
        }
        EXPECT_EQ(std::vector<int>(8, 50), next);
    }
}

TEST(LogDump, RowsStandUnderTheirOwnLine) {
    TestKey key;
    gxtest::TempDir dir(L"gxdump");
    const std::wstring file = dir.File(L"log.txt");
    ASSERT_TRUE(key.SetLevel(0x1));
    ASSERT_TRUE(key.SetFile(file));
    ChildRun run = RunChild("dump", key.Path());
    ASSERT_TRUE(logtest::Finished(run));
    ASSERT_EQ(0u, run.dwExitCode) << run.err;

    std::vector<std::string> raw = SplitBytes(ReadFileText(file));
    ASSERT_GE(raw.size(), 9u);
    auto messageOf = [&](size_t i) {
        LogLine l;
        // A dump row does not parse as a log line. It yields "<row>", so a misplaced row appears
        // as a plain mismatch of messages.
        return ParseLogLine(Widen(raw[i]), &l) ? l.message : L"<row>";
    };
    const std::string row16 = "    00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f   :................";
    // The indexes follow from the row counts: 6 bytes take a line and one row, 0 bytes only the
    // line, 16 bytes one row and 17 bytes two. The message "m24" thus stands at 8, and the output
    // of the two threads starts at 9.
    EXPECT_EQ(L"Dump of 6 bytes", messageOf(0));
    EXPECT_EQ("    48 65 6c 6c 6f 00   :Hello.", raw[1]);
    EXPECT_EQ(L"Dump of 0 bytes", messageOf(2));
    EXPECT_EQ(L"Dump of 16 bytes", messageOf(3));
    EXPECT_EQ(row16, raw[4]);
    EXPECT_EQ(L"Dump of 17 bytes", messageOf(5));
    EXPECT_EQ(row16, raw[6]);
    EXPECT_EQ("    41   :A", raw[7]);
    EXPECT_EQ(L"m24", messageOf(8));

    // Two threads: every dump line is followed by its row, no plain line is.
    int dumps = 0, plains = 0;
    for (size_t i = 9; i < raw.size(); ++i) {
        LogLine l;
        // Rows in their proper place are skipped together with their dump line, so a row met here
        // has been separated from it by another line.
        if (!ParseLogLine(Widen(raw[i]), &l)) {
            ADD_FAILURE() << "row without its line at " << i << ": " << raw[i];
            continue;
        }
        if (l.line == 300) {
            ++dumps;
            EXPECT_EQ(L"Dump of 4 bytes", l.message);
            // Guards the access to the next element if a dump line is the last in the file.
            ASSERT_LT(i + 1, raw.size());
            EXPECT_EQ("    57 58 59 5a   :WXYZ", raw[i + 1]);
            // Steps over the row just checked, so that the loop continues with the next log line.
            ++i;
        } else {
            ++plains;
            EXPECT_EQ(301, l.line);
        }
    }
    EXPECT_EQ(200, dumps);
    EXPECT_EQ(200, plains);
}

TEST(LogDump, DumpRequestWritesHeldLinesAtOnce) {
    TestKey key;
    gxtest::TempDir dir(L"gxdumpbuf");
    const std::wstring file = dir.File(L"log.txt");
    ASSERT_TRUE(key.SetLevel(0x400001));
    ASSERT_TRUE(key.SetFile(file));
    ChildRun run = RunChild("dumpbuffered", key.Path());
    ASSERT_TRUE(logtest::Finished(run));
    ASSERT_EQ(0u, run.dwExitCode) << run.err;
    std::vector<std::string> raw = SplitBytes(ReadFileText(file));
    // The line held first, the dump's own line and the row. The held text has to go out before the
    // row does, or the row would stand above the lines it follows.
    ASSERT_EQ(3u, raw.size());  // the line held after the dump is lost at exit
    LogLine l;
    ASSERT_TRUE(ParseLogLine(Widen(raw[0]), &l));
    EXPECT_EQ(L"m30", l.message);
    ASSERT_TRUE(ParseLogLine(Widen(raw[1]), &l));
    EXPECT_EQ(L"Dump of 6 bytes", l.message);
    EXPECT_EQ("    48 65 6c 6c 6f 00   :Hello.", raw[2]);
}

// ---------------------------------------------------------------------------
// Message boxes, closed from here
// ---------------------------------------------------------------------------
struct BoxSearch {
    // Handed to FindBoxes through its LPARAM: the process to search for goes in, and the matching
    // windows come out.
    DWORD pid;
    std::vector<HWND> found;
};

BOOL CALLBACK FindBoxes(HWND h, LPARAM param) {
    BoxSearch* s = reinterpret_cast<BoxSearch*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    wchar_t title[64] = L"";
    GetWindowTextW(h, title, 64);
    // The title alone is not enough, because another process may show a window with the same
    // caption.
    if (pid == s->pid && wcscmp(title, L"VORudAR") == 0) s->found.push_back(h);
    // TRUE continues the enumeration, so boxes behind the first match are found as well.
    return TRUE;
}

BOOL CALLBACK FindBoxText(HWND h, LPARAM param) {
    std::wstring* text = reinterpret_cast<std::wstring*>(param);
    wchar_t buf[4096] = L"";
    GetWindowTextW(h, buf, 4096);
    // A box has several child windows. The one that shows the log line is recognised by the source
    // name in it; button labels do not contain that.
    if (wcsstr(buf, L"DbgLogChild")) *text = buf;
    return TRUE;
}

bool WindowsCanBeCreated() {
    // Tries a real window, since without a display MessageBoxW returns at once and the test would
    // wait for boxes that never appear.
    HWND h = CreateWindowExW(0, L"STATIC", L"probe", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    if (!h) return false;
    DestroyWindow(h);
    return true;
}

TEST(LogMessageBox, ErrorAndFatalLinesRaiseABoxCaptionedWithTheAppName) {
    if (!WindowsCanBeCreated()) GTEST_SKIP() << "no display driver in this prefix: MessageBoxW returns at once";
    TestKey key;
    gxtest::TempDir dir(L"gxbox");
    const std::wstring file = dir.File(L"log.txt");
    ASSERT_TRUE(key.SetLevel(0x100001));
    ASSERT_TRUE(key.SetFile(file));

    std::vector<std::wstring> texts;
    // A box may still be there on the next round after it has been answered; remembering its
    // handle keeps it from being counted twice.
    std::set<HWND> closed;
    ChildRun run = RunChild(
        "msgbox", key.Path(),
        [&](DWORD pid) {
            BoxSearch s{pid, {}};
            EnumWindows(FindBoxes, reinterpret_cast<LPARAM>(&s));
            for (HWND h : s.found) {
                if (closed.count(h)) continue;
                std::wstring text;
                EnumChildWindows(h, FindBoxText, reinterpret_cast<LPARAM>(&text));
                // Left out of `closed` on purpose, so that the next round looks at this box again.
                if (text.empty()) continue;  // not built up yet
                // The lines before the box are in the file already.
                texts.push_back(text);
                closed.insert(h);
                DWORD_PTR result = 0;
                // Sends what pressing the OK button would send. The time limit keeps a hanging
                // child from blocking the test.
                SendMessageTimeoutW(h, WM_COMMAND, IDOK, 0, SMTO_ABORTIFHUNG, 5000, &result);
            }
        },
        20000);
    ASSERT_TRUE(logtest::Finished(run)) << "a box was left open";
    EXPECT_EQ(0u, run.dwExitCode) << run.err;

    // MessageBoxW holds up its caller until it is answered, so the second box can open only after
    // the first is closed. This makes the order of `texts` certain: first the error, then the
    // fatal line.
    ASSERT_EQ(2u, texts.size());
    LogLine l;
    ASSERT_TRUE(ParseLogLine(texts[0], &l)) << Hex(std::string(texts[0].begin(), texts[0].end()));
    EXPECT_EQ(L"ERR", l.level);
    EXPECT_EQ(L"m4", l.message);
    ASSERT_TRUE(ParseLogLine(texts[1], &l));
    EXPECT_EQ(L"FAT", l.level);
    EXPECT_EQ(L"m5", l.message);

    std::vector<std::string> raw = SplitBytes(ReadFileText(file));
    // Two of the four lines come before the error line and raise no box; otherwise `texts` would
    // have more than two entries.
    ASSERT_EQ(4u, raw.size());
    EXPECT_EQ(texts[0], Widen(raw[2]));  // the box shows the whole line
    EXPECT_EQ(texts[1], Widen(raw[3]));
}

}  // namespace
