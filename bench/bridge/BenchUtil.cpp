/*
 * Times benchmark runs, condenses the figures into statistics and gathers process facts from
 * Linux. Much of it rests on one path: the Z: drive exposes the Unix root, so a /proc file is
 * opened by its Windows name, read whole as text and then searched for a field. Process ids travel
 * as decimal strings, and an empty one means that no process was found. The lookup functions yield
 * such an id, which the CPU, memory and core queries take. Nothing is cached but the clock
 * frequency, so each query shows the state at the moment of the call.
 */
#include "bench/bridge/BenchUtil.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

namespace bench {

double Seconds() {
    // The counter frequency is fixed while the system runs, so one query serves every later call.
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / frequency;
}

// Takes a copy so that sorting leaves the caller's order alone. An even count averages the two
// middle values: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives 2.5. An empty series keeps the zero
// defaults.
Summary Summarise(std::vector<double> v) {
    Summary s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    s.median = v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
    s.min = v.front();
    s.max = v.back();
    return s;
}

double Quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    // Truncation picks the index: q = 0.5 of four values gives index 2. At q = 1 the product
    // equals the size, so the result is clamped to the last element. q must not be negative.
    size_t i = static_cast<size_t>(q * static_cast<double>(sorted.size()));
    return sorted[std::min(i, sorted.size() - 1)];
}

std::string Narrow(const std::wstring& s) {
    // The first call only measures. Passing the length explicitly keeps a terminator out of the
    // count, and an empty string yields 0, which skips the second call.
    int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring Widen(const std::string& s) {
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &out[0], n);
    return out;
}

std::wstring WinPath(const std::string& unixPath) {
    std::wstring w = L"Z:" + Widen(unixPath);
    std::replace(w.begin(), w.end(), L'/', L'\\');
    return w;
}

std::string UnixPath(const std::wstring& winPath) {
    if (winPath.size() < 3 || (winPath[0] != L'Z' && winPath[0] != L'z') || winPath[1] != L':') return std::string();
    std::string u = Narrow(winPath.substr(2));
    std::replace(u.begin(), u.end(), '\\', '/');
    return u;
}

std::string ReadSmallFile(const std::wstring& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE) return std::string();
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (out.size() < 65536 && ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    CloseHandle(f);
    return out;
}

bool WriteSmallFile(const std::wstring& path, const std::string& text) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    // An empty text needs no write: CREATE_ALWAYS has already truncated the file, and n stays 0,
    // which matches the size.
    BOOL ok = text.empty() || WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    CloseHandle(f);
    return ok && n == text.size();
}

namespace {

std::wstring Proc(const std::string& pid, const wchar_t* file) { return L"Z:\\proc\\" + Widen(pid) + L"\\" + file; }

// The process ids under /proc.
std::vector<std::string> AllPids() {
    std::vector<std::string> pids;
    WIN32_FIND_DATAW fd;
    HANDLE ff = FindFirstFileW(L"Z:\\proc\\*", &fd);
    if (ff == INVALID_HANDLE_VALUE) return pids;
    do {
        if (fd.cFileName[0] >= L'0' && fd.cFileName[0] <= L'9') pids.push_back(Narrow(fd.cFileName));
    } while (FindNextFileW(ff, &fd));
    FindClose(ff);
    return pids;
}

std::string CommandLine(const std::string& pid) {
    std::string c = ReadSmallFile(Proc(pid, L"cmdline"));
    // Linux separates the arguments with NUL bytes. Spaces in their place let a searched text span
    // several arguments.
    std::replace(c.begin(), c.end(), '\0', ' ');
    return c;
}

double StatusKiB(const std::string& status, const char* field) {
    // The leading newline ties the match to the start of a line, so the caller puts one before the
    // first line too. The offset of 2 skips that newline and the colon; strtod then passes over
    // the blanks and stops at the unit.
    size_t at = status.find(std::string("\n") + field + ":");
    if (at == std::string::npos) return -1;
    return strtod(status.c_str() + at + 2 + strlen(field), nullptr);
}

}  // namespace

std::string WineserverPid() {
    std::string stat = ReadSmallFile(L"Z:\\proc\\self\\stat");
    if (stat.find("(wineserver") == std::string::npos) return std::string();
    return stat.substr(0, stat.find(' '));
}

