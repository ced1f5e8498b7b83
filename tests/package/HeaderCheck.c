/* The public header builds as C, as a host written in C includes it. */
#include "include/GXClnRD.h"

PFN_GXCLIENTENTRY g_pfnHeaderCheckEntryC = GXClientEntry;
PFN_GXCLIENTSTOP g_pfnHeaderCheckStopC = GXClientStop;
