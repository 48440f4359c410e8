// The stop of evaluations on the process's end (see eval_stop.h).
#include "resreq/eval_stop.h"

#include <ctime>

#include "base/seams.h"

bool (*resreqStopHook)(void) = nullptr;

namespace {

struct StopState {
    bool stopped = false;
    long long nextCheckMs = 0;
};
StopState state;

// The coarse clock costs a few nanoseconds and its ticks are well below the
// interval.
long long nowMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

bool dok::evaluationStopped(void) {
    if (state.stopped)
        return true;
    if (resreqStopHook == nullptr)
        return false;
    const long long now = nowMs();
    if (now < state.nextCheckMs)
        return false;
    state.nextCheckMs = now + kStopCheckMs;
    state.stopped = resreqStopHook();
    return state.stopped;
}

void dok::resetEvaluationStop(void) {
    state = StopState();
}
