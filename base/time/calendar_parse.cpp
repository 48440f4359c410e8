// Calendar expression parser: a recursive-descent parser over the shared
// expression scanner that builds calendar trees (see calendar.h).
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/time/calendar.h"
#include "base/expr_scan.h"

namespace {

// Nesting deeper than this ends the parse with "yacc stack overflow".
const int kMaxDepth = 300;

// The user whose calendars a name without "@" may also mean.
std::string calUser;

// The range tests rely on the weekday tokens lying together from Monday to Sunday, and the month
// tokens from January to December. weekdayNumber turns that Monday-first order into a Sunday-first
// one: Monday gives (0 + 1) % 7 = 1, Sunday gives (6 + 1) % 7 = 0.
bool isWeekday(int tok) { return tok >= TOK_MON && tok <= TOK_SUN; }
bool isMonth(int tok) { return tok >= TOK_JAN && tok <= TOK_DEC; }
// Sunday 0 ... Saturday 6.
int weekdayNumber(int tok) { return (tok - TOK_MON + 1) % 7; }
// January 0 ... December 11.
int monthNumber(int tok) { return tok - TOK_JAN; }

// One element of a number list: a value, "n-" or "n-m".
struct Element {
    int from = 0;
    // Equal to from for a single number and INT_MAX for "n-", so 5 is 5..5 and 5- is 5..INT_MAX.
    int to = 0;
    bool pair = false;  // written with two numbers
};

// One item of a first component, which may turn out to be years or days.
struct YearItem {
    // The kind records how the item was written, not what it means, because "*" and plain numbers
    // can be years or days until the token after the list is seen.
    enum Kind { STAR, ELEMENT, YY, FY, DATES } kind = STAR;
    Element elem;
    calRange_t range{};  // YY, FY: the range; DATES: the two dates
    // False for a bare yy or fy, whose range is then left at zeros and must not be read.
    bool hasRange = false;
};

// Releases what a failed parse acquired outside the allocation list.
struct Acquired {
    // Date sets are separate from the nodes that point to them, so dropping the nodes of a failed
    // parse would not free them.
    std::vector<listSet_t*> sets;
    // Calendars whose count was raised by createCalRef; each entry stands for one reference to
    // give back.
    std::vector<calendar_t*> refs;
    void release() {
        for (listSet_t* s : sets)
            listSetFree(s);
        for (calendar_t* c : refs)
            if (c && qoz_func.releaseCal)
                qoz_func.releaseCal(c);
        clear();
    }
    // Forgets the entries without freeing them, for use once the finished tree has taken over the
    // sets and references.
    void clear() {
        sets.clear();
        refs.clear();
    }
};

// One method per grammar rule. A method is entered with tok on the first token it may take and
// leaves tok on the first one it did not. False or a null node means stop and unwind; a value
// error does not stop anything, so a method can succeed although calerrno is set.
struct Parser : dok::ScanCursor<Parser> {
    int depth = 0;
    bool resolve = false;   // look calendar names up (mode 2)
    bool failed = false;    // a syntax error was reported
    // Set together with failed wherever it is set. Unlike a plain syntax error it also keeps
    // calparse from looking for further errors.
    bool fatal = false;     // nesting overflow or exhausted memory: stop at once
    bool recovering = false;  // after a syntax error: only further syntax errors count
    Acquired acquired;

    // A value error: recorded while the parse goes on.
    [[gnu::format(printf, 3, 4)]] void valueError(int code, const char* fmt, ...) {
        // Once a syntax error has been reported, the text after it is parsed just to find more of
        // them, so value errors there must not replace yyerr and calerrno.
        if (recovering)
            return;
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(yyerr, sizeof yyerr, fmt, ap);
        va_end(ap);
        // A later value error overwrites an earlier one, so the caller sees the code and text of
        // the last. The codes used here are 1 year, 2 month, 3 day, 4 calendar, 5 reversed number
        // range; 7 is kept for exhausted memory.
        calerrno = code;
    }

