// The runtime library's resets (see base_resets.h).
#include "base/base_resets.h"

#include "base/boot_time.h"
#include "base/daemon_util.h"
#include "base/log.h"
#include "base/state_resets.h"
#include "base/time/dt_window.h"

// Pairs each module's name with its reset function; resetHostValue, for instance, makes the next
// hostValue sum the host name again.
void dok::enterBaseResets(void) {
    addStateReset("base/log", resetLog);
    addStateReset("base/boot_time", resetHostValue);
    addStateReset("base/daemon_util", resetOsInit);
    addStateReset("base/time/dt_window", resetDesktopClusterWindow);
}
