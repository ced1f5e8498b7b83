/*
 * Runs the engine thread inside the test process and reads back what it did. A start creates the
 * ready event, wraps it in the thread's argument and launches GXDLLThread; the test then waits for
 * ready or end, and quits the thread through the id the bridge recorded. The fixture must have
 * attached the bridge state before that. The remaining functions filter log lines, inspect engine
 * pointers and handle paths.
 */
#include "tests/bridge_engine/EngineTestSupport.h"

#include <process.h>

#include "bridge/BridgeState.h"
#include "bridge/EngineThread.h"
#include "bridge/GXClntInterface.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestUtil.h"

namespace gxtest {

CEngineStart::~CEngineStart() {
    if (m_hThread.IsValid() && ExitCode() == STILL_ACTIVE) {
        // Termination is the last resort, for a thread that is not the recorded one or does not
        // end in 5 s.
        if (!Quit(5000)) TerminateThread(m_hThread.Get(), 0);
    }
}

bool CEngineStart::Start() {
    m_hReady.Attach(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!m_hReady.IsValid()) return false;
    HANDLE* pArg = MakeEngineStartArg(m_hReady.Get());
    if (!pArg) return false;
    unsigned id = 0;
    HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, GXDLLThread, pArg, 0, &id));
    if (!h) {
        // Without a thread the argument is still ours to free; after a successful start it is not
        // touched here again.
        FreeEngineStartArg(pArg);
        return false;
    }
    m_hThread.Attach(h);
    m_dwThreadId = id;
    return true;
}

DWORD CEngineStart::WaitReadyOrEnd(DWORD timeoutMs) {
    HANDLE h[2] = {m_hThread.Get(), m_hReady.Get()};
    return WaitForMultipleObjects(2, h, FALSE, timeoutMs);
}

bool CEngineStart::Quit(DWORD timeoutMs) {
    DWORD id = g_dwEngineThreadId;
    // An id of 0 means no engine thread is recorded. A second start that ended at once must not
    // stop the first one's engine, so a foreign id is refused.
    if (id == 0 || id != m_dwThreadId) return false;
    if (!PostEngineThreadQuit(id)) return false;
    return WaitEnd(timeoutMs);
}

bool CEngineStart::WaitEnd(DWORD timeoutMs) {
    return m_hThread.IsValid() && WaitForSingleObject(m_hThread.Get(), timeoutMs) == WAIT_OBJECT_0;
}

DWORD CEngineStart::ExitCode() const {
    DWORD code = 0;
    if (!GetExitCodeThread(m_hThread.Get(), &code)) return 0xDEADBEEF;
    return code;
}

void BridgeFixture::SetUp() {
    ASSERT_TRUE(m_record.Open()) << "engine record " << GetLastError();
    BridgeProcessAttach(GetModuleHandleW(nullptr));
    m_attached = true;
}

void BridgeFixture::TearDown() { Detach(); }

void BridgeFixture::Detach() {
    if (!m_attached) return;
    m_attached = false;
    BridgeProcessDetach();
}

std::vector<std::wstring> BridgeMessages(size_t mark) { return BridgeMessagesOf(LogLinesSince(mark)); }

std::vector<std::wstring> BridgeMessagesOf(const std::vector<std::wstring>& lines) {
    return LevelledMessagesOf(lines, L"GXClnRD");
}

bool EnginePointersNull() {
    return !g_pfInitializeDLL && !g_pfOpenDLL && !g_pfSendDLL && !g_pfReceiveDLL && !g_pfCloseDLL &&
           !g_pfFinalizeDLL;
}

std::wstring ModulePath(HMODULE hModule) {
    wchar_t buf[MAX_PATH];
    // GetModuleFileNameW would answer a null module with the program's own path, so null is turned
    // into an empty result here.
    DWORD n = hModule ? GetModuleFileNameW(hModule, buf, MAX_PATH) : 0;
    return std::wstring(buf, n);
}

bool SamePath(const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

bool CopyFileTo(const std::wstring& from, const std::wstring& to) {
    return CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}

std::wstring EngineVariantPath(const std::wstring& missingExport) {
    return ExeDir() + L"\\engine_variants\\no" + missingExport + L"\\GXClnt.dll";
}

}  // namespace gxtest
