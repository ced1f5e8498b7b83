/*
 * SampleHost.c - a complete host of GXClnRD.dll, as small as it can be.
 *
 *   samplehost PIPE FILE
 *
 * Loads GXClnRD.dll from the program's own folder, starts the bridge on PIPE
 * (\\.\pipe\NAME), connects to the pipe as its client, sends FILE as one print
 * job (OPEN, data frames, CLOSE), prints what the engine sent back, checks the
 * bridge with a SYNC and its acknowledgement 0x52, and stops the bridge.
 * It works the same in both modes of the DLL: in process, and forked
 * (ClientMode = 1), where the bridge runs in a rundll32.exe child.
 * Exit code 0 when everything worked, 1 otherwise.
 *
 * Build (64-bit):
 *   MinGW-w64:  x86_64-w64-mingw32-gcc -municode -O2 -o samplehost.exe SampleHost.c
 *   MSVC:       cl /W4 /O2 SampleHost.c
 * with GXClnRD.h on the include path. Put samplehost.exe beside GXClnRD.dll.
 *
 * The wire format and the time-outs are in docs/protocol.md.
 */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "GXClnRD.h"

#define FRAME_MAX 32767       /* the largest payload of one data frame */
#define CONNECT_LIMIT_MS 10000
#define QUIET_MS 100          /* the stream counts as quiet after this long without a byte */
#define REPLY_LIMIT_MS 10000  /* the longest wait for the engine's output to settle, or for 0x52 */
#define SYNC_ACK 0x52

static const unsigned char kOpen[2] = {0x01, 0x80};
static const unsigned char kClose[2] = {0x02, 0x80};
static const unsigned char kSync[2] = {0x80, 0x80};

/* What came back from the bridge. */
typedef struct {
    unsigned char* bytes;
    DWORD size;
    DWORD capacity;
} Replies;

static int Append(Replies* r, const unsigned char* data, DWORD n) {
    if (r->size + n > r->capacity) {
        DWORD capacity = (r->size + n) * 2;
        unsigned char* grown = (unsigned char*)realloc(r->bytes, capacity);
        if (!grown) return 0;
        r->bytes = grown;
        r->capacity = capacity;
    }
    memcpy(r->bytes + r->size, data, n);
    r->size += n;
    return 1;
}

/*
 * Opens the pipe as its client. Right after GXClientEntry, or right after a
 * disconnect, the one pipe instance may not listen yet (ERROR_PIPE_BUSY) or,
 * in the forked mode, not exist yet (ERROR_FILE_NOT_FOUND): try again within
 * a limit.
 */
static HANDLE OpenBridgePipe(const wchar_t* pipe) {
    DWORD start = GetTickCount();
    for (;;) {
        DWORD err, spent;
        HANDLE h = CreateFileW(pipe, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
        if (h != INVALID_HANDLE_VALUE) return h;
        err = GetLastError();
        spent = GetTickCount() - start;
        if ((err != ERROR_PIPE_BUSY && err != ERROR_FILE_NOT_FOUND) || spent >= CONNECT_LIMIT_MS) {
            fwprintf(stderr, L"samplehost: cannot connect to %ls: error %lu\n", pipe, err);
            return INVALID_HANDLE_VALUE;
        }
        if (err == ERROR_PIPE_BUSY)
            WaitNamedPipeW(pipe, CONNECT_LIMIT_MS - spent);
        else
            Sleep(20);
    }
}

/* Takes whatever the bridge has written so far, without blocking. */
static int Drain(HANDLE pipe, Replies* r) {
    for (;;) {
        unsigned char buf[4096];
        DWORD avail = 0, n = 0;
        if (!PeekNamedPipe(pipe, NULL, 0, NULL, &avail, NULL)) return 0;
        if (avail == 0) return 1;
        if (!ReadFile(pipe, buf, avail < sizeof buf ? avail : (DWORD)sizeof buf, &n, NULL)) return 0;
        if (!Append(r, buf, n)) return 0;
    }
}

/* Reads until no byte has come for QUIET_MS, at most REPLY_LIMIT_MS. */
static int DrainUntilQuiet(HANDLE pipe, Replies* r) {
    DWORD start = GetTickCount(), lastByte = GetTickCount();
    for (;;) {
        DWORD before = r->size;
        if (!Drain(pipe, r)) return 0;
        if (r->size != before) lastByte = GetTickCount();
        if (GetTickCount() - lastByte >= QUIET_MS || GetTickCount() - start >= REPLY_LIMIT_MS) return 1;
        Sleep(5);
    }
}

static int WriteAll(HANDLE pipe, const unsigned char* data, DWORD n) {
    DWORD done = 0;
    while (done < n) {
        DWORD w = 0;
        if (!WriteFile(pipe, data + done, n - done, &w, NULL)) {
            fwprintf(stderr, L"samplehost: writing to the pipe failed: error %lu\n", GetLastError());
            return 0;
        }
        done += w;
    }
    return 1;
}

/*
 * OPEN, the job in data frames (a 2-byte little-endian length, then the
 * payload), CLOSE. Engine output passes only while the channel is open, so
 * it is collected before the CLOSE; draining after every frame keeps the
 * bridge from waiting on a full pipe while this host writes.
 */
static int SendJob(HANDLE pipe, const unsigned char* job, DWORD size, Replies* r) {
    static unsigned char frame[2 + FRAME_MAX];
    DWORD at = 0;
    if (!WriteAll(pipe, kOpen, sizeof kOpen)) return 0;
    while (at < size) {
        DWORD n = size - at < FRAME_MAX ? size - at : FRAME_MAX;
        frame[0] = (unsigned char)(n & 0xFF);
        frame[1] = (unsigned char)(n >> 8);
        memcpy(frame + 2, job + at, n);
        if (!WriteAll(pipe, frame, n + 2) || !Drain(pipe, r)) return 0;
        at += n;
    }
    if (!DrainUntilQuiet(pipe, r)) return 0;
    return WriteAll(pipe, kClose, sizeof kClose);
}

/*
 * The acknowledgement and engine output share one unframed stream. After
 * CLOSE the bridge writes no engine output; what it wrote before still
 * arrives, so the rest is read until quiet, and then the next byte after a
 * SYNC is 0x52.
 */
static int CheckSync(HANDLE pipe, Replies* r) {
    Replies ack = {NULL, 0, 0};
    DWORD start;
    int ok = 0;
    if (!DrainUntilQuiet(pipe, r) || !WriteAll(pipe, kSync, sizeof kSync)) return 0;
    start = GetTickCount();
    while (ack.size == 0 && GetTickCount() - start < REPLY_LIMIT_MS) {
        if (!Drain(pipe, &ack)) break;
        if (ack.size == 0) Sleep(5);
    }
    ok = ack.size == 1 && ack.bytes[0] == SYNC_ACK;
    if (ok)
        wprintf(L"samplehost: SYNC acknowledged with 0x52\n");
    else
        fwprintf(stderr, L"samplehost: no SYNC acknowledgement (%lu bytes came)\n", ack.size);
    free(ack.bytes);
    return ok;
}

static unsigned char* ReadJob(const wchar_t* path, DWORD* size) {
    unsigned char* data = NULL;
    LARGE_INTEGER length;
    DWORD n = 0;
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (f == INVALID_HANDLE_VALUE) return NULL;
    if (GetFileSizeEx(f, &length) && length.QuadPart < 0x7FFFFFFF) {
        data = (unsigned char*)malloc((size_t)length.QuadPart + 1);
        if (data && (!ReadFile(f, data, (DWORD)length.QuadPart, &n, NULL) || n != (DWORD)length.QuadPart)) {
            free(data);
            data = NULL;
        }
    }
    CloseHandle(f);
    *size = n;
    return data;
}

static void ShowReplies(const Replies* r) {
    DWORD i;
    wprintf(L"samplehost: engine output: %lu bytes: ", r->size);
    for (i = 0; i < r->size && i < 64; ++i)
        wprintf(L"%lc", (r->bytes[i] >= 0x20 && r->bytes[i] < 0x7F) ? (wchar_t)r->bytes[i] : L'.');
    wprintf(L"%ls\n", r->size > 64 ? L"..." : L"");
}

/* The DLL from this program's folder, by its full path: never from a search path. */
static HMODULE LoadBridge(void) {
    wchar_t path[MAX_PATH];
    wchar_t* slash;
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH - 12) return NULL;
    slash = wcsrchr(path, L'\\');
    if (!slash) return NULL;
    wcscpy(slash + 1, L"GXClnRD.dll");
    return LoadLibraryW(path);
}

