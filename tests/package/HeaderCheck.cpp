// Compile-time check of the public header: it builds as C++ and declares the
// functions exactly as the DLL defines them (a mismatch would not compile).
#include "front/Exports.h"
#include "include/GXClnRD.h"

static_assert(sizeof(PFN_GXCLIENTENTRY) == sizeof(void*), "function pointer");
PFN_GXCLIENTENTRY g_pfnHeaderCheckEntry = &GXClientEntry;
PFN_GXCLIENTSTOP g_pfnHeaderCheckStop = &GXClientStop;
