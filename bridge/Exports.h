#pragma once
#include <windows.h>

extern "C" {
BOOL WINAPI GXClientEntry(LPCWSTR pipeName);
BOOL WINAPI GXClientStop(LPCWSTR pipeName);
}

// True while this process's in-process bridge serves that pipe (its server
// thread runs with the pipe created). The mode choice keeps entry and stop for
// that pipe in process until its stop, whatever ClientMode says meanwhile.
bool InProcessBridgeServes(LPCWSTR pipeName);
