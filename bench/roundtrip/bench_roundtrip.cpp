// Round trips and idle cost of the bridge, each against a raw baseline
// measured in the same run:
//   SYNC round trip: the host writes 01 80 80 80 (OPEN, SYNC) and reads the
//     acknowledgement 0x52; after a SYNC the reader skips 0x80 bytes, so each
//     round trip opens the channel first. Raw: a bare overlapped pipe server
//     that reads the 4 bytes and writes 1 byte back.
//   OPEN-data-reply: OPEN and one 64-byte data frame; the test engine answers
//     the frame with "OK". Raw: the server reads the 70 bytes, writes 2 back.
//   Idle: CPU seconds of this process and of the prefix's wineserver over a
//     period with a connection and the channel open but idle (from 2 s after
//     the OPEN, once the 1 ms polls after traffic have ended; those 2 s are
//     shown apart), against a bare loop of 50 ms waits on four events over
//     the same period.
// Usage: bench_roundtrip [--iterations N] [--idle-seconds S] [--out FILE]
#include <windows.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

typedef BOOL(WINAPI* PFN_EXPORT)(LPCWSTR);

constexpr DWORD kSettleMs = 2000;

double Ms(LARGE_INTEGER a, LARGE_INTEGER b) {
    static LARGE_INTEGER f = [] {
        LARGE_INTEGER x;
        QueryPerformanceFrequency(&x);
        return x;
    }();
    return 1000.0 * static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
}
LARGE_INTEGER Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t;
}

struct Stats {
    double median = 0, p99 = 0;
};
Stats Summarise(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    return s;
}

// Synchronous-looking I/O on an overlapped handle, bounded.
bool Io(HANDLE h, bool write, void* buf, DWORD n, DWORD* done, DWORD timeoutMs = 10000) {
    OVERLAPPED ov = {};
    static thread_local HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ov.hEvent = ev;
    BOOL ok = write ? WriteFile(h, buf, n, done, &ov) : ReadFile(h, buf, n, done, &ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(ev, timeoutMs) != WAIT_OBJECT_0) {
            CancelIoEx(h, &ov);
            GetOverlappedResult(h, &ov, done, TRUE);
            return false;
        }
        ok = GetOverlappedResult(h, &ov, done, FALSE);
    }
    return ok != FALSE;
}
bool ReadAll(HANDLE h, unsigned char* buf, DWORD n) {
    DWORD got = 0;
    while (got < n) {
        DWORD k = 0;
        if (!Io(h, false, buf + got, n - got, &k)) return false;
        got += k;
    }
    return true;
}
bool WriteAll(HANDLE h, const unsigned char* buf, DWORD n) {
    DWORD k = 0;
    return Io(h, true, const_cast<unsigned char*>(buf), n, &k) && k == n;
}

HANDLE Connect(const std::wstring& pipe) {
    for (int i = 0; i < 500; ++i) {
        HANDLE h = CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        Sleep(10);
    }
    return INVALID_HANDLE_VALUE;
}

// The raw baseline: one overlapped pipe instance with the bridge's creation
// parameters; reads `request` bytes, writes `reply` bytes, until told to end.
struct RawServer {
    std::wstring pipe;
    DWORD request = 4;
    std::vector<unsigned char> reply{0x52};
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};
unsigned __stdcall RawServe(void* p) {
    RawServer* s = static_cast<RawServer*>(p);
    HANDLE h = CreateNamedPipeW(s->pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                32768, 32768, 90000, nullptr);
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL c = ConnectNamedPipe(h, &ov);
    SetEvent(s->ready);
    DWORD n = 0;
    if (!c && GetLastError() == ERROR_IO_PENDING) GetOverlappedResult(h, &ov, &n, TRUE);
    std::vector<unsigned char> buf(s->request);
    while (ReadAll(h, buf.data(), s->request) && WriteAll(h, s->reply.data(), static_cast<DWORD>(s->reply.size()))) {
    }
    CloseHandle(ov.hEvent);
    CloseHandle(h);
    return 0;
}

