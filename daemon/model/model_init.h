// The model floor's explicit init: installs the hooks through which the
// runtime floor reaches it (base/seams.h) and enters its modules' resets
// (see runtime/state_resets.h). Start-up runs it (dok::initDaemonFloors)
// before anything else; running it again changes nothing.
#pragma once

namespace dok {
void initModelFloor(void);
}  // namespace dok
