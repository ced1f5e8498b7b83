// Frame assembly, startup mode, synchronisation and the nominal-time budgets
// of CFrameReader, natively under AddressSanitizer and UBSan. Streams are
// fed in reads of many sizes: the outcome must not depend on where reads end.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bridge/FrameReader.h"
#include "tests/native/Frames.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string Hex(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02x", v & 0xFF);
    return b;
}

// One line per happening, in the order the connection loop acts on them.
void Describe(const FrameEvent& ev, std::vector<std::string>& out, std::vector<Bytes>& payloads) {
    switch (ev.startup) {
    case StartupNote::ByteSlid: out.push_back("slid " + Hex(ev.slidByte)); break;
    case StartupNote::OpenInStartup: out.push_back("open in startup"); break;
    case StartupNote::SyncInStartup: out.push_back("sync in startup"); break;
    case StartupNote::None: break;
    }
    switch (ev.sync) {
    case SyncNote::ByteSkipped:
        for (uint32_t i = 0; i < ev.skipped; ++i) out.push_back("skip");  // one line per byte, however read
        break;
    case SyncNote::Left: out.push_back("sync left"); break;
    case SyncNote::None: break;
    }
    std::string open = ev.wasOpen ? " (was open)" : "";
    switch (ev.frame) {
    case FrameKind::Open: out.push_back("OPEN" + open); break;
    case FrameKind::Close: out.push_back("CLOSE" + open); break;
    case FrameKind::Sync: out.push_back("SYNC" + open); break;
    case FrameKind::OtherControl: out.push_back("control " + Hex(ev.header >> 8) + Hex(ev.header)); break;
    case FrameKind::Data:
        out.push_back("data " + std::to_string(ev.length) + (ev.deliver ? " sent" : " dropped"));
        payloads.emplace_back(ev.payload, ev.payload + ev.length);
        break;
    case FrameKind::None: break;
    }
}

struct Outcome {
    std::vector<std::string> trace;
    std::vector<Bytes> payloads;
    bool startup;
};

// Takes every happening in the buffer, as the connection loop does before
// its next read. The caller's startup mode is kept in `run`, as the loop
// keeps the process-wide flag.
void Drain(CFrameReader& r, Outcome& run) {
    FrameEvent ev;
    while (r.Next(run.startup, &ev)) {
        if (ev.frame == FrameKind::Data) {
            EXPECT_GE(ev.payload, r.Buffer() + kFrameHeaderSize);
            EXPECT_LE(ev.payload + ev.length, r.Buffer() + kReceiveBufferSize);
        }
        if (ev.startup == StartupNote::OpenInStartup) run.startup = false;
        Describe(ev, run.trace, run.payloads);
    }
}

// Feeds a stream the way the connection loop reads it: each read asks for
// ReadSize() bytes, all the room in the buffer; it gets what the host has
// written, but ends at the next offset of `ends` (then at `piece` bytes
// apart; 0: it gets all it asks for).
Outcome FeedReads(CFrameReader& r, const Bytes& stream, bool startup, const std::vector<size_t>& ends,
                  size_t piece = 0) {
    Outcome run{{}, {}, startup};
    size_t pos = 0, next = 0;
    Drain(r, run);
    while (pos < stream.size()) {
        uint32_t n = r.ReadSize();
        EXPECT_GE(n, kMinReadSize);
        EXPECT_EQ(r.ReadPosition() + n, r.Buffer() + kReceiveBufferSize);
        while (next < ends.size() && ends[next] <= pos) ++next;
        size_t end = next < ends.size() ? ends[next] : piece ? pos + piece : stream.size();
        if (end > stream.size()) end = stream.size();
        if (n > end - pos) n = static_cast<uint32_t>(end - pos);
        std::copy(stream.begin() + pos, stream.begin() + pos + n, r.ReadPosition());
        pos += n;
        r.OnBytesArrived(n);
        Drain(r, run);
    }
    return run;
}

Outcome Feed(CFrameReader& r, const Bytes& stream, bool startup, size_t piece) {
    return FeedReads(r, stream, startup, {}, piece);
}

using nativetest::Cat;
using nativetest::Frame;

using nativetest::kClose;
using nativetest::kOpen;
using nativetest::kSync;

struct StreamCase {
    const char* name;
    bool startup;
    Bytes stream;
    std::vector<std::string> trace;
    bool openAfter;
    bool startupAfter;
};

