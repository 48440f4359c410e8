// Test helper: the time_t of a local date and time, whatever the time zone
// of the machine running the tests.
#pragma once

#include <ctime>

namespace dok::test {

inline time_t localTime(int year, int month, int day, int hour, int min, int sec) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

}  // namespace dok::test