// Times `iterations` round trips of `request` -> `replyLen` bytes on h.
std::vector<double> RoundTrips(HANDLE h, const std::vector<unsigned char>& request, DWORD replyLen, int iterations,
                               unsigned char expectFirst) {
    std::vector<double> t;
    t.reserve(iterations);
    std::vector<unsigned char> reply(replyLen);
    for (int i = 0; i < iterations; ++i) {
        LARGE_INTEGER a = Now();
        if (!WriteAll(h, request.data(), static_cast<DWORD>(request.size())) || !ReadAll(h, reply.data(), replyLen)) {
            fwprintf(stderr, L"bench: round trip %d failed (%lu)\n", i, GetLastError());
            break;
        }
        t.push_back(Ms(a, Now()));
        if (reply[0] != expectFirst) {
            fwprintf(stderr, L"bench: unexpected reply byte 0x%02x\n", reply[0]);
            break;
        }
    }
    return t;
}

std::vector<double> RawRoundTrips(const std::vector<unsigned char>& request, const std::vector<unsigned char>& reply,
                                  int iterations) {
    RawServer s;
    s.pipe = L"\\\\.\\pipe\\gxbench.raw." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(request.size());
    s.request = static_cast<DWORD>(request.size());
    s.reply = reply;
    HANDLE th = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, RawServe, &s, 0, nullptr));
    WaitForSingleObject(s.ready, 10000);
    HANDLE h = Connect(s.pipe);
    RoundTrips(h, request, static_cast<DWORD>(reply.size()), iterations / 10 + 10, reply[0]);  // warm-up
    std::vector<double> t = RoundTrips(h, request, static_cast<DWORD>(reply.size()), iterations, reply[0]);
    CloseHandle(h);
    WaitForSingleObject(th, 10000);
    CloseHandle(th);
    CloseHandle(s.ready);
    return t;
}

// CPU time from Linux, in nanoseconds: the first field of schedstat, summed
// over every thread of a process (GetProcessTimes has only 10 ms resolution
// under Wine). A file that a Wine program opens is opened by the wineserver,
// so Z:\proc\self is the prefix's wineserver.
std::string ReadSmallFile(const std::wstring& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return std::string();
    char buf[4096];
    DWORD n = 0;
    ReadFile(f, buf, sizeof buf, &n, nullptr);
    CloseHandle(f);
    return std::string(buf, n);
}

double TasksCpuSeconds(const std::wstring& pid) {
    if (pid.empty()) return -1;
    std::wstring dir = L"Z:\\proc\\" + pid + L"\\task\\";
    WIN32_FIND_DATAW fd;
    HANDLE ff = FindFirstFileW((dir + L"*").c_str(), &fd);
    if (ff == INVALID_HANDLE_VALUE) return -1;
    unsigned long long ns = 0;
    do {
        if (fd.cFileName[0] < L'0' || fd.cFileName[0] > L'9') continue;
        ns += strtoull(ReadSmallFile(dir + fd.cFileName + L"\\schedstat").c_str(), nullptr, 10);
    } while (FindNextFileW(ff, &fd));
    FindClose(ff);
    return static_cast<double>(ns) / 1e9;
}

std::wstring WineserverPid() {
    std::string stat = ReadSmallFile(L"Z:\\proc\\self\\stat");
    if (stat.find("(wineserver") == std::string::npos) return std::wstring();
    return std::wstring(stat.begin(), stat.begin() + stat.find(' '));
}

