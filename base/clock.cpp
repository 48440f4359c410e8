// The process's wall clock and its test seam.
#include "base/clock.h"

namespace {

int systemClock(struct timeval* tv) {
    return gettimeofday(tv, nullptr);
}

}  // namespace

int (*kxClockHook)(struct timeval* tv) = systemClock;

time_t kxTime(time_t* t) {
    struct timeval tv;
    time_t now = kxClockHook(&tv) == 0 ? tv.tv_sec : (time_t)-1;
    if (t != nullptr)
        *t = now;
    return now;
}
