// The pipe server's thread, and the state it owns.
#pragma once
#include <windows.h>

#include <atomic>

// Written by the server thread only: its id once the pipe exists (cleared
// before it signals a failed start, and at its end); whether the channel is
// still in startup mode (cleared by the first OPEN, for the rest of the
// process); that it waits, during an unload without a stop, to be ended.
extern std::atomic<DWORD> g_dwServerThreadId;
extern BOOL g_bStartupMode;
extern std::atomic<BOOL> g_bServerParked;

// Thread procedure of the pipe server; pPipeName is the zero-terminated UTF-16
// pipe path, a copy owned by the bridge that outlives the thread.
unsigned __stdcall ServerThread(void* pPipeName);
