// Helpers of the out-of-process client tests: a private registry key for the
// debug log and one for the client-mode values, the log lines written since a
// mark, and a scoped thread that runs a function to its end.
#pragma once

#include <windows.h>
#include <functional>
#include <string>
#include <vector>

#include "forked/SyncObject.h"
#include "system/WinHandle.h"
#include "tests/common/LogReader.h"

namespace forkedtest {

using gxtest::LogLine;

// Process-wide set-up, done once before the first log call of the process
// (a test environment does it before the first test): the debug log writes to
// a private capture (gxtest::InstallLogCapture) and the client-mode readers
// read a private key, removed when the process exits.
void InitOnce();
// The private key that ReadClientMode/ReadClientWOW64 read (not created by
// InitOnce: tests create and delete it).
const std::wstring& ClientKey();

// Position in the log; lines written after it are read by LinesSince.
size_t LogMark();
std::vector<LogLine> LinesSince(size_t mark);
// The messages of one tag since the mark, in order.
std::vector<std::wstring> MessagesSince(size_t mark, const std::wstring& tag);
// True when some line since the mark has that tag and message.
bool HasLine(size_t mark, const std::wstring& tag, const std::wstring& message);

// Runs fn on a thread of its own; Join waits up to timeoutMs for its end.
class ScopedThread {
public:
    explicit ScopedThread(std::function<void()> fn);
    ~ScopedThread();  // joins (bounded), terminates a thread that hangs
    ScopedThread(const ScopedThread&) = delete;
    ScopedThread& operator=(const ScopedThread&) = delete;
    bool Join(DWORD timeoutMs);
    DWORD Id() const { return m_id; }

private:
    static DWORD WINAPI Run(void* self);
    std::function<void()> m_fn;
    HANDLE m_hThread;
    DWORD m_id;
};

// Holds a mutex on a thread of its own, as another owner would, until
// Release() or the end of the object. Held() tells whether that thread took it.
class MutexHeldElsewhere {
public:
    explicit MutexHeldElsewhere(Galvex::System::Synchronization::CSyncObject& mutex);
    ~MutexHeldElsewhere() { Release(); }
    MutexHeldElsewhere(const MutexHeldElsewhere&) = delete;
    MutexHeldElsewhere& operator=(const MutexHeldElsewhere&) = delete;
    bool Held() const { return m_bHeld; }
    // Lets the mutex go; true when the holding thread ended within 5 s.
    bool Release();

private:
    CKernelHandle m_hTaken;
    CKernelHandle m_hDone;
    ScopedThread m_Owner;
    bool m_bHeld;
};

// A top-level window with the engine's title, owned by this thread, as a
// client that has gone without closing it, or another engine instance, would
// leave one.
class StaleEngineWindow {
public:
    StaleEngineWindow();
    ~StaleEngineWindow();
    StaleEngineWindow(const StaleEngineWindow&) = delete;
    StaleEngineWindow& operator=(const StaleEngineWindow&) = delete;
    bool Shown() const;

private:
    HWND m_hWnd = nullptr;
};

std::string WideToAnsi(const std::wstring& text);

}  // namespace forkedtest
