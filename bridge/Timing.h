// Every wait, budget and pace of the library, each from one named constant,
// and beside them the records that the running code reads them from: tests
// that link the objects shorten them there (g_BridgeTiming, g_ForkTiming);
// the DLL exports nothing of this. Free of any platform header, so that the
// frame reader builds natively (tests/native) as well. The one timing kept
// elsewhere is the debug log's flush delay (log/DbgLog.cpp): the log is the
// lowest layer and includes nothing of the rest.
#pragma once

#include <cstdint>

// ---- The connection: frames, polls, engine output --------------------------------
constexpr uint32_t kFrameTimeoutMs = 5000;            // complete a begun frame / leave sync state
constexpr uint32_t kDataConnectionTimeoutMs = 200000; // open channel without traffic
constexpr uint32_t kPollBusyMs = 1;                   // poll interval after traffic
constexpr uint32_t kPollIdleMs = 50;                  // poll interval when idle
constexpr uint32_t kIdlePollsBeforeSlowdown = 500;    // idle polls at 1 ms before going back to 50
constexpr uint32_t kWriteTimeoutMs = 180000;          // a pending engine-output write
// A write of engine output that completes at once is followed by a pause of
// 1 ms per this many bytes written.
constexpr uint32_t kBytesPerPauseMs = 10;
// The pipe's default time-out, given to CreateNamedPipeW.
constexpr uint32_t kPipeDefaultTimeoutMs = 90000;
// A cancelled operation on the pipe gets this long to end before its record
// is left allocated on purpose: a cancelled read (and again after a forced
// disconnect), and the pending SYNC acknowledgements at a connection's end.
constexpr uint32_t kReadCancelWaitMs = 2000;

// ---- GXClientEntry and GXClientStop in process --------------------------------------
constexpr uint32_t kEngineReadyWaitMs = 10000;  // the engine thread has bound the engine
constexpr uint32_t kServerReadyWaitMs = 10000;  // the pipe listens
constexpr uint32_t kThreadStopWaitMs = 10000;   // the stop: each thread's end
// TerminateThread only starts a thread's end; a stop that forced a thread
// waits this long for the end before it lets go of what the thread may still
// touch (the server's copy of the pipe name, the engine library).
constexpr uint32_t kTerminatedThreadWaitMs = 2000;
// While an engine thread is still loading (no id recorded yet) the stop looks
// for its id at this interval, to post WM_QUIT as soon as the loop runs.
constexpr uint32_t kEngineStartPollMs = 5;
// While an earlier server thread is still on its way out, a new start checks
// at this interval whether it has ended or has become a running server.
constexpr uint32_t kEarlierServerPollMs = 5;
// A wait that failed (the system refused it; it did not time out) is asked
// again after this, until its limit is used up.
constexpr uint32_t kFailedWaitRetryMs = 5;

// ---- The library's unload without a stop --------------------------------------------
// How long a detach waits for a running server thread to park at the end of
// its shutdown, and how often it looks.
constexpr uint32_t kUnloadStopWaitMs = 1000;
constexpr uint32_t kUnloadStopPollMs = 1;

// ---- The forked client ---------------------------------------------------------------
// How long a launch may take: the wait for the start mutex, and then the wait
// for the child's ready signal, each at most this long.
constexpr uint32_t kForkLaunchWaitMs = 60000;
// The library's own thread that holds the stop mutex: how long its start and
// its end may take (it waits for nothing of another process).
constexpr uint32_t kForkHolderWaitMs = 5000;

// ---- The records the running code reads ---------------------------------------------
// The frame reader's budgets and poll intervals.
struct FrameReaderTiming {
    uint32_t frameTimeoutMs = kFrameTimeoutMs;
    uint32_t dataConnectionTimeoutMs = kDataConnectionTimeoutMs;
    uint32_t pollBusyMs = kPollBusyMs;
    uint32_t pollIdleMs = kPollIdleMs;
    uint32_t idlePollsBeforeSlowdown = kIdlePollsBeforeSlowdown;
};

// The bridge's waits: what each connection's frame reader starts with, the
// engine-output write, the entry's and the stop's waits, a cancelled read.
struct BridgeTiming {
    FrameReaderTiming reader;
    uint32_t dwWriteTimeoutMs = kWriteTimeoutMs;
    uint32_t dwEngineReadyWaitMs = kEngineReadyWaitMs;
    uint32_t dwServerReadyWaitMs = kServerReadyWaitMs;
    uint32_t dwThreadStopWaitMs = kThreadStopWaitMs;
    uint32_t dwReadCancelWaitMs = kReadCancelWaitMs;
};

// The forked client's launcher: the launch limit and the holder's wait.
struct ForkTiming {
    uint32_t dwLaunchWaitMs = kForkLaunchWaitMs;
    uint32_t dwHolderWaitMs = kForkHolderWaitMs;
};

extern BridgeTiming g_BridgeTiming;
extern ForkTiming g_ForkTiming;
