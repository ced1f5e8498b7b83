// A process that runs one engine-thread start on the linked objects, for the
// cases that need a folder of their own: the test copies this program (and
// whatever engine the case wants) into a temp folder and runs it there.
//   EngineHost.exe <result file>
// Result file, UTF-16: "exit=<engine thread exit code, hex>" and then the
// bridge's messages, one a line. Process exit code: the thread's exit code,
// or 0xE0000001 when the thread neither ended nor got ready in time.
#include <windows.h>

#include <process.h>

#include <string>

#include "bridge/BridgeState.h"
#include "bridge/EngineThread.h"
#include "tests/bridge_engine/EngineTestSupport.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestUtil.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    gxtest::InstallLogCapture();
    size_t mark = gxtest::LogMark();
    BridgeProcessAttach(GetModuleHandleW(nullptr));

    DWORD code = 0xE0000001;
    {
        gxtest::CEngineStart run;
        if (run.Start()) {
            DWORD w = run.WaitReadyOrEnd(10000);
            if (w == WAIT_OBJECT_0 + 1) run.Quit(10000);
            if (w == WAIT_OBJECT_0 || w == WAIT_OBJECT_0 + 1) code = run.ExitCode();
        }
    }

    wchar_t head[32];
    swprintf(head, 32, L"exit=%08lx\n", code);
    std::wstring out = head;
    for (const std::wstring& m : gxtest::BridgeMessages(mark)) out += m + L"\n";
    gxtest::WriteFileBytes(argv[1], out.data(), out.size() * sizeof(wchar_t));
    BridgeProcessDetach();
    return static_cast<int>(code);
}
