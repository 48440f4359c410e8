// Receiving the master's announcements (DOK_MASTER_ANN) and electing the
// master from them: hosts rank by master-list order (a lower host number
// outranks a higher one); an announcement from the known master refreshes
// this host's view and carries the master's requests; one from another host
// makes it the master only when it outranks this host and the current master
// is absent, silent, unreachable or outranked by it; otherwise the pretender
// is told who the master is. The same message with ANN_WHO_IS_MASTER is the
// question of a host that wants to learn the master.
//
// Main thread only.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "comm/wire/announce_msg.h"
#include "comm/wire/header.h"
// The flags of an announcement (masterReg.flags): SEND_CONF, ANN_*.
#include "daemon/master/announce.h"

// The DOK_MASTER_ANN handler (the dispatch serves it also while the
// configuration is not ready). Drops a datagram from a refused port or that
// does not decode (logged); answers a who-is-master question on a candidate
// that knows a master; otherwise judges the announcement as described above.
// The sender is named by the master name in the body, so that a host can
// relay its master's name to a pretender. Only a routine announcement of the
// known master (one that changes nothing on this host: same TCP port, lock,
// mask, stamp and slave block) is taken from the datagram; any other is held
// and confirmed over a connection (announce_confirm.h). On a channel (chfd 0
// or more) the request is a host's question what the master announces to it,
// answered on the channel by the master alone (else with an error). What was
// decoded is freed on every path.
void masterRegister(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd = -1);

// The sleep of a host outside the master list before it fetches its
// configuration over TCP; millisleep_ by default (a test seam, listed in
// base/seams.h).
extern int (*dokSlaveConfSleepHook)(int ms);

namespace dok {
// Takes the answer of the named sender to the announcement question (the
// reply's header and body as they came over the connection) as an
// announcement from that sender, at the address the host table holds: an
// error reply, or one naming another master, is logged through the refusal
// limiter and changes nothing.
void takeConfirmedAnnouncement(const char* buf, int len, const char* senderName);

// The wait in milliseconds before a host outside the master list fetches its
// configuration over TCP: with a take-over (fetchByGroup) its group's share,
// ((hostIndex - numMasterCandidates) / SDOKCONF_GRP_SIZE) x
// SDOKCONF_GRP_MAXWAIT, plus a random part below SDOKCONF_GRP_MAXWAIT, each
// daemon's own (from the kernel's random source); otherwise the random part
// alone. The two settings default to 64 hosts and 2048 ms (also
// for values below 1 or that are no number); the wait is at least 0 and at
// most INT_MAX.
int slaveConfWait(int hostIndex, bool fetchByGroup);

// The wait in milliseconds before a host outside the master list asks a new
// master over a connection after a take-over: its group's turn as for the
// fetch (slaveConfWait), but the turns of all the groups of a cluster of
// hosts hosts squeezed into two announcement cycles (cycleMs each) where
// they would take longer, so that every host has asked, and has had its
// answer, within three cycles however large the cluster.
int takeOverQuestionWait(int hostIndex, int hosts, int cycleMs);

// Forgets the checksum warnings logged so far, as in a new process. For
// tests.
void resetElection(void);
}  // namespace dok
