// Where the benchmark's figures go: the report (Markdown, also printed), one
// line per measured run (runs.csv), one line per summarised figure
// (summary.csv, the file that two runs are compared by) and the data files
// the plots are drawn from.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "bench/bridge/BenchUtil.h"

namespace bench {

class Output {
public:
    ~Output();
    // Files in dir (a Windows path); without a folder only the report is printed.
    bool Open(const std::wstring& dir);
    // Report text, printed and kept.
    void Text(const char* format, ...);
    // One measured run.
    void Run(const std::string& part, int round, const std::string& engine, const std::string& target,
             const std::string& job, unsigned long long frames, unsigned long long bytes, double seconds,
             long long processNs, long long serverNs, bool ok);
    // A summarised figure under a stable key (part/what/..., no blanks).
    Summary Figure(const std::string& key, const std::string& unit, const std::vector<double>& values);
    // A data file of this run's folder, for the plots; null without a folder.
    FILE* Data(const char* name);

private:
    std::wstring m_dir;
    FILE* m_report = nullptr;
    FILE* m_runs = nullptr;
    FILE* m_summary = nullptr;
};

// "12.3 (11.9..12.8)": median, then min and max, with `digits` significant digits.
std::string Cell(const Summary& s, int digits = 3);
std::string Num(double v, int digits = 3);

}  // namespace bench
