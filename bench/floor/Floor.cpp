// bench_floor.dll: the floor of the forked start and end. rundll32.exe runs
// its FloorRun(W) as it runs the bridge's forked entry, and the export does
// the least a forked client must do before a host can connect: it creates a
// top-level window and the pipe (with the bridge's parameters), serves one
// connection by reading until the host has gone, and returns as soon as the
// host signals the named event, so that rundll32 ends.
//
//   rundll32.exe "<dir>\bench_floor.dll",FloorRun <pipe path> <event name>
#include <windows.h>

#include <stdio.h>

#include "bench/bridge/Targets.h"

namespace {

HINSTANCE g_hSelf = nullptr;
const wchar_t kClass[] = L"GXBenchFloorWindow";
const wchar_t kTitle[] = L"GX bench floor";
// Every wait of the child is bounded: a benchmark that went away leaves no
// child behind for long.
constexpr DWORD kLifeMs = 120000;

void Run(const wchar_t* commandLine) {
    wchar_t pipe[512] = {}, event[256] = {};
    if (swscanf(commandLine, L"%511ls %255ls", pipe, event) != 2) return;
    HANDLE end = OpenEventW(SYNCHRONIZE, FALSE, event);
    if (!end) return;

    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = g_hSelf;
    wc.lpszClassName = kClass;
    RegisterClassW(&wc);
    HWND window = CreateWindowExW(0, kClass, kTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 200, 100,
                                  nullptr, nullptr, g_hSelf, nullptr);

    HANDLE h = CreateNamedPipeW(pipe, bench::kOpenMode, bench::kPipeMode, 1, bench::kPipeBuffer, bench::kPipeBuffer,
                                bench::kPipeDefaultTimeoutMs, nullptr);
    HANDLE io = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (h != INVALID_HANDLE_VALUE && io) {
        OVERLAPPED ov = {};
        ov.hEvent = io;
        HANDLE waits[2] = {end, io};
        DWORD n = 0;
        bool connected = ConnectNamedPipe(h, &ov) || GetLastError() == ERROR_PIPE_CONNECTED;
        if (!connected && GetLastError() == ERROR_IO_PENDING &&
            WaitForMultipleObjects(2, waits, FALSE, kLifeMs) == WAIT_OBJECT_0 + 1)
            connected = GetOverlappedResult(h, &ov, &n, FALSE) != FALSE;
        // Read (and drop) what the host writes until the end is signalled.
        static unsigned char buffer[65536];
        while (connected) {
            ov = OVERLAPPED{};
            ov.hEvent = io;
            if (!ReadFile(h, buffer, sizeof buffer, &n, &ov)) {
                if (GetLastError() != ERROR_IO_PENDING) break;
                if (WaitForMultipleObjects(2, waits, FALSE, kLifeMs) != WAIT_OBJECT_0 + 1) break;
                if (!GetOverlappedResult(h, &ov, &n, FALSE)) break;
            }
        }
        CancelIo(h);
        GetOverlappedResult(h, &ov, &n, TRUE);
        WaitForSingleObject(end, kLifeMs);
    }
    if (io) CloseHandle(io);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (window) DestroyWindow(window);
    CloseHandle(end);
}

}  // namespace

extern "C" {

void CALLBACK FloorRunW(HWND, HINSTANCE, LPWSTR commandLine, int) { Run(commandLine); }

void CALLBACK FloorRun(HWND, HINSTANCE, LPSTR commandLine, int) {
    wchar_t wide[1024] = {};
    MultiByteToWideChar(CP_UTF8, 0, commandLine, -1, wide, 1023);
    Run(wide);
}

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) g_hSelf = hInstance;
    return TRUE;
}

}  // extern "C"
