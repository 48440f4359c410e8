// The channel table: one entry per socket of the process with its role, its
// connection state and, for buffered stream channels, a send and a receive
// queue of whole messages; message buffers and their queues; registration of
// channels with the optional epoll back-end.
#pragma once

#include <ctime>

// Connection state of a channel.
enum chanState {
    CH_FREE = 0,          // unused
    CH_DISCONNECTED = 1,  // socket created, not connected
    CH_CONNECTING = 2,    // non-blocking connect in progress
    CH_CONNECTED = 3,
    CH_LISTENING = 4,     // listening stream socket or bound datagram server socket
    CH_INACTIVE = 5       // left out of every readiness wait
};

// Channel types.
enum {
    CH_TYPE_UDP = 0,     // datagram socket
    CH_TYPE_TCP = 1,     // stream socket, connected or connecting
    CH_TYPE_PASSIVE = 3  // listening stream socket
};

// Values of cherrno.
enum {
    CHANE_BADCHSTATE = 2,  // no socket, or connect still in progress
    CHANE_CONNECT = 3,     // connect failed
    CHANE_NOPEER = 4,      // no peer address
    CHANE_NOCHAN = 5,      // no free channel
    CHANE_NOMEM = 6,       // out of memory joining a message to a queued one
    CHANE_BADCHAN = 8,     // channel number outside the table
    CHANE_NOTOPEN = 9,     // channel without socket
    CHANE_QEMPTY = 10      // receive queue empty
};

// Values of chanEntry::chanerr, the last failure of the buffered transfer.
enum {
    CHANERR_WRITE = 2,    // write failed
    CHANERR_HEADER = 7,   // received header undecodable or unacceptable
    CHANERR_READ = 11,    // read failed or the peer closed
    CHANERR_NOMEM = 23,   // out of memory
    CHANERR_BUDGET = 24   // the message would take all channels' received bytes beyond chanRecvBudget_
};

// Bits of chanEntry::events and the epoll masks (they coincide with EPOLLIN,
// EPOLLOUT and EPOLLERR|EPOLLHUP as the waits report them).
enum { CHAN_READABLE = 1, CHAN_WRITABLE = 4, CHAN_FAILED = 8 };

// One message buffer, or the header node of a queue (circular doubly linked
// list; empty when the header's forw points to the header itself).
struct chanBuf {
    chanBuf* forw;
    chanBuf* back;
    char* data;   // message bytes (heap)
    int pos;      // bytes already sent (send queue) or received (receive queue)
    int len;      // bytes of the whole message
    int stashed;  // data belongs to someone else: chanFreeBuf_ releases nothing
};

// Bits of chanEntry::flags.
enum {
    CHAN_FLAG_IPV6_DGRAM = 0x1,   // IPv6 datagram service channel
    CHAN_FLAG_IPV4_MARKED = 0x2,  // its IPv4 arrivals are marked (dok::markIPv4Arrivals): a datagram of an
                                  // IPv4-mapped source without the mark is dropped unread
};

struct chanEntry {
    int socket;           // -1 marks a free entry
    int type;             // CH_TYPE_*
    int state;            // chanState
    int prestate;         // state that chanInactivate_ replaced
    int chanerr;          // CHANERR_*
    chanBuf* sendQueue;   // null for an unbuffered channel
    chanBuf* recvQueue;   // null for an unbuffered channel
    int events;           // CHAN_* bits of the last poll or epoll wait
    int flags;            // CHAN_FLAG_*
    long recvSince;       // when the first bytes of the message at the head of the receive queue arrived
};

// The largest message body a buffered channel accepts from its peer: 8 MiB
// unless the daemon sets another value (at most 512 MiB counts). A header
// announcing more fails the channel. Replies that the client library reads
// with chanRpc_ are not bound by it.
extern unsigned chanMaxRecvBody_;

// The bytes the receive buffers of all buffered channels may hold together
// (0: no bound). A message whose buffer would have to grow beyond it fails
// its channel with CHANERR_BUDGET, so peers that send slowly or never finish
// cannot make the process hold more than this between them.
extern unsigned long chanRecvBudget_;

// When the first bytes of the message a buffered channel is receiving
// arrived (kx_time), or 0 while no message is under way (none begun, or the
// one at the head of the queue complete) and for a channel outside the table.
time_t chanRecvStarted_(int chfd);

