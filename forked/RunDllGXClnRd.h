// The out-of-process client: the start and stop mutexes shared by host and
// forked client, the launcher that starts the forked client through
// rundll32.exe, the forked client's life in the child and the host's
// out-of-process stop. The settings that choose this mode are in
// forked/ClientSettings.h, what the launcher starts in forked/ForkCommand.h.
#pragma once

#include <windows.h>
#include <string>

#include "forked/ClientSettings.h"
#include "forked/ForkCommand.h"
#include "forked/SyncObject.h"
#include "system/ModuleFinder.h"

// ---- Start and stop synchronisation ------------------------------------------------
extern Galvex::System::Synchronization::CMutex* g_pStartMutex;
extern Galvex::System::Synchronization::CMutex* g_pStopMutex;

// The pipe name with its first "\\.\pipe\" removed (the whole name when it
// holds none), and the two mutex names built on it (a backslash of the
// remainder becomes "/" there).
std::wstring SyncNameRemainder(const std::wstring& pipeName);
std::wstring StartMutexName(const std::wstring& pipeName);
std::wstring StopMutexName(const std::wstring& pipeName);

// Sets the pair up for one pipe; a second pipe name while the pair of the
// first is set up is refused (false, ERROR_TOO_MANY_OPEN_FILES) and the pair
// stays as it is.
bool SetupSynchronization(const wchar_t* pipeName);
bool CleanupSynchronization();
bool IsStopMutexValid();
// True while this process has a forked client for the pipe (it started one,
// its holder thread holds the stop mutex for it, and it has not stopped it),
// or a launch for the pipe runs. Entry and stop for that pipe stay out of
// process meanwhile, and a further entry joins a client that still serves.
bool ForkedClientRuns(const wchar_t* pipeName);

// ---- Forked-client launcher -------------------------------------------------------

// The launch: 1 when a forked client serves the pipe (started now, or
// joined), else 0 with the reason as the last error.
bool StartGXClnRDInnstance(const wchar_t* pipeName);
// Starts the child; with pChild it hands the child's process handle to that
// owner, otherwise it keeps no handle to the child. With pSuspendedThread the
// child starts suspended and that owner gets its main thread.
bool ForkProcess(const std::wstring& commandLine, CKernelHandle* pChild = nullptr,
                 CKernelHandle* pSuspendedThread = nullptr);
// The event by which the child of that process id tells that its pipe listens.
std::wstring ReadyEventName(DWORD childProcessId);

// ---- Forked-client entry and the out-of-process stop ---------------------------------
// Set by the forked client's entry, never cleared.
extern bool g_bForkedInstance;

// The narrow entry's command line, UTF-8, as a wide pipe name (empty for null
// or undecodable text); false when memory ran out.
bool Utf8ToWide(const char* text, CModulePath& wide);
// The forked client's life in the child process (Fork_RUNDLL and
// Fork_RUNDLLW): sets up the mutex pair, starts the in-process bridge, tells
// the launcher that the pipe listens, serves until the host lets go of the
// stop mutex, and stops. 0 once it has served and stopped, else the reason
// why it could not serve, which becomes the process's exit code.
DWORD RunForkedClient(const wchar_t* pipeName);
// Lets go of the forked client of the pipe; leaves a pair that belongs to
// another pipe alone.
bool StopForkedClient(const wchar_t* pipeName);