    // Reports once per attempt, since failed then blocks repeats while the callers unwind;
    // calparse clears the flag before each new attempt. The constant false lets a rule end with
    // "return syntaxError()".
    bool syntaxError() {
        if (!failed) {
            calerror("syntax error");
            calnerrs++;
        }
        failed = true;
        return false;
    }

    // Takes the memory through the calendar allocation list so that a failed parse can drop all
    // nodes at once. Callers leave next, range and other fields unset when they do not apply, and
    // so depend on the memory arriving zeroed.
    template <typename T>
    T* alloc() {
        T* p = static_cast<T*>(yyalloc(&calAllocHead, sizeof(T)));
        if (!p) {
            fatal = failed = true;
            calerrno = 7;
        }
        return p;
    }

    // Returns null when memory runs out. Callers may pass that null on into an item, but must test
    // fatal before they go on, because a null range otherwise means "no range given".
    calRange_t* newRange(int from, int to, int step) {
        calRange_t* r = alloc<calRange_t>();
        if (r)
            *r = {from, to, step};
        return r;
    }

    // index: "*" | number | "-" number
    bool index(int* value) {
        // INT_MAX is the same value as CAL_NO_DATE, so "*" reads as the last element when the
        // range is evaluated.
        if (tok == '*') {
            *value = INT_MAX;
        } else if (tok == '-') {
            advance();
            if (tok != TOK_INTEGER)
                return syntaxError();
            *value = -dok::yyTokenInt();
        } else if (tok == TOK_INTEGER) {
            *value = dok::yyTokenInt();
        } else {
            return syntaxError();
        }
        advance();
        return true;
    }

    // range: nothing | "(" index ")" | "(" index "," index "," index ")"
    bool range(calRange_t* r, bool* present) {
        *present = false;
        // A missing range is a success with *present false, and *r is left as it was.
        if (tok != '(')
            return true;
        advance();
        if (!index(&r->from))
            return false;
        // A single index selects one element: (3) becomes from 3, to 3, step 1. With more than one
        // index all three are required, so (1,-1,2) is every second element from the first to the
        // last.
        r->to = r->from;
        r->step = 1;
        if (tok == ',') {
            advance();
            if (!index(&r->to) || !expect(',') || !index(&r->step))
                return false;
        }
        if (!expect(')'))
            return false;
        *present = true;
        return true;
    }

    // A null *out has two meanings, no range written or no memory, and the return value tells them
    // apart.
    bool optRange(calRange_t** out) {
        calRange_t r{};
        bool present;
        if (!range(&r, &present))
            return false;
        *out = present ? newRange(r.from, r.to, r.step) : nullptr;
        return !fatal;
    }

    // element: number | number "-" | number "-" number
    bool element(Element* e) {
        if (tok != TOK_INTEGER)
            return syntaxError();
        // The three forms give 5 as 5..5, 5- as 5..INT_MAX and 5-9 as 5..9 with pair set. No limit
        // is applied here because the caller may not yet know whether the numbers are years,
        // months or days.
        e->from = e->to = dok::yyTokenInt();
        advance();
        if (tok == '-') {
            advance();
            if (tok == TOK_INTEGER) {
                e->to = dok::yyTokenInt();
                e->pair = true;
                advance();
                if (e->from > e->to)
                    valueError(5, " range error <%d-%d>", e->from, e->to);
            } else {
                e->to = INT_MAX;
            }
        }
        return true;
    }

    // Checks a month or day number element against 1..max.
    void checkElement(const Element& e, int max, int code, const char* what) {
        // An upper bound of INT_MAX passes when it came from the open form "n-", not when it was
        // typed as a number. With max 31, 10- is accepted, while 10-40 is recorded as an error
        // showing both numbers.
        bool ok = e.from >= 1 && e.from <= max && ((e.to >= 1 && e.to <= max) || (!e.pair && e.to == INT_MAX));
        if (ok)
            return;
        if (e.pair)
            valueError(code, " %s error <%d-%d>", what, e.from, e.to);
        else
            valueError(code, " %s error <%d>", what, e.from);
    }

