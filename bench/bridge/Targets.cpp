/*
 * Runs the pipe servers that the benchmark's host writes to and counts what reached them.
 * RawServer serves its pipe from a thread of its own, which parses the frames; that thread and the
 * host's meet in State, through events and atomic counters. Bridge instead drives the exports of
 * GXClnRD.dll, passes settings through the environment and the registry, and reads its counts from
 * a named record. LoadBridge must have succeeded before a Bridge is started. In both, Start first
 * stops an earlier run and then takes a fresh pipe name.
 */
#include "bench/bridge/Targets.h"

#include <process.h>

#include <algorithm>
#include <vector>

#include "bench/bridge/BenchUtil.h"
#include "bench/bridge/Job.h"

namespace bench {

bool WaitPipeGone(const std::wstring& pipe, DWORD timeoutMs) {
    double end = Seconds() + timeoutMs / 1000.0;
    while (PipeExists(pipe)) {
        if (Seconds() > end) return false;
        Sleep(1);
    }
    return true;
}

const char* EngineName(Engine e) {
    switch (e) {
    case Engine::Null: return "null";
    case Engine::Checksum: return "checksum";
    default: return "reply";
    }
}

// The process id separates concurrent runs and the serial, shared by all targets, separates
// restarts: process 1234 gets gxbench.1234.raw.1, then gxbench.1234.inproc.2. A leftover of one
// pipe is thus not taken for the next.
std::wstring NewPipeName(const wchar_t* what) {
    static int serial = 0;
    return L"\\\\.\\pipe\\gxbench." + std::to_wstring(GetCurrentProcessId()) + L"." + what + L"." +
           std::to_wstring(++serial);
}

// ---- the baselines ---------------------------------------------------------------------

namespace {
enum { kConnect, kRead, kWrite, kStop };  // the bridge's order of its four events
constexpr DWORD kOldPollMs = 1;           // the loop's wait while traffic flows
}  // namespace

struct RawServer::State {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE events[4] = {};
    HANDLE ready = nullptr;
    bool listening = false;
    // Written by the server thread only; reset by the host between jobs,
    // while the server is idle.
    std::atomic<uint64_t> frames{0}, bytes{0}, opens{0};
    // The bulk reads' buffer, made once: the accept loop allocates nothing
    // per connection.
    std::vector<unsigned char> buffer = std::vector<unsigned char>(kBatch);

