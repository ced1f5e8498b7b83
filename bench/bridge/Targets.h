// What the benchmark's host writes to: the shipped GXClnRD.dll, in process or
// in a rundll32.exe child (ClientMode 1), with the test engine behind it; and
// the baselines of the same run, two plain servers on a pipe created with the
// bridge's parameters:
//   raw    overlapped 64 KiB reads, frames parsed in the buffer: the practical
//          limit of the pipe;
//   accept the raw reader that listens again after each disconnect: a raw
//          overlapped accept loop on one pipe, the floor of a connection;
//   raw2   a second raw reader, the same code on a pipe of its own: how far
//          two equal readers land apart in the round trips;
//   old    the header, then exactly the payload, one read each (one byte a
//          read while skipping SYNC filler), waiting as the bridge waits: four
//          events, 1 ms time-out. This is how the connection loop reads today.
#pragma once

#include <windows.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "bridge/ChannelWire.h"
#include "bridge/PipeSettings.h"
#include "tests/testengine/EngineRecord.h"
#include "tools/HostPipe.h"

namespace bench {

// The pipe's creation parameters, as the bridge creates it.
constexpr DWORD kOpenMode = ::kPipeOpenMode & ~FILE_FLAG_FIRST_PIPE_INSTANCE;  // duplex, overlapped
constexpr DWORD kPipeMode = ::kPipeMode;                                      // byte mode, remote clients rejected
constexpr DWORD kPipeBuffer = ::kPipeOutBufferSize;
constexpr DWORD kPipeDefaultTimeoutMs = ::kPipeDefaultTimeoutMs;

// The host's end of the pipe: the one client (tools/HostPipe.h), with the
// benchmark's bound on every call and reads of exactly the bytes asked for.
class HostPipe : public gxpipe::CHostPipe {
public:
    static constexpr DWORD kIoTimeoutMs = 120000;
    // Retries until the pipe accepts this client or timeoutMs has passed.
    bool Connect(const std::wstring& pipe, DWORD timeoutMs) { return CHostPipe::Connect(pipe, timeoutMs); }
    bool Write(const void* data, DWORD size, DWORD timeoutMs = kIoTimeoutMs) {
        return CHostPipe::Write(data, size, timeoutMs);
    }
    bool Read(void* data, DWORD size, DWORD timeoutMs = kIoTimeoutMs) { return ReadExactly(data, size, timeoutMs); }
    bool Connected() const { return IsOpen(); }
};

// True while a pipe of that name exists (listening or busy).
using gxpipe::PipeExists;
bool WaitPipeGone(const std::wstring& pipe, DWORD timeoutMs);

// The test engine's work per frame.
enum class Engine {
    Null,      // counts calls and bytes only
    Checksum,  // adds every byte to its checksum: proof that all arrived intact
    Reply,     // counts and checksums, and answers each data frame with "OK"
};
const char* EngineName(Engine e);

// What reached the engine (or the baseline's parser) since the last reset.
struct Received {
    uint64_t frames = 0, bytes = 0, checksum = 0;
    uint64_t opens = 0;  // OPEN codes taken (OpenDLL calls)
    bool hasChecksum = false;
};

class Target {
public:
    virtual ~Target() = default;
    virtual const char* Key() const = 0;    // raw, accept, old, inproc, forked
    virtual const char* Label() const = 0;  // for tables and plots
    virtual bool Start() = 0;               // the pipe listens
    virtual bool Stop() = 0;
    virtual void ResetReceived() = 0;
    virtual Received Read() = 0;
    // The Linux process that runs the reader, when not this one (forked).
    virtual std::string ChildPid() { return std::string(); }
    const std::wstring& Pipe() const { return m_pipe; }

    HostPipe host;

protected:
    std::wstring m_pipe;
};

std::wstring NewPipeName(const wchar_t* what);

// ---- the baselines ----------------------------------------------------------------

class RawServer : public Target {
public:
    // bulk: 64 KiB reads; else the old header-then-payload reads. reply:
    // answer each data frame with "OK", as the reply engine does. loop
    // (bulk only): listen again after each disconnect. second (bulk only):
    // the same reader again, under a key of its own.
    RawServer(bool bulk, bool reply, bool loop = false, bool second = false);
    ~RawServer() override;
    const char* Key() const override { return m_bLoop ? "accept" : m_bSecond ? "raw2" : m_bBulk ? "raw" : "old"; }
    const char* Label() const override;
    bool Start() override;
    bool Stop() override;
    void ResetReceived() override;
    Received Read() override;

private:
    struct State;
    static unsigned __stdcall Serve(void* self);
    bool ServeBulk();
    void ServeOld();
    bool Reply(const unsigned char* data, DWORD size);

    bool m_bBulk, m_bReply, m_bLoop, m_bSecond;
    std::unique_ptr<State> m_state;
    HANDLE m_hThread = nullptr;
};

// ---- the bridge -----------------------------------------------------------------------

// GXClnRD.dll from this program's folder, loaded once and kept, as a host
// keeps it.
bool LoadBridge();
BOOL CallEntry(const std::wstring& pipe);
BOOL CallStop(const std::wstring& pipe);

// DebugLevel of the bridge's key (0 when absent): the figures are for a
// bridge that does not log.
DWORD BridgeDebugLevel();
// Removes ClientMode again (the benchmark sets it for its forked bridges).
void ClearClientMode();

class Bridge : public Target {
public:
    Bridge(bool forked, Engine engine);
    ~Bridge() override;
    const char* Key() const override { return m_bForked ? "forked" : "inproc"; }
    const char* Label() const override;
    // GXClientEntry; for a forked bridge also finds the child once the pipe
    // exists.
    bool Start() override;
    // GXClientStop, then (forked) waits until the pipe and the child are gone.
    bool Stop() override;
    void ResetReceived() override { m_record.Reset(); }
    Received Read() override;
    std::string ChildPid() override;

    // Of the last Start and Stop, in seconds.
    double entryReturned = 0;  // GXClientEntry returned
    double stopReturned = 0;   // GXClientStop returned
    double stopPipeGone = 0;   // the pipe gone
    double stopGone = 0;       // the pipe gone and, forked, the child ended

private:
    bool m_bForked;
    Engine m_engine;
    bool m_bRunning = false;
    std::wstring m_recordName;
    gxengine::CEngineRecord m_record;
    std::string m_childPid;
};

}  // namespace bench
