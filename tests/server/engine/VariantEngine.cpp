// Engine variants for the pipe-server tests, built as GXClnt.dll into
// bin/server/<variant>/: "slow" has all six exports and waits in its load and
// in InitializeDLL as the environment asks (GXSRV_ENGINE_LOAD_DELAY_MS,
// GXSRV_ENGINE_INIT_DELAY_MS); "noexport" lacks FinalizeDLL.
#include <windows.h>
#include <stdlib.h>

static DWORD EnvMs(const wchar_t* name) {
    wchar_t buf[32];
    DWORD n = GetEnvironmentVariableW(name, buf, 32);
    return (n && n < 32) ? static_cast<DWORD>(wcstoul(buf, nullptr, 10)) : 0;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        DWORD ms = EnvMs(L"GXSRV_ENGINE_LOAD_DELAY_MS");
        if (ms) Sleep(ms);  // the point of the variant: a slow load
    }
    return TRUE;
}

extern "C" {
__declspec(dllexport) int WINAPI InitializeDLL(int) {
    DWORD ms = EnvMs(L"GXSRV_ENGINE_INIT_DELAY_MS");
    if (ms) Sleep(ms);  // the point of the variant: a slow start
    return 1;
}
__declspec(dllexport) int WINAPI OpenDLL(void) { return 1; }
__declspec(dllexport) int WINAPI SendDLL(unsigned int, const unsigned char*) { return 1; }
__declspec(dllexport) int WINAPI ReceiveDLL(unsigned char*, DWORD, DWORD* count) {
    *count = 0;
    return 1;
}
__declspec(dllexport) int WINAPI CloseDLL(void) { return 1; }
#ifndef GXSRV_NO_FINALIZE
__declspec(dllexport) int WINAPI FinalizeDLL(void) { return 1; }
#endif
}
