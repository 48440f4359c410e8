// The timing line of a module call (see wmc_timing.h).
#include "provision/wmc_timing.h"

#include <syslog.h>

namespace {

// Logs the wall-clock, user and system time that passed since the readings stored in the timer,
// each as a difference in milliseconds.
double msOf(const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec) / 1000.0;
}

}  // namespace

void WmcTimer::report(WmcTimingLog log, const char* name) const {
    if (!on_ || log == nullptr)
        return;
    struct timeval wall {};
    struct rusage usage {};
    gettimeofday(&wall, nullptr);
    // who_ must be the selector that filled usage_, or the subtraction mixes two different totals.
    getrusage(who_, &usage);
    log(LOG_INFO, "L%d %s rtime %.2f ms, utime %.2f ms, stime %.2f ms", 1, name, msOf(wall) - msOf(wall_),
        msOf(usage.ru_utime) - msOf(usage_.ru_utime), msOf(usage.ru_stime) - msOf(usage_.ru_stime));
}
