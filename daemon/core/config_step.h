// The master candidate's configuration step: the cluster model from the shared
// and cluster files, the daemon's sockets, the requirement evaluator, the load
// samplers, the channel table, the lock state carried across a restart and
// the provisioning glue, in that order.
#pragma once

#include "comm/wire/admin_msg.h"

struct tclKxInfo;
struct loadVectorReceiver;

// Runs the sixteen steps; returns only when every one succeeded (then
// dokConfReady is 1), else ends the daemon through dok_Exit with the name of
// the failed step. The samplers' state goes to *kernelPermPlace. At the end
// the administrators are handed to the authentication layer.
void initAndConfig(int checkMode, int* kernelPermPlace);

// The record that hands the load indices and resources to the requirement
// evaluator: allocated once, filled from allInfo and shortInfo (names
// borrowed from them). Null after logging when memory ran out.
tclKxInfo* getTclKxInfo(void);

namespace dok {
// Steps 2 to 9 of the configuration step: the load-index table, the shared
// file, the ordered resource table, the local cluster's name, the sockets
// (unless "RECONFIG_CHECK" is set), the cluster file, the grid broker's
// equivalences and the clusters' post-read checks. A failure ends the daemon.
void readClusterModel(int checkMode);

// Notes the senders the UDP queues serve first from now on: every address
// of the cluster's hosts, the senders noted before forgotten
// (dok::noteKnownSender). Step 7 does it once the cluster file is read.
void noteClusterSenders(void);

// The load-vector codec's view of this daemon (installed as
// loadVectorReceiverHook at the end of the configuration step): the load
// index counts, the local cluster's checksum, and whether
// QAL_DOK_IGNORE_CHECKSUM and NUV_DOK_IGNORE_CHECKSUM have values.
void describeLoadReceiver(loadVectorReceiver* receiver);

// The lock state carried across a restart in "QAL_DOK_LOCK" ("<flags> <end
// time>"): with a text whose flag word is above 0 the lock takes the flags
// and the end time and the status word (hostNode status word 0) gains
// HOST_STAT_LOCKED for flag 1 and HOST_STAT_LOCKED_MASTER for flag 2; without
// a text (null or empty) the lock is cleared and HOST_STAT_LOCKED removed.
// Returns the new status word.
int restoreLockState(const char* text, struct dokLock* lock, int status);
}  // namespace dok
