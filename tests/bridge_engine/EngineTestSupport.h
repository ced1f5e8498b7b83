// Helpers of the engine-thread suites: environment overrides, a fixture that
// runs the bridge's process attach and detach on the linked objects, and one
// start of GXDLLThread as the exported start function makes it.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/WinHandle.h"
#include "tests/testengine/EngineRecord.h"

namespace gxtest {


// One start of the engine thread: an engine-ready event of the starter's own,
// handed over as MakeEngineStartArg makes it, and the thread.
class CEngineStart {
public:
    CEngineStart() = default;
    ~CEngineStart();
    CEngineStart(const CEngineStart&) = delete;
    CEngineStart& operator=(const CEngineStart&) = delete;

    // Creates the event and starts GXDLLThread; false when either fails.
    bool Start();
    // Waits on the thread and the event together, thread first, as the
    // starter does: WAIT_OBJECT_0 thread ended, WAIT_OBJECT_0 + 1 ready.
    DWORD WaitReadyOrEnd(DWORD timeoutMs);
    // Closes the starter's event handle (the starter's wait is over).
    void CloseReady() { m_hReady.Release(); }
    // Asks the recorded engine thread to quit as the stop does and waits for the end.
    bool Quit(DWORD timeoutMs);
    bool WaitEnd(DWORD timeoutMs);
    // The thread's exit code; STILL_ACTIVE while it runs.
    DWORD ExitCode() const;

    HANDLE Thread() const { return m_hThread.Get(); }
    DWORD ThreadId() const { return m_dwThreadId; }
    HANDLE Ready() const { return m_hReady.Get(); }

private:
    CKernelHandle m_hReady;
    CKernelHandle m_hThread;
    DWORD m_dwThreadId = 0;
};

// Attaches the bridge state of the linked objects for each test and detaches
// it again; the record of the test engine is opened before anything loads.
class BridgeFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Ends an engine thread that a test left running, then detaches.
    void Detach();

    gxengine::CEngineRecord m_record;
    bool m_attached = false;
};

// The bridge's messages (source tag GXClnRD) that the log file received after
// `mark` (gxtest::LogMark), each as "<level> <message>", e.g. "INF DLL attached".
std::vector<std::wstring> BridgeMessages(size_t mark);
// The same selection from any list of log lines.
std::vector<std::wstring> BridgeMessagesOf(const std::vector<std::wstring>& lines);

// True when all six engine pointers are null.
bool EnginePointersNull();
// Full path of a loaded module, or empty.
std::wstring ModulePath(HMODULE hModule);
bool SamePath(const std::wstring& a, const std::wstring& b);
bool CopyFileTo(const std::wstring& from, const std::wstring& to);
// build/bin/engine_variants/no<Export>/GXClnt.dll
std::wstring EngineVariantPath(const std::wstring& missingExport);

}  // namespace gxtest
