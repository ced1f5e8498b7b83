// Finds the full path of a module by its file name: the shared-library
// registrations, then the application-path registration, then the folder of a
// loaded module; falls back to the bare name.
#pragma once

#include <windows.h>
#include <string>

void FindModule(const std::wstring& name, std::wstring& path, HMODULE hModule);
bool FindInSharedDlls(const std::wstring& name, std::wstring& path);
bool FindInAppPath(const std::wstring& name, std::wstring& path);
bool FindInLocalPath(const std::wstring& name, std::wstring& path, HMODULE hModule);
bool FileExists(const wchar_t* path);