    bool number(int* value) {
        if (tok != TOK_INTEGER)
            return syntaxError();
        *value = dok::yyTokenInt();
        advance();
        return true;
    }

    // date: number "/" number "/" number (year/month/day)
    bool date(int* value) {
        // A year below 100 is taken as 19xx, so 99/3/15 means 1999. The month is written from 1
        // but stored from 0: 2015/3/15 becomes dateToInt(2015, 2, 15), which is 20150215.
        int y, m, d;
        if (!number(&y) || !expect('/') || !number(&m) || !expect('/') || !number(&d))
            return false;
        if (y < 100)
            y += 1900;
        // A month or day out of range is refused before it meets any
        // arithmetic: a number as big as an int would overflow the date.
        bool inRange = true;
        // An out-of-range part is a value error, so the date still counts as parsed, with 0 as its
        // value, and the rest of the text is checked too.
        if (m < 1 || m > 12) {
            valueError(2, " month error <%d>", m);
            inRange = false;
        }
        if (d < 1 || d > 31) {
            valueError(3, " day error <%d>", d);
            inRange = false;
        }
        if (y > 9999) {
            // Later years do not fit a date int.
            valueError(1, "Invalid Year spec %d ", y);
            // Clamped so that dateToInt gets a year that fits; the recorded error still makes
            // calCreate reject the expression.
            y = 9999;
        }
        *value = inRange ? dateToInt(y, m - 1, d) : 0;
        return true;
    }

    // The first component of a term when it starts with "*", a number, "yy",
    // "fy" or "range": years when a ":" follows, else days.
    bool yearItems(std::vector<YearItem>* items) {
        for (;;) {
            YearItem it;
            if (tok == '*') {
                it.kind = YearItem::STAR;
                advance();
            } else if (tok == TOK_INTEGER) {
                // The number limits wait until the meaning is known: buildYears asks for 1900 or
                // later, while numberDays asks for 1 to 31.
                it.kind = YearItem::ELEMENT;
                if (!element(&it.elem))
                    return false;
            } else if (tok == TOK_YY || tok == TOK_FY) {
                it.kind = tok == TOK_YY ? YearItem::YY : YearItem::FY;
                advance();
                if (!range(&it.range, &it.hasRange))
                    return false;
            } else if (tok == TOK_RANGE) {
                it.kind = YearItem::DATES;
                advance();
                if (!expect('(') || !date(&it.range.from))
                    return false;
                // With one date the range has no end: range(2015/3/15) runs from that day on.
                it.range.to = CAL_NO_DATE;
                if (tok == ',') {
                    advance();
                    if (!date(&it.range.to))
                        return false;
                }
                if (!expect(')'))
                    return false;
            } else {
                return syntaxError();
            }
            items->push_back(it);
            if (tok != ',')
                return true;
            advance();
        }
    }

    // Turns the items into year specs once a ":" has shown that they are years. The tail pointer
    // appends each spec, which keeps the list in the order written.
    bool buildYears(const std::vector<YearItem>& items, calYearSpec_t** out) {
        calYearSpec_t** tail = out;
        for (const YearItem& it : items) {
            calYearSpec_t* y = alloc<calYearSpec_t>();
            if (!y)
                return false;
            switch (it.kind) {
            case YearItem::STAR:
                y->kind = 3;
                break;
            case YearItem::ELEMENT:
                // Unlike in a date, a short year is not expanded here, so 15 is an error. The open
                // form 2015- passes because its upper bound is INT_MAX.
                if (it.elem.from < 1900 || it.elem.to < 1900)
                    valueError(1, "Invalid Year spec %d-%d \n", it.elem.from, it.elem.to);
                y->kind = 2;
                y->range = newRange(it.elem.from, it.elem.to, 1);
                break;
            case YearItem::YY:
            case YearItem::FY: {
                // A bare yy and yy(*) both mean every year, as a single "*" index sets both bounds
                // to INT_MAX. In contrast yy(2010,*,2) keeps its range: every second year from
                // 2010 on.
                bool every = !it.hasRange || (it.range.from == INT_MAX && it.range.to == INT_MAX);
                if (every) {
                    y->kind = it.kind == YearItem::YY ? 3 : 4;
                } else {
                    // Bounds counted from the end are refused as well, since a negative number is
                    // below 1900.
                    if (it.range.from < 1900)
                        valueError(1, "Invalid Year spec %d ", it.range.from);
                    else if (it.range.to < 1900)
                        valueError(1, "Invalid Year spec %d ", it.range.to);
                    y->kind = it.kind == YearItem::YY ? 2 : 1;
                    y->range = newRange(it.range.from, it.range.to, it.range.step);
                }
                break;
            }
            case YearItem::DATES:
                y->kind = 5;
                y->range = newRange(it.range.from, it.range.to, 1);
                break;
            }
            // Tested after the switch because newRange may have failed there, leaving y with a
            // null range that its kind does not allow.
            if (fatal)
                return false;
            *tail = y;
            tail = &y->next;
        }
        return true;
    }

