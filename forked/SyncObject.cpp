#include "forked/SyncObject.h"

namespace Galvex {
namespace System {
namespace Synchronization {

CMutex::CMutex(const wchar_t* name, SECURITY_ATTRIBUTES* security) : m_nUserData(0) {
    // An existing mutex of that name is opened; that counts as a creation.
    // The handle wrapper keeps the last error, so a failure stays readable.
    m_hMutex.Attach(CreateMutexW(security, FALSE, name));
}

DWORD CMutex::Wait(DWORD timeoutMs) {
    if (!m_hMutex.IsValid()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WaitForSingleObject(m_hMutex.Get(), timeoutMs);
}

bool CMutex::Lock(DWORD timeoutMs) {
    if (!m_hMutex.IsValid()) return false;
    return WaitForSingleObject(m_hMutex.Get(), timeoutMs) == WAIT_OBJECT_0;
}

bool CMutex::TryLock() { return Lock(0); }

void CMutex::Unlock() {
    if (m_hMutex.IsValid()) ReleaseMutex(m_hMutex.Get());
}

CSyncLock::~CSyncLock() {
    while (m_nCount > 0) Unlock();
}

bool CSyncLock::Lock(DWORD timeoutMs) {
    if (m_pObject == nullptr) return false;
    DWORD result = m_pObject->Wait(timeoutMs);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ++m_nCount;
    return result == WAIT_OBJECT_0;
}

void CSyncLock::Unlock() {
    if (m_nCount == 0 || m_pObject == nullptr) return;
    m_pObject->Unlock();
    --m_nCount;
}

}  // namespace Synchronization
}  // namespace System
}  // namespace Galvex
