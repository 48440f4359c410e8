// Following this host's run windows (see host_windows.h).
#include "daemon/model/host_windows.h"

#include "base/time/clock.h"
#include "base/time/time_window.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"

// Keeps the HOST_STAT_WIND bit of the local host in step with its run windows, doing work only
// once windowEdge has passed.
void checkHostWd(void) {
    hostNode* host = myHostPtr;
    if (host == nullptr || host->status == nullptr)
        return;
    time_t now = kx_time();
    if (host->windowEdge == 0 || host->windowEdge > now)
        return;
    dayHour_t dh;
    // At hour 22 this adds 2 * 3600 = 7200 seconds.
    getDayHour(&dh, now);
    // Looked at again at the next midnight at the latest.
    host->windowEdge = (time_t)((double)now + (24.0 - (double)dh.hour) * 3600.0);
    windowInterval_t* today = dh.day >= 1 && dh.day <= 7 ? host->week[dh.day] : nullptr;
    if (today == nullptr) {
        host->status[0] |= HOST_STAT_WIND;
        return;
    }
    char open = 0;
    // Each window gets the same open flag and edge, so the midnight edge must be set before this
    // loop.
    for (windowInterval_t* w = today; w != nullptr; w = w->next)
        checkWindow(dh, &open, &host->windowEdge, w, now);
    if (open)
        host->status[0] &= ~HOST_STAT_WIND;
    else
        host->status[0] |= HOST_STAT_WIND;
}
