// Stand-ins for what start-up and the election call of parts not built yet
// (see master_stand_ins.h).
#include "daemon/master/master_stand_ins.h"

namespace {

void record(std::string call) {
    dok::masterStandIns().calls.push_back(std::move(call));
}

}  // namespace

dok::MasterStandIns& dok::masterStandIns(void) {
    static MasterStandIns kept;
    return kept;
}

void shutdownFendrel(void) {
    record("shutdownFendrel");
}
