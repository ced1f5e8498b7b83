// The process-wide debug log. The first call reads the settings from the
// registry (once per process); every later call filters on them, builds one
// text line and sends it to the outputs they switch on: the standard output
// stream, the debugger, the log file (line by line or in batches) and, for
// errors, a message box.
#include "log/DbgLog.h"

#include <stdarg.h>
#include <string.h>
#include <wchar.h>

#include <memory>
#include <new>

#include "log/LastErrorKeeper.h"

namespace {

constexpr wchar_t kAppName[] = L"VORudAR";

constexpr size_t kLineChars = 2048;      // line buffer; a line has at most 2047 characters
constexpr size_t kWorkChars = 128;       // time stamp and category list
constexpr size_t kHeldChars = 10000;     // memory buffer of held file lines
constexpr size_t kHeldLimit = 9998;      // held text plus the next line must stay below this
constexpr long long kFlushDelayMs = 5000;

constexpr DWORD kCategoryMask = 0xFF;
constexpr DWORD kLevelMask = 0x1F00;
constexpr DWORD kOutputMask = 0x2E0000;  // DBG_NOFILE, DBG_DEBUGGER, 0x40000, 0x80000

clock_t DefaultClock() { return clock(); }

// The settings key, open while Init reads it. The log is the lowest layer of
// the library (the registry wrappers log through it), so it owns its one key
// itself instead of through the handle templates.
class CLogKey {
public:
    CLogKey() : m_hKey(nullptr) {}
    ~CLogKey() { Release(); }
    CLogKey(const CLogKey&) = delete;
    CLogKey& operator=(const CLogKey&) = delete;

    HKEY* Receive() {
        Release();
        return &m_hKey;
    }
    HKEY Get() const { return m_hKey; }
    void Release() {
        if (m_hKey == nullptr) return;
        CLastErrorKeeper keeper;
        RegCloseKey(m_hKey);
        m_hKey = nullptr;
    }

private:
    HKEY m_hKey;
};

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
typedef std::unique_ptr<FILE, FileCloser> CLogFile;

// The buffers of one call, allocated together and released on return.
struct LineBuffers {
    wchar_t line[kLineChars];
    wchar_t stamp[kWorkChars];
    wchar_t categories[kWorkChars];
    wchar_t header[kLineChars];
    wchar_t message[kLineChars];
};

// The dump request of the call in progress on this thread. Log sets it and
// Output takes it under the lock, so a dump stays with its own line.
struct PendingDump {
    const unsigned char* pData;
    DWORD dwSize;
};

// Where a thread's request is found: a system TLS slot of the library's own,
// holding the address of the request on the logging call's stack. Not the
// compiler's thread_local: in this static build that is the run time's
// emulated TLS, which gives every thread that touches it a record and a
// duplicate of its thread handle, and leaves both behind for every host
// thread still alive when the library is unloaded (four handles per load
// with logging on). Without a slot no dump travels; the lines still do.
class CPendingDumpSlot {
public:
    CPendingDumpSlot() : m_dwIndex(TlsAlloc()) {}
    ~CPendingDumpSlot() {
        if (m_dwIndex != TLS_OUT_OF_INDEXES) TlsFree(m_dwIndex);
    }
    CPendingDumpSlot(const CPendingDumpSlot&) = delete;
    CPendingDumpSlot& operator=(const CPendingDumpSlot&) = delete;

    void Set(const PendingDump* pDump) {
        if (m_dwIndex != TLS_OUT_OF_INDEXES) TlsSetValue(m_dwIndex, const_cast<PendingDump*>(pDump));
    }
    // The request of this thread's call in progress, or null.
    const PendingDump* Get() const {
        if (m_dwIndex == TLS_OUT_OF_INDEXES) return nullptr;
        CLastErrorKeeper keeper;  // TlsGetValue clears the last error
        return static_cast<const PendingDump*>(TlsGetValue(m_dwIndex));
    }

private:
    DWORD m_dwIndex;
};
CPendingDumpSlot g_PendingDump;

INIT_ONCE g_DbgLogInitOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK DbgLogInitOnce(PINIT_ONCE, PVOID log, PVOID*) {
    static_cast<CDbgLog*>(log)->Init(kAppName, g_pszDbgLogKeyPath);
    return TRUE;
}

// The four filter tests, in order; true when the call is to be written.
bool IsWanted(DWORD settings, DWORD flags) {
    if ((settings & kCategoryMask) == 0) return false;
    if ((settings & kOutputMask) == DBG_NOFILE) return false;
    if ((flags & settings & kCategoryMask) == 0) return false;
    if ((flags & ~settings & kLevelMask) == 0) return false;
    return true;
}

const wchar_t* LevelTag(DWORD flags) {
    switch (flags & kLevelMask) {
    case DBG_TRC: return L"TRC";
    case DBG_INF: return L"INF";
    case DBG_WRN: return L"WRN";
    case DBG_ERR: return L"ERR";
    case DBG_FAT: return L"FAT";
    default: return L"???";
    }
}

void BuildCategories(DWORD flags, wchar_t* out) {
    static const wchar_t* const kNames[8] = {L"NORM",  L"DEMO1", L"DEMO2", L"DEMO3",
                                             L"DEMO4", L"DEMO5", L"DEMO6", L"DEMO7"};
    out[0] = L'\0';
    for (int bit = 0; bit < 8; ++bit) {
        if (!(flags & (1u << bit))) continue;
        if (out[0]) wcscat(out, L",");
        wcscat(out, kNames[bit]);
    }
}

// Writes `count` wide characters converted to the ANSI code page, without a
// terminator. Characters the code page lacks become its default character.
void WriteAnsi(FILE* stream, const wchar_t* text, size_t count) {
    if (count == 0) return;
    const int n = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(count), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return;
    std::unique_ptr<char[]> bytes(new (std::nothrow) char[n]);
    if (!bytes) return;
    const int m = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(count), bytes.get(), n, nullptr, nullptr);
    if (m > 0) fwrite(bytes.get(), 1, static_cast<size_t>(m), stream);
}

