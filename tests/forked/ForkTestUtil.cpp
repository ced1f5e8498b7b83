#include "tests/forked/ForkTestUtil.h"

#include <gtest/gtest.h>

#include "forked/RunDllGXClnRd.h"
#include <stdlib.h>

#include "tests/common/LogCapture.h"
#include "tests/common/TestUtil.h"

namespace forkedtest {

namespace {

std::wstring& ClientKeyPath() {
    static std::wstring* path = new std::wstring;  // never destroyed: usable from any exit path
    return *path;
}

void RemoveClientKey() {
    if (!ClientKeyPath().empty()) gxtest::RegDeleteTreeAt(ClientKeyPath());
}

// Runs before the first test, so before the first log call of the process.
class ForkedEnvironment : public ::testing::Environment {
public:
    void SetUp() override { InitOnce(); }
};

const ::testing::Environment* const g_pEnvironment = ::testing::AddGlobalTestEnvironment(new ForkedEnvironment);

}  // namespace

void InitOnce() {
    // A non-empty path marks the set-up as done, so a further call changes nothing.
    if (!ClientKeyPath().empty()) return;
    gxtest::InstallLogCapture();
    ClientKeyPath() = L"Software\\Galvex\\GXClnRD-test\\" + gxtest::UniqueName(L"mode");
    gxtest::RegDeleteTreeAt(ClientKeyPath());
    // The global keeps a pointer into the string, so the path must not change after this.
    g_pszClientKeyPath = ClientKeyPath().c_str();
    atexit(RemoveClientKey);
}

const std::wstring& ClientKey() { return ClientKeyPath(); }

size_t LogMark() { return gxtest::LogMark(); }

std::vector<LogLine> LinesSince(size_t mark) { return gxtest::ParseLogLines(gxtest::LogLinesSince(mark)); }

std::vector<std::wstring> MessagesSince(size_t mark, const std::wstring& tag) {
    return gxtest::MessagesOf(gxtest::LogLinesSince(mark), tag);
}

bool HasLine(size_t mark, const std::wstring& tag, const std::wstring& message) {
    for (const LogLine& l : LinesSince(mark))
        if (l.tag == tag && l.message == message) return true;
    return false;
}

ScopedThread::ScopedThread(std::function<void()> fn) : m_fn(std::move(fn)), m_hThread(nullptr), m_id(0) {
    m_hThread = CreateThread(nullptr, 0, Run, this, 0, &m_id);
}

ScopedThread::~ScopedThread() {
    if (m_hThread == nullptr) return;
    // The thread works on m_fn and the captures of fn, so it must be gone before the members are
    // destroyed.
    if (!Join(10000)) TerminateThread(m_hThread, 1);
    CloseHandle(m_hThread);
}

bool ScopedThread::Join(DWORD timeoutMs) {
    return m_hThread != nullptr && WaitForSingleObject(m_hThread, timeoutMs) == WAIT_OBJECT_0;
}

DWORD WINAPI ScopedThread::Run(void* self) {
    static_cast<ScopedThread*>(self)->m_fn();
    return 0;
}

// Members initialise in declaration order: both events exist before the thread starts, and m_bHeld
// comes last because it waits for that thread to signal. A mutex must be unlocked by the thread
// that locked it, hence Lock and Unlock in one lambda. The hold also ends by itself after 10 s.
MutexHeldElsewhere::MutexHeldElsewhere(Galvex::System::Synchronization::CSyncObject& mutex)
    : m_hTaken(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_hDone(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      m_Owner([this, &mutex] {
          mutex.Lock(INFINITE);
          SetEvent(m_hTaken.Get());
          WaitForSingleObject(m_hDone.Get(), 10000);
          mutex.Unlock();
      }),
      m_bHeld(WaitForSingleObject(m_hTaken.Get(), 5000) == WAIT_OBJECT_0) {}

// May be called again, as the destructor does: the manual-reset event stays set and an ended
// thread satisfies Join at once.
bool MutexHeldElsewhere::Release() {
    SetEvent(m_hDone.Get());
    return m_Owner.Join(5000);
}

std::string WideToAnsi(const std::wstring& text) {
    if (text.empty()) return std::string();
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

namespace {
const wchar_t kStaleWindowClass[] = L"GXForkedTestStaleWindow";
}

StaleEngineWindow::StaleEngineWindow() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kStaleWindowClass;
    RegisterClassW(&wc);
    m_hWnd = CreateWindowExW(0, kStaleWindowClass, L".galvx Client", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                             nullptr, wc.hInstance, nullptr);
}

StaleEngineWindow::~StaleEngineWindow() {
    if (m_hWnd) DestroyWindow(m_hWnd);
    UnregisterClassW(kStaleWindowClass, GetModuleHandleW(nullptr));
}

bool StaleEngineWindow::Shown() const {
    return m_hWnd != nullptr && FindWindowW(nullptr, L".galvx Client") == m_hWnd;
}

}  // namespace forkedtest
