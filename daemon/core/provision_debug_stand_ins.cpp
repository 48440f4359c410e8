// Stand-ins for the provisioning module's debug switch (see
// provision_debug_stand_ins.h).
#include "daemon/core/provision_debug_stand_ins.h"

#include "base/stand_in_note.h"

void wmc_setdebug_on(void) {
    dok::noteStandInCall("provision", "wmc_setdebug_on");
}

void wmc_setdebug_off(void) {
    dok::noteStandInCall("provision", "wmc_setdebug_off");
}
