// The heartbeat of the sibling daemons on this host (HUX, the batch daemon,
// KIV, ZARL): when each last reported, for the liveness checks of the load
// exchange. The handler is servAvailReq (request_handlers.h).
#pragma once

#include <ctime>

extern time_t lastHuxActiveTime;
extern time_t lastBraxActiveTime;
extern time_t lastZarlActiveTime;
// Exchange intervals without a heartbeat of HUX; 0 after one.
extern short huxInactivityCount;

// Service numbers of the heartbeat body.
enum { SERV_HUX = 1, SERV_BRAXD = 2, SERV_KIV = 3, SERV_ZARL = 4 };

namespace dok {
// Puts the siblings' activity times and the inactivity count back as in a new
// process.
void resetHeartbeat(void);
}  // namespace dok
