// Tests of time windows: parsing, merging, the status at times of the week
// and the next edge, on the settable clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "base/time/time_window.h"

namespace {

// Checks time windows from text to weekday interval lists, and from those to a status and the time
// of the next evaluation. dump() renders a list as text so that whole weeks can be compared as
// strings, and Window owns one parsed expression for the length of a scope. The status tests set a
// FakeClock before they build a Window, since a fresh window takes its first nextEdge from the
// current time. walk() then keeps one Window across several clock settings, because
// checkWindowStatus depends on the nextEdge left by the call before.
std::string dump(const windowInterval_t* list) {
    std::string out;
    char buf[64];
    for (; list != nullptr; list = list->next) {
        snprintf(buf, sizeof buf, "(%g,%g)", list->begin, list->end);
        out += buf;
    }
    return out;
}

// A window built from an expression, freed at the end of the test.
struct Window {
    // Zeroed so that the destructor can walk the lists and free expr even when createTimeWindow
    // refuses the expression.
    timeWindow_t w = {};
    int rc = 0;
    explicit Window(const char* expr) { rc = createTimeWindow(expr, &w); }
    ~Window() {
        // Goes over every slot of week, including slot 0, which days() does not report.
        for (windowInterval_t* head : w.week)
            delWindow(head);
        free(w.expr);
    }
    // Slot 1 is Monday and slot 7 Sunday, so the result's first entry is Monday. A term written
    // with day 0 shows up in the last entry, as "0:8:00-0:9:00" does.
    std::vector<std::string> days() const {
        std::vector<std::string> out;
        for (int d = 1; d <= 7; d++)
            out.push_back(dump(w.week[d]));
        return out;
    }
};

std::vector<std::string> allDays(const std::string& s) {
    return std::vector<std::string>(7, s);
}

// An interval that begins and ends at 25, beyond any hour of a day, so no time falls inside it. It
// marks a day that the terms leave closed, unlike the empty list of an expression without terms.
const std::string kClosed = "(25,25)";

TEST(TimeWindow, ExpressionsBuildWeekdayLists) {
    struct Case {
        const char* expr;
        std::vector<std::string> days;  // Monday first
    } cases[] = {
        {"8-17", allDays("(8,17)")},
        {"18-8", allDays("(18,25)(-1,8)")},
        {"8-8", allDays(kClosed)},
        {"8-12 12-17", allDays("(8,17)")},
        {"8-12 10-11", allDays("(8,12)")},
        {"4-9 0-8", allDays("(-1,9)")},
        {"0-8 4-9", allDays("(0,9)")},
        // The third term joins the first two, which then join each other.
        {"12-14 8-10 9-13", allDays("(8,14)")},
        {"8-10 14-16", allDays("(8,10)(14,16)")},
        {"9:30-17", allDays("(9.5,17)")},
        {"1:9-2", allDays("(1.15,2)")},  // hour 1, minute 9: never Monday 09:00
        {"1:8:00-1:17:00", {"(8,17)", kClosed, kClosed, kClosed, kClosed, kClosed, kClosed}},
        {"1:8:00-1:8:00", allDays(kClosed)},
        {"5:18:00-1:08:00",
         {"(-1,8)", kClosed, kClosed, kClosed, "(18,25)", "(-1,25)", "(-1,25)"}},
        {"6:22:00-1:6:00", {"(-1,6)", kClosed, kClosed, kClosed, kClosed, "(22,25)", "(-1,25)"}},
        {"0:8:00-0:9:00", {kClosed, kClosed, kClosed, kClosed, kClosed, kClosed, "(8,9)"}},
        {"7:8:00-0:9:00", {kClosed, kClosed, kClosed, kClosed, kClosed, kClosed, "(8,9)"}},
        // A day term on top of an every-day term merges into that day only.
        {"8-12 3:11:00-3:14:00",
         {"(8,12)", "(8,12)", "(8,14)", "(8,12)", "(8,12)", "(8,12)", "(8,12)"}},
        {"", allDays("")},
        {"   \t ", allDays("")},
    };
    // The bounds -1 and 25 lie outside the day and stand for a period running across midnight:
    // "18-8" becomes (18,25) and (-1,8) on each day. Term order can show in the result: "0-8 4-9"
    // keeps the begin 0, while "4-9 0-8" has its begin moved down to midnight by the merge and
    // ends as (-1,9).
    for (const Case& c : cases) {
        Window win(c.expr);
        EXPECT_EQ(win.rc, 1) << c.expr;
        EXPECT_EQ(win.days(), c.days) << c.expr;
        // The expression is kept as written, blanks included.
        EXPECT_STREQ(win.w.expr, c.expr);
    }
}

TEST(TimeWindow, BadAndAmbiguousTermsAreRefused) {
    const char* cases[] = {
        "1:17:00-1:8:00",  // same day backwards: would wrap a whole week
        "8-1:17:00",       // one end names a day, the other does not
        "1:8:00-17",
        "8:60-17",
        "24-8",
        "8-24",
        "8",
        "-17",
        "8-",
        "8:00:00-9:00:00",  // day 8
        "1:2:3:4-5",
        "a-b",
        "8--5",
        "8-17 9",  // the second term is bad
    };
    // One bad term refuses the whole expression: "8-17 9" stores neither the text nor a nextEdge,
    // although its first term is good.
    for (const char* expr : cases) {
        Window win(expr);
        EXPECT_EQ(win.rc, 0) << expr;
        EXPECT_EQ(win.w.expr, nullptr) << expr;
        EXPECT_EQ(win.w.nextEdge, 0) << expr;
    }

    timeWindow_t w = {};
    EXPECT_EQ(createTimeWindow(nullptr, &w), 0);
    EXPECT_EQ(createTimeWindow("8-17", nullptr), 0);

    // Each term is valid by itself, so the length is the only reason left for the refusal.
    std::string tooLong;
    while (tooLong.size() <= MAX_WINDOW_EXPR)
        tooLong += "8-17 ";
    Window longWin(tooLong.c_str());
    EXPECT_EQ(longWin.rc, 0);
    EXPECT_EQ(longWin.days(), allDays(""));
}

TEST(TimeWindow, EndsParse) {
    struct Case {
        const char* text;
        int rc;
        double hours;
        int day;
    } cases[] = {
        {"9:30", 0, 9.5, 0},     {"1:9", 0, 1.15, 0},      {"23", 0, 23, 0},
        {"0", 0, 0, 0},          {"5:18:00", 0, 18, 5},    {"0:8:00", 0, 8, 7},
        {"7:23:59", 0, 23 + 59 / 60.0, 7},                 {"24", -1, 0, 0},
        {"-1", -1, 0, 0},        {"", -1, 0, 0},           {"8:", -1, 0, 0},
        {":30", -1, 0, 0},       {"8:0:00", -1, 0, 0},     {"1:24:00", -1, 0, 0},
        {"x", -1, 0, 0},         {"1:2:3:4", -1, 0, 0},
    };
    // One colon means hour:minute and leaves the day 0; two mean day:hour:minute, with day 0
    // turned into 7. So "1:9" is 1 + 9/60 = 1.15 hours, and "0:8:00" is hour 8 of day 7.
    for (const Case& c : cases) {
        // Start values that no good row expects, so a result that is never written fails the
        // comparison.
        double hours = -5;
        int day = -5;
        EXPECT_EQ(parse_time2(c.text, &hours, &day), c.rc) << c.text;
        float fhours = -5;
        EXPECT_EQ(parse_time(c.text, &fhours, &day), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_NEAR(hours, c.hours, 1e-9) << c.text;
            // The tolerance is wider than for the double because floats near 24 are about 2e-6
            // apart, and 23:59 has no exact value.
            EXPECT_NEAR(fhours, c.hours, 1e-5) << c.text;
            EXPECT_EQ(day, c.day) << c.text;
        }
    }
}

TEST(TimeWindow, InsertMergesAndDuplicates) {
    windowInterval_t* list = nullptr;
    insertW(&list, 8, 12);
    insertW(&list, 14, 16);
    insertW(&list, 20, 20);  // empty: adds nothing
    EXPECT_EQ(dump(list), "(8,12)(14,16)");
    insertW(&list, 22, 23);
    insertW(&list, 23, 24);  // a merge reaching midnight reaches the day's end
    EXPECT_EQ(dump(list), "(8,12)(14,16)(22,25)");

    // The copy has its own nodes: the whole-day insert below changes list, and the copy must still
    // print its three intervals afterwards.
    windowInterval_t* copy = dupWindows(list);
    EXPECT_EQ(dump(copy), dump(list));
    EXPECT_NE(copy, list);

    insertW(&list, -1, 25);  // the whole day swallows everything
    EXPECT_EQ(dump(list), "(-1,25)");
    // Lies entirely inside the existing interval, so nothing changes.
    insertW(&list, 3, 4);
    EXPECT_EQ(dump(list), "(-1,25)");
    EXPECT_EQ(dump(copy), "(8,12)(14,16)(22,25)");

    windowInterval_t* empty = nullptr;
    insertW(&empty, 9, 7);  // reversed into an empty list: a closed marker
    EXPECT_EQ(dump(empty), kClosed);
    insertW(&empty, 9, 10);  // the marker takes the first real period
    EXPECT_EQ(dump(empty), "(9,10)");

    EXPECT_EQ(dupWindows(nullptr), nullptr);
    delWindow(list);
    delWindow(copy);
    delWindow(empty);
}

TEST(TimeWindow, StatusAtTimesOfTheWeek) {
    dok::test::FakeClock clock;
    struct Case {
        const char* expr;
        int day, hour, minute;
        int status;
    } cases[] = {
        {"8-17", 1, 8, 0, WINDOW_OPEN},
        {"8-17", 1, 16, 59, WINDOW_OPEN},
        {"8-17", 1, 17, 0, WINDOW_CLOSED},  // the end is exclusive
        {"8-17", 3, 7, 59, WINDOW_CLOSED},
        {"18-8", 2, 7, 59, WINDOW_OPEN},
        {"18-8", 2, 23, 0, WINDOW_OPEN},
        {"18-8", 2, 0, 0, WINDOW_OPEN},
        {"18-8", 2, 12, 0, WINDOW_CLOSED},
        {"18-8", 2, 8, 0, WINDOW_CLOSED},
        {"8-8", 4, 8, 0, WINDOW_CLOSED},
        {"8-8", 4, 20, 0, WINDOW_CLOSED},
        {"5:18:00-1:08:00", 5, 17, 59, WINDOW_CLOSED},
        {"5:18:00-1:08:00", 5, 18, 0, WINDOW_OPEN},
        {"5:18:00-1:08:00", 6, 12, 0, WINDOW_OPEN},
        {"5:18:00-1:08:00", 7, 23, 59, WINDOW_OPEN},
        {"5:18:00-1:08:00", 1, 7, 59, WINDOW_OPEN},
        {"5:18:00-1:08:00", 1, 8, 0, WINDOW_CLOSED},
        {"5:18:00-1:08:00", 3, 12, 0, WINDOW_CLOSED},
        {"6:22:00-1:6:00", 7, 3, 0, WINDOW_OPEN},
        {"6:22:00-1:6:00", 1, 5, 59, WINDOW_OPEN},
        {"6:22:00-1:6:00", 1, 6, 0, WINDOW_CLOSED},
        {"6:22:00-1:6:00", 6, 21, 59, WINDOW_CLOSED},
        {"0:8:00-0:9:00", 7, 8, 30, WINDOW_OPEN},
        {"0:8:00-0:9:00", 1, 8, 30, WINDOW_CLOSED},
        {"", 2, 12, 0, WINDOW_CLOSED},
    };
    // The clock is set before the window is built, so that creation and both status calls see the
    // same moment.
    for (const Case& c : cases) {
        clock.set(dok::test::FakeClock::weekTime(c.day, c.hour, c.minute));
        Window win(c.expr);
        ASSERT_EQ(win.rc, 1) << c.expr;
        EXPECT_EQ(getWindowStatus(&win.w), c.status)
            << c.expr << " day " << c.day << " " << c.hour << ":" << c.minute;
        // A second, fresh window is used because checkWindowStatus answers with a status only when
        // an evaluation is due, which holds for a new window. An expression without terms gives 0
        // here, although getWindowStatus calls it closed.
        Window again(c.expr);
        EXPECT_EQ(checkWindowStatus(&again.w), c.expr[0] ? c.status : 0) << c.expr;
    }
    EXPECT_EQ(getWindowStatus(nullptr), WINDOW_NONE);
    EXPECT_EQ(checkWindowStatus(nullptr), WINDOW_NONE);
}

TEST(TimeWindow, DayHourOfATime) {
    struct Case {
        int day, hour, minute;
        float expect;
    } cases[] = {{1, 0, 0, 0.0f}, {3, 9, 30, 9.5f}, {7, 23, 59, 23 + 59 / 60.0f}};
    for (const Case& c : cases) {
        // The hour is a fraction of the day: 9:30 reads as 9.5.
        dayHour_t dh;
        getDayHour(&dh, dok::test::FakeClock::weekTime(c.day, c.hour, c.minute) + 59);  // seconds ignored
        EXPECT_EQ(dh.day, c.day);
        EXPECT_FLOAT_EQ(dh.hour, c.expect);
    }
}

// Follows a window through its edges: each step sets the clock and names the
// answer of checkWindowStatus and the next edge it leaves behind.
struct Step {
    int day, hour, minute;
    // 0 means that the next edge is still ahead and nothing was evaluated.
    int status;
    // Day 8 is the Monday after day 7, so an edge can lie in the following week.
    int edgeDay, edgeHour, edgeMinute;
};

// Needs at least one step, since steps[0] sets the clock before the window is built, and the steps
// must follow each other in time. A failed ASSERT leaves only this function; the calling test goes
// on.
void walk(const char* expr, const Step* steps, size_t n) {
    dok::test::FakeClock clock;
    clock.set(dok::test::FakeClock::weekTime(steps[0].day, steps[0].hour, steps[0].minute));
    Window win(expr);
    ASSERT_EQ(win.rc, 1);
    EXPECT_EQ(win.w.nextEdge, kx_time()) << "a fresh window is evaluated at once";
    for (size_t i = 0; i < n; i++) {
        const Step& s = steps[i];
        clock.set(dok::test::FakeClock::weekTime(s.day, s.hour, s.minute));
        EXPECT_EQ(checkWindowStatus(&win.w), s.status) << expr << " step " << i;
        EXPECT_EQ(win.w.nextEdge, dok::test::FakeClock::weekTime(s.edgeDay, s.edgeHour, s.edgeMinute))
            << expr << " step " << i;
    }
}

TEST(TimeWindow, NextEdgeFollowsIntervalsAndMidnight) {
    // At 17:00 both 8 and 17 are past, so the next edge is midnight. The call at midnight reports
    // closed again, because an evaluation gives the status even when it has not changed, and finds
    // 8:00 in the new day's list.
    const Step office[] = {
        {1, 7, 0, WINDOW_CLOSED, 1, 8, 0},  // first call evaluates
        {1, 7, 30, 0, 1, 8, 0},
        {1, 8, 0, WINDOW_OPEN, 1, 17, 0},
        {1, 12, 0, 0, 1, 17, 0},
        {1, 17, 0, WINDOW_CLOSED, 2, 0, 0},  // behind us today: midnight
        {1, 23, 59, 0, 2, 0, 0},
        {2, 0, 0, WINDOW_CLOSED, 2, 8, 0},
    };
    walk("8-17", office, std::size(office));

    // The evening interval is (18,25). Its end would fall after midnight, so midnight is the edge,
    // and Tuesday's list then supplies 8:00.
    const Step overnight[] = {
        {1, 23, 0, WINDOW_OPEN, 2, 0, 0},  // midnight beats the day's end
        {2, 0, 0, WINDOW_OPEN, 2, 8, 0},
        {2, 8, 0, WINDOW_CLOSED, 2, 18, 0},
        {2, 18, 0, WINDOW_OPEN, 3, 0, 0},
    };
    walk("18-8", overnight, std::size(overnight));

    // Saturday and Sunday are (-1,25), with no bound inside the day, so the window is evaluated at
    // each midnight only. Day 8 uses Monday's (-1,8), which gives the edge at 8:00.
    const Step weekend[] = {
        {5, 17, 0, WINDOW_CLOSED, 5, 18, 0},
        {5, 18, 0, WINDOW_OPEN, 6, 0, 0},
        {6, 0, 0, WINDOW_OPEN, 7, 0, 0},
        {7, 0, 0, WINDOW_OPEN, 8, 0, 0},
        {8, 0, 0, WINDOW_OPEN, 8, 8, 0},  // next Monday
        {8, 8, 0, WINDOW_CLOSED, 9, 0, 0},
    };
    walk("5:18:00-1:08:00", weekend, std::size(weekend));
}

TEST(TimeWindow, WindowWithoutTermsIsNeverReevaluated) {
    dok::test::FakeClock clock;
    clock.set(dok::test::FakeClock::weekTime(1, 12, 0));
    Window win("  ");
    ASSERT_EQ(win.rc, 1);
    for (int hour : {12, 18, 23}) {
        clock.set(dok::test::FakeClock::weekTime(1, hour, 0));
        EXPECT_EQ(checkWindowStatus(&win.w), 0);
    }
    // Asked directly, the same window is closed; only the edge-driven check stays at 0.
    EXPECT_EQ(getWindowStatus(&win.w), WINDOW_CLOSED);
}

TEST(TimeWindow, StatusNeverRaisesTheNextEdge) {
    dok::test::FakeClock clock;
    clock.set(dok::test::FakeClock::weekTime(1, 7, 0));
    Window win("8-17");
    // Equals the creation time, 7:00. At 7:30 that edge is already due, yet getWindowStatus must
    // leave it alone: moving it is the work of checkWindowStatus, which would otherwise miss the
    // evaluation.
    time_t created = win.w.nextEdge;
    clock.set(dok::test::FakeClock::weekTime(1, 7, 30));
    EXPECT_EQ(getWindowStatus(&win.w), WINDOW_CLOSED);
    EXPECT_EQ(win.w.nextEdge, created);
}

}  // namespace
