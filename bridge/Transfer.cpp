// Engine-to-pipe transfer: up to 1024 bytes of engine output per call,
// written into the pipe unframed while the channel is open.
#include "bridge/Transfer.h"

#include "bridge/BridgeState.h"
#include "bridge/GXClntInterface.h"
#include "bridge/Timing.h"
#include "log/DbgLog.h"
#include "log/LastErrorKeeper.h"

namespace {

const wchar_t kTag[] = L"GXClnRD";

// Asks the engine until it reports nothing more or the buffer is full.
DWORD GatherEngineOutput(unsigned char* buffer) {
    DWORD gathered = 0;
    for (;;) {
        DWORD room = kGatherSize - gathered;
        DWORD count = 0;
        g_pfReceiveDLL(buffer + gathered, room, &count);
        // A count beyond the room it was given is an engine fault: what that
        // answer holds cannot be told from what it only claims, so none of
        // it is sent; what earlier answers of this call gave still is.
        if (count > room) {
            GX_ERR(kTag, L"TransferClientData2Pipe: engine reported %u bytes for %u bytes of room - answer dropped",
                   static_cast<unsigned>(count), static_cast<unsigned>(room));
            break;
        }
        gathered += count;
        if (count == 0 || gathered >= kGatherSize) break;
    }
    return gathered;
}

// A write given up while pending: cancel it and wait until the system is done
// with the record (local to the transfer) and the connection's buffer. CancelIo ends
// every operation of this thread on the pipe, a pending read of the
// connection loop included. The cancelled write's completion is collected
// here, so PIPE_WRITE is reset.
void AbandonWrite(HANDLE hPipe, OVERLAPPED* pWrite) {
    CancelIo(hPipe);
    DWORD transferred = 0;
    GetOverlappedResult(hPipe, pWrite, &transferred, TRUE);
    ResetEvent(g_hEvents[PIPE_WRITE]);
}

// The events a pending write waits on, in the fixed order of g_hEvents. A
// pending read of the connection loop may complete meanwhile and signal
// PIPE_READ: that completion is the loop's, so it is neither collected nor
// reset here; from then on the wait leaves PIPE_READ out and goes on watching
// the write and STOP_EVENT (and PIPE_CONNECT).
struct WriteWaitSet {
    DWORD ids[GX_EVENT_COUNT];
    DWORD count;
};
constexpr WriteWaitSet kAllEvents = {{PIPE_CONNECT, PIPE_READ, PIPE_WRITE, STOP_EVENT}, 4};
constexpr WriteWaitSet kAllButRead = {{PIPE_CONNECT, PIPE_WRITE, STOP_EVENT}, 3};
// What the wait returned when no event of the set fired: a time-out or a
// failed wait.
constexpr DWORD kNoEvent = GX_EVENT_COUNT;

// Waits on the set for at most timeoutMs; the index into g_hEvents of the
// event that fired, or kNoEvent with the wait's result in *pResult.
DWORD WaitForWriteEvent(const WriteWaitSet& set, DWORD timeoutMs, DWORD* pResult) {
    HANDLE handles[GX_EVENT_COUNT];
    for (DWORD i = 0; i < set.count; ++i) handles[i] = g_hEvents[set.ids[i]];
    *pResult = WaitForMultipleObjects(set.count, handles, FALSE, timeoutMs);
    DWORD fired = *pResult - WAIT_OBJECT_0;
    return fired < set.count ? set.ids[fired] : kNoEvent;
}

// The pending write has signalled PIPE_WRITE: collects its outcome.
BOOL CollectWrite(HANDLE hPipe, OVERLAPPED* pWrite, DWORD* pWritten) {
    if (GetOverlappedResult(hPipe, pWrite, pWritten, FALSE)) {
        ResetEvent(g_hEvents[PIPE_WRITE]);
        return TRUE;
    }
    CLastErrorKeeper keeper;
    const DWORD error = keeper.Saved();
    // Signalled while the write is still in progress: it must not outlive
    // its record, so it is given up like a stalled one.
    if (error == ERROR_IO_INCOMPLETE) AbandonWrite(hPipe, pWrite);
    ResetEvent(g_hEvents[PIPE_WRITE]);
    if (error == ERROR_BROKEN_PIPE)
        GX_ERR(kTag, L"TransferClientData2Pipe: pipe lost - forgot data (%d)", error);
    else
        GX_ERR(kTag, L"TransferClientData2Pipe: unexpected - cancel loop - forgot data");
    return FALSE;
}

// Waits for the pending write while watching for a stop, until the write
// time-out is used up.
// TRUE: the write completed, *pWritten bytes. FALSE: last error set, and the
// write is no longer pending.
BOOL AwaitWrite(HANDLE hPipe, OVERLAPPED* pWrite, DWORD* pWritten) {
    bool readCompleted = false;
    const DWORD timeout = g_BridgeTiming.dwWriteTimeoutMs;
    const DWORD start = GetTickCount();
    for (;;) {
        DWORD elapsed = GetTickCount() - start;
        DWORD result = 0;
        DWORD fired = WaitForWriteEvent(readCompleted ? kAllButRead : kAllEvents,
                                        elapsed < timeout ? timeout - elapsed : 0, &result);
        switch (fired) {
        case PIPE_CONNECT:
            ResetEvent(g_hEvents[PIPE_CONNECT]);
            continue;
        case PIPE_READ:
            readCompleted = true;
            continue;
        case PIPE_WRITE:
            return CollectWrite(hPipe, pWrite, pWritten);
        case STOP_EVENT:
            GX_INF(kTag, L"TransferClientData2Pipe: STOP requested");
            AbandonWrite(hPipe, pWrite);
            SetLastError(ERROR_OPERATION_ABORTED);
            return FALSE;
        default:
            if (result == WAIT_TIMEOUT) {
                GX_INF(kTag, L"TransferClientData2Pipe: unexpected TIMEOUT - canceling");
                AbandonWrite(hPipe, pWrite);
                SetLastError(ERROR_TIMEOUT);
            } else {
                GX_INF(kTag, L"TransferClientData2Pipe: unexpected (%d) - canceling", result);
                AbandonWrite(hPipe, pWrite);
                SetLastError(ERROR_INVALID_FUNCTION);
            }
            return FALSE;
        }
    }
}

}  // namespace

