// libFuzzer target: arbitrary host byte streams, split at arbitrary points,
// interleaved with poll timeouts, transfer results and cancelled reads that
// still return bytes. CFrameReader is checked against a reference model that
// takes the stream one byte at a time: the same frames, whole and in order,
// the same control codes, startup and sync happenings, reads that never cross a frame boundary
// and never leave the 32769-byte buffer (AddressSanitizer guards the heap
// buffer itself).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "bridge/FrameReader.h"

namespace {

#define CHECK(cond)                                                                     \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                               \
        }                                                                               \
    } while (0)

struct ModelEvent {
    StartupNote startup = StartupNote::None;
    uint8_t slidByte = 0;
    SyncNote sync = SyncNote::None;
    FrameKind frame = FrameKind::None;
    uint16_t header = 0;
    bool wasOpen = false;
    bool deliver = false;
    std::vector<unsigned char> payload;
    bool passThrough = false;
    bool Empty() const {
        return startup == StartupNote::None && sync == SyncNote::None && frame == FrameKind::None;
    }
};

// The wire format taken literally, one byte at a time.
struct Model {
    std::vector<unsigned char> frame;
    size_t want = 2;
    bool sync = false;
    bool open = false;
    bool startup = true;
    int64_t frameLeft = 0;
    int64_t dataLeft = 0;

