// gxhost: plays the desktop client's host for GXClnRD.dll. It loads the DLL
// from a folder, calls GXClientEntry, connects to the pipe as its client,
// sends a print job (OPEN, the file as data frames, CLOSE, optionally SYNC)
// or replays a raw channel capture, shows what comes back, and calls
// GXClientStop. With --attach it only connects to a bridge that another
// process runs. `gxhost doctor` checks a set-up, `gxhost decode` prints a
// channel capture as the bridge reads it. See docs/host-tool.md.
#include <windows.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/ChannelWire.h"
#include "log/DbgLog.h"
#include "log/Sync.h"
#include "system/WinHandle.h"
#include "tools/Capture.h"
#include "tools/HostCommon.h"
#include "tools/HostPipe.h"

using namespace gxhost;

namespace {

constexpr DWORD kReplayChunk = 65536;          // bytes of a capture per write
constexpr DWORD kReadChunk = 65536;            // bytes per read of the replies
constexpr DWORD kQuietBeforeSyncMs = 100;      // replies settle this long before the SYNC
constexpr DWORD kAcknowledgePollMs = 50;       // how often the SYNC's answer is looked for
constexpr DWORD kReaderStopWaitMs = 5000;

struct Options {
    std::wstring file;
    std::wstring dllDir;
    std::wstring pipe;
    std::wstring repliesFile;
    std::wstring recordFile;
    std::wstring debugLog;
    DWORD frame = kMaxFramePayload;
    DWORD lingerMs = 500;
    DWORD timeoutMs = kDefaultTimeoutMs;
    bool attach = false;
    bool replay = false;
    bool sync = false;
    bool progress = true;
};

void Usage(FILE* to) {
    fwprintf(to,
             L"usage: gxhost [options] FILE        play a print job (or a capture, --replay) through the bridge\n"
             L"       gxhost doctor [--dll DIR] [--pipe PATH] [--timeout MS]\n"
             L"                                    check the set-up: one verdict per line, exit 1 on a problem\n"
             L"       gxhost decode [--no-startup] FILE\n"
             L"                                    print a channel capture (or a --record recording) as the\n"
             L"                                    bridge reads it, exit 1 when it holds errors\n"
             L"       gxhost --version | --help\n"
             L"options of a print job:\n"
             L"  --dll DIR        load DIR\\GXClnRD.dll (default: gxhost's own folder)\n"
             L"  --attach         connect to a bridge another process runs: no load, entry or stop\n"
             L"  --pipe PATH      pipe path \\\\.\\pipe\\NAME (default \\\\.\\pipe\\gxhost.<pid>)\n"
             L"  --frame N        payload bytes per data frame, 1..32767 (default 32767)\n"
             L"  --replay         FILE is a raw channel capture (framed bytes): send it as it is\n"
             L"  --sync           after CLOSE send SYNC and expect the acknowledgement 0x52\n"
             L"  --linger MS      wait this long for engine replies before CLOSE, 0..600000 (default 500)\n"
             L"  --timeout MS     limit of each wait for the pipe or a reply, 1..600000 (default 10000)\n"
             L"  --replies FILE   write the bytes received to FILE\n"
             L"  --record FILE    record the channel, both directions with times, for gxhost decode\n"
             L"  --debug-log PATH turn the bridge's debug log on into PATH (HKLM DebugLevel=1,\n"
             L"                   DebugFile=PATH) for this run; the values are put back afterwards\n"
             L"  --no-progress    no progress bar on stderr\n");
}

int ShowVersion() {
    VersionInfo v = ReadVersionInfo(OwnPath());
    if (v.present)
        wprintf(L"gxhost %ls\n", v.productVersion.c_str());
    else
        wprintf(L"gxhost (no version resource)\n");
    fflush(stdout);
    return kOk;
}

// A millisecond or count option within its range, or a usage error.
bool TakeNumber(const wchar_t* option, const wchar_t* v, DWORD lo, DWORD hi, const wchar_t* unit, DWORD* out) {
    if (ParseNumber(v, lo, hi, out)) return true;
    Fail(kUsage, L"%ls takes %ls%lu..%lu, not '%ls'", option, unit, lo, hi, v);
    return false;
}

// The options that make sense only together, and a --debug-log path the
// DLL would take; kOk or the exit code.
int CheckCombination(const Options& o) {
    if (o.attach && o.pipe.empty()) return Fail(kUsage, L"--attach needs --pipe PATH");
    if (o.attach && !o.debugLog.empty()) return Fail(kUsage, L"--debug-log needs the DLL loaded here, not --attach");
    if (o.debugLog.empty()) return kOk;
    // The DLL takes a path of at most 259 characters, and writes nothing
    // into a folder that does not exist.
    if (o.debugLog.size() >= MAX_PATH)
        return Fail(kUsage, L"--debug-log takes a path of at most %d characters", MAX_PATH - 1);
    std::wstring folder = FolderOf(o.debugLog);
    if (!folder.empty() && !FolderExists(folder))
        return Fail(kUsage, L"the folder %ls of --debug-log does not exist: the DLL would write no log",
                    folder.c_str());
    return kOk;
}

// kOk to go on; anything else is the exit code. `done` is set when the
// command line asked for help or the version, which end the run with 0.
int ParseArgs(int argc, wchar_t** argv, Options* o, bool* done) {
    *done = false;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        auto value = [&](const wchar_t** v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        const wchar_t* v = nullptr;
        if (a == L"--dll" && value(&v)) {
            o->dllDir = v;
        } else if (a == L"--attach") {
            o->attach = true;
        } else if (a == L"--pipe" && value(&v)) {
            o->pipe = v;
            if (!IsPipePath(o->pipe)) return Fail(kUsage, L"--pipe takes a pipe path %ls, not '%ls'", kPipePathForm, v);
        } else if (a == L"--frame" && value(&v)) {
            if (!TakeNumber(L"--frame", v, 1, kMaxFramePayload, L"", &o->frame)) return kUsage;
        } else if (a == L"--replay") {
            o->replay = true;
        } else if (a == L"--sync") {
            o->sync = true;
        } else if (a == L"--linger" && value(&v)) {
            if (!TakeNumber(L"--linger", v, 0, kMaxWaitMs, L"milliseconds ", &o->lingerMs)) return kUsage;
        } else if (a == L"--timeout" && value(&v)) {
            if (!TakeNumber(L"--timeout", v, 1, kMaxWaitMs, L"milliseconds ", &o->timeoutMs)) return kUsage;
        } else if (a == L"--replies" && value(&v)) {
            o->repliesFile = v;
        } else if (a == L"--record" && value(&v)) {
            o->recordFile = v;
        } else if (a == L"--debug-log" && value(&v)) {
            o->debugLog = v;
        } else if (a == L"--no-progress") {
            o->progress = false;
        } else if (a == L"-h" || a == L"--help") {
            Usage(stdout);
            fflush(stdout);
            *done = true;
            return kOk;
        } else if (a == L"--version") {
            *done = true;
            return ShowVersion();
        } else if (!a.empty() && a[0] != L'-' && o->file.empty()) {
            o->file = a;
        } else {
            Usage(stderr);
            return Fail(kUsage, L"unknown or incomplete option '%ls'", a.c_str());
        }
    }
    if (o->file.empty()) {
        Usage(stderr);
        return Fail(kUsage, L"no input file");
    }
    int rc = CheckCombination(*o);
    if (rc != kOk) return rc;
    if (o->pipe.empty()) o->pipe = L"\\\\.\\pipe\\gxhost." + std::to_wstring(GetCurrentProcessId());
    if (o->dllDir.empty()) o->dllDir = OwnFolder();
    return kOk;
}

std::wstring Mib(double bytes) {
    wchar_t b[64];
    if (bytes >= 1024.0 * 1024.0)
        swprintf(b, 64, L"%.2f MiB", bytes / (1024.0 * 1024.0));
    else if (bytes >= 1024.0)
        swprintf(b, 64, L"%.1f KiB", bytes / 1024.0);
    else
        swprintf(b, 64, L"%.0f B", bytes);
    return b;
}

// Collects everything the bridge writes into the pipe, on a thread of its
// own, until the pipe breaks or Stop ends it.
class CReplyReader {
public:
    CReplyReader(gxpipe::CHostPipe* pipe, CChannelRecorder* recorder)
        : m_pipe(pipe), m_recorder(recorder), m_stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          m_arrived(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}  // auto-reset, set on every arrival
    CReplyReader(const CReplyReader&) = delete;
    CReplyReader& operator=(const CReplyReader&) = delete;
    ~CReplyReader() {
        if (m_thread.IsValid()) Stop();
    }

