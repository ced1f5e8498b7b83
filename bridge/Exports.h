#pragma once
#include <windows.h>

extern "C" {
BOOL WINAPI GXClientEntry(LPCWSTR pipeName);
BOOL WINAPI GXClientStop(LPCWSTR pipeName);
}
