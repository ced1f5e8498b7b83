// Facts about a pipe path that both modes ask before they create anything.
#pragma once

#include <windows.h>

// True for a path of a local pipe: "\\.\pipe\" (the prefix in any case, as
// the system takes it) followed by at least one character. Sub-paths
// ("\\.\pipe\a\b") count.
bool IsLocalPipePath(const wchar_t* pszPipeName);
// True when some process already serves the name: a pipe of that name exists,
// listening or busy. Looks without connecting to it.
bool PipeNameIsServed(const wchar_t* pszPipeName);
