// CLastErrorKeeper: keeps the calling thread's last error across a scope.
// Clean-up and logging must not overwrite the reason of a failure that the
// caller is about to read, so such code takes a keeper first; the value it
// saved is at hand as Saved() meanwhile.
#pragma once

#include <windows.h>

class CLastErrorKeeper {
public:
    CLastErrorKeeper() : m_dwSaved(GetLastError()) {}
    ~CLastErrorKeeper() { SetLastError(m_dwSaved); }
    CLastErrorKeeper(const CLastErrorKeeper&) = delete;
    CLastErrorKeeper& operator=(const CLastErrorKeeper&) = delete;

    DWORD Saved() const { return m_dwSaved; }

private:
    DWORD m_dwSaved;
};
