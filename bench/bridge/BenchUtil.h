// Helpers of the bridge benchmark: the clock, summaries of repeated figures,
// and what the benchmark learns from Linux about the Wine processes it drives
// (CPU time, memory, load average), read through the Z: drive.
#pragma once

#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace bench {

double Seconds();  // a monotonic clock (QueryPerformanceCounter), in seconds

// Median, smallest and largest of a series, and its length.
struct Summary {
    double median = 0, min = 0, max = 0;
    size_t n = 0;
};
Summary Summarise(std::vector<double> values);
// The q-quantile (0..1) of sorted values, by the nearest rank.
double Quantile(const std::vector<double>& sorted, double q);

std::string Narrow(const std::wstring& s);
std::wstring Widen(const std::string& s);
// Z:\path for a Unix path; the Unix path for a Z: path (else empty).
std::wstring WinPath(const std::string& unixPath);
std::string UnixPath(const std::wstring& winPath);

// A small file read whole (at most 64 KiB); empty when it cannot be read.
std::string ReadSmallFile(const std::wstring& path);
bool WriteSmallFile(const std::wstring& path, const std::string& text);

// ---- Linux processes ----------------------------------------------------------
// A file that a Wine program opens is opened by the wineserver, so
// /proc/self is the wineserver of this prefix.
std::string WineserverPid();
// The Linux process of this program: its first argument is this program's
// Unix path and its environment holds this prefix's WINEPREFIX.
std::string OwnPid();
// The Linux process whose command line contains every one of the texts
// (e.g. "Fork_RUNDLL" and a pipe name); empty when none.
std::string FindPid(const std::vector<std::string>& texts);
bool PidAlive(const std::string& pid);

// CPU time of every thread of a process, in nanoseconds (schedstat run time);
// -1 when unreadable. GetProcessTimes has 10 ms steps under Wine.
int64_t CpuNs(const std::string& pid);

struct Memory {
    double peakMiB = -1;  // VmHWM: the largest resident set since the last ResetPeak
    double rssMiB = -1;   // VmRSS
    double anonMiB = -1;  // RssAnon: resident private (anonymous) memory
};
// Under Wine the working-set and private-bytes figures of Windows are not
// kept (PrivateUsage is always 0), so memory comes from /proc/<pid>/status.
Memory MemoryOf(const std::string& pid);
// Starts a new peak: VmHWM becomes the current resident set (clear_refs 5).
bool ResetPeak(const std::string& pid);
// Committed private memory of this process, by walking its address space.
double PrivateCommittedMiB();

// The CPUs Linux lets a process run on (Cpus_allowed_list of
// /proc/<pid>/status, e.g. "12-14"); empty when unreadable.
std::string AllowedCores(const std::string& pid);
// A list such as "12-14" or "0,2,4-5" as an affinity mask; 0 when malformed
// or beyond the mask's 64 processors.
DWORD_PTR CoreMask(const std::string& list);

std::string LoadAverage();  // the three figures of /proc/loadavg
std::string CpuModel();
std::string WineVersion();

}  // namespace bench
