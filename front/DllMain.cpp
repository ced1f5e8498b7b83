// Entry point of GXClnRD.dll: process attach and detach set up and tear down
// the bridge state; thread attach and detach are of no interest.
#include <windows.h>

#include "bridge/BridgeState.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved) {
    switch (dwReason) {
    case DLL_PROCESS_ATTACH:
        BridgeProcessAttach(hInstance);
        break;
    case DLL_PROCESS_DETACH:
        // pReserved is set when the process ends, null for FreeLibrary.
        BridgeProcessDetach(pReserved != nullptr);
        break;
    default:
        break;
    }
    return TRUE;
}