std::vector<StreamCase> StreamCases() {
    Bytes big(kMaxFramePayload);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7 + 3);
    return {
        {"StartupSlidesUntilOpen", true, Cat({nativetest::Header(5), kOpen}),
         {"slid 00", "slid 01", "open in startup", "OPEN"}, true, false},
        {"StartupIgnoresDataAndClose", true, Cat({Frame({0x41}), kClose, kOpen, Frame({0x42})}),
         {"slid 00", "slid 41", "slid 02", "slid 80", "slid 01", "open in startup", "OPEN", "data 1 sent"}, true,
         false},
        {"SyncInStartupKeepsStartup", true, Cat({kSync, Bytes(2, kSyncByte), nativetest::Header(5)}),
         {"sync in startup", "SYNC", "skip", "skip", "sync left", "slid 00"}, false, true},
        {"SyncSkipsThenOpens", false, Cat({kOpen, kSync, Bytes(4, kSyncByte), kOpen}),
         {"OPEN", "SYNC (was open)", "skip", "skip", "skip", "skip", "sync left", "OPEN"}, true, false},
        {"SyncWhileClosed", false, Cat({kSync, kOpen}), {"SYNC", "sync left", "OPEN"}, true, false},
        // A data header for length 128 (80 00) loses its first byte after a SYNC.
        {"SyncEatsFirstByteOfLength128Header", false, Cat({kSync, {0x80, 0x00, 0x00}}),
         {"SYNC", "skip", "sync left", "data 0 dropped"}, false, false},
        {"CloseWhileClosed", false, kClose, {"CLOSE"}, false, false},
        {"SecondOpen", false, Cat({kOpen, kOpen}), {"OPEN", "OPEN (was open)"}, true, false},
        {"EmptyFrameOpenAndClosed", false, Cat({Frame({}), kOpen, Frame({}), kClose}),
         {"data 0 dropped", "OPEN", "data 0 sent", "CLOSE (was open)"}, false, false},
        {"DataWhileClosedIsReadWhole", false, Cat({Frame({0x02, 0x80, 0x01, 0x80}), kOpen}),
         {"data 4 dropped", "OPEN"}, true, false},
        {"UnknownControlCodes", false, Cat({kOpen, {0x03, 0x80, 0x00, 0x80, 0xFF, 0xFF}, Frame({0x7A})}),
         {"OPEN", "control 8003", "control 8000", "control ffff", "data 1 sent"}, true, false},
        {"LargestFrameWhole", false, Cat({kOpen, Frame(big)}), {"OPEN", "data 32767 sent"}, true, false},
        {"SyncFillerThenFrames", false, Cat({kOpen, kSync, Bytes(5, kSyncByte), kOpen, Frame({0x80, 0x80}), kClose}),
         {"OPEN", "SYNC (was open)", "skip", "skip", "skip", "skip", "skip", "sync left", "OPEN", "data 2 sent",
          "CLOSE (was open)"},
         false, false},
        {"SmallFramesAroundTheLargest", false,
         Cat({kOpen, Frame({0x01}), Frame({}), Frame(big), Frame({0x02, 0x03}), nativetest::Header(kControlFlag | 4)}),
         {"OPEN", "data 1 sent", "data 0 sent", "data 32767 sent", "data 2 sent", "control 8004"}, true, false},
    };
}

class StreamTable : public ::testing::TestWithParam<size_t> {};

TEST_P(StreamTable, SameOutcomeForEverySplitOfTheStream) {
    for (const StreamCase& c : StreamCases()) {
        SCOPED_TRACE(c.name);
        CFrameReader r;
        ASSERT_TRUE(r.Allocate());
        Outcome run = Feed(r, c.stream, c.startup, GetParam());
        EXPECT_EQ(run.trace, c.trace);
        EXPECT_EQ(r.IsChannelOpen(), c.openAfter);
        EXPECT_EQ(run.startup, c.startupAfter);
    }
}

// 0: every read gets all it asks for (the whole stream in one read); 1: the
// host's bytes arrive one at a time.
INSTANTIATE_TEST_SUITE_P(Pieces, StreamTable,
                         ::testing::Values(size_t(0), size_t(1), size_t(2), size_t(3), size_t(5), size_t(4096)));

// Offsets where a read is made to end: all of them in a short stream, else
// those near its ends and near every frame's header, and a spread between.
std::vector<size_t> CutPoints(const Bytes& stream) {
    std::vector<size_t> cuts;
    for (size_t p = 1; p < stream.size(); ++p)
        if (stream.size() <= 64 || p < 40 || stream.size() - p < 40 || p % 997 == 0) cuts.push_back(p);
    return cuts;
}

