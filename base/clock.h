// The process's wall clock. Library code that needs the time of day reads it
// through kxClockHook, so that tests can move time instead of waiting for it.
#pragma once

#include <ctime>
#include <sys/time.h>

// Fills *tv with the time of day; 0 on success, -1 with errno on failure.
// Defaults to gettimeofday(2). Only tests replace it.
extern int (*kxClockHook)(struct timeval* tv);

// Seconds since the epoch read through kxClockHook, also stored in *t when t is
// not null; (time_t)-1 when the clock cannot be read.
time_t kxTime(time_t* t);
