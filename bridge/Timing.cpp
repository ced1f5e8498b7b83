// The records of the library's waits; each member starts as its named
// constant (bridge/Timing.h).
#include "bridge/Timing.h"

BridgeTiming g_BridgeTiming;
ForkTiming g_ForkTiming;