    // A period or day item (both have kind, range and next).
    template <typename T>
    T* newItem(int kind, calRange_t* r) {
        // Runs even if r is null because newRange failed; the caller's fatal check then discards
        // the item.
        T* it = alloc<T>();
        if (it) {
            it->kind = kind;
            it->range = r;
        }
        return it;
    }
    calDaySpec_t* dayItem(int kind, calRange_t* r) { return newItem<calDaySpec_t>(kind, r); }
    calPeriodSpec_t* periodItem(int kind, calRange_t* r) { return newItem<calPeriodSpec_t>(kind, r); }

    // Items from "*" alone (starKind) or from number elements (numKind, each
    // checked against 1..max).
    template <typename T>
    bool numberItems(bool star, const std::vector<Element>& elems, T** out, int starKind, int numKind, int max,
                     int code, const char* what) {
        // "*" yields one item without a range, and otherwise each number or span yields its own
        // item, so 1,10-15 becomes 1..1 followed by 10..15.
        if (star) {
            *out = newItem<T>(starKind, nullptr);
            return !fatal;
        }
        T** tail = out;
        for (const Element& e : elems) {
            // Just records a bad number; the item is built regardless and the parse goes on.
            checkElement(e, max, code, what);
            T* it = newItem<T>(numKind, newRange(e.from, e.to, 1));
            // Covers a failure of either allocation, and has to come before the item is linked and
            // its next field is addressed.
            if (fatal)
                return false;
            *tail = it;
            tail = &it->next;
        }
        return true;
    }
    bool numberDays(bool star, const std::vector<Element>& elems, calDaySpec_t** out) {
        return numberItems(star, elems, out, 10, 7, 31, 3, "day");
    }
    bool numberPeriods(bool star, const std::vector<Element>& elems, calPeriodSpec_t** out) {
        return numberItems(star, elems, out, 15, 14, 12, 2, "month");
    }

    // "*" alone, or a number list.
    bool starOrNumbers(bool* star, std::vector<Element>* elems) {
        *star = tok == '*';
        // "*" stands alone here. In *:*,3 the comma is left unread, and calparse then reports it
        // as a syntax error because the text has not ended.
        if (*star) {
            advance();
            return true;
        }
        for (;;) {
            Element e;
            if (!element(&e))
                return false;
            elems->push_back(e);
            if (tok != ',')
                return true;
            advance();
        }
    }

    // The first hit wins, so for user ops the name holidays is tried as holidays, holidays@ops and
    // holidays@SYS, and the user's own calendar hides the system one. Without a look-up hook no
    // name resolves.
    calendar_t* lookUp(const std::string& name) {
        if (!qoz_func.getCalendar)
            return nullptr;
        calendar_t* cal = qoz_func.getCalendar(name.c_str());
        if (!cal && !calUser.empty())
            cal = qoz_func.getCalendar((name + "@" + calUser).c_str());
        if (!cal)
            cal = qoz_func.getCalendar((name + "@SYS").c_str());
        return cal;
    }

