// Frame assembly of the host's byte stream (see FrameReader.h).
//
// The budgets and the poll interval follow the bytes one at a time, whatever
// the reads were: every byte that arrives sets the poll interval to the busy
// one; a CLOSE or a SYNC sets the idle one, which holds only when nothing
// came after it in the same read. A byte restarts the data-connection budget
// unless it is skipped in the synchronisation state or is the second byte of
// a header that slides in startup mode; a header's first byte that a slide or
// the end of the synchronisation state left in place was counted (or not)
// when it arrived.
#include "bridge/FrameReader.h"

#include <cstring>
#include <new>

CFrameReader::CFrameReader(const FrameReaderTiming& timing)
    : m_Timing(timing),
      m_nPollInterval(timing.pollIdleMs),
      m_nFrameTimeout(timing.frameTimeoutMs),
      m_nDataConnectionTimeout(timing.dataConnectionTimeoutMs) {}

bool CFrameReader::Allocate() {
    if (!m_pBuffer) m_pBuffer.reset(new (std::nothrow) unsigned char[kReceiveBufferSize]);
    return m_pBuffer != nullptr;
}

uint32_t CFrameReader::Wanted() const {
    if (m_bSync) return 1;
    return m_nFrameSize ? m_nFrameSize : kFrameHeaderSize;
}

void CFrameReader::OnReadPending() {
    m_bReadPending = true;
    m_nReadOffset = m_nEnd;
    m_nReadSize = ReadSize();
    m_nFrameTimeout = m_Timing.frameTimeoutMs;
}

void CFrameReader::OnBytesArrived(uint32_t count) {
    m_bReadPending = false;
    m_nPollInterval = m_Timing.pollBusyMs;
    m_nIdleCount = 0;
    if (count > ReadSize()) count = ReadSize();  // a read never returns more than it asked for
    m_nEnd += count;
}

bool CFrameReader::Next(bool startupMode, FrameEvent* pEvent) {
    *pEvent = FrameEvent();
    const uint32_t held = m_nEnd - m_nStart;
    const unsigned char* at = m_pBuffer.get() + m_nStart;

    if (m_bSync) {
        if (held == 0) return KeepTail();
        uint32_t run = 0;
        while (run < held && at[run] == kSyncByte) ++run;
        if (run) {
            m_nStart += run;
            pEvent->sync = SyncNote::ByteSkipped;
            pEvent->skipped = run;
        } else {
            m_bSync = false;
            m_bHeadCarriedOver = true;
            pEvent->sync = SyncNote::Left;
        }
        return true;
    }

    if (m_nFrameSize == 0) {
        if (held < kFrameHeaderSize) return KeepTail();
        const uint16_t value = HeaderValue(at[0], at[1]);
        if (startupMode) {
            if (value == GXCHANNEL_TYPE_OPEN) {
                pEvent->startup = StartupNote::OpenInStartup;
            } else if (value == GXCHANNEL_TYPE_SYNC) {
                pEvent->startup = StartupNote::SyncInStartup;
            } else {
                // Slide one byte through the stream until the first OPEN.
                pEvent->startup = StartupNote::ByteSlid;
                pEvent->slidByte = at[1];
                if (Unseen(m_nStart) && !m_bHeadCarriedOver) RestartDataConnectionTimeout();
                ++m_nStart;
                m_bHeadCarriedOver = true;
                return true;
            }
        }
        m_nFrameSize = IsControlCode(value) ? kFrameHeaderSize : kFrameHeaderSize + value;
    }
    if (held < m_nFrameSize) return KeepTail();
    Dispatch(m_nFrameSize, pEvent);
    return true;
}

