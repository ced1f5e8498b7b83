// Stranger processes: one that owns a pipe name before the bridge does (one
// instance or unlimited instances) and counts the clients that reach it, and
// one that holds a named mutex of the forked mode. Each is this program
// started again, with --squatter or --holder.
#pragma once

#include <windows.h>

#include <string>

namespace rel {

int SquatterMain(int argc, wchar_t** argv);
int HolderMain(int argc, wchar_t** argv);

class Squatter {
public:
    // Starts the squatter and waits until it owns the name.
    Squatter(const std::wstring& pipe, DWORD instances);
    ~Squatter();
    Squatter(const Squatter&) = delete;
    Squatter& operator=(const Squatter&) = delete;
    bool Ready() const { return m_bReady; }
    // Lets it go; the number of clients that connected to it (-1: it failed).
    long Finish();

private:
    HANDLE m_hProcess = nullptr;
    HANDLE m_hReady = nullptr;
    HANDLE m_hDone = nullptr;
    bool m_bReady = false;
    long m_lResult = -1;
};

// Holds the named mutex in a process of its own until Finish (or its end).
class MutexHolder {
public:
    explicit MutexHolder(const std::wstring& mutexName);
    ~MutexHolder();
    MutexHolder(const MutexHolder&) = delete;
    MutexHolder& operator=(const MutexHolder&) = delete;
    bool Ready() const { return m_bReady; }
    void Finish();

private:
    HANDLE m_hProcess = nullptr;
    HANDLE m_hReady = nullptr;
    HANDLE m_hDone = nullptr;
    bool m_bReady = false;
};

}  // namespace rel
