// "LoadGXDLL" goes to the debugger output on every start of the engine
// thread, whatever the debug log is set to. A listener on the system's
// debug-output buffer (DBWIN_BUFFER) catches it; only one such listener can
// run per Wine prefix, hence the suite's lock.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/BridgeState.h"
#include "log/DbgLog.h"
#include "tests/bridge_engine/EngineTestSupport.h"
#include "tests/common/WaitUntil.h"

using gxtest::CEngineStart;

// Logging off for the whole process: no call reaches the log at all.
const bool g_bLoggingOff = (g_dwDebugLevel = 0, true);

namespace {

constexpr DWORD kWaitMs = 10000;

// The system's debug-output protocol: a writer that finds the buffer waits up
// to 10 s for DBWIN_BUFFER_READY, holding the process-wide DBWinMutex, so a
// listener that stops answering while its objects still exist stalls every
// OutputDebugString of the prefix. Stopping therefore drops the buffer first
// (new writers then skip at once) and keeps answering until writers that
// already found it are through, before the events go.
class CDbwinListener {
public:
    ~CDbwinListener() { Stop(); }

    bool Start() {
        InitializeCriticalSection(&m_cs);
        m_csReady = true;
        m_hBufferReady.Attach(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY"));
        m_hDataReady.Attach(CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY"));
        if (!m_hBufferReady.IsValid() || !m_hDataReady.IsValid()) return false;
        m_hMapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER");
        if (!m_hMapping) return false;
        m_pView = static_cast<const char*>(MapViewOfFile(m_hMapping, FILE_MAP_READ, 0, 0, 4096));
        if (!m_pView) return false;
        m_hThread.Attach(CreateThread(nullptr, 0, Listen, this, 0, nullptr));
        return m_hThread.IsValid();
    }

    void Stop() {
        if (m_hThread.IsValid()) {
            InterlockedExchange(&m_stop, 1);
            WaitForSingleObject(m_hThread.Get(), 5000);
            m_hThread.Release();
        }
        DropBuffer();
        m_hBufferReady.Release();
        m_hDataReady.Release();
        if (m_csReady) DeleteCriticalSection(&m_cs);
        m_csReady = false;
    }

    // The strings this process wrote, once `n` of them have arrived or the
    // time is up.
    std::vector<std::string> WaitForStrings(size_t n, DWORD timeoutMs) {
        gxtest::WaitUntil([&] { return Strings().size() >= n; }, timeoutMs);
        return Strings();
    }

    std::vector<std::string> Strings() {
        EnterCriticalSection(&m_cs);
        std::vector<std::string> copy = m_strings;
        LeaveCriticalSection(&m_cs);
        return copy;
    }

private:
    void DropBuffer() {
        if (m_pView) UnmapViewOfFile(m_pView);
        m_pView = nullptr;
        if (m_hMapping) CloseHandle(m_hMapping);
        m_hMapping = nullptr;
    }

    // The buffer is handed out again only after the string in it has been
    // taken: a writer that got it waits for nobody but this listener, so a
    // second writer must not find it free before the first one's string is
    // read (it would overwrite it).
    static DWORD WINAPI Listen(void* p) {
        CDbwinListener* self = static_cast<CDbwinListener*>(p);
        const DWORD pid = GetCurrentProcessId();
        SetEvent(self->m_hBufferReady.Get());
        while (!self->m_stop) {
            if (WaitForSingleObject(self->m_hDataReady.Get(), 20) != WAIT_OBJECT_0) continue;
            DWORD from = *reinterpret_cast<const DWORD*>(self->m_pView);
            std::string text(self->m_pView + 4, strnlen(self->m_pView + 4, 4096 - 4));
            if (from == pid) {
                EnterCriticalSection(&self->m_cs);
                self->m_strings.push_back(text);
                LeaveCriticalSection(&self->m_cs);
            }
            SetEvent(self->m_hBufferReady.Get());
        }
        // Drain: answer, without reading, until 200 ms pass without a writer.
        self->DropBuffer();
        for (DWORD quiet = GetTickCount(); GetTickCount() - quiet < 200;) {
            SetEvent(self->m_hBufferReady.Get());
            if (WaitForSingleObject(self->m_hDataReady.Get(), 20) == WAIT_OBJECT_0) quiet = GetTickCount();
        }
        return 0;
    }

    CKernelHandle m_hBufferReady, m_hDataReady, m_hThread;
    HANDLE m_hMapping = nullptr;
    const char* m_pView = nullptr;
    volatile LONG m_stop = 0;
    CRITICAL_SECTION m_cs;
    bool m_csReady = false;
    std::vector<std::string> m_strings;
};

class EngineDebugOutput : public gxtest::BridgeFixture {};

TEST_F(EngineDebugOutput, LoadGXDLLReachesTheDebuggerOnEveryStartWithLoggingOff) {
    ASSERT_EQ(g_dwDebugLevel, 0u);
    CDbwinListener listener;
    ASSERT_TRUE(listener.Start()) << GetLastError();

    // One start that loads the engine, and one that ends at once because the
    // engine is loaded already.
    CEngineStart first, second;
    ASSERT_TRUE(first.Start());
    ASSERT_EQ(first.WaitReadyOrEnd(kWaitMs), WAIT_OBJECT_0 + 1);
    ASSERT_TRUE(second.Start());
    ASSERT_EQ(second.WaitReadyOrEnd(kWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(second.ExitCode(), 0xFFFFFFFEu);
    ASSERT_TRUE(first.Quit(kWaitMs));

    std::vector<std::string> got = listener.WaitForStrings(2, kWaitMs);
    listener.Stop();
    EXPECT_EQ(got, (std::vector<std::string>{"LoadGXDLL", "LoadGXDLL"}));
}

}  // namespace