// One past the highest channel number handed out since initialisation; every
// scan of the table stops there.
extern int chanIndex;
// The channel error number (CHANE_*), set by queue and open operations.
extern int cherrno;

// Creates the table (sized by the descriptor limit, 256 when unknown, at most
// 65535) and the accepted-descriptor map; works once until chanCleanup_.
// 0, or -1 when memory is exhausted.
int chanInit_(void);
// Grows the table to the current descriptor limit (no cap) when larger.
int chanRealloc_(void);
// Closes every channel and frees the table; chanInit_ may run again. 0.
int chanCleanup_(void);
// Closes the channel's socket and frees both queues (stashed buffers too).
// 0; -1 with kxerrno KXE_INTERNAL outside the table, with cherrno
// CHANE_NOTOPEN for a channel without socket.
int chanClose_(int chfd);
// chanClose_ through a channel variable that is then set to -1; -1 (nothing
// to do) is accepted. 0, or -1 for a null pointer or a failed close.
int chanClose2_(int* chfd);
// Closes every channel in use and makes the client library forget its
// channel numbers.
void chanCloseAll_(void);
// Closes every channel in use but one; returns chanIndex.
int chanCloseAllBut_(int chfd);
// Leaves a channel out of every wait until chanActivate_ restores its state.
void chanInactivate_(int chfd);
void chanActivate_(int chfd);
// The channel's descriptor; -1 with KXE_BAD_CHANNEL outside the table.
int chanSock_(int chfd);
// Mode bits, applied in this order: 2 non-blocking with queues, 1 blocking,
// 4 TCP_NODELAY. 0, or -1 with kxerrno.
int chanSetMode_(int chfd, int mode);
enum { CHAN_MODE_BLOCK = 1, CHAN_MODE_NONBLOCK = 2, CHAN_MODE_NODELAY = 4 };
// The table's address: 0, or -1 when there is no table.
int chanData_(chanEntry** table);
int chanIndex_(void);
int getChanMaxSize_(void);
// Logs a channel's fields and a summary of each queue at level.
void printChanData(const char* text, int level, int chfd);

// A zeroed buffer linked to itself (a queue header or an unlinked buffer);
// null when memory is exhausted.
chanBuf* newBuf(void);
// A new buffer with size zero-filled data bytes; len stays 0 for the caller.
// 0, or -1 with nothing allocated.
int chanAllocBuf_(chanBuf** buf, int size);
// Frees data and node, unless the buffer is stashed. Null is accepted. 0.
int chanFreeBuf_(chanBuf* buf);
// Frees a stashed buffer's data and node. -1 for null, else 0.
int chanFreeStashedBuf_(chanBuf* buf);
// Links buf in as the last buffer of the queue.
void enqueueTail_(chanBuf* buf, chanBuf* queue);
// Unlinks buf from its queue; its own links are left as they were.
void dequeue_(chanBuf* buf);
// 0 when the channel may queue; -1 with cherrno CHANE_BADCHAN outside the
// table, CHANE_BADCHSTATE without socket, while connecting or without queues.
int chanQueueOk_(int chfd);
// Appends buf to the send queue; the channel owns it from then on (on failure
// the caller still does). 0 or -1.
int chanEnqueue_(int chfd, chanBuf* buf);
// As chanEnqueue_, but joins the bytes to the last queued buffer when there is
// one, freeing buf. -1 with cherrno CHANE_NOMEM when that cannot grow.
int chanEnqueue2_(int chfd, chanBuf* buf);
// Takes the first buffer of the receive queue; the caller frees it with
// chanFreeBuf_. -1 with cherrno CHANE_QEMPTY when the queue is empty.
int chanDequeue_(int chfd, chanBuf** buf);

// The epoll back-end. While it is off these do nothing and return 0; while on
// they register, change and remove descriptors (data word: the channel
// number, or the given word) and log failures. 0 or -1.
int epoll_add(int fd, int chfd);
int epoll_add_(int fd, int data, int mask);
int epoll_mod(int fd, int chfd, int mask);
int epoll_del(int fd, int chfd);
// Switches the back-end; switching on creates the epoll descriptor (after
// chanInit_).
void setUseEPoll(int flag);
void closeEPollSocket(void);
