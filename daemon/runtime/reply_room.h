// How much of the daemon's UDP send buffer its replies may take, so that a
// sender (whose source address anyone may forge) never takes the room of the
// daemon's own messages and of the replies to the cluster's other hosts.
//
// A reply to an address of the daemon's link whose machine does not answer
// (a forged stranger's, or a cluster host's that is down) waits in the
// kernel's queue for the neighbour, charged to the socket, for about 3
// seconds; a few hundred such replies a second hold the whole buffer, and
// every send then fails. So replies are kept within two shares:
// - replies to senders the daemon does not know as hosts of its cluster
//   leave only while the socket holds less than a quarter of its buffer;
// - replies to one address, known host or stranger, leave only while what
//   the replies sent to it over the last kChargeSeconds left in the buffer
//   (by the kernel's own count, from just before each reply to just before
//   the next) is less than kDestinationShareDivisor-th part of it, or while
//   the kernel sends its datagrams at once (its neighbour answers: what is
//   left in the buffer then leaves as fast as the interface sends).
// A reply beyond its share is dropped and counted. The daemon's own
// messages (load updates, announcements, the master's rounds) are not
// replies: they keep the rest of the buffer. Main thread only.
#pragma once

#include <sys/socket.h>

namespace dok {

// Replies to senders the daemon does not know take at most this share of
// the send buffer: 1/4. The master's rounds take up to half
// (round_sends.h), so that what is left goes to the cluster's own hosts.
constexpr int kStrangerShareDivisor = 4;
// Replies to one address that do not leave at once take at most this share
// of the send buffer: 1/32.
constexpr int kDestinationShareDivisor = 32;
// Seconds over which what the replies to an address left in the buffer is
// counted: the kernel asks a neighbour for about 3 seconds before it gives
// up and frees what waited, and the second under way.
constexpr int kChargeSeconds = 4;
// Addresses whose replies are counted at most; past it those whose charges
// are spent are forgotten, and all when none is.
constexpr long kChargedAddressesMost = 65536;

// What the daemon's UDP socket holds of its send buffer: the kernel's count
// of the bytes sent and not gone yet (waiting to leave, or for a neighbour)
// and the buffer's size as the kernel reports it (read at most once a
// second). known is false when the socket cannot tell (none is open), which
// limits nothing. Charges the last reply's address (chargeReply).
struct SendBufferFill {
    bool known = false;
    long queued = 0;
    long size = 0;
};
SendBufferFill daemonSendBufferFill(void);

// Whether a reply to `to` may leave now, fill read just before: a stranger's
// while the socket holds less than its kStrangerShareDivisor-th part (else
// counted as a datagram not sent); anybody's while what its address holds is
// under the destination's share or its datagrams do not wait for a
// neighbour (else counted as a reply over its share, udpReplyOverShare).
bool replyMayLeave(const struct sockaddr_storage* to, bool stranger, const SendBufferFill& fill);

// After a reply to `to` left: its address is charged with what the socket's
// count grew by from before (read just before the reply) until the next
// look at the socket (daemonSendBufferFill).
void chargeReply(const struct sockaddr_storage* to, const SendBufferFill& before);

// What the replies to the address left in the send buffer over the last
// kChargeSeconds seconds, in bytes, the last reply's charged now. For tests.
long addressCharge(const struct sockaddr_storage* to);

// Forgets every charge, as in a new process.
void resetReplyRoom(void);

}  // namespace dok
