// The test engine GXClnt.dll (tests/testengine/TestEngine.cpp) stands in for the
// closed print-client engine. It keeps a record of every call it receives in a
// named shared-memory block, so that a test in the same process or in another
// one (a forked child, a host tool) reads back what reached the engine. This
// header gives the block's layout, the environment variables that steer the
// engine, and the reader (library gx_enginerecord).
//
// Environment variables. "load" ones are read in the engine's DllMain process
// attach; the others at load and again at every InitializeDLL, so a test can
// change them between two server starts without reloading the engine.
//
//   GXTEST_ENGINE_RECORD          load. Name of the shared-memory block.
//                                 Default "GXTestEngineRecord.<pid>" of the
//                                 loading process (DefaultRecordName). Child
//                                 processes inherit it, so a parent sets it to
//                                 read what an engine in its child received.
//   GXTEST_ENGINE_LOAD_DELAY_MS   load. DllMain attach sleeps this many ms
//                                 (after recording the attach): a slow engine.
//   GXTEST_ENGINE_WINDOW          load. "plain": DllMain attach creates a
//                                 top-level window titled ".galvx Client";
//                                 "hidden": titled ".galvx Client [Hidden]".
//                                 It belongs to the loading thread (the
//                                 bridge's engine thread) and answers
//                                 kPingMessage with kPingReply. Detach on the
//                                 same thread destroys it.
//   GXTEST_ENGINE_SEND_REPLY      "echo": each SendDLL payload is queued as
//                                 output; "status": each SendDLL queues the
//                                 status bytes; unset or other: no reply.
//   GXTEST_ENGINE_STATUS          hex digits of the status reply, e.g. "4F4B"
//                                 (the default, "OK").
//   GXTEST_ENGINE_OPEN_REPLY      hex digits queued after each OpenDLL.
//   GXTEST_ENGINE_OPEN_PATTERN    decimal N: N bytes PatternByte(0..N-1) queued
//                                 after each OpenDLL (after OPEN_REPLY); more
//                                 than 1024 gives output for several transfers.
//   GXTEST_ENGINE_CLOSE_REPLY     hex digits queued after each CloseDLL.
//   GXTEST_ENGINE_SPOOL           path of a file; every SendDLL payload is
//                                 appended to it (created when missing).
//   GXTEST_ENGINE_COUNT_ONLY      "1": counters and checksums only, no
//                                 per-call entries (benchmarks).
//   GXTEST_ENGINE_NULL            "1": SendDLL does no work per byte: no
//                                 checksum, spool, reply, delay, entry or
//                                 lock; it counts the call, its bytes and
//                                 the largest length only (plain counters,
//                                 for a caller on one thread, read once the
//                                 job is over). A ReceiveDLL with nothing
//                                 pending answers 0 at once, uncounted. So a
//                                 benchmark measures the bridge and still
//                                 sees that every frame arrived.
//   GXTEST_ENGINE_RECORD_EMPTY_RECEIVE
//                                 "1": ReceiveDLL calls that hand out nothing
//                                 get an entry too (by default only counted,
//                                 since idle polls make many of them).
//
// Misbehaving engines:
//   GXTEST_ENGINE_QUIT_ON_OPEN    "1": each OpenDLL posts WM_QUIT to the thread
//                                 that loaded the engine (the thread of its
//                                 window), as an engine does that ends its
//                                 thread's message loop when its window closes.
//   GXTEST_ENGINE_INIT_DELAY_MS   InitializeDLL sleeps this many ms after it has
//                                 recorded itself: a slow engine start. The
//                                 sleep holds no lock of the engine.
//   GXTEST_ENGINE_RECEIVE_EXTRA   decimal N: a ReceiveDLL that hands out bytes
//                                 reports N more than it copied (the entry and
//                                 the counters keep the true count).
//   GXTEST_ENGINE_RECEIVE_OVERREPORT
//                                 decimal N: the N-th ReceiveDLL since the
//                                 last OpenDLL that hands out bytes reports
//                                 its free size plus one, a count beyond the
//                                 room it was given (the entry and the
//                                 counters keep the true count).
//   GXTEST_ENGINE_SEND_DELAY_MS   decimal N: SendDLL sleeps N ms after it has
//                                 recorded the call, holding no lock of the
//                                 engine, and records kCallSendReturn when it
//                                 comes back: an engine stuck in SendDLL. A
//                                 thread ended by force inside the call never
//                                 records the return.
//   GXTEST_ENGINE_RECEIVE_ENDLESS "1": ReceiveDLL never runs dry: every call
//                                 fills its whole free size with the pattern
//                                 (PatternByte, numbered on from the bytes
//                                 handed out so far), whatever is queued.
//   GXTEST_ENGINE_RECEIVE_CHUNK   decimal N: a ReceiveDLL hands out at most N
//                                 bytes of what is pending, however large its
//                                 free size: an engine that gives its output
//                                 in small pieces.
//
// Output queue: OpenDLL, InitializeDLL and FinalizeDLL discard output still
// pending (counted in discardedBytes); CloseDLL keeps it. ReceiveDLL copies at
// most its free size of pending output, stores the count (0: nothing pending)
// and never waits. Pending output is capped at kMaxPendingBytes; the excess is
// discarded and counted.
#pragma once

