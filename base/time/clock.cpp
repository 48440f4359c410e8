// The process's wall clock (see clock.h).
#include "base/time/clock.h"

namespace {

// Both readers call through the replaceable pointer kxClockHook, which starts out at gettimeofday,
// so one assignment redirects them together.
void systemClock(struct timeval* now) {
    gettimeofday(now, nullptr);
}

}  // namespace

void (*kxClockHook)(struct timeval* now) = systemClock;

void kx_gettimeofday(struct timeval* now) {
    kxClockHook(now);
}

time_t kx_time(void) {
    struct timeval now;
    kxClockHook(&now);
    return now.tv_sec;
}