// The Linux process of this program: its command line starts with this
// executable's Unix path, or with its bare name when it was started by that,
// and its environment holds this prefix's WINEPREFIX.
std::wstring OwnUnixPid() {
    wchar_t exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring w(exe, n);
    if (w.size() < 3 || (w[0] != L'Z' && w[0] != L'z') || w[1] != L':') return std::wstring();
    std::string unixPath;
    for (size_t i = 2; i < w.size(); ++i) unixPath += w[i] == L'\\' ? '/' : static_cast<char>(w[i]);
    std::string baseName = unixPath.substr(unixPath.find_last_of('/') + 1);
    char prefixBuf[MAX_PATH] = {};
    GetEnvironmentVariableA("WINEPREFIX", prefixBuf, MAX_PATH);
    std::string prefix = prefixBuf;
    WIN32_FIND_DATAW fd;
    HANDLE ff = FindFirstFileW(L"Z:\\proc\\*", &fd);
    if (ff == INVALID_HANDLE_VALUE) return std::wstring();
    std::wstring found;
    do {
        if (fd.cFileName[0] < L'0' || fd.cFileName[0] > L'9') continue;
        std::wstring proc = std::wstring(L"Z:\\proc\\") + fd.cFileName;
        std::string argv0 = ReadSmallFile(proc + L"\\cmdline").c_str();
        if (argv0 != unixPath && argv0 != baseName) continue;
        std::string env = ReadSmallFile(proc + L"\\environ");
        env.push_back('\0');
        if (prefix.empty() || env.find(std::string("WINEPREFIX=") + prefix + '\0') != std::string::npos)
            found = fd.cFileName;
    } while (found.empty() && FindNextFileW(ff, &fd));
    FindClose(ff);
    return found;
}

