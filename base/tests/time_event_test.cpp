// Time-event expressions: hours, minutes, calendar and length, and their errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/expr_scan.h"
#include "base/time/time_event.h"

namespace {

// Runs time-event expressions through parseTimeEvent and compares the return code, calendar, hour
// and minute lists and length with tables. parse() gathers the out-parameters into a Parsed, and
// counted() turns the returned int arrays into vectors and frees them. Failures are judged by the
// globals calerrno and yyerr that the parser leaves behind. One test feeds timparse directly
// through the global yybuff and reads the raw record instead.
struct Parsed {
    int rc = -1;
    std::string calendar;  // "-" for none
    std::vector<int> hours, minutes;
    int length = 0;
};

// The array starts with its own count: {2, 8, 12} becomes the vector {8, 12}. It takes ownership
// of the array, which must not be null because a[0] is read unconditionally.
std::vector<int> counted(int* a) {
    std::vector<int> v(a + 1, a + 1 + a[0]);
    free(a);
    return v;
}

// The out-values are read and freed only when rc is 0. After a refusal the lists stay empty and
// calendar is "", not the "-" that stands for a parsed expression without one.
Parsed parse(const char* text) {
    Parsed p;
    char* cal = nullptr;
    int* h = nullptr;
    int* m = nullptr;
    p.rc = parseTimeEvent(text, &cal, &h, &m, &p.length);
    if (p.rc == 0) {
        p.calendar = cal ? cal : "-";
        free(cal);
        p.hours = counted(h);
        p.minutes = counted(m);
    }
    return p;
}

std::vector<int> upTo(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; i++)
        v.push_back(i);
    return v;
}

TEST(TimeEvent, ParsesHoursMinutesCalendarAndLength) {
    struct Case {
        const char* text;
        std::string calendar;
        std::vector<int> hours, minutes;
        int length;
    } cases[] = {
        {"8,12:0,30", "-", {8, 12}, {0, 30}, 1},
        {"*:0", "-", upTo(24), {0}, 1},
        {"17,8-9:15", "-", {8, 9, 17}, {15}, 1},
        {"22:0%2h", "-", {22}, {0}, 120},
        {"22:0%45", "-", {22}, {0}, 45},
        {"22:0%45m", "-", {22}, {0}, 45},
        {"holidays@alice:9:0", "holidays@alice", {9}, {0}, 1},
        {"holidays:*:0", "holidays", upTo(24), {0}, 1},
        {"9-8:0", "-", {}, {0}, 1},
        {"24:60", "-", {24}, {60}, 1},
        {"1,*:5-6", "-", upTo(24), {5, 6}, 1},       // "*" anywhere makes the list "*"
        {" 8 : 0 /* every morning */", "-", {8}, {0}, 1},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.text);
        // Fatal, because after a refusal the fields below hold only their defaults. Lengths are in
        // minutes: "%2h" gives 120, and an expression without "%" gives 1.
        ASSERT_EQ(p.rc, 0) << c.text << ": " << yyerr;
        EXPECT_EQ(p.calendar, c.calendar) << c.text;
        EXPECT_EQ(p.hours, c.hours) << c.text;
        EXPECT_EQ(p.minutes, c.minutes) << c.text;
        EXPECT_EQ(p.length, c.length) << c.text;
    }
}

TEST(TimeEvent, RefusesBadTextAndValues) {
    struct Case {
        const char* text;
        int calerrno;
        const char* err;  // start of yyerr, or null when not set
    } cases[] = {
        {"25:0", 0, nullptr},
        {"8:61", 0, nullptr},
        {"8:0:0", 5, "[error 1]  line 1  near \":0\":  syntax error"},
        {"8", 5, "[error 1]  line 0:  syntax error"},
        {"8:0%", 5, "[error 1]  line 0:  syntax error"},
        {"8:0%2d", 5, "[error 1]  line 1  near \"d\":  syntax error"},
        {"mon:8:0", 5, "[error 1]  line 1  near \"mon:8:0\":  syntax error"},
        {"cal@:8:0", 5, "[error 1]  line 1  near \":8:0\":  syntax error"},
        {"8.5:0", 5, "[error 1]  line 1  near \"8.5:0\":  syntax error"},
        {"", 5, "[error 1]  line 0:  syntax error"},
    };
    for (const Case& c : cases) {
        // Cleared so that a message from the previous row cannot satisfy this one.
        yyerr[0] = '\0';
        Parsed p = parse(c.text);
        EXPECT_EQ(p.rc, -1) << c.text;
        EXPECT_EQ(calerrno, c.calerrno) << c.text;
        if (c.err) {
            EXPECT_STREQ(yyerr, c.err) << c.text;
        }
        EXPECT_EQ(timAllocHead, nullptr) << c.text;
    }
}

TEST(TimeEvent, ListsHoldAtMost200Values) {
    // Both lists pass through timparse without the limits that make parseTimeEvent refuse "25:0".
    // The hours stop at 200 entries, 0 to 199, so the later 5 is dropped too; the minutes hold 60
    // + 11 = 71.
    yybuff = "0-100000,5:0-59,60-70";
    timeEvent_t* rec = nullptr;
    ASSERT_EQ(timparse(&rec), 0);
    EXPECT_EQ(rec->hours.num, 200);
    EXPECT_EQ(rec->hours.val[199], 199);
    EXPECT_EQ(rec->minutes.num, 71);
    EXPECT_EQ(rec->length, 1);
    // The caller owns both the record and its calendar text, so each is freed.
    free(rec->calendar);
    free(rec);
}

TEST(TimeEvent, ChecksOnlyWithoutResultAddresses) {
    // An address that is only compared, never dereferenced: it shows whether the parser wrote to
    // cal.
    char* cal = reinterpret_cast<char*>(1);
    EXPECT_EQ(parseTimeEvent("cal:8:0", &cal, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(cal, reinterpret_cast<char*>(1));  // nothing handed back
    EXPECT_EQ(parseTimeEvent("8:0:0", nullptr, nullptr, nullptr, nullptr), -1);
}

}  // namespace
