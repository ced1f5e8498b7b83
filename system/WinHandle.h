// CWinHandleT: owner of a Windows handle, closed by Close on release.
// Instances sharing one handle are chained; the last one closes it.
#pragma once

#include <windows.h>

#include "log/LastErrorKeeper.h"

template <typename H, int (*Close)(H)>
class CWinHandleT {
public:
    CWinHandleT() : m_pPrev(nullptr), m_pNext(nullptr), m_h(Invalid()) {}
    explicit CWinHandleT(H h) : m_pPrev(nullptr), m_pNext(nullptr), m_h(h) {}
    virtual ~CWinHandleT() { Release(); }
    CWinHandleT(const CWinHandleT&) = delete;
    CWinHandleT& operator=(const CWinHandleT&) = delete;

    static H Invalid() { return reinterpret_cast<H>(static_cast<INT_PTR>(-1)); }

    bool IsValid() const { return m_h != nullptr && m_h != Invalid(); }
    H Get() const { return m_h; }
    H* Receive() { Release(); return &m_h; }  // for APIs that write the handle

    void Attach(H h) {
        Release();
        m_h = h;
    }

    // Preserves the thread's last error, so a caller can read the reason of a
    // failed creation right after storing its result.
    void Release() {
        CLastErrorKeeper keeper;
        bool shared = m_pPrev != nullptr || m_pNext != nullptr;
        if (m_pPrev) m_pPrev->m_pNext = m_pNext;
        if (m_pNext) m_pNext->m_pPrev = m_pPrev;
        if (!shared && IsValid()) Close(m_h);
        m_pPrev = m_pNext = nullptr;
        m_h = Invalid();
    }

private:
    CWinHandleT* m_pPrev;
    CWinHandleT* m_pNext;
    H m_h;
};

// Closes a registry key; the result of RegCloseKey as int.
int CloseRegKey(HKEY hKey);
inline int CloseKernelHandle(HANDLE h) { return CloseHandle(h); }

typedef CWinHandleT<HKEY, CloseRegKey> CRegKeyHandle;
typedef CWinHandleT<HANDLE, CloseKernelHandle> CKernelHandle;
