// The one way a test waits for a state: poll a predicate until it holds or
// the time is up. Bounded always; the caller asserts the state afterwards, so
// a state that never comes fails the test at its own line instead of hanging
// it. Header only and free of GoogleTest, so that the test engine's record
// reader uses it too.
#pragma once

#include <windows.h>

namespace gxtest {

// Between two looks at the state: short enough not to stretch a test, long
// enough to leave the machine to the threads that bring the state about.
constexpr DWORD kWaitPollMs = 2;

// True as soon as predicate() holds; false when it still does not hold after
// timeoutMs (it is asked once more at the end, so a timeout of 0 asks once).
template <typename Predicate>
bool WaitUntil(Predicate predicate, DWORD timeoutMs) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (predicate()) return true;
        if (GetTickCount() - start >= timeoutMs) return predicate();
        Sleep(kWaitPollMs);
    }
}

}  // namespace gxtest
