// How the server creates its pipe. The tests' server ends and the
// benchmark's raw baselines create theirs the same way (without the first
// instance flag, which only the bridge needs), so that they compare like with
// like.
#pragma once

#include <windows.h>

#include "bridge/Timing.h"

// Creation parameters of the pipe. PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED is
// 0x40000003; FILE_FLAG_FIRST_PIPE_INSTANCE makes the creation fail when any
// other server (in this or another process) already owns the name, whatever
// instance count that server asked for.
constexpr DWORD kPipeOpenMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
// Byte stream both ways, blocking, no clients from other machines (0x00000008).
constexpr DWORD kPipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
constexpr DWORD kPipeMaxInstances = 1;
constexpr DWORD kPipeOutBufferSize = 32768;
constexpr DWORD kPipeInBufferSize = 32768;
static_assert(kPipeMode == 0x00000008, "pipe mode");
static_assert((kPipeOpenMode & ~FILE_FLAG_FIRST_PIPE_INSTANCE) == 0x40000003, "pipe open mode");
// The default time-out given to CreateNamedPipeW is kPipeDefaultTimeoutMs
// (bridge/Timing.h).
