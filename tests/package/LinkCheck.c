/* A host linked against the kit's import library by an MSVC-style linker,
 * with no C runtime: it stops a bridge that was never started (harmless) and
 * exits with 0 when GXClientStop said so. */
#include "GXClnRD.h"

int HostMain(void) {
    return GXClientStop(L"\\\\.\\pipe\\GXClnRD-link-check") ? 0 : 1;
}
