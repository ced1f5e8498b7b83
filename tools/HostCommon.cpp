// Pieces the host tool's commands share (see HostCommon.h).
#include "tools/HostCommon.h"

#include <stdarg.h>
#include <string.h>
#include <stdio.h>
#include <wchar.h>

#include "log/DbgLog.h"
#include "system/RegKey.h"
#include "system/RegValue.h"

namespace gxhost {

const wchar_t kPipePathForm[] = L"\\\\.\\pipe\\NAME (NAME: 1 to 247 characters, no backslash)";
const wchar_t kBridgeDllName[] = L"GXClnRD.dll";

namespace {
const wchar_t kPipePrefix[] = L"\\\\.\\pipe\\";
constexpr size_t kPipePrefixLength = 9;
constexpr size_t kPipePathMax = 256;

// A text that FormatMessage allocated, freed with LocalFree.
class CSystemText {
public:
    CSystemText() = default;
    // A copy would hold the same pointer, and both destructors would pass it to LocalFree.
    CSystemText(const CSystemText&) = delete;
    CSystemText& operator=(const CSystemText&) = delete;
    ~CSystemText() {
        if (m_text) LocalFree(m_text);
    }
    // Meant for one FormatMessage call per object: a second one would overwrite the pointer and
    // leak the first text.
    wchar_t** Receive() { return &m_text; }
    const wchar_t* Get() const { return m_text ? m_text : L""; }

private:
    wchar_t* m_text = nullptr;
};
}  // namespace

// Returns the given code so that a caller can report and leave in one statement. The text needs no
// newline of its own. Writing to stderr may change the last error, so a caller reads that
// beforehand or in the arguments.
int Fail(int code, const wchar_t* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fwprintf(stderr, L"gxhost: error: ");
    vfwprintf(stderr, fmt, ap);
    fwprintf(stderr, L"\n");
    va_end(ap);
    fflush(stderr);
    return code;
}

std::wstring ErrorText(DWORD err) {
    CSystemText msg;
    // With ALLOCATE_BUFFER the system stores a pointer through the buffer argument, hence the cast
    // of a wchar_t** to wchar_t*. IGNORE_INSERTS is needed because no arguments are passed for
    // placeholders such as %1. If the call finds no text, msg stays null and reads as "".
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, err, 0, reinterpret_cast<wchar_t*>(msg.Receive()), 0, nullptr);
    std::wstring s = msg.Get();
    // System messages end in a full stop and a line break, which would split the line this text is
    // put into. Code 5 gives "error 5 (Access is denied)" on an English system; a code without a
    // text gives just "error N".
    while (!s.empty() && (s.back() == L'\n' || s.back() == L'\r' || s.back() == L' ' || s.back() == L'.'))
        s.pop_back();
    return L"error " + std::to_wstring(err) + (s.empty() ? L"" : L" (" + s + L")");
}

std::wstring Hex(const unsigned char* data, size_t size) {
    std::wstring s;
    for (size_t i = 0; i < size; ++i) {
        // Two digits and the terminating null fit; a byte never needs more than two.
        wchar_t h[4];
        swprintf(h, 4, L"%02x", data[i]);
        s += (i ? L" " : L"") + std::wstring(h);
    }
    return s;
}

// Leading zeros are accepted, so "007" is 7. *out is written only on success, which lets a caller
// keep its default there.
bool ParseNumber(const wchar_t* text, DWORD lo, DWORD hi, DWORD* out) {
    if (!text || !*text) return false;
    unsigned long long v = 0;
    for (const wchar_t* p = text; *p; ++p) {
        if (*p < L'0' || *p > L'9') return false;
        v = v * 10 + static_cast<unsigned>(*p - L'0');
        // Checking after each digit keeps v at or below hi before the next multiplication, so the
        // 64-bit value cannot overflow however long the text is. With hi = 32767, "327670" is
        // refused at its last digit.
        if (v > hi) return false;
    }
    if (v < lo) return false;
    *out = static_cast<DWORD>(v);
    return true;
}

bool IsPipePath(const std::wstring& path) {
    // A bare prefix (9 characters) is refused, since it names no pipe; the accepted lengths are 10
    // to 256.
    if (path.size() <= kPipePrefixLength || path.size() > kPipePathMax) return false;
    if (path.compare(0, kPipePrefixLength, kPipePrefix) != 0) return false;
    return path.find(L'\\', kPipePrefixLength) == std::wstring::npos;
}

