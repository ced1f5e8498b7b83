// A seam of the test executable itself: one function that the executable
// imports from a system library, replaced in its import table for as long as
// the object lives. The bridge's objects are linked into the executable, so
// their calls go through the same table; nothing of the library changes.
// For what a real system call cannot be made to do under Wine (a pipe write
// that completes only partly, a thread id below 100).
//
//     gxtest::ImportHook hook("kernel32.dll", "WriteFile", reinterpret_cast<void*>(ShortWriteFile));
//     ASSERT_TRUE(hook.Installed());
//     ... hook.Original() is the system's function ...
#pragma once

#include <windows.h>

namespace gxtest {

class ImportHook {
public:
    ImportHook(const char* library, const char* function, void* replacement);
    ~ImportHook();
    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;

    bool Installed() const { return m_pSlot != nullptr; }
    // The function the table held before: the system's.
    void* Original() const { return m_pOriginal; }

private:
    void** m_pSlot = nullptr;
    void* m_pOriginal = nullptr;
};

}  // namespace gxtest
