/*
 * GXClnRD.h - the interface of GXClnRD.dll, the print virtual channel bridge
 * between a virtual-desktop session and the GXClnt engine (64-bit Windows).
 *
 * The desktop client's host process loads GXClnRD.dll (LoadLibraryW, or by
 * linking), calls GXClientEntry with the full path of a named pipe, connects
 * to that pipe as its client and relays the session's print channel through
 * it. When the channel goes away it calls GXClientStop with the same path.
 * The cycle may repeat any number of times in one process.
 *
 * Settings are registry values under HKEY_LOCAL_MACHINE\Software\Galvex\GXClnRD
 * (64-bit view): DebugLevel, DebugFile, ClientMode, ClientWOW64; see
 * docs/integration.md and docs/logging.md. The engine GXClnt.dll is found
 * through SharedDlls, App Paths, the folder of GXClnRD.dll and the default
 * search, in that order.
 *
 * Both functions run on the caller's thread, block it (limits below) and are
 * serialised against each other inside the DLL: calls from several threads
 * are safe and take their turns. Do not call them from DllMain.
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
 * a rundll32.exe child on this same DLL and returns when the engine's window
 * appears in the child. Blocks for up to 60 s (polling every 100 ms).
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
 *   out of process: the error the failing step left (the child could not be
 *                   started, no engine window within 60 s)
 *
 * A failed call undoes nothing; call GXClientStop to clean up before the
 * next GXClientEntry.
 */
BOOL WINAPI GXClientEntry(LPCWSTR pipeName);

/*
 * GXClientStop - stop the bridge started on a pipe.
 *
 * pipeName: the path given to GXClientEntry (used for the log only).
 *
 * In process: asks the pipe server to end (it closes the pipe and calls the
 * engine's FinalizeDLL), waits up to 10 s, then ends the engine thread (which
 * unloads GXClnt.dll) and waits up to 10 s. A thread that overruns its limit
 * is ended by force. Blocks for up to 20 s; always finishes and releases
 * every handle. Calling it with nothing started is harmless.
 *
 * Out of process: tells the forked client to stop and returns at once,
 * without waiting for the child to end. Only the thread that made the
 * successful GXClientEntry can release the child; from another thread the
 * child stops when that thread ends.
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
