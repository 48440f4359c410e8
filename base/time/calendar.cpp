// Calendar evaluation and date arithmetic: the day sets of calendar trees and
// the records' last, current and next days (see calendar.h).
#include "base/time/calendar.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/time/clock.h"
#include "base/expr_scan.h"

// Turns calendar expression trees into ascending chains of days. getCalDays cuts the bounds and
// hands the tree to evalTree, which combines sub-trees as sets; termDays narrows a term from years
// to periods to day items, and an item that names a calendar leads back into evalTree. A date is
// one int, year * 10000 + month * 100 + day with January as month 0, so dates compare in calendar
// order. An empty set is a null chain, and exhausted memory is reported through calerrno.
// activeCals, FY_MONTH and the buffer of intToDate are shared by all callers without a lock.
qozFunc_t qoz_func = {nullptr, nullptr};
// First month of the fiscal year, counted from 0, so 7 is August. fiscalMonth() replaces values
// outside 0 to 11 with 0.
int FY_MONTH = 7;

const char* weekDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* monthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

// The first index is the result of isLeap, the second the month from 0.
const int kMonthDays[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

// Dates are evaluated within years 1 to 9999: wider bounds are cut to these.
const int kFirstDate = 10001;     // 1 January of year 1
// The month digits are 11 because December is month 11.
const int kLastDate = 99991131;   // 31 December 9999

// These three undo dateToInt: 20240129 gives 2024, 1 and 29, which is 29 February 2024.
int yearOf(int date) { return date / 10000; }
int monthOf(int date) { return date / 100 % 100; }
int dayOf(int date) { return date % 100; }

// Gregorian after 1752, Julian up to it.
bool isLeap(int year) {
    // So 1700 is a leap year here, while 1800 and 1900 are not and 2000 is.
    if (year > 1752)
        return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return year % 4 == 0;
}

// Indexes the table without a check, so the month must be 0 to 11; callers with a date from
// outside ask validMonth first.
int daysInMonth(int year, int month) {
    return kMonthDays[isLeap(year)][month];
}

// 0 Sunday ... 6 Saturday; month must be 0 to 11.
int weekdayOf(int year, int month, int day) {
    // Becomes the day's number within its year, 1 for 1 January.
    int64_t n = day;
    for (int m = 0; m < month; m++)
        n += daysInMonth(year, m);
    int64_t p = year - 1;
    // The leap days of all earlier years. Past 1700 the century years are taken out again, and 17
    // gives back those up to 1700, which were leap years in the Julian count. The next step adds
    // the years divisible by 400 from 2000 on.
    int64_t e = p > 1700 ? p / 4 - p / 100 + 17 : p / 4;
    if (p > 1600)
        e += (year - 1601) / 400;
    // For 1 January 2024, n is 1 and e is 505 - 20 + 17 + 1 = 503, so the sum is 1 + 738760 + 503
    // - 371 = 738893, which leaves 1, a Monday. The remainder can be negative for years before 1,
    // hence the correction below.
    int64_t w = (n + 365 * static_cast<int64_t>(year) + e - 371) % 7;
    return static_cast<int>(w < 0 ? w + 7 : w);
}

int weekdayOf(int date) {
    return weekdayOf(yearOf(date), monthOf(date), dayOf(date));
}

// Looks at the month digits alone; neither the day nor the year is checked. A negative date can
// give a negative month, so both ends are tested.
bool validMonth(int date) {
    return monthOf(date) >= 0 && monthOf(date) < 12;
}

// Month index (year * 12 + month) and back.
int monthIndex(int date) { return yearOf(date) * 12 + monthOf(date); }
// December 2024 has index 2024 * 12 + 11 = 24299, and 24299 / 12 and 24299 % 12 give 2024 and 11
// back.
int monthStart(int mi) { return dateToInt(mi / 12, mi % 12, 1); }
int monthEnd(int mi) { return dateToInt(mi / 12, mi % 12, daysInMonth(mi / 12, mi % 12)); }

int fiscalMonth() {
    return FY_MONTH >= 0 && FY_MONTH < 12 ? FY_MONTH : 0;
}

// The positions a range selects among max elements: negative bounds count
// from the end, the upper bound is cut to max, and the walk runs from, from +
// step, ... while (to - n) * step >= 0. Positions outside 1..max select
// nothing and are skipped; a zero step selects from once.
std::vector<int> resolveRange(const calRange_t* r, int max, int defFrom, int defTo) {
    std::vector<int> out;
    int64_t from = r ? r->from : defFrom;
    int64_t to = r ? r->to : defTo;
    int64_t step = r ? r->step : 1;
    // With max 31, -1 becomes 31 and -31 becomes 1. A value below -31 stays under 1 and is dealt
    // with by the walk.
    if (from < 0)
        from = max + from + 1;
    if (to < 0)
        to = max + to + 1;
    if (to > max)
        to = max;
    if (step == 0) {
        if (from >= 1 && from <= max)
            out.push_back(static_cast<int>(from));
        return out;
    }
    int64_t n = from;
    if (step > 0) {
        // Jumps to the first position of the walk that is at least 1, without trying those before
        // it. From -8 with step 5 it adds (9 + 4) / 5 * 5 = 10 and starts at 2, as the walk -8,
        // -3, 2 would.
        if (n < 1)
            n += (1 - n + step - 1) / step * step;
        for (; n <= to && n <= max; n += step)
            out.push_back(static_cast<int>(n));
    } else {
        // The same jump downwards: from 40 with max 31 and step -5 it takes off 10 and starts at
        // 30. The positions then come out in descending order, so callers that need them sorted
        // must sort.
        if (n > max)
            n -= (n - max + (-step) - 1) / (-step) * (-step);
        for (; n >= to && n >= 1; n += step)
            if (n <= max)
                out.push_back(static_cast<int>(n));
    }
    return out;
}

// An ascending chain from sorted, distinct days; on exhausted memory the
// days are dropped and calerrno says so.
listSet_t* toSet(const std::vector<int>& days) {
    listSet_t* head = nullptr;
    // Points at the link to fill next, so each day is appended without walking the chain.
    listSet_t** tail = &head;
    for (int d : days) {
        *tail = listSetAlloc(d);
        if (!*tail) {
            listSetFree(head);
            calerrno = 7;
            return nullptr;
        }
        tail = &(*tail)->next;
    }
    return head;
}

std::vector<int> allDays(int from, int to) {
    std::vector<int> days;
    // nextDays gives CAL_NO_DATE when it runs out of range, which must end the loop too. If from
    // is after to, the list is empty.
    for (int d = from; d <= to && d != CAL_NO_DATE; d = nextDays(d, 1))
        days.push_back(d);
    return days;
}

// The n-th elements the range selects (all of them without a range).
std::vector<int> nth(const std::vector<int>& days, const calRange_t* r) {
    if (!r)
        return days;
    std::vector<int> out;
    int count = static_cast<int>(days.size());
    for (int n : resolveRange(r, count, 1, count))
        out.push_back(days[n - 1]);
    // A negative step yields the days backwards, while toSet needs them ascending and distinct.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Calendars being evaluated: a calendar that refers back to itself, directly
// or not, contributes nothing the second time instead of recursing for ever.
std::vector<const calendar_t*> activeCals;

// Declared ahead because itemDays needs it for calendar references, while evalTree itself reaches
// itemDays through termDays.
listSet_t* evalTree(int first, int last, const calExpr_t* tree);

// The days of one day item from p to q.
listSet_t* itemDays(const calDaySpec_t* item, int p, int q) {
    std::vector<int> days;
    // Kinds 0 to 6 are weekdays from Sunday. The range counts among the matching days from p to q:
    // position -1 over a month is its last such weekday.
    if (item->kind >= 0 && item->kind <= 6) {
        for (int d : allDays(p, q))
            if (weekdayOf(d) == item->kind)
                days.push_back(d);
        return toSet(nth(days, item->range));
    }
    switch (item->kind) {
    // Kinds 7 and 8 compare the day of the month or the weekday directly with the range's bounds.
    // Negative bounds do not count from the end here, the step has no effect, and without a range
    // nothing is selected.
    case 7:
        for (int d : allDays(p, q))
            if (item->range && dayOf(d) >= item->range->from && dayOf(d) <= item->range->to)
                days.push_back(d);
        return toSet(days);
    case 8:
        for (int d : allDays(p, q))
            if (item->range && weekdayOf(d) >= item->range->from && weekdayOf(d) <= item->range->to)
                days.push_back(d);
        return toSet(days);
    case 9:
        return toSet(nth(allDays(p, q), item->range));
    case 10:
        return toSet(allDays(p, q));
    case 11: {
        const calendar_t* cal = item->cal;
        if (!cal || std::find(activeCals.begin(), activeCals.end(), cal) != activeCals.end())
            return nullptr;
        // Taken off again right after the evaluation, so the same calendar may still appear
        // several times side by side in a tree; only nested use is cut off.
        activeCals.push_back(cal);
        listSet_t* set = evalTree(p, q, cal->calTree);
        activeCals.pop_back();
        if (!item->range)
            return set;
        for (listSet_t* n = set; n; n = n->next)
            days.push_back(static_cast<int>(n->value));
        // With a range the days have been copied out, so this chain is released and a new one is
        // built from the selected days.
        listSetFree(set);
        return toSet(nth(days, item->range));
    }
    default:
        return nullptr;
    }
}

struct Interval {
    // The kind of the year item it came from. periodIntervals counts months and weeks differently
    // for 5, a span of explicit dates.
    int kind;
    int from;
    int to;
};

// A fiscal year is named after the calendar year it ends in: with FY_MONTH 7, fiscal year 2024
// runs from 20230701 to 20240631, that is 1 August 2023 to 31 July 2024.
Interval fiscalYear(int kind, int year) {
    int m = fiscalMonth();
    if (m == 0)
        return {kind, dateToInt(year, 0, 1), dateToInt(year, 11, 31)};
    return {kind, dateToInt(year - 1, m, 1), dateToInt(year, m - 1, daysInMonth(year, m - 1))};
}

Interval calendarYear(int kind, int year) {
    return {kind, dateToInt(year, 0, 1), dateToInt(year, 11, 31)};
}

// The year intervals of a term evaluated from first to last.
std::vector<Interval> yearIntervals(const calTerm_t* term, int first, int last) {
    std::vector<Interval> out;
    if (!term->years) {
        out.push_back({3, first, last});
        return out;
    }
    // One year more than the last date's, because the fiscal year named after the following year
    // can start before that date.
    int maxYear = yearOf(last) + 1;
    for (const calYearSpec_t* y = term->years; y; y = y->next) {
        switch (y->kind) {
        case 5:
            if (y->range) {
                // The end is cut to last but the start is kept even before first, as positions are
                // counted from the interval's own start.
                int to = std::min(y->range->to, last);
                if (y->range->from <= to)
                    out.push_back({5, y->range->from, to});
            }
            break;
        case 3:
        case 4:
            for (int year = yearOf(first); year <= maxYear; year++)
                out.push_back(y->kind == 3 ? calendarYear(3, year) : fiscalYear(4, year));
            break;
        case 1:
        case 2:
            // The positions are the year numbers themselves, so a range from 2020 to 2022 names
            // those three years.
            for (int year : resolveRange(y->range, maxYear, 1, maxYear))
                out.push_back(y->kind == 2 ? calendarYear(2, year) : fiscalYear(1, year));
            break;
        }
    }
    return out;
}

// The period intervals one period item gives within year interval iv.
void periodIntervals(const calPeriodSpec_t* p, const Interval& iv, std::vector<Interval>* out) {
    int ma = monthIndex(iv.from), mb = monthIndex(iv.to);
    // For explicit dates, the number of months touched: 15 January to 3 March gives 3. The other
    // kinds count up to 12.
    int c = iv.kind == 5 ? mb - ma + 1 : 12;
    // Gives whole months even where the interval begins or ends within one; termDays cuts the
    // surplus after the days are counted.
    auto month = [&](int mi) { out->push_back({iv.kind, monthStart(mi), monthEnd(mi)}); };
    // Adds the months from first to lastMonth as one interval, ended at mb. A span that starts
    // after mb or has its end before its start is dropped. The 64-bit arguments keep 3 * step from
    // overflowing.
    auto span = [&](int64_t first, int64_t lastMonth) {
        if (first > mb || lastMonth < first)
            return;
        out->push_back({iv.kind, monthStart(static_cast<int>(first)),
                        monthEnd(static_cast<int>(std::min<int64_t>(lastMonth, mb)))});
    };
    if (p->kind >= 0 && p->kind <= 11) {
        for (int mi = ma; mi <= mb; mi++)
            if (mi % 12 == p->kind)
                month(mi);
        return;
    }
    switch (p->kind) {
    case 14:
        // Selects by calendar month, so 1 is January even in a fiscal year that starts in August.
        for (int n : resolveRange(p->range, 12, 1, 12))
            for (int mi = ma; mi <= mb; mi++)
                if (mi % 12 == n - 1)
                    month(mi);
        break;
    case 15:
        for (int mi = ma; mi <= mb; mi++)
            month(mi);
        break;
    case 13:
        // Selects by place within the interval, so in that fiscal year 1 is August. The check
        // against mb is needed because an interval not of kind 5 may hold fewer than 12 months.
        for (int n : resolveRange(p->range, c, 1, c))
            if (ma + n - 1 <= mb)
                month(ma + n - 1);
        break;
    case 12: {
        int w = iv.kind == 5 ? evalNumWeeks(iv.from, iv.to) : 53;
        for (int n : resolveRange(p->range, w, 1, w)) {
            int x = nextDays(iv.from, 7 * (n - 1));
            if (x == CAL_NO_DATE)
                break;
            int wd = weekdayOf(x);
            // The Sunday to Saturday week around x. For 2024 the first one runs from 31 December
            // 2023 to 6 January 2024; the day outside the year still counts for positions and is
            // cut afterwards.
            out->push_back({iv.kind, nextDays(x, -wd), nextDays(x, 6 - wd)});
        }
        break;
    }
    case 16:
        if (!p->range) {
            // Three months at a time from the interval's first month: o is 1, 4, 7 and 10 for
            // twelve months.
            for (int o = 1; o <= c; o += 3)
                span(ma + o - 1, ma + o + 1);
        } else {
            int64_t step = p->range->step;
            // With step 1, n = 2 covers ma + 3 to ma + 5, the second quarter. Positions run up to
            // c, but those that begin past the interval, such as the fifth quarter of a year, are
            // dropped by span.
            for (int n : resolveRange(p->range, c, 1, c))
                span(ma + 3 * static_cast<int64_t>(n) - 3, ma + 3 * static_cast<int64_t>(n) + 3 * step - 4);
        }
        break;
    }
}

// The union over the intervals and the day items of the items' days. An
// item's n-th days count within the whole interval, so nothing is cut here.
listSet_t* daysOver(const std::vector<Interval>& ivs, const calDaySpec_t* items) {
    listSet_t* result = nullptr;
    for (const Interval& iv : ivs)
        for (const calDaySpec_t* d = items; d; d = d->next)
            result = listSetUnion(result, itemDays(d, iv.from, iv.to));
    return result;
}

listSet_t* termDays(const calTerm_t* term, int first, int last) {
    std::vector<Interval> years = yearIntervals(term, first, last);
    listSet_t* result;
    if (!term->periods) {
        result = daysOver(years, term->days);
    } else {
        result = nullptr;
        for (const Interval& iv : years) {
            std::vector<Interval> periods;
            for (const calPeriodSpec_t* p = term->periods; p; p = p->next)
                periodIntervals(p, iv, &periods);
            // Weeks and months can reach over the edge of the year interval, so the days are cut
            // to it before they join those of the other years.
            result = listSetUnion(result, listSetSelect(iv.from, iv.to, daysOver(periods, term->days)));
        }
    }
    // Cut only now, after positions were counted in whole years and periods: the first Monday of a
    // month is the same day whichever part of the month was asked for.
    return listSetSelect(first, last, result);
}

listSet_t* evalTree(int first, int last, const calExpr_t* tree) {
    if (!tree || first > last)
        return nullptr;
    switch (tree->kind) {
    case 0:
        return tree->first.term ? termDays(tree->first.term, first, last) : nullptr;
    case 1:
        // The complement: the days from first to last that the sub-tree does not contain.
        return listSetSub(toSet(allDays(first, last)), evalTree(first, last, tree->first.expr));
    case 2:
        return listSetIntersect(evalTree(first, last, tree->first.expr),
                                evalTree(first, last, tree->second));
    case 3:
        return listSetUnion(evalTree(first, last, tree->first.expr), evalTree(first, last, tree->second));
    case 4:
        return listSetSub(evalTree(first, last, tree->first.expr), evalTree(first, last, tree->second));
    case 5:
        // Only a duplicate goes to listSetSelect, so the tree keeps its own dates for the next
        // evaluation.
        return listSetSelect(first, last, listSetDuplicate(tree->first.dates));
    default:
        return nullptr;
    }
}

}  // namespace

// No checks: the month counts from 0, so 15 January 2024 is dateToInt(2024, 0, 15) = 20240015.
int dateToInt(int year, int month, int day) {
    return year * 10000 + month * 100 + day;
}

int timeToInt(int hour, int minute) {
    return hour * 100 + minute;
}

// Returns a static buffer that the next call overwrites, so callers copy the text if they need two
// dates at once, and must not free it. 20240015 gives "Mon Jan 15 2024".
char* intToDate(int date) {
    static char buf[64];
    if (date <= 0 || date == CAL_NO_DATE || !validMonth(date) || yearOf(date) > 9999) {
        snprintf(buf, sizeof buf, "    -          ");
        return buf;
    }
    snprintf(buf, sizeof buf, "%s %s %2d %d", weekDayNames[weekdayOf(date)], monthNames[monthOf(date)],
             dayOf(date), yearOf(date));
    return buf;
}

// Walks one day at a time, so the cost grows with n. A month outside 0 to 11 is refused first,
// since the month table would be read out of bounds. From 20240129, 29 February 2024, one day on
// is 20240201, 1 March.
int nextDays(int date, int n) {
    if (!validMonth(date))
        return CAL_NO_DATE;
    int y = yearOf(date), m = monthOf(date), d = dayOf(date);
    for (; n > 0; n--) {
        if (d < daysInMonth(y, m)) {
            d++;
        } else {
            d = 1;
            if (++m == 12) {
                m = 0;
                // Keeps the result within an int: year 200000 still gives about 2.0 billion, below
                // the limit of 2147483647.
                if (++y > 200000)
                    return CAL_NO_DATE;
            }
        }
    }
    for (; n < 0; n++) {
        if (d >= 2) {
            d--;
        } else {
            if (--m < 0) {
                m = 11;
                if (--y < -200000)
                    return CAL_NO_DATE;
            }
            // Read after month and year have moved back, so that it is the length of the earlier
            // month.
            d = daysInMonth(y, m);
        }
    }
    return dateToInt(y, m, d);
}

int evalNumWeeks(int first, int last) {
    if (first > last || !validMonth(first) || !validMonth(last))
        return 0;
    int count = 0;
    for (int d = first; d <= last && d != CAL_NO_DATE; d = nextDays(d, 7))
        count++;
    // The 7-day steps miss a week that begins between the last step and last. From Saturday 6 to
    // Sunday 7 January 2024 the loop counts 1, and Sunday being a lower weekday than Saturday adds
    // the second week.
    if (weekdayOf(last) < weekdayOf(first))
        count++;
    return count;
}

int getNowday(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    // tm_mon also counts from 0, so it goes in unchanged. The day is the one in the local time
    // zone.
    return dateToInt(tm.tm_year + 1900, tm.tm_mon, tm.tm_mday);
}

int getToday(void) {
    return getNowday(kx_time());
}

int getNow(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    return timeToInt(tm.tm_hour, tm.tm_min);
}

listSet_t* getCalDays(int first, int last, calExpr_t* tree) {
    first = std::max(first, kFirstDate);
    last = std::min(last, kLastDate);
    // The bounds can be within the limits and still carry a bad month, as 20241301 does. The
    // answer is then the same null as for an empty set.
    if (!validMonth(first) || !validMonth(last))
        return nullptr;
    return evalTree(first, last, tree);
}

// The array stored in *days is allocated with malloc and belongs to the caller. It is null when
// the count is 0, be it for lack of days or of memory; calerrno 7 marks the latter. With a null
// days pointer just the count is returned.
int getCalExprOccs(calExpr_t* tree, int first, int last, int** days) {
    listSet_t* set = getCalDays(first, last, tree);
    int count = listSetNumEle(set);
    int* out = nullptr;
    if (count > 0) {
        out = static_cast<int*>(malloc(sizeof(int) * count));
        if (!out) {
            calerrno = 7;
            count = 0;
        }
    }
    int i = 0;
    for (listSet_t* n = set; out && n; n = n->next)
        out[i++] = static_cast<int>(n->value);
    listSetFree(set);
    if (days)
        *days = out;
    else
        free(out);
    return count;
}

// Relies on an ascending chain, as it stops at the first day after today. With today the 15th and
// days 10, 15 and 20 it gives 10, 15 and 20; a missing last or current day is 0 and a missing next
// one CAL_NO_DATE.
void setLCNdays(listSet_t* days, int* last, int* current, int* next) {
    int today = getToday();
    int l = 0, c = 0, n = CAL_NO_DATE;
    for (listSet_t* p = days; p; p = p->next) {
        if (p->value < today) {
            l = static_cast<int>(p->value);
        } else if (p->value == today) {
            c = today;
        } else {
            n = static_cast<int>(p->value);
            break;
        }
    }
    if (last)
        *last = l;
    if (current)
        *current = c;
    if (next)
        *next = n;
}

calendar_t* calUpdate(calendar_t* cal, int date) {
    if (!cal || cal->status == -1)
        return cal;
    int year = yearOf(date);
    // From the year before the date's to two years after it: a date in 2024 gives 20230001 to
    // 20261131. The date picks just this window; setLCNdays compares with getToday().
    listSet_t* days = getCalDays(dateToInt(year - 1, 0, 1), dateToInt(year + 2, 11, 31), cal->calTree);
    int last, current, next;
    setLCNdays(days, &last, &current, &next);
    listSetFree(days);
    cal->lastDay = last;
    // The record uses 0 for no next day, so CAL_NO_DATE is not stored.
    cal->nextDay = next == CAL_NO_DATE ? 0 : next;
    cal->status = current ? 1 : 0;
    return cal;
}

// Returns the same record, not a copy, with one more reference counted. A null record or one with
// status -1 gives null, so the result has to be checked.
calendar_t* createCalRef(calendar_t* cal) {
    if (!cal || cal->status == -1)
        return nullptr;
    cal->refCount++;
    return cal;
}
