// Stand-ins for the parts of the daemon that start-up calls before they are
// built; each tells a test of its call and does the least that lets start-up
// go on.
#include "daemon/runtime/startup_stand_ins.h"

#include "base/log.h"
#include "base/stand_in_note.h"
#include "daemon/runtime/debug_log.h"

namespace {

void record(const char* name) {
    dok::noteStandInCall("startup", name);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: stand-in called", name);
}

}  // namespace

// ---- Live reconfiguration and provisioning ---------------------------------

int rvmod_init(void) {
    record("rvmod_init");
    return 0;
}

