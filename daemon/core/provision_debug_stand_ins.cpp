// Stand-ins for the provisioning module's debug switch (see
// provision_debug_stand_ins.h).
#include "daemon/core/provision_debug_stand_ins.h"

namespace {
std::vector<std::string>& calls() {
    static std::vector<std::string> names;
    return names;
}
}  // namespace

void wmc_setdebug_on(void) {
    calls().emplace_back("wmc_setdebug_on");
}

void wmc_setdebug_off(void) {
    calls().emplace_back("wmc_setdebug_off");
}

const std::vector<std::string>& dok::provisionDebugCalls(void) {
    return calls();
}

void dok::clearProvisionDebugCalls(void) {
    calls().clear();
}
