/*
 * Records traffic between host and bridge in memory as a byte stream, saves it to a file and
 * parses such a file back into records. The stream is a magic followed by records, each a fixed
 * head and its payload, with numbers in little-endian order. The recorder builds the stream in its
 * final form, so saving is one plain write. A reader checks the magic first, because the parser
 * skips it unchecked.
 */
#include "tools/Capture.h"

#include <string.h>

#include "system/WinHandle.h"

namespace gxhost {

namespace {

const unsigned char kMagic[8] = {'G', 'X', 'C', 'A', 'P', '1', '\r', '\n'};
// Direction byte, microseconds since the recorder was constructed, payload length: 13 bytes.
constexpr size_t kRecordHead = 1 + 8 + 4;

// Starts at the highest byte: 34 12 gives 0x12, then 0x1234.
unsigned long long Little(const unsigned char* p, int bytes) {
    unsigned long long v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void PutLittle(std::vector<unsigned char>* out, unsigned long long v, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<unsigned char>(v >> (8 * i)));
}

}  // namespace

bool IsRecordedChannel(const std::vector<unsigned char>& file) {
    return file.size() >= sizeof kMagic && memcmp(file.data(), kMagic, sizeof kMagic) == 0;
}

// On false, *at is the offset of the bad record and the records before it stay in the list.
bool ParseRecordedChannel(const std::vector<unsigned char>& file, std::vector<CaptureRecord>* records, size_t* at) {
    records->clear();
    size_t pos = sizeof kMagic;
    while (pos < file.size()) {
        *at = pos;
        if (file.size() - pos < kRecordHead) return false;
        const unsigned char* head = file.data() + pos;
        if (head[0] != static_cast<unsigned char>(Direction::ToBridge) &&
            head[0] != static_cast<unsigned char>(Direction::ToHost))
            return false;
        const unsigned long long length = Little(head + 9, 4);
        // Subtracting cannot wrap, since the head is known to fit.
        if (file.size() - pos - kRecordHead < length) return false;
        CaptureRecord r;
        r.direction = static_cast<Direction>(head[0]);
        r.micros = Little(head + 1, 8);
        r.bytes.assign(head + kRecordHead, head + kRecordHead + length);
        records->push_back(std::move(r));
        pos += kRecordHead + length;
    }
    return true;
}

CChannelRecorder::CChannelRecorder() : m_file(kMagic, kMagic + sizeof kMagic) {
    QueryPerformanceFrequency(&m_frequency);
    QueryPerformanceCounter(&m_start);
}

void CChannelRecorder::Add(Direction d, const unsigned char* data, DWORD n) {
    if (n == 0) return;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const unsigned long long ticks = static_cast<unsigned long long>(now.QuadPart - m_start.QuadPart);
    // Whole seconds and remainder are scaled separately so the product does not overflow: 25000000
    // ticks at 10000000 per second give 2000000 + 500000.
    const unsigned long long micros =
        ticks / m_frequency.QuadPart * 1000000ull + ticks % m_frequency.QuadPart * 1000000ull / m_frequency.QuadPart;
    m_lock.Lock();
    m_file.push_back(static_cast<unsigned char>(d));
    PutLittle(&m_file, micros, 8);
    PutLittle(&m_file, n, 4);
    m_file.insert(m_file.end(), data, data + n);
    m_lock.Unlock();
}

bool CChannelRecorder::WriteTo(const std::wstring& path, DWORD* err) {
    CKernelHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!file.IsValid()) {
        *err = GetLastError();
        return false;
    }
    // Held through the write, as a concurrent Add could reallocate the buffer.
    m_lock.Lock();
    DWORD n = 0;
    BOOL ok = WriteFile(file.Get(), m_file.data(), static_cast<DWORD>(m_file.size()), &n, nullptr);
    *err = ok ? 0 : GetLastError();
    ok = ok && n == m_file.size();
    m_lock.Unlock();
    return ok != FALSE;
}

}  // namespace gxhost
