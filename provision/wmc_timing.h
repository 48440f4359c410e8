// One timed call of the module: the wall time and the processor time a call
// took, logged as one "L1 <name> rtime ..., utime ..., stime ..." line when
// timing is on. The main thread's passes count the whole process's processor
// time, the library thread's calls only its own.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>
#include <type_traits>
#include <utility>

enum class WmcUsage { Process, Thread };

// The log the line goes to: the host program's log or the module's thread log.
using WmcTimingLog = void (*)(int level, const char* fmt, ...);

class WmcTimer {
public:
    WmcTimer(bool on, WmcUsage who) : on_(on), who_(who == WmcUsage::Thread ? RUSAGE_THREAD : RUSAGE_SELF) {
        if (on_) {
            gettimeofday(&wall_, nullptr);
            getrusage(who_, &usage_);
        }
    }
    // Logs the line for the call named, when timing is on.
    void report(WmcTimingLog log, const char* name) const;

private:
    bool on_;
    int who_;
    struct timeval wall_ {};
    struct rusage usage_ {};
};

// Runs call and returns what it returns, timed as above.
template <typename F>
decltype(auto) wmcTimed(bool on, WmcUsage who, WmcTimingLog log, const char* name, F&& call) {
    WmcTimer timer(on, who);
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        std::forward<F>(call)();
        timer.report(log, name);
    } else {
        auto result = std::forward<F>(call)();
        timer.report(log, name);
        return result;
    }
}