void CFrameReader::Dispatch(uint32_t size, FrameEvent* pEvent) {
    const unsigned char* at = m_pBuffer.get() + m_nStart;
    const bool lastOfRead = m_nStart + size == m_nEnd;
    pEvent->header = HeaderValue(at[0], at[1]);
    pEvent->wasOpen = m_bChannelOpen;
    if (size == kFrameHeaderSize && IsControlCode(pEvent->header)) {
        switch (pEvent->header) {
        case GXCHANNEL_TYPE_OPEN:
            pEvent->frame = FrameKind::Open;
            m_bChannelOpen = true;
            break;
        case GXCHANNEL_TYPE_CLOSE:
            pEvent->frame = FrameKind::Close;
            m_bChannelOpen = false;
            if (lastOfRead) m_nPollInterval = m_Timing.pollIdleMs;
            break;
        case GXCHANNEL_TYPE_SYNC:
            pEvent->frame = FrameKind::Sync;
            m_bChannelOpen = false;
            if (lastOfRead) m_nPollInterval = m_Timing.pollIdleMs;
            m_bSync = true;
            break;
        default:
            pEvent->frame = FrameKind::OtherControl;
            break;
        }
    } else {
        pEvent->frame = FrameKind::Data;
        pEvent->deliver = m_bChannelOpen;
        pEvent->payload = at + kFrameHeaderSize;
        pEvent->length = size - kFrameHeaderSize;
    }
    pEvent->passThrough = m_bChannelOpen;
    // A frame completes only with a byte that has just arrived.
    RestartDataConnectionTimeout();
    m_nStart += size;
    m_nFrameSize = 0;
    m_bHeadCarriedOver = false;
}

// What is left is the incomplete start of a frame (or nothing): it moves to
// the front of the buffer, so that the next read has all the room behind it.
bool CFrameReader::KeepTail() {
    const uint32_t held = m_nEnd - m_nStart;
    // The tail's bytes that arrived since Next last looked are traffic (past
    // a header's first byte, every byte of a frame is), but for a first byte
    // that a slide or the end of the synchronisation state left in place.
    const bool traffic = held >= kFrameHeaderSize ? Unseen(m_nEnd - 1)
                                                  : held == 1 && Unseen(m_nStart) && !m_bHeadCarriedOver;
    if (traffic) RestartDataConnectionTimeout();
    if (m_nStart != 0 && held != 0) std::memmove(m_pBuffer.get(), m_pBuffer.get() + m_nStart, held);
    m_nStart = 0;
    m_nEnd = held;
    m_nSeen = held;
    return false;
}

void CFrameReader::DropFrame() {
    m_bSync = false;
    m_nStart = m_nEnd = m_nSeen = 0;
    m_nFrameSize = 0;
    m_bHeadCarriedOver = false;
}

PollAction CFrameReader::OnPollTimeout(uint32_t elapsedMs) {
    if (m_bSync || Held() != 0) {
        m_nFrameTimeout -= elapsedMs;
        if (m_nFrameTimeout < 0) {
            DropFrame();
            RestartDataConnectionTimeout();
            return PollAction::FrameTimeout;
        }
    }
    if (!m_bChannelOpen) {
        m_nPollInterval = m_Timing.pollIdleMs;
        return PollAction::WaitAgain;
    }
    m_nDataConnectionTimeout -= elapsedMs;
    if (m_nDataConnectionTimeout < 0) {
        DropFrame();
        m_bChannelOpen = false;
        RestartDataConnectionTimeout();
        return PollAction::DataConnectionTimeout;
    }
    return PollAction::Transfer;
}

void CFrameReader::OnTransferResult(TransferResult result) {
    switch (result) {
    case TransferResult::Sent:
        m_nPollInterval = m_Timing.pollBusyMs;
        RestartDataConnectionTimeout();
        m_nIdleCount = 0;
        break;
    case TransferResult::Nothing:
        if (m_nIdleCount > m_Timing.idlePollsBeforeSlowdown) m_nPollInterval = m_Timing.pollIdleMs;
        if (m_nIdleCount != UINT32_MAX) ++m_nIdleCount;
        break;
    case TransferResult::Failed:
        break;
    }
}

// The state was dropped while the read was pending, so the buffer is empty:
// what the read still brought lies where it read, and is the whole buffer.
void CFrameReader::OnCancelledRead(uint32_t count) {
    if (!m_bReadPending) return;
    m_bReadPending = false;
    m_nStart = m_nSeen = m_nEnd = m_nReadOffset;
    if (count != 0) OnBytesArrived(count);
}