    // One thread writes the counters, so a relaxed load and store is enough and spares an atomic
    // read-modify-write per frame. A second writer would lose counts.
    void OpenDone() { opens.store(opens.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
    void FrameDone(uint64_t length) {
        frames.store(frames.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        bytes.store(bytes.load(std::memory_order_relaxed) + length, std::memory_order_relaxed);
    }
};

// An accept loop or second reader is a bulk reader whatever bulk says, and loop wins over second.
// Serve relies on this: ServeOld reports no stop, so it must not run in the loop.
RawServer::RawServer(bool bulk, bool reply, bool loop, bool second)
    : m_bBulk(bulk || loop || second), m_bReply(reply), m_bLoop(loop), m_bSecond(second && !loop) {}

RawServer::~RawServer() { Stop(); }

const char* RawServer::Label() const {
    return m_bLoop     ? "raw accept loop"
           : m_bSecond ? "a second raw 64 KiB reader"
           : m_bBulk   ? "raw 64 KiB reader"
                       : "old header+payload reads";
}

// State must exist before the thread starts, because Serve uses it at once. The thread signals
// ready whether or not the pipe could be created, so a failure shows as listening being false and
// not as a 10-second wait.
bool RawServer::Start() {
    Stop();
    m_state.reset(new State);
    // Manual-reset events: the stop stays signalled for every later wait, and the system resets a
    // read's or write's event when the next operation starts.
    for (HANDLE& e : m_state->events) e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_state->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_pipe = NewPipeName(Widen(Key()).c_str());
    m_hThread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Serve, this, 0, nullptr));
    if (!m_hThread) return false;
    WaitForSingleObject(m_state->ready, 10000);
    return m_state->listening;
}

// The events may be closed only after the thread has ended, since it waits on them. A thread still
// running after 10 seconds is terminated and the result is false; with no state there is nothing
// to stop.
bool RawServer::Stop() {
    if (!m_state) return true;
    SetEvent(m_state->events[kStop]);
    bool ended = true;
    if (m_hThread) {
        ended = WaitForSingleObject(m_hThread, 10000) == WAIT_OBJECT_0;
        if (!ended) TerminateThread(m_hThread, 1);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    host.Close();
    for (HANDLE e : m_state->events) CloseHandle(e);
    CloseHandle(m_state->ready);
    m_state.reset();
    return ended;
}

void RawServer::ResetReceived() {
    m_state->frames = 0;
    m_state->bytes = 0;
    m_state->opens = 0;
}

Received RawServer::Read() {
    Received r;
    r.frames = m_state->frames.load();
    r.bytes = m_state->bytes.load();
    r.opens = m_state->opens.load();
    return r;
}

unsigned __stdcall RawServer::Serve(void* p) {
    RawServer* self = static_cast<RawServer*>(p);
    State& s = *self->m_state;
    s.pipe = CreateNamedPipeW(self->m_pipe.c_str(), kOpenMode, kPipeMode, 1, kPipeBuffer, kPipeBuffer,
                              kPipeDefaultTimeoutMs, nullptr);
    s.listening = s.pipe != INVALID_HANDLE_VALUE;
    SetEvent(s.ready);
    if (!s.listening) return 1;
    OVERLAPPED ov = {};
    ov.hEvent = s.events[kConnect];
    // One connection, or (the accept loop) one after the other until a stop:
    // listen, wait for the host, read until it has gone, disconnect.
    bool stopped = false;
    do {
        // A host may open the pipe between its creation and this call; that shows as a failure
        // with ERROR_PIPE_CONNECTED and counts as connected.
        bool connected = ConnectNamedPipe(s.pipe, &ov) || GetLastError() == ERROR_PIPE_CONNECTED;
        if (!connected && GetLastError() == ERROR_IO_PENDING) {
            HANDLE w[2] = {s.events[kConnect], s.events[kStop]};
            DWORD n = 0;
            if (WaitForMultipleObjects(2, w, FALSE, INFINITE) == WAIT_OBJECT_0) {
                connected = GetOverlappedResult(s.pipe, &ov, &n, FALSE) != FALSE;
            } else {
                CancelIo(s.pipe);
                // Waits for the cancelled connect to finish, because the system may write to ov
                // until then.
                GetOverlappedResult(s.pipe, &ov, &n, TRUE);
                stopped = true;
            }
        }
        if (!connected) break;
        if (self->m_bBulk)
            stopped = !self->ServeBulk();
        else
            self->ServeOld();
        // The single pipe instance cannot listen again before the old connection is dropped.
        DisconnectNamedPipe(s.pipe);
    } while (self->m_bLoop && !stopped);
    CloseHandle(s.pipe);
    return 0;
}

// Writes the reply and waits for it: a byte or two always fit in the pipe.
bool RawServer::Reply(const unsigned char* data, DWORD size) {
    State& s = *m_state;
    OVERLAPPED ov = {};
    ov.hEvent = s.events[kWrite];
    DWORD n = 0;
    if (WriteFile(s.pipe, data, size, &n, &ov)) return true;
    return GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(s.pipe, &ov, &n, TRUE);
}

// Until the host has gone (true) or a stop (false).
bool RawServer::ServeBulk() {
    State& s = *m_state;
    static const unsigned char ok[2] = {'O', 'K'};
    std::vector<unsigned char>& buffer = s.buffer;
    OVERLAPPED ov = {};
    ov.hEvent = s.events[kRead];
    // The parser's state across reads: SYNC filler being skipped, a header
    // byte held, payload bytes still to come.
    bool sync = false;
    int held = 0;
    unsigned char first = 0;
    uint32_t length = 0, left = 0;
    for (;;) {
        DWORD n = 0;
        ov.Offset = ov.OffsetHigh = 0;
        if (!ReadFile(s.pipe, buffer.data(), kBatch, &n, &ov)) {
            if (GetLastError() != ERROR_IO_PENDING) return true;
            HANDLE w[2] = {s.events[kRead], s.events[kStop]};
            // A stop is seen only when a read has to wait, and data already there wins over it, as
            // the wait reports the lowest signalled index.
            if (WaitForMultipleObjects(2, w, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIo(s.pipe);
                // The cancelled read may still use buffer and ov until it has completed; ov is on
                // this stack, and Stop frees the buffer once the thread ends.
                GetOverlappedResult(s.pipe, &ov, &n, TRUE);
                return false;
            }
            if (!GetOverlappedResult(s.pipe, &ov, &n, FALSE)) return true;
        }
        const unsigned char* p = buffer.data();
        // A read may end anywhere in a frame, so the parser carries on from left, held and sync.
        // Two 32767-byte frames with their headers take 65538 bytes, two more than one read holds:
        // the second frame then waits with left = 2 and is counted, at its full length, when the
        // rest arrives.
        for (DWORD i = 0; i < n;) {
            if (left) {
                DWORD take = std::min<DWORD>(left, n - i);
                i += take;
                left -= take;
                if (!left) {
                    s.FrameDone(length);
                    if (m_bReply) Reply(ok, 2);
                }
                continue;
            }
            // Filler is skipped only between headers; the first other byte falls through and
            // starts the next header. If the read ends in filler, sync stays set for the next one.
            if (sync && held == 0) {
                while (i < n && p[i] == kSyncByte) ++i;
                if (i == n) break;
                sync = false;
            }
            if (held == 0) {
                first = p[i++];
                held = 1;
                // Back to the loop's test, since the second header byte may not be in this read.
                continue;
            }
            uint32_t value = HeaderValue(first, p[i++]);
            held = 0;
            if (IsControlCode(static_cast<uint16_t>(value))) {
                if (value == GXCHANNEL_TYPE_OPEN) s.OpenDone();
                if (value == GXCHANNEL_TYPE_SYNC) {
                    sync = true;
                    Reply(&kSyncAcknowledge, 1);
                }
            } else if (value == 0) {
                // An empty frame is finished with its header; left stays 0, so the payload branch
                // would never count it.
                s.FrameDone(0);
                if (m_bReply) Reply(ok, 2);
            } else {
                length = left = value;
            }
        }
    }
}

void RawServer::ServeOld() {
    State& s = *m_state;
    static const unsigned char ok[2] = {'O', 'K'};
    std::vector<unsigned char> buffer(2 + kMaxFrame);
    OVERLAPPED ov = {};
    ov.hEvent = s.events[kRead];
    // Reads exactly the bytes missing, waiting for a pending read as the
    // connection loop does.
    auto readExactly = [&](unsigned char* at, DWORD want) {
        for (DWORD got = 0; got < want;) {
            DWORD n = 0;
            ov.Offset = ov.OffsetHigh = 0;
            if (!ReadFile(s.pipe, at + got, want - got, &n, &ov)) {
                if (GetLastError() != ERROR_IO_PENDING) return false;
                for (;;) {
                    // The wait reports the lowest signalled index, so an event left set by the
                    // connect would hide the read's completion until it is reset. A time-out just
                    // waits again; the stop or a failed wait ends the connection.
                    DWORD r = WaitForMultipleObjects(4, s.events, FALSE, kOldPollMs);
                    if (r == WAIT_OBJECT_0 + kRead) break;
                    if (r == WAIT_OBJECT_0 + kConnect || r == WAIT_OBJECT_0 + kWrite) {
                        ResetEvent(s.events[r - WAIT_OBJECT_0]);  // left by the connect or a reply, as in the loop
                        continue;
                    }
                    if (r != WAIT_TIMEOUT) {
                        CancelIo(s.pipe);
                        GetOverlappedResult(s.pipe, &ov, &n, TRUE);
                        return false;
                    }
                }
                if (!GetOverlappedResult(s.pipe, &ov, &n, FALSE)) return false;
            }
            got += n;
        }
        return true;
    };
    bool sync = false;
    for (;;) {
        DWORD held = 0;
        if (sync) {
            if (!readExactly(buffer.data(), 1)) return;
            if (buffer[0] == kSyncByte) continue;
            sync = false;
            held = 1;
        }
        // After filler, the byte that ended it is already in buffer[0] as the first header byte,
        // so one more is read; otherwise both are.
        if (!readExactly(buffer.data() + held, 2 - held)) return;
        uint32_t value = HeaderValue(buffer[0], buffer[1]);
        if (IsControlCode(static_cast<uint16_t>(value))) {
            if (value == GXCHANNEL_TYPE_SYNC) {
                sync = true;
                Reply(&kSyncAcknowledge, 1);
            }
            continue;
        }
        if (value && !readExactly(buffer.data() + 2, value)) return;
        s.FrameDone(value);
        if (m_bReply) Reply(ok, 2);
    }
}

// ---- the bridge ---------------------------------------------------------------------------

namespace {

typedef BOOL(WINAPI* PFN_EXPORT)(LPCWSTR);
PFN_EXPORT g_pfEntry = nullptr;
PFN_EXPORT g_pfStop = nullptr;

const wchar_t kBridgeKey[] = L"Software\\Galvex\\GXClnRD";

void SetEnv(const wchar_t* name, const wchar_t* value) { SetEnvironmentVariableW(name, value); }

// The value is machine-wide and affects any process that reads it meanwhile, so Start keeps it
// only around the entry call. False means the key could not be written; a removal reports nothing.
bool SetClientMode(bool forked) {
    if (!forked) {
        ClearClientMode();
        return true;
    }
    HKEY k;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBridgeKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
        return false;
    DWORD one = 1;
    bool ok = RegSetValueExW(k, L"ClientMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one) ==
              ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
}

}  // namespace

// Takes the DLL by its full path from the program's own folder. CallEntry and CallStop use the two
// pointers unchecked, so this must have returned true first.
bool LoadBridge() {
    if (g_pfEntry) return true;
    wchar_t exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring dir(exe, n);
    dir = dir.substr(0, dir.find_last_of(L'\\'));
    HMODULE dll = LoadLibraryW((dir + L"\\GXClnRD.dll").c_str());
    if (!dll) return false;
    g_pfEntry = reinterpret_cast<PFN_EXPORT>(reinterpret_cast<void*>(GetProcAddress(dll, "GXClientEntry")));
    g_pfStop = reinterpret_cast<PFN_EXPORT>(reinterpret_cast<void*>(GetProcAddress(dll, "GXClientStop")));
    return g_pfEntry && g_pfStop;
}

BOOL CallEntry(const std::wstring& pipe) { return g_pfEntry(pipe.c_str()); }
BOOL CallStop(const std::wstring& pipe) { return g_pfStop(pipe.c_str()); }

// A value that is missing or not a DWORD reads as 0.
DWORD BridgeDebugLevel() {
    DWORD level = 0, size = sizeof level;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kBridgeKey, L"DebugLevel", RRF_RT_REG_DWORD, nullptr, &level, &size) !=
        ERROR_SUCCESS)
        return 0;
    return level;
}

void ClearClientMode() {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBridgeKey, 0, KEY_SET_VALUE, &k) != ERROR_SUCCESS) return;
    RegDeleteValueW(k, L"ClientMode");
    RegCloseKey(k);
}

Bridge::Bridge(bool forked, Engine engine) : m_bForked(forked), m_engine(engine) {}

Bridge::~Bridge() { Stop(); }

const char* Bridge::Label() const { return m_bForked ? "bridge, ClientMode 1" : "bridge in process"; }

bool Bridge::Start() {
    Stop();
    static int serial = 0;
    m_pipe = NewPipeName(m_bForked ? L"forked" : L"inproc");
    m_recordName = L"gxbench.record." + std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(++serial);
    if (!m_record.Open(m_recordName)) return false;
    // The engine reads these when it loads; a forked child inherits them.
    SetEnv(gxengine::kEnvRecord, m_recordName.c_str());
    SetEnv(gxengine::kEnvCountOnly, L"1");
    // A null value removes the variable, so nothing set for an earlier bridge with another engine
    // stays in force.
    SetEnv(gxengine::kEnvNull, m_engine == Engine::Null ? L"1" : nullptr);
    SetEnv(gxengine::kEnvSendReply, m_engine == Engine::Reply ? L"status" : nullptr);
    SetEnv(gxengine::kEnvStatus, L"4F4B");
    // The launcher learns that its child runs from the engine's window.
    SetEnv(gxengine::kEnvWindow, m_bForked ? L"plain" : nullptr);
    if (!SetClientMode(m_bForked)) return false;
    double t0 = Seconds();
    BOOL ok = CallEntry(m_pipe);
    entryReturned = Seconds() - t0;
    ClearClientMode();
    m_bRunning = true;  // a failed entry is stopped all the same
    m_childPid.clear();
    return ok != FALSE;
}

// Looks the child up when first asked and keeps the id; while none was found, the next call looks
// again. For a pipe named gxbench.1234.forked.2, tail is that last part.
std::string Bridge::ChildPid() {
    if (m_bForked && m_bRunning && m_childPid.empty()) {
        // The pipe's own name is unique to this bridge: it is on the child's command line.
        std::string tail = Narrow(m_pipe.substr(m_pipe.find_last_of(L'\\') + 1));
        m_childPid = FindPid({"Fork_RUNDLL", tail});
    }
    return m_childPid;
}

// The three figures count from the same t0, so stopReturned <= stopPipeGone <= stopGone. The
// result is true only if the export succeeded, the pipe vanished and a forked child ended; either
// way the bridge counts as stopped and a second Stop does nothing.
bool Bridge::Stop() {
    if (!m_bRunning) return true;
    // Looked up before the stop, as an ended child could no longer be found.
    std::string child = ChildPid();
    double t0 = Seconds();
    BOOL ok = CallStop(m_pipe);
    stopReturned = Seconds() - t0;
    bool gone = WaitPipeGone(m_pipe, 20000);
    stopPipeGone = Seconds() - t0;
    // A pipe that timed out skips this wait; otherwise the child gets until 20 seconds after t0,
    // the stop call included.
    while (gone && m_bForked && PidAlive(child)) {
        if (Seconds() - t0 > 20) {
            gone = false;
            break;
        }
        Sleep(1);
    }
    stopGone = Seconds() - t0;
    host.Close();
    m_bRunning = false;
    m_childPid.clear();
    m_record.Close();
    return ok && gone;
}

// Works on one copy of the engine's counters. For a null engine hasChecksum is false, which tells
// callers to ignore the checksum field.
Received Bridge::Read() {
    gxengine::EngineCounters c = m_record.Counters();
    Received r;
    r.frames = c.calls[gxengine::kCallSend];
    r.bytes = c.sendBytes;
    r.checksum = c.sendChecksum;
    r.hasChecksum = m_engine != Engine::Null;
    r.opens = c.calls[gxengine::kCallOpen];
    return r;
}

}  // namespace bench
