// The daemon's state as in a new process, for the daemon's tests: every
// module of every floor puts its state back (the resets the floors' inits
// entered, daemon/runtime/state_resets.h). The test program must have run
// dok::initDaemonFloors first, as the daemon tests' main does. Tests that use
// it link the daemon.
#pragma once

#include "daemon/runtime/state_resets.h"

namespace dok::test {

inline void freshDaemonState() {
    dok::resetDaemonState();
}

}  // namespace dok::test
