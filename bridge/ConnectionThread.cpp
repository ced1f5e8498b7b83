// The connection loop: overlapped reads of the host's byte stream, each as
// large as the receive buffer has room for, fed to the frame reader
// (bridge/FrameReader.h), which decides; this file makes the Win32 calls, the
// engine calls and the log lines. Every frame and control code a read brought
// is acted on before the next read.
#include "bridge/ConnectionThread.h"

#include <memory>
#include <new>

#include "bridge/BridgeState.h"
#include "bridge/FrameReader.h"
#include "bridge/GXClntInterface.h"
#include "bridge/ServerThread.h"
#include "bridge/Timing.h"
#include "bridge/Transfer.h"
#include "log/DbgLog.h"
#include "log/LastErrorKeeper.h"
#include "system/WinHandle.h"

namespace {

const wchar_t kTag[] = L"GXClnRD";

// Waits until the operation of that record has ended, at most until the
// deadline (GetTickCount64); a wait that fails is asked again after a pause.
bool AwaitOperationEnd(const OVERLAPPED& overlapped, ULONGLONG deadline) {
    while (!HasOverlappedIoCompleted(&overlapped)) {
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        if (WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(deadline - now)) == WAIT_FAILED)
            Sleep(kFailedWaitRetryMs);
    }
    return true;
}

// The limit for a cancelled operation on the pipe to end, from now.
ULONGLONG CancelDeadline() { return GetTickCount64() + g_BridgeTiming.dwReadCancelWaitMs; }

// The loop's read record, event PIPE_READ. A read that is still pending when
// the record goes away is cancelled and waited for first, so the system never
// writes into a freed buffer. The wait is bounded: a read that neither its
// cancel nor a disconnect of the pipe ends in time keeps the record (and the
// connection's buffer) for good, see ConnectionThread.
class CPipeRead {
public:
    enum class Start { Done, Pending, Refused };

    explicit CPipeRead(HANDLE hPipe) : m_hPipe(hPipe), m_Overlapped(), m_bPending(false) {
        m_Overlapped.hEvent = g_hEvents[PIPE_READ];
    }
    ~CPipeRead() { Cancel(); }
    CPipeRead(const CPipeRead&) = delete;
    CPipeRead& operator=(const CPipeRead&) = delete;

    // The system resets PIPE_READ when the read starts and signals it when
    // the read completes, also when it completes at once. A record that an
    // earlier read still holds starts nothing.
    Start Begin(unsigned char* at, DWORD size, DWORD* pCount) {
        *pCount = 0;
        if (m_bPending) {
            SetLastError(ERROR_IO_PENDING);
            return Start::Refused;
        }
        m_Overlapped.Offset = 0;
        m_Overlapped.OffsetHigh = 0;
        if (ReadFile(m_hPipe, at, size, pCount, &m_Overlapped)) return Start::Done;
        if (GetLastError() != ERROR_IO_PENDING) return Start::Refused;
        m_bPending = true;
        return Start::Pending;
    }

    // The outcome of the pending read, without waiting.
    BOOL Collect(DWORD* pCount) {
        BOOL ok = GetOverlappedResult(m_hPipe, &m_Overlapped, pCount, FALSE);
        if (ok || GetLastError() != ERROR_IO_INCOMPLETE) m_bPending = false;
        return ok;
    }

    // Cancels the pending read (this record only) and waits until the system
    // is done with it. Returns the bytes it still delivered: a read can
    // complete with data while it is being cancelled. A refused cancel is
    // asked again for all of this thread's operations on the pipe (the thread
    // that started the read); a read that still does not end is ended by
    // disconnecting the pipe, and one that outlasts that too stays pending
    // (StillPending) instead of being waited for without a bound.
    DWORD Cancel() {
        if (!m_bPending) return 0;
        CLastErrorKeeper keeper;
        if (!CancelIoEx(m_hPipe, &m_Overlapped) && GetLastError() != ERROR_NOT_FOUND) CancelIo(m_hPipe);
        if (!AwaitEnd()) {
            GX_ERR(kTag, L"ConnectionThread: read not cancelled (%d) - disconnecting", static_cast<int>(GetLastError()));
            DisconnectNamedPipe(m_hPipe);
            if (!AwaitEnd()) {
                GX_ERR(kTag, L"ConnectionThread: read not ended - its buffer is kept");
                return 0;
            }
        }
        DWORD count = 0;
        BOOL ok = GetOverlappedResult(m_hPipe, &m_Overlapped, &count, FALSE);
        m_bPending = false;
        return ok ? count : 0;
    }

    // True when the system may still write into the record and its buffer.
    bool StillPending() const { return m_bPending; }

private:
    // Waits until the read has ended, for at most the cancel's limit.
    bool AwaitEnd() { return AwaitOperationEnd(m_Overlapped, CancelDeadline()); }

