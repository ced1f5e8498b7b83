/*
 * Generates a benchmark print job as a byte stream and works out what its receiver must have
 * counted. JobStream walks the job as a small state machine, while TotalsOf adds up the same job
 * without building the stream. Both take payload from one repeating pattern table and mixed
 * lengths from the same seeded generator, so their figures agree only while they draw those
 * lengths in the same order.
 */
#include "bench/bridge/Job.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "tests/testengine/EngineRecord.h"

namespace bench {

namespace {

// The payload pattern repeats with a prime period, so that it does not line
// up with frames or batches; the table holds one batch more than a period, so
// any run of up to a batch is one copy.
constexpr uint64_t kPeriod = 65521;

const unsigned char* Pattern() {
    static const std::vector<unsigned char> table = [] {
        std::vector<unsigned char> t(kPeriod + kBatch);
        for (size_t i = 0; i < t.size(); ++i) {
            uint32_t k = static_cast<uint32_t>(i % kPeriod);
            t[i] = static_cast<unsigned char>((k * 0x9E3779B1u) >> 24);
        }
        return t;
    }();
    return table.data();
}

constexpr uint64_t kMixedSeed = 0x47584A4F42ull;

// Advances the generator and maps its top 53 bits to u, then to a power of two: u = 0 gives 1, and
// with a 32767-byte maximum u = 0.5 gives floor(sqrt(32768)) = 181. The clamp keeps rounding from
// yielding more than kMaxFrame.
uint32_t MixedLength(uint64_t* state) {
    *state = *state * 6364136223846793005ull + 1442695040888963407ull;
    double u = static_cast<double>(*state >> 11) / 9007199254740992.0;  // [0, 1)
    double length = floor(exp2(u * log2(static_cast<double>(kMaxFrame) + 1)));
    return static_cast<uint32_t>(std::min<double>(std::max<double>(length, 1), kMaxFrame));
}

}  // namespace

std::string Job::Name() const { return frame ? std::to_string(frame) : std::string("mixed"); }

Job FixedJob(uint32_t frame, uint64_t frames) {
    Job s;
    s.frame = frame;
    s.payloadBytes = frame * frames;
    return s;
}

Job MixedJob(uint64_t payloadBytes) {
    Job s;
    s.payloadBytes = payloadBytes;
    return s;
}

// Map entries do not move, so the returned reference stays valid as other jobs are added. The
// static map has no lock, so calls must not overlap between threads.
const JobTotals& TotalsOf(const Job& job, bool withChecksum) {
    static std::map<std::pair<uint32_t, uint64_t>, JobTotals> known;
    JobTotals& t = known[std::make_pair(job.frame, job.payloadBytes)];
    if (t.payloadBytes != job.payloadBytes || t.frames == 0) {
        t.payloadBytes = job.payloadBytes;
        if (job.frame) {
            // Rounds up for a short last frame: 100 bytes in frames of 64 give (100 + 63) / 64 =
            // 2.
            t.frames = (job.payloadBytes + job.frame - 1) / job.frame;
        } else {
            uint64_t state = kMixedSeed, left = job.payloadBytes;
            t.frames = 0;
            while (left) {
                left -= std::min<uint64_t>(MixedLength(&state), left);
                ++t.frames;
            }
        }
    }
    if (withChecksum && !t.hasChecksum) {
        // The checksum runs over the payloads in order, whatever their framing.
        uint64_t h = gxengine::kFnv64Offset;
        for (uint64_t g = 0; g < job.payloadBytes;) {
            size_t run = static_cast<size_t>(std::min<uint64_t>(kBatch, job.payloadBytes - g));
            h = gxengine::Fnv1a64(Pattern() + g % kPeriod, run, h);
            g += run;
        }
        t.checksum = job.payloadBytes ? h : 0;
        t.hasChecksum = true;
    }
    return t;
}

JobStream::JobStream(const Job& job) : m_job(job), m_payloadLeft(job.payloadBytes), m_seed(kMixedSeed) {}

uint32_t JobStream::NextLength() { return m_job.frame ? m_job.frame : MixedLength(&m_seed); }

// Each pass gives what is pending first: header bytes, then payload, and only then the next phase.
// That state is in members, so a batch may end anywhere, even between two header bytes, and the
// next call goes on there. FixedJob(64, 2) yields 2 + 66 + 66 + 2 = 136 bytes; a job without
// payload gives just OPEN and SYNC.
size_t JobStream::Fill(unsigned char* out, size_t cap) {
    const unsigned char* pattern = Pattern();
    size_t n = 0;
    auto header = [this](uint16_t value) {
        m_header[0] = HeaderLowByte(value);
        m_header[1] = HeaderHighByte(value);
        m_headerLeft = 2;
    };
    while (n < cap) {
        if (m_headerLeft) {
            out[n++] = m_header[2 - m_headerLeft--];
        } else if (m_frameLeft) {
            size_t take = std::min<size_t>(m_frameLeft, cap - n);
            memcpy(out + n, pattern + m_offset % kPeriod, take);
            n += take;
            m_offset += take;
            m_frameLeft -= static_cast<uint32_t>(take);
        } else if (m_phase == 0) {
            header(GXCHANNEL_TYPE_OPEN);
            m_phase = 1;
        } else if (m_phase == 1 && m_payloadLeft) {
            uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(NextLength(), m_payloadLeft));
            header(DataHeader(length));
            m_frameLeft = length;
            m_payloadLeft -= length;
        } else if (m_phase == 1) {
            header(GXCHANNEL_TYPE_SYNC);  // the acknowledgement tells the host that all went through
            m_phase = 2;
        } else {
            break;
        }
    }
    return n;
}

}  // namespace bench
