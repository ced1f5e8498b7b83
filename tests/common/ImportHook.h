// A seam of a loaded module: one function that the module imports from a
// system library, replaced in its import table for as long as the object
// lives. By default the module is the test executable itself: the bridge's
// objects are linked into it, so their calls go through the same table. For
// what a real system call cannot be made to do under Wine (a pipe write that
// completes only partly, a thread id below 100).
//
//     gxtest::ImportHook hook("kernel32.dll", "WriteFile", reinterpret_cast<void*>(ShortWriteFile));
//     ASSERT_TRUE(hook.Installed());
//     ... hook.Original() is the system's function ...
//
// Given another module (the shipped GXClnRD.dll, loaded with LoadLibraryW),
// the hook replaces that module's own import, and only its calls are seen.
// A module that is unloaded while hooked has no table left to restore: call
// Forget() after FreeLibrary.
#pragma once

#include <windows.h>

namespace gxtest {

class ImportHook {
public:
    ImportHook(const char* library, const char* function, void* replacement, HMODULE module = nullptr);
    ~ImportHook();
    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;

    bool Installed() const { return m_pSlot != nullptr; }
    // The function the table held before: the system's.
    void* Original() const { return m_pOriginal; }
    // The module has been unloaded: its table is gone, nothing to restore.
    void Forget() { m_pSlot = nullptr; }

private:
    void** m_pSlot = nullptr;
    void* m_pOriginal = nullptr;
};

}  // namespace gxtest