    HANDLE m_hPipe;
    OVERLAPPED m_Overlapped;
    bool m_bPending;
};

// The SYNC acknowledgements. Each is written without waiting and the outcome
// of a pending write is ignored, but its record and its byte stay valid until
// the system has finished with them: a small pool of records, reused once
// their write is complete, and waited for (bounded) before the connection's
// state goes away; a write that outlasts the wait keeps the connection
// allocated, as a read does. Each record has an event of its own, so that
// waiting for it is exact.
// An acknowledgement that cannot be written at all (no event for its record,
// the write refused at once) would leave the host waiting for it on an open
// pipe: Write reports it, and the connection ends, as a broken pipe would
// end it, so that the host sees the loss.
class CReplyWriter {
public:
    explicit CReplyWriter(HANDLE hPipe) : m_hPipe(hPipe) {}
    ~CReplyWriter() { Drain(); }
    CReplyWriter(const CReplyWriter&) = delete;
    CReplyWriter& operator=(const CReplyWriter&) = delete;

    // False when the acknowledgement could not be written.
    bool Write() {
        Slot* slot = FreeSlot();
        if (!slot) {
            // A whole pool of acknowledgements the host has not read.
            GX_WRN(kTag, L"ConnectionThread: SYNC acknowledgement skipped - %d acknowledgements pending", kSlots);
            return true;
        }
        if (!slot->event.IsValid()) {
            slot->event.Attach(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            if (!slot->event.IsValid()) {
                GX_ERR(kTag, L"ConnectionThread: SYNC acknowledgement not written - no event (%d)",
                       static_cast<int>(GetLastError()));
                return false;
            }
        }
        ZeroMemory(&slot->overlapped, sizeof slot->overlapped);
        slot->overlapped.hEvent = slot->event.Get();
        slot->byte = kSyncAcknowledge;
        if (WriteFile(m_hPipe, &slot->byte, 1, nullptr, &slot->overlapped)) return true;
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            slot->pending = true;
            return true;
        }
        GX_ERR(kTag, L"ConnectionThread: SYNC acknowledgement not written (%d)", static_cast<int>(error));
        return false;
    }

    // Cancels every acknowledgement still pending and waits until the system
    // is done with each, for at most the cancel's limit in all. A refused
    // cancel is asked again for all of this thread's operations on the pipe
    // (the loop's thread wrote them). A write that outlasts the limit (its
    // cancel refused, a host that never reads, a pipe not disconnected) stays
    // pending (StillPending) instead of being waited for without a bound.
    void Drain() {
        CLastErrorKeeper keeper;
        const ULONGLONG deadline = CancelDeadline();
        bool kept = false;
        for (Slot& slot : m_Slots) {
            if (!slot.pending) continue;
            if (!HasOverlappedIoCompleted(&slot.overlapped) && !CancelIoEx(m_hPipe, &slot.overlapped) &&
                GetLastError() != ERROR_NOT_FOUND)
                CancelIo(m_hPipe);
            if (!AwaitOperationEnd(slot.overlapped, deadline)) {
                kept = true;
                continue;
            }
            DWORD count = 0;
            GetOverlappedResult(m_hPipe, &slot.overlapped, &count, FALSE);
            slot.pending = false;
        }
        if (kept) GX_ERR(kTag, L"ConnectionThread: SYNC acknowledgement not ended - its record is kept");
    }

    // True when the system may still write from a record of the pool.
    bool StillPending() const {
        for (const Slot& slot : m_Slots)
            if (slot.pending) return true;
        return false;
    }

private:
    struct Slot {
        OVERLAPPED overlapped = {};
        unsigned char byte = 0;
        bool pending = false;
        CKernelHandle event;
    };
    static constexpr int kSlots = 16;

    Slot* FreeSlot() {
        for (Slot& slot : m_Slots) {
            if (slot.pending && HasOverlappedIoCompleted(&slot.overlapped)) slot.pending = false;
            if (!slot.pending) return &slot;
        }
        return nullptr;
    }

    HANDLE m_hPipe;
    Slot m_Slots[kSlots];
};

class CConnection {
public:
    explicit CConnection(HANDLE hPipe)
        : m_hPipe(hPipe), m_Reader(g_BridgeTiming.reader), m_Read(hPipe), m_Replies(hPipe) {}

    void Run();
    // True when the system may still use a record of the connection (a read
    // or an acknowledgement that could not be ended).
    bool StillInUse() const { return m_Read.StillPending() || m_Replies.StillPending(); }

private:
    enum class WaitEnd { Arrived, Restart, End };

    bool ActOnBuffer();
    WaitEnd WaitForRead(DWORD* pCount);
    bool Act(const FrameEvent& ev);
    bool TransferLost(BOOL sent, DWORD error);
    void End();

