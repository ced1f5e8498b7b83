// gxhost doctor: checks a GXClnRD set-up on this machine the way the DLL
// sees it and prints one verdict per line: the DLL and its version, the
// registry values as the DLL's own readers take them, where the engine would
// be found (the project's module finder), the rundll32 a forked launch would
// start, and a trial pipe on a scratch name. Every warning and FAIL ends
// with what to do about it. Exit 1 when a line says FAIL.
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/ChannelWire.h"
#include "bridge/GXClntInterface.h"
#include "forked/ClientSettings.h"
#include "forked/ForkCommand.h"
#include "log/DbgLog.h"
#include "system/ModuleFinder.h"
#include "system/RegKey.h"
#include "system/RegValue.h"
#include "system/WinHandle.h"
#include "tools/HostCommon.h"
#include "tools/HostPipe.h"

namespace gxhost {

namespace {

// How often the doctor looks for the engine's window while it waits.
constexpr DWORD kWindowPollMs = 50;
const wchar_t kRegKeyForCmd[] = L"\"HKLM\\Software\\Galvex\\GXClnRD\"";

// The values index kNames in CReport::Line, so a new verdict or another order needs the same
// change there.
enum class Verdict { Ok, Warn, Fail, Skip };

class CReport {
public:
    // A warning or FAIL says what to do: `fix` follows the finding.
    void Line(Verdict v, const wchar_t* topic, const std::wstring& text, const std::wstring& fix = std::wstring()) {
        static const wchar_t* const kNames[] = {L"ok", L"warn", L"FAIL", L"skip"};
        if (v == Verdict::Fail) ++m_problems;
        if (v == Verdict::Warn) ++m_warnings;
        std::wstring line = text;
        if ((v == Verdict::Warn || v == Verdict::Fail) && !fix.empty()) line += L"; to fix: " + fix;
        wprintf(L"%-4ls  %-11ls  %ls\n", kNames[static_cast<int>(v)], topic, line.c_str());
        fflush(stdout);
    }
    int Finish() const {
        if (m_problems == 0 && m_warnings == 0)
            wprintf(L"gxhost doctor: no problem found\n");
        else
            wprintf(L"gxhost doctor: %d problem%ls, %d warning%ls\n", m_problems, m_problems == 1 ? L"" : L"s",
                    m_warnings, m_warnings == 1 ? L"" : L"s");
        fflush(stdout);
        return m_problems ? kProblem : kOk;
    }

private:
    int m_problems = 0;
    int m_warnings = 0;
};

// An empty dllDir or pipe means "not given". ParseDoctorArgs fills in both defaults after reading
// the arguments, so the checks find them set.
struct DoctorOptions {
    std::wstring dllDir;
    std::wstring pipe;
    DWORD timeoutMs = kDefaultTimeoutMs;
};

// One registry value as stored, read through the project's CRegKey/CRegValue.
struct RawValue {
    // Stays false when the key cannot be opened as well as when the value cannot be read. The
    // checks treat both as absent.
    bool present = false;
    DWORD type = 0;
    std::vector<unsigned char> data;
};

// Returns the value with its stored type, whatever that is, so the report can show a value of the
// wrong type beside what the DLL makes of it.
RawValue ReadRaw(const wchar_t* name) {
    RawValue r;
    CRegKey key(g_pszClientKeyPath);
    if (!key.Open()) return r;
    CRegValue value(key.GetHandle(), name);
    if (value.GetKey() == nullptr || !value.Query()) return r;
    r.present = true;
    r.type = value.GetType();
    // Copied because the CRegValue ends with this function. A value without data stays present
    // with an empty vector.
    if (value.GetData()) r.data.assign(value.GetData(), value.GetData() + value.GetSize());
    return r;
}

// True only for a REG_DWORD with at least four bytes of data. On false *n is left as it was, so
// callers set it beforehand. The bytes are copied, since the vector makes no promise of DWORD
// alignment to a reader of this code.
bool DwordOf(const RawValue& v, DWORD* n) {
    if (!v.present || v.type != REG_DWORD || v.data.size() < sizeof(DWORD)) return false;
    memcpy(n, v.data.data(), sizeof(DWORD));
    return true;
}

std::wstring Hex8(DWORD n) {
    wchar_t b[16];
    swprintf(b, 16, L"0x%08lx", n);
    return b;
}

// Puts a stored value into words: a number for a usable REG_DWORD, quoted text for a string, and
// type and size for anything else, including a REG_DWORD with too few bytes.
std::wstring Describe(const RawValue& v) {
    if (!v.present) return L"absent";
    DWORD n = 0;
    if (DwordOf(v, &n)) return L"REG_DWORD " + std::to_wstring(n);
    if ((v.type == REG_SZ || v.type == REG_EXPAND_SZ) && v.data.size() >= sizeof(wchar_t)) {
        // Registry strings need not end in a null and may hold more text after one. The string
        // object supplies an end, and the resize cuts at the first null: the 6 bytes of "ab" with
        // its null become 3 characters, then 2. An odd last byte is lost in the division.
        std::wstring text(reinterpret_cast<const wchar_t*>(v.data.data()), v.data.size() / sizeof(wchar_t));
        text.resize(wcsnlen(text.c_str(), text.size()));
        return RegTypeName(v.type) + L" '" + text + L"'";
    }
    return RegTypeName(v.type) + L" of " + std::to_wstring(v.data.size()) + L" bytes";
}

// The command that stores one value in the DLL's key, as an administrator
// types it (the 64-bit view, whatever the console's bitness).
std::wstring RegAdd(const wchar_t* name, const wchar_t* type, const std::wstring& data) {
    return std::wstring(L"reg add ") + kRegKeyForCmd + L" /v " + name + L" /t " + type + L" /d " + data +
           L" /f /reg:64";
}
std::wstring RegDelete(const wchar_t* name) {
    return std::wstring(L"reg delete ") + kRegKeyForCmd + L" /v " + name + L" /f /reg:64";
}
std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// What turns logging on, for a problem only the log can explain.
std::wstring LogFix() {
    return L"turn the debug log on (" + RegAdd(L"DebugLevel", L"REG_DWORD", L"1") + L" and " +
           RegAdd(L"DebugFile", L"REG_SZ", L"C:\\ProgramData\\Galvex\\GXClnRD.log") +
           L" in a folder that exists), run the doctor again and read the log's last lines";
}

bool EngineWindowShown() {
    for (const wchar_t* title : kEngineWindowTitles)
        if (FindWindowW(nullptr, title) != nullptr) return true;
    return false;
}

// Compares the folder names as text without regard to case. Two spellings of one folder, such as a
// short and a long name, count as different.
bool SameFolder(const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(FolderOf(a).c_str(), FolderOf(b).c_str()) == 0;
}

bool FileExistsAt(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    // A folder of that name does not count as the file.
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// ---- The DLL -----------------------------------------------------------------

BridgeDll CheckDll(const DoctorOptions& o, CReport* report) {
    BridgeDll dll;
    dll.path = o.dllDir + L"\\" + kBridgeDllName;
    if (!FileExistsAt(dll.path)) {
        report->Line(Verdict::Fail, L"dll", dll.path + L": no such file",
                     L"copy GXClnRD.dll of the kit into " + o.dllDir + L", or name its folder with --dll");
        return dll;
    }
    std::wstring machine = PeMachine(dll.path);
    VersionInfo v = ReadVersionInfo(dll.path);
    std::wstring facts = dll.path + L": " +
                         (v.present ? L"version " + v.productVersion + L" (" + v.company + L", " + v.description + L")"
                                    : std::wstring(L"no version resource")) +
                         L", " + (machine.empty() ? std::wstring(L"unknown machine") : machine);
    if (machine != L"x64") {
        report->Line(Verdict::Fail, L"dll", facts + L": a 64-bit host loads x64 DLLs only",
                     L"copy the kit's 64-bit GXClnRD.dll over " + Quoted(dll.path));
        return dll;
    }
    switch (LoadBridgeDll(&dll)) {
    case BridgeLoad::NotLoadable:
        report->Line(Verdict::Fail, L"dll", facts + L": cannot be loaded: " + ErrorText(GetLastError()),
                     L"copy the kit's GXClnRD.dll over " + Quoted(dll.path) + L" (the file is damaged or blocked)");
        return dll;
    case BridgeLoad::NoExports:
        report->Line(Verdict::Fail, L"dll", facts + L": GXClientEntry or GXClientStop is not exported",
                     L"copy the kit's GXClnRD.dll over " + Quoted(dll.path) + L" (this file is another DLL)");
        return dll;
    case BridgeLoad::Loaded:
        break;
    }
    report->Line(v.present ? Verdict::Ok : Verdict::Warn, L"dll", facts,
                 L"install a released GXClnRD.dll (a release carries its version resource)");
    return dll;
}

// ---- The registry ------------------------------------------------------------

void CheckRegistry(CReport* report) {
    const std::wstring key = std::wstring(L"HKLM\\") + g_pszClientKeyPath;
    std::wstring names;
    bool exists = false;
    {
        CRegKey k(g_pszClientKeyPath);
        exists = k.Open();
        if (exists) {
            CRegValue value(k.GetHandle(), nullptr);
            for (DWORD i = 0; value.GetKey() != nullptr && value.Enum(i); ++i)
                names += (names.empty() ? L"" : L", ") + value.GetName();
        }
    }
    // A 32-bit program (a 32-bit reg.exe or installer) writes to the 32-bit
    // view, which the 64-bit DLL never reads.
    bool exists32 = false;
    {
        CRegKeyHandle h32;
        exists32 = RegOpenKeyExW(HKEY_LOCAL_MACHINE, g_pszClientKeyPath, 0, KEY_READ | KEY_WOW64_32KEY,
                                 h32.Receive()) == ERROR_SUCCESS;
    }
    std::wstring text = key + L" (64-bit view): " +
                        (exists ? (names.empty() ? std::wstring(L"no values") : L"values " + names)
                                : std::wstring(L"absent: every setting at its default"));
    if (exists32 && !exists)
        report->Line(Verdict::Warn, L"registry",
                     text + L"; the 32-bit view has the key: a 32-bit program wrote there, the 64-bit DLL reads none of it",
                     L"write the values into the 64-bit view, e.g. " + RegAdd(L"DebugLevel", L"REG_DWORD", L"1"));
    else
        report->Line(Verdict::Ok, L"registry", text);
}

// ---- The debug log -----------------------------------------------------------

std::wstring LevelWords(DWORD s) {
    // Both tables are indexed by bit position: entry b of kCategories stands for bit 1 << b and
    // entry b of kLevels for DBG_TRC << b. A word with 0x05 in its low byte gives "NORM DEMO2".
    static const wchar_t* const kCategories[8] = {L"NORM",  L"DEMO1", L"DEMO2", L"DEMO3",
                                                  L"DEMO4", L"DEMO5", L"DEMO6", L"DEMO7"};
    static const wchar_t* const kLevels[5] = {L"TRC", L"INF", L"WRN", L"ERR", L"FAT"};
    std::wstring cats, held, outputs;
    for (int b = 0; b < 8; ++b)
        if (s & (1u << b)) cats += (cats.empty() ? L"" : L" ") + std::wstring(kCategories[b]);
    // The level bits work the other way round from the category bits: a set bit holds the level
    // back, so no bit set means that every level passes.
    for (int b = 0; b < 5; ++b)
        if (s & (DBG_TRC << b)) held += (held.empty() ? L"" : L" ") + std::wstring(kLevels[b]);
    auto add = [&](const wchar_t* o) { outputs += (outputs.empty() ? L"" : L", ") + std::wstring(o); };
    // The file is the one output that is on unless its bit is set. The others are off until theirs
    // is.
    if (!(s & DBG_NOFILE)) add(s & DBG_BUFFERED ? L"file (buffered: held up to 5 s, lost at unload)" : L"file");
    if (s & DBG_DEBUGGER) add(L"debugger");
    if (s & DBG_CONSOLE) add(L"console (the host's standard output)");
    if (s & DBG_MSGBOX) add(L"message box for ERR lines");
    std::wstring w = L"categories " + (cats.empty() ? std::wstring(L"none") : cats) + L"; " +
                     (held.empty() ? std::wstring(L"every level") : L"levels held back: " + held) + L"; outputs: " +
                     (outputs.empty() ? std::wstring(L"none") : outputs);
    // Each bit that has a meaning here. Whatever remains outside this mask is listed as having
    // none, so a newly used bit must be added.
    const DWORD known = 0xFF | 0x1F00 | DBG_DUMP | DBG_DEBUGGER | 0x40000 | 0x80000 | DBG_MSGBOX | DBG_NOFILE |
                        DBG_BUFFERED | DBG_CONSOLE;
    if (s & (0x40000 | 0x80000)) w += L"; 0x40000/0x80000 count as an output but have none";
    if (s & ~known) w += L"; bits " + Hex8(s & ~known) + L" have no meaning";
    return w;
}

// Why no line of the DLL (category NORM, levels INF, WRN and ERR) passes the
// log's filter with this settings word; empty when some line does.
std::wstring WhyNothingPasses(DWORD s) {
    // The tests go from the widest cause to the narrowest and the first that applies is reported.
    // A word with several causes therefore shows the next one only after the first is cured.
    if ((s & 0xFF) == 0) return L"no category is enabled (bits 0x01-0x80)";
    // The mask joins the no-file bit 0x200000 with 0x20000, 0x40000 and 0x80000. For 0x200001 it
    // leaves 0x200000, so everything is dropped. For 0x220001 it leaves 0x220000, and the debugger
    // bit keeps the filter open.
    if ((s & 0x2E0000) == DBG_NOFILE)
        return L"no file (0x200000) and neither the debugger bit 0x20000 nor 0x40000/0x80000: the filter drops every "
               L"line, console and message box included";
    if (!(s & DBG_NORM)) return L"category NORM (0x01), the only one the DLL writes, is not enabled";
    // All three bits have to be set. One level left free is enough for some lines, and TRC and FAT
    // are not looked at because the DLL writes neither.
    if ((s & (DBG_INF | DBG_WRN | DBG_ERR)) == (DBG_INF | DBG_WRN | DBG_ERR))
        return L"INF, WRN and ERR, the only levels the DLL writes, are all held back";
    return std::wstring();
}

bool IsFullPath(const std::wstring& p) {
    // True for a drive with a slash behind it and for a path that begins with two backslashes.
    // "C:\log.txt" passes, while "C:log.txt" and "\log.txt" do not, as they depend on the current
    // folder or drive.
    return (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) || p.compare(0, 2, L"\\\\") == 0;
}

// Whether the stored DebugLevel turns logging on and lets any line of the
// DLL through.
bool LoggingOn(const LogSettings& s) {
    // Uses the stored value and not s.settings, so a missing DebugFile does not make logging look
    // switched off. That case must get through to CheckMissingDebugFile.
    return s.levelPresent && s.levelType == REG_DWORD && s.levelValue != 0 && WhyNothingPasses(s.levelValue).empty();
}

void CheckDebugLevel(const LogSettings& s, CReport* report) {
    if (!s.levelPresent) {
        report->Line(Verdict::Ok, L"DebugLevel", L"absent: logging off");
        return;
    }
    if (s.levelType != REG_DWORD) {
        report->Line(Verdict::Fail, L"DebugLevel",
                     RegTypeName(s.levelType) + L", not REG_DWORD: the DLL takes its bytes as the settings word " +
                         Hex8(s.settings) + L" and writes no file",
                     RegAdd(L"DebugLevel", L"REG_DWORD", L"1"));
        return;
    }
    if (s.levelValue == 0) {
        report->Line(Verdict::Ok, L"DebugLevel", L"0: logging off");
        return;
    }
    // Judged on the stored value: a missing DebugFile is the next line's.
    std::wstring why = WhyNothingPasses(s.levelValue);
    std::wstring words = Hex8(s.levelValue) + L": " + LevelWords(s.levelValue);
    if (!why.empty())
        report->Line(Verdict::Fail, L"DebugLevel", words + L": logging is on but nothing is written: " + why,
                     RegAdd(L"DebugLevel", L"REG_DWORD", L"1") + L" (every line of the DLL, to the file)");
    else if (s.levelValue & DBG_MSGBOX)
        report->Line(Verdict::Warn, L"DebugLevel",
                     words + L": every ERR line blocks the thread that writes it (the host's thread in "
                             L"GXClientEntry, the server thread) until the box is closed",
                     RegAdd(L"DebugLevel", L"REG_DWORD", Hex8(s.levelValue & ~static_cast<DWORD>(DBG_MSGBOX))) +
                         L" (the same without the message-box bit)");
    else
        report->Line(Verdict::Ok, L"DebugLevel", words);
}

// DebugFile while logging is off or the settings ask for no file.
void ShowUnusedDebugFile(const LogSettings& s, bool loggingOn, CReport* report) {
    // A value that is present but gave no file name is shown by its type, since there is no text
    // to print. This line is ok in each case, because nothing depends on DebugFile here.
    std::wstring text = s.filePresent ? (s.file.empty() ? RegTypeName(s.fileType) + L" value" : s.file)
                                      : std::wstring(L"absent");
    report->Line(Verdict::Ok, L"DebugFile",
                 text + (loggingOn ? L": not used, DebugLevel has 0x200000 (no file)"
                                   : (s.filePresent ? L": not used while logging is off" : L"")));
}

// Logging on, but no DebugFile the log can use.
void CheckMissingDebugFile(const LogSettings& s, CReport* report) {
    std::wstring why = !s.filePresent ? L"absent"
                       : s.fileType != REG_SZ ? RegTypeName(s.fileType) + L", only REG_SZ is read"
                                              : L"empty or longer than 259 characters";
    // Without a file only the debugger bit (or 0x40000/0x80000) lets lines out.
    bool elsewhere = (s.settings & 0x2E0000) != DBG_NOFILE;
    report->Line(elsewhere ? Verdict::Warn : Verdict::Fail, L"DebugFile",
                 why + (elsewhere ? L": no log file; lines go only to the other outputs"
                                  : L": DebugLevel without DebugFile writes no file and, without the debugger bit, "
                                    L"no line at all"),
                 RegAdd(L"DebugFile", L"REG_SZ", L"C:\\ProgramData\\Galvex\\GXClnRD.log") +
                     L" (a full path in a folder that exists; the MSI creates this one)");
}

// A DebugFile the log will write to: where the file lands and whether it can.
void CheckDebugFileWritable(const std::wstring& file, CReport* report) {
    std::wstring folder = FolderOf(file);
    if (!IsFullPath(file)) {
        report->Line(Verdict::Warn, L"DebugFile",
                     file + L": not a full path: the file lands in the host process's current folder",
                     RegAdd(L"DebugFile", L"REG_SZ", L"C:\\ProgramData\\Galvex\\GXClnRD.log") + L" (a full path)");
        return;
    }
    if (!FolderExists(folder)) {
        report->Line(Verdict::Fail, L"DebugFile",
                     file + L": the folder " + folder + L" does not exist: no line is written",
                     L"mkdir " + Quoted(folder) + L", or point DebugFile into a folder that exists");
        return;
    }
    DWORD err = 0;
    if (!FolderWritable(folder, &err)) {
        report->Line(Verdict::Fail, L"DebugFile",
                     file + L": the folder " + folder + L" cannot be written: " + ErrorText(err),
                     L"let the host's account write there (icacls " + Quoted(folder) +
                         L" /grant Users:(OI)(CI)M), or point DebugFile into a folder it can write");
        return;
    }
    WIN32_FILE_ATTRIBUTE_DATA fa;
    std::wstring size = L"not written yet";
    if (GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &fa)) {
        if (fa.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
            report->Line(Verdict::Fail, L"DebugFile", file + L": the file is read-only: no line is written",
                         L"attrib -r " + Quoted(file));
            return;
        }
        unsigned long long bytes = (static_cast<unsigned long long>(fa.nFileSizeHigh) << 32) | fa.nFileSizeLow;
        size = std::to_wstring(bytes) + L" bytes";
    }
    report->Line(Verdict::Ok, L"DebugFile",
                 file + L": folder exists and can be written; file " + size + L" (it grows without limit)");
}

void CheckDebugFile(const LogSettings& s, CReport* report) {
    // The order of the cases matters: whether a file is wanted at all is settled first, then
    // whether there is a name, and only then is the path itself tested. A bad path is thus no
    // problem while logging is off.
    const bool loggingOn = LoggingOn(s);
    if (!loggingOn || (s.levelValue & DBG_NOFILE))
        ShowUnusedDebugFile(s, loggingOn, report);
    else if (s.file.empty())
        CheckMissingDebugFile(s, report);
    else
        CheckDebugFileWritable(s.file, report);
}

// The DebugLevel and DebugFile lines.
void CheckLog(CReport* report) {
    // Read once, so that both lines judge the same settings even if the registry changes in
    // between.
    LogSettings s = ReadLogSettings();
    CheckDebugLevel(s, report);
    CheckDebugFile(s, report);
}

// ---- Client mode -------------------------------------------------------------

void CheckClientMode(bool forked, CReport* report) {
    RawValue v = ReadRaw(L"ClientMode");
    DWORD n = 0;
    bool plain = !v.present || (DwordOf(v, &n) && (n == 0 || n == 1));
    std::wstring text = Describe(v) + (forked ? L": the bridge runs in a forked client (rundll32.exe); the host only "
                                                L"relays the pipe"
                                              : L": the bridge runs in the host process");
    report->Line(plain ? Verdict::Ok : Verdict::Warn, L"ClientMode", text + (plain ? L"" : L" (only REG_DWORD 1 counts)"),
                 RegAdd(L"ClientMode", L"REG_DWORD", L"1") + L" for a forked client, or " + RegDelete(L"ClientMode") +
                     L" to run in the host process");
}

// The DLL a forked launch would name on rundll32's command line.
std::wstring ForkedDllPath(const BridgeDll& dll, bool wow64) {
    std::wstring path;
    // Starts with an empty path and searches from the loaded DLL, so dll.module must be set.
    // Doctor does not call this without it.
    FindModule(kBridgeDllName, path, dll.module);
    return wow64 ? AdjustModulePathForWOW64(path) : path;
}

// True when a forked launch could start.
bool CheckClientWOW64(bool forked, bool wow64, const std::wstring& forkedDll, CReport* report) {
    RawValue v = ReadRaw(L"ClientWOW64");
    DWORD n = 0;
    bool plain = !v.present || (DwordOf(v, &n) && (n == 0 || n == 1));
    const std::wstring unused = forked ? L"" : L" (not used while the bridge runs in the host process)";
    if (!wow64) {
        report->Line(plain ? Verdict::Ok : Verdict::Warn, L"ClientWOW64",
                     Describe(v) + L": a forked client loads the DLL from its own folder" + unused +
                         (plain ? L"" : L"; only REG_DWORD 1 counts"),
                     RegDelete(L"ClientWOW64"));
        return true;
    }
    bool exists = FileExistsAt(forkedDll);
    std::wstring machine = exists ? PeMachine(forkedDll) : std::wstring();
    if (exists) {
        report->Line(Verdict::Ok, L"ClientWOW64",
                     L"1: a forked client loads " + forkedDll + L" (" +
                         (machine.empty() ? std::wstring(L"unknown machine") : machine) + L")" + unused);
        return true;
    }
    report->Line(forked ? Verdict::Fail : Verdict::Warn, L"ClientWOW64",
                 L"1: a forked client would load " + forkedDll +
                     L", which does not exist (this project builds the 64-bit DLL only and ships no ClientWOW64 "
                     L"variant)" + unused,
                 RegDelete(L"ClientWOW64") + L", or copy GXClnRD.dll into " + Quoted(FolderOf(forkedDll)));
    return !forked;
}

// True when a forked launch could start its program.
bool CheckRundll(bool forked, const std::wstring& forkedDll, const std::wstring& pipe, CReport* report) {
    std::wstring program = RundllApplicationPath();
    std::wstring command = BuildForkCommandLine(forkedDll, pipe);
    bool exists = !program.empty() && FileExistsAt(program);
    std::wstring text = (program.empty() ? std::wstring(L"rundll32.exe (by the system's search)") : program) +
                        (exists || program.empty() ? L"" : L": no such file") + L"; a forked launch runs: " + command +
                        (forked ? L"" : L" (not used while the bridge runs in the host process)");
    report->Line(exists ? Verdict::Ok : (forked ? Verdict::Fail : Verdict::Warn), L"rundll32", text,
                 L"repair the system's rundll32.exe (sfc /scannow), or run in the host process: " +
                     RegDelete(L"ClientMode"));
    return exists || program.empty() || !forked;
}

// ---- The engine --------------------------------------------------------------

// The engine's exports the engine thread would not find, "" when all are there.
std::wstring MissingEngineExports(const std::wstring& path) {
    std::vector<std::string> names;
    if (!PeExportNames(path, &names)) return L"its export table cannot be read";
    std::wstring missing;
    for (const char* wanted : kEngineExportNames) {
        bool found = false;
        for (const std::string& n : names) found = found || n == wanted;
        if (!found) missing += (missing.empty() ? L"" : L", ") + std::wstring(wanted, wanted + strlen(wanted));
    }
    return missing;
}

// False when a forked client would find no usable engine.
bool CheckEngine(const BridgeDll& dll, CReport* report) {
    if (!dll.module) {
        report->Line(Verdict::Skip, L"engine", L"not looked for: the module finder searches from the loaded DLL");
        return true;
    }
    const std::wstring copyFix = L"copy the engine's GXClnt.dll (x64) into " + Quoted(FolderOf(dll.path));
    // The engine thread's own lookup: the name, then FindModule with the DLL's module.
    std::wstring path = kEngineName;
    FindModule(kEngineName, path, dll.module);
    if (path == kEngineName) {
        wchar_t found[MAX_PATH];
        DWORD n = SearchPathW(nullptr, kEngineName, nullptr, MAX_PATH, found, nullptr);
        if (n == 0 || n >= MAX_PATH) {
            report->Line(Verdict::Fail, L"engine",
                         std::wstring(kEngineName) + L" found nowhere: not registered in SharedDlls or App Paths, "
                                                     L"not in the DLL's folder, not on the default search path",
                         copyFix);
            return false;
        }
        report->Line(Verdict::Warn, L"engine",
                     std::wstring(kEngineName) + L" not found by the module finder (SharedDlls, App Paths, the "
                                                 L"DLL's folder); the system's default search finds " +
                         std::wstring(found, n) +
                         L" in this process, a host process searches its own folder, the system folders and PATH",
                     copyFix);
        return true;
    }
    std::wstring via;
    std::wstring registered;
    if (SameFolder(path, dll.path))
        via = L"found in the DLL's folder";
    else if (FindInSharedDlls(kEngineName, registered) && registered == path)
        via = L"registered in SharedDlls";
    else
        via = L"registered under App Paths";
    std::wstring machine = PeMachine(path);
    if (machine != L"x64") {
        report->Line(Verdict::Fail, L"engine",
                     path + L" (" + (machine.empty() ? std::wstring(L"not a PE file") : machine) + L"), " + via +
                         L": the 64-bit DLL loads x64 engines only",
                     copyFix);
        return false;
    }
    std::wstring missing = MissingEngineExports(path);
    if (!missing.empty()) {
        report->Line(Verdict::Fail, L"engine",
                     path + L" (x64), " + via + L": not the engine, it lacks " + missing +
                         L" (the bridge binds InitializeDLL, OpenDLL, SendDLL, ReceiveDLL, CloseDLL and FinalizeDLL)",
                     copyFix);
        return false;
    }
    report->Line(Verdict::Ok, L"engine", path + L" (x64), " + via + L", with its six exports");
    return true;
}

// ---- The trial pipe ----------------------------------------------------------

// What GXClientEntry's last error says, and what to do about it.
struct EntryFailure {
    std::wstring why;
    std::wstring fix;
};

EntryFailure WhyEntryFailed(DWORD e, bool forked) {
    switch (e) {
    case ERROR_DLL_INIT_FAILED:
        return {L"the engine thread ended before binding the engine: GXClnt.dll not found or not loadable, or one of "
                L"its six exports missing",
                L"see the engine line; " + LogFix()};
    case ERROR_TIMEOUT:
        return {forked ? L"the forked client did not report a running engine in time"
                       : L"the engine or the pipe server was not ready within 10 s",
                LogFix()};
    case ERROR_PIPE_LISTENING:
        return {L"the pipe server gave up: InitializeDLL missing, or the pipe could not be created (the name in use "
                L"by another process?)",
                L"try another --pipe name; if that works, end the process that owns this one"};
    case ERROR_TOO_MANY_OPEN_FILES:
        return {L"a server already runs in this process", L"call GXClientStop before the next GXClientEntry"};
    default:
        return {std::wstring(), LogFix()};
    }
}

// "GXClientEntry 1, last error 0" and the like, for the trial's line.
std::wstring CallText(const wchar_t* name, const ExportCall& call) {
    // Error 0 is written as such and not passed to ErrorText, so a call that left no error is not
    // followed by a system message.
    return std::wstring(name) + L" " + std::to_wstring(call.result) + L", last " +
           (call.error ? ErrorText(call.error) : std::wstring(L"error 0"));
}

// Why the trial is not tried; empty when it can be.
std::wstring WhyNoTrial(const BridgeDll& dll, bool forked, bool canStart, bool engineUsable) {
    if (!dll.entry || !dll.stop) return L"not tried: the DLL is not loaded";
    // A normal run writes ERR lines (lookups without a registration, the
    // host's disconnect); with the message-box bit each would hold the trial
    // until someone closes the box.
    if (ReadLogSettings().settings & DBG_MSGBOX)
        return L"not tried: DebugLevel has the message-box bit 0x100000, and every ERR line of the trial would "
               L"wait for someone to close its box";
    if (!canStart) return L"not tried: a forked client cannot start (see ClientWOW64, rundll32)";
    // A forked child without an engine never starts its bridge; a launch
    // then waits out its whole limit and names no cause.
    if (forked && !engineUsable) return L"not tried: a forked client would find no usable engine (see the engine line)";
    return std::wstring();
}

// Connects to the trial pipe, sends SYNC and reads its answer; true when the
// acknowledgement came. What happened is added to *text.
bool ExchangeSync(const DoctorOptions& o, std::wstring* text) {
    gxpipe::CHostPipe pipe;
    if (!pipe.Connect(o.pipe, o.timeoutMs, gxpipe::ConnectRetry::BusyOrMissing)) {
        *text += L", cannot connect: " + ErrorText(GetLastError());
        return false;
    }
    *text += L", connected";
    LARGE_INTEGER t0 = Now();
    unsigned char reply = 0;
    DWORD n = 0;
    wchar_t b[64];
    if (!pipe.Write(kSyncHeader, sizeof kSyncHeader, o.timeoutMs)) {
        *text += L", SYNC not written: " + ErrorText(GetLastError());
        return false;
    }
    if (!pipe.Read(&reply, 1, o.timeoutMs, &n) || n != 1) {
        *text += L", no answer to SYNC within " + std::to_wstring(o.timeoutMs) + L" ms: " + ErrorText(GetLastError());
        return false;
    }
    if (reply != kSyncAcknowledge) {
        swprintf(b, 64, L", SYNC answered with %02x instead of 52", reply);
        *text += b;
        return false;
    }
    swprintf(b, 64, L", SYNC answered with 52 after %.1f ms", Seconds(t0, Now()) * 1000.0);
    *text += b;
    return true;
}

// GXClientEntry and, when told, GXClientStop, on one thread of their own: in
// forked mode the hold on the child belongs to the thread that launched it,
// so the stop must come from that thread, and that thread must live until
// then. The doctor waits for each call at most its time-out; a call that
// overruns is left running, and the process's end releases the child.
class CTrialBridge {
public:
    CTrialBridge(const BridgeDll& dll, const std::wstring& pipe) : m_state(std::make_shared<State>()) {
        m_state->dll = dll;
        m_state->pipe = pipe;
        // The thread owns a reference of its own, so the state outlives a
        // doctor that returns while a call still runs.
        auto* ref = new std::shared_ptr<State>(m_state);
        m_thread.Attach(CreateThread(nullptr, 0, &CTrialBridge::Run, ref, 0, nullptr));
        if (!m_thread.IsValid()) delete ref;
    }
    bool Started() const { return m_thread.IsValid(); }
    // True when GXClientEntry returned within timeoutMs.
    bool WaitEntry(DWORD timeoutMs, ExportCall* call) const {
        return Finished(m_state->entryDone.Get(), m_state->entry, timeoutMs, call);
    }
    // Calls GXClientStop on the thread; true when it returned within timeoutMs.
    bool Stop(DWORD timeoutMs, ExportCall* call) const {
        SetEvent(m_state->stopGo.Get());
        return Finished(m_state->stopDone.Get(), m_state->stop, timeoutMs, call);
    }

private:
    struct State {
        BridgeDll dll;
        std::wstring pipe;
        ExportCall entry = {};
        ExportCall stop = {};
        CKernelHandle entryDone{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        CKernelHandle stopGo{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        CKernelHandle stopDone{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    };
    static DWORD WINAPI Run(void* p) {
        std::unique_ptr<std::shared_ptr<State>> ref(static_cast<std::shared_ptr<State>*>(p));
        State& s = **ref;
        s.entry = CallExport(s.dll.entry, s.pipe);
        SetEvent(s.entryDone.Get());
        // Only the doctor sets this event; the process's end ends the wait too.
        WaitForSingleObject(s.stopGo.Get(), INFINITE);
        s.stop = CallExport(s.dll.stop, s.pipe);
        SetEvent(s.stopDone.Get());
        return 0;
    }
    static bool Finished(HANDLE done, const ExportCall& result, DWORD timeoutMs, ExportCall* call) {
        if (WaitForSingleObject(done, timeoutMs) != WAIT_OBJECT_0) return false;
        *call = result;
        return true;
    }

    std::shared_ptr<State> m_state;
    CKernelHandle m_thread;
};

using gxpipe::PipeExists;

// True when the engine's window shows within timeoutMs.
bool WaitEngineWindow(DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (EngineWindowShown()) return true;
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(kWindowPollMs);
    }
}

const wchar_t kWindowRule[] =
    L"the engine shows no window titled \".galvx Client\" or \".galvx Client [Hidden]\"; in forked mode that "
    L"window is the sign of a running client: a launch waits for it, and a second host process on the pipe "
    L"joins the running client only by it";
const wchar_t kWindowFix[] =
    L"use an engine that shows its window while it runs (the kit's test engine does with "
    L"GXTEST_ENGINE_WINDOW=plain), or run the bridge in the host process: ";

// GXClientEntry overran the doctor's time-out: what can be seen from here.
void EntryOverran(const DoctorOptions& o, bool forked, std::wstring* text, std::wstring* fix) {
    *text += L"GXClientEntry has not returned within " + std::to_wstring(o.timeoutMs) + L" ms";
    if (forked && PipeExists(o.pipe) && !EngineWindowShown()) {
        *text += std::wstring(L": the forked client's pipe listens, but ") + kWindowRule;
        *fix = kWindowFix + RegDelete(L"ClientMode");
    } else if (forked) {
        *text += L": the forked client's pipe does not listen yet";
        *fix = LogFix();
    } else {
        *text += L": the engine or the pipe server is slow to start (the DLL waits up to 10 s for each)";
        *fix = L"run the doctor with --timeout 25000; " + LogFix();
    }
    // The stop would wait for the entry; the process's end releases a child.
    *text += L"; GXClientStop not called while GXClientEntry runs";
}

// GXClientEntry on a scratch pipe, connect, SYNC and its acknowledgement,
// GXClientStop: the whole life of a bridge, as a host drives it. Every wait
// is bounded by --timeout.
void TrialPipe(const BridgeDll& dll, const DoctorOptions& o, bool forked, bool canStart, bool engineUsable,
               CReport* report) {
    const wchar_t* topic = L"trial pipe";
    std::wstring skip = WhyNoTrial(dll, forked, canStart, engineUsable);
    if (!skip.empty()) {
        report->Line(Verdict::Skip, topic, skip);
        return;
    }
    std::wstring text = o.pipe + (forked ? L" (forked): " : L": ");
    std::wstring fix;
    CTrialBridge bridge(dll, o.pipe);
    ExportCall entry = {};
    if (!bridge.Started()) {
        report->Line(Verdict::Fail, topic, text + L"no thread for the trial: " + ErrorText(GetLastError()),
                     L"free memory or handles in this session and run the doctor again");
        return;
    }
    if (!bridge.WaitEntry(o.timeoutMs, &entry)) {
        EntryOverran(o, forked, &text, &fix);
        report->Line(Verdict::Fail, topic, text, fix);
        return;
    }
    text += CallText(L"GXClientEntry", entry);
    bool ok = entry.result != FALSE;
    if (ok && forked && !WaitEngineWindow(o.timeoutMs)) {
        text += std::wstring(L": the forked client runs, but ") + kWindowRule;
        fix = kWindowFix + RegDelete(L"ClientMode");
        ok = false;
    }
    if (entry.result != FALSE) {
        if (!ExchangeSync(o, &text)) {
            if (fix.empty()) fix = LogFix();
            ok = false;
        }
    } else {
        EntryFailure why = WhyEntryFailed(entry.error, forked);
        if (!why.why.empty()) text += L": " + why.why;
        fix = why.fix;
    }
    // A failed entry undoes nothing: the stop cleans up whatever it left.
    ExportCall stop = {};
    if (!bridge.Stop(o.timeoutMs, &stop)) {
        text += L"; GXClientStop has not returned within " + std::to_wstring(o.timeoutMs) + L" ms";
        if (fix.empty()) fix = L"run the doctor with --timeout 25000 (the DLL waits up to 10 s per thread); " + LogFix();
        ok = false;
    } else {
        text += L"; " + CallText(L"GXClientStop", stop);
        if (!stop.result) {
            if (fix.empty()) fix = LogFix();
            ok = false;
        }
    }
    report->Line(ok ? Verdict::Ok : Verdict::Fail, topic, text, fix);
}

void DoctorUsage(FILE* to) {
    fwprintf(to, L"usage: gxhost doctor [--dll DIR] [--pipe PATH] [--timeout MS]\n"
                 L"  --dll DIR      the folder of GXClnRD.dll (default: gxhost's own folder)\n"
                 L"  --pipe PATH    the trial pipe (default \\\\.\\pipe\\gxdoctor.<pid>)\n"
                 L"  --timeout MS   limit of each wait of the trial: GXClientEntry, the pipe, the SYNC answer,\n"
                 L"                 the engine's window, GXClientStop (default 10000)\n");
}

// kOk to go on, or the exit code; `done` is set after --help.
int ParseDoctorArgs(int argc, wchar_t** argv, DoctorOptions* o, bool* done) {
    *done = false;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        // Null for the last argument. An option that needs a value then matches none of the
        // branches and is reported as incomplete by the last one.
        const wchar_t* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == L"--dll" && v) {
            o->dllDir = v;
            ++i;
        } else if (a == L"--pipe" && v) {
            o->pipe = v;
            ++i;
            // Checked while parsing, so a wrong form ends the run as a usage error and does not
            // turn up later as a failed trial.
            if (!IsPipePath(o->pipe)) return Fail(kUsage, L"--pipe takes a pipe path %ls, not '%ls'", kPipePathForm, v);
        } else if (a == L"--timeout" && v) {
            ++i;
            // Zero is refused along with anything above kMaxWaitMs, so the waits always have a
            // limit and always have some time.
            if (!ParseNumber(v, 1, kMaxWaitMs, &o->timeoutMs))
                return Fail(kUsage, L"--timeout takes milliseconds 1..%lu, not '%ls'", kMaxWaitMs, v);
        } else if (a == L"-h" || a == L"--help") {
            DoctorUsage(stdout);
            *done = true;
            return kOk;
        } else {
            DoctorUsage(stderr);
            return Fail(kUsage, L"unknown or incomplete option '%ls'", a.c_str());
        }
    }
    // Defaults are filled in after the loop, so an option given with an empty folder name also
    // ends up with gxhost's own folder.
    if (o->dllDir.empty()) o->dllDir = OwnFolder();
    // The process id keeps two doctors running at the same time from using the same pipe.
    if (o->pipe.empty()) o->pipe = L"\\\\.\\pipe\\gxdoctor." + std::to_wstring(GetCurrentProcessId());
    return kOk;
}

}  // namespace

int Doctor(int argc, wchar_t** argv) {
    DoctorOptions o;
    bool done = false;
    int rc = ParseDoctorArgs(argc, argv, &o, &done);
    if (rc != kOk || done) return rc;

    CReport report;
    BridgeDll dll = CheckDll(o, &report);
    CheckRegistry(&report);
    CheckLog(&report);
    // The mode and the subfolder exactly as the DLL decides them.
    const bool forked = ReadClientMode();
    const bool wow64 = ReadClientWOW64();
    CheckClientMode(forked, &report);
    std::wstring forkedDll = dll.module ? ForkedDllPath(dll, wow64) : dll.path;
    bool canStart = CheckClientWOW64(forked, wow64, forkedDll, &report);
    canStart = CheckRundll(forked, forkedDll, o.pipe, &report) && canStart;
    const bool engineUsable = CheckEngine(dll, &report);
    TrialPipe(dll, o, forked, canStart, engineUsable, &report);
    return report.Finish();
}

}  // namespace gxhost