// The text behind the fourth blank of a line: from the source-file tag on.
const wchar_t* ConsoleText(const wchar_t* line) {
    int blanks = 0;
    for (const wchar_t* p = line; *p; ++p) {
        if (*p == L' ' && ++blanks == 4) return p + 1;
    }
    return line + wcslen(line);
}

}  // namespace

DWORD g_dwDebugLevel = 1;
const wchar_t* g_pszDbgLogKeyPath = L"Software\\Galvex\\GXClnRD";
PFN_DBGLOG_CLOCK g_pfnDbgLogClock = DefaultClock;

CDbgLog g_DbgLog;

CDbgLog::CDbgLog()
    : m_dwSettings(0),
      m_pszAppName(nullptr),
      m_pBuffer(nullptr),
      m_nBuffered(0),
      m_nFlushDeadline(static_cast<long long>(g_pfnDbgLogClock()) + kFlushDelayMs),
      m_pDumpData(nullptr),
      m_dwDumpSize(0) {
    wmemset(m_szLogFile, L'\0', MAX_PATH);
}

// Lines still held in memory are dropped, not written.
CDbgLog::~CDbgLog() {
    delete[] m_pBuffer;
    m_pBuffer = nullptr;
}

void CDbgLog::Init(const wchar_t* appName, const wchar_t* keyPath) {
    m_pszAppName = appName;

    CLogKey key;
    if (RegOpenKeyW(HKEY_LOCAL_MACHINE, keyPath, key.Receive()) != ERROR_SUCCESS) return;

    // DebugLevel goes straight into the settings word; whatever the read left
    // there becomes the callers' switch.
    DWORD type = 0;
    DWORD cb = sizeof(m_dwSettings);
    LONG rc = RegQueryValueExW(key.Get(), L"DebugLevel", nullptr, &type, reinterpret_cast<BYTE*>(&m_dwSettings),
                               &cb);
    g_dwDebugLevel = m_dwSettings;
    if (rc != ERROR_SUCCESS || type != REG_DWORD || m_dwSettings == 0) return;

    type = 0;
    cb = sizeof(m_szLogFile);
    rc = RegQueryValueExW(key.Get(), L"DebugFile", nullptr, &type, reinterpret_cast<BYTE*>(m_szLogFile), &cb);
    if (rc != ERROR_SUCCESS || type != REG_SZ || m_szLogFile[0] == L'\0' ||
        wmemchr(m_szLogFile, L'\0', MAX_PATH) == nullptr) {
        m_dwSettings |= DBG_NOFILE;
        wmemset(m_szLogFile, L'\0', MAX_PATH);
    }
    key.Release();

    if (!(m_dwSettings & DBG_NOFILE) && (m_dwSettings & DBG_BUFFERED) && m_pBuffer == nullptr) {
        m_pBuffer = new (std::nothrow) wchar_t[kHeldChars];
        if (m_pBuffer) m_pBuffer[0] = L'\0';
    }
}

void CDbgLog::Log(const wchar_t* sourceFile, int line, DWORD flags, const wchar_t* format, ...) {
    CLastErrorKeeper keeper;
    InitOnceExecuteOnce(&g_DbgLogInitOnce, DbgLogInitOnce, this, nullptr);

    if (!IsWanted(m_dwSettings, flags)) return;

    // Without memory for its buffers the call is dropped.
    std::unique_ptr<LineBuffers> buf(new (std::nothrow) LineBuffers);
    if (!buf) return;

    SYSTEMTIME st;
    GetLocalTime(&st);
    _snwprintf(buf->line, kLineChars, L"%02d/%02d %02d:%02d:%02d:%03d Id:%03d", st.wMonth, st.wDay, st.wHour,
               st.wMinute, st.wSecond, st.wMilliseconds, static_cast<int>(GetCurrentThreadId()));
    buf->line[kLineChars - 1] = L'\0';
    wcsncpy(buf->stamp, buf->line, kWorkChars - 1);
    buf->stamp[kWorkChars - 1] = L'\0';

    BuildCategories(flags, buf->categories);

    _snwprintf(buf->line, kLineChars, L"_%s_/%s %s:%d", LevelTag(flags), buf->categories, sourceFile, line);
    buf->line[kLineChars - 1] = L'\0';
    wcscpy(buf->header, buf->line);

    PendingDump dump = {nullptr, 0};
    va_list args;
    va_start(args, format);
    if (flags & DBG_DUMP) {
        // `format` is the address of the bytes, the next argument their count.
        const DWORD size = va_arg(args, DWORD);
        dump.pData = reinterpret_cast<const unsigned char*>(format);
        dump.dwSize = size;
        _snwprintf(buf->line, kLineChars - 1, L"Dump of %u bytes", static_cast<unsigned>(size));
    } else {
        _vsnwprintf(buf->line, kLineChars - 1, format, args);
    }
    va_end(args);
    buf->line[kLineChars - 1] = L'\0';
    wcscpy(buf->message, buf->line);

    _snwprintf(buf->line, kLineChars - 1, L"%s %s %s", buf->stamp, buf->header, buf->message);
    buf->line[kLineChars - 1] = L'\0';

    g_PendingDump.Set(&dump);
    Output(buf->line, flags);
    g_PendingDump.Set(nullptr);
}

