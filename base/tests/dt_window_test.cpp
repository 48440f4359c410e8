// The desktop window keeps its answers for the life of the process, so every
// scenario runs in a child process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "base/time/dt_window.h"
#include "base/params.h"
#include "base/str_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/params.h"

namespace {

// Inside a child: report a failed check on standard error and exit 1.
void check(long got, long want, const char* what, int line) {
    // _exit ends the child at once, without running exit handlers inherited from the test process.
    // The parent sees status 1 instead of the 0 it expects, and the message on standard error
    // tells which check failed.
    if (got != want) {
        fprintf(stderr, "line %d: %s is %ld, expected %ld\n", line, what, got, want);
        _exit(1);
    }
}
// Passes the expression's own text and the caller's line, so the message points at the scenario
// and not at check.
#define CHILD_EXPECT_EQ(a, b) check((a), (b), #a, __LINE__)

// With no parameter there is no window to build: creation returns 0, and the status is 2, the same
// value a closed window gives.
void unsetWindow() {
    dok::test::setParam(GP_QAL_DT_CLUSTER_WINDOW, nullptr);
    CHILD_EXPECT_EQ(isDesktopCluster(), 0);
    CHILD_EXPECT_EQ(getDesktopClusterWindowStatus(), 2);
    CHILD_EXPECT_EQ(createDesktopClusterWindow(), 0);
    _exit(0);
}

void windowFollowsClock() {
    dok::test::FakeClock clock;
    // The first term is open from 18:00 to 8:00 on each day, the second from day 5 at 18:00 to day
    // 1 at 8:00. Day 2 at 12:00 is outside both (status 2), day 2 at 19:00 is in the first (status
    // 1), and day 6 at 12:00 is in the second alone (status 1).
    dok::test::setParam(GP_QAL_DT_CLUSTER_WINDOW, "18-8 5:18:00-1:8:00");
    clock.set(dok::test::FakeClock::weekTime(2, 12, 0));
    CHILD_EXPECT_EQ(isDesktopCluster(), 1);
    CHILD_EXPECT_EQ(getDesktopClusterWindowStatus(), 2);
    clock.set(dok::test::FakeClock::weekTime(2, 19, 0));
    CHILD_EXPECT_EQ(getDesktopClusterWindowStatus(), 1);
    clock.set(dok::test::FakeClock::weekTime(6, 12, 0));
    CHILD_EXPECT_EQ(getDesktopClusterWindowStatus(), 1);
    // Built once: a changed parameter does not rebuild it.
    dok::test::setParam(GP_QAL_DT_CLUSTER_WINDOW, "9-10");
    // The clock still stands at day 6, 12:00, which "9-10" would leave out, so a status of 1
    // proves that the first window is still in use.
    CHILD_EXPECT_EQ(createDesktopClusterWindow(), 1);
    CHILD_EXPECT_EQ(getDesktopClusterWindowStatus(), 1);
    logDeskopClusterParam();
    _exit(0);
}

void badExpression() {
    dok::test::FakeClock clock;
    // Noon lies inside "8-17". If that term were kept when "8-25" is refused for its hour, the
    // status below would be 1 and not 2.
    clock.set(dok::test::FakeClock::weekTime(1, 12, 0));
    // The good first term must not leave the window half open.
    dok::test::setParam(GP_QAL_DT_CLUSTER_WINDOW, "8-17 8-25");
    CHILD_EXPECT_EQ(isDesktopCluster(), 0);
    CHILD_EXPECT_EQ(getDesktopClusterWindowStatus(), 2);
    dok::test::setParam(GP_QAL_DT_CLUSTER_WINDOW, "8-17");
    CHILD_EXPECT_EQ(isDesktopCluster(), 0);  // decided for the process
    // A direct call tries again and builds it.
    CHILD_EXPECT_EQ(createDesktopClusterWindow(), 1);
    CHILD_EXPECT_EQ(getDesktopClusterWindowStatus(), 1);
    _exit(0);
}

// The second value, 120, differs from every expected interval in the table, so a second read of
// the parameter would show.
void evalInterval(const char* value, int interval) {
    dok::test::setParam(GP_QAL_DT_CLUSTER_EVALUATE_INTERVAL, value);
    CHILD_EXPECT_EQ(getDesktopClusterEvalInterval(), interval);
    dok::test::setParam(GP_QAL_DT_CLUSTER_EVALUATE_INTERVAL, "120");
    CHILD_EXPECT_EQ(getDesktopClusterEvalInterval(), interval);  // read once
    _exit(0);
}

TEST(DesktopWindow, UnsetMeansNoDesktopCluster) {
    // The empty pattern matches whatever the child writes, so its exit status alone decides the
    // result.
    EXPECT_EXIT(unsetWindow(), ::testing::ExitedWithCode(0), "");
}

TEST(DesktopWindow, WindowFollowsTheClock) {
    EXPECT_EXIT(windowFollowsClock(), ::testing::ExitedWithCode(0), "");
}

TEST(DesktopWindow, BadExpressionStaysNoDesktopCluster) {
    EXPECT_EXIT(badExpression(), ::testing::ExitedWithCode(0), "");
}

TEST(DesktopWindow, EvaluationInterval) {
    // Unset, non-numeric, zero and negative values give the default of 1800. A value too large for
    // an int is held at 2147483647.
    struct Case {
        const char* value;
        int interval;
    } cases[] = {
        {nullptr, 1800}, {"abc", 1800}, {"0", 1800},
        {"-5", 1800},    {"60", 60},    {"99999999999", 2147483647},
    };
    for (const Case& c : cases)
        EXPECT_EXIT(evalInterval(c.value, c.interval), ::testing::ExitedWithCode(0), "")
            << (c.value ? c.value : "unset");
}

TEST(DesktopWindow, EnhancedDispatchSwitch) {
    struct Case {
        const char* value;
        int on;
    } cases[] = {{"y", 1}, {"Y", 1}, {"yes", 0}, {"n", 0}, {"", 0}, {nullptr, 0}};
    // This switch is read anew at each call, so the cases can share the test process. Only a
    // single "y" or "Y" turns it on; "yes" does not.
    for (const Case& c : cases) {
        dok::test::setParam(GP_QAL_DT_CLUSTER_DISPATCH_WINDOW_ENH, c.value);
        EXPECT_EQ(isDesktopClusterWindow_Enh(), c.on) << (c.value ? c.value : "unset");
    }
    // The parameter was set in the test process itself, so it is cleared for the tests that run
    // after this one.
    dok::test::setParam(GP_QAL_DT_CLUSTER_DISPATCH_WINDOW_ENH, nullptr);
}

}  // namespace
