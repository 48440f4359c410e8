// The rusage section's reading of values and times, its process-wide mode
// and warning, and the library operations over parsed reservations.
#pragma once

#include "comm/wire/query_msg.h"
#include "resreq/res_val.h"

struct kxResVal;

// One item (or, in single mode, a whole block) into val; item number 0 to 254
// in item mode. 0 or a negative code as parseRusage.
int parseRusageItem(char* text, resVal* val, const kxInfo* info, int itemMode, int itemNo);
// The token after "=" as a number or a parenthesised blank-separated list of
// numbers: the count (and a heap list in *list, freed by the caller), or -1.
int getValueList(char** cursor, int* count, float** list);
// The same for times (seconds); 0 or -1.
int getDurationList(char** cursor, int* count, int** list);
// A single time in seconds; 0 or -1.
int getDurationValue(char** cursor, int* out);
// Sets the rusage mode (0 refuse static resources silently while the check
// is on, 1 accept them with warning 124, 2 refuse with a message); returns it.
int set_rusage_mode(int mode);
// The warning code, reset to 0.
int get_rusage_err(void);
// True when the container (or the table) is null, holds no record, or one of
// its records passes the threshold test.
int isThresholdMatchResourceValue4kxResVal(kxResVal* container, const kxInfo* info);
// True when both records reserve the same resources by the same amounts.
int equalRusage(const resVal* a, const resVal* b);
