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

#include <string>
#include <vector>

#include "log/DbgLog.h"
#include "tools/HostCommon.h"

using namespace gxhost;

namespace {

struct Options {
    std::wstring file;
    std::wstring dllDir;
    std::wstring pipe;
    std::wstring repliesFile;
    std::wstring debugLog;
    DWORD frame = 32767;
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
             L"                                    print a channel capture as the bridge reads it\n"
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
             L"  --debug-log PATH turn the bridge's debug log on into PATH (HKLM DebugLevel=1,\n"
             L"                   DebugFile=PATH) for this run; the values are put back afterwards\n"
             L"  --no-progress    no progress bar on stderr\n");
}

int ShowVersion() {
    wchar_t exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    VersionInfo v = ReadVersionInfo(std::wstring(exe, n));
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
            if (!TakeNumber(L"--frame", v, 1, 32767, L"", &o->frame)) return kUsage;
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
    if (o->attach && o->pipe.empty()) return Fail(kUsage, L"--attach needs --pipe PATH");
    if (o->attach && !o->debugLog.empty()) return Fail(kUsage, L"--debug-log needs the DLL loaded here, not --attach");
    if (!o->debugLog.empty()) {
        // The DLL takes a path of at most 259 characters, and writes nothing
        // into a folder that does not exist.
        if (o->debugLog.size() >= MAX_PATH)
            return Fail(kUsage, L"--debug-log takes a path of at most %d characters", MAX_PATH - 1);
        std::wstring folder = FolderOf(o->debugLog);
        if (!folder.empty() && !FolderExists(folder))
            return Fail(kUsage, L"the folder %ls of --debug-log does not exist: the DLL would write no log", folder.c_str());
    }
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

// The reader: collects everything the bridge writes into the pipe.
struct Reader {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE stop = nullptr;
    HANDLE arrived = nullptr;  // auto-reset, set on every arrival
    CRITICAL_SECTION cs;
    std::vector<unsigned char> bytes;
    DWORD error = 0;  // how reading ended (0: still reading or stopped)
    Reader() { InitializeCriticalSection(&cs); }
    ~Reader() { DeleteCriticalSection(&cs); }
    size_t Count() {
        EnterCriticalSection(&cs);
        size_t n = bytes.size();
        LeaveCriticalSection(&cs);
        return n;
    }
};

unsigned __stdcall ReadLoop(void* p) {
    Reader* r = static_cast<Reader*>(p);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    unsigned char buf[65536];
    for (;;) {
        DWORD n = 0;
        BOOL ok = ReadFile(r->pipe, buf, sizeof buf, &n, &ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            HANDLE waits[2] = {ov.hEvent, r->stop};
            DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (w != WAIT_OBJECT_0) {
                CancelIoEx(r->pipe, &ov);
                ok = GetOverlappedResult(r->pipe, &ov, &n, TRUE);  // a read cancelled late keeps its bytes
                if (ok && n) {
                    EnterCriticalSection(&r->cs);
                    r->bytes.insert(r->bytes.end(), buf, buf + n);
                    LeaveCriticalSection(&r->cs);
                }
                break;
            }
            ok = GetOverlappedResult(r->pipe, &ov, &n, FALSE);
        }
        if (!ok) {
            r->error = GetLastError();
            SetEvent(r->arrived);
            break;
        }
        EnterCriticalSection(&r->cs);
        r->bytes.insert(r->bytes.end(), buf, buf + n);
        LeaveCriticalSection(&r->cs);
        SetEvent(r->arrived);
    }
    CloseHandle(ov.hEvent);
    return 0;
}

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

// Waits until the reader has seen no new byte for quietMs (or limitMs passed).
void WaitQuiet(Reader* r, DWORD quietMs, DWORD limitMs) {
    DWORD start = GetTickCount();
    while (GetTickCount() - start < limitMs) {
        if (WaitForSingleObject(r->arrived, quietMs) == WAIT_TIMEOUT) return;
        if (r->error) return;
    }
}

void ShowBytes(const std::vector<unsigned char>& b) {
    wprintf(L"gxhost:   %ls\n", HexAndText(b.data(), b.size(), 48).c_str());
}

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
        HKEY parent;
        m_bCreatedParent = RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_strParent.c_str(), 0, KEY_READ, &parent) != ERROR_SUCCESS;
        if (!m_bCreatedParent) RegCloseKey(parent);
        HKEY k;
        DWORD disposition = 0;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, LogKeyPath(), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                            &k, &disposition) != ERROR_SUCCESS)
            return false;
        m_bCreatedKey = disposition == REG_CREATED_NEW_KEY;
        Save(k, L"DebugLevel", &m_Level);
        Save(k, L"DebugFile", &m_File);
        m_bApplied = true;
        DWORD one = 1;
        bool ok = RegSetValueExW(k, L"DebugLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one) ==
                      ERROR_SUCCESS &&
                  RegSetValueExW(k, L"DebugFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                 static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
        RegCloseKey(k);
        return ok;
    }

    void Restore() {
        if (!m_bApplied) return;
        m_bApplied = false;
        HKEY k;
        bool ok = RegOpenKeyExW(HKEY_LOCAL_MACHINE, LogKeyPath(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &k) ==
                  ERROR_SUCCESS;
        if (ok) {
            ok = Put(k, L"DebugLevel", m_Level) && Put(k, L"DebugFile", m_File);
            DWORD subkeys = 1, values = 1;
            bool empty = RegQueryInfoKeyW(k, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                          nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
                         subkeys == 0 && values == 0;
            RegCloseKey(k);
            // A key this run created goes again, unless someone else has put
            // something into it meanwhile.
            if (ok && m_bCreatedKey && empty) {
                ok = RegDeleteKeyW(HKEY_LOCAL_MACHINE, LogKeyPath()) == ERROR_SUCCESS;
                if (ok && m_bCreatedParent) RegDeleteKeyW(HKEY_LOCAL_MACHINE, m_strParent.c_str());  // fails unless empty
            }
        }
        if (ok)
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
    CRepliesFile() = default;
    CRepliesFile(const CRepliesFile&) = delete;
    CRepliesFile& operator=(const CRepliesFile&) = delete;
    ~CRepliesFile() {
        if (m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
    }
    bool Create(const std::wstring& path, DWORD* err) {
        m_h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        *err = m_h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        return m_h != INVALID_HANDLE_VALUE;
    }
    bool IsOpen() const { return m_h != INVALID_HANDLE_VALUE; }
    bool Write(const std::vector<unsigned char>& bytes) {
        DWORD n = 0;
        return bytes.empty() || (WriteFile(m_h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) &&
                                 n == bytes.size());
    }

private:
    HANDLE m_h = INVALID_HANDLE_VALUE;
};

typedef BOOL(WINAPI* PFN_EXPORT)(LPCWSTR);

struct Bridge {
    HMODULE module = nullptr;
    PFN_EXPORT entry = nullptr;
    PFN_EXPORT stop = nullptr;
};

int Run(const Options& o) {
    std::vector<unsigned char> job;
    DWORD err = 0;
    if (!ReadWholeFile(o.file, &job, &err))
        return Fail(kInputFailed, L"cannot read %ls: %ls", o.file.c_str(), ErrorText(err).c_str());
    CRepliesFile replies;
    if (!o.repliesFile.empty() && !replies.Create(o.repliesFile, &err))
        return Fail(kIoFailed, L"cannot write --replies file %ls: %ls", o.repliesFile.c_str(), ErrorText(err).c_str());

    CDebugLogOverride debugLog;
    Bridge bridge;
    if (!o.attach) {
        if (!o.debugLog.empty() && !debugLog.Apply(o.debugLog))
            return Fail(kUsage, L"cannot set the debug log values under HKLM\\%ls", LogKeyPath());
        std::wstring dll = o.dllDir + L"\\GXClnRD.dll";
        if (GetFileAttributesW(dll.c_str()) == INVALID_FILE_ATTRIBUTES)
            return Fail(kNoDll, L"no GXClnRD.dll in %ls", o.dllDir.c_str());
        bridge.module = LoadLibraryW(dll.c_str());
        if (!bridge.module) return Fail(kNoDll, L"cannot load %ls: %ls", dll.c_str(), ErrorText(GetLastError()).c_str());
        bridge.entry = reinterpret_cast<PFN_EXPORT>(reinterpret_cast<void*>(GetProcAddress(bridge.module, "GXClientEntry")));
        bridge.stop = reinterpret_cast<PFN_EXPORT>(reinterpret_cast<void*>(GetProcAddress(bridge.module, "GXClientStop")));
        if (!bridge.entry || !bridge.stop) return Fail(kNoDll, L"%ls lacks GXClientEntry or GXClientStop", dll.c_str());
        wprintf(L"gxhost: bridge %ls\n", dll.c_str());
        SetLastError(0);
        BOOL r = bridge.entry(o.pipe.c_str());
        DWORD e = GetLastError();
        wprintf(L"gxhost: GXClientEntry(%ls) = %d, last error %lu\n", o.pipe.c_str(), r, e);
        fflush(stdout);
        if (!r) {
            ShowDebugLog();
            return Fail(kEntryFailed, L"GXClientEntry failed: %ls", ErrorText(e).c_str());
        }
    }

    HANDLE pipe = ConnectPipe(o.pipe, o.timeoutMs, &err);
    if (pipe == INVALID_HANDLE_VALUE) {
        if (bridge.stop) bridge.stop(o.pipe.c_str());
        if (err == ERROR_PIPE_BUSY)
            return Fail(kPipeFailed, L"pipe %ls is busy: another host is connected", o.pipe.c_str());
        if (err == ERROR_FILE_NOT_FOUND)
            return Fail(kPipeFailed, L"no pipe %ls: no bridge serves it", o.pipe.c_str());
        return Fail(kPipeFailed, L"cannot connect to %ls: %ls", o.pipe.c_str(), ErrorText(err).c_str());
    }
    wprintf(L"gxhost: connected to %ls as its client\n", o.pipe.c_str());
    fflush(stdout);

    Reader reader;
    reader.pipe = pipe;
    reader.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    reader.arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE readThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ReadLoop, &reader, 0, nullptr));

    int code = kOk;
    size_t sent = 0, frames = 0;
    Progress progress(o.progress, job.size());
    LARGE_INTEGER t0 = Now(), tData = t0, tSync = t0;
    double syncMs = -1;
    auto send = [&](const unsigned char* p, DWORD n) {
        if (WritePipe(pipe, p, n, o.timeoutMs, &err)) return true;
        code = Fail(kIoFailed, L"writing to the pipe failed after %llu bytes: %ls", static_cast<unsigned long long>(sent), ErrorText(err).c_str());
        return false;
    };

    if (o.replay) {
        for (size_t at = 0; code == kOk && at < job.size();) {
            DWORD n = static_cast<DWORD>(job.size() - at < 65536 ? job.size() - at : 65536);
            if (!send(job.data() + at, n)) break;
            at += n;
            sent = at;
            progress.Update(sent);
        }
    } else {
        const unsigned char open[2] = {0x01, 0x80};
        if (send(open, 2)) {
            std::vector<unsigned char> frame(2 + o.frame);
            for (size_t at = 0; at < job.size();) {
                DWORD n = static_cast<DWORD>(job.size() - at < o.frame ? job.size() - at : o.frame);
                frame[0] = static_cast<unsigned char>(n & 0xFF);
                frame[1] = static_cast<unsigned char>(n >> 8);
                memcpy(frame.data() + 2, job.data() + at, n);
                if (!send(frame.data(), n + 2)) break;
                at += n;
                sent = at;
                ++frames;
                progress.Update(sent);
            }
        }
    }
    tData = Now();
    progress.Update(sent, true);

    if (code == kOk) {
        // Engine replies pass only while the channel is open: collect them first.
        WaitQuiet(&reader, o.lingerMs, o.timeoutMs);
        if (!o.replay) {
            const unsigned char close[2] = {0x02, 0x80};
            send(close, 2);
        }
    }
    if (code == kOk && o.sync) {
        WaitQuiet(&reader, 100, o.timeoutMs);
        size_t before = reader.Count();
        // After a replayed capture the bridge may be in its synchronisation
        // state, in which it skips 0x80 bytes: a CLOSE (02 80) ends that state
        // before the SYNC (80 80). After a job the CLOSE has been sent already.
        const unsigned char sync[4] = {0x02, 0x80, 0x80, 0x80};
        LARGE_INTEGER ts = Now();
        if (o.replay ? send(sync, 4) : send(sync + 2, 2)) {
            bool acked = false, other = false;
            DWORD start = GetTickCount();
            while (!acked && GetTickCount() - start < o.timeoutMs && !reader.error) {
                WaitForSingleObject(reader.arrived, 50);
                EnterCriticalSection(&reader.cs);
                for (size_t i = before; i < reader.bytes.size() && !acked; ++i) {
                    if (reader.bytes[i] == 0x52) acked = true; else other = true;
                }
                LeaveCriticalSection(&reader.cs);
            }
            tSync = Now();
            syncMs = Seconds(ts, tSync) * 1000.0;
            if (!acked)
                code = Fail(kBadReply, L"no SYNC acknowledgement 0x52 within %lu ms%ls", o.timeoutMs,
                            other ? L" (other bytes arrived instead)" : L"");
        }
    }

    SetEvent(reader.stop);
    WaitForSingleObject(readThread, 5000);
    CloseHandle(readThread);
    CloseHandle(pipe);

    // Throughput counts the writing of the job only; the wait for engine
    // replies (--linger) and the SYNC come after it and are shown apart.
    double secs = Seconds(t0, tData);
    double total = Seconds(t0, o.sync && syncMs >= 0 ? tSync : Now());
    if (o.replay)
        wprintf(L"gxhost: replayed %ls: %llu bytes of raw channel capture\n", o.file.c_str(), static_cast<unsigned long long>(sent));
    else
        wprintf(L"gxhost: sent %ls: %llu bytes in %llu data frames of up to %lu bytes (+ OPEN, CLOSE%ls)\n",
                o.file.c_str(), static_cast<unsigned long long>(sent), static_cast<unsigned long long>(frames), o.frame, o.sync ? L", SYNC" : L"");
    wprintf(L"gxhost: time %.3f s to write the job, throughput %ls/s; %.3f s in all with the reply wait%ls\n",
            secs, Mib(secs > 0 ? sent / secs : 0).c_str(), total, o.sync ? L" and the SYNC" : L"");
    wprintf(L"gxhost: received %llu bytes\n", static_cast<unsigned long long>(reader.bytes.size()));
    if (!reader.bytes.empty()) ShowBytes(reader.bytes);
    if (syncMs >= 0 && code == kOk) wprintf(L"gxhost: SYNC acknowledged with 0x52 after %.1f ms\n", syncMs);
    if (reader.error && reader.error != ERROR_OPERATION_ABORTED)
        wprintf(L"gxhost: the pipe closed: %ls\n", ErrorText(reader.error).c_str());
    if (replies.IsOpen() && !replies.Write(reader.bytes))
        code = Fail(kIoFailed, L"cannot write %ls: %ls", o.repliesFile.c_str(), ErrorText(GetLastError()).c_str());

    if (bridge.stop) {
        SetLastError(0);
        BOOL r = bridge.stop(o.pipe.c_str());
        DWORD e = GetLastError();
        wprintf(L"gxhost: GXClientStop(%ls) = %d, last error %lu\n", o.pipe.c_str(), r, e);
        if (!r && code == kOk) code = Fail(kStopFailed, L"GXClientStop failed: %ls", ErrorText(e).c_str());
    }
    if (!o.attach) ShowDebugLog();
    fflush(stdout);
    CloseHandle(reader.stop);
    CloseHandle(reader.arrived);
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
