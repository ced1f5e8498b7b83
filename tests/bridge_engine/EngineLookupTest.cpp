// Where the engine thread finds GXClnt.dll: a shared-library registration, an
// application-path registration, the folder of the loaded GXClnRD.dll, the
// default search; and what it does when the file lacks an export or is
// nowhere. GXClnRD.dll is the built library, loaded for real from a copy.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/BridgeState.h"
#include "bridge/EngineThread.h"
#include "bridge/GXClntInterface.h"
#include "tests/bridge_engine/EngineTestSupport.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestUtil.h"

using namespace gxengine;
using gxtest::CEngineStart;

// Initialised before the tests run, so the capture is in place before the first fixture attaches
// the bridge.
const bool g_bLogCapture = gxtest::InstallLogCapture();

namespace {

constexpr DWORD kWaitMs = 10000;
const wchar_t kSharedDlls[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";
const wchar_t kAppPathEngine[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\GXClnt.dll";
typedef std::vector<std::wstring> Lines;

std::wstring BinFile(const wchar_t* name) { return gxtest::ExeDir() + L"\\" + name; }

// A registration of GXClnt.dll, removed again however the test ends.
class ScopedSharedDll {
public:
    // The entry is the value's name, which is the full path of the file; the data is just the
    // number 1. A failed write shows only through ok().
    explicit ScopedSharedDll(const std::wstring& path) : m_path(path) {
        m_ok = gxtest::RegSetDword(kSharedDlls, path.c_str(), 1);
    }
    ~ScopedSharedDll() { gxtest::RegDeleteValueAt(kSharedDlls, m_path.c_str()); }
    bool ok() const { return m_ok; }

private:
    std::wstring m_path;
    bool m_ok;
};

class ScopedAppPath {
public:
    explicit ScopedAppPath(const std::wstring& path) { m_ok = gxtest::RegSetString(kAppPathEngine, nullptr, path); }
    // Deletes the whole key, not just the value written. No earlier registration is lost, because
    // SetUp fails the test when this key already exists.
    ~ScopedAppPath() { gxtest::RegDeleteTreeAt(kAppPathEngine); }
    bool ok() const { return m_ok; }

private:
    bool m_ok;
};

// A copy of GXClnRD.dll loaded from a folder of the test's, so that its
// folder is the one the local lookup searches.
class ScopedBridgeDll {
public:
    // The handle stays null when either the copy or the load fails, so one check of get() covers
    // both. Declare the TempDir before this object: the library is then freed before the folder
    // object goes.
    explicit ScopedBridgeDll(const gxtest::TempDir& dir) {
        if (gxtest::CopyFileTo(BinFile(L"GXClnRD.dll"), dir.File(L"GXClnRD.dll")))
            m_h = LoadLibraryW(dir.File(L"GXClnRD.dll").c_str());
    }
    ~ScopedBridgeDll() {
        if (m_h) FreeLibrary(m_h);
    }
    HMODULE get() const { return m_h; }

private:
    HMODULE m_h = nullptr;
};

// Leftovers of a broken earlier run would redirect every lookup.
bool GXClntRegistered() {
    HKEY h;
    // The presence of the key is enough, even with no path in it.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAppPathEngine, 0, KEY_READ, &h) == ERROR_SUCCESS) {
        RegCloseKey(h);
        return true;
    }
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSharedDlls, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    bool found = false;
    // Room for the registry's longest value name, 16383 characters, and its terminating null.
    wchar_t name[16384];
    for (DWORD i = 0; !found; ++i) {
        // Set again on each pass: the call takes the capacity in n and hands back the name's
        // length in it, without the null.
        DWORD n = 16384;
        if (RegEnumValueW(h, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::wstring s(name, n);
        // The suffix is 11 characters with its backslash, so MyGXClnt.dll does not match. For
        // "C:\x\GXClnt.dll", 15 characters long, the comparison starts at offset 4; the length
        // test keeps shorter names from giving an offset before the string.
        found = s.size() >= 11 && _wcsicmp(s.c_str() + s.size() - 11, L"\\GXClnt.dll") == 0;
    }
    RegCloseKey(h);
    return found;
}

class EngineLookup : public gxtest::BridgeFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_bLogCapture);
        ASSERT_FALSE(GXClntRegistered()) << "GXClnt.dll is registered already; lookups would go there";
        BridgeFixture::SetUp();
    }
};

enum Where { kSharedDllsEntry, kAppPathEntry, kBridgeFolder, kDefaultSearch };

TEST_F(EngineLookup, EachLookupLoadsTheEngineItFinds) {
    const struct {
        Where where;
        const char* name;
    } cases[] = {{kSharedDllsEntry, "SharedDlls"},
                 {kAppPathEntry, "App Paths"},
                 {kBridgeFolder, "folder of GXClnRD.dll"},
                 {kDefaultSearch, "default search (executable's folder)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gxtest::TempDir dir(L"gxengine");
        std::wstring engine = dir.File(L"GXClnt.dll");
        ASSERT_TRUE(gxtest::CopyFileTo(BinFile(L"GXClnt.dll"), engine));
        // Declared after dir and before run, so at the end of a pass the engine thread goes first,
        // then the registration or the bridge library, and the folder last. Each case therefore
        // starts without the entry of the one before.
        std::unique_ptr<ScopedSharedDll> shared;
        std::unique_ptr<ScopedAppPath> appPath;
        std::unique_ptr<ScopedBridgeDll> bridge;
        switch (c.where) {
        case kSharedDllsEntry:
            shared.reset(new ScopedSharedDll(engine));
            ASSERT_TRUE(shared->ok());
            break;
        case kAppPathEntry:
            appPath.reset(new ScopedAppPath(engine));
            ASSERT_TRUE(appPath->ok());
            break;
        case kBridgeFolder:
            bridge.reset(new ScopedBridgeDll(dir));
            ASSERT_NE(bridge->get(), nullptr) << GetLastError();
            ASSERT_EQ(GetModuleHandleW(L"GXClnRD.dll"), bridge->get());
            break;
        case kDefaultSearch:
            // Nothing points to the copy in dir in this case, so the file expected is the one
            // beside the test program.
            engine = BinFile(L"GXClnt.dll");
            break;
        }

        CEngineStart run;
        ASSERT_TRUE(run.Start());
        ASSERT_EQ(run.WaitReadyOrEnd(kWaitMs), WAIT_OBJECT_0 + 1) << "exit code " << std::hex << run.ExitCode();
        // Compared before Quit, while the engine is still loaded and its handle can be turned into
        // a path.
        EXPECT_TRUE(gxtest::SamePath(gxtest::ModulePath(g_hEngineModule), engine))
            << "loaded " << gxtest::ModulePath(g_hEngineModule).c_str();
        ASSERT_TRUE(run.Quit(kWaitMs));
        EXPECT_EQ(run.ExitCode(), 0u);
        EXPECT_EQ(GetModuleHandleW(engine.c_str()), nullptr) << "the engine stayed loaded";
    }
}

TEST_F(EngineLookup, EngineLackingAnExportIsUnloadedAndEndsWithMinusThree) {
    const wchar_t* exports[] = {L"InitializeDLL", L"OpenDLL", L"SendDLL", L"ReceiveDLL", L"CloseDLL", L"FinalizeDLL"};
    for (const wchar_t* missing : exports) {
        SCOPED_TRACE(testing::Message() << "without " << missing);
        gxtest::TempDir dir(L"gxengine");
        ASSERT_TRUE(gxtest::CopyFileTo(gxtest::EngineVariantPath(missing), dir.File(L"GXClnt.dll")));
        ScopedBridgeDll bridge(dir);
        ASSERT_NE(bridge.get(), nullptr);
        // One fixture serves all the variants, so the record is emptied for each; the checks below
        // expect exactly one attach and one detach.
        m_record.Reset();

        // Taken after the fixture's attach and the load of the bridge copy, so that only the
        // messages of this start are compared.
        size_t mark = gxtest::LogMark();
        CEngineStart run;
        ASSERT_TRUE(run.Start());
        ASSERT_EQ(run.WaitReadyOrEnd(kWaitMs), WAIT_OBJECT_0) << "must end without the ready signal";
        // -3 as a DWORD.
        EXPECT_EQ(run.ExitCode(), 0xFFFFFFFDu);
        // The wait above reports the thread even if the event is set too, because the lower index
        // wins. Only this separate poll shows that ready was not signalled.
        EXPECT_EQ(WaitForSingleObject(run.Ready(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_TRUE(gxtest::EnginePointersNull());
        EXPECT_EQ(g_hEngineModule, nullptr);
        EXPECT_EQ(g_dwEngineThreadId, 0u);
        EXPECT_EQ(m_record.Count(kCallAttach), 1u) << "the variant was not the one loaded";
        EXPECT_EQ(m_record.Count(kCallDetach), 1u) << "the variant stayed loaded";
        EXPECT_EQ(GetModuleHandleW(dir.File(L"GXClnt.dll").c_str()), nullptr);
        EXPECT_EQ(gxtest::BridgeMessages(mark),
                  (Lines{L"INF Starting GXDLLThread...", L"ERR more expected exports of GXClnt.dll not found"}));
    }
}

// Where RunHost puts the engine: beside the program (the application's
// folder), or where anyone may plant a file: a folder on PATH, or the current
// folder the program is started in (a folder of its own).
enum class Plant { BesideProgram, OnPath, InCurrentFolder };

// Runs bridge_engine_host.exe from a folder of its own, with `engine` (or no
// engine) where `plant` says; returns the engine thread's exit code and
// messages.
bool RunHost(const std::wstring& engine, DWORD* exitCode, Lines* messages, Plant plant = Plant::BesideProgram) {
    gxtest::TempDir dir(L"gxhost");
    gxtest::TempDir planted(L"gxplant");
    std::wstring exe = dir.File(L"bridge_engine_host.exe");
    if (!gxtest::CopyFileTo(BinFile(L"bridge_engine_host.exe"), exe)) return false;
    const gxtest::TempDir& engineDir = plant == Plant::BesideProgram ? dir : planted;
    if (!engine.empty() && !gxtest::CopyFileTo(engine, engineDir.File(L"GXClnt.dll"))) return false;
    std::unique_ptr<gxtest::ScopedEnv> path;
    if (plant == Plant::OnPath) {
        std::vector<wchar_t> old(32768, L'\0');
        GetEnvironmentVariableW(L"PATH", old.data(), static_cast<DWORD>(old.size()));
        path.reset(new gxtest::ScopedEnv(L"PATH", (planted.Path() + L";" + old.data()).c_str()));
    }
    const std::wstring& cwd = plant == Plant::InCurrentFolder ? planted.Path() : dir.Path();
    std::wstring result = dir.File(L"result.txt");
    std::wstring cmd = L"\"" + exe + L"\" \"" + result + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, cwd.c_str(), &si, &pi))
        return false;
    CKernelHandle process(pi.hProcess), thread(pi.hThread);
    if (WaitForSingleObject(pi.hProcess, 30000) != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
        return false;
    }
    GetExitCodeProcess(pi.hProcess, exitCode);
    std::vector<unsigned char> bytes;
    if (!gxtest::ReadFileBytes(result, bytes)) return false;
    std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
    messages->clear();
    for (size_t start = 0, nl; (nl = text.find(L'\n', start)) != std::wstring::npos; start = nl + 1)
        messages->push_back(text.substr(start, nl - start));
    return true;
}

// With no engine in the host's folder, none registered, none in system32 and
// none in the current folder, every lookup fails and so does loading the bare
// name.
TEST_F(EngineLookup, EngineFoundNowhereEndsWithMinusFour) {
    // Starts at a value the test does not expect, so a code that was never filled in cannot pass.
    DWORD code = 0;
    Lines messages;
    ASSERT_TRUE(RunHost(L"", &code, &messages));
    EXPECT_EQ(code, 0xFFFFFFFCu);
    // "DLL attached" is in the list because the host sets its log mark before attaching; it writes
    // the file before detaching, so no detach message appears.
    EXPECT_EQ(messages, (Lines{L"exit=fffffffc", L"INF DLL attached", L"INF Starting GXDLLThread...", L"ERR GXClnt.dll not found"}));
}

// The same host with the engine beside it: the bare name that the lookup
// falls back to is loaded from there.
TEST_F(EngineLookup, BareNameFallbackLoadsTheEngineBesideTheProgram) {
    DWORD code = 1;
    Lines messages;
    ASSERT_TRUE(RunHost(BinFile(L"GXClnt.dll"), &code, &messages));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(messages, (Lines{L"exit=00000000", L"INF DLL attached", L"INF Starting GXDLLThread...", L"INF GXDLLThread started.",
                               L"INF terminated normaly"}));
}

// A GXClnt.dll that someone put in a folder on PATH, or in the current folder
// of the host, is never loaded into the host: with no registration and no
// copy beside the library, the bare name is looked for only in the
// application's folder and the system folders.
TEST_F(EngineLookup, EnginePlantedOnPathOrInTheCurrentFolderIsNotLoaded) {
    for (Plant plant : {Plant::OnPath, Plant::InCurrentFolder}) {
        SCOPED_TRACE(plant == Plant::OnPath ? "a folder on PATH" : "the current folder");
        DWORD code = 0;
        Lines messages;
        ASSERT_TRUE(RunHost(BinFile(L"GXClnt.dll"), &code, &messages, plant));
        EXPECT_EQ(code, 0xFFFFFFFCu) << "the planted engine was loaded";
        EXPECT_EQ(messages, (Lines{L"exit=fffffffc", L"INF DLL attached", L"INF Starting GXDLLThread...",
                                   L"ERR GXClnt.dll not found"}));
    }
}

}  // namespace
