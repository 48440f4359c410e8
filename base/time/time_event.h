// Time-event expressions: the moments of a day at which something happens,
// optionally on the days of a named calendar and with a length, such as
// 8,12:0,30 or holidays:*:0 or 22:0%2h.
#pragma once

// Most values one hour or minute list holds; further values are dropped.
enum { TIM_MAX_VALUES = 200 };

// A value list; num 2147483647 stands for "*" (every value) inside the parser.
typedef struct timNumList {
    int num;
    int val[TIM_MAX_VALUES];
} timNumList_t;

// One parsed time event, allocated on timAllocHead (see expr_scan.h).
typedef struct timeEvent {
    char* calendar;  // "name" or "name@user", NULL when none was given
    timNumList_t hours;
    timNumList_t minutes;
    int length;  // minutes; 1 without a "%" part
} timeEvent_t;

// Parses the text at yybuff. 0 with *rec set (the caller owns it and its
// calendar name, both freed with free()); non-zero after an error, with yyerr
// and calerrno set (5 for a syntax error, 7 for exhausted memory) and nothing
// left allocated.
int timparse(timeEvent_t** rec);

// Parses text. On success 0 and, when hours, minutes and length are all given,
// *calendar (heap name or NULL), *hours and *minutes (heap arrays: the count,
// then the values ascending; the caller frees them) and *length. -1 on a
// syntax error (calerrno 5, yyerr says where), exhausted memory (calerrno 7)
// or an hour above 24 or minute above 60 (calerrno 0).
int parseTimeEvent(const char* text, char** calendar, int** hours, int** minutes, int* length);
