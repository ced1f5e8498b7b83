// GXClientEntry and GXClientStop through the real GXClnRD.dll, loaded with
// LoadLibraryW, with a host connecting to the pipe as the desktop client does.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <process.h>

#include <string>
#include <vector>

#include "tests/common/TestUtil.h"
#include "tests/server/ServerTestUtil.h"

using namespace srvtest;

namespace {

// When started with GXSRV_CHILD_PIPE set, this executable is a second process
// that tries to serve that pipe: it exits with the last error of its entry.
struct ChildServer {
    ChildServer() {
        wchar_t pipe[512];
        DWORD n = GetEnvironmentVariableW(L"GXSRV_CHILD_PIPE", pipe, 512);
        if (!n || n >= 512) return;
        BridgeDll dll(BinDir());
        if (!dll.Loaded()) ExitProcess(0xDEAD);
        gxtest::CallOutcome e = dll.Entry(pipe);
        dll.Stop(pipe);
        ExitProcess(e.result ? 0 : e.error);
    }
} g_childServer;

// This executable started again; its thread handle is closed at once.
bool StartThisExecutable(BOOL bInheritHandles, DWORD dwFlags, PROCESS_INFORMATION* pi) {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(exe) + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    *pi = {};
    if (!CreateProcessW(exe, &cmd[0], nullptr, nullptr, bInheritHandles, dwFlags, nullptr, nullptr, &si, pi))
        return false;
    CloseHandle(pi->hThread);
    return true;
}

DWORD RunChildServer(const std::wstring& pipe) {
    ScopedEnv env(L"GXSRV_CHILD_PIPE", pipe);
    PROCESS_INFORMATION pi;
    if (!StartThisExecutable(FALSE, 0, &pi)) return 0xFFFF;
    DWORD code = 0xFFFE;
    if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return code;
}

// This executable started again, suspended, with handle inheritance: it holds
// whatever it inherited and runs no code; it is ended with the object.
class SuspendedChild {
public:
    SuspendedChild() {
        PROCESS_INFORMATION pi;
        if (StartThisExecutable(TRUE, CREATE_SUSPENDED, &pi)) m_hProcess = pi.hProcess;
    }
    ~SuspendedChild() {
        if (!m_hProcess) return;
        TerminateProcess(m_hProcess, 0);
        WaitForSingleObject(m_hProcess, kStepMs);
        CloseHandle(m_hProcess);
    }
    SuspendedChild(const SuspendedChild&) = delete;
    SuspendedChild& operator=(const SuspendedChild&) = delete;
    bool Started() const { return m_hProcess != nullptr; }

private:
    HANDLE m_hProcess = nullptr;
};

class BridgeDllTest : public ::testing::Test {
protected:
    std::wstring m_pipe = gxtest::UniquePipeName(L"gxsrv.dll");
};


}  // namespace

TEST_F(BridgeDllTest, EntryListensServesAHostAndStopRemovesThePipe) {
    BridgeDll dll(BinDir());
    ASSERT_TRUE(dll.Loaded());
    EXPECT_TRUE(gxtest::Returned(dll.Entry(m_pipe), TRUE, 0));

    CPipeClient host;
    ASSERT_TRUE(host.Connect(m_pipe));
    EXPECT_TRUE(host.SyncRoundTrip());
    // One instance only: a second client finds the pipe busy.
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_BUSY), ProbePipe(m_pipe));

    DWORD start = GetTickCount();
    EXPECT_TRUE(gxtest::Returned(dll.Stop(m_pipe), TRUE, 0));
    EXPECT_LT(GetTickCount() - start, 5000u);
    EXPECT_TRUE(host.WaitBroken());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ProbePipe(m_pipe));
}

TEST_F(BridgeDllTest, StopWhileListeningEndsTheServerAtOnce) {
    BridgeDll dll(BinDir());
    ASSERT_TRUE(dll.Loaded());
    EXPECT_TRUE(gxtest::Returned(dll.Entry(m_pipe), TRUE, 0));
    DWORD start = GetTickCount();
    EXPECT_TRUE(gxtest::Returned(dll.Stop(m_pipe), TRUE, 0));
    EXPECT_LT(GetTickCount() - start, 2000u);
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ProbePipe(m_pipe));
}