// One read ends anywhere, in a header, between header and payload, inside a
// payload, between frames; the rest comes in a read of its own. Then two
// reads end anywhere in the short streams.
TEST(FrameReader, SameOutcomeWhereverReadsEnd) {
    for (const StreamCase& c : StreamCases()) {
        SCOPED_TRACE(c.name);
        std::vector<size_t> cuts = CutPoints(c.stream);
        for (size_t i = 0; i < cuts.size(); ++i) {
            for (size_t j = i; j < cuts.size() && (j == i || c.stream.size() <= 64); ++j) {
                SCOPED_TRACE("reads end at " + std::to_string(cuts[i]) + " and " + std::to_string(cuts[j]));
                CFrameReader r;
                ASSERT_TRUE(r.Allocate());
                Outcome run = FeedReads(r, c.stream, c.startup, {cuts[i], cuts[j]});
                ASSERT_EQ(run.trace, c.trace);
                ASSERT_EQ(r.IsChannelOpen(), c.openAfter);
                ASSERT_EQ(run.startup, c.startupAfter);
            }
        }
    }
}

TEST(FrameReader, PayloadPointsIntoTheBufferAndHoldsTheBytes) {
    Bytes big(kMaxFramePayload);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i ^ (i >> 8));
    Bytes small{1, 2, 3, 0x80, 0x01};
    CFrameReader r;
    ASSERT_TRUE(r.Allocate());
    Outcome run = Feed(r, Cat({kOpen, Frame(big), Frame(small), Frame({})}), false, 1000);
    ASSERT_EQ(run.payloads.size(), 3u);
    EXPECT_EQ(run.payloads[0], big);
    EXPECT_EQ(run.payloads[1], small);
    EXPECT_TRUE(run.payloads[2].empty());
}

// Each read asks for all the room behind what the buffer holds; what is left
// after the complete frames is the start of the next one, moved to the front.
TEST(FrameReader, ReadsAskForAllTheRoomAndOnlyTheTailIsKept) {
    CFrameReader r;
    ASSERT_TRUE(r.Allocate());
    EXPECT_EQ(r.ReadPosition(), r.Buffer());
    EXPECT_EQ(r.ReadSize(), kReceiveBufferSize);
    Bytes read = Cat({kOpen, Frame({0x0A, 0x0B}), Frame({}), {0x10, 0x00, 0xC1, 0xC2, 0xC3}});
    std::copy(read.begin(), read.end(), r.ReadPosition());
    r.OnBytesArrived(static_cast<uint32_t>(read.size()));
    Outcome run{{}, {}, false};
    Drain(r, run);
    EXPECT_EQ(run.trace, (std::vector<std::string>{"OPEN", "data 2 sent", "data 0 sent"}));
    EXPECT_EQ(r.Held(), 5u);
    EXPECT_EQ(r.Wanted(), 2u + 16u);
    EXPECT_EQ(r.HeldBytes(), r.Buffer());
    EXPECT_EQ(Bytes(r.Buffer(), r.Buffer() + 5), (Bytes{0x10, 0x00, 0xC1, 0xC2, 0xC3}));
    EXPECT_EQ(r.ReadPosition(), r.Buffer() + 5);
    EXPECT_EQ(r.ReadSize(), kReceiveBufferSize - 5);
    // A count beyond what was asked for is cut to the room.
    Bytes rest(kReceiveBufferSize - 5, 0x00);
    std::copy(rest.begin(), rest.end(), r.ReadPosition());
    r.OnBytesArrived(kReceiveBufferSize);
    Drain(r, run);
    // 13 payload bytes completed the frame; the rest were empty frames.
    ASSERT_GE(run.payloads.size(), 3u);
    EXPECT_EQ(run.payloads[2], Cat({{0xC1, 0xC2, 0xC3}, Bytes(13, 0x00)}));
    EXPECT_EQ(run.payloads.size(), 3u + (kReceiveBufferSize - 5 - 13) / 2);
    EXPECT_EQ(r.Held(), (kReceiveBufferSize - 5 - 13) % 2);
}