    // After a weekday or month name: "-" and, optionally, a second name of the
    // same sort, whose number goes to *to (last when it is missing). False
    // when no "-" follows.
    bool span(bool (*same)(int), int (*number)(int), int last, int* to) {
        // Leaves *to untouched when there is no "-", which tells the caller to handle a single
        // name instead.
        if (tok != '-')
            return false;
        advance();
        *to = last;
        // A token of another sort after the "-" is not an error here; it stays current for the
        // caller, and the span runs to the last name.
        if (same(tok)) {
            *to = number(tok);
            advance();
        }
        return true;
    }

    // One item of a weekday list: W range | W "-" | W "-" W.
    bool weekdayDays(calDaySpec_t** d) {
        if (!isWeekday(tok))
            return syntaxError();
        // A name takes either a span or a range. Thus mon-fri becomes kind 8 with 1..5, fri-
        // becomes 5..6, and mon(2) becomes kind 1 with the range 2..2, the second Monday.
        int w = weekdayNumber(tok);
        advance();
        int to;
        if (span(isWeekday, weekdayNumber, 6, &to)) {
            // Sunday is 0, so a span cannot wrap around the week: sat-sun is 6 to 0 and counts as
            // an error, while sun-sat is 0 to 6.
            if (w > to)
                valueError(3, " week day error <%d-%d>", w, to);
            *d = dayItem(8, newRange(w, to, 1));
            return true;
        }
        calRange_t* r;
        if (!optRange(&r))
            return false;
        *d = dayItem(w, r);
        return true;
    }

    // One item of a day list: "day" range | calendar name range.
    bool dayOrCalendarDays(calDaySpec_t** d) {
        if (tok == TOK_DAY) {
            advance();
            calRange_t* r;
            if (!optRange(&r))
                return false;
            *d = dayItem(9, r);
            return true;
        }
        if (tok != TOK_NAME)
            return syntaxError();
        std::string name;
        // The scanner gathers the whole name and moves tok past it, so an optional range can be
        // read next.
        if (!dok::yyCalendarName(&tok, &name))
            return syntaxError();
        calRange_t* r;
        if (!optRange(&r))
            return false;
        *d = dayItem(11, r);
        if (*d)
            (*d)->name = static_cast<char*>(yyalloc(&calAllocHead, name.size() + 1));
        if (!*d || !(*d)->name) {
            fatal = failed = true;
            calerrno = 7;
            return false;
        }
        memcpy((*d)->name, name.c_str(), name.size() + 1);
        // In the check-only modes and during recovery the name is stored but not looked up, so an
        // unknown calendar is no error there and cal stays null.
        if (resolve) {
            calendar_t* cal = lookUp(name);
            (*d)->cal = cal && cal->status != -1 ? createCalRef(cal) : nullptr;
            // The reference is noted at once because a syntax error further on in the text would
            // otherwise leave the calendar's count raised.
            if ((*d)->cal)
                acquired.refs.push_back((*d)->cal);
            else
                valueError(4, "calendar invalid/non-exist <%s>", name.c_str());
        }
        return true;
    }

    // The days component from a weekday, "day" or a calendar name: a list
    // of weekday items, or of day and calendar items, separated by ",".
    bool namedDays(calDaySpec_t** out) {
        // The first item fixes the sort of the whole list: mon,wed-fri and day(1),holidays are
        // accepted, mon,day is a syntax error.
        bool weekdays = isWeekday(tok);
        calDaySpec_t** tail = out;
        for (;;) {
            calDaySpec_t* d = nullptr;
            // The item methods can return true with a null d when an allocation failed, so fatal
            // must be tested before d->next is used.
            if (!(weekdays ? weekdayDays(&d) : dayOrCalendarDays(&d)) || fatal)
                return false;
            *tail = d;
            tail = &d->next;
            if (tok != ',')
                return true;
            advance();
        }
    }

    // days: "*" | number list | weekday list | day list
    bool days(calDaySpec_t** out) {
        if (tok == '*' || tok == TOK_INTEGER) {
            bool star;
            std::vector<Element> elems;
            return starOrNumbers(&star, &elems) && numberDays(star, elems, out);
        }
        if (isWeekday(tok) || tok == TOK_DAY || tok == TOK_NAME)
            return namedDays(out);
        return syntaxError();
    }

