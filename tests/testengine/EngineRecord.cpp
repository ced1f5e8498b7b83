// Shared-memory call record of the test engine: naming, mapping, locking and
// the reader that tests use. The engine links the same code.
#include "tests/testengine/EngineRecord.h"

#include "tests/common/WaitUntil.h"

#include <stddef.h>
#include <string.h>

namespace gxengine {

// An earlier result passed as `hash` carries on the sum: "a" and then "b" gives the same value as
// "ab" in one go. With size 0 the start value comes back unchanged.
uint32_t Fnv1a32(const void* data, size_t size, uint32_t hash) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= 16777619u;
    }
    return hash;
}

uint64_t Fnv1a64(const void* data, size_t size, uint64_t hash) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

std::wstring DefaultRecordName(DWORD processId) {
    return L"GXTestEngineRecord." + std::to_wstring(processId);
}

std::wstring RecordName() {
    wchar_t buf[512];
    DWORD n = GetEnvironmentVariableW(kEnvRecord, buf, 512);
    // n is 0 when the variable is unset or empty, and the needed size when the value does not fit.
    // Up to 511 characters are used; a longer value gives the default name, not a cut one.
    if (n > 0 && n < 512) return std::wstring(buf, n);
    return DefaultRecordName(GetCurrentProcessId());
}

EngineRecord* MapRecord(const std::wstring& name, HANDLE* phMapping) {
    *phMapping = nullptr;
    // Whoever comes first creates the block and later callers get the same one. Its pages start
    // zero-filled, which already means lock free and all counters 0.
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(EngineRecord),
                                  name.c_str());
    if (!h) return nullptr;
    void* view = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(EngineRecord));
    if (!view) {
        // CloseHandle may change the last error, so the reason of the failed view is kept for the
        // caller.
        DWORD err = GetLastError();
        CloseHandle(h);
        SetLastError(err);
        return nullptr;
    }
    EngineRecord* r = static_cast<EngineRecord*>(view);
    // Constants only, so that creator and opener may both write them.
    r->version = kRecordVersion;
    r->entryCapacity = kEntryCapacity;
    r->entrySize = sizeof(EngineCall);
    r->magic = kRecordMagic;
    *phMapping = h;
    return r;
}

void UnmapRecord(EngineRecord* record, HANDLE hMapping) {
    if (record) UnmapViewOfFile(record);
    if (hMapping) CloseHandle(hMapping);
}

// Not reentrant: a thread that locks twice waits for itself until the takeover. Code holding the
// lock must not call anything that locks again.
void LockRecord(EngineRecord* record) {
    const LONG me = static_cast<LONG>(GetCurrentThreadId());
    const DWORD start = GetTickCount();
    for (unsigned spins = 0; InterlockedCompareExchange(&record->lock, me, 0) != 0; ++spins) {
        if (spins < 64) {
            YieldProcessor();
        } else {
            // The first 64 tries spin, the next 192 give up the time slice, later ones sleep about
            // 1 ms. The unsigned tick difference stays right when GetTickCount wraps.
            Sleep(spins < 256 ? 0 : 1);
            if (GetTickCount() - start > 2000) {
                InterlockedExchange(&record->lock, me);
                ++record->lockSteals;
                return;
            }
        }
    }
}

void UnlockRecord(EngineRecord* record) { InterlockedExchange(&record->lock, 0); }

bool CEngineRecord::Open(const std::wstring& name) {
    // Releases a block opened earlier, so that one reader can be opened again under another name
    // without leaking the view or handle.
    Close();
    m_pRecord = MapRecord(name, &m_hMapping);
    if (m_pRecord) m_strName = name;
    return m_pRecord != nullptr;
}

void CEngineRecord::Close() {
    UnmapRecord(m_pRecord, m_hMapping);
    m_pRecord = nullptr;
    m_hMapping = nullptr;
    m_strName.clear();
}

void CEngineRecord::Reset() {
    if (!m_pRecord) return;
    LockRecord(m_pRecord);
    // Zeroing starts behind the lock: the constants written by MapRecord stay valid, and the lock
    // is not freed in the middle of the memset.
    const size_t lockEnd = offsetof(EngineCounters, lockSteals);
    memset(reinterpret_cast<char*>(m_pRecord) + lockEnd, 0, sizeof(EngineRecord) - lockEnd);
    UnlockRecord(m_pRecord);
}

EngineCounters CEngineRecord::Counters() const {
    EngineCounters c{};
    if (!m_pRecord) return c;
    LockRecord(m_pRecord);
    memcpy(&c, static_cast<const EngineCounters*>(m_pRecord), sizeof c);
    UnlockRecord(m_pRecord);
    // The copy was taken while this thread held the lock and so contains its id, which means
    // nothing to the caller.
    c.lock = 0;
    return c;
}

std::vector<EngineCall> CEngineRecord::Calls() const {
    std::vector<EngineCall> v;
    if (!m_pRecord) return v;
    LockRecord(m_pRecord);
    uint32_t n = m_pRecord->entryCount;
    if (n > kEntryCapacity) n = kEntryCapacity;
    v.assign(m_pRecord->entries, m_pRecord->entries + n);
    UnlockRecord(m_pRecord);
    return v;
}

std::vector<EngineCall> CEngineRecord::Calls(EngineCallKind kind) const {
    std::vector<EngineCall> all = Calls(), v;
    for (const EngineCall& c : all)
        if (c.kind == kind) v.push_back(c);
    return v;
}

uint64_t CEngineRecord::Count(EngineCallKind kind) const {
    if (!m_pRecord || kind >= kCallKindEnd) return 0;
    LockRecord(m_pRecord);
    uint64_t n = m_pRecord->calls[kind];
    UnlockRecord(m_pRecord);
    return n;
}

bool CEngineRecord::WaitForCount(EngineCallKind kind, uint64_t n, DWORD timeoutMs) const {
    // Each poll takes and frees the record lock, so the engine can go on recording in between.
    // With no block open Count gives 0, and only n = 0 succeeds.
    return gxtest::WaitUntil([&] { return Count(kind) >= n; }, timeoutMs);
}

const char* CallKindName(uint32_t kind) {
    switch (kind) {
    case kCallAttach: return "Attach";
    case kCallDetach: return "Detach";
    case kCallInitialize: return "InitializeDLL";
    case kCallOpen: return "OpenDLL";
    case kCallSend: return "SendDLL";
    case kCallReceive: return "ReceiveDLL";
    case kCallClose: return "CloseDLL";
    case kCallFinalize: return "FinalizeDLL";
    case kCallSendReturn: return "SendDLL return";
    default: return "?";
    }
}

}  // namespace gxengine
