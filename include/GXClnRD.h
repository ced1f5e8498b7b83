/*
 * GXClnRD.h - the interface of GXClnRD.dll, the print virtual channel bridge
 * between a virtual-desktop session and the GXClnt engine (64-bit Windows).
 *
 * The desktop client's host process loads GXClnRD.dll (LoadLibraryW, or by
 * linking with the package's import library lib/GXClnRD.lib, which MSVC's
 * and the MinGW linkers take), calls GXClientEntry with the full path of a
 * named pipe, connects to that pipe as its client and relays the session's
 * print channel through it. When the channel goes away it calls GXClientStop
 * with the same path.
 * The cycle may repeat any number of times in one process.
 *
 * Settings are registry values under HKEY_LOCAL_MACHINE\Software\Galvex\GXClnRD
 * (64-bit view): DebugLevel, DebugFile, ClientMode, ClientWOW64; see
 * docs/integration.md and docs/logging.md. The engine GXClnt.dll is found
 * through SharedDlls, App Paths and the folder of GXClnRD.dll, then by its
 * bare name in the application's folder and the system folders only (never
 * the current folder or PATH), in that order.
 *
 * Both functions run on the caller's thread, block it (limits below) and are
 * serialised against each other inside the DLL: calls from several threads
 * are safe and take their turns (a forked start lets a stop through while it
 * waits for other processes). Do not call them from DllMain.
 */
#ifndef GXCLNRD_H
#define GXCLNRD_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * GXClientEntry - start the bridge on a pipe.
 *
 * pipeName: zero-terminated UTF-16 full pipe path, "\\.\pipe\" followed by
 *           the pipe's own name, as CreateNamedPipeW takes it.
 *
 * In process (ClientMode absent or not 1, the default): starts the engine
 * thread, which finds and loads GXClnt.dll and binds its six exports, then
 * the pipe server. Returns when the pipe listens, or on failure.
 * Blocks for up to 10 s waiting for the engine and up to 10 s more waiting
 * for the pipe server (20 s at worst; normally a few milliseconds).
 *
 * Out of process (ClientMode = 1, read at every call): starts the bridge in
 * a rundll32.exe child on this same DLL file and returns when the child
 * reports that its pipe listens, or that it cannot serve. Blocks for up to
 * 60 s for another launch of the same pipe, then up to 60 s for the child;
 * a GXClientStop on another thread meanwhile does not wait for it.
 *
 * Returns TRUE when the pipe listens (or the forked client runs), with
 * GetLastError() == 0. Returns FALSE on failure, with GetLastError():
 *
 *   ERROR_TOO_MANY_OPEN_FILES (4)  a server already runs in this process
 *                                  (GXClientStop first); also after an
 *                                  earlier GXClientStop had to end the server
 *                                  thread by force
 *   ERROR_DLL_INIT_FAILED (1114)   GXClnt.dll not found, not loadable, or
 *                                  lacking one of its six exports
 *   ERROR_TIMEOUT (1460)           the engine did not load within 10 s, or
 *                                  the pipe server was not ready within 10 s
 *   ERROR_PIPE_LISTENING (536)     the pipe could not be created or listened
 *                                  on (name taken by another process, name
 *                                  malformed or NULL, engine not bound
 *                                  because an earlier start failed and no
 *                                  GXClientStop followed)
 *   ERROR_NOT_ENOUGH_MEMORY (8)    memory ran out (also for a C run time
 *                                  call that failed without a Windows error)
 *   the Windows error of what failed, never 0 and never a wait result:
 *                                  CreateThread's when a thread could not be
 *                                  started, CreateEventW's or
 *                                  DuplicateHandle's when the engine thread's
 *                                  start signal could not be made, and
 *                                  GetLastError() after a wait that failed
 *   out of process: the error of the failing step: ERROR_PIPE_LISTENING for
 *                   a path that is no pipe path; ERROR_TIMEOUT (another
 *                   launch over 60 s, a child not ready in 60 s);
 *                   ERROR_BUSY (170, the stop mutex held by someone else);
 *                   ERROR_PIPE_NOT_CONNECTED (233, a seeming forked client
 *                   that serves nothing); ERROR_OPERATION_ABORTED (995, a
 *                   stop came meanwhile); the child's own reason when it
 *                   cannot serve (e.g. ERROR_PIPE_LISTENING, 1114)
 *
 * A failed call undoes nothing; call GXClientStop to clean up before the
 * next GXClientEntry.
 */
BOOL WINAPI GXClientEntry(LPCWSTR pipeName);

/*
 * GXClientStop - stop the bridge started on a pipe.
 *
 * pipeName: the path given to GXClientEntry. In process it serves the log
 * only (a process runs one bridge, and the stop ends it); in the forked mode
 * it selects the child launched for that pipe, and another pipe's name
 * leaves that child alone.
 *
 * In process: asks the pipe server to end (it closes the pipe and calls the
 * engine's FinalizeDLL), waits up to 10 s, then ends the engine thread (which
 * unloads GXClnt.dll) and waits up to 10 s. A thread that overruns its limit
 * is ended by force. Blocks for up to 20 s; always finishes and releases
 * every handle. Calling it with nothing started is harmless.
 *
 * Out of process: tells the forked client to stop and returns at once,
 * without waiting for the child to end. Any thread of the host may call it;
 * the child also stops when the host process ends.
 *
 * Returns TRUE with GetLastError() == 0 when every thread ended by itself.
 * Returns FALSE when a thread had to be ended by force, with GetLastError():
 *
 *   ERROR_TIMEOUT (1460)           a thread did not end within 10 s
 *   the Windows error of the wait  every wait for the thread's end failed
 *                                  for the whole 10 s (a wait that fails is
 *                                  tried again; one failure ends no thread)
 *   ERROR_NOT_ENOUGH_MEMORY (8)    memory ran out in the mode choice
 *
 * After a forced end of the server thread every later GXClientEntry in this
 * process fails with ERROR_TOO_MANY_OPEN_FILES; after a forced end of the
 * engine thread it fails with ERROR_DLL_INIT_FAILED. Restart the process.
 */
BOOL WINAPI GXClientStop(LPCWSTR pipeName);

/*
 * The DLL also exports Fork_RUNDLL and Fork_RUNDLLW, the entries that
 * rundll32.exe calls in the forked client. They are not for the host.
 */

typedef BOOL (WINAPI *PFN_GXCLIENTENTRY)(LPCWSTR pipeName);
typedef BOOL (WINAPI *PFN_GXCLIENTSTOP)(LPCWSTR pipeName);

#ifdef __cplusplus
}
#endif

#endif /* GXCLNRD_H */
