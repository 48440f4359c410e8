// A settable clock: points kxClockHook at a time the test chooses and puts
// the system clock back when it goes out of scope.
#pragma once

#include <ctime>
#include <sys/time.h>

#include "base/time/clock.h"

namespace dok::test {

class FakeClock {
public:
    FakeClock() : saved_(kxClockHook) { kxClockHook = &FakeClock::read; }
    explicit FakeClock(time_t sec, long usec = 0) : FakeClock() { set(sec, usec); }
    ~FakeClock() { kxClockHook = saved_; }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    static void set(time_t sec, long usec = 0) {
        now().tv_sec = sec;
        now().tv_usec = usec;
    }
    static void advanceMs(long ms) {
        long usec = now().tv_usec + ms * 1000;
        now().tv_sec += usec / 1000000;
        now().tv_usec = usec % 1000000;
    }
    static void advance(time_t sec) { now().tv_sec += sec; }
    static time_t seconds() { return now().tv_sec; }

    // Local time of a day of the week of 8 to 14 January 2024 (a Monday to a
    // Sunday, far from any daylight-saving change): day 1 Monday ... 7 Sunday.
    static time_t weekTime(int day, int hour, int minute) {
        struct tm tm = {};
        tm.tm_year = 2024 - 1900;
        tm.tm_mon = 0;
        tm.tm_mday = 7 + day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_isdst = -1;
        return mktime(&tm);
    }

private:
    static struct timeval& now() {
        static struct timeval tv = {0, 0};
        return tv;
    }
    static void read(struct timeval* tv) { *tv = now(); }

    void (*saved_)(struct timeval*);
};

}  // namespace dok::test
