// How the daemon answers a request: the one reply path every handler uses
// (encode header and body, count the datagram, send it from the daemon's UDP
// socket or write it to the client's channel) and errorBack, the reply made
// of a header alone.
#pragma once

#include <cstddef>
#include <rpc/xdr.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "comm/wire/header.h"

// Sends the header-only reply replyCode, with the request's refCode, to the
// requester: as a datagram to from when chfd is below 0, else on that TCP
// channel. Encoded into 2048 bytes. An encoding failure logs
// "errorBack: xdr_NUVHeader() failed." and sends nothing; a send failure logs
// "errorBack: chanSendDgramExt_/chanWrite_(<dokSock>) failed, <reason>.".
void errorBack(struct sockaddr_storage* from, NUVHeader* reqHdr, int replyCode, int chfd);

namespace dok {

// Room kept for the reply header ahead of a reply's body.
constexpr size_t kHeaderRoom = 512;

// Sends len bytes as one datagram to `to` from the daemon's UDP socket
// dokSock: through the listener's socket while the listener is in use
// (udpSendDgram), else chanSendDgramExt_. 0, or -1. A datagram for which the
// socket's buffer has no room is dropped and counted (dumpIoCounters), never
// waited for. The default of
// dokDgramSendHook (base/seams.h), through which every datagram of the
// daemon leaves.
int sendOnDaemonSocket(const char* buf, int len, struct sockaddr_storage* to);

// The numeric text of a sender's address with its port, or "<unknown>".
std::string peerText(const struct sockaddr_storage* from);

// A text from a request as a log line may show it, at most max bytes of it:
// control characters, which could forge lines of their own, become '?', and
// bytes from 0x80 up "\xNN" (their value in hex).
std::string loggableText(const char* text, size_t max = 1024);

// Logs at LOG_ERR that a request code is not valid, naming the sender by its
// host name (or "unknown") and its address text (or "<unknown>").
void logInvalidRequest(int code, const struct sockaddr_storage* from);

// Encodes a reply into size bytes at buf: a header carrying replyCode and the
// request's refCode, followed by body through codec (nothing when body is
// null). The encoded length, or -1 when it does not fit or the codec failed.
int encodeReply(char* buf, int size, const NUVHeader* reqHdr, int replyCode, void* body, xdrproc_t codec);

// Whether the code is one of the messages daemons send each other by
// datagram, from and to the daemon port: a host's load (100) and static
// information (104) to the master, the master's placement notices (101) and
// announcements (103, also what answers a host's question who the master
// is) to its hosts, a remote master's question who the master is (102) and
// its answer (105). None of them is answered with a reply code: what answers
// one is another of them, or nothing.
constexpr bool isDaemonMessage(int code) {
    return code >= DOK_LOAD_UPD && code <= DOK_CLUSTER_ANN;
}

// Whether a datagram carrying the code, sent for a request of requestCode,
// may go to a daemon port: a daemon message, or an answer that carries a
// join on (admitted, the proof of the address asked for, the join to come
// again once its name is looked up): the join is the one request a daemon
// sends another by datagram for a reply, a joining host's daemon to the
// master. No refusal of any request, a join's among them, goes there.
constexpr bool mayGoToDaemonPort(int code, int requestCode) {
    return isDaemonMessage(code) || (requestCode == DOK_ADD_HOST && (code == DOKE_OK || code == DOKE_PROVE_ADDRESS ||
                                                                      code == DOKE_NAME_PENDING));
}

// Sends len encoded bytes to the requester. A datagram (chfd below 0) is first
// counted in oUdpCnt under the request's code, or, for a code outside 1 to
// 206, reported as not valid; it leaves from the daemon's UDP socket dokSock,
// through the listener's socket while the listener is in use (udpSendDgram),
// else through chanSendDgramExt_. A datagram longer than a client reads
// (DOK_REPLY_DATAGRAM_MAX) is not sent: the requester gets the header-only
// reply DOKE_REPLY_TOO_LARGE instead, which tells it to ask again over TCP
// (a debug line of LC_COMM says so), and the result is 1. With chfd 0 or more
// the bytes are written to that channel (chanWrite_). 0 when sent, 1 when
// told to ask over TCP, or -1 with errno saying why; the caller logs.
//
// A daemon takes whatever reaches its port for a request: a reply there
// would be answered with a reply of its own, which the first daemon takes for
// a request in turn, for ever, and each datagram forged from a daemon port
// would start one more such exchange. So a datagram to the daemon port
// (dok::fromDaemonPort) leaves only when mayGoToDaemonPort says so; any other
// reply there is not sent (a debug line of LC_COMM says so) and the result
// is 0. Every datagram leaves only within its shares of the socket's buffer
// (reply_room.h): one to an address whose next hop does not answer within
// the share all such datagrams hold together, a reply to a requester the
// daemon does not know (a RepliesToRequester's stranger) within the
// strangers' quarter; past them it is dropped, counted, and -1 with EAGAIN.
int sendReply(const char* buf, int len, const NUVHeader* reqHdr, struct sockaddr_storage* to, int chfd);
// Whether the caller writes its line about the reply sendReply just failed to
// send (the socket refused it): a requester (or whoever sends in its name)
// asking again and again gets one line, then a count a minute
// (dok::refusalLogged). A reply the daemon held back itself, at a share of
// its send buffer (reply_room.h), is not a failed send: its line is written
// here instead, "<fname>: The reply to <address> was held back, not sent:
// <the share that is full>" ("The message" for a daemon message, such as a
// load-adjust notice; LOG_WARNING, limited the same way), and the answer is
// false. Keeps errno.
bool replyLineNow(const struct sockaddr_storage* to, const char* fname);

// While one lives, the replies sendReply makes on its channel do not block:
// what the socket takes at once is written, the rest goes to the channel's
// send queue, which the main loop's readiness wait writes out as the client
// reads. For a query the main loop answers itself, so that a slow client
// holds nothing but its own connection. One at a time; main thread only.
// The kernel's send buffer of such a channel is raised to the reply's length,
// up to this many bytes (4 MB), so that a reply mostly leaves in one write
// and the channel is shut at once; the memory is taken only while the client
// has not read it. 0: left as it is (for tests).
extern int queuedReplySendBuffer;

class QueuedReplies {
public:
    explicit QueuedReplies(int chfd);
    ~QueuedReplies();
    QueuedReplies(const QueuedReplies&) = delete;
    QueuedReplies& operator=(const QueuedReplies&) = delete;
    // Whether some of a reply waits in the send queue.
    bool left() const;
};

// While one lives, a reply sendReply would send as a datagram to the peer
// of the channel (its address and port) is written to the channel instead:
// a request that came on a connection is answered on it, also by a handler
// that answers by the sender's address. One at a time; main thread only.
class RepliesOnChannel {
public:
    RepliesOnChannel(int chfd, const struct sockaddr_storage* peer);
    ~RepliesOnChannel();
    RepliesOnChannel(const RepliesOnChannel&) = delete;
    RepliesOnChannel& operator=(const RepliesOnChannel&) = delete;
};

// While one lives, the datagrams sendReply sends to the requester given (its
// address and port) are replies to it: a stranger's (a sender the daemon
// does not know as a host of its cluster) kept within the strangers' share
// of the daemon's UDP send buffer (reply_room.h), besides the share every
// datagram keeps to. A reply beyond it is dropped and counted (errno
// EAGAIN). A null requester limits nothing. One at a time; main thread only.
class RepliesToRequester {
public:
    RepliesToRequester(const struct sockaddr_storage* sender, bool stranger);
    ~RepliesToRequester();
    RepliesToRequester(const RepliesToRequester&) = delete;
    RepliesToRequester& operator=(const RepliesToRequester&) = delete;
};

// Answers a request: a header carrying replyCode and the request's refCode,
// followed by body through codec (nothing when body is null), encoded into
// bufSize bytes and sent by sendReply. An encoding failure logs
// "<fname>: <codecName>() failed." and sends nothing; a failed send logs
// "<fname>: chanSendDgramExt_(<address>) failed, <reason>." (chanWrite_ for a
// channel), or, with sendFailure, the handler's own words: a format that takes
// fname, the address text ("<unknown>" when it cannot be formatted) and the
// encoded length, in that order. True when the reply went out; false too when
// the requester was told to ask again over TCP (nothing is logged then).
bool answerRequest(const char* fname, const NUVHeader* reqHdr, int replyCode, void* body, xdrproc_t codec,
                   const char* codecName, int bufSize, struct sockaddr_storage* to, int chfd,
                   const char* sendFailure = nullptr);

// Forgets the queued-reply channel, as in a new process (the channel itself
// is the connection table's).
void resetReplyQueue(void);
}  // namespace dok
