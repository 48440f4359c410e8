// What the load samplers read of this host's node until the configuration
// step finds it: none yet.
#include "daemon/load/load_common.h"

statInfo* dok::localStatInfo() {
    // The host table's node of this host (myHostPtr->statInfo) once it exists.
    return nullptr;
}
