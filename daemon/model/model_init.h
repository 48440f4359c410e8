// The model floor's explicit init: enters its modules' resets (see
// runtime/state_resets.h). Start-up runs it (dok::initDaemonFloors) before
// anything else; running it again changes nothing.
#pragma once

namespace dok {
void initModelFloor(void);
}  // namespace dok
