// Frame assembly, startup mode, synchronisation and the nominal-time budgets
// of CFrameReader, natively under AddressSanitizer and UBSan.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bridge/FrameReader.h"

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
    case SyncNote::ByteSkipped: out.push_back("skip"); break;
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

// Feeds a stream the way the connection loop reads it: each read asks for
// ReadSize() bytes and gets at most `piece` of them (0: all it asks for).
// The caller's startup mode is kept here, as the loop keeps the process-wide flag.
Outcome Feed(CFrameReader& r, const Bytes& stream, bool startup, size_t piece) {
    Outcome run{{}, {}, startup};
    size_t pos = 0;
    while (pos < stream.size()) {
        uint32_t n = r.ReadSize();
        EXPECT_GE(n, 1u);
        EXPECT_LE(r.ReadPosition() + n, r.Buffer() + kReceiveBufferSize);
        if (piece && n > piece) n = static_cast<uint32_t>(piece);
        if (n > stream.size() - pos) n = static_cast<uint32_t>(stream.size() - pos);
        std::copy(stream.begin() + pos, stream.begin() + pos + n, r.ReadPosition());
        pos += n;
        FrameEvent ev = r.OnBytesArrived(n, run.startup);
        if (ev.startup == StartupNote::OpenInStartup) run.startup = false;
        Describe(ev, run.trace, run.payloads);
    }
    return run;
}

Bytes Frame(const Bytes& payload) {
    Bytes f{static_cast<unsigned char>(payload.size() & 0xFF), static_cast<unsigned char>(payload.size() >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const Bytes kOpen{0x01, 0x80}, kClose{0x02, 0x80}, kSync{0x80, 0x80};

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
        {"StartupSlidesUntilOpen", true, {0x05, 0x00, 0x01, 0x80},
         {"slid 00", "slid 01", "open in startup", "OPEN"}, true, false},
        {"StartupIgnoresDataAndClose", true, Cat({Frame({0x41}), kClose, kOpen, Frame({0x42})}),
         {"slid 00", "slid 41", "slid 02", "slid 80", "slid 01", "open in startup", "OPEN", "data 1 sent"}, true,
         false},
        {"SyncInStartupKeepsStartup", true, Cat({kSync, {0x80, 0x80, 0x05, 0x00}}),
         {"sync in startup", "SYNC", "skip", "skip", "sync left", "slid 00"}, false, true},
        {"SyncSkipsThenOpens", false, Cat({kOpen, kSync, {0x80, 0x80, 0x80, 0x80}, kOpen}),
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

// 0: every read gets all it asks for; 1: the host's bytes arrive one at a time.
INSTANTIATE_TEST_SUITE_P(Pieces, StreamTable, ::testing::Values(size_t(0), size_t(1), size_t(3), size_t(4096)));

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

TEST(FrameReader, ReadsAskOnlyForTheRestOfTheFrame) {
    CFrameReader r;
    ASSERT_TRUE(r.Allocate());
    EXPECT_EQ(r.ReadSize(), 2u);
    r.ReadPosition()[0] = 0x10;
    r.OnBytesArrived(1, false);
    EXPECT_EQ(r.ReadSize(), 1u);
    EXPECT_EQ(r.ReadPosition(), r.Buffer() + 1);
    r.ReadPosition()[0] = 0x00;
    r.OnBytesArrived(1, false);
    EXPECT_EQ(r.Wanted(), 2u + 16u);
    EXPECT_EQ(r.ReadSize(), 16u);
    EXPECT_EQ(r.ReadPosition(), r.Buffer() + 2);
    // A count beyond what was asked for is cut to the frame.
    FrameEvent ev = r.OnBytesArrived(1000, false);
    EXPECT_EQ(ev.frame, FrameKind::Data);
    EXPECT_EQ(ev.length, 16u);
    EXPECT_EQ(r.ReadSize(), 2u);
}

TEST(FrameReader, ZeroByteReadIsTrafficButNoByte) {
    FrameReaderTiming t;
    CFrameReader r(t);
    ASSERT_TRUE(r.Allocate());
    Feed(r, kSync, false, 0);
    ASSERT_TRUE(r.InSync());
    r.ReadPosition()[0] = 0x80;  // stale byte in the buffer must not be looked at
    FrameEvent ev = r.OnBytesArrived(0, false);
    EXPECT_EQ(ev.sync, SyncNote::None);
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
        r.ReadPosition()[0] = 0x33;
        r.OnBytesArrived(1, false);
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

TEST_F(Budgets, StartupSlideDoesNotCountAsTraffic) {
    Bytes_(kOpen);
    r.OnReadPending();
    for (int i = 0; i < 500; ++i) r.OnPollTimeout(1);
    EXPECT_EQ(r.DataConnectionTimeoutLeft(), 500);
    Outcome slid = Feed(r, {0x07, 0x00}, true, 0);
    EXPECT_EQ(slid.trace, std::vector<std::string>{"slid 00"});
    EXPECT_EQ(r.DataConnectionTimeoutLeft(), 500);
    Feed(r, {0x00}, true, 0);  // header 00 00 while startup is on: another slide
    EXPECT_EQ(r.DataConnectionTimeoutLeft(), 500);
}

// A read cancelled by a timeout can still complete with bytes: they are the
// next bytes of the stream, even when they hold several frames.
TEST_F(Budgets, BytesOfACancelledReadStartTheNextFrames) {
    Bytes_(Cat({kOpen, {0x20, 0x00, 0xAA, 0xBB}}));  // 32-byte frame, 2 payload bytes held
    r.OnReadPending();
    ASSERT_EQ(r.ReadSize(), 30u);
    unsigned char* readAt = r.ReadPosition();
    ASSERT_EQ(PollsUntil(PollAction::FrameTimeout, TransferResult::Nothing, 1), 101);
    Bytes late = Cat({Frame({0x11, 0x22, 0x33}), kClose, Frame({0x44}), {0x05}});
    std::copy(late.begin(), late.end(), readAt);
    r.OnCancelledRead(static_cast<uint32_t>(late.size()));
    std::vector<std::string> trace;
    std::vector<Bytes> payloads;
    while (r.HasCarried()) Describe(r.TakeCarried(false), trace, payloads);
    EXPECT_EQ(trace, (std::vector<std::string>{"data 3 sent", "CLOSE (was open)", "data 1 dropped"}));
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[0], (Bytes{0x11, 0x22, 0x33}));
    EXPECT_EQ(payloads[1], (Bytes{0x44}));
    EXPECT_EQ(r.Held(), 1u);  // 0x05 begins the next header
    EXPECT_EQ(r.Buffer()[0], 0x05);
}

TEST_F(Budgets, CancelledReadNeverCarriesMoreThanItAskedFor) {
    Bytes_({0x03, 0x00});
    r.OnReadPending();
    ASSERT_EQ(PollsUntil(PollAction::FrameTimeout, TransferResult::Nothing, 1), 101);
    r.OnCancelledRead(60000);
    EXPECT_EQ(r.Carried(), 3u);
    r.OnCancelledRead(5);  // no read pending any more: ignored
    EXPECT_EQ(r.Carried(), 3u);
}

}  // namespace
