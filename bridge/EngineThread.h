// The engine thread: loads GXClnt.dll, binds its six exports, signals the
// engine-ready event and serves its windows with a message loop until the
// stop's WM_QUIT (PostEngineThreadQuit).
#pragma once

#include <windows.h>

#include <atomic>

// Written by the engine thread: the engine library while it is loaded, and
// the thread's id once its message loop is about to run (the stop clears it).
// The engine pointers are in bridge/GXClntInterface.h.
extern HMODULE g_hEngineModule;
extern std::atomic<DWORD> g_dwEngineThreadId;

// Thread procedure (_beginthreadex). pStartArg is the address of the variable
// that holds the engine-ready event's handle, made by MakeEngineStartArg.
// Exit codes: 0 normal end, -1 null argument, -2 engine already loaded,
// -3 an export missing, -4 loading failed.
unsigned __stdcall GXDLLThread(void* pStartArg);

// The start argument of one engine-thread start: a heap cell holding a
// duplicate of hReady. From the moment the thread runs it owns the cell and
// the duplicate, so the starter may close its own hReady whenever its wait
// ends (also by time-out) and the thread never signals a closed handle.
// Returns null on failure (last error set).
HANDLE* MakeEngineStartArg(HANDLE hReady);
// Releases a start argument whose thread could not be started.
void FreeEngineStartArg(HANDLE* pStartArg);

// Binds the six exports of the loaded engine library to the engine pointers,
// in their fixed order: all of them (true) or, when one is missing, none
// (false, every pointer null). The engine thread calls it after loading the
// engine; tests that link the objects bind a test engine the same way.
bool BindEngineExports(HMODULE hEngine);

// The stop's request to end the engine thread dwThreadId: marks the request,
// then posts WM_QUIT. Only a WM_QUIT that finds the request marked ends the
// loop; one that the engine posts itself does not unload it. Returns what
// PostThreadMessageW returned (FALSE while the thread has no message queue).
BOOL PostEngineThreadQuit(DWORD dwThreadId);
