// Finds the full path of a module by its file name: the shared-library
// registrations, then the application-path registration, then the folder of a
// loaded module; falls back to the bare name.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

// A path built without exceptions. The engine thread looks its engine up
// inside the host process, where a std::bad_alloc must never start: the C++
// run time's first throw keeps its exception records (handles) open for good.
class CModulePath {
public:
    CModulePath() = default;
    CModulePath(const CModulePath&) = delete;
    CModulePath& operator=(const CModulePath&) = delete;

    // False when memory ran out; the path is then as it was.
    bool Assign(const wchar_t* text, size_t length);
    bool Assign(const wchar_t* text) { return Assign(text, wcslen(text)); }
    bool Append(const wchar_t* text, size_t length);

    // Empties the path; never fails.
    void Clear() {
        m_pText.reset();
        m_nLength = 0;
    }

    const wchar_t* Get() const { return m_pText ? m_pText.get() : L""; }
    // The text to change in place (CreateProcessW may write into its command
    // line); null while the path is empty.
    wchar_t* Data() { return m_pText.get(); }
    size_t Length() const { return m_nLength; }

private:
    std::unique_ptr<wchar_t[]> m_pText;
    size_t m_nLength = 0;
};

// One step of the lookup. OutOfMemory ends the whole lookup: going on to the
// next step would load a module other than the one the registrations name.
enum class ModuleLookup { Found, NotFound, OutOfMemory };

// The whole lookup without exceptions: false only when memory ran out
// (last error ERROR_NOT_ENOUGH_MEMORY); an empty name leaves the path alone.
bool FindModulePath(const wchar_t* name, CModulePath& path, HMODULE hModule);
ModuleLookup LookInSharedDlls(const wchar_t* name, CModulePath& path);
ModuleLookup LookInAppPath(const wchar_t* name, CModulePath& path);
ModuleLookup LookInLocalPath(const wchar_t* name, CModulePath& path, HMODULE hModule);

// The same lookups for the tools, in std::wstring; memory that runs out ends
// the lookup as a miss.
void FindModule(const std::wstring& name, std::wstring& path, HMODULE hModule);
bool FindInSharedDlls(const std::wstring& name, std::wstring& path);
bool FindInAppPath(const std::wstring& name, std::wstring& path);
bool FindInLocalPath(const std::wstring& name, std::wstring& path, HMODULE hModule);
bool FileExists(const wchar_t* path);
