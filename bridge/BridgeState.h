// The state that the bridge's threads share. No lock guards it: the order of
// the writes and the manual-reset events signalled after them carry the
// hand-over between the host's thread, the engine thread and the server thread.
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
extern HANDLE g_hServerThread;
extern std::atomic<DWORD> g_dwServerThreadId;
extern HANDLE g_hEngineThread;
extern std::atomic<DWORD> g_dwEngineThreadId;
extern std::atomic<BOOL> g_bStopRequested;
extern BOOL g_bStartupMode;
extern HMODULE g_hEngineModule;
extern HINSTANCE g_hInstance;
// Set by a process detach that finds the server thread still running (the
// library is unloaded without a stop); the server thread then waits at the
// end of its shutdown, holding nothing, for the detach to end it, and reports
// that it has got there in g_bServerParked.
extern std::atomic<BOOL> g_bUnloading;
extern std::atomic<BOOL> g_bServerParked;

// Process attach and detach of the library; DllMain calls them, and tests that
// link the objects call them directly. processEnding: the process is ending
// (its other threads are gone already).
BOOL BridgeProcessAttach(HINSTANCE hInstance);
BOOL BridgeProcessDetach(bool processEnding = false);
