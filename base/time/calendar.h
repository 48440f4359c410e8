// Calendar expressions: named sets of days such as *:*:mon-fri && !holidays,
// parsed into trees, evaluated to day sets between two dates, and the date
// arithmetic they rest on.
#pragma once

#include <ctime>

#include "base/containers/int_set.h"

// A date is year * 10000 + month * 100 + day with the month counted from 0
// (15 March 2015 is 20150215); CAL_NO_DATE means none. A range bound of
// CAL_NO_DATE ("*") reaches the last element; a negative bound counts from
// the end (-1 is the last).
enum { CAL_NO_DATE = 2147483647 };

typedef struct calRange {
    int from;
    int to;
    int step;
} calRange_t;

// Year items: 1 fiscal years of the range, 2 calendar years of the range,
// 3 every calendar year, 4 every fiscal year, 5 the days from range.from to
// range.to (CAL_NO_DATE: without end).
typedef struct calYearSpec {
    int kind;
    calRange_t* range;
    struct calYearSpec* next;
} calYearSpec_t;

// Period items: 0-11 that month, 12 weeks, 13 months, 14 the month numbers of
// the range (1 January ... 12 December), 15 every month, 16 quarters; the
// week, month and quarter counts run within the year item.
typedef struct calPeriodSpec {
    int kind;
    calRange_t* range;  // NULL when absent
    struct calPeriodSpec* next;
} calPeriodSpec_t;

struct calendar;

// Day items: 0-6 that weekday (0 Sunday), 7 days of the month within the
// range, 8 weekdays within the range, 9 every day, 10 every day ("*"),
// 11 the days of the calendar cal. With a range, kinds 0-6, 9 and 11 select
// the n-th of their days.
typedef struct calDaySpec {
    int kind;
    struct calendar* cal;  // kind 11: the referenced calendar, NULL if unresolved
    char* name;            // kind 11: the name as written
    calRange_t* range;     // NULL when absent
    struct calDaySpec* next;
} calDaySpec_t;

typedef struct calTerm {
    calYearSpec_t* years;  // NULL: every year
    calPeriodSpec_t* periods;
    calDaySpec_t* days;
} calTerm_t;

// Node kinds: 0 term, 1 complement, 2 intersection, 3 union, 4 difference
// (first minus second), 5 an explicit set of dates.
typedef struct calExpr {
    int kind;
    union {
        struct calExpr* expr;
        calTerm_t* term;
        listSet_t* dates;
    } first;
    struct calExpr* second;
} calExpr_t;

// The fields of the application's calendar record this code uses. The three
// strings are heap copies freed with the record.
typedef struct calendar {
    char* name;
    char* desc;
    char* calExpr;
    int status;   // -1 invalid (unusable); after calUpdate 1 when today is a day of it, else 0
    int lastDay;  // the last day of the calendar before today, 0 when none
    int nextDay;  // the next day after today, 0 when none
    calExpr_t* calTree;
    int refCount;
} calendar_t;

// Hooks set by the application that owns the calendar records: the release
// of a referenced calendar when an expression referring to it is freed, and
// the look-up of a record by name (NULL when unknown).
typedef struct qozFunc {
    void (*releaseCal)(calendar_t* cal);
    calendar_t* (*getCalendar)(const char* name);
} qozFunc_t;
extern qozFunc_t qoz_func;

// First month of a fiscal year, counted from 0 (7, August, at start); fiscal
// year Y runs from that month of Y - 1 to the month before it in Y.
extern int FY_MONTH;

extern const char* weekDayNames[7];
extern const char* monthNames[12];

// Parses text (calendar names are looked up as written, then as name@user,
// then as name@SYS). The tree, or NULL with calerrno and yyerr set.
calExpr_t* calCreate(const char* text, const char* user);
// Parses the text at yybuff; mode 2 stores the tree in *tree, other modes only
// check. 0, or 1 after a syntax error, an over-deep nesting or exhausted
// memory. Value errors set calerrno without failing the parse.
int calparse(calExpr_t** tree, int mode);
// Frees a tree, releasing referenced calendars through the hook.
void freeCalExpr(calExpr_t* tree);
// Frees a record's three strings, its tree and the record.
void freeCal(calendar_t* cal);
// The set of the tree's days from first to last (the caller frees it with
// listSetFree).
listSet_t* getCalDays(int first, int last, calExpr_t* tree);
// The number of the tree's days from first to last; *days receives them in a
// heap array, ascending (NULL when there are none).
int getCalExprOccs(calExpr_t* tree, int first, int last, int** days);
// Recomputes the record's status, last and next day around today, evaluating
// from 1 January of the year before date to 31 December two years after it.
calendar_t* calUpdate(calendar_t* cal, int date);
// From a day set: the last day before today (0 when none), today when it is
// in the set (else 0), the first day after today (CAL_NO_DATE when none).
void setLCNdays(listSet_t* days, int* last, int* current, int* next);
// The record with its reference count raised; NULL for NULL or status -1.
calendar_t* createCalRef(calendar_t* cal);
// A new node on the calendar allocation list.
calExpr_t* getCalExprNode(void);

int dateToInt(int year, int month, int day);
int timeToInt(int hour, int minute);
// "Sun Mar 15 2015"; a blank text for 0, CAL_NO_DATE or a date that is not
// one. Static buffer.
char* intToDate(int date);
// The date n days later (earlier for negative n).
int nextDays(int date, int n);
// The number of Sunday-to-Saturday weeks the two dates touch; 0 when the
// first is after the last.
int evalNumWeeks(int first, int last);
int getNowday(time_t t);
int getToday(void);
int getNow(time_t t);