TEST_F(BridgeDllTest, StopWithNothingStartedSucceeds) {
    BridgeDll dll(BinDir());
    ASSERT_TRUE(dll.Loaded());
    EXPECT_TRUE(gxtest::Returned(dll.Stop(m_pipe), TRUE, 0));
    EXPECT_TRUE(gxtest::Returned(dll.Stop(m_pipe), TRUE, 0));
}

TEST_F(BridgeDllTest, HostCanReconnectAfterADisconnectWithoutANewEntry) {
    BridgeDll dll(BinDir());
    ASSERT_TRUE(dll.Loaded());
    EXPECT_TRUE(gxtest::Returned(dll.Entry(m_pipe), TRUE, 0));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        CPipeClient host;
        ASSERT_TRUE(host.Connect(m_pipe));
        EXPECT_TRUE(host.SyncRoundTrip());
        host.Close();
    }
    EXPECT_TRUE(gxtest::Returned(dll.Stop(m_pipe), TRUE, 0));
}

TEST_F(BridgeDllTest, SecondEntryWhileRunningIsRefusedAndChangesNothing) {
    BridgeDll dll(BinDir());
    ASSERT_TRUE(dll.Loaded());
    EXPECT_TRUE(gxtest::Returned(dll.Entry(m_pipe), TRUE, 0));
    EXPECT_TRUE(gxtest::Returned(dll.Entry(m_pipe), FALSE, ERROR_TOO_MANY_OPEN_FILES));
    EXPECT_TRUE(gxtest::Returned(dll.Entry(gxtest::UniquePipeName(L"gxsrv.other")), FALSE, ERROR_TOO_MANY_OPEN_FILES));
    CPipeClient host;
    ASSERT_TRUE(host.Connect(m_pipe));
    EXPECT_TRUE(host.SyncRoundTrip());
    EXPECT_TRUE(gxtest::Returned(dll.Stop(m_pipe), TRUE, 0));
}

TEST_F(BridgeDllTest, StopAndStartAgainOnTheSamePipeName) {
    BridgeDll dll(BinDir());
    ASSERT_TRUE(dll.Loaded());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(gxtest::Returned(dll.Entry(m_pipe), TRUE, 0));
        CPipeClient host;
        ASSERT_TRUE(host.Connect(m_pipe));
        EXPECT_TRUE(host.SyncRoundTrip());
        EXPECT_TRUE(gxtest::Returned(dll.Stop(m_pipe), TRUE, 0));
        EXPECT_TRUE(host.WaitBroken());
    }
}

TEST_F(BridgeDllTest, EngineNotFoundFailsUntilAStopLetsANewEngineThreadStart) {
    gxtest::TempDir dir(L"gxsrv.noengine");
    ASSERT_TRUE(CopyInto(BinDir() + L"\\GXClnRD.dll", dir.Path()));
    ScopedCwd cwd(dir.Path());  // no GXClnt.dll in the DLL's folder, the exe's folder or the cwd
    BridgeDll dll(dir.Path());
    ASSERT_TRUE(dll.Loaded());

    EXPECT_TRUE(gxtest::Returned(dll.Entry(m_pipe), FALSE, ERROR_DLL_INIT_FAILED));
    // The ended engine thread stays recorded: the server finds no engine.
    EXPECT_TRUE(gxtest::Returned(dll.Entry(m_pipe), FALSE, ERROR_PIPE_LISTENING));
    EXPECT_TRUE(gxtest::Returned(dll.Stop(m_pipe), TRUE, 0));

    // After the stop a new engine thread starts and finds the engine.
    ASSERT_TRUE(CopyInto(BinDir() + L"\\GXClnt.dll", dir.Path()));
    EXPECT_TRUE(gxtest::Returned(dll.Entry(m_pipe), TRUE, 0));
    CPipeClient host;
    ASSERT_TRUE(host.Connect(m_pipe));
    EXPECT_TRUE(host.SyncRoundTrip());
    host.Close();
    EXPECT_TRUE(gxtest::Returned(dll.Stop(m_pipe), TRUE, 0));
}

