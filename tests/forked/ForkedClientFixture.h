// The fixture of the tests that run a real forked client: this test process
// is the host (the library's objects linked in, ClientMode 1 in a private
// key), and rundll32.exe runs the forked client on a copy of GXClnRD.dll in a
// folder whose path holds a blank, with the test engine beside it.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/forked/ForkE2EUtil.h"
#include "tests/testengine/EngineRecord.h"

namespace forkedtest {

constexpr DWORD kChildEndMs = 15000;

// Host state for one test: the library copy mapped as this process's
// library, the bridge attached, the test engine steered through the
// environment (the child inherits it: a ".galvx Client" window, echoed
// payloads, a record of its own), ClientMode 1.
// A second host process (forked_host_helper.exe) for the fixture's pipe: it
// sets `entered` once its GXClientEntry returned 1, and stops and ends when
// `stop` is set.
struct HelperHost {
    CKernelHandle entered, stop, process, thread;
    DWORD dwProcessId = 0;
    // WAIT_OBJECT_0 once the entry got through; WAIT_OBJECT_0 + 1 when the
    // helper ended first.
    DWORD WaitEntered(DWORD timeoutMs = 30000) const;
};

class ForkedClient : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // The one forked client of this process (0 when there is not exactly one).
    DWORD OnlyChild();
    // The entry for the pipe starts one child that answers on it, and one
    // stop ends the child and its pipe.
    void ServedByTheChildAndStopped(const std::wstring& pipe, const char* what);
    // Starts a helper host that logs under logKey.
    bool StartHelperHost(const std::wstring& logKey, HelperHost* host);

    ForkFolder m_folder;
    HMODULE m_hLibrary = nullptr;
    bool m_bAttached = false;
    std::wstring m_pipe;
    std::wstring m_recordName;
    std::unique_ptr<ScopedEnv> m_envRecord, m_envWindow, m_envReply;
    gxengine::CEngineRecord m_record;
};

// rundll32.exe "<library>",Fork_RUNDLL <pipe>
std::wstring ForkCommandLine(const std::wstring& library, const std::wstring& pipe);
// The messages of tag RunDllGXClnRd in this process's log since the mark.
std::vector<std::wstring> Launcher(size_t mark);
bool Contains(const std::vector<std::wstring>& lines, const std::wstring& line);
// The text as an ANSI log file keeps it.
std::wstring AsLogged(const std::wstring& text);

}  // namespace forkedtest