void CDbgLog::Output(const wchar_t* line, DWORD flags) {
    const DWORD settings = m_dwSettings;

    if (settings & DBG_CONSOLE) {
        const wchar_t* text = ConsoleText(line);
        fputc('\n', stdout);
        WriteAnsi(stdout, text, wcslen(text));
        fflush(stdout);
    }

    if (settings & DBG_DEBUGGER) {
        wchar_t copy[kLineChars + 1];
        size_t len = wcslen(line);
        if (len > kLineChars - 1) len = kLineChars - 1;
        wmemcpy(copy, line, len);
        copy[len] = L'\n';
        copy[len + 1] = L'\0';
        OutputDebugStringW(copy);
    }

    if (!(settings & DBG_NOFILE) && m_szLogFile[0] != L'\0') {
        m_Lock.Lock();
        const PendingDump* pDump = g_PendingDump.Get();
        m_pDumpData = pDump ? pDump->pData : nullptr;
        m_dwDumpSize = pDump ? pDump->dwSize : 0;

        const size_t len = wcslen(line);
        const bool hold = m_pBuffer != nullptr && (settings & DBG_BUFFERED) && len + m_nBuffered < kHeldLimit &&
                          static_cast<long long>(g_pfnDbgLogClock()) < m_nFlushDeadline &&
                          m_pDumpData == nullptr && m_dwDumpSize == 0;
        if (hold) {
            wmemcpy(m_pBuffer + m_nBuffered, line, len);
            m_pBuffer[m_nBuffered + len] = L'\n';
            m_pBuffer[m_nBuffered + len + 1] = L'\0';
            m_nBuffered += len + 1;
        } else {
            // A file that cannot be opened loses this line; held lines stay.
            // Text mode is asked for explicitly: the run time's default mode
            // belongs to the whole process, and a host may set it to binary.
            CLogFile file(_wfopen(m_szLogFile, L"at"));
            if (file) {
                m_nFlushDeadline = static_cast<long long>(g_pfnDbgLogClock()) + kFlushDelayMs;
                if (m_nBuffered != 0) {
                    WriteAnsi(file.get(), m_pBuffer, m_nBuffered);
                    m_nBuffered = 0;
                    m_pBuffer[0] = L'\0';
                }
                WriteAnsi(file.get(), line, len);
                if (m_pDumpData != nullptr && m_dwDumpSize != 0) HexDump(file.get(), m_pDumpData, m_dwDumpSize);
                fputc('\n', file.get());
            }
        }
        // A dump belongs to its own line: written with it or dropped with it.
        m_pDumpData = nullptr;
        m_dwDumpSize = 0;
        m_Lock.Unlock();
    }

    if ((settings & DBG_MSGBOX) && (flags & (DBG_ERR | DBG_FAT))) {
        MessageBoxW(nullptr, line, m_pszAppName, MB_ICONINFORMATION | MB_SERVICE_NOTIFICATION);
    }
}

// Rows of 16 bytes: "\n    ", "%.2x " per byte, "  :", then the bytes that are
// printable in the C locale and "." for the others. The last row is not padded.
void CDbgLog::HexDump(FILE* file, const unsigned char* data, DWORD size) {
    static const char kHex[] = "0123456789abcdef";
    for (DWORD offset = 0; offset < size; offset += 16) {
        const DWORD count = size - offset < 16 ? size - offset : 16;
        char row[5 + 16 * 3 + 3 + 16];
        size_t pos = 0;
        memcpy(row + pos, "\n    ", 5);
        pos += 5;
        for (DWORD i = 0; i < count; ++i) {
            const unsigned char b = data[offset + i];
            row[pos++] = kHex[b >> 4];
            row[pos++] = kHex[b & 0x0F];
            row[pos++] = ' ';
        }
        memcpy(row + pos, "  :", 3);
        pos += 3;
        for (DWORD i = 0; i < count; ++i) {
            const unsigned char b = data[offset + i];
            row[pos++] = (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
        }
        fwrite(row, 1, pos, file);
    }
}
