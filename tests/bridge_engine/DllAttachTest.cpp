// The built GXClnRD.dll loaded and unloaded for real: its entry point runs
// the process attach and detach, reports success, and lets thread attach and
// detach pass. Its log is configured in the shared key
// HKLM\Software\Galvex\GXClnRD, so this suite runs under the galvex_key lock.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/bridge_engine/EngineTestSupport.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestUtil.h"

namespace {

const wchar_t kGalvexKey[] = L"Software\\Galvex\\GXClnRD";
typedef std::vector<std::wstring> Lines;

// Sets a value of the shared key and puts back what was there before.
class ScopedKeyValue {
public:
    ScopedKeyValue(const wchar_t* name, DWORD type, const void* data, DWORD size) : m_name(name) {
        HKEY h;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kGalvexKey, 0, KEY_READ, &h) == ERROR_SUCCESS) {
            DWORD n = 0;
            if (RegQueryValueExW(h, name, nullptr, &m_oldType, nullptr, &n) == ERROR_SUCCESS) {
                m_old.resize(n);
                m_hadOld = RegQueryValueExW(h, name, nullptr, &m_oldType, m_old.data(), &n) == ERROR_SUCCESS;
            }
            RegCloseKey(h);
        }
        m_ok = gxtest::RegSetRaw(kGalvexKey, name, type, data, size);
    }
    ~ScopedKeyValue() {
        if (m_hadOld)
            gxtest::RegSetRaw(kGalvexKey, m_name.c_str(), m_oldType, m_old.data(), static_cast<DWORD>(m_old.size()));
        else
            gxtest::RegDeleteValueAt(kGalvexKey, m_name.c_str());
    }
    bool ok() const { return m_ok; }

private:
    std::wstring m_name;
    std::vector<unsigned char> m_old;
    DWORD m_oldType = 0;
    bool m_hadOld = false;
    bool m_ok = false;
};

DWORD WINAPI Nothing(void*) { return 0; }

TEST(BridgeDll, LoadAndUnloadRunProcessAttachAndDetach) {
    gxtest::TempDir dir(L"gxdll");
    std::wstring log = dir.File(L"bridge.log");
    const DWORD level = 0x00000001;
    ScopedKeyValue debugLevel(L"DebugLevel", REG_DWORD, &level, sizeof level);
    ScopedKeyValue debugFile(L"DebugFile", REG_SZ, log.c_str(), static_cast<DWORD>((log.size() + 1) * 2));
    ASSERT_TRUE(debugLevel.ok() && debugFile.ok());
    std::wstring dll = dir.File(L"GXClnRD.dll");
    ASSERT_TRUE(gxtest::CopyFileTo(gxtest::ExeDir() + L"\\GXClnRD.dll", dll));

    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        HMODULE h = LoadLibraryW(dll.c_str());
        ASSERT_NE(h, nullptr) << "the entry point refused the attach: " << GetLastError();
        // A thread that starts and ends while the library is loaded.
        HANDLE t = CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
        CloseHandle(t);
        ASSERT_TRUE(FreeLibrary(h));
        EXPECT_EQ(GetModuleHandleW(dll.c_str()), nullptr);
    }

    std::vector<unsigned char> bytes;
    ASSERT_TRUE(gxtest::ReadFileBytes(log, bytes)) << "no log file written";
    Lines once{L"INF DLL attached", L"INF DLL detach start", L"INF DLL detach finisch"};
    Lines twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(gxtest::BridgeMessagesOf(gxtest::SplitLogBytes(bytes)), twice);
}

}  // namespace
