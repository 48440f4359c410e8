// The explicit inits of the daemon's floors: each floor installs the hooks
// through which the floors below it reach it (base/seams.h lists them) and
// enters its modules' resets (runtime/state_resets.h).
// Start-up runs dok::initDaemonFloors before anything else, and so do the
// daemon's tests; running it again changes nothing.
#pragma once

namespace dok {
// The core floor's own hooks and resets.
void initCoreFloor(void);
// Every floor's init, lowest first.
void initDaemonFloors(void);
}  // namespace dok
