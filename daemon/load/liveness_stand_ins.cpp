// The stand-in of the liveness counting at the exchange (see
// liveness_stand_ins.h).
#include "daemon/load/liveness_stand_ins.h"

#include "daemon/core/startup_values.h"
#include "daemon/model/cluster.h"

bool dok::countExchangeLiveness(void) {
    return masterMe || (myClusterPtr != nullptr && myClusterPtr->masterKnown);
}
