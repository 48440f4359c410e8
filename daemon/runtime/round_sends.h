// The master's rounds to its hosts (announcements, its requests to hosts):
// datagrams that wait in a bounded queue of their own while the daemon's UDP
// socket has no room, and leave as it drains, rather than being dropped.
//
// A round's datagrams take at most half of the socket's send buffer (the
// kernel calls a datagram socket writable below half), so that replies to
// requests, which go out at once and never queue, keep the other half: a
// round never stands in a reply's way. Datagrams to hosts whose machine does
// not answer on the link hold the buffer for seconds while their neighbour
// is tried, so the queue has two lanes: what goes to a host heard from
// lately, or answers a host's own request, waits ahead of what goes to
// silent hosts, and leaves first. A destination has at most one datagram of
// a kind (its code and variant, in its lane) waiting: a newer one takes its
// place, so that nothing said again and again (an answer to a question, a
// round's announcement) piles up for one host. A datagram to a host whose
// next hop does not answer leaves only within the share of the buffer all
// such datagrams hold together (reply_room.h), replies and notices among
// them. What the queue cannot hold, and what would pass that share, is
// dropped, counted, and said in one line at the end of the round. Main
// thread only.
#pragma once

#include <sys/socket.h>

namespace dok {

// Datagrams the queue holds by default for each host of the cluster, and
// at least this many whatever the cluster's size (both lanes together).
constexpr long kRoundQueuePerHost = 2;
constexpr long kRoundQueueLeast = 4096;

// The lane of a datagram: ahead for a host heard from lately and for an
// answer to a host's own request, behind for a host that has been silent.
enum class RoundLane { kAhead, kBehind };

// Sends one datagram of a round to `to` (behind unless the lane says
// otherwise) through dokDgramSendHook: at once
// when nothing waits ahead of it in its lane (or, behind, in either lane)
// and the daemon's socket has room, else a copy waits in its lane: in the
// place of the one of the same code and variant (what the caller tells
// apart among datagrams of one code, such as a take-over's announcement and
// a routine one) that waits in that lane for the same destination (address
// and port), when there is one, which is no drop. With the queue at its
// bound a datagram ahead takes the place of the newest one behind, which is
// dropped; one behind, or one ahead with nobody behind, is dropped itself.
// A datagram whose send failed for another reason than a full buffer is
// dropped too, and so is one, sent now or drained, that would pass the
// waiting share. Every drop is counted for the round's line. 0 when sent or
// queued; -1 with errno when dropped.
int sendInRound(const char* buf, int len, const struct sockaddr_storage* to, RoundLane lane = RoundLane::kBehind,
                int variant = 0);

// Sends what waits, the lane ahead first and each lane oldest first, while
// the socket has room. The main loop calls it every turn; cheap when nothing
// waits.
void drainRounds(void);

// The descriptor whose room the main loop waits for while datagrams wait;
// -1 when none waits.
int roundSocketToWatch(void);

// Ends a round: when datagrams to hosts were dropped since the last round's
// end, one line under fname says how many, why, and the bound (at LOG_ERR,
// or at LOG_NOTICE when the only drops were those of a master that gave in
// or those past the waiting share).
// Resets the counts.
void endRound(const char* fname);

// Drops every datagram that waits, for a master that gives up its role: what
// it queued names it master. They are counted for the next round's line;
// the number dropped.
long dropWaitingRounds(void);

// Says once, at LOG_WARNING under fname, when the daemon's send buffer is
// smaller than a round to the hosts needs (dok::kSndBufPerHost a host), with
// the QAL_DOK_SNDBUF that gives it; again only once the hosts grow past the
// count last looked at.
void sayRoundRoom(const char* fname, int hosts);

// The queue's bound for a cluster of hosts: QAL_DOK_ROUND_QUEUE when it is a
// positive number, else kRoundQueuePerHost datagrams a host and at least
// kRoundQueueLeast. A value that is no positive number is logged and the
// default taken.
long wantedRoundQueue(int hosts);
// Sets the bound to wantedRoundQueue(hosts); the bound set.
long sizeRoundQueue(int hosts);

// Datagrams waiting now, in both lanes and in the lane ahead. For tests and
// the debug lines.
long roundsWaiting(void);
long roundsWaitingAhead(void);

// Forgets the queue and its counts, as in a new process.
void resetRoundSends(void);

}  // namespace dok