    // periods given by month names, "week", "month" or "quarter".
    bool namedPeriods(calPeriodSpec_t** out) {
        calPeriodSpec_t** tail = out;
        // Every item must be of the sort that the first token sets. Month names may differ from
        // item to item, but week(1),month(2) is a syntax error.
        int keyword = tok;
        for (;;) {
            calPeriodSpec_t* p;
            if (isMonth(keyword)) {
                if (!isMonth(tok))
                    return syntaxError();
                int m = monthNumber(tok);
                advance();
                int to;
                if (span(isMonth, monthNumber, 11, &to)) {
                    if (m > to)
                        valueError(2, " month error <%d-%d>", m, to);
                    // Kind 14 counts months from 1 while monthNumber counts from 0, hence the + 1:
                    // mar-may gives 2 and 4 and is stored as 3..5. A single month uses its 0-based
                    // number as the kind, so mar is kind 2.
                    p = periodItem(14, newRange(m + 1, to + 1, 1));
                } else {
                    p = periodItem(m, nullptr);
                }
            } else {
                if (tok != keyword)
                    return syntaxError();
                advance();
                calRange_t* r;
                if (!optRange(&r))
                    return false;
                p = periodItem(keyword == TOK_WEEK ? 12 : keyword == TOK_MONTH ? 13 : 16, r);
            }
            if (fatal)
                return false;
            *tail = p;
            tail = &p->next;
            if (tok != ',')
                return true;
            advance();
        }
    }

    // The components after "years :": periods ":" days, or days.
    bool afterYears(calTerm_t* term) {
        // "*" or numbers here may be months or days, so they are collected first and judged by
        // what follows: in 2015:5 the 5 is a day, in 2015:5:mon it is May.
        if (tok == '*' || tok == TOK_INTEGER) {
            bool star;
            std::vector<Element> elems;
            if (!starOrNumbers(&star, &elems))
                return false;
            if (tok != ':')
                return numberDays(star, elems, &term->days);
            advance();
            return numberPeriods(star, elems, &term->periods) && days(&term->days);
        }
        if (isMonth(tok) || tok == TOK_WEEK || tok == TOK_MONTH || tok == TOK_QUARTER) {
            return namedPeriods(&term->periods) && expect(':') && days(&term->days);
        }
        if (isWeekday(tok) || tok == TOK_DAY || tok == TOK_NAME)
            return namedDays(&term->days);
        return syntaxError();
    }

    // term: days | years ":" days | years ":" periods ":" days
    calExpr_t* term() {
        // The node is tied to its term before any component is parsed. Components that are not
        // written stay null, which for years means every year.
        calExpr_t* node = getCalExprNode();
        calTerm_t* t = alloc<calTerm_t>();
        if (!node || !t) {
            fatal = failed = true;
            calerrno = 7;
            return nullptr;
        }
        node->kind = 0;
        node->first.term = t;
        if (tok == '*' || tok == TOK_INTEGER || tok == TOK_YY || tok == TOK_FY || tok == TOK_RANGE) {
            std::vector<YearItem> items;
            if (!yearItems(&items))
                return nullptr;
            if (tok == ':') {
                advance();
                if (!buildYears(items, &t->years) || !afterYears(t))
                    return nullptr;
                return node;
            }
            // No ":": the component was the days, "*" alone or numbers.
            bool star = items.size() == 1 && items[0].kind == YearItem::STAR;
            // Without a ":" just a lone "*" or plain numbers can be days. Anything else, such as
            // yy, fy, range or "*" mixed with numbers, is a syntax error.
            std::vector<Element> elems;
            for (const YearItem& it : items) {
                if (it.kind == YearItem::ELEMENT)
                    elems.push_back(it.elem);
                else if (!star)
                    return syntaxError(), nullptr;
            }
            return numberDays(star, elems, &t->days) ? node : nullptr;
        }
        if (isWeekday(tok) || tok == TOK_DAY || tok == TOK_NAME)
            return namedDays(&t->days) ? node : nullptr;
        syntaxError();
        return nullptr;
    }

