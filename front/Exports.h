// The DLL's four exports (GXClnRD.def). Tests that link the objects call
// them as a host and rundll32.exe do.
#pragma once

#include <windows.h>

extern "C" {
BOOL WINAPI GXClientEntry(LPCWSTR pipeName);
BOOL WINAPI GXClientStop(LPCWSTR pipeName);
// Entries that rundll32.exe calls in the forked client. rundll32 takes the
// wide variant when it exists and hands it the wide command line, so a pipe
// name of any characters arrives unchanged; the narrow one decodes its text
// as UTF-8.
void CALLBACK Fork_RUNDLL(HWND hwnd, HINSTANCE hInstance, LPSTR cmdLine, int nCmdShow);
void CALLBACK Fork_RUNDLLW(HWND hwnd, HINSTANCE hInstance, LPWSTR cmdLine, int nCmdShow);
}
