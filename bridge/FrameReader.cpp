// Frame assembly of the host's byte stream (see FrameReader.h).
#include "bridge/FrameReader.h"

#include <cstring>
#include <new>

namespace {
constexpr uint16_t kControlBit = 0x8000;
}

CFrameReader::CFrameReader(const FrameReaderTiming& timing)
    : m_Timing(timing),
      m_nPollInterval(timing.pollIdleMs),
      m_nFrameTimeout(timing.frameTimeoutMs),
      m_nDataConnectionTimeout(timing.dataConnectionTimeoutMs) {}

bool CFrameReader::Allocate() {
    if (!m_pBuffer) m_pBuffer.reset(new (std::nothrow) unsigned char[kReceiveBufferSize]);
    return m_pBuffer != nullptr;
}

uint16_t CFrameReader::HeaderValue() const {
    return static_cast<uint16_t>(m_pBuffer[0] | (m_pBuffer[1] << 8));
}

void CFrameReader::OnReadPending() {
    m_bReadPending = true;
    m_nReadOffset = m_nHeld;
    m_nReadSize = ReadSize();
    m_nFrameTimeout = m_Timing.frameTimeoutMs;
}

FrameEvent CFrameReader::OnBytesArrived(uint32_t count, bool startupMode) {
    FrameEvent ev;
    m_bReadPending = false;
    m_nPollInterval = m_Timing.pollBusyMs;
    m_nIdleCount = 0;
    if (count > ReadSize()) count = ReadSize();  // a read never returns more than it asked for
    if (count == 0) return ev;
    m_nHeld += count;

    if (m_bSync) {
        // One byte at a time: the byte just read is the first of the buffer.
        if (m_pBuffer[0] == kSyncByte) {
            m_nHeld = 0;
            m_nWanted = 1;
            ev.sync = SyncNote::ByteSkipped;
        } else {
            m_bSync = false;
            m_nHeld = 1;
            m_nWanted = kFrameHeaderSize;
            ev.sync = SyncNote::Left;
        }
        return ev;
    }

    if (m_nHeld == kFrameHeaderSize) {
        uint16_t value = HeaderValue();
        if (startupMode) {
            if (value == GXCHANNEL_TYPE_OPEN) {
                ev.startup = StartupNote::OpenInStartup;
            } else if (value == GXCHANNEL_TYPE_SYNC) {
                ev.startup = StartupNote::SyncInStartup;
            } else {
                // Slide one byte through the stream until the first OPEN.
                ev.startup = StartupNote::ByteSlid;
                ev.slidByte = m_pBuffer[1];
                m_pBuffer[0] = m_pBuffer[1];
                m_nHeld = 1;
                return ev;
            }
        }
        if (!(value & kControlBit)) m_nWanted = kFrameHeaderSize + value;
    }
    m_nDataConnectionTimeout = m_Timing.dataConnectionTimeoutMs;
    if (m_nHeld < m_nWanted) return ev;

    FrameEvent frame = Dispatch();
    frame.startup = ev.startup;
    return frame;
}

FrameEvent CFrameReader::Dispatch() {
    FrameEvent ev;
    ev.header = HeaderValue();
    ev.wasOpen = m_bChannelOpen;
    if (m_nHeld == kFrameHeaderSize && (ev.header & kControlBit)) {
        switch (ev.header) {
        case GXCHANNEL_TYPE_OPEN:
            ev.frame = FrameKind::Open;
            m_bChannelOpen = true;
            break;
        case GXCHANNEL_TYPE_CLOSE:
            ev.frame = FrameKind::Close;
            m_bChannelOpen = false;
            m_nPollInterval = m_Timing.pollIdleMs;
            break;
        case GXCHANNEL_TYPE_SYNC:
            ev.frame = FrameKind::Sync;
            m_bChannelOpen = false;
            m_nPollInterval = m_Timing.pollIdleMs;
            m_bSync = true;
            break;
        default:
            ev.frame = FrameKind::OtherControl;
            break;
        }
    } else {
        ev.frame = FrameKind::Data;
        ev.deliver = m_bChannelOpen;
        ev.payload = m_pBuffer.get() + kFrameHeaderSize;
        ev.length = m_nHeld - kFrameHeaderSize;
    }
    m_nHeld = 0;
    m_nWanted = m_bSync ? 1 : kFrameHeaderSize;
    ev.passThrough = m_bChannelOpen;
    return ev;
}

void CFrameReader::DropFrame() {
    m_bSync = false;
    m_nWanted = kFrameHeaderSize;
    m_nHeld = 0;
}

PollAction CFrameReader::OnPollTimeout(uint32_t elapsedMs) {
    if (m_bSync || m_nHeld != 0) {
        m_nFrameTimeout -= elapsedMs;
        if (m_nFrameTimeout < 0) {
            DropFrame();
            m_nDataConnectionTimeout = m_Timing.dataConnectionTimeoutMs;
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
        m_nDataConnectionTimeout = m_Timing.dataConnectionTimeoutMs;
        return PollAction::DataConnectionTimeout;
    }
    return PollAction::Transfer;
}

void CFrameReader::OnTransferResult(TransferResult result) {
    switch (result) {
    case TransferResult::Sent:
        m_nPollInterval = m_Timing.pollBusyMs;
        m_nDataConnectionTimeout = m_Timing.dataConnectionTimeoutMs;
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

void CFrameReader::OnCancelledRead(uint32_t count) {
    if (!m_bReadPending) return;
    m_bReadPending = false;
    if (count > m_nReadSize) count = m_nReadSize;
    m_nCarryOffset = m_nReadOffset;
    m_nCarried = count;
}

FrameEvent CFrameReader::TakeCarried(bool startupMode) {
    uint32_t count = m_nCarried < ReadSize() ? m_nCarried : ReadSize();
    // The carried bytes lie at or after the bytes held: move them in place.
    if (m_nCarryOffset != m_nHeld) std::memmove(ReadPosition(), m_pBuffer.get() + m_nCarryOffset, count);
    m_nCarryOffset += count;
    m_nCarried -= count;
    return OnBytesArrived(count, startupMode);
}
