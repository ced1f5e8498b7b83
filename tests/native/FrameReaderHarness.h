// The frame reader's fuzz harness: arbitrary host byte streams, read in
// pieces of any size (up to all the room of the receive buffer), interleaved
// with poll timeouts, transfer results and cancelled reads that still return
// bytes. After every arrival the harness takes every happening from
// CFrameReader, as the connection loop does, and checks it against a
// reference model that takes the same bytes one at a time: the same
// happenings in the same order (runs of skipped bytes counted byte by byte),
// frames whole, in place and inside the buffer, and after each arrival the
// same held bytes, states, poll interval, idle count and both budgets. Reads
// always have room for at least kMinReadSize bytes once the buffer is
// drained. AddressSanitizer guards the heap buffer itself.
//
// The harness asks its input for every choice (In: Int, Bool, Bytes, More):
// FuzzedDataProvider when fuzzing; the seed writer (FrameReaderSeeds.cpp)
// answers from a script and records the bytes that make FuzzedDataProvider
// give the same answers.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "bridge/FrameReader.h"

#define HARNESS_CHECK(cond)                                                             \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                               \
        }                                                                               \
    } while (0)

namespace harness {

// The harness's operations, the first choice of every step.
enum Op : uint32_t {
    kOpWrite = 0,   // bytes from the host: Int(1, 64) of them, then Bytes
    kOpRun = 1,     // Bool short, Int(1, 300 or 33000) bytes of one value Int(0, 255)
    kOpFrame = 2,   // header Int(0, 65535); a data header then Bool (keep only its low byte); fill Int(0, 255)
    kOpRead = 3,    // a read of ReadLimit bytes
    kOpWait = 4,    // Int(0, 400) poll timeouts (see Wait), then a read of ReadLimit bytes
    kOpDrain = 5,   // reads of ReadLimit bytes until the host's bytes are all read
    kOpLast = kOpDrain,
};
constexpr uint32_t kShortRead = 80;     // ReadLimit: Bool short, then Int(1, 80 or the buffer size)
constexpr uint32_t kMaxElapsed = 60;    // each poll timeout: Int(0, 60) ms
constexpr uint32_t kMaxPolls = 400;
constexpr size_t kMaxStream = kReceiveBufferSize + 2 * kMaxFrameSize;  // host bytes per input, for speed

struct ModelEvent {
    StartupNote startup = StartupNote::None;
    uint8_t slidByte = 0;
    SyncNote sync = SyncNote::None;
    FrameKind frame = FrameKind::None;
    uint16_t header = 0;
    bool wasOpen = false;
    bool deliver = false;
    size_t payloadAt = 0;  // Data: where its payload lies in Model::payloads
    uint32_t length = 0;
    bool passThrough = false;
    bool Empty() const {
        return startup == StartupNote::None && sync == SyncNote::None && frame == FrameKind::None;
    }
};

// The wire format taken literally, one byte at a time, with the poll interval
// and both budgets.
struct Model {
    explicit Model(const FrameReaderTiming& t)
        : timing(t), poll(t.pollIdleMs), frameLeft(t.frameTimeoutMs), dataLeft(t.dataConnectionTimeoutMs) {
        frame.reserve(kMaxFrameSize);
    }

    FrameReaderTiming timing;
    std::vector<unsigned char> frame;
    std::vector<unsigned char> payloads;  // of the frames dispatched since the caller last cleared it
    size_t want = 2;
    bool sync = false;
    bool open = false;
    bool startup = true;
    uint32_t poll;
    uint32_t idle = 0;
    int64_t frameLeft;
    int64_t dataLeft;

    // A read completed (also with no byte), or a cancelled read returned bytes.
    void Arrival() {
        poll = timing.pollBusyMs;
        idle = 0;
    }