// A buffer full of small frames that ends inside the header of the largest
// frame: the tail moves to the front and the frame is assembled whole.
TEST(FrameReader, LargestFrameBehindAFullBufferOfSmallOnes) {
    Bytes big(kMaxFramePayload);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 11 + (i >> 9));
    for (uint32_t inHeader = 0; inHeader <= kFrameHeaderSize; ++inHeader) {
        SCOPED_TRACE(inHeader);
        // OPEN, 1-byte frames (3 bytes each) and one or two empty frames make
        // up the first read, all the room there is, up to the header.
        const size_t smallBytes = kReceiveBufferSize - inHeader - kOpen.size();
        const size_t empties = smallBytes % 3 == 0 ? 0 : smallBytes % 3 == 2 ? 1 : 2;
        Bytes stream = kOpen;
        for (size_t i = 0; i < (smallBytes - 2 * empties) / 3; ++i) stream.insert(stream.end(), {0x01, 0x00, 0x5A});
        for (size_t i = 0; i < empties; ++i) stream.insert(stream.end(), {0x00, 0x00});
        ASSERT_EQ(stream.size(), kReceiveBufferSize - inHeader);
        stream = Cat({stream, Frame(big), Frame({0x6B})});
        CFrameReader r;
        ASSERT_TRUE(r.Allocate());
        Outcome run = Feed(r, stream, false, 0);
        ASSERT_EQ(run.payloads.size(), (smallBytes - 2 * empties) / 3 + empties + 2);
        EXPECT_EQ(run.payloads[run.payloads.size() - 2], big);
        EXPECT_EQ(run.payloads.back(), Bytes{0x6B});
        EXPECT_EQ(r.Held(), 0u);
    }
}

// The reader hands out one happening at a time and acts on none ahead: a
// loop that stops taking them after some (a stop between frames) has
// dispatched exactly those.
TEST(FrameReader, NothingIsTakenAheadOfTheCaller) {
    CFrameReader r;
    ASSERT_TRUE(r.Allocate());
    Bytes read = Cat({kOpen, Frame({0x01}), kClose, kSync, {0x80}});
    std::copy(read.begin(), read.end(), r.ReadPosition());
    r.OnBytesArrived(static_cast<uint32_t>(read.size()));
    FrameEvent ev;
    ASSERT_TRUE(r.Next(false, &ev));
    EXPECT_EQ(ev.frame, FrameKind::Open);
    ASSERT_TRUE(r.Next(false, &ev));
    EXPECT_EQ(ev.frame, FrameKind::Data);
    // Stopped here: the CLOSE and the SYNC behind it are still unread.
    EXPECT_TRUE(r.IsChannelOpen());
    EXPECT_FALSE(r.InSync());
    EXPECT_EQ(r.Held(), 5u);
    ASSERT_TRUE(r.Next(false, &ev));
    EXPECT_EQ(ev.frame, FrameKind::Close);
    EXPECT_FALSE(r.IsChannelOpen());
}

TEST(FrameReader, ZeroByteReadIsTrafficButNoByte) {
    FrameReaderTiming t;
    CFrameReader r(t);
    ASSERT_TRUE(r.Allocate());
    Feed(r, kSync, false, 0);
    ASSERT_TRUE(r.InSync());
    EXPECT_EQ(r.PollInterval(), t.pollIdleMs);
    r.ReadPosition()[0] = 0x80;  // stale byte in the buffer must not be looked at
    r.OnBytesArrived(0);
    FrameEvent ev;
    EXPECT_FALSE(r.Next(false, &ev));
    EXPECT_EQ(r.Held(), 0u);
    EXPECT_EQ(r.PollInterval(), t.pollBusyMs);
}

// ---- nominal-time budgets and the poll interval --------------------------------

FrameReaderTiming Short() {
    FrameReaderTiming t;
    t.frameTimeoutMs = 100;
    t.dataConnectionTimeoutMs = 1000;
    t.pollBusyMs = 1;
    t.pollIdleMs = 10;
    t.idlePollsBeforeSlowdown = 5;
    return t;
}

class Budgets : public ::testing::Test {
protected:
    Budgets() : r(Short()) { EXPECT_TRUE(r.Allocate()); }
    void Bytes_(const Bytes& b) { run = Feed(r, b, false, 0); }
    // Timeouts of the pending read until the reader asks for `want`; each
    // timeout lasts `elapsed` ms, or the poll interval when 0.
    int PollsUntil(PollAction want, TransferResult transfer = TransferResult::Nothing, uint32_t elapsed = 0,
                   int limit = 100000) {
        for (int i = 1; i <= limit; ++i) {
            PollAction a = r.OnPollTimeout(elapsed ? elapsed : r.PollInterval());
            if (a == want) return i;
            if (a == PollAction::Transfer) r.OnTransferResult(transfer);
        }
        return -1;
    }
    CFrameReader r;
    Outcome run;
};