    ModelEvent Byte(unsigned char b) {
        ModelEvent ev;
        if (sync) {
            if (b == 0x80) {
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
                    return ev;
                }
            }
            want = (h & 0x8000) ? 2 : 2 + h;
        }
        if (frame.size() >= 2 && frame.size() == want) Dispatch(ev);
        return ev;
    }

    void Dispatch(ModelEvent& ev) {
        uint16_t h = static_cast<uint16_t>(frame[0] | frame[1] << 8);
        ev.header = h;
        ev.wasOpen = open;
        if (frame.size() == 2 && (h & 0x8000)) {
            if (h == GXCHANNEL_TYPE_OPEN) {
                ev.frame = FrameKind::Open;
                open = true;
            } else if (h == GXCHANNEL_TYPE_CLOSE) {
                ev.frame = FrameKind::Close;
                open = false;
            } else if (h == GXCHANNEL_TYPE_SYNC) {
                ev.frame = FrameKind::Sync;
                open = false;
                sync = true;
            } else {
                ev.frame = FrameKind::OtherControl;
            }
        } else {
            ev.frame = FrameKind::Data;
            ev.deliver = open;
            ev.payload.assign(frame.begin() + 2, frame.end());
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
};

struct Harness {
    static FrameReaderTiming TimingFrom(FuzzedDataProvider& in) {
        FrameReaderTiming t;
        t.frameTimeoutMs = in.ConsumeIntegralInRange<uint32_t>(0, 400);
        t.dataConnectionTimeoutMs = in.ConsumeIntegralInRange<uint32_t>(0, 4000);
        t.pollBusyMs = 1;
        t.pollIdleMs = in.ConsumeIntegralInRange<uint32_t>(1, 50);
        t.idlePollsBeforeSlowdown = in.ConsumeIntegralInRange<uint32_t>(0, 20);
        return t;
    }

    explicit Harness(FuzzedDataProvider& in) : fdp(in), timing(TimingFrom(in)), reader(timing) {
        model.startup = startup = fdp.ConsumeBool();
        model.frameLeft = timing.frameTimeoutMs;
        model.dataLeft = timing.dataConnectionTimeoutMs;
    }

    void CheckState() {
        CHECK(reader.Held() == (model.sync ? 0 : model.frame.size()));
        CHECK(reader.InSync() == model.sync);
        CHECK(reader.IsChannelOpen() == model.open);
        CHECK(startup == model.startup);
        CHECK(reader.ReadSize() >= 1);
        CHECK(reader.Wanted() <= kReceiveBufferSize);
        CHECK(reader.ReadPosition() + reader.ReadSize() <= reader.Buffer() + kReceiveBufferSize);
        CHECK(reader.PollInterval() == timing.pollBusyMs || reader.PollInterval() == timing.pollIdleMs);
    }

    // The unit took `count` bytes in one arrival: the model takes the same
    // bytes one at a time. Only the last byte may have an outcome: a read
    // never reaches past the current frame.
    void Compare(const FrameEvent& ev, const unsigned char* bytes, uint32_t count) {
        bool syncBefore = model.sync;
        ModelEvent want;
        for (uint32_t i = 0; i < count; ++i) {
            want = model.Byte(bytes[i]);
            if (i + 1 < count) CHECK(want.Empty());
        }
        if (ev.startup == StartupNote::OpenInStartup) startup = false;
        CHECK(ev.startup == want.startup);
        if (ev.startup == StartupNote::ByteSlid) CHECK(ev.slidByte == want.slidByte);
        CHECK(ev.sync == want.sync);
        CHECK(ev.frame == want.frame);
        if (ev.frame != FrameKind::None) {
            CHECK(ev.header == want.header);
            CHECK(ev.wasOpen == want.wasOpen);
            CHECK(ev.passThrough == want.passThrough);
        }
        if (ev.frame == FrameKind::Data) {
            CHECK(ev.deliver == want.deliver);
            CHECK(ev.length <= kMaxFramePayload);
            CHECK(ev.payload == reader.Buffer() + kFrameHeaderSize);
            CHECK(ev.length == want.payload.size());
            CHECK(std::equal(want.payload.begin(), want.payload.end(), ev.payload));
            ++frames;
        }
        if (count && !syncBefore && ev.startup != StartupNote::ByteSlid) model.dataLeft = timing.dataConnectionTimeoutMs;
        CheckState();
    }

    // What a completed read returns: up to `limit` bytes of the pipe.
    void Read(uint32_t limit) {
        if (reader.HasCarried()) {
            uint32_t before = reader.Carried();
            FrameEvent ev = reader.TakeCarried(startup);
            uint32_t took = before - reader.Carried();
            CHECK(took >= 1);
            scratch.assign(carried.begin(), carried.begin() + took);
            carried.erase(carried.begin(), carried.begin() + took);
            Compare(ev, scratch.data(), took);
            return;
        }
        uint32_t n = std::min<uint32_t>({reader.ReadSize(), limit, static_cast<uint32_t>(pipe.size())});
        unsigned char* at = reader.ReadPosition();
        std::copy(pipe.begin(), pipe.begin() + n, at);
        pipe.erase(pipe.begin(), pipe.begin() + n);
        scratch.assign(at, at + n);  // the arrival may move bytes within the buffer
        FrameEvent ev = reader.OnBytesArrived(n, startup);
        Compare(ev, scratch.data(), n);
    }

    // A read goes pending and times out `polls` times.
    void Wait(int polls) {
        if (reader.HasCarried()) return;  // the loop takes carried bytes before reading
        reader.OnReadPending();
        model.frameLeft = timing.frameTimeoutMs;
        unsigned char* readAt = reader.ReadPosition();
        uint32_t readSize = reader.ReadSize();
        for (int i = 0; i < polls; ++i) {
            uint32_t elapsed = fdp.ConsumeIntegralInRange<uint32_t>(0, 60);
            PollAction want = PollAction::Transfer;
            if (model.sync || !model.frame.empty()) model.frameLeft -= elapsed;
            if ((model.sync || !model.frame.empty()) && model.frameLeft < 0) {
                want = PollAction::FrameTimeout;
            } else if (!model.open) {
                want = PollAction::WaitAgain;
            } else if ((model.dataLeft -= elapsed) < 0) {
                want = PollAction::DataConnectionTimeout;
            }
            PollAction got = reader.OnPollTimeout(elapsed);
            CHECK(got == want);
            if (got == PollAction::WaitAgain) CHECK(reader.PollInterval() == timing.pollIdleMs);
            if (got == PollAction::Transfer) {
                TransferResult r = static_cast<TransferResult>(fdp.ConsumeIntegralInRange<int>(0, 2));
                reader.OnTransferResult(r);
                if (r == TransferResult::Sent) model.dataLeft = timing.dataConnectionTimeoutMs;
            }
            if (got == PollAction::FrameTimeout || got == PollAction::DataConnectionTimeout) {
                model.Drop();
                if (got == PollAction::DataConnectionTimeout) model.open = false;
                model.dataLeft = timing.dataConnectionTimeoutMs;
                // The cancelled read may still have taken bytes from the pipe.
                uint32_t n = std::min<uint32_t>(fdp.ConsumeIntegralInRange<uint32_t>(0, readSize),
                                                static_cast<uint32_t>(pipe.size()));
                std::copy(pipe.begin(), pipe.begin() + n, readAt);
                carried.insert(carried.end(), pipe.begin(), pipe.begin() + n);
                pipe.erase(pipe.begin(), pipe.begin() + n);
                reader.OnCancelledRead(n);
                CHECK(reader.Carried() == n);
                CheckState();
                return;
            }
            CheckState();
        }
        // The read completes after all: the bytes it returns arrive as usual.
        Read(fdp.ConsumeIntegralInRange<uint32_t>(1, 70000));
    }

    void Run() {
        if (!reader.Allocate()) return;
        CheckState();
        while (fdp.remaining_bytes() > 0) {
            int op = fdp.ConsumeIntegralInRange<int>(0, 5);
            if (op <= 2 && written > kMaxStream) op = 5;
            switch (op) {
            case 0: {  // raw bytes from the host
                std::vector<unsigned char> b = fdp.ConsumeBytes<unsigned char>(fdp.ConsumeIntegralInRange(1, 64));
                pipe.insert(pipe.end(), b.begin(), b.end());
                written += b.size();
                break;
            }
            case 1: {  // a run of one byte value, mostly short
                size_t n = fdp.ConsumeIntegralInRange<size_t>(1, fdp.ConsumeBool() ? 300 : 33000);
                pipe.insert(pipe.end(), n, fdp.ConsumeIntegral<unsigned char>());
                written += n;
                break;
            }
            case 2: {  // a well-formed frame (mostly short) or control code
                uint16_t h = fdp.ConsumeIntegral<uint16_t>();
                if (!(h & 0x8000) && fdp.ConsumeBool()) h &= 0xFF;
                pipe.push_back(static_cast<unsigned char>(h));
                pipe.push_back(static_cast<unsigned char>(h >> 8));
                if (!(h & 0x8000)) {
                    unsigned char fill = fdp.ConsumeIntegral<unsigned char>();
                    for (uint16_t i = 0; i < h; ++i) pipe.push_back(static_cast<unsigned char>(fill + i));
                }
                written += 2u + ((h & 0x8000) ? 0u : h);
                break;
            }
            case 3:
                Read(fdp.ConsumeIntegralInRange<uint32_t>(1, 70000));
                break;
            case 4:
                Wait(fdp.ConsumeIntegralInRange(0, 400));
                break;
            case 5:  // drain all the host has written, in reads of arbitrary size
                while ((!pipe.empty() || reader.HasCarried()) && fdp.remaining_bytes() > 0)
                    Read(fdp.ConsumeIntegralInRange<uint32_t>(1, 70000));
                break;
            }
        }
        while (!pipe.empty() || reader.HasCarried()) Read(70000);
    }

    FuzzedDataProvider& fdp;
    FrameReaderTiming timing;
    CFrameReader reader;
    Model model;
    bool startup = true;
    std::deque<unsigned char> pipe;     // written by the host, not read yet
    std::deque<unsigned char> carried;  // returned by a cancelled read, not taken yet
    std::vector<unsigned char> scratch;
    size_t written = 0;  // host bytes of this input, kept bounded for speed
    static constexpr size_t kMaxStream = 96 * 1024;
    size_t frames = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    Harness h(fdp);
    h.Run();
    return 0;
}
