// The test engine GXClnt.dll: the six exports of the print-client engine as
// the bridge calls them, with every call recorded in the shared-memory block
// of EngineRecord.h and a behaviour chosen by environment variables (listed
// there). Variants built from this source with a module-definition file that
// lacks one export stand in for a broken engine installation.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/testengine/EngineRecord.h"

using namespace gxengine;

namespace {

// Plays a print engine whose behaviour tests script from outside. SendDLL, OpenDLL and CloseDLL
// put reply bytes into one queue that ReceiveDLL drains, while Record copies what happened into
// the shared block. Settings are read when the DLL is attached and again in each InitializeDLL, so
// a changed variable takes effect there. Exports work under g_cs and take the record's lock inside
// it; the null mode skips both locks on its short paths. Attach must have set up g_cs before an
// export runs.
enum SendReply { kReplyNone, kReplyEcho, kReplyStatus };

struct Settings {
    SendReply sendReply = kReplyNone;
    std::vector<unsigned char> status{'O', 'K'};
    std::vector<unsigned char> openReply;
    uint64_t openPattern = 0;
    std::vector<unsigned char> closeReply;
    std::wstring spoolPath;
    bool countOnly = false;
    bool nullSend = false;
    bool recordEmptyReceive = false;
    bool quitOnOpen = false;
    DWORD initDelayMs = 0;
    // Added to the reported count of a non-empty answer only; the extra bytes are never written to
    // the buffer.
    DWORD receiveExtra = 0;
    // Position of the answer to falsify, not a byte count: 3 picks the third non-empty answer
    // since OpenDLL. The counter is raised before the comparison, so the default 0 leaves the
    // first answers alone.
    DWORD receiveOverreport = 0;
    DWORD sendDelayMs = 0;
    bool receiveEndless = false;
    // Upper limit of bytes per answer; 0 means the caller's free size is the only limit.
    DWORD receiveChunk = 0;
};

HINSTANCE g_hSelf = nullptr;
CRITICAL_SECTION g_cs;
HANDLE g_hMapping = nullptr;
EngineRecord* g_pRecord = nullptr;
Settings g_Settings;

// ReceiveDLL answers that handed out bytes since the last OpenDLL.
DWORD g_nAnswersSinceOpen = 0;

// Pending output: bytes [g_nRead, size) of g_Pending.
std::vector<unsigned char> g_Pending;
size_t g_nRead = 0;

HANDLE g_hSpool = INVALID_HANDLE_VALUE;
std::wstring g_strSpoolOpen;

const wchar_t kWindowClass[] = L"GXTestEngineWindow";
HWND g_hWnd = nullptr;
DWORD g_dwWindowThread = 0;
DWORD g_dwLoaderThread = 0;

// Holds g_cs for a scope. The exports end that scope before they sleep, so a delayed call does not
// block the others.
class CLock {
public:
    CLock() { EnterCriticalSection(&g_cs); }
    ~CLock() { LeaveCriticalSection(&g_cs); }
};

std::wstring Env(const wchar_t* name) {
    wchar_t buf[1024];
    DWORD n = GetEnvironmentVariableW(name, buf, 1024);
    // An unset, empty or overlong variable gives the same empty string. The buffer includes the
    // terminator, so 1023 characters is the longest value, which limits a hex reply to 511 bytes.
    if (n == 0 || n >= 1024) return std::wstring();
    return std::wstring(buf, n);
}

// Reads the leading decimal digits: "12x" gives 12, "x" gives 0. Callers that cast to DWORD keep
// the low 32 bits, so 4294967297 becomes 1.
uint64_t EnvNumber(const wchar_t* name) {
    std::wstring s = Env(name);
    return s.empty() ? 0 : wcstoull(s.c_str(), nullptr, 10);
}

// Turns pairs of hex digits into bytes. Other characters are skipped even inside a pair, and an
// odd last digit is dropped: "4f 4B" gives 4F 4B, but "0x41" gives the single byte 04, because the
// leading 0 pairs with the 4.
std::vector<unsigned char> Hex(const std::wstring& s) {
    std::vector<unsigned char> out;
    int hi = -1;
    for (wchar_t c : s) {
        int v = (c >= L'0' && c <= L'9') ? c - L'0'
              : (c >= L'a' && c <= L'f') ? c - L'a' + 10
              : (c >= L'A' && c <= L'F') ? c - L'A' + 10
              : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<unsigned char>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

void ReadSettings() {
    Settings s;
    std::wstring reply = Env(kEnvSendReply);
    if (reply == L"echo") s.sendReply = kReplyEcho;
    if (reply == L"status") s.sendReply = kReplyStatus;
    std::wstring status = Env(kEnvStatus);
    // An empty variable keeps the default status; one that is set but holds no hex digits makes
    // the status empty, so no reply is queued.
    if (!status.empty()) s.status = Hex(status);
    s.openReply = Hex(Env(kEnvOpenReply));
    s.openPattern = EnvNumber(kEnvOpenPattern);
    s.closeReply = Hex(Env(kEnvCloseReply));
    s.spoolPath = Env(kEnvSpool);
    s.countOnly = Env(kEnvCountOnly) == L"1";
    s.nullSend = Env(kEnvNull) == L"1";
    s.recordEmptyReceive = Env(kEnvRecordEmptyReceive) == L"1";
    s.quitOnOpen = Env(kEnvQuitOnOpen) == L"1";
    s.initDelayMs = static_cast<DWORD>(EnvNumber(kEnvInitDelayMs));
    s.receiveExtra = static_cast<DWORD>(EnvNumber(kEnvReceiveExtra));
    s.receiveOverreport = static_cast<DWORD>(EnvNumber(kEnvReceiveOverreport));
    s.sendDelayMs = static_cast<DWORD>(EnvNumber(kEnvSendDelayMs));
    s.receiveEndless = Env(kEnvReceiveEndless) == L"1";
    s.receiveChunk = static_cast<DWORD>(EnvNumber(kEnvReceiveChunk));
    g_Settings = s;
    // Tells readers of the block why entries may be missing. Record itself goes by g_Settings.
    if (g_pRecord) g_pRecord->countOnly = s.countOnly ? 1 : 0;
}

uint64_t PendingSize() { return g_Pending.size() - g_nRead; }

void Discard() {
    if (g_pRecord) {
        LockRecord(g_pRecord);
        // Must come before the queue is cleared, since PendingSize counts the unread bytes being
        // lost.
        g_pRecord->discardedBytes += PendingSize();
        UnlockRecord(g_pRecord);
    }
    g_Pending.clear();
    g_nRead = 0;
}

// Appends up to the limit on unread bytes and counts the rest as discarded. With room for 10
// bytes, a call with 15 keeps the first 10 and adds 5 to discardedBytes.
void Queue(const unsigned char* p, size_t n) {
    // The comparison keeps the unsigned subtraction from wrapping to a huge room.
    uint64_t room = kMaxPendingBytes > PendingSize() ? kMaxPendingBytes - PendingSize() : 0;
    if (n > room) {
        if (g_pRecord) {
            LockRecord(g_pRecord);
            g_pRecord->discardedBytes += n - room;
            UnlockRecord(g_pRecord);
        }
        n = static_cast<size_t>(room);
    }
    g_Pending.insert(g_Pending.end(), p, p + n);
}

void QueueBytes(const std::vector<unsigned char>& v) {
    if (!v.empty()) Queue(v.data(), v.size());
}

void QueuePattern(uint64_t n) {
    if (n == 0) return;  // no allocation in an OpenDLL that queues nothing
    std::vector<unsigned char> chunk;
    chunk.reserve(4096);
    for (uint64_t i = 0; i < n; ++i) {
        chunk.push_back(PatternByte(i));
        // The second condition flushes the last, partly filled chunk: 10000 bytes go out as 4096,
        // 4096 and 1808.
        if (chunk.size() == 4096 || i + 1 == n) {
            Queue(chunk.data(), chunk.size());
            chunk.clear();
        }
    }
}

// Takes up to n pending bytes; compacts the queue once it is read through.
size_t Take(unsigned char* out, size_t n) {
    size_t avail = static_cast<size_t>(PendingSize());
    if (n > avail) n = avail;
    if (n) memcpy(out, g_Pending.data() + g_nRead, n);
    g_nRead += n;
    if (g_nRead == g_Pending.size()) {
        g_Pending.clear();
        g_nRead = 0;
    } else if (g_nRead > (1u << 20) && g_nRead > g_Pending.size() / 2) {
        // Erasing moves the unread tail to the front. Waiting until the read part exceeds both 1
        // MiB and half the vector keeps that tail shorter than what is removed, so small reads do
        // not copy a large queue each time.
        g_Pending.erase(g_Pending.begin(), g_Pending.begin() + g_nRead);
        g_nRead = 0;
    }
    return n;
}

// Appends one payload to the spool file, opening it on first use or when the path has changed. An
// empty send still creates the file, because the length is checked only after the open.
void Spool(const unsigned char* p, unsigned n) {
    if (g_Settings.spoolPath.empty()) return;
    if (g_hSpool == INVALID_HANDLE_VALUE || g_strSpoolOpen != g_Settings.spoolPath) {
        if (g_hSpool != INVALID_HANDLE_VALUE) CloseHandle(g_hSpool);
        // Append access makes each write land at the end of the file, and the sharing flags let
        // others read, rename or delete it while it is open here.
        g_hSpool = CreateFileW(g_Settings.spoolPath.c_str(), FILE_APPEND_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        // Stored even when the open failed; the invalid handle alone then makes the next send try
        // again.
        g_strSpoolOpen = g_Settings.spoolPath;
    }
    if (g_hSpool == INVALID_HANDLE_VALUE || n == 0) return;
    DWORD written = 0;
    WriteFile(g_hSpool, p, n, &written, nullptr);
}

void CloseSpool() {
    if (g_hSpool != INVALID_HANDLE_VALUE) CloseHandle(g_hSpool);
    g_hSpool = INVALID_HANDLE_VALUE;
    g_strSpoolOpen.clear();
}

// Records one call: counters always, an entry unless count-only mode (or an
// empty ReceiveDLL that is only counted) says otherwise.
void Record(EngineCall call, bool wantEntry = true) {
    if (!g_pRecord) return;
    call.processId = GetCurrentProcessId();
    call.threadId = GetCurrentThreadId();
    uint64_t pending = PendingSize();
    // The entry's field has 32 bits, so larger values are capped there; pendingBytes below keeps
    // the full number.
    call.pending = pending > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(pending);
    EngineRecord* r = g_pRecord;
    LockRecord(r);
    // Advances for calls without an entry too, so a gap between entries shows that calls were only
    // counted or lost.
    call.sequence = ++r->sequence;
    // Guards the index into the calls array.
    if (call.kind < kCallKindEnd) ++r->calls[call.kind];
    if (call.flags & kFlagNullPointer) ++r->nullPointerCalls;
    r->pendingBytes = pending;
    if (wantEntry && !g_Settings.countOnly) {
        // A full table keeps the earliest entries and only counts later ones.
        if (r->entryCount < kEntryCapacity)
            r->entries[r->entryCount++] = call;
        else
            ++r->entriesLost;
    }
    UnlockRecord(r);
}

// SendDLL of the null mode: what a benchmark checks (calls, bytes, largest
// length), in constant time per call, whatever the length, and nothing else:
// no lock of the engine or of the record. Only the bridge's server thread
// calls the engine, and the benchmark reads the counters after the job's
// acknowledgement has come back through the pipe.
void CountNullSend(unsigned length) {
    EngineRecord* r = g_pRecord;
    if (!r) return;
    ++r->calls[kCallSend];
    r->sendBytes += length;
    if (length > r->sendMaxLength) r->sendMaxLength = length;
}

EngineCall Call(EngineCallKind kind) {
    EngineCall c{};
    c.kind = kind;
    return c;
}

LRESULT CALLBACK EngineWindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kPingMessage) {
        // Runs on the window's thread without the record's lock, hence the interlocked increment.
        if (g_pRecord) InterlockedIncrement(reinterpret_cast<volatile LONG*>(&g_pRecord->pingsAnswered));
        if (wParam == kParkThread) {
            // Releases the sender with its answer first; without this a SendMessage caller would
            // wait on the sleeping thread.
            ReplyMessage(kPingReply);
            Sleep(INFINITE);  // asked for: parked until ended by force
        }
        return kPingReply;
    }
    return DefWindowProcW(hWnd, msg, wParam, lParam);
}

void CreateEngineWindow() {
    std::wstring mode = Env(kEnvWindow);
    // Other values, or none, create no window. The two modes differ only in the title.
    const wchar_t* title = mode == L"plain" ? kWindowTitle : mode == L"hidden" ? kHiddenWindowTitle : nullptr;
    if (!title) return;
    WNDCLASSW wc{};
    wc.lpfnWndProc = EngineWindowProc;
    wc.hInstance = g_hSelf;
    wc.lpszClassName = kWindowClass;
    RegisterClassW(&wc);
    g_hWnd = CreateWindowExW(0, kWindowClass, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 200, 100,
                             nullptr, nullptr, g_hSelf, nullptr);
    // The window belongs to the thread that loads the DLL, and its messages are handled only when
    // that thread retrieves them.
    g_dwWindowThread = g_hWnd ? GetCurrentThreadId() : 0;
    if (g_pRecord) {
        LockRecord(g_pRecord);
        g_pRecord->window = reinterpret_cast<uint64_t>(g_hWnd);
        g_pRecord->windowThreadId = g_dwWindowThread;
        UnlockRecord(g_pRecord);
    }
}

// A window can only be destroyed by its own thread; on any other thread (or
// when that thread has already ended) it is left to the system.
void DestroyEngineWindow(bool processEnding) {
    if (g_hWnd && !processEnding && g_dwWindowThread == GetCurrentThreadId()) {
        DestroyWindow(g_hWnd);
        UnregisterClassW(kWindowClass, g_hSelf);
    }
    g_hWnd = nullptr;
    if (g_pRecord) {
        LockRecord(g_pRecord);
        g_pRecord->window = 0;
        UnlockRecord(g_pRecord);
    }
}

// The order matters: the record is mapped before ReadSettings, which writes countOnly into it, and
// the settings are read before Record, which consults them. If mapping yields null, the engine
// still runs, but unrecorded.
void OnProcessAttach(HINSTANCE hInstance) {
    g_hSelf = hInstance;
    g_dwLoaderThread = GetCurrentThreadId();
    InitializeCriticalSection(&g_cs);
    g_pRecord = MapRecord(RecordName(), &g_hMapping);
    ReadSettings();
    if (g_pRecord) {
        LockRecord(g_pRecord);
        g_pRecord->loaderProcessId = GetCurrentProcessId();
        g_pRecord->loaderThreadId = GetCurrentThreadId();
        UnlockRecord(g_pRecord);
    }
    Record(Call(kCallAttach));
    // Comes after the attach entry, so a watcher can see that loading has begun. The sleep runs
    // inside DllMain and so holds up the LoadLibrary call.
    DWORD delay = static_cast<DWORD>(EnvNumber(kEnvLoadDelayMs));
    if (delay) Sleep(delay);  // asked for: a slow engine load
    CreateEngineWindow();
}

// The detach entry must be written before the record is unmapped.
void OnProcessDetach(bool processEnding) {
    DestroyEngineWindow(processEnding);
    CloseSpool();
    EngineCall c = Call(kCallDetach);
    c.value = processEnding ? 1 : 0;
    Record(c);
    UnmapRecord(g_pRecord, g_hMapping);
    g_pRecord = nullptr;
    g_hMapping = nullptr;
    DeleteCriticalSection(&g_cs);
}

// SendDLL's work before its delay: record the call, spool, queue the reply.
int SendRecorded(unsigned int length, const unsigned char* payload) {
    // A null payload with a length falls through to the recorded failure below, even in null mode.
    if (g_Settings.nullSend && (payload || !length)) {
        CountNullSend(length);
        return 1;
    }
    CLock lock;
    EngineCall c = Call(kCallSend);
    c.length = length;
    if (!payload && length) {
        c.flags = kFlagNullPointer;
        Record(c);
        return 0;
    }
    c.checksum = Fnv1a32(payload, length);
    c.count = length;
    if (g_pRecord) {
        LockRecord(g_pRecord);
        if (length) {
            // Continues the running hash, starting afresh while no bytes have been counted. The
            // checksum thus covers the stream, however it is split: "ab" then "c" gives the same
            // value as "abc".
            uint64_t h = g_pRecord->sendBytes ? g_pRecord->sendChecksum : kFnv64Offset;
            g_pRecord->sendChecksum = Fnv1a64(payload, length, h);
            g_pRecord->sendBytes += length;
        }
        if (length > g_pRecord->sendMaxLength) g_pRecord->sendMaxLength = length;
        UnlockRecord(g_pRecord);
    }
    Spool(payload, length);
    if (g_Settings.sendReply == kReplyEcho) Queue(payload, length);
    if (g_Settings.sendReply == kReplyStatus) QueueBytes(g_Settings.status);
    // Recorded after queueing, so the entry's pending count includes the reply to this send.
    Record(c);
    return 1;
}

// Pattern bytes handed out so far by an endless ReceiveDLL.
uint64_t g_nEndlessOffset = 0;

size_t TakeEndless(unsigned char* out, size_t n) {
    // The offset runs on across calls, and OpenDLL does not reset it, so consecutive answers form
    // one unbroken pattern.
    for (size_t i = 0; i < n; ++i) out[i] = PatternByte(g_nEndlessOffset + i);
    g_nEndlessOffset += n;
    return n;
}

}  // namespace

extern "C" {

int WINAPI InitializeDLL(int value) {
    DWORD delay = 0;
    {
        CLock lock;
        ReadSettings();
        Discard();
        EngineCall c = Call(kCallInitialize);
        c.value = value;
        Record(c);
        delay = g_Settings.initDelayMs;
    }
    if (delay) Sleep(delay);  // asked for: a slow engine start
    return 1;
}

int WINAPI OpenDLL(void) {
    CLock lock;
    // Output left unread from an earlier job is dropped before this one's replies are queued:
    // first the fixed reply, then the pattern.
    Discard();
    g_nAnswersSinceOpen = 0;
    QueueBytes(g_Settings.openReply);
    QueuePattern(g_Settings.openPattern);
    Record(Call(kCallOpen));
    // Ends the message loop of the thread that loaded the DLL, as soon as it retrieves the
    // message.
    if (g_Settings.quitOnOpen) PostThreadMessageW(g_dwLoaderThread, WM_QUIT, 0, 0);
    return 1;
}

int WINAPI SendDLL(unsigned int length, const unsigned char* payload) {
    int result = SendRecorded(length, payload);
    if (g_Settings.nullSend) return result;
    DWORD delay = 0;
    {
        // Only the read of the delay is locked. During the sleep ReceiveDLL can already fetch the
        // reply that SendRecorded queued.
        CLock lock;
        delay = g_Settings.sendDelayMs;
    }
    if (!delay) return result;
    Sleep(delay);  // asked for: an engine stuck in SendDLL
    CLock lock;
    // A second entry marks the return from a delayed send; without a delay none is written.
    EngineCall c = Call(kCallSendReturn);
    c.length = length;
    Record(c);
    return result;
}

int WINAPI ReceiveDLL(unsigned char* buffer, DWORD freeSize, DWORD* count) {
    // The null mode's answer while nothing is pending: at once, uncounted.
    if (g_Settings.nullSend && count && PendingSize() == 0) {
        *count = 0;
        return 1;
    }
    CLock lock;
    EngineCall c = Call(kCallReceive);
    c.length = freeSize;
    // A null buffer is accepted when freeSize is 0, since nothing would be written to it.
    if (!count || (!buffer && freeSize)) {
        if (count) *count = 0;
        c.flags = kFlagNullPointer;
        Record(c);
        return 0;
    }
    // Keeps what the caller left in the count before it is overwritten.
    c.countPreset = *count;
    // A chunk of 100 with 4096 bytes free asks for 100; a chunk of 0 or one not below freeSize
    // asks for freeSize.
    DWORD wanted = g_Settings.receiveChunk && g_Settings.receiveChunk < freeSize ? g_Settings.receiveChunk : freeSize;
    size_t n = g_Settings.receiveEndless ? TakeEndless(buffer, wanted) : Take(buffer, wanted);
    *count = static_cast<DWORD>(n) + (n ? g_Settings.receiveExtra : 0);
    // Empty answers do not advance the counter. The chosen answer reports one byte more than the
    // buffer holds, for example 513 for 512, replacing the count with receiveExtra.
    if (n && ++g_nAnswersSinceOpen == g_Settings.receiveOverreport) *count = freeSize + 1;
    // The entry holds the bytes really written, not the count reported to the caller.
    c.count = static_cast<uint32_t>(n);
    if (n) c.checksum = Fnv1a32(buffer, n);
    if (g_pRecord) {
        LockRecord(g_pRecord);
        if (c.countPreset) ++g_pRecord->receivePresetNonZero;
        if (!n) ++g_pRecord->emptyReceives;
        // Zero stands for no minimum yet.
        if (g_pRecord->receiveMinFree == 0 || freeSize < g_pRecord->receiveMinFree) g_pRecord->receiveMinFree = freeSize;
        if (freeSize > g_pRecord->receiveMaxFree) g_pRecord->receiveMaxFree = freeSize;
        if (n) {
            // Chained like the send checksum, so receiveBytes must still hold the total before
            // this answer.
            g_pRecord->receiveChecksum = Fnv1a64(buffer, n, g_pRecord->receiveBytes ? g_pRecord->receiveChecksum
                                                                                    : kFnv64Offset);
            g_pRecord->receiveBytes += n;
        }
        UnlockRecord(g_pRecord);
    }
    Record(c, n != 0 || g_Settings.recordEmptyReceive);
    return 1;
}

int WINAPI CloseDLL(void) {
    CLock lock;
    // Queued without a discard, so ReceiveDLL can still fetch it after the close, until the next
    // InitializeDLL, OpenDLL or FinalizeDLL empties the queue.
    QueueBytes(g_Settings.closeReply);
    Record(Call(kCallClose));
    return 1;
}

int WINAPI FinalizeDLL(void) {
    CLock lock;
    Discard();
    CloseSpool();
    Record(Call(kCallFinalize));
    return 1;
}

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) OnProcessAttach(hInstance);
    // On detach, a non-null reserved means the process is ending; null means the DLL is being
    // unloaded by FreeLibrary.
    if (reason == DLL_PROCESS_DETACH) OnProcessDetach(reserved != nullptr);
    return TRUE;
}

}  // extern "C"