    void Start() { m_thread.Attach(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Main, this, 0, nullptr))); }

    // Ends the reading: the thread cancels its read and is given
    // kReaderStopWaitMs to return.
    void Stop() {
        SetEvent(m_stop.Get());
        WaitForSingleObject(m_thread.Get(), kReaderStopWaitMs);
        m_thread.Release();
    }

    size_t Count() {
        m_lock.Lock();
        size_t n = m_bytes.size();
        m_lock.Unlock();
        return n;
    }

    // How reading ended: 0 while it goes on, or when Stop ended it.
    DWORD Error() const { return m_error; }
    // Everything received; complete once Stop has returned.
    const std::vector<unsigned char>& Bytes() const { return m_bytes; }

    // Waits until no new byte has come for quietMs (or limitMs passed).
    void WaitQuiet(DWORD quietMs, DWORD limitMs) {
        DWORD start = GetTickCount();
        while (GetTickCount() - start < limitMs) {
            if (WaitForSingleObject(m_arrived.Get(), quietMs) == WAIT_TIMEOUT) return;
            if (m_error) return;
        }
    }

    // Looks for the SYNC acknowledgement among the bytes from `from` on,
    // for at most limitMs; `other` tells whether other bytes came first.
    bool AwaitAcknowledge(size_t from, DWORD limitMs, bool* other) {
        bool acked = false;
        *other = false;
        DWORD start = GetTickCount();
        while (!acked && GetTickCount() - start < limitMs && !m_error) {
            WaitForSingleObject(m_arrived.Get(), kAcknowledgePollMs);
            m_lock.Lock();
            for (size_t i = from; i < m_bytes.size() && !acked; ++i) {
                if (m_bytes[i] == kSyncAcknowledge) acked = true; else *other = true;
            }
            m_lock.Unlock();
        }
        return acked;
    }