TEST_F(BridgeDllTest, EngineWithoutAllExportsFailsWithDllInitFailed) {
    gxtest::TempDir dir(L"gxsrv.noexport");
    ASSERT_TRUE(CopyInto(BinDir() + L"\\GXClnRD.dll", dir.Path()));
    ASSERT_TRUE(CopyInto(VariantEngine(L"noexport"), dir.Path()));
    ScopedCwd cwd(dir.Path());
    BridgeDll dll(dir.Path());
    ASSERT_TRUE(dll.Loaded());
    EXPECT_TRUE(gxtest::Returned(dll.Entry(m_pipe), FALSE, ERROR_DLL_INIT_FAILED));
    EXPECT_TRUE(gxtest::Returned(dll.Stop(m_pipe), TRUE, 0));
}

// Another server owns the name first. With one instance the creation fails
// on any system; with unlimited instances FILE_FLAG_FIRST_PIPE_INSTANCE
// refuses it on Windows, and the server's look whether the name is served
// refuses it where the flag is not enforced (Wine).
void ExpectNameTakenRefused(BridgeDll& dll, DWORD instances) {
    std::wstring pipe = gxtest::UniquePipeName(L"gxsrv.taken");
    HANDLE squatter = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX, 0, instances, 512, 512, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, squatter);
    gxtest::CallOutcome e = dll.Entry(pipe);
    EXPECT_TRUE(gxtest::Returned(e, FALSE, ERROR_PIPE_LISTENING));
    CloseHandle(squatter);
    // The engine thread stays; once the name is free a new entry serves it.
    EXPECT_TRUE(gxtest::Returned(dll.Entry(pipe), TRUE, 0));
    EXPECT_TRUE(gxtest::Returned(dll.Stop(pipe), TRUE, 0));
}

TEST_F(BridgeDllTest, PipeNameTakenByAOneInstanceServerFailsWithPipeListening) {
    BridgeDll dll(BinDir());
    ASSERT_TRUE(dll.Loaded());
    ExpectNameTakenRefused(dll, 1);
}

TEST_F(BridgeDllTest, PipeNameTakenByAnUnlimitedInstanceServerFailsWithPipeListening) {
    BridgeDll dll(BinDir());
    ASSERT_TRUE(dll.Loaded());
    ExpectNameTakenRefused(dll, PIPE_UNLIMITED_INSTANCES);
}

TEST_F(BridgeDllTest, SecondProcessServingTheSameNameFailsWithPipeListening) {
    BridgeDll dll(BinDir());
    ASSERT_TRUE(dll.Loaded());
    EXPECT_TRUE(gxtest::Returned(dll.Entry(m_pipe), TRUE, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PIPE_LISTENING), RunChildServer(m_pipe));
    CPipeClient host;
    ASSERT_TRUE(host.Connect(m_pipe));
    EXPECT_TRUE(host.SyncRoundTrip());
    EXPECT_TRUE(gxtest::Returned(dll.Stop(m_pipe), TRUE, 0));
}

// A process that the host starts with handle inheritance while the bridge
// serves receives no handle of the pipe: once the bridge has stopped, the name
// is free for the next entry although that process still lives.
TEST_F(BridgeDllTest, ChildStartedWithInheritanceDoesNotHoldThePipe) {
    BridgeDll dll(BinDir());
    ASSERT_TRUE(dll.Loaded());
    EXPECT_TRUE(gxtest::Returned(dll.Entry(m_pipe), TRUE, 0));

    SuspendedChild child;
    ASSERT_TRUE(child.Started()) << GetLastError();

    EXPECT_TRUE(gxtest::Returned(dll.Stop(m_pipe), TRUE, 0));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ProbePipe(m_pipe));
    EXPECT_TRUE(gxtest::Returned(dll.Entry(m_pipe), TRUE, 0));
    CPipeClient host;
    ASSERT_TRUE(host.Connect(m_pipe));
    EXPECT_TRUE(host.SyncRoundTrip());
    host.Close();
    EXPECT_TRUE(gxtest::Returned(dll.Stop(m_pipe), TRUE, 0));
}