std::string OwnPid() {
    wchar_t exe[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::string unixPath = UnixPath(std::wstring(exe, n));
    if (unixPath.empty()) return std::string();
    std::string baseName = unixPath.substr(unixPath.find_last_of('/') + 1);
    char prefix[MAX_PATH] = {};
    GetEnvironmentVariableA("WINEPREFIX", prefix, MAX_PATH);
    for (const std::string& pid : AllPids()) {
        // c_str() cuts the text at the first NUL, leaving just the first argument.
        std::string argv0 = ReadSmallFile(Proc(pid, L"cmdline")).c_str();
        if (argv0 != unixPath && argv0 != baseName) continue;
        std::string env = ReadSmallFile(Proc(pid, L"environ"));
        // With a NUL after the last entry too, the search can include the terminator, so prefix
        // /a/b does not match /a/bc. When WINEPREFIX is not set, the first argument alone decides.
        env.push_back('\0');
        if (!prefix[0] || env.find(std::string("WINEPREFIX=") + prefix + '\0') != std::string::npos) return pid;
    }
    return std::string();
}

std::string FindPid(const std::vector<std::string>& texts) {
    for (const std::string& pid : AllPids()) {
        std::string c = CommandLine(pid);
        // A process with an empty command line, such as a kernel thread, never matches, even when
        // texts is empty.
        bool all = !c.empty();
        for (const std::string& t : texts) all = all && c.find(t) != std::string::npos;
        if (all) return pid;
    }
    return std::string();
}

bool PidAlive(const std::string& pid) { return !pid.empty() && !ReadSmallFile(Proc(pid, L"stat")).empty(); }

int64_t CpuNs(const std::string& pid) {
    if (pid.empty()) return -1;
    std::wstring dir = Proc(pid, L"task\\");
    WIN32_FIND_DATAW fd;
    HANDLE ff = FindFirstFileW((dir + L"*").c_str(), &fd);
    if (ff == INVALID_HANDLE_VALUE) return -1;
    int64_t ns = 0;
    do {
        // In a do-while loop, continue still evaluates the condition, so skipping "." and ".."
        // moves on to the next entry.
        if (fd.cFileName[0] < L'0' || fd.cFileName[0] > L'9') continue;
        // The run time is the first number in schedstat, and strtoll stops at the space after it.
        // A thread that ended since it was listed reads as empty and adds 0.
        ns += strtoll(ReadSmallFile(dir + fd.cFileName + L"\\schedstat").c_str(), nullptr, 10);
    } while (FindNextFileW(ff, &fd));
    FindClose(ff);
    return ns;
}

Memory MemoryOf(const std::string& pid) {
    Memory m;
    if (pid.empty()) return m;
    std::string status = "\n" + ReadSmallFile(Proc(pid, L"status"));
    m.peakMiB = StatusKiB(status, "VmHWM") / 1024;
    m.rssMiB = StatusKiB(status, "VmRSS") / 1024;
    m.anonMiB = StatusKiB(status, "RssAnon") / 1024;
    return m;
}

bool ResetPeak(const std::string& pid) { return !pid.empty() && WriteSmallFile(Proc(pid, L"clear_refs"), "5"); }

double PrivateCommittedMiB() {
    uint64_t bytes = 0;
    MEMORY_BASIC_INFORMATION mbi;
    const char* p = nullptr;
    // Walks region by region from address 0 until VirtualQuery refuses an address past the user
    // range. The check on next ends the loop if the address wraps round.
    while (VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi) {
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) bytes += mbi.RegionSize;
        const char* next = static_cast<const char*>(mbi.BaseAddress) + mbi.RegionSize;
        if (next <= p) break;
        p = next;
    }
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

std::string AllowedCores(const std::string& pid) {
    if (pid.empty()) return std::string();
    std::string status = ReadSmallFile(Proc(pid, L"status"));
    const std::string field = "Cpus_allowed_list:";
    size_t at = status.find(field);
    if (at == std::string::npos) return std::string();
    at = status.find_first_not_of(" \t", at + field.size());
    size_t eol = status.find('\n', at);
    return at == std::string::npos ? std::string() : status.substr(at, eol - at);
}

// Sets one bit per listed CPU: "0,2,4-5" gives 1 + 4 + 16 + 32 = 53. An empty list gives 0, the
// same as a malformed one.
DWORD_PTR CoreMask(const std::string& list) {
    DWORD_PTR mask = 0;
    const char* p = list.c_str();
    while (*p) {
        char* end = nullptr;
        unsigned long first = strtoul(p, &end, 10), last = first;
        if (end == p) return 0;
        p = end;
        if (*p == '-') {
            last = strtoul(++p, &end, 10);
            if (end == p) return 0;
            p = end;
        }
        // Must come before the loop: it keeps the shift below the width of the mask, where a
        // larger one would be undefined.
        if (first > last || last >= 8 * sizeof(DWORD_PTR)) return 0;
        for (unsigned long c = first; c <= last; ++c) mask |= DWORD_PTR(1) << c;
        if (*p == ',') ++p;
        else if (*p) return 0;
    }
    return mask;
}

std::string LoadAverage() {
    std::string s = ReadSmallFile(L"Z:\\proc\\loadavg");
    size_t end = std::string::npos;
    // Finds the third space: in "0.52 0.58 0.59 1/467 999" end goes 4, 9, 14, and the first 14
    // characters are returned.
    for (int field = 0, at = 0; field < 3; ++field, at = static_cast<int>(end) + 1) {
        end = s.find(' ', static_cast<size_t>(at));
        if (end == std::string::npos) return s;
    }
    return s.substr(0, end);
}

std::string CpuModel() {
    std::string info = ReadSmallFile(L"Z:\\proc\\cpuinfo");
    size_t at = info.find("model name");
    if (at == std::string::npos) return "unknown";
    // Uses the first processor's entry; the offset of 2 skips the colon and the space after it.
    size_t colon = info.find(':', at), eol = info.find('\n', at);
    return colon == std::string::npos ? "unknown" : info.substr(colon + 2, eol - colon - 2);
}

std::string WineVersion() {
    typedef const char*(CDECL * PFN)(void);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Wine's ntdll exports this function and that of Windows does not, so it is looked up at run
    // time and a null result means Windows.
    PFN get = ntdll ? reinterpret_cast<PFN>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))
                    : nullptr;
    return get ? std::string("Wine ") + get() : "not Wine";
}

}  // namespace bench