private:
    static unsigned __stdcall Main(void* self) {
        static_cast<CReplyReader*>(self)->ReadUntilEnd();
        return 0;
    }

    void ReadUntilEnd() {
        unsigned char buf[kReadChunk];
        for (;;) {
            DWORD n = 0;
            gxpipe::IoEnd end = m_pipe->ReadSome(buf, sizeof buf, INFINITE, &n, m_stop.Get());
            if (end == gxpipe::IoEnd::Cut) {
                Append(buf, n);  // a read cancelled late keeps its bytes
                return;
            }
            if (end == gxpipe::IoEnd::Failed) {
                m_error = GetLastError();
                SetEvent(m_arrived.Get());
                return;
            }
            Append(buf, n);
            SetEvent(m_arrived.Get());
        }
    }

    void Append(const unsigned char* data, DWORD n) {
        if (m_recorder) m_recorder->Add(Direction::ToHost, data, n);
        m_lock.Lock();
        m_bytes.insert(m_bytes.end(), data, data + n);
        m_lock.Unlock();
    }

    gxpipe::CHostPipe* m_pipe;  // the client, which outlives the reader thread; it reads while the job is written
    CChannelRecorder* m_recorder;  // null without --record
    CKernelHandle m_stop;
    CKernelHandle m_arrived;
    CKernelHandle m_thread;
    CSync m_lock;
    std::vector<unsigned char> m_bytes;
    DWORD m_error = 0;
};

