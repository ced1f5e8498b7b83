// CSync: a critical section that guards the log file output.
#pragma once

#include <windows.h>

class CSync {
public:
    CSync() { InitializeCriticalSection(&m_cs); }
    virtual ~CSync() { DeleteCriticalSection(&m_cs); }
    CSync(const CSync&) = delete;
    CSync& operator=(const CSync&) = delete;

    void Lock() { EnterCriticalSection(&m_cs); }
    void Unlock() { LeaveCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
};
