// Calendar expressions: date arithmetic, parsing with its errors, evaluation,
// references between calendars and the records' last, current and next days.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "base/time/calendar.h"
#include "base/expr_scan.h"
#include "base/index_expr.h"
#include "base/time/time_event.h"
#include "tests/support/fake_clock.h"

namespace {

// Date int of a day with the month counted from 1.
int D(int year, int month, int day) {
    // dateToInt counts months from 0, so D(2015, 3, 15) is 20150215. Literals such as 20150215 in
    // this file therefore mean 15 March, not February.
    return dateToInt(year, month - 1, day);
}

// Evaluates a tree from first to last, both included, and copies the days out. The array belongs
// to the caller and is released with free; with no days it is null, which gives an empty vector.
std::vector<int> occs(calExpr_t* tree, int first, int last) {
    int* days = nullptr;
    int n = getCalExprOccs(tree, first, last, &days);
    std::vector<int> out(days, days + n);
    free(days);
    return out;
}

// The days of text from first to last; {-1} when it does not parse.
std::vector<int> eval(const char* text, int first, int last, const char* user = "alice") {
    calExpr_t* tree = calCreate(text, user);
    // -1 is no date, so a failed parse cannot be taken for an empty result.
    if (!tree)
        return {-1};
    std::vector<int> out = occs(tree, first, last);
    freeCalExpr(tree);
    return out;
}

std::vector<int> range(int first, int last) {
    std::vector<int> out;
    // nextDays carries over month and year ends, where adding 1 to the number would leave the
    // calendar. The result is empty when first is after last.
    for (int d = first; d <= last; d = nextDays(d, 1))
        out.push_back(d);
    return out;
}

// Calendar records the tests own, found by the look-up hook.
std::map<std::string, calendar_t*> records;
// Calls of the two hooks, set back to zero in SetUp; some tests also reset them midway to count a
// single step.
int released = 0;
int lookUps = 0;

// Hands out the record without raising refCount. The reference is taken by the code that builds
// the tree, and releaseCal below gives it back.
calendar_t* findCal(const char* name) {
    lookUps++;
    auto it = records.find(name);
    return it == records.end() ? nullptr : it->second;
}

void releaseCal(calendar_t* cal) {
    released++;
    cal->refCount--;
}

// Builds a record and enters it in the map, which frees it in TearDown. Names must differ within a
// test, since a second record under the same name would push the first out of the map. calTree is
// null when the text does not parse. A status of -1 marks the record invalid even if its text is
// good.
calendar_t* newRecord(const char* name, const char* text, int status = 0) {
    // calloc leaves refCount and the day fields at zero, the state the tests start from.
    auto* cal = static_cast<calendar_t*>(calloc(1, sizeof(calendar_t)));
    cal->name = strdup(name);
    cal->desc = strdup("test calendar");
    cal->calExpr = strdup(text);
    cal->status = status;
    records[name] = cal;
    cal->calTree = calCreate(text, "alice");
    return cal;
}

// Gives each test the same surroundings: UTC, the two hooks onto the records map, fiscal years
// starting in August and zeroed counters. Records made by newRecord live until TearDown.
class Calendar : public ::testing::Test {
protected:
    void SetUp() override {
        // getNowday and getNow turn a time into local date and hour, so the zone has to be fixed
        // for their expected values.
        setenv("TZ", "UTC", 1);
        tzset();
        qoz_func.getCalendar = findCal;
        qoz_func.releaseCal = releaseCal;
        // Counted from 0 like the months in a date int, so 7 is August: fiscal year 2015 runs from
        // August 2014 to July 2015.
        FY_MONTH = 7;
        released = lookUps = 0;
    }
    void TearDown() override {
        // The hooks must still be set here, because freeing a record whose tree refers to a
        // calendar calls releaseCal.
        for (auto& [name, cal] : records)
            freeCal(cal);
        records.clear();
        qoz_func = {nullptr, nullptr};
        FY_MONTH = 7;
        collectFreeSet();
    }
};

TEST_F(Calendar, DateArithmetic) {
    EXPECT_EQ(dateToInt(2015, 2, 15), 20150215);
    EXPECT_EQ(timeToInt(8, 30), 830);
    EXPECT_STREQ(intToDate(20150215), "Sun Mar 15 2015");
    EXPECT_STREQ(intToDate(D(2016, 2, 29)), "Mon Feb 29 2016");
    EXPECT_STREQ(intToDate(D(2015, 1, 5)), "Mon Jan  5 2015");
    EXPECT_STREQ(intToDate(0), "    -          ");
    EXPECT_STREQ(intToDate(CAL_NO_DATE), "    -          ");
    EXPECT_STREQ(intToDate(20151301), "    -          ");  // no month 13

    struct Case {
        int date, n, want;
    } cases[] = {
        {20141131, 1, 20150001},              // 31 Dec 2014 -> 1 Jan 2015
        {20160201, -1, 20160129},             // 1 Mar 2016 -> 29 Feb 2016
        {20150201, -1, 20150128},             // 1 Mar 2015 -> 28 Feb 2015
        {D(1900, 2, 28), 1, D(1900, 3, 1)},   // 1900 is not a leap year
        {D(2000, 2, 28), 1, D(2000, 2, 29)},  // 2000 is
        {D(1700, 2, 28), 1, D(1700, 2, 29)},  // Julian up to 1752
        {20150215, 0, 20150215},
        {D(2015, 1, 1), 365, D(2016, 1, 1)},
        {D(2016, 1, 1), 366, D(2017, 1, 1)},
        {D(2016, 1, 1), -365, D(2015, 1, 1)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nextDays(c.date, c.n), c.want) << c.date << " " << c.n;

    // Counts the weeks, Sunday to Saturday, that the span touches, not its days divided by seven:
    // Saturday and the Sunday after it already make 2. A reversed span gives 0.
    EXPECT_EQ(evalNumWeeks(D(2015, 3, 15), D(2015, 3, 21)), 1);  // Sunday to Saturday
    EXPECT_EQ(evalNumWeeks(D(2015, 3, 21), D(2015, 3, 22)), 2);  // Saturday to Sunday
    EXPECT_EQ(evalNumWeeks(D(2015, 3, 15), D(2015, 3, 22)), 2);
    EXPECT_EQ(evalNumWeeks(D(2015, 3, 22), D(2015, 3, 15)), 0);

    time_t t = 1426422600;  // Sun 15 Mar 2015 12:30 UTC
    EXPECT_EQ(getNowday(t), 20150215);
    // Hours times 100 plus minutes, so 12:30 is 1230.
    EXPECT_EQ(getNow(t), 1230);
}

TEST_F(Calendar, WeekdaysMatchTheSystemCalendar) {
    // 1901 to 2099 in steps of 11 days: intToDate's weekday against gmtime's.
    for (time_t t = -2177452800; t < 4102444800; t += 11 * 86400) {
        struct tm tm;
        gmtime_r(&t, &tm);
        char want[32];
        // %e pads the day with a blank, as intToDate does in "Jan  5". The step of 11 days shares
        // no factor with 7, so the loop meets each weekday in turn.
        strftime(want, sizeof want, "%a %b %e %Y", &tm);
        // tm_mon already counts from 0, so dateToInt is called directly instead of through D.
        ASSERT_STREQ(intToDate(dateToInt(tm.tm_year + 1900, tm.tm_mon, tm.tm_mday)), want);
    }
}

TEST_F(Calendar, EvaluatesTermsPeriodsAndDays) {
    std::vector<int> lastMondays = {D(2015, 1, 26), D(2015, 2, 23), D(2015, 3, 30), D(2015, 4, 27),
                                    D(2015, 5, 25), D(2015, 6, 29), D(2015, 7, 27), D(2015, 8, 31),
                                    D(2015, 9, 28), D(2015, 10, 26), D(2015, 11, 30), D(2015, 12, 28)};
    std::vector<int> firsts;
    // m counts months from January 2014. 8 gives August 2014, and 19 gives 2014 + 18 / 12 = 2015
    // and 18 % 12 + 1 = 7, July 2015.
    for (int m = 8; m <= 19; m++)
        firsts.push_back(D(2014 + (m - 1) / 12, (m - 1) % 12 + 1, 1));

    struct Case {
        // Up to three parts, year, period and day. In parentheses stand one index or a start, an
        // end and a step: day(2,-1,10) takes the 2nd, 12th and 22nd day of January. A negative
        // index counts from the end, and * as the end means the last. An open range such as sat-
        // runs to the end of its unit. A two-digit year has 1900 added.
        const char* text;
        int first, last;
        // Days in rising order; empty when nothing falls into the span or when the span is
        // reversed.
        std::vector<int> want;
    } cases[] = {
        {"*:*:mon-fri", D(2015, 3, 15), D(2015, 3, 21), range(D(2015, 3, 16), D(2015, 3, 20))},
        {"MON-FRIDAY", D(2015, 3, 15), D(2015, 3, 21), range(D(2015, 3, 16), D(2015, 3, 20))},
        {"*:mon(-1)", D(2015, 1, 1), D(2015, 12, 31), {D(2015, 12, 28)}},
        // The n-th counts within the year even when the evaluation starts later.
        {"*:mon(1)", D(2015, 6, 1), D(2015, 12, 31), {}},
        {"*:*:mon(-1)", D(2015, 1, 1), D(2015, 12, 31), lastMondays},
        {"*:*:mon(1)", D(2015, 1, 1), D(2015, 1, 31), {D(2015, 1, 5)}},
        {"2015:feb:*", D(2015, 1, 1), D(2015, 12, 31), range(D(2015, 2, 1), D(2015, 2, 28))},
        {"2016:feb:*", D(2016, 1, 1), D(2016, 12, 31), range(D(2016, 2, 1), D(2016, 2, 29))},
        {"*:month(-1):day(-1)", D(2015, 1, 1), D(2015, 12, 31), {D(2015, 12, 31)}},
        {"*:month(-1):day(-1)", D(2015, 6, 1), D(2016, 12, 31), {D(2015, 12, 31), D(2016, 12, 31)}},
        {"2015:1-3,12:15", D(2015, 1, 1), D(2015, 12, 31),
         {D(2015, 1, 15), D(2015, 2, 15), D(2015, 3, 15), D(2015, 12, 15)}},
        {"2015:jan,jul:1", D(2014, 1, 1), D(2016, 12, 31), {D(2015, 1, 1), D(2015, 7, 1)}},
        {"2015:nov-:1", D(2015, 1, 1), D(2015, 12, 31), {D(2015, 11, 1), D(2015, 12, 1)}},
        {"2015-2016:feb:29", D(2015, 1, 1), D(2016, 12, 31), {D(2016, 2, 29)}},
        {"yy(2015,2019,2):jan:1", D(2010, 1, 1), D(2020, 12, 31), {D(2015, 1, 1), D(2017, 1, 1), D(2019, 1, 1)}},
        {"2015:week(2):*", D(2015, 1, 1), D(2015, 12, 31), range(D(2015, 1, 4), D(2015, 1, 10))},
        // Week 1 starts on the Sunday before 1 January, which falls outside the year.
        {"2015:week(1):day(1)", D(2014, 1, 1), D(2015, 12, 31), {}},
        {"2015:quarter(2):1", D(2015, 1, 1), D(2015, 12, 31), {D(2015, 4, 1), D(2015, 5, 1), D(2015, 6, 1)}},
        {"2015:quarter:day(1)", D(2015, 1, 1), D(2015, 12, 31),
         {D(2015, 1, 1), D(2015, 4, 1), D(2015, 7, 1), D(2015, 10, 1)}},
        {"2015:month(2,*,5):1", D(2015, 1, 1), D(2015, 12, 31), {D(2015, 2, 1), D(2015, 7, 1), D(2015, 12, 1)}},
        {"2015:jan:sat-", D(2015, 1, 1), D(2015, 1, 10), {D(2015, 1, 3), D(2015, 1, 10)}},
        {"2015:jan:day(2,-1,10)", D(2015, 1, 1), D(2015, 1, 31), {D(2015, 1, 2), D(2015, 1, 12), D(2015, 1, 22)}},
        {"range(2015/3/10, 2015/3/12):*", D(2015, 1, 1), D(2015, 12, 31), range(D(2015, 3, 10), D(2015, 3, 12))},
        {"range(2015/12/30):*", D(2015, 1, 1), D(2016, 1, 2), range(D(2015, 12, 30), D(2016, 1, 2))},
        {"range(2015/3/1, 2015/5/31):month(2):1", D(2015, 1, 1), D(2015, 12, 31), {D(2015, 4, 1)}},
        {"(2015/12/24, 2015/12/31)", D(2015, 1, 1), D(2015, 12, 31), {D(2015, 12, 24), D(2015, 12, 31)}},
        {"(2015/12/24, 2015/12/31)", D(2015, 12, 25), D(2015, 12, 31), {D(2015, 12, 31)}},
        {"(15/12/24)", D(1915, 1, 1), D(1915, 12, 31), {D(1915, 12, 24)}},
        {"dates 2015/1/1 zzzz", D(2015, 1, 1), D(2015, 1, 1), {D(2015, 1, 1)}},  // the colliding codes
        {"fy(2015):*:1", D(2014, 1, 1), D(2015, 12, 31), firsts},
        {"1,15", D(2015, 1, 1), D(2015, 2, 28), {D(2015, 1, 1), D(2015, 1, 15), D(2015, 2, 1), D(2015, 2, 15)}},
        {"*", D(2015, 1, 1), D(2015, 1, 3), range(D(2015, 1, 1), D(2015, 1, 3))},
        {"day(3)", D(2015, 1, 1), D(2015, 1, 9), {D(2015, 1, 3)}},
        {"*:*:mon-fri", D(2015, 3, 21), D(2015, 3, 15), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(eval(c.text, c.first, c.last), c.want) << c.text << ": " << yyerr;

    FY_MONTH = 0;  // fiscal years are then calendar years
    // With the year starting in January, fy(2015):feb is February 2015. Under the August start it
    // would be the same month, so the wide span also shows that no other year slips in.
    EXPECT_EQ(eval("fy(2015):feb:1", D(2014, 1, 1), D(2016, 12, 31)), (std::vector<int>{D(2015, 2, 1)}));
}

TEST_F(Calendar, OperatorsGroupToTheRight) {
    // A Saturday to a Sunday, with one weekend in 2014 and one in 2015, so the two ways of
    // grouping give different days.
    int f = D(2014, 12, 27), l = D(2015, 1, 4);
    // !a && b is !(a && b): the weekend of 2014 stays in, that of 2015 goes.
    EXPECT_EQ(eval("!*:*:sat,sun && 2015:*:*", f, l), range(D(2014, 12, 27), D(2015, 1, 2)));
    // The parentheses limit the negation to the weekends, which leaves the weekdays of 2015 in the
    // span: 1 and 2 January.
    EXPECT_EQ(eval("(!*:*:sat,sun) && 2015:*:*", f, l), range(D(2015, 1, 1), D(2015, 1, 2)));
    // a || b && c is a || (b && c).
    EXPECT_EQ(eval("(2015/1/1) || (2015/1/2) && (2015/1/2)", f, l), (std::vector<int>{D(2015, 1, 1), D(2015, 1, 2)}));
    // Grouped by hand, the last operand now also filters the first, and 1 January drops out.
    EXPECT_EQ(eval("((2015/1/1) || (2015/1/2)) && (2015/1/2)", f, l), (std::vector<int>{D(2015, 1, 2)}));
    // A leading == acts as a negation here: of the two days, the one not named remains.
    EXPECT_EQ(eval("== (2015/1/1)", D(2015, 1, 1), D(2015, 1, 2)), (std::vector<int>{D(2015, 1, 2)}));
}

TEST_F(Calendar, ValueErrors) {
    struct Case {
        const char* text;
        // 1 stands for a year, 2 for a month, 3 for a day, 4 for a calendar name and 5 for a bad
        // range or syntax.
        int calerrno;
        // Ranges written with names are reported by index from 0, so mar-jan shows as 2-0, while
        // numbers appear as typed. Numbers too big for an int are held at 2147483647 and reported
        // as that.
        const char* err;
    } cases[] = {
        {"2015:13:1", 2, " month error <13>"},
        {"2015:*:32", 3, " day error <32>"},
        {"1899:*:1", 1, "Invalid Year spec 1899-1899 \n"},
        {"1800-2015:*:1", 1, "Invalid Year spec 1800-2015 \n"},
        {"yy(1800):*:1", 1, "Invalid Year spec 1800 "},
        {"fy(2015,-1,1):*:1", 1, "Invalid Year spec -1 "},
        {"*:*:fri-mon", 3, " week day error <5-1>"},
        {"*:*:sat-sun", 3, " week day error <6-0>"},
        {"*:mar-jan:1", 2, " month error <2-0>"},
        {"*:0-13:1", 2, " month error <0-13>"},
        {"*:*:0", 3, " day error <0>"},
        {"*:*:5-3", 5, " range error <5-3>"},
        {"(2015/13/1)", 2, " month error <13>"},
        {"(2015/1/32)", 3, " day error <32>"},
        {"(99999/1/1)", 1, "Invalid Year spec 99999 "},
        // Numbers too big for an int are refused before any arithmetic.
        {"(2015/1/99999999999)", 3, " day error <2147483647>"},
        {"(2015/99999999999/1)", 2, " month error <2147483647>"},
        {"(2015/1/1,2015/99999999999/99999999999)", 3, " day error <2147483647>"},
        {"(99999999999/1/1)", 1, "Invalid Year spec 2147483647 "},
        {"*:*:99999999999", 3, " day error <2147483647>"},
        {"*:99999999999:1", 2, " month error <2147483647>"},
        {"*:*:1-99999999999", 3, " day error <1-2147483647>"},
        {"nope", 4, "calendar invalid/non-exist <nope>"},
    };
    // A refused text must do four things: return null, set the code, set the message and leave the
    // parser's list of allocations empty.
    for (const Case& c : cases) {
        EXPECT_EQ(calCreate(c.text, "alice"), nullptr) << c.text;
        EXPECT_EQ(calerrno, c.calerrno) << c.text;
        EXPECT_STREQ(yyerr, c.err) << c.text;
        EXPECT_EQ(calAllocHead, nullptr) << c.text;
    }
}

TEST_F(Calendar, SyntaxErrors) {
    struct Case {
        const char* text;
        // The near part runs from the word that could not be used to the end of the text. When the
        // text simply ends too soon there is no such word, and the line is given as 0. mon(1,2)
        // fails at the closing parenthesis because an index list has one number or three, not two.
        const char* err;
    } cases[] = {
        {"*:*:", "[error 1]  line 0:  syntax error"},
        {"*:*:*:*", "[error 1]  line 1  near \":*\":  syntax error"},
        {"mon:*", "[error 1]  line 1  near \":*\":  syntax error"},
        {"*,5", "[error 1]  line 0:  syntax error"},
        {"2015:*,5:1", "[error 1]  line 1  near \",5:1\":  syntax error"},
        {"(2015/1/1", "[error 1]  line 0:  syntax error"},
        {"((mon)", "[error 1]  line 0:  syntax error"},
        {"mon &&", "[error 1]  line 0:  syntax error"},
        {"mon(1,2)", "[error 1]  line 1  near \")\":  syntax error"},
        {"jan", "[error 1]  line 1  near \"jan\":  syntax error"},
        {"*:*:mon\n&& tue wed", "[error 1]  line 2  near \"wed\":  syntax error"},
        // Two errors in one parse: the second carries number 2.
        {"mon tue && wed thu", "[error 2]  line 1  near \"thu\":  syntax error"},
        {"mon tue && && wed", "[error 2]  line 1  near \"&& wed\":  syntax error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(calCreate(c.text, "alice"), nullptr) << c.text;
        EXPECT_EQ(calerrno, 5) << c.text;
        EXPECT_STREQ(yyerr, c.err) << c.text;
        EXPECT_EQ(calAllocHead, nullptr) << c.text;
    }
}

TEST_F(Calendar, DeepNestingOverflowsCleanly) {
    // Each of the three leaves something unfinished on the parser's stack until the end is
    // reached. That includes the chain of && since operators group to the right.
    for (const char* open : {"(", "!", "mon && "}) {
        // 299 levels still fit and 301 do not. The last count is far beyond the limit, so running
        // out of stack has to end in an error at any depth.
        for (int n : {299, 301, 100000}) {
            std::string text;
            for (int i = 0; i < n; i++)
                text += open;
            text += "mon";
            if (open[0] == '(')
                text += std::string(n, ')');
            // Too deep a text counts as a syntax error, code 5, and what was built up to that
            // point must be released.
            calExpr_t* tree = calCreate(text.c_str(), "alice");
            if (n < 300) {
                EXPECT_NE(tree, nullptr) << open << n << ": " << yyerr;
                freeCalExpr(tree);
            } else {
                EXPECT_EQ(tree, nullptr) << open << n;
                EXPECT_EQ(calerrno, 5);
                EXPECT_NE(strstr(yyerr, "yacc stack overflow"), nullptr) << yyerr;
            }
            EXPECT_EQ(calAllocHead, nullptr);
        }
    }
}

TEST_F(Calendar, ReferencesByName) {
    // The dates are out of order on purpose; holidays(-1) further down depends on their order in
    // time.
    calendar_t* hol = newRecord("holidays@alice", "(2015/12/25, 2016/1/1, 2015/12/26)");
    ASSERT_NE(hol->calTree, nullptr);
    calendar_t* sys = newRecord("payday@SYS", "*:*:day(-1)");
    newRecord("broken", "mon", -1);

    // Found as name@user, then as name@SYS.
    lookUps = 0;
    calExpr_t* tree = calCreate("*:*:mon-fri && !holidays", "alice");
    ASSERT_NE(tree, nullptr) << yyerr;
    // Two look-ups resolve the name, yet only one reference is taken, so refCount is 1.
    EXPECT_EQ(lookUps, 2);
    EXPECT_EQ(hol->refCount, 1);
    // 25 December and 1 January are Fridays taken out by the holidays; 26 December is a Saturday
    // and was never in.
    EXPECT_EQ(occs(tree, D(2015, 12, 21), D(2016, 1, 3)),
              (std::vector<int>{D(2015, 12, 21), D(2015, 12, 22), D(2015, 12, 23), D(2015, 12, 24),
                                D(2015, 12, 28), D(2015, 12, 29), D(2015, 12, 30), D(2015, 12, 31)}));
    // Freeing the tree gives back its reference but leaves the record to its owner.
    freeCalExpr(tree);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(hol->refCount, 0);

    // The last holiday within the evaluated year by date is the 26th, although 2016/1/1 stands
    // between the two 2015 dates in the text.
    EXPECT_EQ(eval("holidays(-1)", D(2015, 1, 1), D(2015, 12, 31)), (std::vector<int>{D(2015, 12, 26)}));
    // Alice has no payday of her own, so the record of SYS is used.
    EXPECT_EQ(eval("payday", D(2015, 1, 1), D(2015, 3, 31)),
              (std::vector<int>{D(2015, 1, 31), D(2015, 2, 28), D(2015, 3, 31)}));
    EXPECT_EQ(eval("holidays@alice", D(2015, 12, 25), D(2015, 12, 25)), (std::vector<int>{D(2015, 12, 25)}));
    EXPECT_EQ(sys->refCount, 0);

    // Unknown for another user, invalid, or no look-up at all.
    EXPECT_EQ(calCreate("holidays", "bob"), nullptr);
    EXPECT_STREQ(yyerr, "calendar invalid/non-exist <holidays>");
    EXPECT_EQ(calerrno, 4);
    EXPECT_EQ(calCreate("broken", "alice"), nullptr);
    EXPECT_STREQ(yyerr, "calendar invalid/non-exist <broken>");
    // A failed parse gives back the references it took.
    released = 0;
    // The error comes only at the end of the text, when both names have been resolved, so two
    // references have to be given back.
    EXPECT_EQ(calCreate("holidays && payday &&", "alice"), nullptr);
    EXPECT_EQ(released, 2);
    EXPECT_EQ(hol->refCount, 0);
    qoz_func.getCalendar = nullptr;
    // With no look-up installed a name fails with the same code as an unknown one.
    EXPECT_EQ(calCreate("holidays", "alice"), nullptr);
    EXPECT_EQ(calerrno, 4);

    // Only mode 2 looks names up and builds a tree.
    qoz_func.getCalendar = findCal;
    lookUps = 0;
    yybuff = "nothing && mon";
    calerrno = 0;
    // A pointer that is never followed; it shows that mode 1 does not write to the result.
    calExpr_t* none = reinterpret_cast<calExpr_t*>(1);
    // The text names a calendar that does not exist and still parses, because mode 1 checks the
    // syntax alone.
    EXPECT_EQ(calparse(&none, 1), 0);
    EXPECT_EQ(none, reinterpret_cast<calExpr_t*>(1));
    EXPECT_EQ(lookUps, 0);
    EXPECT_EQ(calerrno, 0);
}

TEST_F(Calendar, SelfReferenceEndsInsteadOfRecursing) {
    // The record has to be in the map before a text that names it can be parsed. Its first
    // expression only serves to create it and is replaced below.
    calendar_t* loop = newRecord("loop", "(2015/1/1)");
    freeCalExpr(loop->calTree);
    loop->calTree = calCreate("loop || (2015/1/2)", "alice");
    ASSERT_NE(loop->calTree, nullptr);
    // The inner reference to the record being evaluated adds nothing, so only the other operand's
    // day is left.
    EXPECT_EQ(occs(loop->calTree, D(2015, 1, 1), D(2015, 1, 31)), (std::vector<int>{D(2015, 1, 2)}));
    // The record's own tree holds a reference to it; let freeCal release it.
}

TEST_F(Calendar, UpdateFindsLastCurrentAndNextDay) {
    dok::test::FakeClock clock;
    clock.set(1426680000);  // Wed 18 Mar 2015 12:00 UTC
    EXPECT_EQ(getToday(), D(2015, 3, 18));

    struct Case {
        const char* text;
        // status is 1 when today is one of the days. last and next leave today out: on Wednesday
        // the 18th, mon-fri gives the 17th and the 19th. 0 means there is no such day.
        int status, last, next;
    } cases[] = {
        {"*:*:mon-fri", 1, D(2015, 3, 17), D(2015, 3, 19)},
        {"*:*:sat,sun", 0, D(2015, 3, 15), D(2015, 3, 21)},
        {"(2015/1/1)", 0, D(2015, 1, 1), 0},
        {"(2018/1/1)", 0, 0, 0},  // beyond the three years looked at
        {"(2017/12/31)", 0, 0, D(2017, 12, 31)},
    };
    for (const Case& c : cases) {
        // The text doubles as the record's name, which keeps the names apart.
        calendar_t* cal = newRecord(c.text, c.text);
        ASSERT_NE(cal->calTree, nullptr) << c.text;
        EXPECT_EQ(calUpdate(cal, getToday()), cal);
        EXPECT_EQ(cal->status, c.status) << c.text;
        EXPECT_EQ(cal->lastDay, c.last) << c.text;
        EXPECT_EQ(cal->nextDay, c.next) << c.text;
    }

    calendar_t* invalid = newRecord("invalid", "mon", -1);
    // An arbitrary mark: calUpdate must leave a record with status -1 as it is, without working
    // out its days.
    invalid->lastDay = 7;
    calUpdate(invalid, getToday());
    EXPECT_EQ(invalid->status, -1);
    EXPECT_EQ(invalid->lastDay, 7);
    // No reference is made to an invalid record or to none at all; both give null.
    EXPECT_EQ(createCalRef(invalid), nullptr);
    EXPECT_EQ(createCalRef(nullptr), nullptr);

    // The start values differ from the expected ones, so each result must really be written.
    // Without a tree there is no last or current day, and the next is CAL_NO_DATE.
    int last = -1, cur = -1, next = -1;
    setLCNdays(nullptr, &last, &cur, &next);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(cur, 0);
    EXPECT_EQ(next, CAL_NO_DATE);
}

TEST_F(Calendar, OccurrencesOfNothing) {
    calExpr_t* tree = calCreate("(2015/1/1)", "alice");
    // A false start value proves that the call sets the array to null when there are no days, so a
    // caller may free it in any case.
    int* days = reinterpret_cast<int*>(1);
    EXPECT_EQ(getCalExprOccs(tree, D(2016, 1, 1), D(2016, 12, 31), &days), 0);
    EXPECT_EQ(days, nullptr);
    freeCalExpr(tree);
}

}  // namespace

namespace {

// Token soup from the three languages: every parse ends with a result or an
// error, and what parses evaluates, without a memory error or a hang.
TEST_F(Calendar, ArbitraryTextParsesOrFailsCleanly) {
    newRecord("hol", "(2015/12/25)");
    const char* pieces[] = {"*", ":", ",", "-", "(", ")", "!", "&&", "||", "/", "@", "%", "[", "]",
                            "1", "2", "12", "31", "2015", "-1", "mon", "fri", "jan", "dec", "yy", "fy",
                            "week", "month", "quarter", "day", "range", "hol", "x", "h", "m", " "};
    // A fixed start value gives the same texts on each run, so a failure can be repeated. The
    // generator works modulo 2^32 through unsigned overflow, and the shift drops its weak low
    // bits.
    unsigned rngState = 12345;
    auto next = [&rngState]() {
        rngState = rngState * 1103515245u + 12345u;
        return (rngState >> 16) & 0x7fff;
    };
    for (int round = 0; round < 3000; round++) {
        std::string text;
        // One to twelve pieces per text.
        int n = 1 + next() % 12;
        for (int i = 0; i < n; i++)
            text += pieces[next() % (sizeof pieces / sizeof pieces[0])];
        if (calExpr_t* tree = calCreate(text.c_str(), "alice")) {
            // The days do not matter; evaluating must merely come to an end.
            occs(tree, D(2015, 1, 1), D(2016, 12, 31));
            freeCalExpr(tree);
        }
        EXPECT_EQ(calAllocHead, nullptr) << text;

        char* cal = nullptr;
        int *h = nullptr, *m = nullptr, len = 0;
        // The three results are released only after success; on failure the allocation list
        // checked next must be empty.
        if (parseTimeEvent(text.c_str(), &cal, &h, &m, &len) == 0) {
            free(cal);
            free(h);
            free(m);
        }
        EXPECT_EQ(timAllocHead, nullptr) << text;

        // idxparse takes its text from this shared pointer, so the string has to outlive the call.
        yybuff = text.c_str();
        idxRange_t* list = nullptr;
        int limit = 0;
        if (idxparse(&list, &limit) == 0) {
            while (list) {
                // The next link is read before its node is freed.
                idxRange_t* nx = list->next;
                free(list);
                list = nx;
            }
        }
        EXPECT_EQ(idxAllocHead, nullptr) << text;
    }
    // After all rounds no reference is left over, from parses that failed or from trees that were
    // freed.
    EXPECT_EQ(records["hol"]->refCount, 0);
}

// Random well-formed calendars with extreme ranges and steps evaluate within
// bounds: every day lies in the evaluated span, in order.
TEST_F(Calendar, RandomCalendarsEvaluateWithinTheirSpan) {
    newRecord("hol", "(2015/12/25)");
    unsigned rngState = 777;
    auto pick = [&rngState](int n) {
        rngState = rngState * 1103515245u + 12345u;
        return static_cast<int>((rngState >> 16) % n);
    };
    // The largest and smallest values are there to provoke overflow when an index is added to or
    // stepped.
    const char* idx[] = {"*", "1", "2", "-1", "-3", "5", "40", "-2147483647", "2147483647", "0"};
    // No index, a single one, or a start, end and step; a step of 0 or below is among the choices
    // and must not hang the evaluation.
    auto range = [&]() -> std::string {
        switch (pick(3)) {
        case 0: return "";
        case 1: return std::string("(") + idx[pick(10)] + ")";
        default: return std::string("(") + idx[pick(10)] + "," + idx[pick(10)] + "," + idx[pick(10)] + ")";
        }
    };
    const char* years[] = {"*", "2015", "2014-", "2015-2016", "yy", "fy", "range(2015/2/10,2015/6/3)"};
    const char* months[] = {"*", "feb", "mar-", "jan-jun", "3", "2-11"};
    const char* days[] = {"*", "1", "28-", "mon", "sat-", "tue-thu", "day", "hol"};
    auto term = [&]() {
        std::string t;
        // 0 gives a day alone, 1 a year and a day, 2 all three parts.
        int form = pick(3);
        if (form > 0) {
            std::string y = years[pick(7)];
            // Of the years in the list only yy and fy are given an index list.
            if (y == "yy" || y == "fy")
                y += range();
            t += y + ":";
        }
        if (form == 2) {
            int p = pick(4);
            t += p == 0 ? std::string(months[pick(6)]) : std::string(p == 1 ? "week" : p == 2 ? "month" : "quarter") + range();
            t += ":";
        }
        std::string d = days[pick(8)];
        if (d == "mon" || d == "day" || d == "hol")
            d += range();
        return t + d;
    };
    int evaluated = 0;
    for (int round = 0; round < 300; round++) {
        std::string text = term();
        // Adds up to two more terms. What was built so far goes into parentheses, sometimes
        // negated, so the grouping is explicit.
        for (int k = pick(3); k > 0; k--)
            text = std::string(pick(2) ? "!" : "") + "(" + text + ")" + (pick(2) ? " && " : " || ") + term();
        calExpr_t* tree = calCreate(text.c_str(), "alice");
        if (!tree)
            continue;  // a value error, such as a year bound of -1
        int first = D(2015, 1, 1), last = D(2016, 6, 30);
        std::vector<int> got = occs(tree, first, last);
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_TRUE(got[i] >= first && got[i] <= last) << text << " " << got[i];
            // Strictly rising, so a day reported twice fails as well.
            ASSERT_TRUE(i == 0 || got[i - 1] < got[i]) << text;
        }
        freeCalExpr(tree);
        evaluated++;
    }
    // More than half of the 300 texts must parse, or the checks above would have had too little to
    // work on.
    EXPECT_GT(evaluated, 150);
}

}  // namespace
