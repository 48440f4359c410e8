// Tests of following this host's run windows on a settable clock: the
// locked-by-window bit inside and outside a window and on a day without one,
// the next edge the check moves to, and the host whose windows the cluster
// file gives being due at once.
#include "base/time/time_window.h"
#include "daemon/model/host_windows.h"
#include "daemon/tests/host_fixture.h"
#include "tests/support/fake_clock.h"

namespace daemontest {
namespace {

using dok::test::FakeClock;

class HostWindows : public HostModel {
protected:
    void SetUp() override {
        HostModel::SetUp();
        if (HasFatalFailure())
            return;
        nstest::dns().add("hosta", {"198.18.0.1"});
    }
    void TearDown() override {
        myHostPtr = nullptr;
        HostModel::TearDown();
    }
    // This host, with the run windows of the text (as the cluster file gives
    // them).
    hostNode* withWindows(const char* windows) {
        Entry e;
        e.name = "hosta";
        myHostPtr = add(e, windows);
        return myHostPtr;
    }
    FakeClock clock_{FakeClock::weekTime(1, 0, 0)};
};

TEST_F(HostWindows, TheLockFollowsTodaysWindowsAndTheNextEdgeIsTheNearestOne) {
    struct Case {
        const char* windows;
        int day, hour, minute;
        bool locked;
        int edgeDay, edgeHour, edgeMinute;  // the next edge
    } cases[] = {
        {"8-17", 1, 10, 0, false, 1, 17, 0},
        {"8-17", 1, 7, 30, true, 1, 8, 0},
        {"8-17", 1, 18, 0, true, 2, 0, 0},
        {"8-12 14-18", 3, 13, 0, true, 3, 14, 0},
        {"8-12 14-18", 3, 14, 0, false, 3, 18, 0},
        // Only Mondays: on a Tuesday the host is locked until midnight.
        {"1:8:00-1:17:00", 2, 10, 0, true, 3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.windows) + " day " + std::to_string(c.day) + " " + std::to_string(c.hour));
        clock_.set(FakeClock::weekTime(c.day, c.hour, c.minute));
        hostNode* h = withWindows(c.windows);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->windowEdge, FakeClock::seconds()) << "due as soon as the cluster file gives them";
        h->status[0] = c.locked ? 0 : HOST_STAT_WIND;
        checkHostWd();
        EXPECT_EQ((h->status[0] & HOST_STAT_WIND) != 0, c.locked);
        EXPECT_EQ(h->windowEdge, FakeClock::weekTime(c.edgeDay, c.edgeHour, c.edgeMinute));
        ASSERT_EQ(removeHost(local_, h), 1);
        freeHostNodes(h, 0);
        myHostPtr = nullptr;
    }
}

TEST_F(HostWindows, NothingHappensBeforeTheEdgeOrWithoutWindows) {
    clock_.set(FakeClock::weekTime(1, 10, 0));
    hostNode* h = withWindows("8-17");
    ASSERT_NE(h, nullptr);
    checkHostWd();
    EXPECT_EQ(h->status[0] & HOST_STAT_WIND, 0);
    const time_t edge = h->windowEdge;

    // Before the edge the state stays whatever it is.
    h->status[0] |= HOST_STAT_WIND;
    clock_.set(edge - 1);
    checkHostWd();
    EXPECT_NE(h->status[0] & HOST_STAT_WIND, 0);
    EXPECT_EQ(h->windowEdge, edge);
    // At the edge the window has closed.
    h->status[0] &= ~HOST_STAT_WIND;
    clock_.set(edge);
    checkHostWd();
    EXPECT_NE(h->status[0] & HOST_STAT_WIND, 0);

    // A host without windows is never looked at.
    ASSERT_EQ(removeHost(local_, h), 1);
    freeHostNodes(h, 0);
    h = withWindows(nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->windowEdge, 0);
    checkHostWd();
    EXPECT_EQ(h->status[0] & HOST_STAT_WIND, 0);
}

TEST_F(HostWindows, ADayWithoutAnyListIsLockedUntilMidnight) {
    // A host outside the master list may receive lists for some days only.
    clock_.set(FakeClock::weekTime(4, 9, 30));
    hostNode* h = withWindows("8-17");
    ASSERT_NE(h, nullptr);
    delWindow(h->week[4]);
    h->week[4] = nullptr;
    checkHostWd();
    EXPECT_NE(h->status[0] & HOST_STAT_WIND, 0);
    EXPECT_EQ(h->windowEdge, FakeClock::weekTime(5, 0, 0));
}

}  // namespace
}  // namespace daemontest
