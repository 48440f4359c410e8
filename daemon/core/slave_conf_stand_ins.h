// What start-up does once a host outside the master list has installed the
// configuration the master sent: the least of it, with its final signature,
// until the slave-only start-up is built and replaces it in place.
#pragma once

// Completes a slave-only host's start-up after its configuration arrived.
// Here it only marks the configuration ready (dokConfReady 1) and counts the
// call.
void slaveOnlyPostConf(void);

namespace dok {
// Calls of slaveOnlyPostConf so far, and forgetting them. For tests.
int slaveOnlyPostConfCalls(void);
void resetSlaveConfStandIns(void);
}  // namespace dok
