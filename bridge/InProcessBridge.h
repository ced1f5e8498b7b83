// The in-process bridge as its callers see it: start it for one pipe, stop
// it, and ask whether it serves a pipe. The DLL's front (front/Exports.cpp)
// calls it once the mode choice has kept a call in process, and the forked
// client (forked/) calls it directly in the child process.
#pragma once

#include <windows.h>

// One call of the bridge at a time in this process, so that two host threads
// calling at once can neither start two servers nor stop threads that a start
// is still setting up. The front takes it for the whole exported call and
// lets go early only when the call leaves the process; holding it is what
// StartInProcessBridge and StopInProcessBridge ask of their caller.
class CBridgeCallLock {
public:
    CBridgeCallLock();
    ~CBridgeCallLock() { Release(); }
    // Lets go early: the out-of-process start waits for other processes, and
    // a stop on another thread must not wait for them.
    void Release();
    CBridgeCallLock(const CBridgeCallLock&) = delete;
    CBridgeCallLock& operator=(const CBridgeCallLock&) = delete;

private:
    bool m_bHeld;
};

// The first line of GXClientEntry and of GXClientStop, written before the
// mode choice. The forked client writes it as well when it enters the bridge
// directly, so that the child's log reads as an in-process host's does.
void LogEntryCall(LPCWSTR pipeName);
void LogStopCall(LPCWSTR pipeName);

// GXClientEntry in process: makes sure the engine thread runs with the engine
// bound, starts the pipe server and reports whether the pipe listens (TRUE),
// else FALSE with the reason as the last error.
BOOL StartInProcessBridge(LPCWSTR pipeName, const CBridgeCallLock& held);
// GXClientStop in process: ends the server thread and then the engine thread,
// by force when one overruns its limit (FALSE then, with the reason).
BOOL StopInProcessBridge(LPCWSTR pipeName, const CBridgeCallLock& held);

// The threads that the in-process start recorded and the stop ends: written
// by the host's thread under the call lock, read by process detach.
extern HANDLE g_hEngineThread;
extern HANDLE g_hServerThread;

// True while this process's in-process bridge serves that pipe (its server
// thread runs with the pipe created). The mode choice keeps entry and stop for
// that pipe in process until its stop, whatever ClientMode says meanwhile.
bool InProcessBridgeServes(LPCWSTR pipeName);
