// The age of the hosts' last load updates as the "tlu" index (see load_age.h).
#include "daemon/load/load_age.h"

#include "conf/builtin_res.h"
#include "base/time/clock.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"

namespace {
// Distinct from -1, which is a settled answer meaning that "tlu" is not enabled.
constexpr int kUnsettled = -2;
int tlu = kUnsettled;
}  // namespace

int dok::tluIndex(void) {
    // Looked up once and then kept, so enabling the resource later has no effect until
    // resetTluIndex.
    if (tlu == kUnsettled)
        tlu = isBuiltInExtRes("tlu", nullptr) ? getLoadIndexByName("tlu") : -1;
    return tlu;
}

void dok::resetTluIndex(void) {
    tlu = kUnsettled;
}

float dok::loadAgeValue(time_t lastUpdateTime, time_t now) {
    // The order test comes before the subtraction, so an age is never negative: an update at 1000
    // seen at 1090 gives 90.
    if (lastUpdateTime < 1 || now < lastUpdateTime)
        return INFINIT_LOAD;
    return (float)(now - lastUpdateTime);
}

void updateTLU(void) {
    dok::publishLoadAges(myClusterPtr != nullptr ? myClusterPtr->servers : nullptr, myHostPtr, masterMe != 0,
                         kx_time());
}