    // Every byte is an arrival of its own.
    ModelEvent Byte(unsigned char b) {
        ModelEvent ev;
        Arrival();
        if (sync) {
            if (b == kSyncByte) {
                ev.sync = SyncNote::ByteSkipped;
            } else {
                sync = false;
                frame.assign(1, b);
                want = 2;
                ev.sync = SyncNote::Left;
            }
            return ev;
        }
        frame.push_back(b);
        if (frame.size() == 2) {
            uint16_t h = static_cast<uint16_t>(frame[0] | frame[1] << 8);
            if (startup) {
                if (h == GXCHANNEL_TYPE_OPEN) {
                    ev.startup = StartupNote::OpenInStartup;
                    startup = false;
                } else if (h == GXCHANNEL_TYPE_SYNC) {
                    ev.startup = StartupNote::SyncInStartup;
                } else {
                    ev.startup = StartupNote::ByteSlid;
                    ev.slidByte = frame[1];
                    frame.erase(frame.begin());
                    return ev;  // the byte that slides is no traffic
                }
            }
            want = IsControlCode(h) ? 2 : 2 + h;
        }
        dataLeft = timing.dataConnectionTimeoutMs;
        if (frame.size() >= 2 && frame.size() == want) Dispatch(ev);
        return ev;
    }

    void Dispatch(ModelEvent& ev) {
        uint16_t h = static_cast<uint16_t>(frame[0] | frame[1] << 8);
        ev.header = h;
        ev.wasOpen = open;
        if (frame.size() == 2 && IsControlCode(h)) {
            if (h == GXCHANNEL_TYPE_OPEN) {
                ev.frame = FrameKind::Open;
                open = true;
            } else if (h == GXCHANNEL_TYPE_CLOSE) {
                ev.frame = FrameKind::Close;
                open = false;
                poll = timing.pollIdleMs;
            } else if (h == GXCHANNEL_TYPE_SYNC) {
                ev.frame = FrameKind::Sync;
                open = false;
                poll = timing.pollIdleMs;
                sync = true;
            } else {
                ev.frame = FrameKind::OtherControl;
            }
        } else {
            ev.frame = FrameKind::Data;
            ev.deliver = open;
            ev.payloadAt = payloads.size();
            ev.length = static_cast<uint32_t>(frame.size() - 2);
            payloads.insert(payloads.end(), frame.begin() + 2, frame.end());
        }
        ev.passThrough = open;
        frame.clear();
        want = 2;
    }

    void Drop() {
        frame.clear();
        want = 2;
        sync = false;
    }

    PollAction Poll(uint32_t elapsed) {
        if (sync || !frame.empty()) {
            frameLeft -= elapsed;
            if (frameLeft < 0) {
                Drop();
                dataLeft = timing.dataConnectionTimeoutMs;
                return PollAction::FrameTimeout;
            }
        }
        if (!open) {
            poll = timing.pollIdleMs;
            return PollAction::WaitAgain;
        }
        dataLeft -= elapsed;
        if (dataLeft < 0) {
            Drop();
            open = false;
            dataLeft = timing.dataConnectionTimeoutMs;
            return PollAction::DataConnectionTimeout;
        }
        return PollAction::Transfer;
    }

    void Transfer(TransferResult r) {
        if (r == TransferResult::Sent) {
            poll = timing.pollBusyMs;
            dataLeft = timing.dataConnectionTimeoutMs;
            idle = 0;
        } else if (r == TransferResult::Nothing) {
            if (idle > timing.idlePollsBeforeSlowdown) poll = timing.pollIdleMs;
            ++idle;
        }
    }
};

template <class In>
FrameReaderTiming TimingFrom(In& in) {
    FrameReaderTiming t;
    t.frameTimeoutMs = in.Int(0, 400);
    t.dataConnectionTimeoutMs = in.Int(0, 4000);
    t.pollBusyMs = 1;
    t.pollIdleMs = in.Int(1, 50);
    t.idlePollsBeforeSlowdown = in.Int(0, 20);
    return t;
}

template <class In>
class Harness {
public:
    explicit Harness(In& in) : m_In(in), m_Timing(TimingFrom(in)), m_Reader(m_Timing), m_Model(m_Timing) {
        m_Model.startup = m_bStartup = m_In.Bool();
    }