    // "(" date list ")", the "(" already taken.
    calExpr_t* dateList() {
        // The dates are gathered in a vector first, so a syntax error inside the list leaves no
        // set to clean up.
        std::vector<int> dates;
        for (;;) {
            int d;
            if (!date(&d))
                return nullptr;
            dates.push_back(d);
            if (tok != ',')
                break;
            advance();
        }
        if (!expect(')'))
            return nullptr;
        listSet_t* set = nullptr;
        for (int d : dates) {
            // Inserting may return a different set, which replaces the old one. A null result
            // means failure with the old set still to be freed here.
            listSet_t* grown = listSetInsert(d, set);
            if (!grown) {
                listSetFree(set);
                fatal = failed = true;
                calerrno = 7;
                return nullptr;
            }
            set = grown;
        }
        calExpr_t* node = getCalExprNode();
        if (!node) {
            listSetFree(set);
            fatal = failed = true;
            calerrno = 7;
            return nullptr;
        }
        node->kind = 5;
        node->first.dates = set;
        // Registered after the last step that can fail in this method, as the earlier failure
        // paths free the set themselves.
        acquired.sets.push_back(set);
        return node;
    }

    // True when the token after the current one is "/" (a date follows).
    bool dateAhead() {
        // Reads one token past the current one and puts the scanner back; tok does not change
        // because yylex is called directly.
        yyScanState saved;
        dok::yyScanSave(&saved);
        bool slash = yylex() == '/';
        dok::yyScanRestore(&saved);
        return slash;
    }

    calExpr_t* atom() {
        if (tok != '(')
            return term();
        advance();
        // A "(" before a number can open a date list or a grouped expression: (2015/3/15) is a
        // date set, (1,15) is a term for two days of the month.
        if (tok == TOK_INTEGER && dateAhead())
            return dateList();
        calExpr_t* e = expr();
        if (!e || !expect(')'))
            return nullptr;
        return e;
    }

    // Also builds the complement, with b null. The operands are expected to be non-null otherwise.
    calExpr_t* binary(int kind, calExpr_t* a, calExpr_t* b) {
        calExpr_t* node = getCalExprNode();
        if (!node) {
            fatal = failed = true;
            calerrno = 7;
            return nullptr;
        }
        node->kind = kind;
        node->first.expr = a;
        node->second = b;
        return node;
    }

    // expression: "!" expression | atom [ ("&&" | "||") expression ]; the
    // operators group to the right and "!" takes all that follows.
    calExpr_t* expr() {
        // The destructor lowers the count on every way out, early returns included.
        struct Depth {
            int& d;
            explicit Depth(int& depthRef) : d(depthRef) { d++; }
            ~Depth() { d--; }
        } guard(depth);
        // Each "(", "!" and right-hand operand goes one level down, so a flat chain counts as
        // well: 300 operands joined by && pass, and the 301st ends the parse.
        if (depth > kMaxDepth) {
            if (!failed)
                calerror("yacc stack overflow");
            fatal = failed = true;
            return nullptr;
        }
        // The operand is a whole expression, so !a && b is the complement of the intersection of a
        // and b; (!a) && b negates a alone.
        if (tok == '!') {
            advance();
            calExpr_t* e = expr();
            return e ? binary(1, e, nullptr) : nullptr;
        }
        calExpr_t* a = atom();
        if (!a)
            return nullptr;
        if (tok != TOK_AND && tok != TOK_OR)
            return a;
        // Both operators have the same rank and group to the right: a && b || c is a && (b || c).
        // Difference nodes have no operator in this grammar.
        int kind = tok == TOK_AND ? 2 : 3;
        advance();
        calExpr_t* b = expr();
        return b ? binary(kind, a, b) : nullptr;
    }
};

}  // namespace

calExpr_t* getCalExprNode(void) {
    return static_cast<calExpr_t*>(yyalloc(&calAllocHead, sizeof(calExpr_t)));
}

