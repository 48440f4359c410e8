// The load floor's hooks into the floors below (see load_init.h).
#include "daemon/load/load_init.h"

#include "base/seams.h"
#include "daemon/load/network_windows.h"

void dok::initLoadFloor(void) {
    dokExitCleanupHook = dok::stopNetworkWindows;
}