    HANDLE m_hPipe;
    // Declared before the records that read into its buffer, so that they
    // are done (and waited for) before the buffer is freed.
    CFrameReader m_Reader;
    CPipeRead m_Read;
    CReplyWriter m_Replies;
    CGatherBuffer m_Gather;
    // The connect that began this connection signals PIPE_CONNECT. It is
    // reset before the loop's first wait on the four events, and not before
    // the first read, which the host is waiting for: a short connection
    // whose reads all complete at once never waits and never resets it
    // (the system does when the server's next listen starts).
    bool m_bConnectEventStale = true;
};

// Where the connection ends without the loop, the pipe is disconnected
// without FlushFileBuffers first: a flush waits until the host has read
// everything, out of reach of the stop, and a host that stays connected
// without reading would hold the server thread there. Little is lost by it:
// without a frame buffer nothing has been written on this connection yet, and
// a read refused at once almost always means that the host has gone, so that
// nobody is left to read what the flush would wait for.
void CConnection::Run() {
    if (!m_Reader.Allocate()) {
        DisconnectNamedPipe(m_hPipe);
        GX_ERR(kTag, L"ConnectionThread: exit connection");
        return;
    }
    for (;;) {
        if (!ActOnBuffer()) {
            End();
            return;
        }
        DWORD count = 0;
        switch (m_Read.Begin(m_Reader.ReadPosition(), m_Reader.ReadSize(), &count)) {
        case CPipeRead::Start::Done:
            break;
        case CPipeRead::Start::Refused:
            // Usually the host has closed its end.
            DisconnectNamedPipe(m_hPipe);
            m_Replies.Drain();
            GX_ERR(kTag, L"ConnectionThread: exit connection");
            return;
        case CPipeRead::Start::Pending:
            m_Reader.OnReadPending();
            switch (WaitForRead(&count)) {
            case WaitEnd::Arrived:
                break;
            case WaitEnd::Restart:
                // What the cancelled read still brought is in the buffer.
                continue;
            case WaitEnd::End:
                End();
                return;
            }
            break;
        }
        m_Reader.OnBytesArrived(count);
    }
}

// Acts on every frame and control code the buffer holds, in order, and
// returns once only the incomplete start of a frame is left: true, or false
// when a stop was requested or a reply to the host was lost. The stop is
// looked for before each one: reads that complete at once skip the wait
// where STOP_EVENT is seen, and a buffer
// full of small frames would hold it off for all of them. GXClientStop sets
// the flag before the event.
bool CConnection::ActOnBuffer() {
    FrameEvent ev;
    for (;;) {
        if (g_bStopRequested) {
            GX_INF(kTag, L"TransferClientData2Pipe: STOP requested");
            return false;
        }
        if (!m_Reader.Next(g_bStartupMode != FALSE, &ev)) return true;
        if (!Act(ev)) return false;
    }
}

// Waits for the pending read with the poll interval as time-out; the idle
// polls drive the budgets and the transfer of engine output.
CConnection::WaitEnd CConnection::WaitForRead(DWORD* pCount) {
    if (m_bConnectEventStale) {
        ResetEvent(g_hEvents[PIPE_CONNECT]);
        m_bConnectEventStale = false;
    }
    for (;;) {
        DWORD interval = m_Reader.PollInterval();
        DWORD result = WaitForMultipleObjects(GX_EVENT_COUNT, g_hEvents, FALSE, interval);
        switch (result) {
        case WAIT_OBJECT_0 + PIPE_CONNECT:
            GX_ERR(kTag, L"ConnectionThread: unexpected 00");
            ResetEvent(g_hEvents[PIPE_CONNECT]);
            break;
        case WAIT_OBJECT_0 + PIPE_READ: {
            // On success PIPE_READ stays signalled: the next read resets it.
            // On failure the connection ends; the server resets it after
            // its next listen.
            if (m_Read.Collect(pCount)) return WaitEnd::Arrived;
            DWORD error = GetLastError();
            if (error == ERROR_BROKEN_PIPE)
                GX_ERR(kTag, L"ConnectionThread: pipe lost (%d) - canceling", error);
            else
                GX_ERR(kTag, L"ConnectionThread: unexpected - canceling");
            return WaitEnd::End;
        }
        case WAIT_OBJECT_0 + PIPE_WRITE:
            GX_ERR(kTag, L"ConnectionThread: unexpected 01");
            ResetEvent(g_hEvents[PIPE_WRITE]);
            break;
        case WAIT_OBJECT_0 + STOP_EVENT:
            GX_INF(kTag, L"TransferClientData2Pipe: STOP requested");
            return WaitEnd::End;
        case WAIT_TIMEOUT:
            switch (m_Reader.OnPollTimeout(interval)) {
            case PollAction::WaitAgain:
                break;
            case PollAction::FrameTimeout:
                GX_ERR(kTag, L"ConnectionThread: frame timeout occured");
                m_Reader.OnCancelledRead(m_Read.Cancel());
                return WaitEnd::Restart;
            case PollAction::DataConnectionTimeout: {
                GX_ERR(kTag, L"ConnectionThread: data connection timeout occured");
                m_Reader.OnCancelledRead(m_Read.Cancel());
                g_pfCloseDLL();
                return WaitEnd::Restart;
            }
            case PollAction::Transfer: {
                BOOL sent = TransferClientData2Pipe(m_hPipe, TRUE, m_Gather);
                DWORD error = GetLastError();
                if (sent) {
                    m_Reader.OnTransferResult(TransferResult::Sent);
                } else if (TransferLost(sent, error)) {
                    m_Reader.OnTransferResult(TransferResult::Failed);
                    return WaitEnd::End;
                } else {
                    m_Reader.OnTransferResult(TransferResult::Nothing);
                }
                break;
            }
            }
            break;
        default:
            GX_INF(kTag, L"ConnectionThread: unexpected (%d) - cancel loop", result);
            return WaitEnd::End;
        }
    }
}

