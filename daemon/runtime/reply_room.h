// How much of the daemon's UDP send buffer its datagrams may take while they
// wait for a neighbour that does not answer, so that a sender (whose source
// address anyone may forge) never takes the room of the datagrams to the
// cluster's live hosts.
//
// A datagram to an address whose next hop on the link does not answer (a
// forged stranger's, a cluster host's that is down, or any address behind a
// gateway that is down) waits in the kernel's queue for that neighbour,
// charged to the socket, for about 3 seconds; a few hundred such datagrams a
// second hold the whole buffer, and every send then fails. So the daemon's
// datagrams keep to two shares:
// - replies to senders the daemon does not know as hosts of its cluster
//   leave only while the socket holds less than a quarter of its buffer;
// - every datagram (a reply, an announcement or request of the master's
//   rounds, a notice, a load update) to an address whose next hop does not
//   answer leaves only while what all such addresses together hold is less
//   than the kWaitingShareDivisor-th part of the buffer, however many they
//   are, but for a few tries of next hops remembered not answering
//   (link_neighbours.h, takeProbe). What an address holds is what the datagrams sent to it over the
//   last kChargeSeconds left in the buffer, by the kernel's own count
//   (SIOCOUTQ), read before a datagram only when what the daemon sent since
//   the last read could have brought the socket near a share, and at most a
//   second apart otherwise.
// Datagrams to addresses whose next hop answers leave the kernel at once and
// are never held back. A datagram beyond its share is dropped and counted.
// Main thread only.
#pragma once

#include <sys/socket.h>

namespace dok {

// Replies to senders the daemon does not know take at most this share of
// the send buffer: 1/4. The master's rounds take up to half
// (round_sends.h), so that what is left goes to the cluster's own hosts.
constexpr int kStrangerShareDivisor = 4;
// Datagrams to addresses whose next hop does not answer, all together, take
// at most this share of the send buffer: 1/8.
constexpr int kWaitingShareDivisor = 8;
// Seconds over which what the datagrams to an address left in the buffer is
// counted, by the second of their send: the kernel asks a neighbour for
// about 3 seconds before it gives up and frees what waited (a little more
// when its timers run late), and a datagram sent at the end of a second is
// counted at least a second less than this. With 4, a second's datagrams
// left the count while the kernel still held them, and as many again left
// past the share.
constexpr int kChargeSeconds = 5;
// Addresses whose datagrams are counted at most; past it those whose
// charges are spent are forgotten, and all when none is.
constexpr long kChargedAddressesMost = 65536;

// What the daemon's UDP socket holds of its send buffer: the kernel's count
// of the bytes sent and not gone yet (waiting to leave, or for a neighbour)
// as last read, plus an upper bound of what the datagrams sent since hold,
// and the buffer's size as the kernel reports it (read at most once a
// second). The count is read again when that bound could reach half of the
// smaller share, or a second has passed since the last read; the datagrams
// sent since are then charged to their addresses. known is false when the
// socket cannot tell (none is open), which limits nothing.
struct SendBufferFill {
    bool known = false;
    long queued = 0;
    long size = 0;
};
SendBufferFill daemonSendBufferFill(void);

// Whether a datagram to `to` may leave now, fill read just before (every
// datagram of the daemon's socket is judged here): a stranger's reply while
// the socket holds less than its kStrangerShareDivisor-th part (else counted
// as a datagram not sent); any datagram while the socket holds less than the
// waiting share, or its next hop answers (link_neighbours.h), or what every
// address whose next hop does not answer holds together is under the
// waiting share, or it is a try of its next hop (takeProbe; else counted,
// udpReplyOverShare).
bool replyMayLeave(const struct sockaddr_storage* to, bool stranger, const SendBufferFill& fill);
// Whether the socket holds the strangers' share already, by fill: a
// stranger's reply is then held back.
bool strangersShareFull(const SendBufferFill& fill);

// After a datagram of len bytes to `to` left: its address is charged, at the
// next read of the socket's count, with its part of what the count grew by
// since the read before.
void chargeReply(const struct sockaddr_storage* to, int len);

// What the datagrams to the address left in the send buffer over the last
// kChargeSeconds seconds, in bytes, and what the addresses found waiting for
// their next hop hold together; the socket's count read first. For tests.
long addressCharge(const struct sockaddr_storage* to);
long waitingCharge(void);

// Forgets every charge, as in a new process.
void resetReplyRoom(void);

}  // namespace dok
