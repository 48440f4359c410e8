// What the load samplers read of the daemon core and the host table until
// those land: the exchange interval with its default, and no host node for
// this host.
#include "daemon/load/load_common.h"

float exchIntvl = 15.0f;

statInfo* dok::localStatInfo() {
    // The host table's node of this host (myHostPtr->statInfo) once it exists.
    return nullptr;
}
