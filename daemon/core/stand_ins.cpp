// The daemon core's state that the load subsystem reads, until the core's
// start-up and control requests are built (see stand_ins.h).
#include "daemon/core/stand_ins.h"

struct dokLock dokLock = {};