// A transfer with the channel open that returned 0 with a nonzero last
// error has lost engine output that the host will never see: logged, and
// true, so that the caller ends the connection (as a broken pipe ends it)
// instead of going on with a gap in the stream that nobody reports.
bool CConnection::TransferLost(BOOL sent, DWORD error) {
    if (sent || error == ERROR_SUCCESS) return false;
    GX_ERR(kTag, L"ConnectionThread: last error = %d", error);
    return true;
}

// Acts on one happening of the reader; false when the connection has to end
// because a reply to the host could not be written.
bool CConnection::Act(const FrameEvent& ev) {
    switch (ev.startup) {
    case StartupNote::ByteSlid:
        GX_INF(kTag, L"startup mode, byte x%.2x received", ev.slidByte);
        break;
    case StartupNote::OpenInStartup:
        GX_INF(kTag, L"GXCHANNEL_TYPE_OPEN in startup detected");
        g_bStartupMode = FALSE;  // for the rest of the process
        break;
    case StartupNote::SyncInStartup:
        GX_INF(kTag, L"GXCHANNEL_TYPE_SYNC in startup detected");
        break;
    case StartupNote::None:
        break;
    }
    if (ev.frame == FrameKind::None) return true;

    switch (ev.frame) {
    case FrameKind::Open: {
        GX_INF(kTag, L"GXCHANNEL_TYPE_OPEN detected");
        if (ev.wasOpen) g_pfCloseDLL();
        g_pfOpenDLL();
        break;
    }
    case FrameKind::Close: {
        GX_INF(kTag, L"GXCHANNEL_TYPE_CLOSE detected");
        g_pfCloseDLL();
        break;
    }
    case FrameKind::Sync: {
        GX_INF(kTag, L"GXCHANNEL_TYPE_SYNC detected");
        if (ev.wasOpen) g_pfCloseDLL();
        if (!m_Replies.Write()) return false;
        break;
    }
    case FrameKind::Data: {
        if (ev.deliver) g_pfSendDLL(ev.length, ev.payload);
        break;
    }
    case FrameKind::OtherControl:
    case FrameKind::None:
        break;
    }
    // With the channel closed the transfer drains the engine's output and
    // leaves the last error as it was: only an open channel's result counts.
    if (!ev.passThrough) {
        TransferClientData2Pipe(m_hPipe, FALSE, m_Gather);
        return true;
    }
    BOOL sent = TransferClientData2Pipe(m_hPipe, TRUE, m_Gather);
    return !TransferLost(sent, GetLastError());
}

// The connection is over. Disconnecting ends a read still pending; it is
// collected before the buffer goes, and so are the acknowledgements.
void CConnection::End() {
    GX_INF(kTag, L"ConnectionThread: reading data failed - canceling");
    DisconnectNamedPipe(m_hPipe);
    m_Read.Cancel();
    m_Replies.Drain();
}

}  // namespace

// The connection lives on the heap: a read or an acknowledgement that could
// not be ended keeps its record and buffer, and so the whole connection is
// then kept on purpose (a few KiB and the acknowledgements' events), never
// freed under the system.
DWORD ConnectionThread(HANDLE hPipe) {
    std::unique_ptr<CConnection> connection(new (std::nothrow) CConnection(hPipe));
    if (!connection) {
        DisconnectNamedPipe(hPipe);
        GX_ERR(kTag, L"ConnectionThread: exit connection");
        return 0;
    }
    connection->Run();
    if (connection->StillInUse()) connection.release();
    return 0;
}
