// The print jobs the benchmark's host sends: OPEN, data frames, SYNC, as one
// byte stream produced batch by batch (the whole job is never held in
// memory). Payload byte g of a job (g counting over all its payloads) is
// PayloadByte(g), so a lost, doubled or moved byte changes the checksum.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "bridge/ChannelWire.h"

namespace bench {

constexpr uint32_t kMaxFrame = kMaxFramePayload;
constexpr size_t kBatch = 65536;  // the host writes the stream in batches of this size

struct Job {
    uint32_t frame = 0;         // payload bytes of each frame; 0: mixed sizes
    uint64_t payloadBytes = 0;  // all payloads together; the last frame may be shorter
    std::string Name() const;   // "64", ..., "32767", "mixed"
};

// Mixed sizes: lengths spread evenly over the logarithm from 1 to 32767
// (as many frames below 181 bytes as above), from a fixed seed.
Job FixedJob(uint32_t frame, uint64_t frames);
Job MixedJob(uint64_t payloadBytes);

struct JobTotals {
    uint64_t frames = 0, payloadBytes = 0;
    uint64_t checksum = 0;  // FNV-1a 64 over the payloads, as the test engine keeps it
    bool hasChecksum = false;
};
// What the engine must have received; the checksum (a pass over every byte)
// only when asked for. Remembered per job, so each job is added up once.
const JobTotals& TotalsOf(const Job& job, bool withChecksum);

class JobStream {
public:
    explicit JobStream(const Job& job);
    // The next bytes of the stream, at most cap; 0 once it has all been given.
    size_t Fill(unsigned char* out, size_t cap);

private:
    uint32_t NextLength();

    Job m_job;
    int m_phase = 0;  // 0: OPEN next, 1: frames then SYNC, 2: done
    uint64_t m_payloadLeft;  // of the whole job
    uint64_t m_offset = 0;   // payload bytes given so far
    uint32_t m_frameLeft = 0;
    unsigned char m_header[2] = {};
    int m_headerLeft = 0;
    uint64_t m_seed;
};

}  // namespace bench