    void Run() {
        if (!m_Reader.Allocate()) return;
        CheckState();
        while (m_In.More()) {
            uint32_t op = m_In.Int(0, kOpLast);
            if (op <= kOpFrame && m_nWritten > kMaxStream) op = kOpDrain;
            switch (op) {
            case kOpWrite: {
                std::vector<unsigned char> b = m_In.Bytes(m_In.Int(1, 64));
                Write(b.begin(), b.end());
                break;
            }
            case kOpRun: {
                uint32_t n = m_In.Int(1, m_In.Bool() ? 300 : 33000);
                std::vector<unsigned char> b(n, static_cast<unsigned char>(m_In.Int(0, 255)));
                Write(b.begin(), b.end());
                break;
            }
            case kOpFrame: {
                uint16_t h = static_cast<uint16_t>(m_In.Int(0, 65535));
                if (!IsControlCode(h) && m_In.Bool()) h &= 0xFF;
                std::vector<unsigned char> b{static_cast<unsigned char>(h), static_cast<unsigned char>(h >> 8)};
                if (!IsControlCode(h)) {
                    unsigned char fill = static_cast<unsigned char>(m_In.Int(0, 255));
                    for (uint16_t i = 0; i < h; ++i) b.push_back(static_cast<unsigned char>(fill + i));
                }
                Write(b.begin(), b.end());
                break;
            }
            case kOpRead:
                Read(ReadLimit());
                break;
            case kOpWait:
                Wait(m_In.Int(0, kMaxPolls));
                break;
            case kOpDrain:
                while (!m_Pipe.empty() && m_In.More()) Read(ReadLimit());
                break;
            }
        }
        while (!m_Pipe.empty()) Read(kReceiveBufferSize);
    }

    size_t Frames() const { return m_nFrames; }
    const std::vector<uint32_t>& Reads() const { return m_Reads; }  // bytes each read returned

private:
    template <class It>
    void Write(It first, It last) {
        m_Pipe.insert(m_Pipe.end(), first, last);
        m_nWritten += static_cast<size_t>(last - first);
    }

    uint32_t ReadLimit() { return m_In.Bool() ? m_In.Int(1, kShortRead) : m_In.Int(1, kReceiveBufferSize); }

    // Up to `limit` bytes of the pipe (none when it is empty: a read that
    // completes with 0 bytes).
    void Read(uint32_t limit) {
        uint32_t n = std::min<uint32_t>({m_Reader.ReadSize(), limit, static_cast<uint32_t>(m_Pipe.size())});
        m_Scratch.assign(m_Pipe.begin(), m_Pipe.begin() + n);
        m_Pipe.erase(m_Pipe.begin(), m_Pipe.begin() + n);
        std::copy(m_Scratch.begin(), m_Scratch.end(), m_Reader.ReadPosition());
        m_Reader.OnBytesArrived(n);
        m_Reads.push_back(n);
        m_Model.Arrival();
        Take();
    }

    // A read goes pending and times out `polls` times.
    void Wait(uint32_t polls) {
        m_Reader.OnReadPending();
        m_Model.frameLeft = m_Timing.frameTimeoutMs;
        unsigned char* readAt = m_Reader.ReadPosition();
        const uint32_t readSize = m_Reader.ReadSize();
        for (uint32_t i = 0; i < polls; ++i) {
            uint32_t elapsed = m_In.Int(0, kMaxElapsed);
            PollAction want = m_Model.Poll(elapsed);
            PollAction got = m_Reader.OnPollTimeout(elapsed);
            HARNESS_CHECK(got == want);
            if (got == PollAction::Transfer) {
                TransferResult r = static_cast<TransferResult>(m_In.Int(0, 2));
                m_Reader.OnTransferResult(r);
                m_Model.Transfer(r);
            }
            if (got == PollAction::FrameTimeout || got == PollAction::DataConnectionTimeout) {
                // The cancelled read may still have taken bytes from the pipe.
                uint32_t n = std::min<uint32_t>({m_In.Int(0, kReceiveBufferSize), readSize,
                                                 static_cast<uint32_t>(m_Pipe.size())});
                m_Scratch.assign(m_Pipe.begin(), m_Pipe.begin() + n);
                m_Pipe.erase(m_Pipe.begin(), m_Pipe.begin() + n);
                std::copy(m_Scratch.begin(), m_Scratch.end(), readAt);
                m_Reader.OnCancelledRead(n);
                m_Reads.push_back(n);
                if (n) m_Model.Arrival();
                Take();
                return;
            }
            CheckState();
        }
        // The read completes after all: the bytes it returns arrive as usual.
        Read(ReadLimit());
    }

