// The configuration handed over by the master: the least state until the
// exchange is built.
#include "daemon/runtime/config_handover.h"

int hiddenLog = 0;

void dok::hideRepeatedWarnings(bool hide) {
    hiddenLog = hide ? 1 : 0;
}

void dok::resetConfigHandover(void) {
    hiddenLog = 0;
}
