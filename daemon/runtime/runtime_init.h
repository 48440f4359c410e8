// The runtime floor's explicit init: enters its modules' resets (see
// state_resets.h). Start-up runs it (dok::initDaemonFloors) before anything
// else; running it again changes nothing.
#pragma once

namespace dok {
void initRuntimeFloor(void);
}  // namespace dok
