// The six exports of the engine library GXClnt.dll, as the bridge calls them.
//
// Argument widths (the engine's own declarations are not published; these are
// the widths the bridge commits to on x64, where all of them travel in 64-bit
// registers anyway):
//   InitializeDLL(int value)                          the bridge passes 1
//   OpenDLL(void)
//   SendDLL(unsigned int length, const unsigned char* payload)   length 0..32767
//   ReceiveDLL(unsigned char* buffer, DWORD freeSize, DWORD* count)
//                                                     freeSize 1..1024, *count preset to 0
//   CloseDLL(void)
//   FinalizeDLL(void)
// Every export returns an int that the bridge never looks at.
#pragma once

#include <windows.h>

// The engine library's file name.
constexpr const wchar_t* kEngineName = L"GXClnt.dll";
// The engine's exports in the order the engine thread binds them.
enum EngineExport : unsigned { kInitialize, kOpen, kSend, kReceive, kClose, kFinalize, kEngineExportCount };
constexpr const char* kEngineExportNames[kEngineExportCount] = {"InitializeDLL", "OpenDLL",  "SendDLL",
                                                                "ReceiveDLL",    "CloseDLL", "FinalizeDLL"};
// The titles of the top-level window that a loaded engine shows; a forked
// launch takes a window with either of them for a running engine.
constexpr const wchar_t* kEngineWindowTitles[] = {L".galvx Client", L".galvx Client [Hidden]"};

typedef int(WINAPI* PFN_INITIALIZEDLL)(int value);
typedef int(WINAPI* PFN_OPENDLL)(void);
typedef int(WINAPI* PFN_SENDDLL)(unsigned int length, const unsigned char* payload);
typedef int(WINAPI* PFN_RECEIVEDLL)(unsigned char* buffer, DWORD freeSize, DWORD* count);
typedef int(WINAPI* PFN_CLOSEDLL)(void);
typedef int(WINAPI* PFN_FINALIZEDLL)(void);

// Bound by the engine thread, all six together before its ready signal, and
// cleared together before it unloads the engine: either every pointer is set
// or none is. The server thread runs only in between (the entry starts it
// after the ready signal, the stop ends it before the engine thread), so it
// checks once, at its start, that an engine is bound, and then calls through
// the pointers without testing each again.
extern PFN_INITIALIZEDLL g_pfInitializeDLL;
extern PFN_OPENDLL g_pfOpenDLL;
extern PFN_SENDDLL g_pfSendDLL;
extern PFN_RECEIVEDLL g_pfReceiveDLL;
extern PFN_CLOSEDLL g_pfCloseDLL;
extern PFN_FINALIZEDLL g_pfFinalizeDLL;
