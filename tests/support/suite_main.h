// How every folder's test program runs its cases: GoogleTest's own run,
// except that a run in which every selected case skipped itself exits with
// 77, which CTest reports as skipped. A run of a whole suite that had cases
// pass and others skip stays a pass, and any failure stays a failure.
#pragma once

#include <gtest/gtest.h>

namespace dok::test {

// Call after testing::InitGoogleTest and whatever set-up the program needs.
inline int runSuite() {
    const int failed = RUN_ALL_TESTS();
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (failed == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0)
        return 77;
    return failed;
}

}  // namespace dok::test
