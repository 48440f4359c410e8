// Weekly time windows: expressions of begin-end terms such as "8-17",
// "18:30-7:45" or "5:18:00-1:08:00", held as one list of hour intervals per
// weekday, and the questions "is it open now" and "when can that change".
#pragma once

#include <ctime>

// One open period of one weekday: begin <= hour < end, hours as
// hour + minute / 60. Special values: begin -1 is the start of the day, end 25
// its end, and (25, 25) is a closed marker that contains no hour at all (it
// lets a day have a list without an open period).
struct windowInterval_t {
    windowInterval_t* next;
    float begin;
    float end;
};

// A parsed window. week[1] is Monday ... week[7] Sunday; week[0] is unused.
// An empty list is a day closed all day. After any accepted term every day has
// a list (days a term does not open get a closed marker), so all-empty lists
// mean "no window configured". nextEdge is the time at or after which the
// state must be looked at again; 0 means never.
struct timeWindow_t {
    char* expr;
    windowInterval_t* week[8];
    time_t nextEdge;
};

// A position in the week: day 1 Monday ... 7 Sunday, hour = hh + mm / 60 of
// the local time (seconds are ignored).
struct dayHour_t {
    short day;
    float hour;
};

// Window states. checkWindowStatus also answers 0: no edge reached yet.
enum {
    WINDOW_OPEN = 1,
    WINDOW_CLOSED = 2,
    WINDOW_NONE = 3,
};

// Longest expression createTimeWindow takes.
#define MAX_WINDOW_EXPR 511

// Fills the window from a blank-separated list of terms. The eight list heads
// are overwritten, not freed: pass an empty window. The window owns the heap
// copy of the expression (expr) and the interval lists (free them with
// delWindow). 1 on success, also for an expression without terms (always
// closed, never re-evaluated); 0 for a null argument, a bad or ambiguous term,
// or an expression longer than MAX_WINDOW_EXPR. After a failure expr is null,
// nextEdge 0, and intervals of earlier terms may remain in the lists: the
// window is unusable and the caller frees its lists.
int createTimeWindow(const char* expr, timeWindow_t* window);

// Adds one begin-end term (cut in place) to the week's lists. name is used in
// the error lines. 0, or -1 for a bad or ambiguous term (logged at LOG_ERR).
int addWindow(char* term, windowInterval_t** week, const char* name);

// Inserts (begin, end) into one weekday list, merging it with the intervals it
// overlaps or touches; after it no two intervals of the list overlap or touch.
// An empty or reversed period (begin >= end) adds nothing to a non-empty list
// and makes a closed marker in an empty one.
void insertW(windowInterval_t** list, float begin, float end);

// A new node set to the closed marker, next null; null when memory runs out
// (logged). Freed with delWindow.
windowInterval_t* new_wind(void);

// A copy of the list, same intervals in the same order; null for an empty list
// or when the first node cannot be allocated (a later failure shortens the copy).
windowInterval_t* dupWindows(windowInterval_t* list);

// Frees every node of the list.
void delWindow(windowInterval_t* list);

// Fills *dh with the local weekday and hour of the time t.
void getDayHour(dayHour_t* dh, time_t t);

// Checks one interval against the position dh at time now: sets *open to 1
// when the interval contains the hour, and lowers *nextEdge to the moment this
// interval next matters (its end when open, else its begin today, else
// midnight) when that is earlier.
void checkWindow(dayHour_t dh, char* open, time_t* nextEdge, windowInterval_t* interval,
                 time_t now);

// The window's state now: WINDOW_OPEN, WINDOW_CLOSED, or WINDOW_NONE for a
// null window. May lower nextEdge, never raises it.
int getWindowStatus(timeWindow_t* window);

// 0 while the window's next edge lies in the future (or is 0); once it is
// reached, the state now (WINDOW_OPEN or WINDOW_CLOSED) and a new next edge:
// the earliest interval edge of today, or midnight. WINDOW_NONE for a null
// window.
int checkWindowStatus(timeWindow_t* window);

// Parses one end of a term: "hour", "hour:minute" or "day:hour:minute" (day 0
// or 7 Sunday, 1 Monday ... 6 Saturday; hour 0-23; minute 0-59). *day is 0 when
// the end names no day. The text is cut in place. 0, or -1 for a bad end.
int parse_time_ex(char* text, float* minute, float* hour, int* day);
// As parse_time_ex with hours = hour + minute / 60; the text is not changed.
int parse_time2(const char* text, double* hours, int* day);
int parse_time(const char* text, float* hours, int* day);
