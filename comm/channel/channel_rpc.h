// Moving data through channels outside the readiness wait: datagrams with an
// optional time-out, blocking reads and writes of exact lengths, a time-limited
// non-blocking read, flushing a send queue, and the remote call that writes a
// request and reads one whole reply on a stream channel.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "comm/channel/channel.h"
#include "comm/wire/header.h"

// Sends one datagram on a datagram channel: to its connected peer, else to
// peer. A send that would wait for room in the socket's buffer is not made
// (errno EAGAIN): no sender waits on a peer that takes nothing. 0, or -1 with
// kxerrno KXE_INTERNAL (not a datagram channel) or KXE_MSG_FAILED.
int chanSendDgramExt_(int chfd, const char* buf, int len, struct sockaddr_storage* peer);
int chanSendDgram_(int chfd, const char* buf, int len, struct sockaddr_in* peer);

// Receives one datagram into buf (size bytes), the sender into *from (may be
// null). A negative time-out receives at once, 0 waits without limit, above 0
// waits up to that many milliseconds. Returns the number of bytes received:
// callers decode only those, never what an earlier datagram left in the
// buffer. -1 with kxerrno KXE_INTERNAL, KXE_SELECT_FAILED, KXE_TIME_OUT,
// KXE_DOK_DOWN (a peer's port has no listener: a connected channel's peer, or
// on a channel that reports refusals one of the peers chanTakeRefusals names)
// or KXE_MSG_FAILED. On a channel whose IPv4 arrivals are marked
// (CHAN_FLAG_IPV4_MARKED) a datagram of a forged IPv4-mapped source
// (dok::forgedMappedSource) is dropped unread and the next one taken when it
// is there already: -1 with errno EAGAIN and kxerrno KXE_DOK_IGNORED when
// none was.
int chanRcvDgramExt_(int chfd, char* buf, int size, struct sockaddr_storage* from, int timeout);
int chanRcvDgram_(int chfd, char* buf, int size, struct sockaddr_in* from, int timeout);

// Blocking read and write of exactly n bytes on the channel's socket:
// n, or -1.
int chanRead_(int chfd, char* buf, int n);
int chanWrite_(int chfd, const char* buf, int n);
// Makes the socket non-blocking and reads exactly n bytes within timeout
// seconds: n, or -1 (kxerrno KXE_FILE_FAILED when the mode cannot be set).
int chanReadNonBlock_(int chfd, char* buf, int n, int timeout);
// Writes the send queue out with blocking writes, freeing each buffer once
// written. 0, or -1 at the first incomplete write (that buffer stays queued).
int chanFlush_(int chfd);

// Remote call on a stream channel: writes the request (when not null) and the
// optional extra buffer in req->forw as a 4-byte big-endian length and its
// bytes; then (when reply is not null) waits up to timeout milliseconds
// (0 or below: no limit) and reads one reply: its header into *hdr, its body
// into reply->data (heap, the caller frees it; null for an empty body) and
// reply->len. Bodies above 512 MiB are refused with KXE_SERVER_PROTOCOL. 0 or
// -1 with kxerrno; after a failure the caller closes the channel.
int chanRpc_(int chfd, chanBuf* req, chanBuf* reply, NUVHeader* hdr, int timeout);

namespace dok {

// Asks the kernel to report on a datagram channel, connected or not, the
// datagrams that reached a host where nothing listens on the port (port
// unreachable), so that a caller need not wait out its time-out for a daemon
// that is not running. False when the channel cannot.
bool chanReportRefusals(int chfd);

// Takes every refusal the kernel has queued on such a channel, without
// waiting: the destinations whose port had no listener are appended to
// *refused (null discards them). The number taken.
int chanTakeRefusals(int chfd, std::vector<struct sockaddr_storage>* refused);

}  // namespace dok