bool ReadWholeFile(const std::wstring& path, std::vector<unsigned char>* out, DWORD* err) {
    CKernelHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file.IsValid()) {
        *err = GetLastError();
        return false;
    }
    // A handle without a size (a device, a pipe) is not a file to read whole.
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.Get(), &size)) {
        *err = GetLastError();
        return false;
    }
    if (static_cast<unsigned long long>(size.QuadPart) > 0xFFFFFFFFull) {
        *err = ERROR_FILE_TOO_LARGE;
        return false;
    }
    out->resize(static_cast<size_t>(size.QuadPart));
    DWORD n = 0;
    BOOL ok = out->empty() || ReadFile(file.Get(), out->data(), static_cast<DWORD>(out->size()), &n, nullptr);
    *err = GetLastError();
    return ok && (out->empty() || n == out->size());
}

// Both separators count, and the result has no trailing one except for a drive root:
// "C:\logs\a.txt" gives "C:\logs". It works on the text alone, so it also yields the parent of a
// registry key path.
std::wstring FolderOf(const std::wstring& path) {
    size_t at = path.find_last_of(L"\\/");
    if (at == std::wstring::npos) return std::wstring();
    // "C:\x.log" lies in "C:\", not in "C:".
    if (at == 2 && path.size() > 2 && path[1] == L':') return path.substr(0, 3);
    return path.substr(0, at);
}

bool FolderExists(const std::wstring& folder) {
    DWORD a = GetFileAttributesW(folder.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a missing path would
    // pass as a folder.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool FolderWritable(const std::wstring& folder, DWORD* err) {
    std::wstring base = folder;
    // An empty folder gets no separator, so the scratch file is then tried in the current
    // directory and not in the root of the drive.
    if (!base.empty() && base.back() != L'\\' && base.back() != L'/') base += L'\\';
    // The process ID keeps two running copies of the tool apart, and CREATE_NEW below makes the
    // open fail rather than overwrite a file of that name.
    std::wstring probe = base + L"gxhost-doctor." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    // Closing the scratch file removes it.
    CKernelHandle scratch(CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (!scratch.IsValid()) {
        *err = GetLastError();
        return false;
    }
    *err = 0;
    return true;
}

std::wstring OwnPath() {
    wchar_t exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    return std::wstring(exe, n);
}

std::wstring OwnFolder() {
    std::wstring p = OwnPath();
    size_t at = p.find_last_of(L'\\');
    // "." stands in when the path has no backslash, which includes an empty path after a failed
    // GetModuleFileNameW.
    return at == std::wstring::npos ? std::wstring(L".") : p.substr(0, at);
}

// Any failure on the way returns the info as it is, with present still false and the strings
// empty.
VersionInfo ReadVersionInfo(const std::wstring& path) {
    VersionInfo info;
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return info;
    // VerQueryValueW hands out pointers into this block, so it has to outlive the queries below;
    // the strings are copied out of it.
    std::vector<unsigned char> block(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return info;

    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* tr = nullptr;
    UINT trBytes = 0;
    if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &trBytes) ||
        trBytes < sizeof(Translation))
        return info;
    wchar_t prefix[64];
    // The string table is named by language and code page as four hex digits each: 0x0409 and
    // 0x04B0 give "\StringFileInfo\040904b0\". Only the first translation is used.
    swprintf(prefix, 64, L"\\StringFileInfo\\%04x%04x\\", tr->language, tr->codePage);
    auto text = [&](const wchar_t* name) {
        std::wstring query = std::wstring(prefix) + name;
        wchar_t* value = nullptr;
        UINT chars = 0;
        if (!VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &chars) || !value)
            return std::wstring();
        return std::wstring(value);
    };
    info.productVersion = text(L"ProductVersion");
    info.fileVersion = text(L"FileVersion");
    info.description = text(L"FileDescription");
    info.company = text(L"CompanyName");
    // The product version alone decides: a resource with other strings but without this one counts
    // as not present.
    info.present = !info.productVersion.empty();
    return info;
}

