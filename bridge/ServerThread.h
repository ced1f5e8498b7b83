#pragma once
#include <windows.h>

// Thread procedure of the pipe server; pPipeName is the zero-terminated UTF-16
// pipe path, a copy owned by the bridge that outlives the thread.
unsigned __stdcall ServerThread(void* pPipeName);
