// What the launcher starts for a forked client: the program, the library's
// path and the command line. The launcher builds them without exceptions (it
// runs in the host process); the std::wstring forms are for the tests and the
// host tool's doctor, which shows what a launch would start.
#pragma once

#include <windows.h>

#include <string>

#include "system/ModuleFinder.h"

// Test seam, not exported by the DLL: when set, the program file that the
// launcher starts instead of rundll32.exe of the system folder.
extern const wchar_t* g_pszRundllPath;

// The room for rundll32.exe's full path: the system folder and the file name.
constexpr size_t kRundllPathSize = MAX_PATH + sizeof "rundll32.exe" + 1;

// Inserts "ClientWOW64\" after the last backslash of the path, or at its start
// when it holds none; false when memory ran out.
bool BuildWOW64ModulePath(const wchar_t* modulePath, CModulePath& adjusted);
// rundll32.exe "<modulePath>",Fork_RUNDLL <pipeName>; false when memory ran out.
bool BuildCommandLine(const wchar_t* modulePath, const wchar_t* pipeName, CModulePath& line);
// The program the launcher starts: rundll32.exe of the system folder, by its
// full path, so that no rundll32.exe in the host's folder or current folder
// can stand in for it (or g_pszRundllPath when set). Null when the system
// folder is unknown, which leaves the search to CreateProcessW. The path is
// built in the caller's buffer.
const wchar_t* RundllApplication(wchar_t (&path)[kRundllPathSize]);

std::wstring AdjustModulePathForWOW64(const std::wstring& modulePath);
std::wstring BuildForkCommandLine(const std::wstring& modulePath, const std::wstring& pipeName);
// Empty when the system folder is unknown.
std::wstring RundllApplicationPath();
