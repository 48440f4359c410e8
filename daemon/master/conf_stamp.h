// The configuration-update stamp the master's announcements carry: hosts
// that see it change fetch the configuration again.
//
// Stand-in until the configuration from the master comes: the stamp is the
// moment of the first call.
#pragma once

// The master's configuration-update stamp, "<seconds>.<microseconds>". Here
// the time of its first call, kept for the life of the process.
char* getLastConfUpdate(void);

namespace dok {
// Forgets the stamp, so that the next call takes a new one. For tests.
void resetConfStampStandIn(void);
}  // namespace dok
