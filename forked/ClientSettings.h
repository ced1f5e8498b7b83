// The client-mode settings that decide whether the bridge runs in a forked
// client, and from which folder that client loads the library.
#pragma once

// Key below HKEY_LOCAL_MACHINE that holds ClientMode and ClientWOW64.
constexpr const wchar_t* kClientKeyPath = L"Software\\Galvex\\GXClnRD";
// Test seam, not exported by the DLL: the key path both readers open. Tests
// that link the objects point it to a key of their own.
extern const wchar_t* g_pszClientKeyPath;

// True when ClientMode is REG_DWORD 1: the bridge runs in a forked client.
bool ReadClientMode();
// True when ClientWOW64 is REG_DWORD 1: the forked client loads the library
// from the "ClientWOW64" subfolder.
bool ReadClientWOW64();
