// Every wait and budget of the bridge, each from one named constant, and the
// frame reader's timing record that starts as them. Free of any platform
// header, so that the frame reader builds natively (tests/native) as well;
// the bridge's own record (bridge/BridgeTiming.h) embeds the reader's.
#pragma once

#include <cstdint>

constexpr uint32_t kFrameTimeoutMs = 5000;            // complete a begun frame / leave sync state
constexpr uint32_t kDataConnectionTimeoutMs = 200000; // open channel without traffic
constexpr uint32_t kPollBusyMs = 1;                   // poll interval after traffic
constexpr uint32_t kPollIdleMs = 50;                  // poll interval when idle
constexpr uint32_t kIdlePollsBeforeSlowdown = 500;    // idle polls at 1 ms before going back to 50
constexpr uint32_t kWriteTimeoutMs = 180000;          // a pending engine-output write
constexpr uint32_t kEngineReadyWaitMs = 10000;        // GXClientEntry: engine thread bound
constexpr uint32_t kServerReadyWaitMs = 10000;        // GXClientEntry: pipe listens
constexpr uint32_t kThreadStopWaitMs = 10000;         // GXClientStop: per thread
constexpr uint32_t kReadCancelWaitMs = 2000;          // a cancelled read, and again after a forced disconnect
constexpr uint32_t kFailedWaitRetryMs = 5;            // a wait that failed is asked again after this

// The reader's budgets and poll intervals in milliseconds.
struct FrameReaderTiming {
    uint32_t frameTimeoutMs = kFrameTimeoutMs;
    uint32_t dataConnectionTimeoutMs = kDataConnectionTimeoutMs;
    uint32_t pollBusyMs = kPollBusyMs;
    uint32_t pollIdleMs = kPollIdleMs;
    uint32_t idlePollsBeforeSlowdown = kIdlePollsBeforeSlowdown;
};
