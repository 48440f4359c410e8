// How every folder's test program runs its cases: GoogleTest's own run, with
// every case started from fresh state, except that a run in which every
// selected case skipped itself exits with 77, which CTest reports as skipped.
// A run of a whole suite that had cases pass and others skip stays a pass,
// and any failure stays a failure.
#pragma once

#include <gtest/gtest.h>

#include "base/state_resets.h"

namespace dok::test {

// Puts the state of every module whose reset the program's inits entered
// (base/state_resets.h) back as in a new process before each case's fixture
// is made, so no case sees what an earlier one left; and once more at the
// end, so that no thread a case started outlives the run.
class FreshStateEachCase : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { dok::resetState(); }
    void OnTestProgramEnd(const testing::UnitTest&) override { dok::resetState(); }
};

// Call after testing::InitGoogleTest and whatever set-up the program needs
// (the inits that enter the resets among it).
inline int runSuite() {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshStateEachCase);
    const int failed = RUN_ALL_TESTS();
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (failed == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0)
        return 77;
    return failed;
}

}  // namespace dok::test
