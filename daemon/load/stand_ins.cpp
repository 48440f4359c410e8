// What the load samplers and the sampling cycle read of the daemon core, the
// cluster file, the host table and the parts of the load subsystem that are
// not built yet (see stand_ins.h): the least state and calls, each replaced in
// place by the part that builds it.
#include "daemon/load/stand_ins.h"

#include "base/topology.h"
#include "daemon/load/load_common.h"
#include "daemon/load/load_cycle.h"

namespace {

std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
}

}  // namespace

const std::vector<std::string>& dok::loadStandInCalls(void) {
    return calls();
}

void dok::clearLoadStandInCalls(void) {
    calls().clear();
}

std::function<void()> dok::sendLoadProbe;

int ncpus = 1;

int getNodeNum(xtree* tree, int kind) {
    return tree != nullptr ? xtree_getNodeAmt(tree, kind) : 0;
}

uint64_t dok::hwlocMemoryStandIn = UINT64_MAX;

uint64_t getMaxMemFromHwloc(void) {
    return dok::hwlocMemoryStandIn;
}

int mustSendLoad = 0;

void sendLoad(void) {
    calls().push_back("sendLoad");
    if (dok::sendLoadProbe)
        dok::sendLoadProbe();
}
