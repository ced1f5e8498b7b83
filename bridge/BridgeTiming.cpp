// The bridge's waits and budgets; each member starts as its named constant.
#include "bridge/BridgeTiming.h"

BridgeTiming g_BridgeTiming;
