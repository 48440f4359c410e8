// What the sampling cycle calls of the parts of the load subsystem that are
// not built yet (see stand_ins.h): the least state and calls, each replaced in
// place by the part that builds it.
#include "daemon/load/stand_ins.h"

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

int mustSendLoad = 0;

void sendLoad(void) {
    calls().push_back("sendLoad");
    if (dok::sendLoadProbe)
        dok::sendLoadProbe();
}