class Progress {
public:
    Progress(bool enabled, size_t total) : m_enabled(enabled), m_total(total), m_start(Now()), m_shown(false) {}
    void Update(size_t done, bool final = false) {
        if (!m_enabled) return;
        double t = Seconds(m_start, Now());
        if (!m_shown && (t < 1.0 || final)) return;  // only jobs that take longer than a second
        if (!final && m_shown && t - m_last < 0.2) return;
        m_shown = true;
        m_last = t;
        int width = 30;
        int filled = m_total ? static_cast<int>(width * static_cast<double>(done) / m_total) : width;
        std::wstring bar(filled, L'#');
        bar.resize(width, L'.');
        fwprintf(stderr, L"\r[%ls] %3d%% %ls of %ls, %ls/s ", bar.c_str(),
                 m_total ? static_cast<int>(100.0 * done / m_total) : 100, Mib(static_cast<double>(done)).c_str(),
                 Mib(static_cast<double>(m_total)).c_str(), Mib(t > 0 ? done / t : 0).c_str());
        if (final) fwprintf(stderr, L"\n");
        fflush(stderr);
    }

private:
    bool m_enabled;
    size_t m_total;
    LARGE_INTEGER m_start;
    bool m_shown;
    double m_last = 0;
};

// The debug log as the DLL's log code reads the settings: off, without a
// file, with a file whose folder is missing (nothing is written), or where
// its file is.
void ShowDebugLog() {
    LogSettings s = ReadLogSettings();
    if (!s.keyExists) {
        wprintf(L"gxhost: debug log: off (no HKLM\\%ls key)\n", LogKeyPath());
        return;
    }
    if (s.settings == 0) {
        wprintf(L"gxhost: debug log: off (DebugLevel is 0 or absent)\n");
        return;
    }
    if (s.file.empty()) {
        wprintf(L"gxhost: debug log: DebugLevel 0x%lx, no usable DebugFile (no file output)\n", s.settings);
        return;
    }
    std::wstring folder = FolderOf(s.file);
    if (!folder.empty() && !FolderExists(folder)) {
        wprintf(L"gxhost: debug log: none: DebugLevel 0x%lx, but the folder %ls of DebugFile %ls does not exist "
                L"(no file is written)\n", s.settings, folder.c_str(), s.file.c_str());
        return;
    }
    bool written = GetFileAttributesW(s.file.c_str()) != INVALID_FILE_ATTRIBUTES;
    wprintf(L"gxhost: debug log: %ls (DebugLevel 0x%lx%ls)\n", s.file.c_str(), s.settings,
            written ? L"" : L", no line written yet");
}

// --debug-log: sets DebugLevel=1 and DebugFile for the run and puts back
// afterwards what was there before, each value's absence and the key's own
// absence included.
class CDebugLogOverride {
public:
    CDebugLogOverride() = default;
    CDebugLogOverride(const CDebugLogOverride&) = delete;
    CDebugLogOverride& operator=(const CDebugLogOverride&) = delete;
    ~CDebugLogOverride() { Restore(); }

