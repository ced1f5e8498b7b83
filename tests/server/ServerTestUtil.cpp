/*
 * Derives the test folders from gxtest::ExeDir, binds the bridge DLL's two exports at run time and
 * switches the current directory for a scope. A BridgeDll whose load or lookup fails keeps null
 * pointers, and Entry and Stop call through them unchecked, so Loaded() has to be asked first.
 */
#include "tests/server/ServerTestUtil.h"

#include "tests/common/TestUtil.h"

namespace srvtest {

std::wstring ServerTestDir() { return gxtest::ExeDir(); }
std::wstring BinDir() {
    // Cuts the last component: build\bin\server gives build\bin. A trailing backslash would be all
    // that is cut.
    std::wstring d = ServerTestDir();
    return d.substr(0, d.find_last_of(L'\\'));
}
std::wstring VariantEngine(const wchar_t* variant) {
    return ServerTestDir() + L"\\" + variant + L"\\GXClnt.dll";
}

bool CopyInto(const std::wstring& file, const std::wstring& dir) {
    // Without a backslash, npos + 1 wraps to 0 and the whole string is the name.
    std::wstring name = file.substr(file.find_last_of(L'\\') + 1);
    // FALSE lets the copy replace an existing file.
    return CopyFileW(file.c_str(), (dir + L"\\" + name).c_str(), FALSE) != FALSE;
}

BridgeDll::BridgeDll(const std::wstring& dir) {
    m_h = LoadLibraryW((dir + L"\\GXClnRD.dll").c_str());
    if (!m_h) return;
    m_pfEntry = reinterpret_cast<PFN>(reinterpret_cast<void*>(GetProcAddress(m_h, "GXClientEntry")));
    m_pfStop = reinterpret_cast<PFN>(reinterpret_cast<void*>(GetProcAddress(m_h, "GXClientStop")));
}

BridgeDll::~BridgeDll() {
    if (m_h) FreeLibrary(m_h);
}

gxtest::CallOutcome BridgeDll::Entry(const std::wstring& pipe) {
    return gxtest::CallOf([&] { return m_pfEntry(pipe.c_str()); });
}

gxtest::CallOutcome BridgeDll::Stop(const std::wstring& pipe) {
    return gxtest::CallOf([&] { return m_pfStop(pipe.c_str()); });
}

ScopedCwd::ScopedCwd(const std::wstring& dir) {
    wchar_t buf[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, buf);
    m_old.assign(buf, n);
    SetCurrentDirectoryW(dir.c_str());
}
ScopedCwd::~ScopedCwd() { SetCurrentDirectoryW(m_old.c_str()); }

bool RunningUnderWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace srvtest
