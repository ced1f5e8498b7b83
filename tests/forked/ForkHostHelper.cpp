// A second host process for the forked-client tests. It links the library's
// objects like the test executables do, runs GXClientEntry for a pipe name,
// signals that it has done so, waits to be told to stop, runs GXClientStop and
// ends. Exit code: 0 when both returned 1, 10 when the entry failed, 1 when
// only the stop failed, 2 for bad arguments or a wait that ran out.
//
//   forked_host_helper.exe <pipe> <library copy> <client key> <log key> <ready event> <stop event>
#include <windows.h>
#include <stdio.h>

#include "bridge/BridgeState.h"
#include "forked/RunDllGXClnRd.h"
#include "front/Exports.h"
#include "log/DbgLog.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 7) {
        fwprintf(stderr, L"usage: %ls pipe library clientkey logkey readyevent stopevent\n", argv[0]);
        return 2;
    }
    const wchar_t* pipe = argv[1];
    g_pszClientKeyPath = argv[3];
    g_pszDbgLogKeyPath = argv[4];
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[5]);
    HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, argv[6]);
    // The library copy is mapped without running its entry point, so that the
    // launcher finds it beside this handle.
    HMODULE library = LoadLibraryExW(argv[2], nullptr, DONT_RESOLVE_DLL_REFERENCES);
    if (ready == nullptr || stop == nullptr || library == nullptr) return 2;
    BridgeProcessAttach(library);

    BOOL entered = GXClientEntry(pipe);
    SetEvent(ready);
    DWORD waited = WaitForSingleObject(stop, 60000);
    BOOL stopped = GXClientStop(pipe);
    BridgeProcessDetach();
    if (waited != WAIT_OBJECT_0) return 2;
    return entered != TRUE ? 10 : stopped != TRUE ? 1 : 0;
}
