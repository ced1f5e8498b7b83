// A host that opens the pipe between its creation and the server's first
// listen is served at once (ConnectNamedPipe reports ERROR_PIPE_CONNECTED and
// its event stays unsignalled). To open exactly in that gap, the test takes
// the bridge's debugger output itself: while it holds back the DBWIN buffer,
// the server thread blocks in its "ServerThread: running..." line, which lies
// after the creation and before the listen.
#include <gtest/gtest.h>
#include <windows.h>
#include <process.h>

#include <string>
#include <vector>

#include "bridge/BridgeState.h"
#include "front/Exports.h"
#include "log/DbgLog.h"
#include "tests/common/TestUtil.h"
#include "tests/common/WaitUntil.h"
#include "tests/server/ServerTestUtil.h"

using namespace srvtest;

namespace {

// Logging to the debugger only (no file): NORM and DBG_DEBUGGER.
struct LogToDebugger {
    std::wstring key = L"Software\\GalvexTest\\" + gxtest::UniqueName(L"server_firstlisten");
    LogToDebugger() {
        gxtest::RegSetDword(key, L"DebugLevel", DBG_NORM | DBG_DEBUGGER);
        g_pszDbgLogKeyPath = key.c_str();
    }
    ~LogToDebugger() { gxtest::RegDeleteTreeAt(key); }
};

struct Listener {
    HANDLE bufferReady = nullptr, dataReady = nullptr, mapping = nullptr;
    const char* view = nullptr;
    HANDLE stop = nullptr, thread = nullptr;
    std::wstring pipe;
    CPipeClient* host = nullptr;
    bool connectedEarly = false;
    std::vector<std::string> lines;
};

unsigned __stdcall ListenLoop(void* p) {
    Listener* l = static_cast<Listener*>(p);
    SetEvent(l->bufferReady);
    HANDLE waits[2] = {l->stop, l->dataReady};
    for (;;) {
        if (WaitForMultipleObjects(2, waits, FALSE, 10000) != WAIT_OBJECT_0 + 1) break;
        DWORD pid = *reinterpret_cast<const DWORD*>(l->view);
        std::string text(l->view + sizeof(DWORD));
        if (pid == GetCurrentProcessId()) l->lines.push_back(text);
        // The writer that comes next blocks until the buffer is handed back.
        // Until the server has written its "running" line, a pipe that shows
        // up now was created and is not yet listened on.
        bool serverPastCreation = text.find("ServerThread: running...") != std::string::npos;
        if (!l->connectedEarly && !serverPastCreation && pid == GetCurrentProcessId()) {
            l->connectedEarly = gxtest::WaitUntil([&] { return bool(l->host->Connect(l->pipe, 0)); }, 300);
        }
        SetEvent(l->bufferReady);
    }
    return 0;
}

}  // namespace

TEST(FirstListen, HostConnectedBeforeTheFirstListenIsServedAtOnce) {
    LogToDebugger log;
    BridgeProcessAttach(GetModuleHandleW(nullptr));
    HMODULE engine = LoadLibraryW((BinDir() + L"\\GXClnt.dll").c_str());
    ASSERT_NE(nullptr, engine);

    Listener l;
    l.bufferReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    ASSERT_NE(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError()) << "another DBWIN listener runs";
    l.dataReady = CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
    l.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER");
    l.view = static_cast<const char*>(MapViewOfFile(l.mapping, FILE_MAP_READ, 0, 0, 4096));
    ASSERT_NE(nullptr, l.view);
    l.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    l.pipe = gxtest::UniquePipeName(L"gxsrv.first");
    CPipeClient host;
    l.host = &host;
    l.thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ListenLoop, &l, 0, nullptr));

    SetLastError(0xDEADBEEF);
    BOOL ok = GXClientEntry(l.pipe.c_str());
    DWORD err = GetLastError();
    EXPECT_TRUE(ok);
    EXPECT_EQ(0u, err);
    ASSERT_TRUE(l.connectedEarly) << "the pipe never showed up while the server was held before its listen";
    EXPECT_TRUE(host.SyncRoundTrip());
    host.Close();
    EXPECT_TRUE(GXClientStop(l.pipe.c_str()));

    SetEvent(l.stop);
    WaitForSingleObject(l.thread, 10000);
    CloseHandle(l.thread);
    bool pipeConnectLogged = false;
    for (const std::string& s : l.lines) pipeConnectLogged |= s.find("GXClnRD:") != std::string::npos &&
                                                              s.find(" PIPE_CONNECT") != std::string::npos;
    // The served connection never went through the pending-connect wait.
    EXPECT_FALSE(pipeConnectLogged);
    UnmapViewOfFile(l.view);
    CloseHandle(l.mapping);
    CloseHandle(l.dataReady);
    CloseHandle(l.bufferReady);
    CloseHandle(l.stop);
    FreeLibrary(engine);
}
