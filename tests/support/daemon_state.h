// The daemon's state as in a new process, for the daemon's tests: every
// module of every floor puts its state back (the resets the floors' inits
// entered, base/state_resets.h). The test program must have run
// dok::initDaemonFloors first, as the daemon tests' main does. Every case
// starts from it (tests/support/suite_main.h); a case calls it itself only to
// start over in the middle. Tests that use it link the daemon.
#pragma once

#include "base/state_resets.h"

namespace dok::test {

inline void freshDaemonState() {
    dok::resetState();
}

}  // namespace dok::test
