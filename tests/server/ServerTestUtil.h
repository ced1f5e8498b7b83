// Helpers of the pipe-server tests: the bridge DLL loaded for real, the
// folders of the test engines, and the host's pipe client of every suite.
#pragma once

#include <windows.h>
#include <string>
#include <vector>

#include "tests/common/CallOutcome.h"
#include "tests/common/PipeClient.h"
#include "tests/common/TestUtil.h"

namespace srvtest {

// The host's pipe client and the step bound of every suite.
using gxtest::CPipeClient;
using gxtest::kStepMs;
using gxtest::ProbePipe;

// Folder layout of the build tree.
std::wstring BinDir();            // build/bin: GXClnRD.dll and the test engine
std::wstring ServerTestDir();     // build/bin/server: these tests, no GXClnt.dll
std::wstring VariantEngine(const wchar_t* variant);  // server/<variant>/GXClnt.dll

bool CopyInto(const std::wstring& file, const std::wstring& dir);

// GXClnRD.dll loaded with LoadLibraryW from a folder, its two exports bound.
class BridgeDll {
public:
    typedef BOOL(WINAPI* PFN)(LPCWSTR);
    explicit BridgeDll(const std::wstring& dir);
    ~BridgeDll();
    BridgeDll(const BridgeDll&) = delete;
    BridgeDll& operator=(const BridgeDll&) = delete;
    bool Loaded() const { return m_h && m_pfEntry && m_pfStop; }
    // Result and last error of one call.
    gxtest::CallOutcome Entry(const std::wstring& pipe);
    gxtest::CallOutcome Stop(const std::wstring& pipe);
    HMODULE Module() const { return m_h; }

private:
    HMODULE m_h = nullptr;
    PFN m_pfEntry = nullptr;
    PFN m_pfStop = nullptr;
};

using gxtest::ScopedEnv;


// Current directory changed for the life of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::wstring& dir);
    ~ScopedCwd();

private:
    std::wstring m_old;
};

bool RunningUnderWine();

}  // namespace srvtest
