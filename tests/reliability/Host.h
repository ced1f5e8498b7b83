// The host side of the reliability suite: the shipped DLL loaded and called
// with timing, the host's end of the pipe with a reader thread, print jobs
// built from a seeded generator, and their check against the engine's record.
#pragma once

#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "bridge/ChannelWire.h"
#include "tests/reliability/Reliability.h"
#include "tests/testengine/EngineRecord.h"
#include "tools/HostPipe.h"

namespace rel {

using Bytes = std::vector<unsigned char>;

// ---- The shipped DLL --------------------------------------------------------------
struct Outcome {
    BOOL result = FALSE;
    DWORD error = 0;
    DWORD ms = 0;
};

class Bridge {
public:
    explicit Bridge(Scenario& sc) : m_sc(sc) {}
    ~Bridge() { Unload(); }
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    bool Load();    // bin\GXClnRD.dll with LoadLibraryW
    bool LoadOk();  // Load, a failure reported
    void Unload();  // FreeLibrary, whatever runs
    bool Loaded() const { return m_h != nullptr; }

    // The exported calls; each is timed and counted into the figures.
    Outcome Entry(const wchar_t* pipe);
    Outcome Stop(const wchar_t* pipe);
    Outcome Entry(const std::wstring& pipe) { return Entry(pipe.c_str()); }
    Outcome Stop(const std::wstring& pipe) { return Stop(pipe.c_str()); }

    // Entry or stop that must succeed within the in-process limit.
    bool EntryOk(const std::wstring& pipe, DWORD limitMs = kEntryLimitMs);
    bool StopOk(const std::wstring& pipe, DWORD limitMs = kStopLimitMs);

private:
    typedef BOOL(WINAPI* PFN)(LPCWSTR);
    Scenario& m_sc;
    HMODULE m_h = nullptr;
    PFN m_pfEntry = nullptr;
    PFN m_pfStop = nullptr;
};

// ---- The host's end of the pipe ----------------------------------------------------
// The one client (tools/HostPipe.h) with a reader thread that takes in
// whatever the bridge sends, from Connect to Close, or none: a host that does
// not read. Raw writes make the hostile hosts (half frames, floods).
class HostPipe {
public:
    HostPipe();
    ~HostPipe();
    HostPipe(const HostPipe&) = delete;
    HostPipe& operator=(const HostPipe&) = delete;

    // Retries while the pipe is missing or busy; the reader starts unless
    // startReader is false (a host that does not read).
    bool Connect(const std::wstring& pipe, DWORD timeoutMs = kStepMs, bool startReader = true);
    // Writes all bytes; false on an error or when timeoutMs passes.
    bool Write(const unsigned char* p, size_t n, DWORD timeoutMs = kStepMs);
    bool Write(const Bytes& b, DWORD timeoutMs = kStepMs) { return Write(b.data(), b.size(), timeoutMs); }
    void StartReader();
    // Bytes received so far.
    uint64_t Received() const;
    Bytes Copy() const;
    // Waits until at least n bytes have come (false at once when the pipe broke first).
    bool WaitReceived(uint64_t n, DWORD timeoutMs = kStepMs) const;
    // The reader saw the server end go (broken, disconnected).
    bool Broken() const { return m_bBroken; }
    bool WaitBroken(DWORD timeoutMs = kStepMs) const;
    // Bytes waiting in the pipe for this end (PeekNamedPipe).
    DWORD Available() const;
    // Closes the handle (a disconnect without handshake when nothing was sent).
    void Close();
    bool Connected() const { return m_pipe.IsOpen(); }
    DWORD LastError() const { return m_dwError; }
    HANDLE Handle() const { return m_pipe.Handle(); }

private:
    static DWORD WINAPI ReaderMain(void* self);
    void StopReader();

    gxpipe::CHostPipe m_pipe;
    HANDLE m_hQuit = nullptr;
    HANDLE m_hReader = nullptr;
    mutable CRITICAL_SECTION m_cs;
    Bytes m_received;
    volatile bool m_bBroken = false;
    DWORD m_dwError = 0;
};

// ---- Frames and jobs -----------------------------------------------------------------

// A stream of frames together with what the engine must receive from it.
class Job {
public:
    Job& Open();
    Job& Close();
    Job& Sync();
    Job& Data(const unsigned char* p, uint32_t n);
    Job& RandomData(Rng& rng, uint32_t n);
    // Raw bytes that the reader does not treat as frames (malformed input);
    // the model of what reaches the engine no longer holds after them.
    Job& Raw(const unsigned char* p, size_t n);

