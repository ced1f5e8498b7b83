// Frame assembly of the host's byte stream, free of any platform call.
//
// The host writes frames: a 2-byte little-endian header whose bit 15 marks a
// control code (no payload follows), else gives the payload length (0..32767).
// CFrameReader holds the per-connection reader state: the 32769-byte receive
// buffer, bytes held and wanted, the synchronisation state, the channel-open
// flag, the poll interval, the idle count and both budgets (frame timeout and
// data-connection timeout, counted in nominal milliseconds). It makes no call
// of its own: the connection loop asks it where to read and how many bytes,
// tells it what arrived or that a poll timed out, and acts on what it returns
// (engine calls, the SYNC acknowledgement, the cancelling of a read, log
// lines).
//
// The process-wide startup mode is not owned here: every arrival takes its
// current value, and the event reports when the caller is to clear it.
#pragma once

#include <cstdint>
#include <memory>

#include "bridge/TimingConstants.h"

constexpr uint16_t GXCHANNEL_TYPE_OPEN = 0x8001;
constexpr uint16_t GXCHANNEL_TYPE_CLOSE = 0x8002;
constexpr uint16_t GXCHANNEL_TYPE_SYNC = 0x8080;

constexpr uint32_t kFrameHeaderSize = 2;
constexpr uint32_t kMaxFramePayload = 0x7FFF;
constexpr uint32_t kReceiveBufferSize = kFrameHeaderSize + kMaxFramePayload;  // 32769
constexpr uint8_t kSyncByte = 0x80;        // skipped one at a time after a SYNC
constexpr uint8_t kSyncAcknowledge = 0x52; // written back for every SYNC

// What an arrival did in startup mode (a complete header seen while the
// caller's startup mode is on).
enum class StartupNote : uint8_t {
    None,
    ByteSlid,       // neither OPEN nor SYNC: the first byte was dropped (slidByte is kept)
    OpenInStartup,  // OPEN: the caller clears its startup mode; the OPEN is dispatched too
    SyncInStartup,  // SYNC: startup mode stays on; the SYNC is dispatched too
};

// What an arrival did in the synchronisation state.
enum class SyncNote : uint8_t {
    None,
    ByteSkipped,  // a 0x80 byte was dropped; still synchronising
    Left,         // another byte ended it and stays as the first header byte
};

enum class FrameKind : uint8_t {
    None,          // the current frame is not complete yet
    Open,          // GXCHANNEL_TYPE_OPEN: CloseDLL first when wasOpen, then OpenDLL
    Close,         // GXCHANNEL_TYPE_CLOSE: CloseDLL
    Sync,          // GXCHANNEL_TYPE_SYNC: CloseDLL when wasOpen, then acknowledge
    Data,          // a data frame, possibly empty: SendDLL when deliver
    OtherControl,  // any other control code: nothing
};

// The outcome of one arrival. A complete frame's payload points into the
// reader's receive buffer and stays valid until the next read is requested
// or the next arrival is reported.
struct FrameEvent {
    StartupNote startup = StartupNote::None;
    uint8_t slidByte = 0;  // ByteSlid: the second header byte, now the first
    SyncNote sync = SyncNote::None;
    FrameKind frame = FrameKind::None;
    uint16_t header = 0;             // the complete frame's header value
    bool wasOpen = false;            // the channel was open before this frame
    bool deliver = false;            // Data: the channel is open, hand it to the engine
    const unsigned char* payload = nullptr;  // Data: right after the header
    uint32_t length = 0;             // Data: payload length, 0..32767
    bool passThrough = false;        // channel open after the frame (transfer's flag)
};

// What the loop is to do after a wait for a pending read timed out.
enum class PollAction : uint8_t {
    WaitAgain,              // nothing to do (channel closed): wait again
    FrameTimeout,           // state dropped: cancel the read, then read afresh
    DataConnectionTimeout,  // state dropped, channel closed: cancel the read, CloseDLL, read afresh
    Transfer,               // channel open: run the transfer, report its result, wait again
};

enum class TransferResult : uint8_t {
    Sent,     // engine output was written
    Nothing,  // the engine had nothing to send
    Failed,   // the write failed or was abandoned
};

class CFrameReader {
public:
    explicit CFrameReader(const FrameReaderTiming& timing = FrameReaderTiming());
    CFrameReader(const CFrameReader&) = delete;
    CFrameReader& operator=(const CFrameReader&) = delete;

    // Allocates the receive buffer once; false when memory is exhausted.
    bool Allocate();
    bool IsAllocated() const { return m_pBuffer != nullptr; }

    // The next read: ReadSize() bytes at ReadPosition(), exactly the bytes
    // missing from the current frame (at least 1). Not to be used while
    // HasCarried().
    unsigned char* ReadPosition() const { return m_pBuffer.get() + m_nHeld; }
    uint32_t ReadSize() const { return m_nWanted - m_nHeld; }

    // The read just requested went pending: the frame timeout restarts.
    void OnReadPending();

    // count bytes (at most ReadSize()) arrived at ReadPosition(). A read that
    // completes with 0 bytes counts as traffic but changes no frame state.
    FrameEvent OnBytesArrived(uint32_t count, bool startupMode);

    // A wait for the pending read timed out after elapsedMs (nominally the
    // poll interval that was waited).
    PollAction OnPollTimeout(uint32_t elapsedMs);

    // The result of a transfer run for PollAction::Transfer.
    void OnTransferResult(TransferResult result);

    // After FrameTimeout or DataConnectionTimeout the loop cancels its pending
    // read and reports what the cancelled read still returned (0 when it was
    // aborted). Bytes it returned arrived after the state was dropped: they
    // are the next bytes of the stream and are taken with TakeCarried before
    // any new read.
    void OnCancelledRead(uint32_t count);
    bool HasCarried() const { return m_nCarried != 0; }
    FrameEvent TakeCarried(bool startupMode);

    uint32_t PollInterval() const { return m_nPollInterval; }

    // Observers of the per-connection state.
    const unsigned char* Buffer() const { return m_pBuffer.get(); }
    uint32_t Held() const { return m_nHeld; }
    uint32_t Wanted() const { return m_nWanted; }
    bool InSync() const { return m_bSync; }
    bool IsChannelOpen() const { return m_bChannelOpen; }
    uint32_t IdleCount() const { return m_nIdleCount; }
    int64_t FrameTimeoutLeft() const { return m_nFrameTimeout; }
    int64_t DataConnectionTimeoutLeft() const { return m_nDataConnectionTimeout; }
    uint32_t Carried() const { return m_nCarried; }

private:
    FrameEvent Dispatch();
    void DropFrame();
    uint16_t HeaderValue() const;

    FrameReaderTiming m_Timing;
    std::unique_ptr<unsigned char[]> m_pBuffer;
    uint32_t m_nHeld = 0;
    uint32_t m_nWanted = kFrameHeaderSize;
    uint32_t m_nPollInterval;
    int64_t m_nFrameTimeout;
    int64_t m_nDataConnectionTimeout;
    uint32_t m_nIdleCount = 0;
    bool m_bSync = false;
    bool m_bChannelOpen = false;
    // The read in flight: where it reads and how many bytes it may return.
    bool m_bReadPending = false;
    uint32_t m_nReadOffset = 0;
    uint32_t m_nReadSize = 0;
    // Bytes of a cancelled read that still wait to be taken.
    uint32_t m_nCarryOffset = 0;
    uint32_t m_nCarried = 0;
};
