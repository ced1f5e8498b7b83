#pragma once
#include <windows.h>

// Gathers up to 1024 bytes of engine output and, when bPassThrough is set,
// writes them into the pipe. 1: all written; 0 with last error 0: nothing to
// send; 0 with last error unchanged: pass-through off; 0 with an error: the
// write failed or was abandoned.
BOOL TransferClientData2Pipe(HANDLE hPipe, BOOL bPassThrough);
