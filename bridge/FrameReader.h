// Frame assembly of the host's byte stream, free of any platform call.
//
// The host writes frames: a 2-byte little-endian header whose bit 15 marks a
// control code (no payload follows), else gives the payload length (0..32767).
// CFrameReader holds the per-connection reader state: the receive buffer,
// the synchronisation state, the channel-open flag, the poll interval, the
// idle count and both budgets (frame timeout and data-connection timeout,
// counted in nominal milliseconds). It makes no call of its own: the
// connection loop asks it where to read and how many bytes, tells it what
// arrived or that a poll timed out, takes from it one happening after the
// other (Next) and acts on each (engine calls, the SYNC acknowledgement, the
// cancelling of a read, log lines).
//
// Reads ahead: each read asks for all the room the buffer has, so that one
// read may bring many frames, or end inside a header or a payload. Every
// complete frame and control code the buffer holds is taken before the next
// read, in order; only an incomplete tail is kept, moved to the front of the
// buffer. A frame is always whole and contiguous in the buffer when it is
// handed out, so the engine gets it in place.
//
// What the host and the engine can observe does not depend on how the stream
// was cut into reads: the happenings, the poll interval and both budgets come
// out as if the bytes had arrived one at a time.
//
// The process-wide startup mode is not owned here: every Next takes its
// current value, and the happening reports when the caller is to clear it.
#pragma once

#include <cstdint>
#include <memory>

#include "bridge/ChannelWire.h"
#include "bridge/Timing.h"

// The receive buffer: the largest frame and, behind it, room to read ahead.
// Once the incomplete tail has moved to the front (it is shorter than the
// largest frame), a read has room for at least kMinReadSize bytes: more than
// the rest of the frame being assembled, whatever its size.
constexpr uint32_t kReceiveBufferSize = 128 * 1024;
constexpr uint32_t kMinReadSize = kReceiveBufferSize - (kMaxFrameSize - 1);
static_assert(kReceiveBufferSize > kMaxFrameSize, "the largest frame must fit with room to read ahead");

// What a happening did in startup mode (a complete header seen while the
// caller's startup mode is on).
enum class StartupNote : uint8_t {
    None,
    ByteSlid,       // neither OPEN nor SYNC: the first byte was dropped (slidByte is kept)
    OpenInStartup,  // OPEN: the caller clears its startup mode; the OPEN is dispatched too
    SyncInStartup,  // SYNC: startup mode stays on; the SYNC is dispatched too
};

// What a happening did in the synchronisation state.
enum class SyncNote : uint8_t {
    None,
    ByteSkipped,  // `skipped` bytes 0x80 were dropped; still synchronising
    Left,         // another byte ended it and stays as the first header byte
};

enum class FrameKind : uint8_t {
    None,          // no frame: a startup or sync happening alone
    Open,          // GXCHANNEL_TYPE_OPEN: CloseDLL first when wasOpen, then OpenDLL
    Close,         // GXCHANNEL_TYPE_CLOSE: CloseDLL
    Sync,          // GXCHANNEL_TYPE_SYNC: CloseDLL when wasOpen, then acknowledge
    Data,          // a data frame, possibly empty: SendDLL when deliver
    OtherControl,  // any other control code: nothing
};

// One happening. A complete frame's payload points into the reader's receive
// buffer and stays valid until the next call of Next or the next read.
struct FrameEvent {
    StartupNote startup = StartupNote::None;
    uint8_t slidByte = 0;  // ByteSlid: the second header byte, now the first
    SyncNote sync = SyncNote::None;
    uint32_t skipped = 0;  // ByteSkipped: how many 0x80 bytes in a row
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

    // The next read: ReadSize() bytes at ReadPosition(), all the room behind
    // the bytes the buffer holds; at least kMinReadSize once Next has
    // returned false. Only to be used then.
    unsigned char* ReadPosition() const { return m_pBuffer.get() + m_nEnd; }
    uint32_t ReadSize() const { return kReceiveBufferSize - m_nEnd; }

    // The read just requested went pending: the frame timeout restarts.
    void OnReadPending();

    // count bytes (at most ReadSize()) arrived at ReadPosition(). A read that
    // completes with 0 bytes counts as traffic but brings no byte. The bytes
    // are then taken with Next.
    void OnBytesArrived(uint32_t count);

    // The next happening in the buffer, in stream order: true with *pEvent
    // filled, or false when what is left is only the incomplete start of a
    // frame (kept, at the front of the buffer) and the next read is due.
    // Every true is to be acted on before Next is called again: an OPEN in
    // startup mode changes the startupMode of the next call.
    bool Next(bool startupMode, FrameEvent* pEvent);

    // A wait for the pending read timed out after elapsedMs (nominally the
    // poll interval that was waited).
    PollAction OnPollTimeout(uint32_t elapsedMs);

    // The result of a transfer run for PollAction::Transfer.
    void OnTransferResult(TransferResult result);

    // After FrameTimeout or DataConnectionTimeout the loop cancels its pending
    // read and reports what the cancelled read still returned (0 when it was
    // aborted). Bytes it returned arrived after the state was dropped: they
    // are the next bytes of the stream, taken with Next before any new read.
    void OnCancelledRead(uint32_t count);

    uint32_t PollInterval() const { return m_nPollInterval; }

    // Observers of the per-connection state. Held bytes are those of the
    // incomplete frame kept for the next read; they begin at HeldBytes().
    const unsigned char* Buffer() const { return m_pBuffer.get(); }
    const unsigned char* HeldBytes() const { return m_pBuffer.get() + m_nStart; }
    uint32_t Held() const { return m_nEnd - m_nStart; }
    // The size of the frame being assembled once its header is known; 2
    // before, 1 in the synchronisation state.
    uint32_t Wanted() const;
    bool InSync() const { return m_bSync; }
    bool IsChannelOpen() const { return m_bChannelOpen; }
    uint32_t IdleCount() const { return m_nIdleCount; }
    int64_t FrameTimeoutLeft() const { return m_nFrameTimeout; }
    int64_t DataConnectionTimeoutLeft() const { return m_nDataConnectionTimeout; }

private:
    void Dispatch(uint32_t size, FrameEvent* pEvent);
    bool KeepTail();
    void DropFrame();
    void RestartDataConnectionTimeout() { m_nDataConnectionTimeout = m_Timing.dataConnectionTimeoutMs; }
    bool Unseen(uint32_t pos) const { return pos >= m_nSeen; }

    FrameReaderTiming m_Timing;
    std::unique_ptr<unsigned char[]> m_pBuffer;
    // The buffer holds [m_nStart, m_nEnd): the stream's next bytes. Those
    // from m_nSeen on arrived since Next last looked.
    uint32_t m_nStart = 0;
    uint32_t m_nEnd = 0;
    uint32_t m_nSeen = 0;
    // The frame at m_nStart: its size once the header has been taken (0
    // before), and whether its first byte came from a slide or ended the
    // synchronisation state rather than arriving as a header's first byte.
    uint32_t m_nFrameSize = 0;
    bool m_bHeadCarriedOver = false;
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
};