std::wstring PeMachine(const std::wstring& path) {
    // Only the first 4096 bytes are examined; a file whose PE header starts beyond them is
    // reported as unknown.
    unsigned char head[4096];
    DWORD n = 0;
    BOOL ok = FALSE;
    {
        CKernelHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
        if (!file.IsValid()) return std::wstring();
        ok = ReadFile(file.Get(), head, sizeof head, &n, nullptr);
    }
    if (!ok || n < 0x40 || head[0] != 'M' || head[1] != 'Z') return std::wstring();
    // The offset of the PE header is stored little-endian at 0x3C: the bytes F8 00 00 00 give
    // 0xF8. The cast keeps a high top byte from being shifted into the sign bit of an int.
    DWORD pe = head[0x3C] | (head[0x3D] << 8) | (head[0x3E] << 16) | (static_cast<DWORD>(head[0x3F]) << 24);
    // Six bytes are needed from pe on, the signature and the machine word. n is at least 0x40
    // here, so n - 6 cannot wrap, whereas pe + 6 could for a huge offset.
    if (pe > n - 6 || memcmp(head + pe, "PE\0\0", 4) != 0) return std::wstring();
    WORD machine = static_cast<WORD>(head[pe + 4] | (head[pe + 5] << 8));
    switch (machine) {
    case IMAGE_FILE_MACHINE_AMD64: return L"x64";
    case IMAGE_FILE_MACHINE_I386: return L"x86";
    case 0xAA64: return L"arm64";
    default: return std::wstring();
    }
}

namespace {

// Little-endian fields of a file image, read only inside its bounds.
class CImageBytes {
public:
    explicit CImageBytes(const std::vector<unsigned char>& bytes) : m_bytes(bytes) {}
    bool Has(size_t at, size_t size) const { return at <= m_bytes.size() && size <= m_bytes.size() - at; }
    DWORD U32(size_t at) const {
        return Has(at, 4) ? m_bytes[at] | (m_bytes[at + 1] << 8) | (m_bytes[at + 2] << 16) |
                                (static_cast<DWORD>(m_bytes[at + 3]) << 24)
                          : 0;
    }
    WORD U16(size_t at) const { return Has(at, 2) ? static_cast<WORD>(m_bytes[at] | (m_bytes[at + 1] << 8)) : 0; }
    // A zero-terminated name that ends inside the file; empty otherwise.
    std::string Name(size_t at) const {
        std::string name;
        for (size_t i = at; i < m_bytes.size() && name.size() < 512; ++i) {
            if (m_bytes[i] == 0) return name;
            name += static_cast<char>(m_bytes[i]);
        }
        return std::string();
    }

private:
    const std::vector<unsigned char>& m_bytes;
};

// Where a relative virtual address lies in the file, through the section
// table; 0 when no section holds it.
size_t FileOffsetOf(const CImageBytes& img, size_t sections, WORD count, DWORD rva) {
    for (WORD i = 0; i < count; ++i) {
        size_t s = sections + i * 40u;
        DWORD va = img.U32(s + 12), rawSize = img.U32(s + 16), raw = img.U32(s + 20);
        if (rva >= va && rva - va < rawSize) return raw + (rva - va);
    }
    return 0;
}

}  // namespace