    const Bytes& Stream() const { return m_stream; }
    // What the engine is to receive, in order.
    struct Send {
        uint32_t length;
        uint32_t checksum;
    };
    const std::vector<Send>& Sends() const { return m_sends; }
    uint64_t PayloadBytes() const { return m_bytes; }
    const Bytes& Payloads() const { return m_payloads; }
    uint32_t Opens() const { return m_opens; }
    uint32_t Closes() const { return m_closes; }
    uint32_t Syncs() const { return m_syncs; }
    bool ChannelOpen() const { return m_open; }
    // Offsets in the stream where each frame ends.
    const std::vector<size_t>& FrameEnds() const { return m_frameEnds; }

private:
    void Code(const unsigned char* code);
    Bytes m_stream;
    Bytes m_payloads;  // the delivered payloads, concatenated
    std::vector<Send> m_sends;
    std::vector<size_t> m_frameEnds;
    uint64_t m_bytes = 0;
    uint32_t m_opens = 0, m_closes = 0, m_syncs = 0;
    bool m_open = false;
};

// A job of random data frames between OPEN and CLOSE: total payload bytes
// about `bytes`, frame sizes in [minFrame, maxFrame].
Job RandomJob(Rng& rng, uint64_t bytes, uint32_t minFrame, uint32_t maxFrame, bool sync);

// Every byte is the test engine's output pattern (PatternByte), numbered on
// from `offset`: the bytes an engine with an output pattern or an endless
// ReceiveDLL hands out, in order.
bool IsPatternPrefix(const Bytes& got, uint64_t offset = 0);

// Writes the stream in random chunks of [minChunk, maxChunk] bytes.
bool WriteChunked(Scenario& sc, HostPipe& pipe, const Bytes& stream, Rng& rng, uint32_t minChunk,
                  uint32_t maxChunk);

// ---- The engine's record ---------------------------------------------------------------
// The test engine is steered through the environment of this process (a
// forked child inherits it); each scenario gets a record of its own.
class EngineUnderTest {
public:
    EngineUnderTest();
    ~EngineUnderTest();
    EngineUnderTest(const EngineUnderTest&) = delete;
    EngineUnderTest& operator=(const EngineUnderTest&) = delete;

    // Sets (value) or clears (null) one of the engine's variables; the engine
    // reads them at its load and at every InitializeDLL.
    static void Set(const wchar_t* name, const wchar_t* value);
    static void Set(const wchar_t* name, DWORD value);
    gxengine::CEngineRecord& Record() { return m_record; }
    gxengine::EngineCounters Counters() const { return m_record.Counters(); }
    uint64_t Count(gxengine::EngineCallKind k) const { return m_record.Count(k); }

    // Where the record stands; what a job added is checked against it.
    struct Mark {
        gxengine::EngineCounters counters;
        uint32_t entries;
    };
    Mark Take() const;
    // Back to a fresh record, when the bridge makes no engine call.
    void Reset() { m_record.Reset(); }

private:
    std::wstring m_name;
    gxengine::CEngineRecord m_record;
};

// The engine held loaded by the host for the life of the object, so that
// the engine thread's loads and unloads only count: a test engine built with
// a static runtime keeps some memory per load under Wine, which is not the
// bridge's. Cost() measures that per load and unload, for the figures.
class EngineHold {
public:
    EngineHold();
    ~EngineHold();
    EngineHold(const EngineHold&) = delete;
    EngineHold& operator=(const EngineHold&) = delete;
    bool Held() const { return m_h != nullptr; }
    // Private bytes that `loads` loads and unloads of the engine leave behind.
    static long long Cost(int loads);

private:
    HMODULE m_h;
};

// Checks that the engine received exactly the job's payloads since the mark:
// the count of SendDLL calls, the bytes, the running checksum over all of
// them, and length and checksum of each call in order (as far as the record
// holds entries), plus the OpenDLL and CloseDLL counts. Counts the job.
bool CheckJobExact(Scenario& sc, EngineUnderTest& engine, const EngineUnderTest::Mark& mark, const Job& job,
                   const char* what);

// What the engine answers to each data frame (GXTEST_ENGINE_SEND_REPLY).
enum class Reply { None, Echo, Status };
void SetReply(Reply reply);

// Writes a job of random data frames (about `bytes` payload bytes, frame
// sizes 0..maxFrame) in random chunks, waits for every reply the engine
// gives, then sends CLOSE and SYNC, waits for the acknowledgement and checks
// what reached the engine and what came back. The host must be connected
// with its reader running; RunExactJob connects first.
bool RunExactJobOn(Scenario& sc, EngineUnderTest& engine, HostPipe& host, Rng& rng, uint64_t bytes,
                   uint32_t maxFrame, const char* what, Reply reply = Reply::None);
bool RunExactJob(Scenario& sc, EngineUnderTest& engine, const std::wstring& pipe, Rng& rng, uint64_t bytes,
                 uint32_t maxFrame, const char* what, Reply reply = Reply::None);

// Entry, an exact job of `bytes` payload bytes (frames of up to 32767 bytes,
// no replies) and a stop: the bridge serves that pipe as it should.
bool ServesAJob(Scenario& sc, Bridge& dll, EngineUnderTest& engine, const std::wstring& pipe, Rng& rng,
                uint64_t bytes, const char* what);

// OPEN + SYNC on a fresh connection: the acknowledgement comes back.
bool SyncAnswers(Scenario& sc, const std::wstring& pipe);

// ---- Processes, pipes, registry ----------------------------------------------------------
std::vector<DWORD> RundllChildren();
bool ProcessEnded(DWORD pid, DWORD timeoutMs);
bool KillProcess(DWORD pid);
using gxpipe::PipeExists;
bool MutexExists(const std::wstring& name);

// A value under HKLM\Software\Galvex\GXClnRD, removed again when the object
// goes (and by the watchdog before it ends a hung run).
class GalvexValue {
public:
    GalvexValue(const wchar_t* name, DWORD value);
    GalvexValue(const wchar_t* name, const std::wstring& value);
    ~GalvexValue();
    void SetDword(DWORD value);
    GalvexValue(const GalvexValue&) = delete;
    GalvexValue& operator=(const GalvexValue&) = delete;

private:
    std::wstring m_name;
};
void RemoveGalvexValuesSetByThisRun();

}  // namespace rel