int wmain(int argc, wchar_t** argv) {
    HMODULE dll;
    PFN_GXCLIENTENTRY entry;
    PFN_GXCLIENTSTOP stop;
    HANDLE pipe;
    unsigned char* job;
    DWORD size = 0;
    Replies replies = {NULL, 0, 0};
    int ok;

    if (argc != 3) {
        fwprintf(stderr, L"usage: samplehost \\\\.\\pipe\\NAME FILE\n");
        return 1;
    }
    job = ReadJob(argv[2], &size);
    if (!job) {
        fwprintf(stderr, L"samplehost: cannot read %ls: error %lu\n", argv[2], GetLastError());
        return 1;
    }
    dll = LoadBridge();
    entry = dll ? (PFN_GXCLIENTENTRY)(void*)GetProcAddress(dll, "GXClientEntry") : NULL;
    stop = dll ? (PFN_GXCLIENTSTOP)(void*)GetProcAddress(dll, "GXClientStop") : NULL;
    if (!entry || !stop) {
        fwprintf(stderr, L"samplehost: no usable GXClnRD.dll beside the program: error %lu\n", GetLastError());
        return 1;
    }

    /* Start: in process or forked, as ClientMode says; the stop must come
       from this same thread (the forked client's hold belongs to it). */
    if (!entry(argv[1])) {
        DWORD why = GetLastError(); /* read at once */
        fwprintf(stderr, L"samplehost: GXClientEntry failed: error %lu\n", why);
        stop(argv[1]); /* a failed start undoes nothing: the stop cleans up */
        return 1;
    }
    wprintf(L"samplehost: GXClientEntry ok, pipe %ls\n", argv[1]);

    pipe = OpenBridgePipe(argv[1]);
    ok = pipe != INVALID_HANDLE_VALUE;
    if (ok) {
        ok = SendJob(pipe, job, size, &replies);
        if (ok) {
            wprintf(L"samplehost: sent %lu bytes in %lu data frames\n", size, (size + FRAME_MAX - 1) / FRAME_MAX);
            ok = CheckSync(pipe, &replies);
        }
        ShowReplies(&replies);
        CloseHandle(pipe); /* the host's end goes first; the bridge then listens again */
    }

    if (stop(argv[1]))
        wprintf(L"samplehost: GXClientStop ok\n");
    else {
        fwprintf(stderr, L"samplehost: GXClientStop failed: error %lu\n", GetLastError());
        ok = 0;
    }
    /* The DLL stays loaded until the process ends: in the forked mode the
       hold on the child lives in it. */
    free(replies.bytes);
    free(job);
    return ok ? 0 : 1;
}