BOOL TransferClientData2Pipe(HANDLE hPipe, BOOL bPassThrough) {
    CGatherBuffer gather;
    return TransferClientData2Pipe(hPipe, bPassThrough, gather);
}

BOOL TransferClientData2Pipe(HANDLE hPipe, BOOL bPassThrough, CGatherBuffer& gather) {
    // The bridge cannot tell the bytes an engine copied from those it only
    // counted (a count within the room is taken as it comes): what an engine
    // reports beyond its copy goes out as whatever earlier answers on this
    // connection left there, or zeros, never as other memory. The buffer is
    // not cleared per call, which would cost more than the rest of a small
    // frame's path.
    unsigned char* buffer = gather.Data();
    DWORD gathered = GatherEngineOutput(buffer);
    if (gathered == 0) {
        SetLastError(ERROR_SUCCESS);
        return FALSE;
    }
    // No channel: the engine's output is drained and dropped.
    if (!bPassThrough) return FALSE;

    OVERLAPPED write = {};
    write.hEvent = g_hEvents[PIPE_WRITE];
    DWORD written = 0;
    while (written < gathered) {
        DWORD count = 0;
        BOOL done = WriteFile(hPipe, buffer + written, gathered - written, &count, &write);
        if (done) {
            // A write that completes at once signals PIPE_WRITE as well; left
            // so, the connection loop's next wait would take it for an
            // unexpected event.
            ResetEvent(g_hEvents[PIPE_WRITE]);
        } else {
            if (GetLastError() != ERROR_IO_PENDING) {
                CLastErrorKeeper keeper;
                ResetEvent(g_hEvents[PIPE_WRITE]);
                return FALSE;
            }
            count = 0;
        }
        if (count >= kBytesPerPauseMs) Sleep(count / kBytesPerPauseMs);
        if (!done && !AwaitWrite(hPipe, &write, &count)) return FALSE;
        written += count;
    }
    return TRUE;
}