int calparse(calExpr_t** tree, int mode) {
    calnerrs = 0;
    dok::yyScanReset();
    Parser p;
    p.resolve = mode == 2;
    p.advance();
    calExpr_t* result = p.expr();
    // expr stops at the first token it cannot use, so a stray ")" after a complete expression is
    // caught here.
    if (result && p.tok != TOK_END)
        p.syntaxError();

    // After a syntax error, look for further ones: skip to the next "&&" or
    // "||" and parse what follows it. Nothing of this is kept.
    while (p.failed && !p.fatal && p.tok != TOK_END) {
        while (p.tok != TOK_END && p.tok != TOK_AND && p.tok != TOK_OR)
            p.advance();
        if (p.tok == TOK_END)
            break;
        p.advance();
        p.recovering = true;
        p.resolve = false;
        // Cleared so that syntaxError can report again in this attempt. It is set back afterwards,
        // because the parse as a whole has failed whatever the attempt finds.
        p.failed = false;
        if (p.expr() && p.tok != TOK_END && p.tok != TOK_AND && p.tok != TOK_OR)
            p.syntaxError();
        p.failed = true;
    }

    if (p.failed) {
        yparseFail(&calAllocHead);
        // The nodes are dropped through the allocation list, but the date sets and calendar
        // references are not on it and need this separate step.
        p.acquired.release();
        return 1;
    }
    yparseSucc(&calAllocHead);
    // From here the tree owns the sets and references, and freeCalExpr gives them back; releasing
    // them here too would do it twice.
    p.acquired.clear();
    if (mode == 2 && tree)
        *tree = result;
    else
        freeCalExpr(result);
    return 0;
}

calExpr_t* calCreate(const char* text, const char* user) {
    yybuff = text ? text : "";
    yylineno = 1;
    // calparse sets this code on errors but does not clear it on success, so a value left from an
    // earlier parse would make a good expression fail.
    calerrno = 0;
    calUser = user ? user : "";
    calExpr_t* tree = nullptr;
    // Value errors leave calparse returning 0 with a tree stored, so calerrno must be tested too
    // and that tree freed. After a syntax error the tree is still null, which freeCalExpr accepts.
    if (calparse(&tree, 2) != 0 || calerrno != 0) {
        freeCalExpr(tree);
        return nullptr;
    }
    return tree;
}

// Frees depth first, the node itself last. The nodes are returned with free, so they must be
// separate heap blocks that no other tree shares.
void freeCalExpr(calExpr_t* tree) {
    if (!tree)
        return;
    switch (tree->kind) {
    case 5:
        listSetFree(tree->first.dates);
        break;
    case 1:
        freeCalExpr(tree->first.expr);
        break;
    case 2:
    case 3:
    case 4:
        freeCalExpr(tree->first.expr);
        freeCalExpr(tree->second);
        break;
    case 0:
        // The term pointer may be null, in which case just the node is freed. In the lists below,
        // next is read before its item is freed.
        if (calTerm_t* t = tree->first.term) {
            for (calYearSpec_t* y = t->years; y;) {
                calYearSpec_t* next = y->next;
                free(y->range);
                free(y);
                y = next;
            }
            for (calPeriodSpec_t* p = t->periods; p;) {
                calPeriodSpec_t* next = p->next;
                free(p->range);
                free(p);
                p = next;
            }
            for (calDaySpec_t* d = t->days; d;) {
                calDaySpec_t* next = d->next;
                // Balances the createCalRef made at parse time. An unresolved name has a null cal
                // and nothing to release; the calendar record itself is left to the hook.
                if (d->kind == 11 && d->cal && qoz_func.releaseCal)
                    qoz_func.releaseCal(d->cal);
                free(d->name);
                free(d->range);
                free(d);
                d = next;
            }
            free(t);
        }
        break;
    }
    free(tree);
}

// Does not look at refCount, so the caller must make sure that nothing refers to the record any
// more. Freeing its tree also releases the calendars that its expression names.
void freeCal(calendar_t* cal) {
    if (!cal)
        return;
    free(cal->name);
    free(cal->desc);
    free(cal->calExpr);
    freeCalExpr(cal->calTree);
    free(cal);
}
