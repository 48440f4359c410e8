// Stand-ins of dynamic membership (see stand_ins.h).
#include "daemon/membership/stand_ins.h"

#include "base/time/clock.h"
#include "daemon/core/debug_log.h"
#include "daemon/core/startup_values.h"

// One file-local state holds a canned answer and a call count in place of a real join request: the
// setter picks what later calls return, and the reset restores not added, zero calls and a cleared
// shutdown time.
time_t startShutdownDok = 0;

namespace {

struct StandInState {
    dok::JoinAnswer answer = dok::JoinAnswer::NotAdded;
    int calls = 0;
};
StandInState state;

}  // namespace

int addDynamicHost(void) {
    state.calls++;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: stand-in called", "addDynamicHost");
    switch (state.answer) {
    case dok::JoinAnswer::Added:
        return 0;
    case dok::JoinAnswer::Refused:
        // Only the first refusal stamps the time; later ones leave it alone.
        if (enableAutoDaemonShutdown && startShutdownDok == 0)
            startShutdownDok = kx_time();
        return 1;
    case dok::JoinAnswer::NotAdded:
        break;
    }
    return 1;
}

void dok::setAddDynamicHostAnswer(JoinAnswer answer) {
    state.answer = answer;
}

int dok::addDynamicHostCalls(void) {
    return state.calls;
}

void dok::resetMembershipStandIns(void) {
    state = StandInState();
    startShutdownDok = 0;
}