bool PeExportNames(const std::wstring& path, std::vector<std::string>* names) {
    names->clear();
    std::vector<unsigned char> bytes;
    DWORD err = 0;
    if (!ReadWholeFile(path, &bytes, &err)) return false;
    CImageBytes img(bytes);
    if (!img.Has(0, 0x40) || bytes[0] != 'M' || bytes[1] != 'Z') return false;
    const size_t pe = img.U32(0x3C);
    if (!img.Has(pe, 24) || memcmp(bytes.data() + pe, "PE\0\0", 4) != 0) return false;
    const WORD sectionCount = img.U16(pe + 6);
    const size_t optional = pe + 24;
    const size_t sections = optional + img.U16(pe + 20);
    if (img.U16(optional) != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return false;
    // The export directory is the first data directory, at 112 in PE32+.
    if (img.U32(optional + 108) < 1) return true;
    const DWORD exportRva = img.U32(optional + 112);
    if (exportRva == 0) return true;
    const size_t dir = FileOffsetOf(img, sections, sectionCount, exportRva);
    if (dir == 0 || !img.Has(dir, 40)) return false;
    const DWORD count = img.U32(dir + 24);
    const size_t table = FileOffsetOf(img, sections, sectionCount, img.U32(dir + 32));
    if (count && (table == 0 || !img.Has(table, count * 4ull))) return false;
    for (DWORD i = 0; i < count; ++i) {
        size_t at = FileOffsetOf(img, sections, sectionCount, img.U32(table + i * 4u));
        std::string name = at ? img.Name(at) : std::string();
        if (!name.empty()) names->push_back(name);
    }
    return true;
}

std::wstring HexAndText(const unsigned char* data, size_t size, size_t max) {
    // Both the hex and the text part stop at n. Five bytes "Hello" with max = 2 become "48 65 ...
    // |He|".
    size_t n = size < max ? size : max;
    std::wstring text;
    for (size_t i = 0; i < n; ++i)
        text += (data[i] >= 0x20 && data[i] < 0x7f) ? static_cast<wchar_t>(data[i]) : L'.';
    return Hex(data, n) + (size > n ? L" ..." : L"") + L"  |" + text + L"|";
}

const wchar_t* LogKeyPath() { return g_pszDbgLogKeyPath; }

LogSettings ReadLogSettings() {
    // The members' defaults describe a missing key or value, so the steps below fill in just what
    // they find.
    LogSettings s;
    {
        CRegKey key(g_pszDbgLogKeyPath);
        s.keyExists = key.Open();
        if (s.keyExists) {
            CRegValue level(key.GetHandle(), L"DebugLevel");
            s.levelPresent = level.Query();
            s.levelType = level.GetType();
            // The type and the size are both checked before the copy, as a stored value can have
            // any type and length. Otherwise levelValue stays 0, while levelType still tells what
            // was found.
            if (s.levelPresent && s.levelType == REG_DWORD && level.GetSize() >= sizeof(DWORD))
                memcpy(&s.levelValue, level.GetData(), sizeof(DWORD));
            CRegValue file(key.GetHandle(), L"DebugFile");
            s.filePresent = file.Query();
            s.fileType = file.GetType();
            s.fileBytes = file.GetSize();
        }
    }
    // The settings word and the path exactly as the DLL's log takes them. The
    // tool's own copy of the log stays silent: its switch goes back to 0.
    CDbgLog log;
    // Init changes this global, so it is saved before the call and restored right after.
    const DWORD quiet = g_dwDebugLevel;
    log.Init(L"VORudAR", g_pszDbgLogKeyPath);
    g_dwDebugLevel = quiet;
    s.settings = log.m_dwSettings;
    s.file = log.m_szLogFile;
    return s;
}

std::wstring RegTypeName(DWORD type) {
    switch (type) {
    case REG_NONE: return L"REG_NONE";
    case REG_SZ: return L"REG_SZ";
    case REG_EXPAND_SZ: return L"REG_EXPAND_SZ";
    case REG_BINARY: return L"REG_BINARY";
    case REG_DWORD: return L"REG_DWORD";
    case REG_DWORD_BIG_ENDIAN: return L"REG_DWORD_BIG_ENDIAN";
    case REG_LINK: return L"REG_LINK";
    case REG_MULTI_SZ: return L"REG_MULTI_SZ";
    case REG_QWORD: return L"REG_QWORD";
    // An unlisted type keeps its number, for example "type 8".
    default: return L"type " + std::to_wstring(type);
    }
}

namespace {
PFN_BRIDGE_EXPORT BridgeExport(HMODULE module, const char* name) {
    return reinterpret_cast<PFN_BRIDGE_EXPORT>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}
}  // namespace

BridgeLoad LoadBridgeDll(BridgeDll* dll) {
    dll->module = LoadLibraryW(dll->path.c_str());
    // Returns before any other system call, so that the caller can still read LoadLibrary's error.
    if (!dll->module) return BridgeLoad::NotLoadable;
    dll->entry = BridgeExport(dll->module, "GXClientEntry");
    dll->stop = BridgeExport(dll->module, "GXClientStop");
    // With NoExports the module stays loaded, and either pointer may be null.
    return dll->entry && dll->stop ? BridgeLoad::Loaded : BridgeLoad::NoExports;
}

ExportCall CallExport(PFN_BRIDGE_EXPORT fn, const std::wstring& pipe) {
    // An export that leaves the last error alone would otherwise appear to have left an older one.
    SetLastError(0);
    ExportCall call;
    call.result = fn(pipe.c_str());
    call.error = GetLastError();
    return call;
}

double Seconds(LARGE_INTEGER a, LARGE_INTEGER b) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    // Ticks divided by ticks per second: 2,500,000 ticks at 10 MHz are 0.25 s. The result is
    // negative if b was taken before a.
    return static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
}

LARGE_INTEGER Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t;
}

}  // namespace gxhost
