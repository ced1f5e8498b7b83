// The process-wide debug log: one CDbgLog instance, g_DbgLog, configured from
// HKLM "Software\Galvex\GXClnRD" (DebugLevel, DebugFile) by the first call.
#pragma once

#include <windows.h>
#include <stdio.h>
#include <time.h>

#include "log/Sync.h"

// Flags word of a call and settings word share one bit layout.
enum : DWORD {
    DBG_NORM = 0x01,
    DBG_DEMO1 = 0x02,
    DBG_DEMO2 = 0x04,
    DBG_DEMO3 = 0x08,
    DBG_DEMO4 = 0x10,
    DBG_DEMO5 = 0x20,
    DBG_DEMO6 = 0x40,
    DBG_DEMO7 = 0x80,
    DBG_TRC = 0x100,
    DBG_INF = 0x200,
    DBG_WRN = 0x400,
    DBG_ERR = 0x800,
    DBG_FAT = 0x1000,
    DBG_DUMP = 0x10000,
    DBG_DEBUGGER = 0x20000,
    DBG_MSGBOX = 0x100000,
    DBG_NOFILE = 0x200000,
    DBG_BUFFERED = 0x400000,
    DBG_CONSOLE = 0x800000,
};

class CDbgLog {
public:
    CDbgLog();
    virtual ~CDbgLog();
    virtual void Init(const wchar_t* appName, const wchar_t* keyPath);
    virtual void Output(const wchar_t* line, DWORD flags);
    virtual void HexDump(FILE* file, const unsigned char* data, DWORD size);

    // Every diagnostic message of the library goes through here. `format`
    // follows the platform's wide printf rules (%s takes a wide string).
    // Leaves the caller's last-error code unchanged.
    //
    // Dump request: with DBG_DUMP in `flags`, `format` is not a format but the
    // address of the bytes to dump, and the one argument that follows is their
    // count as a DWORD:
    //     g_DbgLog.Log(tag, __LINE__, DBG_NORM | DBG_INF | DBG_DUMP,
    //                  reinterpret_cast<const wchar_t*>(bytes), (DWORD)count);
    // The message part of such a line reads "Dump of <count> bytes"; the rows
    // follow the line in the log file (only there). The request travels with
    // its own call into Output, so another thread's call can neither clear nor
    // take it; a dump whose line is not written to the file is dropped with it.
    void Log(const wchar_t* sourceFile, int line, DWORD flags, const wchar_t* format, ...);

    // Implementation members (see DbgLog.cpp).
    wchar_t m_szLogFile[MAX_PATH];
    DWORD m_dwSettings;
    const wchar_t* m_pszAppName;
    wchar_t* m_pBuffer;
    size_t m_nBuffered;
    long long m_nFlushDeadline;
    const unsigned char* m_pDumpData;
    DWORD m_dwDumpSize;
    CSync m_Lock;
};

extern CDbgLog g_DbgLog;

// Zero while logging is off: every call site tests it first, so that a
// disabled message costs one test and evaluates no argument.
extern DWORD g_dwDebugLevel;

// Test seam, not exported by the DLL: the registry key path below
// HKEY_LOCAL_MACHINE that the first Log call hands to Init. Tests that link
// the objects point it to a key of their own before the first log call.
extern const wchar_t* g_pszDbgLogKeyPath;

// Test seam, not exported by the DLL: the elapsed-time clock of the buffered
// file output (milliseconds, -1 when unavailable). Starts as the C run time's
// clock(); tests replace it to pass the 5000 ms deadline without sleeping.
typedef clock_t (*PFN_DBGLOG_CLOCK)();
extern PFN_DBGLOG_CLOCK g_pfnDbgLogClock;

#define GX_LOG(tag, level, ...)                                                       \
    do {                                                                               \
        if (g_dwDebugLevel) g_DbgLog.Log((tag), __LINE__, DBG_NORM | (level), __VA_ARGS__); \
    } while (0)

#define GX_INF(tag, ...) GX_LOG(tag, DBG_INF, __VA_ARGS__)
#define GX_WRN(tag, ...) GX_LOG(tag, DBG_WRN, __VA_ARGS__)
#define GX_ERR(tag, ...) GX_LOG(tag, DBG_ERR, __VA_ARGS__)
