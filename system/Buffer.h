// Galvex::System::Types::CArrayPtr (owner of a heap array) and CBuffer (a byte
// buffer with a size and a capacity whose storage a CArrayPtr holds).
#pragma once

#include <windows.h>

namespace Galvex {
namespace System {
namespace Types {

template <typename T>
class CArrayPtr {
public:
    CArrayPtr() : m_pPrev(nullptr), m_pNext(nullptr), m_p(nullptr) {}
    virtual ~CArrayPtr() { Release(); }
    CArrayPtr(const CArrayPtr&) = delete;
    CArrayPtr& operator=(const CArrayPtr&) = delete;

    T* Get() const { return m_p; }
    void Attach(T* p) {
        Release();
        m_p = p;
    }
    void Release() {
        bool shared = m_pPrev != nullptr || m_pNext != nullptr;
        if (m_pPrev) m_pPrev->m_pNext = m_pNext;
        if (m_pNext) m_pNext->m_pPrev = m_pPrev;
        if (!shared) delete[] m_p;
        m_pPrev = m_pNext = nullptr;
        m_p = nullptr;
    }

private:
    CArrayPtr* m_pPrev;
    CArrayPtr* m_pNext;
    T* m_p;
};

template <typename T>
class CBuffer {
public:
    CBuffer() : m_nSize(0), m_nCapacity(0) {}
    virtual ~CBuffer() { Free(); }
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    bool Allocate(DWORD n);  // contents discarded, all bytes zero
    bool Resize(DWORD n);    // contents kept up to n
    void Free();

    T* GetData() const { return m_Storage.Get(); }
    DWORD GetSize() const { return m_nSize; }
    DWORD GetCapacity() const { return m_nCapacity; }

private:
    CArrayPtr<T> m_Storage;
    DWORD m_nSize;
    DWORD m_nCapacity;
};

}  // namespace Types
}  // namespace System
}  // namespace Galvex

#include "system/Buffer.inl"
