// Stand-in of the slave-only start-up's completion (see
// slave_conf_stand_ins.h).
#include "daemon/core/slave_conf_stand_ins.h"

#include "daemon/core/startup_values.h"

namespace {
int calls = 0;
}  // namespace

void slaveOnlyPostConf(void) {
    calls++;
    dokConfReady = 1;
}

int dok::slaveOnlyPostConfCalls(void) {
    return calls;
}

void dok::resetSlaveConfStandIns(void) {
    calls = 0;
}