double ProcessTimesSeconds() {
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    auto s = [](FILETIME t) { return ((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7; };
    return s(k) + s(u);
}

struct Cpu {
    double process, server;
};
struct CpuSource {
    std::wstring self = OwnUnixPid();
    std::wstring server = WineserverPid();
    Cpu Now() const {
        double p = TasksCpuSeconds(self);
        return {p >= 0 ? p : ProcessTimesSeconds(), TasksCpuSeconds(server)};
    }
};

// Runs on the main thread, so that its CPU stays in the task sums.
void BareWaitLoop(DWORD seconds) {
    HANDLE ev[4];
    for (HANDLE& e : ev) e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD start = GetTickCount();
    while (GetTickCount() - start < seconds * 1000) WaitForMultipleObjects(4, ev, FALSE, 50);
    for (HANDLE e : ev) CloseHandle(e);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int iterations = 5000;
    DWORD idleSeconds = 30;
    std::wstring outFile;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        if (a == L"--iterations" && i + 1 < argc) iterations = _wtoi(argv[++i]);
        else if (a == L"--idle-seconds" && i + 1 < argc) idleSeconds = static_cast<DWORD>(_wtoi(argv[++i]));
        else if (a == L"--out" && i + 1 < argc) outFile = argv[++i];
    }

    // The test engine answers each data frame with "OK" and keeps no per-call record.
    SetEnvironmentVariableW(L"GXTEST_ENGINE_SEND_REPLY", L"status");
    SetEnvironmentVariableW(L"GXTEST_ENGINE_STATUS", L"4F4B");
    SetEnvironmentVariableW(L"GXTEST_ENGINE_COUNT_ONLY", L"1");

    wchar_t exe[MAX_PATH];
    DWORD len = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring dir(exe, len);
    dir = dir.substr(0, dir.find_last_of(L'\\'));
    HMODULE dll = LoadLibraryW((dir + L"\\GXClnRD.dll").c_str());
    if (!dll) {
        fwprintf(stderr, L"bench: cannot load GXClnRD.dll from %ls (%lu)\n", dir.c_str(), GetLastError());
        return 1;
    }
    PFN_EXPORT entry = reinterpret_cast<PFN_EXPORT>(reinterpret_cast<void*>(GetProcAddress(dll, "GXClientEntry")));
    PFN_EXPORT stop = reinterpret_cast<PFN_EXPORT>(reinterpret_cast<void*>(GetProcAddress(dll, "GXClientStop")));
    std::wstring pipe = L"\\\\.\\pipe\\gxbench." + std::to_wstring(GetCurrentProcessId());
    if (!entry || !stop || !entry(pipe.c_str())) {
        fwprintf(stderr, L"bench: GXClientEntry failed (%lu)\n", GetLastError());
        return 1;
    }
    HANDLE h = Connect(pipe);
    if (h == INVALID_HANDLE_VALUE) {
        fwprintf(stderr, L"bench: cannot connect to the bridge\n");
        return 1;
    }

    const std::vector<unsigned char> syncReq = {0x01, 0x80, 0x80, 0x80};
    std::vector<unsigned char> dataReq = {0x01, 0x80, 64, 0x00};
    for (int i = 0; i < 64; ++i) dataReq.push_back(static_cast<unsigned char>('a' + i % 26));
    const std::vector<unsigned char> ack = {0x52}, ok = {'O', 'K'};

    wprintf(L"bench: %d round trips per case, idle period %lu s\n", iterations, idleSeconds);
    fflush(stdout);
    RoundTrips(h, syncReq, 1, iterations / 10 + 10, 0x52);  // warm-up
    Stats bridgeSync = Summarise(RoundTrips(h, syncReq, 1, iterations, 0x52));
    Stats rawSync = Summarise(RawRoundTrips(syncReq, ack, iterations));
    RoundTrips(h, dataReq, 2, iterations / 10 + 10, 'O');
    Stats bridgeData = Summarise(RoundTrips(h, dataReq, 2, iterations, 'O'));
    Stats rawData = Summarise(RawRoundTrips(dataReq, ok, iterations));

    // Idle: channel open (OPEN sent, nothing more), host connected, nothing pending.
    const unsigned char open[2] = {0x01, 0x80};
    WriteAll(h, open, 2);
    // After traffic the connection loop polls every millisecond for about 500
    // idle polls before it goes back to 50 ms: that settling is shown apart.
    CpuSource cpu;
    Cpu s0 = cpu.Now();
    Sleep(kSettleMs);
    Cpu a = cpu.Now();
    Sleep(idleSeconds * 1000);
    Cpu b = cpu.Now();
    CloseHandle(h);
    stop(pipe.c_str());
    FreeLibrary(dll);

    Cpu c = cpu.Now();
    BareWaitLoop(idleSeconds);
    Cpu d = cpu.Now();

    double bridgeIdle = (b.process - a.process) + (b.server - a.server);
    double settle = (a.process - s0.process) + (a.server - s0.server);
    double bareIdle = (d.process - c.process) + (d.server - c.server);
    bool serverKnown = a.server >= 0 && c.server >= 0;
    bool precise = !cpu.self.empty();

    wchar_t table[4096];
    swprintf(table, 4096,
             L"| measurement | bridge | raw pipe / bare loop | ratio | target |\n"
             L"|---|---|---|---|---|\n"
             L"| SYNC round trip, median (ms) | %.3f | %.3f | %.2fx | within 2x |\n"
             L"| SYNC round trip, p99 (ms) | %.3f | %.3f | %.2fx | |\n"
             L"| OPEN + 64-byte frame + \"OK\" reply, median (ms) | %.3f | %.3f | %.2fx | |\n"
             L"| OPEN + 64-byte frame + \"OK\" reply, p99 (ms) | %.3f | %.3f | %.2fx | |\n"
             L"| idle CPU over %lu s, channel open: process + wineserver (s) | %.3f (%.3f + %.3f) | %.3f (%.3f + %.3f) | %.2fx | within 1.2x |\n"
             L"| CPU of the first %.1f s after the OPEN (1 ms polls settling), process + wineserver (s) | %.3f | | | |\n",
             bridgeSync.median, rawSync.median, bridgeSync.median / rawSync.median, bridgeSync.p99, rawSync.p99,
             bridgeSync.p99 / rawSync.p99, bridgeData.median, rawData.median, bridgeData.median / rawData.median,
             bridgeData.p99, rawData.p99, bridgeData.p99 / rawData.p99, idleSeconds, bridgeIdle, b.process - a.process,
             serverKnown ? b.server - a.server : 0.0, bareIdle, d.process - c.process,
             serverKnown ? d.server - c.server : 0.0, bareIdle > 0 ? bridgeIdle / bareIdle : 0.0, kSettleMs / 1000.0,
             settle);
    wprintf(L"%ls", table);
    if (!serverKnown) wprintf(L"(wineserver CPU not readable: process CPU only)\n");
    wprintf(L"(CPU read from %ls)\n", precise ? L"Linux schedstat of every thread, ns resolution"
                                              : L"GetProcessTimes, 10 ms resolution under Wine");
    fflush(stdout);
    if (!outFile.empty()) {
        FILE* f = _wfopen(outFile.c_str(), L"w");
        if (f) {
            fputws(table, f);
            fclose(f);
        }
    }
    return 0;
}
