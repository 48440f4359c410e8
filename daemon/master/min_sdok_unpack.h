// Installing the minimal configuration the master sent to this host, which
// is outside the master list and reads no cluster configuration of its own.
#pragma once

struct minSDokConfData;

// Installs the decoded record: the external load program's settings, the
// administrators, intervals and limits, the resource table beyond the
// built-in rows and the load-index counts, the checksum, this host's run
// windows, busy thresholds, priority and resource instances, and the
// shared-instance names. The record's shape is checked first (at least 11
// rows, numIndx within the rows, numUsrIndx within numIndx, numIndx
// thresholds, at least one administrator); then installation stops at the
// first refusal, keeping what it installed. 0 installed; -1 refused.
int unpackMinSDokConfData(minSDokConfData* data);

// The shared-instance names this host received last (a chain of heap
// copies), or null.
struct sdokNameLink;
sdokNameLink* receivedSharedNames(void);

namespace dok {
// Frees the minimal configuration received, as in a new process.
void resetMinConfReceived(void);
}  // namespace dok