    bool Apply(const std::wstring& path) {
        // Creating the key may create its parent too; both go again afterwards.
        m_strParent = FolderOf(LogKeyPath());
        {
            CRegKeyHandle parent;
            m_bCreatedParent =
                RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_strParent.c_str(), 0, KEY_READ, parent.Receive()) != ERROR_SUCCESS;
        }
        CRegKeyHandle k;
        DWORD disposition = 0;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, LogKeyPath(), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                            k.Receive(), &disposition) != ERROR_SUCCESS)
            return false;
        m_bCreatedKey = disposition == REG_CREATED_NEW_KEY;
        Save(k.Get(), L"DebugLevel", &m_Level);
        Save(k.Get(), L"DebugFile", &m_File);
        m_bApplied = true;
        DWORD one = 1;
        return RegSetValueExW(k.Get(), L"DebugLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one) ==
                   ERROR_SUCCESS &&
               RegSetValueExW(k.Get(), L"DebugFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                              static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }

    void Restore() {
        if (!m_bApplied) return;
        m_bApplied = false;
        if (PutBack())
            wprintf(L"gxhost: debug log values put back as they were\n");
        else
            fwprintf(stderr, L"gxhost: warning: could not put back DebugLevel and DebugFile under HKLM\\%ls\n",
                     LogKeyPath());
        fflush(stdout);
    }

private:
    struct Saved {
        bool present = false;
        DWORD type = 0;
        std::vector<BYTE> data;
    };

    // The saved values back in the key, and the key gone again when this
    // run created it.
    bool PutBack() {
        bool empty = false;
        {
            CRegKeyHandle k;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, LogKeyPath(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, k.Receive()) !=
                ERROR_SUCCESS)
                return false;
            if (!Put(k.Get(), L"DebugLevel", m_Level) || !Put(k.Get(), L"DebugFile", m_File)) return false;
            empty = IsEmpty(k.Get());
        }
        // A key this run created goes again, unless someone else has put
        // something into it meanwhile.
        if (!m_bCreatedKey || !empty) return true;
        if (RegDeleteKeyW(HKEY_LOCAL_MACHINE, LogKeyPath()) != ERROR_SUCCESS) return false;
        if (m_bCreatedParent) RegDeleteKeyW(HKEY_LOCAL_MACHINE, m_strParent.c_str());  // fails unless empty
        return true;
    }

    static bool IsEmpty(HKEY k) {
        DWORD subkeys = 1, values = 1;
        return RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                                nullptr, nullptr) == ERROR_SUCCESS &&
               subkeys == 0 && values == 0;
    }

    static void Save(HKEY k, const wchar_t* name, Saved* s) {
        DWORD type = 0, cb = 0;
        if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &cb) != ERROR_SUCCESS) return;
        s->data.resize(cb);
        if (RegQueryValueExW(k, name, nullptr, &type, s->data.empty() ? nullptr : s->data.data(), &cb) !=
            ERROR_SUCCESS)
            return;
        s->data.resize(cb);
        s->type = type;
        s->present = true;
    }

    static bool Put(HKEY k, const wchar_t* name, const Saved& s) {
        if (!s.present) {
            LONG rc = RegDeleteValueW(k, name);
            return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
        }
        return RegSetValueExW(k, name, 0, s.type, s.data.empty() ? nullptr : s.data.data(),
                              static_cast<DWORD>(s.data.size())) == ERROR_SUCCESS;
    }

    bool m_bApplied = false;
    bool m_bCreatedKey = false;
    bool m_bCreatedParent = false;
    std::wstring m_strParent;
    Saved m_Level;
    Saved m_File;
};

