// Stand-ins for the parts of the daemon that start-up calls before they are
// built; each tells a test of its call and does the least that lets start-up
// go on.
#include "daemon/core/startup_stand_ins.h"

#include "base/log.h"
#include "base/stand_in_note.h"
#include "daemon/core/debug_log.h"

namespace {

void record(const char* name) {
    dok::noteStandInCall("startup", name);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: stand-in called", name);
}

}  // namespace

// ---- Live reconfiguration and provisioning ---------------------------------

void LiC_setPersistCheckMode(int checkMode) {
    (void)checkMode;
    record("LiC_setPersistCheckMode");
}

int rvmod_init(void) {
    record("rvmod_init");
    return 0;
}

