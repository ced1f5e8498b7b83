// Synchronisation objects shared by the host and the forked client:
// CSyncObject (abstract), CMutex (a named kernel mutex) and CSyncLock (a scoped
// holder that releases what it acquired).
#pragma once

#include <windows.h>

#include "system/WinHandle.h"

namespace Galvex {
namespace System {
namespace Synchronization {

class CSyncObject {
public:
    // Waits up to timeoutMs (INFINITE: no limit); true only for a clean
    // acquisition (WAIT_OBJECT_0). An abandoned acquisition reports false.
    virtual bool Lock(DWORD timeoutMs) = 0;
    // Lock(0): takes ownership only if it is free at once.
    virtual bool TryLock() = 0;
    // Releases one ownership; no outcome is reported.
    virtual void Unlock() = 0;
    virtual void SetUserData(int data) = 0;
    virtual int GetUserData() = 0;
    // The raw wait result behind Lock: WAIT_OBJECT_0, WAIT_ABANDONED,
    // WAIT_TIMEOUT or WAIT_FAILED. Lets a holder tell an abandoned acquisition,
    // which it owns and must release, from a wait that took nothing.
    virtual DWORD Wait(DWORD timeoutMs) = 0;

protected:
    // Objects are deleted as their concrete type, never through this base.
    ~CSyncObject() = default;
};

class CMutex final : public CSyncObject {
public:
    // CreateMutexW(security, not owned, name): creates the mutex or opens the
    // existing one (security null: the process's default). On failure the
    // handle is not valid and the reason is the thread's last error right
    // after construction.
    explicit CMutex(const wchar_t* name, SECURITY_ATTRIBUTES* security = nullptr);
    ~CMutex() = default;  // closes the handle; does not release ownership
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    bool Lock(DWORD timeoutMs) override;
    bool TryLock() override;
    void Unlock() override;
    void SetUserData(int data) override { m_nUserData = data; }
    int GetUserData() override { return m_nUserData; }
    DWORD Wait(DWORD timeoutMs) override;

    bool IsValid() const { return m_hMutex.IsValid(); }
    HANDLE GetHandle() const { return m_hMutex.Get(); }

private:
    int m_nUserData;
    CKernelHandle m_hMutex;
};

// Borrows the object (a null object holds nothing and locks nothing).
class CSyncLock {
public:
    explicit CSyncLock(CSyncObject* object) : m_pObject(object), m_nCount(0) {}
    ~CSyncLock();
    CSyncLock(const CSyncLock&) = delete;
    CSyncLock& operator=(const CSyncLock&) = delete;

    // Waits on the object; the result is that of the object's Lock (true only
    // for a clean acquisition). Both a clean and an abandoned acquisition count
    // as a hold, because in both cases this thread owns the object and must
    // release it.
    bool Lock(DWORD timeoutMs);
    // Counts an acquisition that the caller made on the object itself (a wait
    // on several objects at once), so that the holder releases it too.
    void Adopt() { ++m_nCount; }
    // Releases one hold, if any is left.
    void Unlock();
    DWORD GetCount() const { return m_nCount; }

private:
    CSyncObject* m_pObject;
    DWORD m_nCount;
};

}  // namespace Synchronization
}  // namespace System
}  // namespace Galvex