// The file that receives the replies, created before the job so that a path
// that cannot be written is reported before anything is sent.
class CRepliesFile {
public:
    bool Create(const std::wstring& path, DWORD* err) {
        m_file.Attach(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        *err = m_file.IsValid() ? 0 : GetLastError();
        return m_file.IsValid();
    }
    bool IsOpen() const { return m_file.IsValid(); }
    bool Write(const std::vector<unsigned char>& bytes) {
        DWORD n = 0;
        return bytes.empty() || (WriteFile(m_file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) &&
                                 n == bytes.size());
    }

private:
    CKernelHandle m_file;
};

// ---- A print job, phase by phase -----------------------------------------------

// The job's bytes, and the replies file opened when one is asked for.
int ReadInputs(const Options& o, std::vector<unsigned char>* job, CRepliesFile* replies) {
    DWORD err = 0;
    if (!ReadWholeFile(o.file, job, &err))
        return Fail(kInputFailed, L"cannot read %ls: %ls", o.file.c_str(), ErrorText(err).c_str());
    if (!o.repliesFile.empty() && !replies->Create(o.repliesFile, &err))
        return Fail(kIoFailed, L"cannot write --replies file %ls: %ls", o.repliesFile.c_str(), ErrorText(err).c_str());
    // The recording is written at the end; a path that cannot take it is
    // refused before anything is sent.
    if (!o.recordFile.empty()) {
        CKernelHandle probe(CreateFileW(o.recordFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        if (!probe.IsValid())
            return Fail(kIoFailed, L"cannot write --record file %ls: %ls", o.recordFile.c_str(),
                        ErrorText(GetLastError()).c_str());
    }
    return kOk;
}

int LoadBridge(const Options& o, BridgeDll* bridge) {
    bridge->path = o.dllDir + L"\\" + kBridgeDllName;
    const wchar_t* dll = bridge->path.c_str();
    if (GetFileAttributesW(dll) == INVALID_FILE_ATTRIBUTES)
        return Fail(kNoDll, L"no GXClnRD.dll in %ls", o.dllDir.c_str());
    switch (LoadBridgeDll(bridge)) {
    case BridgeLoad::NotLoadable: return Fail(kNoDll, L"cannot load %ls: %ls", dll, ErrorText(GetLastError()).c_str());
    case BridgeLoad::NoExports: return Fail(kNoDll, L"%ls lacks GXClientEntry or GXClientStop", dll);
    case BridgeLoad::Loaded: break;
    }
    wprintf(L"gxhost: bridge %ls\n", dll);
    return kOk;
}

int CallEntry(const Options& o, const BridgeDll& bridge) {
    ExportCall entry = CallExport(bridge.entry, o.pipe);
    wprintf(L"gxhost: GXClientEntry(%ls) = %d, last error %lu\n", o.pipe.c_str(), entry.result, entry.error);
    fflush(stdout);
    if (entry.result) return kOk;
    ShowDebugLog();
    return Fail(kEntryFailed, L"GXClientEntry failed: %ls", ErrorText(entry.error).c_str());
}

// The debug-log values for the run, the DLL loaded and GXClientEntry called.
int StartBridge(const Options& o, CDebugLogOverride* debugLog, BridgeDll* bridge) {
    if (!o.debugLog.empty() && !debugLog->Apply(o.debugLog))
        return Fail(kUsage, L"cannot set the debug log values under HKLM\\%ls", LogKeyPath());
    int rc = LoadBridge(o, bridge);
    return rc != kOk ? rc : CallEntry(o, *bridge);
}

// The pipe opened as its client. A bridge started here is stopped again when
// that fails.
int ConnectToBridge(const Options& o, const BridgeDll& bridge, gxpipe::CHostPipe* pipe) {
    if (pipe->Connect(o.pipe, o.timeoutMs, gxpipe::ConnectRetry::BusyOrMissing)) {
        wprintf(L"gxhost: connected to %ls as its client\n", o.pipe.c_str());
        fflush(stdout);
        return kOk;
    }
    const DWORD err = GetLastError();
    if (bridge.stop) bridge.stop(o.pipe.c_str());
    if (err == ERROR_PIPE_BUSY)
        return Fail(kPipeFailed, L"pipe %ls is busy: another host is connected", o.pipe.c_str());
    if (err == ERROR_FILE_NOT_FOUND)
        return Fail(kPipeFailed, L"no pipe %ls: no bridge serves it", o.pipe.c_str());
    return Fail(kPipeFailed, L"cannot connect to %ls: %ls", o.pipe.c_str(), ErrorText(err).c_str());
}

// What the sending counted, when its phases ended, and the exit code so far.
struct Transfer {
    size_t sent = 0;    // bytes of the file written
    size_t frames = 0;  // data frames written
    LARGE_INTEGER start = {}, dataDone = {}, syncDone = {};
    double syncMs = -1;  // how long the SYNC's answer took; below 0 when there was none
    int code = kOk;
};

// Writes into the pipe; the first failed write decides the exit code.
class CChannelWriter {
public:
    CChannelWriter(gxpipe::CHostPipe* pipe, DWORD timeoutMs, Transfer* t, CChannelRecorder* recorder)
        : m_pipe(pipe), m_timeoutMs(timeoutMs), m_t(t), m_recorder(recorder) {}
    bool Send(const unsigned char* p, DWORD n) {
        if (m_pipe->Write(p, n, m_timeoutMs)) {
            if (m_recorder) m_recorder->Add(Direction::ToBridge, p, n);
            return true;
        }
        const DWORD err = GetLastError();
        m_t->code = Fail(kIoFailed, L"writing to the pipe failed after %llu bytes: %ls",
                         static_cast<unsigned long long>(m_t->sent), ErrorText(err).c_str());
        return false;
    }

private:
    gxpipe::CHostPipe* m_pipe;
    DWORD m_timeoutMs;
    Transfer* m_t;
    CChannelRecorder* m_recorder;  // null without --record
};

// --replay: the capture as it is, in large pieces.
void SendCapture(const std::vector<unsigned char>& job, CChannelWriter* out, Transfer* t, Progress* progress) {
    for (size_t at = 0; at < job.size();) {
        DWORD n = static_cast<DWORD>(job.size() - at < kReplayChunk ? job.size() - at : kReplayChunk);
        if (!out->Send(job.data() + at, n)) return;
        at += n;
        t->sent = at;
        progress->Update(t->sent);
    }
}

// OPEN, then the file in data frames of up to `payload` bytes each.
void SendFramed(const std::vector<unsigned char>& job, DWORD payload, CChannelWriter* out, Transfer* t,
                Progress* progress) {
    if (!out->Send(kOpenHeader, sizeof kOpenHeader)) return;
    std::vector<unsigned char> frame(kFrameHeaderSize + payload);
    for (size_t at = 0; at < job.size();) {
        DWORD n = static_cast<DWORD>(job.size() - at < payload ? job.size() - at : payload);
        frame[0] = HeaderLowByte(DataHeader(n));
        frame[1] = HeaderHighByte(DataHeader(n));
        memcpy(frame.data() + kFrameHeaderSize, job.data() + at, n);
        if (!out->Send(frame.data(), kFrameHeaderSize + n)) return;
        at += n;
        t->sent = at;
        ++t->frames;
        progress->Update(t->sent);
    }
}

void SendJob(const Options& o, const std::vector<unsigned char>& job, CChannelWriter* out, Transfer* t) {
    Progress progress(o.progress, job.size());
    t->start = Now();
    if (o.replay)
        SendCapture(job, out, t, &progress);
    else
        SendFramed(job, o.frame, out, t, &progress);
    t->dataDone = Now();
    progress.Update(t->sent, true);
}

// Engine replies pass only while the channel is open: they are collected
// before the CLOSE. A replayed capture brings its own.
void CloseChannel(const Options& o, CReplyReader* reader, CChannelWriter* out) {
    reader->WaitQuiet(o.lingerMs, o.timeoutMs);
    if (!o.replay) out->Send(kCloseHeader, sizeof kCloseHeader);
}

// --sync: the SYNC, and its acknowledgement among the replies.
void SyncWithBridge(const Options& o, CReplyReader* reader, CChannelWriter* out, Transfer* t) {
    reader->WaitQuiet(kQuietBeforeSyncMs, o.timeoutMs);
    size_t before = reader->Count();
    // After a replayed capture the bridge may be in its synchronisation
    // state, in which it skips 0x80 bytes: a CLOSE (02 80) ends that state
    // before the SYNC (80 80). After a job the CLOSE has been sent already.
    const unsigned char closeAndSync[2 * kFrameHeaderSize] = {kCloseHeader[0], kCloseHeader[1], kSyncHeader[0],
                                                             kSyncHeader[1]};
    LARGE_INTEGER sentAt = Now();
    if (!(o.replay ? out->Send(closeAndSync, sizeof closeAndSync) : out->Send(kSyncHeader, sizeof kSyncHeader))) return;
    bool other = false;
    bool acked = reader->AwaitAcknowledge(before, o.timeoutMs, &other);
    t->syncDone = Now();
    t->syncMs = Seconds(sentAt, t->syncDone) * 1000.0;
    if (!acked)
        t->code = Fail(kBadReply, L"no SYNC acknowledgement 0x52 within %lu ms%ls", o.timeoutMs,
                       other ? L" (other bytes arrived instead)" : L"");
}

// What was sent and received, and how long it took.
void ShowTransfer(const Options& o, const Transfer& t, const CReplyReader& reader) {
    // Throughput counts the writing of the job only; the wait for engine
    // replies (--linger) and the SYNC come after it and are shown apart.
    double secs = Seconds(t.start, t.dataDone);
    double total = Seconds(t.start, o.sync && t.syncMs >= 0 ? t.syncDone : Now());
    const std::vector<unsigned char>& received = reader.Bytes();
    if (o.replay)
        wprintf(L"gxhost: replayed %ls: %llu bytes of raw channel capture\n", o.file.c_str(),
                static_cast<unsigned long long>(t.sent));
    else
        wprintf(L"gxhost: sent %ls: %llu bytes in %llu data frames of up to %lu bytes (+ OPEN, CLOSE%ls)\n",
                o.file.c_str(), static_cast<unsigned long long>(t.sent), static_cast<unsigned long long>(t.frames),
                o.frame, o.sync ? L", SYNC" : L"");
    wprintf(L"gxhost: time %.3f s to write the job, throughput %ls/s; %.3f s in all with the reply wait%ls\n", secs,
            Mib(secs > 0 ? t.sent / secs : 0).c_str(), total, o.sync ? L" and the SYNC" : L"");
    wprintf(L"gxhost: received %llu bytes\n", static_cast<unsigned long long>(received.size()));
    if (!received.empty()) wprintf(L"gxhost:   %ls\n", HexAndText(received.data(), received.size(), 48).c_str());
    if (t.syncMs >= 0 && t.code == kOk) wprintf(L"gxhost: SYNC acknowledged with 0x52 after %.1f ms\n", t.syncMs);
    if (reader.Error() && reader.Error() != ERROR_OPERATION_ABORTED)
        wprintf(L"gxhost: the pipe closed: %ls\n", ErrorText(reader.Error()).c_str());
}

// GXClientStop; a failed stop is the exit code unless an earlier failure is.
int StopBridge(const Options& o, const BridgeDll& bridge, int code) {
    ExportCall stop = CallExport(bridge.stop, o.pipe);
    wprintf(L"gxhost: GXClientStop(%ls) = %d, last error %lu\n", o.pipe.c_str(), stop.result, stop.error);
    if (!stop.result && code == kOk)
        return Fail(kStopFailed, L"GXClientStop failed: %ls", ErrorText(stop.error).c_str());
    return code;
}

int Run(const Options& o) {
    std::vector<unsigned char> job;
    CRepliesFile replies;
    int rc = ReadInputs(o, &job, &replies);
    if (rc != kOk) return rc;
    // Declared before the bridge, so that the registry is put back after
    // everything else, also after a failed start.
    CDebugLogOverride debugLog;
    BridgeDll bridge;
    if (!o.attach) {
        rc = StartBridge(o, &debugLog, &bridge);
        if (rc != kOk) return rc;
    }
    gxpipe::CHostPipe pipe;
    rc = ConnectToBridge(o, bridge, &pipe);
    if (rc != kOk) return rc;

    // Times of the recording count from the connection.
    std::unique_ptr<CChannelRecorder> recorder(o.recordFile.empty() ? nullptr : new CChannelRecorder);
    CReplyReader reader(&pipe, recorder.get());
    reader.Start();
    Transfer t;
    CChannelWriter out(&pipe, o.timeoutMs, &t, recorder.get());
    SendJob(o, job, &out, &t);
    if (t.code == kOk) CloseChannel(o, &reader, &out);
    if (t.code == kOk && o.sync) SyncWithBridge(o, &reader, &out, &t);
    // The host's end of the pipe goes before the stop, as a host's does.
    reader.Stop();
    pipe.Close();

    ShowTransfer(o, t, reader);
    int code = t.code;
    if (replies.IsOpen() && !replies.Write(reader.Bytes()))
        code = Fail(kIoFailed, L"cannot write %ls: %ls", o.repliesFile.c_str(), ErrorText(GetLastError()).c_str());
    DWORD err = 0;
    if (recorder && !recorder->WriteTo(o.recordFile, &err))
        code = Fail(kIoFailed, L"cannot write %ls: %ls", o.recordFile.c_str(), ErrorText(err).c_str());
    else if (recorder)
        wprintf(L"gxhost: channel recorded in %ls (gxhost decode reads it)\n", o.recordFile.c_str());
    if (bridge.stop) code = StopBridge(o, bridge, code);
    if (!o.attach) ShowDebugLog();
    fflush(stdout);
    return code;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // The tool links the project's registry, module-finder and settings code;
    // its own copy of the debug log stays silent, so that only the DLL writes
    // into the log file.
    g_dwDebugLevel = 0;
    if (argc >= 2 && wcscmp(argv[1], L"doctor") == 0) return Doctor(argc - 1, argv + 1);
    if (argc >= 2 && wcscmp(argv[1], L"decode") == 0) return Decode(argc - 1, argv + 1);
    Options o;
    bool done = false;
    int rc = ParseArgs(argc, argv, &o, &done);
    if (rc != kOk || done) return rc;
    return Run(o);
}