#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace gxengine {

constexpr wchar_t kEnvRecord[] = L"GXTEST_ENGINE_RECORD";
constexpr wchar_t kEnvLoadDelayMs[] = L"GXTEST_ENGINE_LOAD_DELAY_MS";
constexpr wchar_t kEnvWindow[] = L"GXTEST_ENGINE_WINDOW";
constexpr wchar_t kEnvSendReply[] = L"GXTEST_ENGINE_SEND_REPLY";
constexpr wchar_t kEnvStatus[] = L"GXTEST_ENGINE_STATUS";
constexpr wchar_t kEnvOpenReply[] = L"GXTEST_ENGINE_OPEN_REPLY";
constexpr wchar_t kEnvOpenPattern[] = L"GXTEST_ENGINE_OPEN_PATTERN";
constexpr wchar_t kEnvCloseReply[] = L"GXTEST_ENGINE_CLOSE_REPLY";
constexpr wchar_t kEnvSpool[] = L"GXTEST_ENGINE_SPOOL";
constexpr wchar_t kEnvCountOnly[] = L"GXTEST_ENGINE_COUNT_ONLY";
constexpr wchar_t kEnvNull[] = L"GXTEST_ENGINE_NULL";
constexpr wchar_t kEnvRecordEmptyReceive[] = L"GXTEST_ENGINE_RECORD_EMPTY_RECEIVE";
constexpr wchar_t kEnvQuitOnOpen[] = L"GXTEST_ENGINE_QUIT_ON_OPEN";
constexpr wchar_t kEnvInitDelayMs[] = L"GXTEST_ENGINE_INIT_DELAY_MS";
constexpr wchar_t kEnvReceiveExtra[] = L"GXTEST_ENGINE_RECEIVE_EXTRA";
constexpr wchar_t kEnvReceiveOverreport[] = L"GXTEST_ENGINE_RECEIVE_OVERREPORT";
constexpr wchar_t kEnvSendDelayMs[] = L"GXTEST_ENGINE_SEND_DELAY_MS";
constexpr wchar_t kEnvReceiveEndless[] = L"GXTEST_ENGINE_RECEIVE_ENDLESS";
constexpr wchar_t kEnvReceiveChunk[] = L"GXTEST_ENGINE_RECEIVE_CHUNK";

constexpr wchar_t kWindowTitle[] = L".galvx Client";
constexpr wchar_t kHiddenWindowTitle[] = L".galvx Client [Hidden]";
constexpr UINT kPingMessage = WM_APP + 0x47;
constexpr LRESULT kPingReply = 0x47584E47;
// kPingMessage with this wParam: the window procedure answers and then never
// returns. The engine thread is parked in a plain wait that holds no lock,
// for a test that ends it by force: a thread ended anywhere else may hold the
// heap's or the log's lock for good.
constexpr WPARAM kParkThread = 0x5041524B;

constexpr uint32_t kRecordMagic = 0x47585452;  // "RTXG"
constexpr uint32_t kRecordVersion = 2;
constexpr uint32_t kEntryCapacity = 4096;
constexpr uint64_t kMaxPendingBytes = 64ull << 20;

enum EngineCallKind : uint32_t {
    kCallNone = 0,
    kCallAttach = 1,  // DllMain process attach
    kCallDetach,      // DllMain process detach; value 1 when the process ends
    kCallInitialize,  // value: the argument
    kCallOpen,
    kCallSend,        // length: payload length; checksum: FNV-1a 32 of the payload
    kCallReceive,     // length: free size; count: bytes handed out; countPreset: *count on entry
    kCallClose,
    kCallFinalize,
    kCallSendReturn,  // SendDLL came back from its delay (GXTEST_ENGINE_SEND_DELAY_MS); length as kCallSend
    kCallKindEnd
};

enum : uint32_t {
    kFlagNullPointer = 0x1,  // a pointer argument was null (nothing read or written through it)
};

struct EngineCall {
    uint64_t sequence;     // 1-based number among all calls of the record
    uint32_t kind;         // EngineCallKind
    uint32_t processId;
    uint32_t threadId;
    int32_t value;
    uint32_t length;
    uint32_t count;
    uint32_t countPreset;
    uint32_t checksum;
    uint32_t flags;
    uint32_t pending;      // output bytes pending after the call (saturated)
    uint64_t reserved;
};
static_assert(sizeof(EngineCall) == 56, "layout shared across processes");

