// Pieces the host tool's commands share: exit codes, error lines, option
// values, pipe paths, files, version resources and the debug log's settings
// as the DLL reads them. The pipe client is tools/HostPipe.h.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "system/WinHandle.h"

namespace gxhost {

// Exit codes, one per kind of failure.
enum Exit {
    kOk = 0,
    kProblem = 1,  // doctor: at least one FAIL line
    kUsage = 2,
    kNoDll = 3,
    kEntryFailed = 4,
    kPipeFailed = 5,
    kIoFailed = 6,
    kBadReply = 7,
    kStopFailed = 8,
    kInputFailed = 9,
};

// Limits of the millisecond options.
constexpr DWORD kMaxWaitMs = 600000;  // 10 minutes
constexpr DWORD kDefaultTimeoutMs = 10000;

// "gxhost: error: <text>" on stderr; returns code.
int Fail(int code, const wchar_t* fmt, ...);
// "error N (system text)".
std::wstring ErrorText(DWORD err);
// "48 65 6c": each byte as two hex digits, one blank between.
std::wstring Hex(const unsigned char* data, size_t size);

// A decimal number of digits only, within [lo, hi]. Anything else (a sign,
// blanks, an overflow) is refused.
bool ParseNumber(const wchar_t* text, DWORD lo, DWORD hi, DWORD* out);

// The bridge serves local pipes only, and its forked mode derives mutex names
// from the text behind "\\.\pipe\" (exactly so, in lower case): a pipe path is
// that prefix and a name of 1 to 247 characters without a backslash.
bool IsPipePath(const std::wstring& path);
extern const wchar_t kPipePathForm[];  // the form, for messages

bool ReadWholeFile(const std::wstring& path, std::vector<unsigned char>* out, DWORD* err);
// The folder part of a path (before its last backslash or slash), "" if none.
std::wstring FolderOf(const std::wstring& path);
bool FolderExists(const std::wstring& folder);
// True when a file can be created in the folder (a scratch file, removed).
bool FolderWritable(const std::wstring& folder, DWORD* err);
// The path of this program, and its folder without a trailing backslash.
std::wstring OwnPath();
std::wstring OwnFolder();

// The strings of a binary's version resource (first translation).
struct VersionInfo {
    bool present = false;
    std::wstring productVersion;
    std::wstring fileVersion;
    std::wstring description;
    std::wstring company;
};
VersionInfo ReadVersionInfo(const std::wstring& path);

// The machine a PE file is built for: "x64", "x86", "arm64", "" if unknown.
std::wstring PeMachine(const std::wstring& path);
// The names a 64-bit PE file exports, read from the file (nothing of it runs);
// false when the file is not such a PE file. A file without an export table
// has no names.
bool PeExportNames(const std::wstring& path, std::vector<std::string>* names);

// "48 65 6c 6c 6f  |Hello|" for the first `max` bytes, " ..." when cut.
std::wstring HexAndText(const unsigned char* data, size_t size, size_t max);

// The debug log's settings, read by the DLL's own log code (CDbgLog::Init)
// from the 64-bit view of HKLM\Software\Galvex\GXClnRD.
struct LogSettings {
    bool keyExists = false;
    bool levelPresent = false;
    DWORD levelType = 0;
    DWORD levelValue = 0;  // the stored number, when it is a REG_DWORD
    bool filePresent = false;
    DWORD fileType = 0;
    DWORD fileBytes = 0;
    DWORD settings = 0;    // the settings word: DebugLevel, plus DBG_NOFILE when DebugFile is unusable
    std::wstring file;     // DebugFile as the log uses it; "" when unusable
};
LogSettings ReadLogSettings();
const wchar_t* LogKeyPath();

// The name of a registry type ("REG_DWORD", ...).
std::wstring RegTypeName(DWORD type);

// GXClnRD.dll loaded into this process with the two exports a host calls.
// The tool never unloads it: the bridge's threads and, in forked mode, the
// hold on the child may outlive the stop, so the module stays until the
// process ends, as it does in a host.
extern const wchar_t kBridgeDllName[];  // "GXClnRD.dll"
typedef BOOL(WINAPI* PFN_BRIDGE_EXPORT)(LPCWSTR);
struct BridgeDll {
    std::wstring path;
    HMODULE module = nullptr;
    PFN_BRIDGE_EXPORT entry = nullptr;  // GXClientEntry
    PFN_BRIDGE_EXPORT stop = nullptr;   // GXClientStop
};
enum class BridgeLoad { Loaded, NotLoadable, NoExports };
// Loads dll->path and binds both exports; NotLoadable keeps LoadLibrary's
// last error.
BridgeLoad LoadBridgeDll(BridgeDll* dll);

// One call of GXClientEntry or GXClientStop: its result and the last error it
// left (cleared before the call).
struct ExportCall {
    BOOL result;
    DWORD error;
};
ExportCall CallExport(PFN_BRIDGE_EXPORT fn, const std::wstring& pipe);

double Seconds(LARGE_INTEGER a, LARGE_INTEGER b);
LARGE_INTEGER Now();

// The commands besides the print job.
int Doctor(int argc, wchar_t** argv);
int Decode(int argc, wchar_t** argv);

}  // namespace gxhost
