// Helpers of the pipe-server tests: a host-side pipe client with bounded
// waits, the bridge DLL loaded for real, the test engines, and the messages a
// log file has received since a mark.
#pragma once

#include <windows.h>
#include <string>
#include <vector>

#include "tests/common/TestUtil.h"

namespace srvtest {

// Waits are bounded everywhere; this is the default for one step.
constexpr DWORD kStepMs = 5000;

// The host's end of the pipe (overlapped, so that reads and writes can be
// bounded and cancelled).
class PipeClient {
public:
    PipeClient() = default;
    ~PipeClient() { Close(); }
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;

    // Opens the pipe, retrying while it does not exist yet or is busy.
    // Leaves the last CreateFileW error in LastError() on failure.
    bool Connect(const std::wstring& pipe, DWORD timeoutMs = kStepMs);
    bool Write(const std::vector<unsigned char>& bytes, DWORD timeoutMs = kStepMs);
    // Reads whatever arrives first (at most max bytes); empty on time-out or error.
    std::vector<unsigned char> ReadSome(DWORD timeoutMs = kStepMs, DWORD max = 65536);
    // Reads exactly n bytes or fails.
    bool ReadExactly(DWORD n, std::vector<unsigned char>& out, DWORD timeoutMs = kStepMs);
    // Sends OPEN + SYNC (01 80 80 80) and expects the acknowledgement 0x52.
    bool SyncRoundTrip(DWORD timeoutMs = kStepMs);
    // True when the server end has gone (a read reports a broken or closed pipe).
    bool WaitBroken(DWORD timeoutMs = kStepMs);
    void Close();
    HANDLE Handle() const { return m_h; }
    DWORD LastError() const { return m_dwError; }

private:
    HANDLE m_h = INVALID_HANDLE_VALUE;
    DWORD m_dwError = 0;
};

// Tries once to open the pipe as a client; returns the error (0: opened, and
// closed again at once).
DWORD ProbePipe(const std::wstring& pipe);

// Folder layout of the build tree.
std::wstring BinDir();            // build/bin: GXClnRD.dll and the test engine
std::wstring ServerTestDir();     // build/bin/server: these tests, no GXClnt.dll
std::wstring VariantEngine(const wchar_t* variant);  // server/<variant>/GXClnt.dll

bool CopyInto(const std::wstring& file, const std::wstring& dir);

// GXClnRD.dll loaded with LoadLibraryW from a folder, its two exports bound.
class BridgeDll {
public:
    typedef BOOL(WINAPI* PFN)(LPCWSTR);
    explicit BridgeDll(const std::wstring& dir);
    ~BridgeDll();
    BridgeDll(const BridgeDll&) = delete;
    BridgeDll& operator=(const BridgeDll&) = delete;
    bool Loaded() const { return m_h && m_pfEntry && m_pfStop; }
    // Result and last error of one call.
    struct Outcome {
        BOOL result;
        DWORD error;
    };
    Outcome Entry(const std::wstring& pipe);
    Outcome Stop(const std::wstring& pipe);
    HMODULE Module() const { return m_h; }

private:
    HMODULE m_h = nullptr;
    PFN m_pfEntry = nullptr;
    PFN m_pfStop = nullptr;
};

// Messages (the text after "GXClnRD:<line> ") of the lines written to a log
// file from byte offset `from` on.
std::vector<std::string> LogMessagesSince(const std::wstring& file, size_t from);
size_t FileSizeOf(const std::wstring& file);
bool Contains(const std::vector<std::string>& msgs, const std::string& text);

using gxtest::ScopedEnv;


// Current directory changed for the life of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::wstring& dir);
    ~ScopedCwd();

private:
    std::wstring m_old;
};

bool RunningUnderWine();

}  // namespace srvtest