// A host that unloads the library without GXClientStop: the server is ended
// as a stop ends it before its thread goes, so the host's end of the pipe
// breaks and the name can be served again in this process.
TEST_F(BridgeDllTest, UnloadWithoutAStopEndsTheServerFirst) {
    CPipeClient host;
    {
        BridgeDll dll(BinDir());
        ASSERT_TRUE(dll.Loaded());
        EXPECT_TRUE(gxtest::Returned(dll.Entry(m_pipe), TRUE, 0));
        ASSERT_TRUE(host.Connect(m_pipe));
        ASSERT_TRUE(host.SyncRoundTrip());
    }  // FreeLibrary, no stop
    EXPECT_TRUE(host.WaitBroken());
    host.Close();
    BridgeDll again(BinDir());
    ASSERT_TRUE(again.Loaded());
    EXPECT_TRUE(gxtest::Returned(again.Entry(m_pipe), TRUE, 0));
    ASSERT_TRUE(host.Connect(m_pipe));
    EXPECT_TRUE(host.SyncRoundTrip());
    host.Close();
    EXPECT_TRUE(gxtest::Returned(again.Stop(m_pipe), TRUE, 0));
}

namespace {
struct RacingEntry {
    BridgeDll* dll;
    std::wstring pipe;
    HANDLE go;
    gxtest::CallOutcome outcome;
};
unsigned __stdcall RaceEntry(void* p) {
    RacingEntry* r = static_cast<RacingEntry*>(p);
    WaitForSingleObject(r->go, kStepMs);
    r->outcome = r->dll->Entry(r->pipe);
    return 0;
}
}  // namespace

TEST_F(BridgeDllTest, ConcurrentEntriesStartOneServer) {
    BridgeDll dll(BinDir());
    ASSERT_TRUE(dll.Loaded());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // Same name on even rounds, two names on odd rounds.
        RacingEntry a{&dll, m_pipe, go, {}};
        RacingEntry b{&dll, round % 2 ? gxtest::UniquePipeName(L"gxsrv.race") : m_pipe, go, {}};
        HANDLE ta = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, RaceEntry, &a, 0, nullptr));
        HANDLE tb = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, RaceEntry, &b, 0, nullptr));
        SetEvent(go);
        HANDLE both[2] = {ta, tb};
        ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, both, TRUE, 30000));
        CloseHandle(ta);
        CloseHandle(tb);
        CloseHandle(go);
        const RacingEntry& won = a.outcome.result ? a : b;
        const RacingEntry& lost = a.outcome.result ? b : a;
        EXPECT_TRUE(gxtest::Returned(won.outcome, TRUE, 0));
        EXPECT_TRUE(gxtest::Returned(lost.outcome, FALSE, ERROR_TOO_MANY_OPEN_FILES));
        CPipeClient host;
        ASSERT_TRUE(host.Connect(won.pipe));
        EXPECT_TRUE(host.SyncRoundTrip());
        host.Close();
        EXPECT_TRUE(gxtest::Returned(dll.Stop(won.pipe), TRUE, 0));
    }
}

// The pipe carries a DACL of its own: the process's user, LocalSystem and
// Administrators, full access each, and nobody else (no Everyone, no
// anonymous read access as the default descriptor would grant).
TEST_F(BridgeDllTest, PipeGrantsAccessOnlyToTheUserSystemAndAdministrators) {
    BridgeDll dll(BinDir());
    ASSERT_TRUE(dll.Loaded());
    EXPECT_TRUE(gxtest::Returned(dll.Entry(m_pipe), TRUE, 0));
    CPipeClient host;
    ASSERT_TRUE(host.Connect(m_pipe));

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              GetSecurityInfo(host.Handle(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd));
    ASSERT_NE(nullptr, dacl);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    BYTE userBuf[256];
    DWORD cb = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, userBuf, sizeof userBuf, &cb));
    CloseHandle(token);
    BYTE system[SECURITY_MAX_SID_SIZE], admins[SECURITY_MAX_SID_SIZE];
    DWORD cbs = sizeof system, cba = sizeof admins;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &cbs));
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &cba));
    PSID expected[3] = {reinterpret_cast<TOKEN_USER*>(userBuf)->User.Sid, system, admins};

    ASSERT_EQ(3u, dacl->AceCount);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        SCOPED_TRACE(i);
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, ace->Header.AceType);
        EXPECT_EQ(static_cast<DWORD>(FILE_ALL_ACCESS), ace->Mask);
        EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&ace->SidStart), expected[i]));
    }
    LocalFree(sd);
    host.Close();
    EXPECT_TRUE(gxtest::Returned(dll.Stop(m_pipe), TRUE, 0));
}