TEST_F(Budgets, FrameTimeoutDropsABegunFrameAfterItsNominalBudget) {
    Bytes_({0x05});
    r.OnReadPending();
    EXPECT_EQ(r.PollInterval(), 1u);  // bytes arrived
    // 100 ms at 1 ms: 100 timeouts leave 0, the 101st goes below.
    EXPECT_EQ(PollsUntil(PollAction::FrameTimeout, TransferResult::Nothing, 1), 101);
    EXPECT_EQ(r.Held(), 0u);
    EXPECT_EQ(r.Wanted(), 2u);
    r.OnCancelledRead(0);
    Bytes_(kOpen);  // the next two bytes are a fresh header
    EXPECT_EQ(run.trace, std::vector<std::string>{"OPEN"});
}

TEST_F(Budgets, EveryPendingReadRestartsTheFrameTimeout) {
    Bytes_({0x09, 0x00});
    for (int piece = 0; piece < 5; ++piece) {
        r.OnReadPending();
        for (int i = 0; i < 90; ++i) ASSERT_EQ(r.OnPollTimeout(1), PollAction::WaitAgain);
        Bytes_({0x33});
    }
    r.OnReadPending();
    EXPECT_EQ(PollsUntil(PollAction::FrameTimeout, TransferResult::Nothing, 1), 101);
}

TEST_F(Budgets, SyncStateHasTheFrameBudgetToo) {
    Bytes_(kSync);
    ASSERT_TRUE(r.InSync());
    r.OnReadPending();
    EXPECT_EQ(r.PollInterval(), 10u);  // SYNC: back to idle polling
    EXPECT_EQ(PollsUntil(PollAction::FrameTimeout), 11);
    EXPECT_FALSE(r.InSync());
    EXPECT_EQ(r.Wanted(), 2u);
}

// Bytes that arrive set the busy interval, a CLOSE or a SYNC the idle one:
// what counts is what came last in the read.
TEST_F(Budgets, PollIntervalFollowsTheLastBytesOfARead) {
    struct Case {
        Bytes read;
        uint32_t interval;
    };
    const Case cases[] = {
        {Cat({kOpen, Frame({1}), kClose}), 10u},
        {Cat({kOpen, kClose, Frame({1})}), 1u},
        {Cat({kClose, {0x03}}), 1u},
        {Cat({kOpen, kSync}), 10u},
        {Cat({kSync, Bytes(2, kSyncByte)}), 1u},
        {Cat({kSync, kOpen}), 1u},
    };
    for (const Case& c : cases) {
        CFrameReader fresh(Short());
        ASSERT_TRUE(fresh.Allocate());
        Feed(fresh, c.read, false, 0);
        EXPECT_EQ(fresh.PollInterval(), c.interval) << ::testing::PrintToString(c.read);
    }
}

TEST_F(Budgets, ClosedChannelIdlesAtTheSlowPoll) {
    Bytes_(kClose);
    r.OnReadPending();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(r.OnPollTimeout(r.PollInterval()), PollAction::WaitAgain);
    EXPECT_EQ(r.PollInterval(), 10u);
}

TEST_F(Budgets, IdlePollsGoBackToTheSlowIntervalAfterMoreThanTheLimit) {
    Bytes_(kOpen);
    r.OnReadPending();
    // Idle count 0..5 keeps 1 ms; the result seen with the count at 6 slows down.
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(r.OnPollTimeout(r.PollInterval()), PollAction::Transfer);
        r.OnTransferResult(TransferResult::Nothing);
        EXPECT_EQ(r.PollInterval(), 1u) << i;
    }
    ASSERT_EQ(r.OnPollTimeout(r.PollInterval()), PollAction::Transfer);
    r.OnTransferResult(TransferResult::Nothing);
    EXPECT_EQ(r.PollInterval(), 10u);
    EXPECT_EQ(r.IdleCount(), 7u);
    // A failed transfer changes neither; output written goes back to 1 ms.
    r.OnTransferResult(TransferResult::Failed);
    EXPECT_EQ(r.IdleCount(), 7u);
    r.OnTransferResult(TransferResult::Sent);
    EXPECT_EQ(r.PollInterval(), 1u);
    EXPECT_EQ(r.IdleCount(), 0u);
}

