// The master's rounds to its hosts (announcements, its requests to hosts):
// datagrams that wait in a bounded queue of their own while the daemon's UDP
// socket has no room, and leave as it drains, rather than being dropped.
//
// A round's datagrams take at most half of the socket's send buffer (the
// kernel calls a datagram socket writable below half), so that replies to
// requests, which go out at once and never queue, keep the other half: a
// round never stands in a reply's way. What the queue cannot hold is
// dropped, counted, and said in one line at the end of the round. Main
// thread only.
#pragma once

#include <sys/socket.h>

namespace dok {

// Datagrams the queue holds by default for each host of the cluster, and
// at least this many whatever the cluster's size.
constexpr long kRoundQueuePerHost = 2;
constexpr long kRoundQueueLeast = 4096;

// Sends one datagram of a round to `to` through dokDgramSendHook: at once
// when nothing of a round waits and the daemon's socket has room, else a
// copy waits in the queue. A datagram the full queue cannot take, or whose
// send failed for another reason than a full buffer, is dropped and counted
// for the round's line. 0 when sent or queued; -1 with errno when dropped.
int sendInRound(const char* buf, int len, const struct sockaddr_storage* to);

// Sends what waits, oldest first, while the socket has room. The main loop
// calls it every turn; cheap when nothing waits.
void drainRounds(void);

// The descriptor whose room the main loop waits for while datagrams wait;
// -1 when none waits.
int roundSocketToWatch(void);

// Ends a round: when datagrams to hosts were dropped since the last round's
// end, one line under fname says how many, why, and the bound. Resets the
// counts.
void endRound(const char* fname);

// The queue's bound for a cluster of hosts: QAL_DOK_ROUND_QUEUE when it is a
// positive number, else kRoundQueuePerHost datagrams a host and at least
// kRoundQueueLeast. A value that is no positive number is logged and the
// default taken.
long wantedRoundQueue(int hosts);
// Sets the bound to wantedRoundQueue(hosts); the bound set.
long sizeRoundQueue(int hosts);

// Datagrams waiting now. For tests and the debug lines.
long roundsWaiting(void);

// Forgets the queue and its counts, as in a new process.
void resetRoundSends(void);

}  // namespace dok
