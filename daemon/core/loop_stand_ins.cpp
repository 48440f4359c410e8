// Stand-ins for the parts of the daemon that the main loop and its periodic
// work call before they are built; each records its call and does the least
// that lets the loop go on.
#include "daemon/core/loop_stand_ins.h"

#include <deque>

#include "base/log.h"
#include "daemon/core/debug_log.h"

namespace {

std::deque<std::string>& calls() {
    static std::deque<std::string> names;
    return names;
}

}  // namespace

std::vector<std::string> dok::loopStandInCalls(void) {
    return {calls().begin(), calls().end()};
}

void dok::clearLoopStandInCalls(void) {
    calls().clear();
}

// ---- Dynamic membership ------------------------------------------------------

int isScvgHost = 0;
