// The forked client that this process runs for one pipe name, over its whole
// life: the pipe that the mutex pair belongs to, the launch in progress and
// the event by which a stop ends it, the child's process, and the hold on the
// stop mutex, which a thread of this library keeps for the child until a stop
// of any thread lets it go. The launcher (forked/RunDllGXClnRd.cpp) guards
// the one object, g_ForkedClient, with its state lock and is its only user.
#pragma once

#include <windows.h>

#include "system/ModuleFinder.h"
#include "system/WinHandle.h"

class CForkedClient {
public:
    CForkedClient() = default;
    CForkedClient(const CForkedClient&) = delete;
    CForkedClient& operator=(const CForkedClient&) = delete;

    // ---- The pipe
    // The pair now belongs to that pipe (none when empty), with no forked
    // client; false (the pair belongs to none) when memory ran out.
    bool Reset(const wchar_t* name);
    void ClearName() { m_Name.Clear(); }
    const wchar_t* PipeName() const { return m_Name.Get(); }

    // ---- The launch
    // Marks a launch as running and returns the event by which a stop ends
    // it (reset); null, with the reason as last error, when it cannot be made.
    HANDLE BeginLaunch();
    // The launch has returned; true when a stop came meanwhile.
    bool EndLaunch();
    bool Launching() const { return m_bLaunching; }
    // A stop while a launch runs: the launch ends at once and lets go of its
    // child.
    void CancelLaunch() { SetEvent(m_Cancel.Get()); }

    // ---- The hold on the stop mutex
    // Starts the library's own thread that takes the stop mutex and keeps it
    // for the child's lifetime. The stop mutex must be free (or abandoned):
    // held by anyone else, the child would be nobody's to stop, and nothing is
    // started. ERROR_SUCCESS when held, else the reason.
    DWORD Hold(HANDLE stopMutex);
    // Does the holder thread run, holding the stop mutex?
    bool HoldIsAlive() const;
    // Tells the holder thread to let go and waits, bounded, for its end: the
    // child's wait for the stop mutex ends then, whichever thread stops.
    void EndHold();

    // ---- The child
    // Keeps its own duplicate of the child's process handle.
    void AdoptChild(HANDLE child);
    HANDLE Child() const { return m_Child.Get(); }
    // The child has ended (killed, crashed). A child whose process is not
    // known counts as alive.
    bool ChildEnded() const;

    // No forked client is known for the pair's pipe: the hold ends, the
    // child's handle goes.
    void Forget();

private:
    CModulePath m_Name;
    CKernelHandle m_HoldThread;   // not valid while nothing is held
    CKernelHandle m_HoldRelease;  // set: release the stop mutex and end
    CKernelHandle m_Child;        // not valid while no forked client was started
    bool m_bLaunching = false;    // a launch for the pair runs now
    CKernelHandle m_Cancel;       // set by a stop that comes while a launch runs
};

extern CForkedClient g_ForkedClient;

// A duplicate of a handle of this process, for this process; null when the
// system refuses it.
HANDLE DuplicateLocal(HANDLE handle);
