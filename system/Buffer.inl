// CBuffer operations and the exception-free array allocation behind them.
// Included by system/Buffer.h.
#pragma once

#include <new>
#include <string.h>

namespace Galvex {
namespace System {
namespace Types {

// Test seam: 0 leaves every allocation to the heap. A value n > 0 makes the
// n-th NewArray call from now fail as if memory were exhausted (and turns the
// seam off again). Tests set it from a single thread.
inline volatile LONG g_lNewArrayFailCountdown = 0;

// A heap array of n elements, or null when it cannot be had. Never throws.
template <typename T>
T* NewArray(DWORD n) {
    if (g_lNewArrayFailCountdown > 0 && InterlockedDecrement(&g_lNewArrayFailCountdown) == 0)
        return nullptr;
    return new (std::nothrow) T[n];
}

template <typename T>
bool CBuffer<T>::Allocate(DWORD n) {
    if (n == 0) return false;
    if (m_nCapacity >= n) {
        memset(m_Storage.Get(), 0, m_nCapacity * sizeof(T));
        m_nSize = n;
        return true;
    }
    Free();
    T* p = NewArray<T>(n);
    if (!p) return false;  // Free() left size and capacity at 0, no storage
    memset(p, 0, n * sizeof(T));
    m_Storage.Attach(p);
    m_nSize = m_nCapacity = n;
    return true;
}

template <typename T>
bool CBuffer<T>::Resize(DWORD n) {
    if (n == 0) {
        if (m_nCapacity) memset(m_Storage.Get(), 0, m_nCapacity * sizeof(T));
        m_nSize = 0;
        return true;
    }
    if (m_nCapacity >= n) {
        memset(m_Storage.Get() + n, 0, (m_nCapacity - n) * sizeof(T));
        m_nSize = n;
        return true;
    }
    T* p = NewArray<T>(n);
    if (!p) return false;  // the old storage stays as it was
    memset(p, 0, n * sizeof(T));
    if (m_nSize) memcpy(p, m_Storage.Get(), m_nSize * sizeof(T));
    m_Storage.Attach(p);  // frees the old array
    m_nSize = m_nCapacity = n;
    return true;
}

template <typename T>
void CBuffer<T>::Free() {
    m_Storage.Release();
    m_nSize = 0;
    m_nCapacity = 0;
}

}  // namespace Types
}  // namespace System
}  // namespace Galvex
