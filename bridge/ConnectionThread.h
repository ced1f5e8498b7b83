#pragma once
#include <windows.h>

// Serves one connection on a connected pipe; returns after the pipe has been
// disconnected. The result is not used.
DWORD ConnectionThread(HANDLE hPipe);