// Counters of the block; the entries follow them.
struct EngineCounters {
    uint32_t magic;
    uint32_t version;
    uint32_t entryCapacity;
    uint32_t entrySize;
    volatile LONG lock;             // id of the thread holding it, 0 when free
    uint32_t lockSteals;            // times a stuck lock was taken over
    uint64_t sequence;              // calls of all kinds so far
    uint64_t calls[kCallKindEnd];   // per kind, indexed by EngineCallKind
    uint64_t sendBytes;             // all SendDLL payload bytes
    uint64_t sendChecksum;          // FNV-1a 64 running over them, in order (0 while none)
    uint64_t receiveBytes;          // all bytes handed out by ReceiveDLL
    uint64_t receiveChecksum;       // FNV-1a 64 running over them, in order (0 while none)
    uint64_t emptyReceives;         // ReceiveDLL calls that handed out nothing
    uint64_t receivePresetNonZero;  // ReceiveDLL calls that found *count not 0
    uint64_t nullPointerCalls;      // calls flagged kFlagNullPointer
    uint64_t pendingBytes;          // output pending now
    uint64_t discardedBytes;        // output dropped unread
    uint32_t receiveMinFree;        // smallest free size seen (0 before the first call)
    uint32_t receiveMaxFree;        // largest free size seen
    uint32_t sendMaxLength;         // largest SendDLL length seen
    uint32_t countOnly;             // 1 while in count-only mode
    uint32_t entryCount;            // entries stored, at most entryCapacity
    uint32_t entriesLost;           // calls not stored because the array was full
    uint32_t loaderProcessId;       // process and thread of the last attach
    uint32_t loaderThreadId;
    uint64_t window;                // HWND of the engine's window, 0 when none
    uint32_t windowThreadId;
    uint32_t pingsAnswered;         // kPingMessage calls of the window procedure
};

struct EngineRecord : EngineCounters {
    EngineCall entries[kEntryCapacity];
};

// FNV-1a, 32 and 64 bits; Fnv1a64 continues from `hash` (start: kFnv64Offset).
constexpr uint32_t kFnv32Offset = 2166136261u;
constexpr uint64_t kFnv64Offset = 14695981039346656037ull;
uint32_t Fnv1a32(const void* data, size_t size, uint32_t hash = kFnv32Offset);
uint64_t Fnv1a64(const void* data, size_t size, uint64_t hash = kFnv64Offset);

// Byte i of the known output pattern (GXTEST_ENGINE_OPEN_PATTERN).
inline unsigned char PatternByte(uint64_t i) {
    return static_cast<unsigned char>((i * 7) ^ (i >> 8) ^ 0x5A);
}

std::wstring DefaultRecordName(DWORD processId);
// The value of GXTEST_ENGINE_RECORD, else DefaultRecordName of this process.
std::wstring RecordName();

// Opens the block under `name`, creating it (zero-filled) when missing. The
// block lives while any process holds it open. Null on failure.
EngineRecord* MapRecord(const std::wstring& name, HANDLE* phMapping);
void UnmapRecord(EngineRecord* record, HANDLE hMapping);

// Cross-process spin lock in the block; a holder that stays longer than two
// seconds (a thread ended by force) is taken over.
void LockRecord(EngineRecord* record);
void UnlockRecord(EngineRecord* record);

// Reader for tests. Opening keeps the block alive, so a test that opens it
// before the engine loads still reads the detach after the engine is gone.
class CEngineRecord {
public:
    CEngineRecord() = default;
    ~CEngineRecord() { Close(); }
    CEngineRecord(const CEngineRecord&) = delete;
    CEngineRecord& operator=(const CEngineRecord&) = delete;

    bool Open(const std::wstring& name = RecordName());
    void Close();
    bool IsOpen() const { return m_pRecord != nullptr; }
    const std::wstring& Name() const { return m_strName; }

    // Everything back to zero, as for a fresh block.
    void Reset();
    // A consistent copy of the counters.
    EngineCounters Counters() const;
    // The stored entries, in call order.
    std::vector<EngineCall> Calls() const;
    std::vector<EngineCall> Calls(EngineCallKind kind) const;
    uint64_t Count(EngineCallKind kind) const;
    // Polls until Count(kind) >= n; false after timeoutMs.
    bool WaitForCount(EngineCallKind kind, uint64_t n, DWORD timeoutMs) const;

private:
    std::wstring m_strName;
    HANDLE m_hMapping = nullptr;
    EngineRecord* m_pRecord = nullptr;
};

const char* CallKindName(uint32_t kind);

}  // namespace gxengine
