// The timing line of a measured step: "L<level> <label> rtime ... ms, utime
// ... ms, stime ... ms" at LOG_INFO, written when the timing level is above
// the step's level.
#pragma once

#include <sys/resource.h>
#include <time.h>

namespace dok {

// Measures from its construction; finish() (or the destructor, when finish
// was not called) logs the line. Nothing is measured or logged while
// timinglevel is not above the step's level at construction.
class TimingLine {
public:
    explicit TimingLine(const char* label, int level = 0);
    ~TimingLine();
    TimingLine(const TimingLine&) = delete;
    TimingLine& operator=(const TimingLine&) = delete;
    void finish();

private:
    const char* label_;
    int level_;
    bool on_;
    struct timespec real_ {};
    struct rusage usage_ {};
};

}  // namespace dok
