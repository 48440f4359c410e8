// The timing line of a measured step, in real, user and system milliseconds.
#include "base/time/timing_line.h"

#include "base/log.h"

namespace {

// Samples elapsed time and the process's CPU time when a step starts and logs the differences once
// when it ends, through finish or the destructor.
double msBetween(const struct timeval& a, const struct timeval& b) {
    return (double)(b.tv_sec - a.tv_sec) * 1000.0 + (double)(b.tv_usec - a.tv_usec) / 1000.0;
}

}  // namespace

dok::TimingLine::TimingLine(const char* label, int level)
    : label_(label), level_(level), on_(timinglevel > level) {
    if (!on_)
        return;
    getrusage(RUSAGE_SELF, &usage_);
    clock_gettime(CLOCK_MONOTONIC, &real_);
}

dok::TimingLine::~TimingLine() {
    finish();
}

void dok::TimingLine::finish() {
    if (!on_)
        return;
    // Cleared before logging, so the destructor logs nothing after an explicit finish.
    on_ = false;
    struct timespec now;
    struct rusage usage;
    clock_gettime(CLOCK_MONOTONIC, &now);
    getrusage(RUSAGE_SELF, &usage);
    // The nanosecond part may be negative: 1.9 s to 3.1 s is 2000 - 800 = 1200 ms.
    double real = (double)(now.tv_sec - real_.tv_sec) * 1000.0 + (double)(now.tv_nsec - real_.tv_nsec) / 1e6;
    kx_syslog(LOG_INFO, "L%d %s rtime %.2f ms, utime %.2f ms, stime %.2f ms", level_, label_, real,
              msBetween(usage_.ru_utime, usage.ru_utime), msBetween(usage_.ru_stime, usage.ru_stime));
}
