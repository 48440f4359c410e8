// Following the desktop window (see desktop_window.h).
#include "daemon/core/desktop_window.h"

#include <csignal>

#include "base/log.h"
#include "base/seams.h"
#include "base/time/dt_window.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/core/kservice.h"
#include "daemon/load/ext_load.h"
#include "daemon/runtime/startup_values.h"

int dtWindowState = -1;

namespace {

enum { kStateOpen = 0, kStateClosed = 1 };
// How long a stopped child is given to end.
constexpr int kStopPauseMs = 2000;

void stop(int pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    dokTermPauseHook(kStopPauseMs);
}

}  // namespace

void checkDesktopWindow(void) {
    static const char fname[] = "checkDesktopWindow";
    int status = getDesktopClusterWindowStatus();
    if (status == dok::kWindowOpen && dtWindowState != kStateOpen) {
        dtWindowState = kStateOpen;
        kx_syslog(LOG_ERR, "%s: Opening Desktop Window", fname);
    } else if (status == dok::kWindowClosed && dtWindowState != kStateClosed) {
        dtWindowState = kStateClosed;
        if (!masterMe) {
            stop(edok_pid);
            stop(zebPid);
            edok_pid = zebPid = -1;
            DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s:shutdown zeb and edok", fname);
        }
        kx_syslog(LOG_ERR, "%s: Closing Desktop Window", fname);
    }
}

void dok::resetDesktopWindow(void) {
    dtWindowState = -1;
}
