// Time-event expression parser (see time_event.h): a recursive-descent
// parser over the shared expression scanner.
#include "base/time/time_event.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/expr_scan.h"

namespace {

// Turns time-event text into a timeEvent_t and then into sorted, counted arrays. parseTimeEvent
// points yybuff at the text and calls timparse, which resets the scanner and runs the Parser. The
// parser looks one token ahead: each rule expects tok to be its first token and leaves it just
// past its last. Ranges of hours and minutes are not part of the grammar; parseTimeEvent checks
// them afterwards. The scanner's input and error state are globals, so one parse must finish
// before another begins.
const int kStar = INT_MAX;

struct Parser : dok::ScanCursor<Parser> {
    // Tells timparse that a null result came from a failed allocation and not from a syntax error,
    // since both return null.
    bool noMemory = false;

    // A syntax error at the current token; always false for the caller to return.
    bool syntaxError() {
        timerror("syntax error");
        timnerrs++;
        return false;
    }

    static void add(timNumList_t* list, int value) {
        if (list->num != kStar && list->num < TIM_MAX_VALUES)
            list->val[list->num++] = value;
    }

    // item: "*" | number | number "-" number
    bool item(timNumList_t* list) {
        if (tok == '*') {
            // Replaces whatever the list held, and add ignores later values, so "8,*,9" means the
            // same as "*".
            list->num = kStar;
            advance();
            return true;
        }
        if (tok != TOK_INTEGER)
            return syntaxError();
        int first = dok::yyTokenInt();
        advance();
        if (tok != '-') {
            add(list, first);
            return true;
        }
        advance();
        if (tok != TOK_INTEGER)
            return syntaxError();
        int last = dok::yyTokenInt();
        advance();
        // The counter is wider than int so that stepping past a last value of INT_MAX cannot
        // overflow. Stopping at a full list keeps a huge range short, and a descending range such
        // as 10-8 adds nothing.
        for (long long v = first; v <= last && list->num != kStar && list->num < TIM_MAX_VALUES; v++)
            add(list, static_cast<int>(v));
        return true;
    }

    // list: item | item "," list
    bool list(timNumList_t* list) {
        if (!item(list))
            return false;
        while (tok == ',') {
            advance();
            if (!item(list))
                return false;
        }
        return true;
    }

    // Replaces the star marker with the real values 0 to count - 1, so hours become 0 to 23. It
    // must run before anyone uses num as a count, because the marker is far larger than the array.
    static void expand(timNumList_t* list, int count) {
        if (list->num != kStar)
            return;
        for (int i = 0; i < count; i++)
            list->val[i] = i;
        list->num = count;
    }

    // moments: list ":" list | calendar ":" list ":" list
    timeEvent_t* moments() {
        std::string cal;
        bool hasCal = false;
        timNumList_t hours{}, minutes{};
        if (tok == TOK_NAME) {
            if (!dok::yyCalendarName(&tok, &cal))
                return syntaxError(), nullptr;
            if (!expect(':'))
                return nullptr;
            hasCal = true;
        }
        if (!list(&hours) || !expect(':') || !list(&minutes))
            return nullptr;

        // Allocated only after both lists have parsed, so a syntax error in them leaves no record
        // to release.
        auto* rec = static_cast<timeEvent_t*>(yyalloc(&timAllocHead, sizeof(timeEvent_t)));
        if (rec && hasCal) {
            rec->calendar = static_cast<char*>(yyalloc(&timAllocHead, cal.size() + 1));
            if (rec->calendar)
                memcpy(rec->calendar, cal.c_str(), cal.size() + 1);
        }
        if (!rec || (hasCal && !rec->calendar)) {
            noMemory = true;
            return nullptr;
        }
        expand(&hours, 24);
        expand(&minutes, 60);
        rec->hours = hours;
        rec->minutes = minutes;
        rec->length = 1;
        return rec;
    }

    // event: moments | moments "%" number unit, then the end of the text
    timeEvent_t* event() {
        advance();
        timeEvent_t* rec = moments();
        if (!rec)
            return nullptr;
        if (tok == '%') {
            advance();
            if (tok != TOK_INTEGER) {
                syntaxError();
                return nullptr;
            }
            long long length = dok::yyTokenInt();
            advance();
            // A bare number counts as minutes, like one with a minute unit: "%2h" gives 120 and
            // "%30" gives 30. The product is formed in long long and capped at INT_MAX before it
            // is stored.
            if (tok == TOK_HOUR) {
                length *= 60;
                advance();
            } else if (tok == TOK_MINUTE) {
                advance();
            }
            rec->length = static_cast<int>(std::min<long long>(length, INT_MAX));
        }
        // Rejects leftover text after a complete event, which would otherwise be ignored silently.
        if (tok != TOK_END) {
            syntaxError();
            return nullptr;
        }
        return rec;
    }
};

}  // namespace

int timparse(timeEvent_t** rec) {
    timnerrs = 0;
    dok::yyScanReset();
    Parser p;
    timeEvent_t* result = p.event();
    if (!result) {
        if (p.noMemory) {
            yparseFail(&timAllocHead);
            calerrno = 7;
        }
        return 1;
    }
    yparseSucc(&timAllocHead);
    // Without a place to put the result the call is a syntax check, so the record and its calendar
    // name are freed here.
    if (rec)
        *rec = result;
    else {
        free(result->calendar);
        free(result);
    }
    return 0;
}

int parseTimeEvent(const char* text, char** calendar, int** hours, int** minutes, int* length) {
    yybuff = text ? text : "";
    calerrno = 0;
    timeEvent_t* rec = nullptr;
    if (timparse(&rec) != 0)
        return -1;

    char* cal = rec->calendar;
    // If one of these three is missing, only the syntax is judged: nothing is stored, not even
    // *calendar, and the range checks below are not reached.
    if (!hours || !minutes || !length) {
        free(cal);
        free(rec);
        return 0;
    }

    // The extra element holds the count in front of the values.
    int* h = static_cast<int*>(malloc(sizeof(int) * (rec->hours.num + 1)));
    int* m = static_cast<int*>(malloc(sizeof(int) * (rec->minutes.num + 1)));
    bool ok = h && m;
    if (!ok)
        calerrno = 7;
    // Both loops stop at the first bad value and are skipped when an allocation failed, so a
    // single cleanup block handles either case. The limits 24 and 60 are themselves accepted.
    for (int i = 0; ok && i < rec->hours.num; i++)
        ok = rec->hours.val[i] >= 0 && rec->hours.val[i] <= 24;
    for (int i = 0; ok && i < rec->minutes.num; i++)
        ok = rec->minutes.val[i] >= 0 && rec->minutes.val[i] <= 60;
    if (!ok) {
        free(h);
        free(m);
        free(cal);
        free(rec);
        return -1;
    }

    h[0] = rec->hours.num;
    std::copy(rec->hours.val, rec->hours.val + rec->hours.num, h + 1);
    // Sorting starts after the count, so "12,8" becomes {2, 8, 12}; duplicates are kept.
    std::sort(h + 1, h + 1 + h[0]);
    m[0] = rec->minutes.num;
    std::copy(rec->minutes.val, rec->minutes.val + rec->minutes.num, m + 1);
    std::sort(m + 1, m + 1 + m[0]);

    if (calendar)
        *calendar = cal;
    else
        free(cal);
    *hours = h;
    *minutes = m;
    *length = rec->length;
    // Frees the record alone: the calendar name has already passed to the caller or been freed.
    free(rec);
    return 0;
}
