// What the channel files share beyond the public channel interface: the table
// itself, free-entry search, the accepted-descriptor map and the epoll state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "comm/channel/channel.h"
#include "comm/channel/socket.h"

// The table (null before chanInit_) and its number of entries.
extern chanEntry* chanTable_;
extern int chanMaxSize_;

// Accepted-descriptor map: one slot per entry, -1 when unused; the flag is set
// once chanAccept2_ or chanAccept2Ext_ has used it.
extern int* chanAcceptedMap_;
extern int chanAcceptedFlag_;

// Epoll back-end switch and descriptor.
extern int chanUseEPoll_;
extern int chanEPollFd_;

namespace dok {
// True for a number inside the table.
inline bool chanInTable(int chfd) {
    return chanTable_ != nullptr && chfd >= 0 && chfd < chanMaxSize_;
}
// True when the channel has both queues.
inline bool chanBuffered(const chanEntry& e) {
    return e.sendQueue != nullptr && e.recvQueue != nullptr;
}
}  // namespace dok

// The lowest free channel number with its entry reset (socket -1, CH_FREE, no
// queues); -1 when the table is full (chanIndex is then the table size).
int findFreeChan(void);
namespace dok {
// Creates whichever queue header is missing; false when memory runs out (a
// header created here stays for chanClose_ to free).
bool chanMakeQueues(chanEntry& e);
// Releases both queue headers and every buffer in them.
void chanFreeQueues(chanEntry& e);
// Frees the arrays of the poll and epoll waits (channel_io.cpp).
void chanFreeWaitArrays(void);
}  // namespace dok

// The largest message body any channel accepts (512 MiB), as a remote call's
// reply; buffered channels accept at most chanMaxRecvBody_ of it. The peer
// announces the length, so the announcement is bounded.
constexpr unsigned kChanMaxBody = 512u * 1024 * 1024;

// Privileged client ports: tried from 1023 down to 512, then from 1023 again,
// at most one bind per port for a socket.
constexpr int kPrivAttempts = dok::kPrivilegedPortCount;
constexpr uint16_t kPrivHigh = dok::kHighestPrivilegedPort;
constexpr uint16_t kPrivLow = dok::kLowestPrivilegedPort;

namespace dok {
// The wildcard address of the family with port 0 in addr; its length.
socklen_t chanWildcardAddress(int family, struct sockaddr_storage* addr);
// Binds fd to the wildcard address of the family on a privileged port: next
// first (taken back to 1023 when below 512), then counting down and round
// again, skipping ports in use, at most kPrivAttempts binds. With
// reuseWaiting a stream socket may take a port whose earlier connection
// waits out its close (TIME_WAIT): its connect fails only towards that same
// peer (EADDRNOTAVAIL), and the caller must then take the next port. next is
// left at the port after the last one tried, for the creator's next socket.
// 0; -1 with errno of the last bind (EADDRINUSE or EADDRNOTAVAIL when every
// attempt found its port taken, which privilegedPortsExhausted then says).
int chanBindPrivilegedPort(int fd, int family, uint16_t& next, bool reuseWaiting = false);
}  // namespace dok

namespace dok {
// The IPv4 text form of an address for log lines: the dotted address, with
// ":port" when withPort. Returns buf ("" for a null address).
const char* chanIPv4Text(const struct sockaddr_in* addr, char* buf, size_t size, bool withPort);
}  // namespace dok
