// Helpers of the tests that run a real forked client: a folder with a blank in
// its path holding copies of GXClnRD.dll and the test engine, the rundll32.exe
// children of a process, one exchange through the pipe and environment
// overrides.
#pragma once

#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "system/WinHandle.h"
#include "tests/common/LogReader.h"
#include "tests/common/PipeClient.h"
#include "tests/common/TestUtil.h"

namespace forkedtest {

// A temp folder whose name holds a blank (and no comma: Wine's rundll32 cuts
// the library path at the first comma even inside quotes), with copies of
// build/bin/GXClnRD.dll and build/bin/GXClnt.dll.
class ForkFolder {
public:
    ForkFolder();
    bool Ready() const { return m_bReady; }
    const std::wstring& Path() const { return m_dir.Path(); }
    std::wstring Library() const { return m_dir.File(L"GXClnRD.dll"); }
    // Adds the subfolder ClientWOW64 with copies of both libraries.
    bool AddWOW64Folder();
    std::wstring File(const std::wstring& name) const { return m_dir.File(name); }

private:
    gxtest::TempDir m_dir;
    bool m_bReady;
};

// Maps the library copy without running its entry point, so that FindModule
// with the returned handle finds the library in the folder of the copy.
HMODULE MapLibraryImage(const std::wstring& path);

// Process ids of the rundll32.exe processes that `parent` started.
std::vector<DWORD> RundllChildren(DWORD parent = GetCurrentProcessId());
// Waits until the process has ended; false after timeoutMs (or when it cannot
// be opened because it has already gone: then true).
bool WaitProcessEnd(DWORD pid, DWORD timeoutMs);
bool ProcessAlive(DWORD pid);
// Ends every rundll32.exe child of `parent` that does not end within
// graceMs by itself; returns how many had to be ended by force.
int EndRundllChildren(DWORD graceMs, DWORD parent = GetCurrentProcessId());

// Connects, opens the channel, sends one data frame and expects it echoed
// (test engine with GXTEST_ENGINE_SEND_REPLY=echo); closes again.
::testing::AssertionResult ExchangeOnce(const std::wstring& pipe, const std::string& payload,
                                        DWORD timeoutMs = 10000);
using gxtest::PipeExists;
// Waits until the pipe is gone.
bool WaitPipeGone(const std::wstring& pipe, DWORD timeoutMs);

using gxtest::ScopedEnv;
using gxtest::ReadLogFile;

}  // namespace forkedtest
