// Engine-to-pipe transfer: up to 1024 bytes of engine output per call,
// written into the pipe unframed while the channel is open.
#include "bridge/Transfer.h"

#include "bridge/BridgeState.h"
#include "bridge/BridgeTiming.h"
#include "bridge/GXClntInterface.h"
#include "log/DbgLog.h"

namespace {

const wchar_t kTag[] = L"GXClnRD";
constexpr DWORD kGatherSize = 1024;
// Writes that complete at once are followed by a pause of 1 ms per 10 bytes.
constexpr DWORD kBytesPerPauseMs = 10;

// Asks the engine until it reports nothing more or the buffer is full.
DWORD GatherEngineOutput(unsigned char* buffer) {
    DWORD gathered = 0;
    for (;;) {
        PFN_RECEIVEDLL pfReceive = g_pfReceiveDLL;
        if (!pfReceive) break;
        DWORD room = kGatherSize - gathered;
        DWORD count = 0;
        pfReceive(buffer + gathered, room, &count);
        // A count beyond the free size would make the write read past the buffer.
        if (count > room) count = room;
        gathered += count;
        if (count == 0 || gathered >= kGatherSize) break;
    }
    return gathered;
}

// A write given up while pending: cancel it and wait until the system is done
// with the record and the buffer (both local to the transfer). CancelIo ends
// every operation of this thread on the pipe, a pending read of the
// connection loop included. The cancelled write's completion is collected
// here, so PIPE_WRITE is reset.
void AbandonWrite(HANDLE hPipe, OVERLAPPED* pWrite) {
    CancelIo(hPipe);
    DWORD transferred = 0;
    GetOverlappedResult(hPipe, pWrite, &transferred, TRUE);
    ResetEvent(g_hEvents[PIPE_WRITE]);
}

// Waits for the pending write while watching for a stop. A pending read of
// the connection loop may complete meanwhile and signal PIPE_READ: that
// completion is the loop's, so it is neither collected nor reset here; from
// then on the wait leaves PIPE_READ out and goes on watching the write and
// STOP_EVENT (and PIPE_CONNECT) until the write time-out is used up.
// TRUE: the write completed, *pWritten bytes. FALSE: last error set, and the
// write is no longer pending.
BOOL AwaitWrite(HANDLE hPipe, OVERLAPPED* pWrite, DWORD* pWritten) {
    HANDLE handles[GX_EVENT_COUNT];
    DWORD index[GX_EVENT_COUNT];
    DWORD count = GX_EVENT_COUNT;
    for (DWORD i = 0; i < GX_EVENT_COUNT; ++i) {
        handles[i] = g_hEvents[i];
        index[i] = i;
    }
    const DWORD timeout = g_BridgeTiming.dwWriteTimeoutMs;
    const DWORD start = GetTickCount();
    for (;;) {
        DWORD elapsed = GetTickCount() - start;
        DWORD result = WaitForMultipleObjects(count, handles, FALSE, elapsed < timeout ? timeout - elapsed : 0);
        DWORD which = result - WAIT_OBJECT_0 < count ? index[result - WAIT_OBJECT_0] : GX_EVENT_COUNT;
        switch (which) {
        case PIPE_CONNECT:
            ResetEvent(g_hEvents[PIPE_CONNECT]);
            continue;
        case PIPE_READ:
            handles[0] = g_hEvents[PIPE_CONNECT];
            handles[1] = g_hEvents[PIPE_WRITE];
            handles[2] = g_hEvents[STOP_EVENT];
            index[0] = PIPE_CONNECT;
            index[1] = PIPE_WRITE;
            index[2] = STOP_EVENT;
            count = 3;
            continue;
        case PIPE_WRITE: {
            if (GetOverlappedResult(hPipe, pWrite, pWritten, FALSE)) {
                ResetEvent(g_hEvents[PIPE_WRITE]);
                return TRUE;
            }
            DWORD error = GetLastError();
            // Signalled while the write is still in progress: it must not
            // outlive its record, so it is given up like a stalled one.
            if (error == ERROR_IO_INCOMPLETE) AbandonWrite(hPipe, pWrite);
            ResetEvent(g_hEvents[PIPE_WRITE]);
            if (error == ERROR_BROKEN_PIPE)
                GX_ERR(kTag, L"TransferClientData2Pipe: pipe lost - forgot data (%d)", error);
            else
                GX_ERR(kTag, L"TransferClientData2Pipe: unexpected - cancel loop - forgot data");
            SetLastError(error);
            return FALSE;
        }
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
    // Cleared before the engine sees it: the bridge cannot tell the bytes an
    // engine copied from those it only counted (a count within the free size
    // is taken as it comes), so what an engine reports beyond its copy goes
    // out as zeros, never as this thread's stack.
    unsigned char buffer[kGatherSize] = {};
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
            DWORD error = GetLastError();
            if (error != ERROR_IO_PENDING) {
                ResetEvent(g_hEvents[PIPE_WRITE]);
                SetLastError(error);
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
