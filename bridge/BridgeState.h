// The state of the bridge's whole life, set up by process attach and torn down
// by detach: the events the threads wait on, the module handle, and the stop
// and unload requests that the host's thread gives the server thread. Each
// thread's own state is declared beside its code: the engine thread's in
// bridge/EngineThread.h (the engine pointers in bridge/GXClntInterface.h),
// the server thread's in bridge/ServerThread.h, the thread records of the
// start and stop in bridge/InProcessBridge.h. No lock guards any of it: the
// order of the writes and the manual-reset events signalled after them carry
// the hand-over between the host's thread, the engine thread and the server
// thread.
#pragma once

#include <windows.h>

#include <atomic>

// Indexes into g_hEvents; every wait of the server thread waits on the whole
// array, so the index is what the wait returns.
enum : DWORD {
    PIPE_CONNECT = 0,
    PIPE_READ = 1,
    PIPE_WRITE = 2,
    STOP_EVENT = 3,
    GX_EVENT_COUNT = 4,
};

// How often a call that must not be lost is asked when the system refuses it:
// the detach's stop request (SetEvent: a server never woken is ended by force
// with its pipe still open) and TerminateThread, and the forked stop's word to
// the stop mutex holder (SetEvent: a holder never told keeps the child alive).
constexpr int kRefusedCallAttempts = 3;

extern HANDLE g_hEvents[GX_EVENT_COUNT];
extern HANDLE g_hServerReadyEvent;
extern HINSTANCE g_hInstance;
// Set by the stop (and the unload) before STOP_EVENT, cleared by a start.
extern std::atomic<BOOL> g_bStopRequested;
// Set by a process detach that finds the server thread still running (the
// library is unloaded without a stop); the server thread then waits at the
// end of its shutdown, holding nothing, for the detach to end it, and reports
// that it has got there in g_bServerParked (bridge/ServerThread.h).
extern std::atomic<BOOL> g_bUnloading;

// Process attach and detach of the library; DllMain calls them, and tests that
// link the objects call them directly. processEnding: the process is ending
// (its other threads are gone already).
BOOL BridgeProcessAttach(HINSTANCE hInstance);
BOOL BridgeProcessDetach(bool processEnding = false);