TEST_F(Budgets, DataConnectionTimeoutClosesAnIdleOpenChannel) {
    Bytes_(kOpen);
    r.OnReadPending();
    // 7 polls at 1 ms, then 10 ms each: 1000 - 7 = 993 -> 99 polls to 3, the 100th below 0.
    EXPECT_EQ(PollsUntil(PollAction::DataConnectionTimeout), 7 + 100);
    EXPECT_FALSE(r.IsChannelOpen());
    EXPECT_EQ(r.DataConnectionTimeoutLeft(), 1000);
    r.OnCancelledRead(0);
    EXPECT_EQ(r.OnPollTimeout(r.PollInterval()), PollAction::WaitAgain);
}

TEST_F(Budgets, EngineOutputAndHostBytesKeepTheChannelOpen) {
    Bytes_(kOpen);
    r.OnReadPending();
    EXPECT_EQ(PollsUntil(PollAction::DataConnectionTimeout, TransferResult::Sent, 0, 5000), -1);
    EXPECT_TRUE(r.IsChannelOpen());
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 900; ++j) ASSERT_EQ(r.OnPollTimeout(1), PollAction::Transfer);
        Bytes_(Frame({1}));
        r.OnReadPending();
    }
    EXPECT_TRUE(r.IsChannelOpen());
}

// A byte that slides away in startup mode is no traffic; the header byte
// that began it was, when it arrived.
TEST_F(Budgets, StartupSlideDoesNotCountAsTraffic) {
    Bytes_(kOpen);
    r.OnReadPending();
    for (int i = 0; i < 500; ++i) r.OnPollTimeout(1);
    EXPECT_EQ(r.DataConnectionTimeoutLeft(), 500);
    Outcome begun = Feed(r, {0x07}, true, 0);
    EXPECT_TRUE(begun.trace.empty());
    EXPECT_EQ(r.DataConnectionTimeoutLeft(), 1000);
    r.OnReadPending();
    for (int i = 0; i < 90; ++i) ASSERT_EQ(r.OnPollTimeout(1), PollAction::Transfer);  // within the frame budget
    Outcome slid = Feed(r, {0x00}, true, 0);
    EXPECT_EQ(slid.trace, std::vector<std::string>{"slid 00"});
    EXPECT_EQ(r.DataConnectionTimeoutLeft(), 910);
    slid = Feed(r, {0x00, 0x00}, true, 0);  // headers 00 00 while startup is on: two more slides
    EXPECT_EQ(slid.trace, (std::vector<std::string>{"slid 00", "slid 00"}));
    EXPECT_EQ(r.DataConnectionTimeoutLeft(), 910);
}

// A read cancelled by a timeout can still complete with bytes: they are the
// next bytes of the stream, even when they hold several frames.
TEST_F(Budgets, BytesOfACancelledReadStartTheNextFrames) {
    Bytes_(Cat({kOpen, {0x20, 0x00, 0xAA, 0xBB}}));  // 32-byte frame, 2 payload bytes held
    r.OnReadPending();
    ASSERT_EQ(r.ReadSize(), kReceiveBufferSize - 4);
    unsigned char* readAt = r.ReadPosition();
    ASSERT_EQ(PollsUntil(PollAction::FrameTimeout, TransferResult::Nothing, 1), 101);
    Bytes late = Cat({Frame({0x11, 0x22, 0x33}), kClose, Frame({0x44}), {0x05}});
    std::copy(late.begin(), late.end(), readAt);
    r.OnCancelledRead(static_cast<uint32_t>(late.size()));
    Outcome carried{{}, {}, false};
    Drain(r, carried);
    EXPECT_EQ(carried.trace, (std::vector<std::string>{"data 3 sent", "CLOSE (was open)", "data 1 dropped"}));
    ASSERT_EQ(carried.payloads.size(), 2u);
    EXPECT_EQ(carried.payloads[0], (Bytes{0x11, 0x22, 0x33}));
    EXPECT_EQ(carried.payloads[1], (Bytes{0x44}));
    EXPECT_EQ(r.Held(), 1u);  // 0x05 begins the next header, at the front
    EXPECT_EQ(r.Buffer()[0], 0x05);
    EXPECT_EQ(r.PollInterval(), 1u);
}

TEST_F(Budgets, CancelledReadNeverCarriesMoreThanItAskedFor) {
    Bytes_({0x03, 0x00});
    r.OnReadPending();
    const uint32_t asked = r.ReadSize();
    ASSERT_EQ(PollsUntil(PollAction::FrameTimeout, TransferResult::Nothing, 1), 101);
    r.OnCancelledRead(asked + 60000);
    EXPECT_EQ(r.Held(), asked);
    r.OnCancelledRead(5);  // no read pending any more: ignored
    EXPECT_EQ(r.Held(), asked);
}

}  // namespace
