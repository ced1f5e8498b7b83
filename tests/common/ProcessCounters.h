// What a leak shows in: the handles, threads and committed private memory of
// this process. Wine answers GetProcessHandleCount with 0 and keeps no
// private-bytes figure, so handles are counted by probing handle values and
// memory by walking the address space. Header only, so that the programs
// without GoogleTest (the reliability host) share it with the suites.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include <stddef.h>

namespace gxtest {

// Handle values are multiples of 4 and the table is filled from its lowest
// free slot, so leaked handles show up far below this limit (one per cycle
// of a thousand cycles would be 1000 values above a test's own few dozen).
constexpr ULONG_PTR kHandleProbeLimit = 0x10000;

// Handles of this process: the system's count where it has one, otherwise
// the handle values below `probeLimit` that GetHandleInformation accepts (a
// process that keeps few handles can probe less: each probe is a call to the
// wineserver).
inline long CountHandles(ULONG_PTR probeLimit = kHandleProbeLimit) {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) return static_cast<long>(count);
    long mine = 0;
    for (ULONG_PTR value = 4; value < probeLimit; value += 4) {
        DWORD flags = 0;
        mine += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != FALSE;
    }
    return mine;
}

// Threads of this process; -1 when no snapshot can be had.
inline long CountThreads() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 te = {};
    te.dwSize = sizeof te;
    long n = 0;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
        n += te.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snap);
    return n;
}

// Committed private memory of the process (what Windows calls private bytes).
inline size_t PrivateBytes() {
    size_t total = 0;
    MEMORY_BASIC_INFORMATION m;
    for (const char* p = nullptr; VirtualQuery(p, &m, sizeof m);
         p = static_cast<const char*>(m.BaseAddress) + m.RegionSize)
        if (m.State == MEM_COMMIT && m.Type == MEM_PRIVATE) total += m.RegionSize;
    return total;
}

}  // namespace gxtest
