// The process's wall clock. Code that needs the current time asks here, so
// that tests can run it at any chosen moment.
#pragma once

#include <ctime>
#include <sys/time.h>

// Fills *now with the current wall-clock time. Defaults to gettimeofday(2);
// tests point it at a clock of their own and put the default back afterwards.
extern void (*kxClockHook)(struct timeval* now);

// The current time from kxClockHook, whole seconds and with microseconds.
time_t kx_time(void);
void kx_gettimeofday(struct timeval* now);
