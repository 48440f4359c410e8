// Millisecond deadlines and the earliest of them (see timer.h).
#include "base/time/timer.h"

#include "base/time/clock.h"

namespace {

// Keeps one process-wide earliest deadline: setting a timer or finding one unexpired can only pull
// it earlier, and asking for the wait clears it, so a loop has to check its pending timers again
// between waits.
constexpr time_t kNoDeadline = 2147483647;

// The earliest deadline seen since the last timeUntilEvent.
struct timeval earliest = {kNoDeadline, 999999};

bool before(const struct timeval& a, const struct timeval& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

}  // namespace

void setTimer(struct timeval* deadline, unsigned int delayMs) {
    kx_gettimeofday(deadline);
    deadline->tv_usec += (suseconds_t)(delayMs % 1000) * 1000;
    // The seconds take the carry before the modulo drops it: 1500 ms added to 0.7 s gives 1200000
    // microseconds, so 2 seconds are added and 200000 microseconds remain.
    deadline->tv_sec += deadline->tv_usec / 1000000 + delayMs / 1000;
    deadline->tv_usec %= 1000000;
    if (earliest.tv_sec == kNoDeadline || before(*deadline, earliest))
        earliest = *deadline;
}

int timerIsExpired(struct timeval* deadline) {
    struct timeval now;
    kx_gettimeofday(&now);
    if (deadline->tv_sec < now.tv_sec ||
        (deadline->tv_sec == now.tv_sec && deadline->tv_usec <= now.tv_usec))
        return 1;
    if (before(*deadline, earliest))
        earliest = *deadline;
    return 0;
}

void timeUntilEvent(struct timeval* wait) {
    struct timeval now;
    kx_gettimeofday(&now);
    time_t sec = earliest.tv_sec;
    suseconds_t usec = earliest.tv_usec - now.tv_usec;
    // Borrows one second: from 8.7 s to 10.2 s leaves 1 s and 500000 microseconds.
    if (usec < 0) {
        sec--;
        usec += 1000000;
    }
    if (sec < now.tv_sec) {
        wait->tv_sec = 0;
        wait->tv_usec = 0;
    } else {
        wait->tv_sec = sec - now.tv_sec;
        wait->tv_usec = usec;
    }
    earliest.tv_sec = kNoDeadline;
}
