// Evaluations that give up when the process is told to end: the daemon holds
// its terminating signals while it serves a request, so an evaluation in
// progress asks from time to time whether one waits, and from then on every
// evaluation fails at once and the request ends quickly.
#pragma once

namespace dok {

// How often an evaluation asks resreqStopHook (base/seams.h), in
// milliseconds of its own running.
constexpr long kStopCheckMs = 20;

// Whether evaluations give up now: true once the hook said so, until
// resetEvaluationStop. Cheap enough for every value an evaluation reads: the
// hook is asked at most every kStopCheckMs.
bool evaluationStopped(void);
// Evaluations run again (a new interpreter, the state reset of the tests).
void resetEvaluationStop(void);

}  // namespace dok
