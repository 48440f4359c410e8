// The control requests an administrator sends to one daemon: reconfigure
// (re-execute), shut down, switch the host between active, lowest-priority
// and inactive operation, and set a variable of the external load programs
// and restart them. Their handlers are declared with the dispatcher's other
// handlers (request_handlers.h); this is what they share.
#pragma once

namespace dok {

// The operation mode's name in NUV_OPERATION_MODE: "ACTIVE", "LOWEST_PRIO"
// or "INACTIVE".
const char* operationModeName(int mode);

// Sets the operation mode and exports it to the daemon's environment as
// NUV_OPERATION_MODE, which the children inherit.
void changeOperationMode(int mode);

}  // namespace dok
