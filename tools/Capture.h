// A recorded channel: both directions of one connection with the time of
// each piece, as `gxhost --record` writes it and `gxhost decode` reads it.
//
// File layout: the 8 bytes "GXCAP1\r\n", then one record after the other:
//   1 byte   direction: '>' host to bridge, '<' bridge to host
//   8 bytes  microseconds since the connection, little-endian
//   4 bytes  length N, little-endian
//   N bytes  the bytes as one write put them into the pipe or one read
//            took them out
// A file without the leading 8 bytes is a plain capture: the bytes a host
// writes, nothing else.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "log/Sync.h"

namespace gxhost {

enum class Direction : unsigned char { ToBridge = '>', ToHost = '<' };

struct CaptureRecord {
    Direction direction;
    unsigned long long micros;
    std::vector<unsigned char> bytes;
};

// True when the bytes begin as a recorded channel does.
bool IsRecordedChannel(const std::vector<unsigned char>& file);
// The records of a recorded channel; false (with *at the offset of the bad
// record) when a record is cut off or has an unknown direction.
bool ParseRecordedChannel(const std::vector<unsigned char>& file, std::vector<CaptureRecord>* records, size_t* at);

// Collects what both directions move, from any thread, and writes the file
// at the end. Times count from the construction.
class CChannelRecorder {
public:
    CChannelRecorder();
    CChannelRecorder(const CChannelRecorder&) = delete;
    CChannelRecorder& operator=(const CChannelRecorder&) = delete;

    void Add(Direction d, const unsigned char* data, DWORD n);
    // The whole recording into path; false with *err set.
    bool WriteTo(const std::wstring& path, DWORD* err);

private:
    LARGE_INTEGER m_start;
    LARGE_INTEGER m_frequency;
    CSync m_lock;
    std::vector<unsigned char> m_file;
};

}  // namespace gxhost
