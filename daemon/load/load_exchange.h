// The load update this host sends to the master once per exchange interval:
// the send decision over the exchange thresholds of the load-index table, the
// vector built from this host's node with the resource values that ride
// along, and the one datagram that carries it.
#pragma once

struct hostNode;
struct loadVector;

// Set: the next exchange sends this host's load whatever the thresholds.
// Lock and unlock requests, the lock expiry, the load adjustment, the
// master's announcements and a take-over, the external load programs and
// the liveness counting set it, through dok::requestLoadSend; a send (on the
// master, a decision that reached the send) clears it. A failed send leaves
// it set.
extern int mustSendLoad;
// Sequence number of the next vector; counts every vector built, also one
// that then fails to go out, and wraps as an unsigned 32-bit number.
extern unsigned int loadVecSeqNo;

// The exchange, from the sampling tick: the liveness counting first, then,
// unless that ended the exchange, the send decision. A value that moved
// beyond its exchange threshold (li[i].sendThreshold), mustSendLoad, every
// third exchange of a silent master, or hostInactivityLimit - 2 quiet
// exchanges make this host send its load (myHostPtr's) to the master as one
// DOK_LOAD_UPD datagram, and each threshold row remembers the value sent
// (li[i].lastSent). The master takes the same decision and keeps its
// thresholds, but sends nothing. A failure is logged and retried at the next
// exchange.
void sendLoad(void);

// Fills numResPairs and resPairs of the vector with the host's dynamic
// resource values: one (name, value) pair per resource instance of the host
// whose resource is known and dynamic, leaving out, on a host that is not the
// master, resources shared by every host. The pairs point at the instances'
// own texts; their array belongs to this function and lives until its next
// call. No instances, or no memory (logged), gives no pairs.
void getDynamicResPairs(loadVector* vector, hostNode* host);

namespace dok {

// The next exchange sends this host's load whatever the thresholds
// (mustSendLoad).
void requestLoadSend(void);

// The probe flag of the current exchange: 8 while this host probes a silent
// master and asks it for an announcement, else 0. The liveness counting sets
// it; every exchange starts with 0.
extern int loadProbeFlag;

// The largest load update: the master's receive buffer.
constexpr int kLoadUpdateMax = 8192;

// Quiet exchanges since the last send (or, on the master, the last decision
// that reached the send).
int loadQuietCount(void);

// The sender's state as in a new process: no force, no quiet exchanges,
// sequence number 0, no probe, no pairs. For tests.
void resetLoadExchange(void);

}  // namespace dok
