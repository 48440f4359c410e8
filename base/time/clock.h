// The process's wall clock. Code that needs the current time asks here, so
// that tests can run it at any chosen moment.
#pragma once

#include "base/seams.h"

#include <ctime>
#include <sys/time.h>


// The current time from kxClockHook, whole seconds and with microseconds.
time_t kx_time(void);
void kx_gettimeofday(struct timeval* now);
