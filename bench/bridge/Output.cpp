/*
 * Writes the benchmark's results to the console and, when a folder was given, to a report and two
 * CSV files. Open decides which: without a folder the file pointers stay null and the writers skip
 * them. Lines are flushed as they are written, so an interrupted benchmark keeps what it had
 * measured.
 */
#include "bench/bridge/Output.h"

#include <math.h>
#include <stdarg.h>

namespace bench {

Output::~Output() {
    for (FILE* f : {m_report, m_runs, m_summary})
        if (f) fclose(f);
}

bool Output::Open(const std::wstring& dir) {
    m_dir = dir;
    if (dir.empty()) return true;
    // The result is not looked at, since the folder may already exist; an unusable folder shows
    // when the files fail to open.
    CreateDirectoryW(dir.c_str(), nullptr);
    m_report = _wfopen((dir + L"\\report.md").c_str(), L"wb");
    m_runs = _wfopen((dir + L"\\runs.csv").c_str(), L"wb");
    m_summary = _wfopen((dir + L"\\summary.csv").c_str(), L"wb");
    if (!m_report || !m_runs || !m_summary) return false;
    fprintf(m_runs, "part,round,engine,target,job,frames,payload_bytes,seconds,process_cpu_ns,wineserver_cpu_ns,ok\n");
    fprintf(m_summary, "key,unit,median,min,max,n\n");
    return true;
}

void Output::Text(const char* format, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, format);
    // Text beyond 8191 characters in one call is cut off.
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    fputs(buf, stdout);
    fflush(stdout);
    if (m_report) {
        fputs(buf, m_report);
        fflush(m_report);
    }
}

void Output::Run(const std::string& part, int round, const std::string& engine, const std::string& target,
                 const std::string& job, unsigned long long frames, unsigned long long bytes, double seconds,
                 long long processNs, long long serverNs, bool ok) {
    if (!m_runs) return;
    fprintf(m_runs, "%s,%d,%s,%s,%s,%llu,%llu,%.6f,%lld,%lld,%d\n", part.c_str(), round, engine.c_str(),
            target.c_str(), job.c_str(), frames, bytes, seconds, processNs, serverNs, ok ? 1 : 0);
    fflush(m_runs);
}

Summary Output::Figure(const std::string& key, const std::string& unit, const std::vector<double>& values) {
    Summary s = Summarise(values);
    // An empty series writes no line, but its summary is still returned with n = 0.
    if (m_summary && s.n) {
        fprintf(m_summary, "%s,%s,%.6g,%.6g,%.6g,%llu\n", key.c_str(), unit.c_str(), s.median, s.min, s.max,
                static_cast<unsigned long long>(s.n));
        fflush(m_summary);
    }
    return s;
}

// The caller owns the returned file and must close it.
FILE* Output::Data(const char* name) {
    if (m_dir.empty()) return nullptr;
    return _wfopen((m_dir + L"\\" + Widen(name)).c_str(), L"wb");
}

std::string Num(double v, int digits) {
    char b[64];
    // From 10^digits on, %g would switch to an exponent: 1234 with 3 digits would print as
    // 1.23e+03, so whole numbers are printed instead.
    if (fabs(v) >= pow(10.0, digits))
        snprintf(b, sizeof b, "%.0f", v);
    else
        snprintf(b, sizeof b, "%.*g", digits, v);
    return b;
}

std::string Cell(const Summary& s, int digits) {
    if (!s.n) return "-";
    // A single value has no spread to show.
    if (s.n == 1) return Num(s.median, digits);
    return Num(s.median, digits) + " (" + Num(s.min, digits) + ".." + Num(s.max, digits) + ")";
}

}  // namespace bench
