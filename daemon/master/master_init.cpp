// The master floor's hooks into the floors below (see master_init.h).
#include "daemon/master/master_init.h"

#include "base/seams.h"
#include "daemon/master/announce.h"

void dok::initMasterFloor(void) {
    dokAnnounceToHostHook = announceMasterToHost;
}
