// Which destinations the kernel holds a datagram for while it asks the link
// who has the address: an address of the daemon's own link whose neighbour
// entry is being resolved, or failed (the next datagram starts over), keeps
// every datagram sent to it in the kernel, charged to the sending socket,
// until the neighbour answers or about 3 seconds of asking have passed. Any
// other destination's datagrams leave at once and hold the socket's buffer
// only until the interface has sent them. Read from the kernel's neighbour
// tables (IPv4 and IPv6), at most every kNeighbourViewMs. Main thread only.
#pragma once

#include <sys/socket.h>

namespace dok {

// How old the view of the kernel's tables may be, in milliseconds.
constexpr long kNeighbourViewMs = 50;

// Whether a datagram to the address would wait now for its link-layer
// neighbour: the kernel's tables hold an entry of the address being
// resolved or failed, as read at most kNeighbourViewMs ago (read again
// otherwise). An address without an entry (one reached through a gateway,
// or never sent to) does not; an IPv4-mapped IPv6 address is looked at as
// its IPv4 address. False too when the tables cannot be read.
bool waitsForNeighbour(const struct sockaddr_storage* address);

// Forgets the view and closes the socket it was read through, as in a new
// process.
void resetLinkNeighbours(void);

}  // namespace dok
