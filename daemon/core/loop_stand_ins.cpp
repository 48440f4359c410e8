// Stand-ins for the parts of the daemon that the main loop and its periodic
// work call before they are built; each records its call and does the least
// that lets the loop go on.
#include "daemon/core/loop_stand_ins.h"

#include <deque>

#include "base/log.h"
#include "daemon/core/debug_log.h"

namespace {

// The loop calls some of these every turn: only the latest calls are kept.
constexpr size_t kKeptCalls = 1000;

std::deque<std::string>& calls() {
    static std::deque<std::string> names;
    return names;
}

void record(const std::string& call) {
    calls().push_back(call);
    if (calls().size() > kKeptCalls)
        calls().pop_front();
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: stand-in called", call.c_str());
}

}  // namespace

std::vector<std::string> dok::loopStandInCalls(void) {
    return {calls().begin(), calls().end()};
}

void dok::clearLoopStandInCalls(void) {
    calls().clear();
}

// ---- Multi-cluster ------------------------------------------------------------

void findClusterMasters(void) {
    record("findClusterMasters");
}

// ---- Dynamic membership ------------------------------------------------------

int isScvgHost = 0;
