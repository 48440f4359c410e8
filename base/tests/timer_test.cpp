// Tests of the timers on the settable clock: deadlines, expiry and the wait
// until the earliest one.
#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"
#include "base/time/timer.h"

namespace {

class Timer : public ::testing::Test {
protected:
    void SetUp() override {
        clock_.set(1000, 0);
        struct timeval ignore;
        timeUntilEvent(&ignore);  // forget deadlines of earlier tests
    }
    dok::test::FakeClock clock_;
};

long waitMs() {
    struct timeval tv;
    timeUntilEvent(&tv);
    return tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

TEST_F(Timer, DeadlineIsNowPlusDelay) {
    struct Case {
        time_t sec;
        long usec;
        unsigned delay;
        time_t expectSec;
        long expectUsec;
    } cases[] = {
        {10, 600000, 1500, 12, 100000},
        {10, 999999, 1, 11, 999},
        {10, 0, 0, 10, 0},
        {10, 0, 4294967295u, 10 + 4294967, 295000},
    };
    for (const Case& c : cases) {
        clock_.set(c.sec, c.usec);
        struct timeval d;
        setTimer(&d, c.delay);
        EXPECT_EQ(d.tv_sec, c.expectSec) << c.delay;
        EXPECT_EQ(d.tv_usec, c.expectUsec) << c.delay;
    }
}

TEST_F(Timer, ExpiryCountsTheExactMomentAsPassed) {
    struct timeval d;
    setTimer(&d, 0);
    EXPECT_EQ(timerIsExpired(&d), 1);

    setTimer(&d, 250);
    clock_.advanceMs(249);
    EXPECT_EQ(timerIsExpired(&d), 0);
    clock_.advanceMs(1);
    EXPECT_EQ(timerIsExpired(&d), 1);
}

TEST_F(Timer, WaitIsUntilTheEarliestDeadline) {
    struct timeval a, b;
    setTimer(&a, 300);
    setTimer(&b, 100);
    EXPECT_EQ(waitMs(), 100);
    // The record was cleared: nothing is pending any more.
    struct timeval tv;
    timeUntilEvent(&tv);
    EXPECT_EQ(tv.tv_sec, 2147483647 - 1000);

    // A deadline still pending is counted again when tested.
    clock_.advanceMs(50);
    EXPECT_EQ(timerIsExpired(&a), 0);
    EXPECT_EQ(waitMs(), 250);
}

TEST_F(Timer, PassedDeadlineGivesZeroWaitNeverNegative) {
    struct timeval d;
    setTimer(&d, 100);
    clock_.advanceMs(1500);
    struct timeval tv = {-1, -1};
    timeUntilEvent(&tv);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);

    // Same second, later microseconds.
    clock_.set(2000, 100);
    setTimer(&d, 0);
    clock_.set(2000, 900);
    timeUntilEvent(&tv);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
}

}  // namespace
