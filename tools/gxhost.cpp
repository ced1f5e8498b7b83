// gxhost: plays the desktop client's host for GXClnRD.dll. It loads the DLL
// from a folder, calls GXClientEntry, connects to the pipe as its client,
// sends a print job (OPEN, the file as data frames, CLOSE, optionally SYNC)
// or replays a raw channel capture, shows what comes back, and calls
// GXClientStop. With --attach it only connects to a bridge that another
// process runs. See docs/host-tool.md.
#include <windows.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <string>
#include <vector>

namespace {

// Exit codes, one per kind of failure.
enum Exit {
    kOk = 0,
    kUsage = 2,
    kNoDll = 3,
    kEntryFailed = 4,
    kPipeFailed = 5,
    kIoFailed = 6,
    kBadReply = 7,
    kStopFailed = 8,
    kInputFailed = 9,
};

const wchar_t kGalvexKey[] = L"Software\\Galvex\\GXClnRD";

struct Options {
    std::wstring file;
    std::wstring dllDir;
    std::wstring pipe;
    std::wstring repliesFile;
    std::wstring debugLog;
    DWORD frame = 32767;
    DWORD lingerMs = 500;
    DWORD timeoutMs = 10000;
    bool attach = false;
    bool replay = false;
    bool sync = false;
    bool progress = true;
};

void Usage() {
    fwprintf(stderr,
             L"usage: gxhost [options] FILE\n"
             L"  --dll DIR        load DIR\\GXClnRD.dll (default: gxhost's own folder)\n"
             L"  --attach         connect to a bridge another process runs: no load, entry or stop\n"
             L"  --pipe PATH      pipe path (default \\\\.\\pipe\\gxhost.<pid>)\n"
             L"  --frame N        payload bytes per data frame, 1..32767 (default 32767)\n"
             L"  --replay         FILE is a raw channel capture (framed bytes): send it as it is\n"
             L"  --sync           after CLOSE send SYNC and expect the acknowledgement 0x52\n"
             L"  --linger MS      wait this long for engine replies before CLOSE (default 500)\n"
             L"  --timeout MS     limit of each wait for the pipe or a reply (default 10000)\n"
             L"  --replies FILE   write the bytes received to FILE\n"
             L"  --debug-log PATH turn the bridge's debug log on into PATH (HKLM DebugLevel=1,\n"
             L"                   DebugFile=PATH) before the DLL is loaded\n"
             L"  --no-progress    no progress bar on stderr\n");
}

int Fail(int code, const wchar_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fwprintf(stderr, L"gxhost: error: ");
    vfwprintf(stderr, fmt, ap);
    fwprintf(stderr, L"\n");
    va_end(ap);
    return code;
}

std::wstring ErrorText(DWORD err) {
    wchar_t* msg = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, err, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
    std::wstring s = msg ? msg : L"";
    if (msg) LocalFree(msg);
    while (!s.empty() && (s.back() == L'\n' || s.back() == L'\r' || s.back() == L' ' || s.back() == L'.'))
        s.pop_back();
    return L"error " + std::to_wstring(err) + (s.empty() ? L"" : L" (" + s + L")");
}

bool ParseNumber(const wchar_t* s, DWORD* out) {
    wchar_t* end = nullptr;
    unsigned long v = wcstoul(s, &end, 10);
    if (!*s || *end) return false;
    *out = static_cast<DWORD>(v);
    return true;
}

int ParseArgs(int argc, wchar_t** argv, Options* o) {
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
        } else if (a == L"--frame" && value(&v)) {
            if (!ParseNumber(v, &o->frame) || o->frame < 1 || o->frame > 32767) {
                Fail(kUsage, L"--frame takes 1..32767, not '%ls'", v);
                return kUsage;
            }
        } else if (a == L"--replay") {
            o->replay = true;
        } else if (a == L"--sync") {
            o->sync = true;
        } else if (a == L"--linger" && value(&v)) {
            if (!ParseNumber(v, &o->lingerMs)) return Fail(kUsage, L"--linger takes milliseconds, not '%ls'", v);
        } else if (a == L"--timeout" && value(&v)) {
            if (!ParseNumber(v, &o->timeoutMs)) return Fail(kUsage, L"--timeout takes milliseconds, not '%ls'", v);
        } else if (a == L"--replies" && value(&v)) {
            o->repliesFile = v;
        } else if (a == L"--debug-log" && value(&v)) {
            o->debugLog = v;
        } else if (a == L"--no-progress") {
            o->progress = false;
        } else if (a == L"-h" || a == L"--help") {
            Usage();
            return kUsage;
        } else if (!a.empty() && a[0] != L'-' && o->file.empty()) {
            o->file = a;
        } else {
            Usage();
            return Fail(kUsage, L"unknown or incomplete option '%ls'", a.c_str());
        }
    }
    if (o->file.empty()) {
        Usage();
        return Fail(kUsage, L"no input file");
    }
    if (o->attach && o->pipe.empty()) return Fail(kUsage, L"--attach needs --pipe PATH");
    if (o->pipe.empty()) o->pipe = L"\\\\.\\pipe\\gxhost." + std::to_wstring(GetCurrentProcessId());
    if (o->dllDir.empty()) {
        wchar_t exe[MAX_PATH];
        DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
        std::wstring p(exe, n);
        o->dllDir = p.substr(0, p.find_last_of(L'\\'));
    }
    return kOk;
}

bool ReadWholeFile(const std::wstring& path, std::vector<unsigned char>* out, DWORD* err) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *err = GetLastError();
        return false;
    }
    LARGE_INTEGER size;
    GetFileSizeEx(h, &size);
    out->resize(static_cast<size_t>(size.QuadPart));
    DWORD n = 0;
    BOOL ok = out->empty() || ReadFile(h, out->data(), static_cast<DWORD>(out->size()), &n, nullptr);
    *err = GetLastError();
    CloseHandle(h);
    return ok && n == out->size();
}

