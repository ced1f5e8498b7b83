// The mode choice in front of the exported functions: does a call run the
// bridge in this process, or hand it to the forked client?
#pragma once

#include <windows.h>

// The client-mode decision of the last GXClientEntry outside a forked client.
extern bool g_bOutOfProcess;

// EntryRunsOutOfProcess: does this GXClientEntry hand the start to the
// launcher? It reads ClientMode (and caches the decision) unless this process
// is the forked client. StopRunsOutOfProcess: does this GXClientStop hand the
// stop to StopForkedClient? A forked client running for the pipe keeps both
// out of process, and an in-process bridge serving it keeps both in process.
bool EntryRunsOutOfProcess(const wchar_t* pipeName);
bool StopRunsOutOfProcess(const wchar_t* pipeName);
