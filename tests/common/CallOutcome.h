// The result and the last error of one call of an exported function, and the
// check of both at once:
//     EXPECT_TRUE(gxtest::Returned(gxtest::CallOf([&] { return GXClientStop(pipe); }), FALSE, ERROR_TIMEOUT));
// fails with "got TRUE/0, want FALSE/1460" at the test's own line.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

namespace gxtest {

struct CallOutcome {
    BOOL result;
    DWORD error;
};

// A last error that no call of the bridge leaves: preset before each call, so
// that a call which sets none shows.
constexpr DWORD kUnsetLastError = 0xDEADBEEF;

template <typename Call>
CallOutcome CallOf(Call call) {
    SetLastError(kUnsetLastError);
    BOOL result = call();
    return {result, GetLastError()};
}

::testing::AssertionResult Returned(const CallOutcome& got, BOOL result, DWORD error);

}  // namespace gxtest