    // The bytes in m_Scratch have arrived: the reader hands out its
    // happenings, the model takes the same bytes one at a time, and both
    // must agree. A run of skipped bytes is as many skips of the model, and
    // no shorter than the run in the buffer.
    void Take() {
        size_t at = 0;
        bool skipBefore = false;
        FrameEvent ev;
        while (m_Reader.Next(m_bStartup, &ev)) {
            if (ev.sync == SyncNote::ByteSkipped) {
                HARNESS_CHECK(!skipBefore && ev.skipped >= 1 && ev.startup == StartupNote::None);
                for (uint32_t i = 0; i < ev.skipped; ++i) HARNESS_CHECK(ModelNext(&at).sync == SyncNote::ByteSkipped);
                HARNESS_CHECK(ev.frame == FrameKind::None);
            } else {
                Compare(ev, ModelNext(&at));
            }
            skipBefore = ev.sync == SyncNote::ByteSkipped;
            if (ev.startup == StartupNote::OpenInStartup) m_bStartup = false;
        }
        // The rest of the arrival is the start of a frame: nothing happens.
        while (at < m_Scratch.size()) HARNESS_CHECK(m_Model.Byte(m_Scratch[at++]).Empty());
        CheckState();
    }

    // The model's next happening among the arrival's bytes from *pAt on.
    ModelEvent ModelNext(size_t* pAt) {
        m_Model.payloads.clear();
        while (*pAt < m_Scratch.size()) {
            ModelEvent ev = m_Model.Byte(m_Scratch[(*pAt)++]);
            if (!ev.Empty()) return ev;
        }
        HARNESS_CHECK(!"the reader reports a happening the model does not have");
        return ModelEvent();
    }

    void Compare(const FrameEvent& ev, const ModelEvent& want) {
        HARNESS_CHECK(ev.startup == want.startup);
        if (ev.startup == StartupNote::ByteSlid) HARNESS_CHECK(ev.slidByte == want.slidByte);
        HARNESS_CHECK(ev.sync == want.sync);
        HARNESS_CHECK(ev.frame == want.frame);
        if (ev.frame != FrameKind::None) {
            HARNESS_CHECK(ev.header == want.header);
            HARNESS_CHECK(ev.wasOpen == want.wasOpen);
            HARNESS_CHECK(ev.passThrough == want.passThrough);
        }
        if (ev.frame == FrameKind::Data) {
            HARNESS_CHECK(ev.deliver == want.deliver);
            HARNESS_CHECK(ev.length <= kMaxFramePayload);
            HARNESS_CHECK(ev.payload >= m_Reader.Buffer() + kFrameHeaderSize);
            HARNESS_CHECK(ev.payload + ev.length <= m_Reader.Buffer() + kReceiveBufferSize);
            HARNESS_CHECK(ev.length == want.length);
            HARNESS_CHECK(std::equal(ev.payload, ev.payload + ev.length, m_Model.payloads.begin() + want.payloadAt));
            ++m_nFrames;
        }
    }

    void CheckState() {
        const size_t held = m_Model.sync ? 0 : m_Model.frame.size();
        HARNESS_CHECK(m_Reader.Held() == held);
        HARNESS_CHECK(std::equal(m_Model.frame.begin(), m_Model.frame.begin() + held, m_Reader.HeldBytes()));
        HARNESS_CHECK(m_Reader.Wanted() == (m_Model.sync ? 1 : m_Model.frame.size() >= 2 ? m_Model.want : 2));
        HARNESS_CHECK(m_Reader.InSync() == m_Model.sync);
        HARNESS_CHECK(m_Reader.IsChannelOpen() == m_Model.open);
        HARNESS_CHECK(m_bStartup == m_Model.startup);
        HARNESS_CHECK(m_Reader.PollInterval() == m_Model.poll);
        HARNESS_CHECK(m_Reader.IdleCount() == m_Model.idle);
        HARNESS_CHECK(m_Reader.FrameTimeoutLeft() == m_Model.frameLeft);
        HARNESS_CHECK(m_Reader.DataConnectionTimeoutLeft() == m_Model.dataLeft);
        HARNESS_CHECK(m_Reader.ReadSize() >= kMinReadSize);
        HARNESS_CHECK(m_Reader.ReadPosition() + m_Reader.ReadSize() == m_Reader.Buffer() + kReceiveBufferSize);
    }

    In& m_In;
    FrameReaderTiming m_Timing;
    CFrameReader m_Reader;
    Model m_Model;
    bool m_bStartup = true;
    std::deque<unsigned char> m_Pipe;  // written by the host, not read yet
    std::vector<unsigned char> m_Scratch;
    std::vector<uint32_t> m_Reads;
    size_t m_nWritten = 0;
    size_t m_nFrames = 0;
};

}  // namespace harness