double Seconds(LARGE_INTEGER a, LARGE_INTEGER b) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
}

LARGE_INTEGER Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t;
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

bool WritePipe(HANDLE pipe, const unsigned char* data, DWORD size, DWORD timeoutMs, DWORD* err) {
    DWORD done = 0;
    while (done < size) {
        OVERLAPPED ov = {};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD n = 0;
        BOOL ok = WriteFile(pipe, data + done, size - done, &n, &ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            if (WaitForSingleObject(ov.hEvent, timeoutMs) != WAIT_OBJECT_0) {
                CancelIoEx(pipe, &ov);
                GetOverlappedResult(pipe, &ov, &n, TRUE);
                CloseHandle(ov.hEvent);
                *err = ERROR_TIMEOUT;
                return false;
            }
            ok = GetOverlappedResult(pipe, &ov, &n, FALSE);
        }
        *err = ok ? 0 : GetLastError();
        CloseHandle(ov.hEvent);
        if (!ok) return false;
        done += n;
    }
    return true;
}

// Waits until the reader has seen no new byte for quietMs (or limitMs passed).
void WaitQuiet(Reader* r, DWORD quietMs, DWORD limitMs) {
    DWORD start = GetTickCount();
    while (GetTickCount() - start < limitMs) {
        if (WaitForSingleObject(r->arrived, quietMs) == WAIT_TIMEOUT) return;
        if (r->error) return;
    }
}

void ShowBytes(const std::vector<unsigned char>& b) {
    size_t n = b.size() < 48 ? b.size() : 48;
    std::wstring hex, text;
    for (size_t i = 0; i < n; ++i) {
        wchar_t h[4];
        swprintf(h, 4, L"%02x", b[i]);
        hex += (i ? L" " : L"") + std::wstring(h);
        text += (b[i] >= 0x20 && b[i] < 0x7f) ? static_cast<wchar_t>(b[i]) : L'.';
    }
    wprintf(L"gxhost:   %ls%ls  |%ls|\n", hex.c_str(), b.size() > n ? L" ..." : L"", text.c_str());
}

void ShowDebugLog() {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kGalvexKey, 0, KEY_READ, &k) != ERROR_SUCCESS) {
        wprintf(L"gxhost: debug log: off (no HKLM\\%ls key)\n", kGalvexKey);
        return;
    }
    DWORD level = 0, cb = sizeof level, type = 0;
    bool on = RegQueryValueExW(k, L"DebugLevel", nullptr, &type, reinterpret_cast<BYTE*>(&level), &cb) ==
                  ERROR_SUCCESS && type == REG_DWORD && level != 0;
    wchar_t file[MAX_PATH + 1] = {};
    cb = sizeof(file) - sizeof(wchar_t);
    bool hasFile = RegQueryValueExW(k, L"DebugFile", nullptr, &type, reinterpret_cast<BYTE*>(file), &cb) ==
                       ERROR_SUCCESS && type == REG_SZ && file[0];
    RegCloseKey(k);
    if (!on)
        wprintf(L"gxhost: debug log: off (DebugLevel is 0 or absent)\n");
    else if (hasFile)
        wprintf(L"gxhost: debug log: %ls (DebugLevel 0x%lx)\n", file, level);
    else
        wprintf(L"gxhost: debug log: DebugLevel 0x%lx, no DebugFile (no file output)\n", level);
}

bool SetDebugLog(const std::wstring& path) {
    HKEY k;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kGalvexKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
        return false;
    DWORD one = 1;
    bool ok = RegSetValueExW(k, L"DebugLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one) ==
                  ERROR_SUCCESS &&
              RegSetValueExW(k, L"DebugFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                             static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
}

typedef BOOL(WINAPI* PFN_EXPORT)(LPCWSTR);

struct Bridge {
    HMODULE module = nullptr;
    PFN_EXPORT entry = nullptr;
    PFN_EXPORT stop = nullptr;
};

HANDLE ConnectPipe(const std::wstring& pipe, DWORD timeoutMs, DWORD* err) {
    DWORD start = GetTickCount();
    for (;;) {
        HANDLE h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        *err = GetLastError();
        if (GetTickCount() - start >= timeoutMs) return INVALID_HANDLE_VALUE;
        if (*err == ERROR_PIPE_BUSY)
            WaitNamedPipeW(pipe.c_str(), 100);
        else if (*err == ERROR_FILE_NOT_FOUND)
            Sleep(20);
        else
            return INVALID_HANDLE_VALUE;
    }
}

int Run(const Options& o) {
    std::vector<unsigned char> job;
    DWORD err = 0;
    if (!ReadWholeFile(o.file, &job, &err))
        return Fail(kInputFailed, L"cannot read %ls: %ls", o.file.c_str(), ErrorText(err).c_str());

    Bridge bridge;
    if (!o.attach) {
        if (!o.debugLog.empty() && !SetDebugLog(o.debugLog))
            return Fail(kUsage, L"cannot set the debug log values under HKLM\\%ls", kGalvexKey);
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
    if (!o.repliesFile.empty()) {
        HANDLE f = CreateFileW(o.repliesFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD n = 0;
        if (f == INVALID_HANDLE_VALUE ||
            (!reader.bytes.empty() && !WriteFile(f, reader.bytes.data(), static_cast<DWORD>(reader.bytes.size()), &n, nullptr)))
            code = Fail(kIoFailed, L"cannot write %ls", o.repliesFile.c_str());
        if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    }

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
    Options o;
    int rc = ParseArgs(argc, argv, &o);
    if (rc != kOk) return rc;
    return Run(o);
}
