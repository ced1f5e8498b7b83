// Host-to-engine throughput of the connection loop against two raw overlapped
// pipe readers, and the idle CPU of an open, silent channel against a bare
// 50 ms wait loop. The host is a child process (this program run again with
// the verb "host") that writes each frame, header and payload, with one
// synchronous WriteFile.
//
//   bench_throughput.exe [quick]        the whole benchmark ("quick": fewer frames)
//   bench_throughput.exe host PIPE SIZE FRAMES
//   bench_throughput.exe idlehost PIPE
//
// Lines starting with '@' are for bench/bench_throughput.sh, which samples the
// CPU of this process and of the prefix's wineserver around the idle phases
// (bench/throughput/run.sh).
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridge/BridgeState.h"
#include "bridge/ConnectionThread.h"
#include "bridge/GXClntInterface.h"
#include "log/DbgLog.h"

namespace {

constexpr DWORD kPipeBuffer = 32768;
// Only ReadExactly waits with this interval, so that the framed baseline wakes as often as the
// loop it is compared with.
constexpr DWORD kPollMs = 1;  // the loop's poll interval while traffic flows
constexpr DWORD kIdlePollMs = 50;
// Bounds Channel's wait for the last frame; the two raw readers end on the frame count or on a
// failed read instead.
constexpr DWORD kRunTimeoutMs = 300000;

// ---- the engine that only counts ------------------------------------------------

struct Counter {
    // CountFrame stamps the end time and signals at exactly this frame number, so it has to be set
    // before the loop thread starts.
    DWORD target = 0;
    DWORD frames = 0;
    unsigned long long bytes = 0;
    LARGE_INTEGER first = {}, last = {};
    HANDLE done = nullptr;
};
// Plain fields without a lock: Channel resets them before it creates the loop thread and reads
// them after waiting for that thread to end.
Counter g_Count;

// The clock starts when frame 1 has arrived, not before it, which keeps process start and
// connecting out of the figure. With a target of 3000, the time from first to last covers 2999
// frames.
void CountFrame(DWORD length) {
    ++g_Count.frames;
    g_Count.bytes += length;
    if (g_Count.frames == 1) QueryPerformanceCounter(&g_Count.first);
    if (g_Count.frames == g_Count.target) {
        QueryPerformanceCounter(&g_Count.last);
        SetEvent(g_Count.done);
    }
}

int WINAPI EngInit(int) { return 1; }
int WINAPI EngOpen() { return 1; }
int WINAPI EngSend(unsigned int length, const unsigned char*) {
    CountFrame(length);
    return 1;
}
// Reports zero bytes each time, so this engine never has a reply to pass to the host.
int WINAPI EngReceive(unsigned char*, DWORD, DWORD* count) {
    *count = 0;
    return 1;
}
int WINAPI EngClose() { return 1; }
int WINAPI EngFinalize() { return 1; }

// Puts the stubs into the bridge's global engine pointers; wmain does this before the first loop
// thread exists.
void BindCountingEngine() {
    g_pfInitializeDLL = EngInit;
    g_pfOpenDLL = EngOpen;
    g_pfSendDLL = EngSend;
    g_pfReceiveDLL = EngReceive;
    g_pfCloseDLL = EngClose;
    g_pfFinalizeDLL = EngFinalize;
}

// ---- the host (child process) -------------------------------------------------------

HANDLE OpenClient(const wchar_t* pipe) {
    // Up to 500 tries 10 ms apart, about 5 s. The handle is opened without FILE_FLAG_OVERLAPPED,
    // so every later write blocks until the pipe has taken it.
    for (int i = 0; i < 500; ++i) {
        HANDLE h = CreateFileW(pipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        Sleep(10);
    }
    return INVALID_HANDLE_VALUE;
}

// The return value becomes the child's exit code: 2 when the pipe could not be opened, 3 when the
// OPEN was not written, 4 when a frame was not.
int HostMain(const wchar_t* pipe, DWORD size, DWORD frames) {
    HANDLE h = OpenClient(pipe);
    if (h == INVALID_HANDLE_VALUE) return 2;
    DWORD n = 0;
    // Read as a little-endian word this is 0x8001. The set top bit marks a command without
    // payload, so the raw readers skip it and don't count it as a frame.
    const unsigned char open[2] = {0x01, 0x80};
    if (!WriteFile(h, open, 2, &n, nullptr)) return 3;
    std::vector<unsigned char> frame(2 + size);
    // The length goes low byte first: 4096 (0x1000) becomes 00 10, and 32767 becomes FF 7F. A size
    // above 32767 would set the top bit and be taken for a command.
    frame[0] = static_cast<unsigned char>(size & 0xFF);
    frame[1] = static_cast<unsigned char>(size >> 8);
    for (DWORD i = 0; i < size; ++i) frame[2 + i] = static_cast<unsigned char>(i * 31 + 7);
    for (DWORD f = 0; f < frames; ++f) {
        if (!WriteFile(h, frame.data(), static_cast<DWORD>(frame.size()), &n, nullptr)) return 4;
    }
    // Stay until the reader has taken everything, then go.
    unsigned char b;
    // The result is ignored; the read is only there to block until the server's end of the pipe
    // goes away.
    ReadFile(h, &b, 1, &n, nullptr);
    CloseHandle(h);
    return 0;
}

// Opens the channel, then stays silent until the pipe goes away.
int IdleHostMain(const wchar_t* pipe) {
    HANDLE h = OpenClient(pipe);
    if (h == INVALID_HANDLE_VALUE) return 2;
    DWORD n = 0;
    const unsigned char open[2] = {0x01, 0x80};
    WriteFile(h, open, 2, &n, nullptr);
    unsigned char b;
    ReadFile(h, &b, 1, &n, nullptr);
    CloseHandle(h);
    return 0;
}

// ---- the server side ------------------------------------------------------------------

std::wstring g_strSelf;

// Owns the pipe handle and the child's process handle. Finish is called after a failed Start too,
// because Start can return false with either already open.
struct Server {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE child = nullptr;
    std::wstring name;

    bool Start(const std::wstring& args) {
        // A new number for each run gives each pipe its own name, so a host can't reach the pipe
        // of an earlier run.
        static int serial = 0;
        name = L"\\\\.\\pipe\\gxbench." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(++serial);
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
        // Duplex and overlapped, byte mode, remote clients rejected, a single instance. The
        // largest frame written, 2 + 32767 bytes, is one byte more than the buffer size asked for.
        pipe = CreateNamedPipeW(name.c_str(), 0x40000003, 8, 1, kPipeBuffer, kPipeBuffer, 90000, &sa);
        if (pipe == INVALID_HANDLE_VALUE) return false;
        OVERLAPPED ov = {};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Listening starts before the child exists, so the call normally goes pending and the
        // event reports the connection.
        BOOL ok = ConnectNamedPipe(pipe, &ov);
        // Saved at once, because building the command line and CreateProcessW can both change the
        // last error.
        DWORD err = GetLastError();
        std::wstring cmd = L"\"" + g_strSelf + L"\" " + args + L" " + name;
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        // CreateProcessW may write to the command line, hence the pointer into a modifiable
        // string. No handles are inherited; the child opens the pipe by the name that ends its
        // arguments.
        if (!CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return false;
        CloseHandle(pi.hThread);
        child = pi.hProcess;
        // Three outcomes count as connected: completed at once, the client already there, or a
        // pending connect that completes within 10 s.
        bool connected = ok || err == ERROR_PIPE_CONNECTED ||
                         (err == ERROR_IO_PENDING && WaitForSingleObject(ov.hEvent, 10000) == WAIT_OBJECT_0);
        CloseHandle(ov.hEvent);
        return connected;
    }

    // Gives the child 10 s to leave by itself before it is terminated. Both members are reset, so
    // a second call does nothing.
    void Finish() {
        if (child) {
            if (WaitForSingleObject(child, 10000) != WAIT_OBJECT_0) TerminateProcess(child, 9);
            CloseHandle(child);
            child = nullptr;
        }
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
        pipe = INVALID_HANDLE_VALUE;
    }
};

// The values index kModeName, the results and the rates, so names and modes must keep the same
// order and kModeCount must stay last.
enum Mode { kChannel, kRawFramed, kRawBulk, kModeCount };
const char* const kModeName[kModeCount] = {"ConnectionThread", "raw header+payload", "raw 64 KiB reads"};

// The defaults describe a failed run: when the host can't be started, RunOnce returns this
// unchanged, and the table shows a rate of 0 for it and marks the row incomplete.
struct Result {
    double seconds = 0;
    DWORD frames = 0;
    unsigned long long bytes = 0;
    bool ok = false;
};

DWORD WINAPI LoopThread(void* p) { return ConnectionThread(static_cast<HANDLE>(p)); }

// Reads exactly `want` bytes the way the loop reads: overlapped ReadFile for
// what is missing; when it goes pending, WaitForMultipleObjects on four
// events with the poll interval, then GetOverlappedResult. No ResetEvent.
bool ReadExactly(HANDLE pipe, HANDLE* events, OVERLAPPED* ov, unsigned char* at, DWORD want) {
    DWORD got = 0;
    while (got < want) {
        DWORD n = 0;
        ov->Offset = ov->OffsetHigh = 0;
        // Asks only for what is missing, so a read never takes bytes of the next frame. If 20000
        // of 32767 bytes have come, the next read asks for 12767. ReadFile resets the event itself
        // when it starts.
        if (!ReadFile(pipe, at + got, want - got, &n, ov)) {
            if (GetLastError() != ERROR_IO_PENDING) return false;
            for (;;) {
                // Index 1 is the event of the OVERLAPPED. A time-out just waits again; any other
                // result gives up the run.
                DWORD r = WaitForMultipleObjects(4, events, FALSE, kPollMs);
                if (r == WAIT_OBJECT_0 + 1) break;
                if (r != WAIT_TIMEOUT) return false;
            }
            if (!GetOverlappedResult(pipe, ov, &n, FALSE)) return false;
        }
        got += n;
    }
    return true;
}

Result RawFramed(HANDLE pipe, DWORD frames) {
    Result res;
    HANDLE events[4];
    for (HANDLE& e : events) e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov = {};
    ov.hEvent = events[1];
    // Room for the 2 header bytes and the longest payload, 32767, which is all that 15 bits of
    // length can express.
    std::vector<unsigned char> buffer(32769);
    LARGE_INTEGER first = {}, last = {};
    while (res.frames < frames) {
        if (!ReadExactly(pipe, events, &ov, buffer.data(), 2)) break;
        DWORD header = buffer[0] | (buffer[1] << 8);
        // A command has no payload, so the next header follows directly.
        if (header & 0x8000) continue;
        if (header && !ReadExactly(pipe, events, &ov, buffer.data() + 2, header)) break;
        ++res.frames;
        res.bytes += header;
        if (res.frames == 1) QueryPerformanceCounter(&first);
    }
    QueryPerformanceCounter(&last);
    for (HANDLE e : events) CloseHandle(e);
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    res.seconds = double(last.QuadPart - first.QuadPart) / double(f.QuadPart);
    res.ok = res.frames == frames;
    return res;
}

// Counts a frame once its last byte is there. The bytes are not added here, since RawBulk has
// already done that when it read the header.
void CountBulkFrame(Result& res, LARGE_INTEGER& first) {
    if (++res.frames == 1) QueryPerformanceCounter(&first);
}

Result RawBulk(HANDLE pipe, DWORD frames) {
    Result res;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov = {};
    ov.hEvent = event;
    std::vector<unsigned char> buffer(65536);
    LARGE_INTEGER first = {}, last = {};
    // Frame boundaries across reads: header bytes seen, payload bytes left.
    unsigned char header[2];
    DWORD headerHeld = 0, payloadLeft = 0;
    while (res.frames < frames) {
        DWORD n = 0;
        ov.Offset = ov.OffsetHigh = 0;
        if (!ReadFile(pipe, buffer.data(), 65536, &n, &ov)) {
            // Waits for the completion itself with no time-out, where the framed reader polls four
            // events every millisecond.
            if (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(pipe, &ov, &n, TRUE)) break;
        }
        // Walks through whatever one read brought: many small frames or a piece of a large one.
        // With 1000 bytes left in the buffer and 4096 of payload due, it takes 1000 and carries
        // 3096 over to the next read.
        for (DWORD i = 0; i < n && res.frames < frames;) {
            if (payloadLeft) {
                DWORD take = std::min(payloadLeft, n - i);
                payloadLeft -= take;
                i += take;
                if (!payloadLeft) CountBulkFrame(res, first);
                continue;
            }
            header[headerHeld++] = buffer[i++];
            // If the read ended after one header byte, headerHeld stays 1 and the first byte of
            // the next read completes the header.
            if (headerHeld < 2) continue;
            headerHeld = 0;
            DWORD value = header[0] | (header[1] << 8);
            if (value & 0x8000) continue;
            res.bytes += value;
            payloadLeft = value;
            // An empty frame is complete with its header; the payload branch above would never
            // count it.
            if (!payloadLeft) CountBulkFrame(res, first);
        }
    }
    QueryPerformanceCounter(&last);
    CloseHandle(event);
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    res.seconds = double(last.QuadPart - first.QuadPart) / double(f.QuadPart);
    res.ok = res.frames == frames;
    return res;
}

Result Channel(HANDLE pipe, DWORD frames) {
    Result res;
    g_Count.target = frames;
    g_Count.frames = 0;
    g_Count.bytes = 0;
    ResetEvent(g_Count.done);
    // The events are globals of the bridge, shared by all runs, so a signal left from an earlier
    // connection must be cleared before the loop starts. It also means one connection at a time.
    for (HANDLE h : g_hEvents) ResetEvent(h);
    HANDLE thread = CreateThread(nullptr, 0, LoopThread, pipe, 0, nullptr);
    bool done = WaitForSingleObject(g_Count.done, kRunTimeoutMs) == WAIT_OBJECT_0;
    // The loop ends when the host goes; make sure it does.
    SetEvent(g_hEvents[STOP_EVENT]);
    // The counters are read and the events reused below, so the loop thread should have ended
    // first.
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    ResetEvent(g_hEvents[STOP_EVENT]);
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    res.frames = g_Count.frames;
    res.bytes = g_Count.bytes;
    res.seconds = double(g_Count.last.QuadPart - g_Count.first.QuadPart) / double(f.QuadPart);
    res.ok = done;
    return res;
}

Result RunOnce(Mode mode, DWORD size, DWORD frames) {
    Server s;
    Result res;
    if (!s.Start(L"host " + std::to_wstring(size) + L" " + std::to_wstring(frames))) {
        fprintf(stderr, "cannot start the host (%lu)\n", GetLastError());
        s.Finish();
        return res;
    }
    switch (mode) {
    case kChannel: res = Channel(s.pipe, frames); break;
    case kRawFramed: res = RawFramed(s.pipe, frames); break;
    default: res = RawBulk(s.pipe, frames); break;
    }
    DisconnectNamedPipe(s.pipe);  // lets the host's last read return
    s.Finish();
    return res;
}

// ---- idle CPU ---------------------------------------------------------------------------

unsigned long long ProcessCpuMs() {
    // FILETIME counts units of 100 ns, so 10000 of them make a millisecond: a sum of 5000000 gives
    // 500. Kernel and user time of all threads are included.
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    ULARGE_INTEGER kk{{k.dwLowDateTime, k.dwHighDateTime}}, uu{{u.dwLowDateTime, u.dwHighDateTime}};
    return (kk.QuadPart + uu.QuadPart) / 10000;
}

void Observe(const char* name, DWORD seconds) {
    // Flushed at once, because output to a pipe or file is buffered and the script would otherwise
    // see the marker too late to take its sample.
    printf("@idle-begin %s\n", name);
    fflush(stdout);
    unsigned long long cpu0 = ProcessCpuMs();
    Sleep(seconds * 1000);
    unsigned long long cpu1 = ProcessCpuMs();
    printf("@idle-end %s %llu\n", name, cpu1 - cpu0);
    fflush(stdout);
    Sleep(300);  // the threads stay while the script takes its second sample
}

struct BareLoop {
    HANDLE events[4];
    static DWORD WINAPI Run(void* p) {
        BareLoop* self = static_cast<BareLoop*>(p);
        // Setting any one of the four events ends the loop, since the wait then returns something
        // other than WAIT_TIMEOUT.
        while (WaitForMultipleObjects(4, self->events, FALSE, kIdlePollMs) == WAIT_TIMEOUT) {
        }
        return 0;
    }
};

void IdleChannel(DWORD seconds) {
    Server s;
    if (!s.Start(L"idlehost")) {
        fprintf(stderr, "cannot start the idle host\n");
        s.Finish();
        return;
    }
    for (HANDLE h : g_hEvents) ResetEvent(h);
    HANDLE thread = CreateThread(nullptr, 0, LoopThread, s.pipe, 0, nullptr);
    Sleep(2000);  // more than 500 idle polls at 1 ms: the loop is at 50 ms now
    Observe("channel", seconds);
    // A zero time-out only asks whether the thread still runs. This must come before STOP_EVENT is
    // set, or an ended connection could not be told from a stopped one.
    bool alive = WaitForSingleObject(thread, 0) == WAIT_TIMEOUT;
    SetEvent(g_hEvents[STOP_EVENT]);
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    ResetEvent(g_hEvents[STOP_EVENT]);
    s.Finish();
    if (!alive) printf("the connection ended during the idle phase: no valid figure\n");
}

void IdleBare(DWORD seconds) {
    // Lives on this stack while the thread uses it, so the thread is waited for before the events
    // are closed and the function returns.
    BareLoop loop;
    for (HANDLE& e : loop.events) e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, BareLoop::Run, &loop, 0, nullptr);
    Sleep(500);
    Observe("bare", seconds);
    SetEvent(loop.events[3]);
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    for (HANDLE e : loop.events) CloseHandle(e);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // The child verbs are handled first, so a host process never attaches the bridge. The order
    // matches the command line from Server::Start: size, frames, then the pipe name.
    if (argc >= 5 && !wcscmp(argv[1], L"host")) return HostMain(argv[4], _wtoi(argv[2]), _wtoi(argv[3]));
    if (argc >= 3 && !wcscmp(argv[1], L"idlehost")) return IdleHostMain(argv[2]);
    bool quick = argc >= 2 && !wcscmp(argv[1], L"quick");

    wchar_t self[MAX_PATH];
    g_strSelf.assign(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
    g_dwDebugLevel = 0;  // logging off, as in production without DebugLevel
    BridgeProcessAttach(GetModuleHandleW(nullptr));
    BindCountingEngine();
    // Manual reset; Channel clears it before each run. It must exist before the first frame is
    // counted.
    g_Count.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    struct Size {
        DWORD size, frames;
    };
    // The first size is the longest payload a header can express. Smaller frames get higher
    // counts, as each takes less time.
    const Size sizes[] = {{32767, quick ? 500u : 3000u}, {4096, quick ? 2000u : 15000u}, {64, quick ? 3000u : 20000u}};
    const int reps = quick ? 1 : 3;
    // results[size][mode][rep]; modes interleaved so that drift hits all alike.
    std::vector<Result> results[3][kModeCount];
    for (int r = 0; r < reps; ++r)
        for (int s = 0; s < 3; ++s)
            for (int m = 0; m < kModeCount; ++m) results[s][m].push_back(RunOnce(Mode(m), sizes[s].size, sizes[s].frames));

    printf("\nHost-to-engine throughput, median of %d runs (frames after the first one timed)\n", reps);
    printf("%-8s %-20s %10s %12s %24s\n", "frame", "reader", "MB/s", "frames/s", "vs raw header+payload");
    for (int s = 0; s < 3; ++s) {
        double rate[kModeCount] = {};
        bool ok[kModeCount] = {};
        for (int m = 0; m < kModeCount; ++m) {
            std::vector<double> fps;
            ok[m] = true;
            for (const Result& x : results[s][m]) {
                ok[m] &= x.ok;
                // One frame less than was counted, as the clock starts after the first: 3000
                // frames in 1.5 s give 2999 / 1.5, about 1999 frames/s.
                fps.push_back(x.seconds > 0 ? (x.frames - 1) / x.seconds : 0);
            }
            std::sort(fps.begin(), fps.end());
            // The middle of the sorted rates: index 1 of three runs, index 0 of the single quick
            // run.
            rate[m] = fps[fps.size() / 2];
        }
        // MB/s counts payload only, in units of 10^6 bytes: 1999 frames/s of 32767 bytes are about
        // 65.5.
        for (int m = 0; m < kModeCount; ++m)
            printf("%-8lu %-20s %10.2f %12.0f %24.2f%s\n", sizes[s].size, kModeName[m], rate[m] * sizes[s].size / 1e6,
                   rate[m], rate[kRawFramed] > 0 ? rate[m] / rate[kRawFramed] : 0.0, ok[m] ? "" : "  (incomplete run)");
        // For the script: the frame size, then the loop's rate relative to the framed and to the
        // bulk reader, or 0 where that baseline has no rate.
        printf("@ratio %lu %.3f %.3f\n", sizes[s].size, rate[kRawFramed] > 0 ? rate[kChannel] / rate[kRawFramed] : 0.0,
               rate[kRawBulk] > 0 ? rate[kChannel] / rate[kRawBulk] : 0.0);
    }
    fflush(stdout);

    DWORD idleSeconds = quick ? 4 : 10;
    const int rounds = 2;
    printf("\nIdle CPU, %d x %lu s each: open silent channel vs. bare 50 ms WaitForMultipleObjects loop\n", rounds,
           idleSeconds);
    fflush(stdout);
    // The two idle cases alternate, so a slow change in the machine's load affects both.
    for (int r = 0; r < rounds; ++r) {
        IdleChannel(idleSeconds);
        IdleBare(idleSeconds);
    }
    return 0;
}
