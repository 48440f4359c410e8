// Which destinations the kernel holds a datagram for while it asks the link
// who has the next hop: a datagram whose next hop (the destination itself on
// the daemon's own link, else the gateway its route names) has a neighbour
// entry being resolved, or failed (the next datagram starts over), stays in
// the kernel, charged to the sending socket, until the neighbour answers or
// about 3 seconds of asking have passed. Any other destination's datagrams
// leave at once and hold the socket's buffer only until the interface has
// sent them. Asked of the kernel for the one destination (its route, then
// its next hop's entry), and kept for kNeighbourViewMs. A next hop the kernel
// showed not answering (its entry failed, or resolving for a second) is
// remembered here, not only by the kernel, which cleans failed entries away
// every few seconds: it still waits, entry or not, until it is seen answering
// or kSilentHopSeconds have passed without its being seen not answering.
// Such a next hop is tried again now and then (takeProbe), since the kernel
// asks for it again only when a datagram is sent to it: a host that came
// back after its entry failed would otherwise get nothing while the share of
// what waits is full. Main thread only.
#pragma once

#include <sys/socket.h>

namespace dok {

// How old what the kernel said of a destination may be, in milliseconds.
constexpr long kNeighbourViewMs = 50;
// Destinations whose answer is kept at most; past it all are forgotten.
constexpr long kNeighbourViewsMost = 4096;
// Seconds a next hop seen not answering is remembered after it was last
// seen so, and how many are remembered at most (past it, those expired go,
// and else any one): more than the kernel's neighbour table holds by
// default (gc_thresh3, 1,024).
constexpr long kSilentHopSeconds = 300;
constexpr long kSilentHopsMost = 4096;
// A next hop remembered not answering may have one datagram past the share
// every kProbeEverySeconds (longer than the kernel holds a datagram while it
// asks, about 3 seconds), and kProbesMost such datagrams leave within any
// kProbeEverySeconds, however many next hops there are: what they hold in
// the kernel at once stays a few datagrams.
constexpr long kProbeEverySeconds = 5;
constexpr int kProbesMost = 2;

// What a datagram to an address meets at its next hop: an entry being
// resolved or failed, or none for a next hop remembered not answering (it
// waits), a resolved one (or no route, or no answer from the kernel: it does
// not wait), or none yet of a next hop not remembered so, which the datagram
// makes and then waits for, as for any next hop it is the first datagram to.
enum class NextHop { kAnswers, kWaits, kNoEntry };

// The next hop of a datagram to the address, as the kernel said at most
// kNeighbourViewMs ago (asked again otherwise; always for one without an
// entry): the kernel's route to it names the next hop (the gateway, or the
// address itself on a link of this host), whose neighbour entry is looked
// at, and whether it is remembered not answering when it has none. An
// IPv4-mapped IPv6 address is looked at as its IPv4 address.
NextHop nextHopOf(const struct sockaddr_storage* address);

// Whether a datagram to the address would wait now for its next hop
// (nextHopOf says kWaits).
bool waitsForNeighbour(const struct sockaddr_storage* address);

// Whether a datagram to the address, whose next hop nextHopOf has just said
// waits, may leave beyond the share of what waits, as a try of a next hop
// remembered not answering: a host that is back answers the kernel's
// question that the datagram starts, and is seen answering from then on. A
// next hop is tried at most once every kProbeEverySeconds (since it was
// first seen not answering, or last tried), and at most kProbesMost next
// hops within that time, the one tried least recently first: a next hop
// that had to wait for room keeps it for itself, while it asks again within
// kProbeEverySeconds, from any next hop tried since. True takes the try.
bool takeProbe(const struct sockaddr_storage* address);

// Forgets what was asked and closes the socket it was asked through, as in
// a new process.
void resetLinkNeighbours(void);

}  // namespace dok
