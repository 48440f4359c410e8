// Stand-ins for the parts of the daemon that start-up calls before they are
// built; each records its call and does the least that lets start-up go on.
#include "daemon/runtime/startup_stand_ins.h"

#include "base/log.h"
#include "daemon/runtime/debug_log.h"

namespace {

std::vector<std::string>& calls() {
    static std::vector<std::string> names;
    return names;
}

void record(const char* name) {
    calls().emplace_back(name);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: stand-in called", name);
}

}  // namespace

const std::vector<std::string>& dok::standInCalls(void) {
    return calls();
}

void dok::clearStandInCalls(void) {
    calls().clear();
}

// ---- Live reconfiguration and provisioning ---------------------------------

int rvmod_init(void) {
    record("rvmod_init");
    return 0;
}

