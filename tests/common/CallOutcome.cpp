/*
 * Checks a call's result and last error in one assertion, so that a mismatch shows both values
 * beside both wanted ones.
 */
#include "tests/common/CallOutcome.h"

namespace gxtest {

namespace {

// BOOL is an int, so a call can return 2, which prints as "not TRUE".
const char* BoolText(BOOL b) { return b == TRUE ? "TRUE" : b == FALSE ? "FALSE" : "not TRUE"; }

}  // namespace

::testing::AssertionResult Returned(const CallOutcome& got, BOOL result, DWORD error) {
    if (got.result == result && got.error == error) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << BoolText(got.result) << "/" << got.error << ", want "
                                         << BoolText(result) << "/" << error;
}

}  // namespace gxtest
