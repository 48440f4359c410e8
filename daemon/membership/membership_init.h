// The membership floor's explicit init: installs the hooks through which the
// floors below reach it and enters its modules' resets
// (runtime/state_resets.h). Start-up runs it (dok::initDaemonFloors) before
// anything else; running it again changes nothing.
#pragma once

namespace dok {
void initMembershipFloor(void);
}  // namespace dok
