#include "bridge/InProcessBridge.h"
#include "bridge/ServerThread.h"
#include "tests/forked/ForkedClientFixture.h"

#include <algorithm>

#include "bridge/BridgeState.h"
#include "bridge/Timing.h"
#include "forked/RunDllGXClnRd.h"
#include "front/Exports.h"
#include "front/ModeChoice.h"
#include "tests/common/TestUtil.h"
#include "tests/forked/ForkTestUtil.h"

namespace forkedtest {

void ForkedClient::SetUp() {
    ASSERT_TRUE(m_folder.Ready());
    m_hLibrary = MapLibraryImage(m_folder.Library());
    ASSERT_NE(m_hLibrary, nullptr);
    BridgeProcessAttach(m_hLibrary);
    m_bAttached = true;
    m_pipe = gxtest::UniquePipeName(L"gxforked.e2e");
    m_recordName = gxtest::UniqueName(L"gxforked.record");
    m_envRecord.reset(new ScopedEnv(gxengine::kEnvRecord, m_recordName.c_str()));
    m_envWindow.reset(new ScopedEnv(gxengine::kEnvWindow, L"plain"));
    m_envReply.reset(new ScopedEnv(gxengine::kEnvSendReply, L"echo"));
    ASSERT_TRUE(m_record.Open(m_recordName));
    ASSERT_TRUE(gxtest::RegSetDword(ClientKey(), L"ClientMode", 1));
    // Bounded but generous: a child that never shows its window fails the
    // test in 20 s instead of 60.
    g_ForkTiming.dwLaunchWaitMs = 20000;
}

void ForkedClient::TearDown() {
    // Lets go of a stop mutex this thread may still hold, then makes sure no
    // child outlives the test.
    CleanupSynchronization();
    EXPECT_EQ(EndRundllChildren(kChildEndMs), 0) << "a forked client had to be ended by force";
    g_bOutOfProcess = false;
    // Something is left to stop here only when a test ended without its own stop, for example
    // after a failed assertion.
    if (g_dwServerThreadId != 0 || g_hEngineThread != nullptr) GXClientStop(m_pipe.c_str());
    // GoogleTest runs TearDown even when SetUp failed, possibly before the attach.
    if (m_bAttached) BridgeProcessDetach();
    g_ForkTiming = ForkTiming();
    g_pszRundllPath = nullptr;
    gxtest::RegDeleteTreeAt(ClientKey());
}

DWORD HelperHost::WaitEntered(DWORD timeoutMs) const {
    HANDLE waits[2] = {entered.Get(), process.Get()};
    return WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
}

bool ForkedClient::StartHelperHost(const std::wstring& logKey, HelperHost* host) {
    const std::wstring enteredName = gxtest::UniqueName(L"gxforked.ready");
    const std::wstring stopName = gxtest::UniqueName(L"gxforked.stop");
    host->entered.Attach(CreateEventW(nullptr, TRUE, FALSE, enteredName.c_str()));
    host->stop.Attach(CreateEventW(nullptr, TRUE, FALSE, stopName.c_str()));
    if (!host->entered.IsValid() || !host->stop.IsValid()) return false;
    std::wstring commandLine = L"\"" + gxtest::ExeDir() + L"\\forked_host_helper.exe\" \"" + m_pipe + L"\" \"" +
                               m_folder.Library() + L"\" \"" + ClientKey() + L"\" \"" + logKey + L"\" " +
                               enteredName + L" " + stopName;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return false;
    host->process.Attach(info.hProcess);
    host->thread.Attach(info.hThread);
    host->dwProcessId = info.dwProcessId;
    return true;
}

DWORD ForkedClient::OnlyChild() {
    std::vector<DWORD> children = RundllChildren();
    EXPECT_EQ(children.size(), 1u);
    return children.size() == 1 ? children.front() : 0;
}

std::wstring ForkCommandLine(const std::wstring& library, const std::wstring& pipe) {
    return L"rundll32.exe \"" + library + L"\",Fork_RUNDLL " + pipe;
}

std::vector<std::wstring> Launcher(size_t mark) { return MessagesSince(mark, L"RunDllGXClnRd"); }

bool Contains(const std::vector<std::wstring>& lines, const std::wstring& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Converts to the ANSI code page and back, so characters it lacks come back as its substitute:
// under code page 1252, U+4E2D returns as a question mark.
std::wstring AsLogged(const std::wstring& text) {
    std::string ansi = WideToAnsi(text);
    int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    std::wstring back(static_cast<size_t>(n), L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), &back[0], n);
    return back;
}

}  // namespace forkedtest
