#include "system/PipeName.h"

#include <wchar.h>

#include "log/LastErrorKeeper.h"

bool IsLocalPipePath(const wchar_t* pszPipeName) {
    static const wchar_t kPrefix[] = L"\\\\.\\pipe\\";
    const size_t prefixLength = sizeof kPrefix / sizeof kPrefix[0] - 1;
    if (pszPipeName == nullptr || wcslen(pszPipeName) <= prefixLength) return false;
    return _wcsnicmp(pszPipeName, kPrefix, prefixLength) == 0;
}

bool PipeNameIsServed(const wchar_t* pszPipeName) {
    if (!IsLocalPipePath(pszPipeName)) return false;
    CLastErrorKeeper keeper;
    // A free instance answers at once; a missing pipe fails at once with
    // ERROR_FILE_NOT_FOUND; a busy one lets the shortest wait run out.
    if (WaitNamedPipeW(pszPipeName, 1)) return true;
    return GetLastError() != ERROR_FILE_NOT_FOUND;
}
