// The fault injector: every import of a loaded module that can fail, with the
// failure a real call of that function shows, and a replacement that lets the
// Nth call of one chosen function fail while every other call goes through.
//
//     gxinject::CInjector injector(hModule);        // hooks nothing yet
//     injector.Arm("WriteFile", 3);                 // the 3rd WriteFile fails
//     ... the module runs ...
//     injector.Calls();                             // calls seen since Arm
//     injector.Disarm();                            // every call goes through again
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

namespace gxinject {

// How a call fails.
enum class Failure {
    Zero,           // returns 0 (FALSE, a null handle or pointer, a zero count) with the error as last error
    InvalidHandle,  // returns INVALID_HANDLE_VALUE with the error
    AllOnes,        // returns 0xFFFFFFFF (WAIT_FAILED, INVALID_FILE_ATTRIBUTES, (DWORD)-1) with the error
    MinusOne,       // returns -1 (GetMessageW's failure, the C run time's EOF/-1) with the error as errno
    Status,         // returns the error itself (the registry functions)
    CrtNull,        // returns null with the error as errno (malloc and friends, _wfopen)
    CrtZero,        // returns 0 with the error as errno (fwrite: nothing written)
    ThreadStart,    // _beginthreadex: 0, errno EAGAIN, last error the error (CreateThread's)
    DoneThenZero,   // the call does its work, then reports FALSE with the error: an operation
                    // that ended in failure (CloseHandle, GetOverlappedResult) leaves nothing pending
    DoneThenStatus, // as DoneThenZero for a function that returns its error (RegCloseKey)
    DoneThenMinusOne, // the call does its work, then -1: a truncated formatted print
};

struct FaultSpec {
    const char* library;  // as the module's import table names it, any case
    const char* function;
    Failure failure;
    DWORD error;  // last error, errno or status of the failure
};

// The imports of GXClnRD.dll that can fail, in table order.
const std::vector<FaultSpec>& FaultTable();
// The imports that cannot fail with valid arguments, with the reason.
struct NeverFails {
    const char* function;
    const char* reason;
};
const std::vector<NeverFails>& NeverFailTable();
const FaultSpec* FindFault(const std::string& function);

// Hooks every function of FaultTable() that the module imports; none fails
// until Arm. Unhooks on destruction (Forget after the module is unloaded).
class CInjector {
public:
    explicit CInjector(HMODULE hModule);
    ~CInjector();
    CInjector(const CInjector&) = delete;
    CInjector& operator=(const CInjector&) = delete;

    bool Imports(const std::string& function) const;
    // From now on calls of `function` are counted, and call number n fails.
    bool Arm(const std::string& function, long n);
    void Disarm();
    // Calls of the armed function since Arm, and whether call n was reached.
    long Calls() const;
    bool Reached() const;
    // The module is gone: leave its table alone.
    void Forget();

private:
    struct Hooks;
    std::unique_ptr<Hooks> m_p;
};

}  // namespace gxinject
