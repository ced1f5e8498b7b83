// Keeps the default desktop of the test prefix in use while the suites run.
//
// Wine starts the desktop's manager (explorer.exe /desktop) from the first
// process that needs the desktop, and the manager inherits that process's
// standard handles and open descriptors; it ends only about a second after
// the desktop's last other user. Started from a test, it held that test's
// output pipe, and ctest waited for the pipe's end until the desktop closed,
// which stretched the test by the length of the whole run. cmake/wine-env.sh
// starts this program, with its output on /dev/null, before the first test:
// the manager starts from here, and this process stays a user of the desktop
// until the prefix's server ends.
//
//   gx_desktop_keeper.exe <ready file>   the file is created once the desktop is held
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    // A message-only window: a user of the desktop with a message queue,
    // invisible to every enumeration of top-level windows.
    HWND hWnd = CreateWindowExW(0, L"STATIC", L"gx desktop keeper", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    if (!hWnd || !GetDesktopWindow()) return 1;
    if (argc > 1) {
        HANDLE ready = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}
