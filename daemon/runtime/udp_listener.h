// The UDP listener of a master candidate: a thread that owns the daemon's UDP
// socket, receives every datagram as soon as it arrives and hands it (unless
// its IPv4-mapped source came over IPv6, forged) to the main loop through one
// bounded queue, served by sender in turn, which the main thread takes from a
// round of turns at a time; replies go out on the same socket through
// udpSendDgram.
//
// Threads: the listener only receives and enqueues; every other function here
// is for the main thread. The listener keeps every asynchronous signal blocked
// for its whole life, so signals are taken by the main thread only. It waits
// for datagrams apart from its receives (which never wait), so that it can be
// stopped without taking one (stopUdpReading). A fork of the process waits
// until the listener rests in that wait: the child inherits no lock the
// thread held at work (the allocator's among them).
#pragma once

#include <atomic>
#include <csignal>
#include <ctime>
#include <functional>
#include <sys/socket.h>

// The channel number openUdpChan returns for the listener's socket; the
// daemon keeps it in dokSock, and udpSendDgram maps it to that socket.
#define UDP_THREAD_CHAN (-999)

// One received datagram: its bytes as received, up to maxBufferSize (a longer
// datagram is cut there). The entry, its data and its address are the
// taker's, freed with dok::freeUdpClientMsg.
struct udpClientMsg {
    char* data;                         // the bytes received (heap, or the pooled entry's own)
    int size;                           // how many
    struct sockaddr_storage* address;   // the sender (heap, or the pooled entry's own)
    int pooled;                         // 1: one block from the listener's pool, returned to it when freed
    struct udpClientMsg* sameSender;    // the sender's next entry while queued (dok::SenderTurns)
    int fromKnown;                      // 1: queued as a known sender's (dok::noteKnownSender)
};

// The listener's socket: its descriptor (-1 while none), its state
// (CH_LISTENING while serving, CH_CONNECTED while connected to one peer,
// CH_FREE when closed) and whether it is an IPv6 socket.
struct udpChanRecord {
    std::atomic<int> socket{-1};
    std::atomic<int> state{0};
    std::atomic<int> ipv6{0};
};
extern udpChanRecord udpChan;

// The bound of the datagrams waiting for the main loop, the membership
// queue's and what the main thread has taken ahead of their service
// together (dok::sizeUdpQueue sets it for the cluster; 10000 before): a
// datagram arriving at the bound pushes out the oldest datagram of the sender
// that holds the most of the larger queue, the new one counted
// (dok::SenderTurns::giveWay), so that a flooding sender pushes out its own;
// when the main thread has taken out all that waits, the arriving one is
// dropped. A stranger's datagram (see dok::noteKnownSender) gives way
// before any other: one arriving at the bound pushes out a stranger's, and
// is dropped when none waits. 0 or less: no bound.
extern int maxUdpQueueLength;
// Datagrams the main loop serves per turn (10).
extern int msgPerSession;

// Binds a datagram socket to the wildcard address and port (address reuse
// with option 0x40; a positive backlog makes it listen), makes it the
// listener's socket and starts the listener unless it runs already.
// UDP_THREAD_CHAN; -1 for another type (logged), when the port does not
// resolve, when nothing could be bound (kxerrno KXE_SOCKET_FAILED) or the
// thread cannot start; -3 when listen failed.
int openUdpChan(int type, int port, int backlog, int options);
// Starts the listener thread. 0, or -1 when the thread cannot be had
// (logged).
int startUdpThread(void);
// Asks the listener to end. It looks at the request between receives only, so
// it ends after the next datagram (which it still queues): it then logs
// "udpThread: Shutdown command received" (LC_COMM) and closes its socket.
void stopUdpThread(void);
// Hold and release the listener between receives.
void suspendUdpThread(void);
void resumeUdpThread(void);
// Closes the listener's socket and resets its record.
void closeUdpChan(void);

// Hands an entry to the main loop's queue, pushing one out at the bound (see
// maxUdpQueueLength). Called by the listener.
void udpEnqueueClientMsg(udpClientMsg* entry);
// True when a datagram waits in any queue (the membership queue included).
int hasMessageInQueue(void);
// The next datagram for the main thread, null when none waits. The known
// senders' (dok::noteKnownSender) come first: a stranger's only when none of
// theirs waits, and at most 4 are taken out ahead. Senders are served in turn (dok::SenderTurns), one datagram each, each sender's in its
// order, so that a sender's backlog delays another sender's datagram by at
// most a datagram a turn; a sender new to the queue waits behind one datagram
// of each sender waiting (and those taken ahead). The membership requests
// (dok::setUdpMembershipCode) wait in a queue of their own. Datagrams are
// taken out ahead, still counted against the bound: under one hold of the
// queue's lock, the rest of the senders' round of turns, up to 32 of them,
// and always the datagram after the one given
// (dok::nextDequeuedSender); their senders' next turns start behind the
// senders that came meanwhile (dok::SenderTurns::takeRound).
udpClientMsg* udpDequeueClientMsg(void);
// True when the main thread holds no datagram taken out ahead.
int msgQueueIsEmpty(void);

// Sends one datagram with the asynchronous signals blocked meanwhile: on the
// listener's socket for UDP_THREAD_CHAN (send while it is connected, else
// sendto the address), else on the channel's socket (sendto when an address
// is given, else send). A send that would wait for room in the socket's
// buffer is not made (errno EAGAIN): the main loop never waits on a peer that
// does not take its datagrams. 0, or -1 for no data or a failed send (kxerrno
// KXE_MSG_FAILED, errno the reason).
int udpSendDgram(int channel, const char* data, int size, struct sockaddr_storage* address);

// Blocks, for the calling thread, every signal but sig (when not 0) and HUP,
// INT, QUIT, ILL, TRAP, FPE, BUS, SEGV, PIPE and TERM; the previous mask goes
// to old, set is work space. The mask call's result.
int blockThreadSigs(int sig, sigset_t* set, sigset_t* old);

namespace dok {
// Frees an entry with its data and address; null is accepted.
void freeUdpClientMsg(udpClientMsg* msg);
// Datagrams pushed out of the full queues by newer ones since the listener
// started.
long udpListenerDropped(void);
// Of those, the datagrams of a request code (a code outside 1 to 206: all
// such), since the listener started.
long udpQueueDropsOf(int code);
// Logs, at most once a minute and only when there were any, how many
// datagrams the full queues dropped since the last such line, by request
// code and by sender (the most first, five named, the rest summed):
// "udpThread: <n> UDP messages dropped at the queue's limit of <max> in the
// last <s> seconds; by request code 100:<n> ...; by sender <address>:<n> ...
// others:<n>". Main thread, from the periodic work.
void logUdpQueueDrops(time_t now);
// The queue bound for a cluster of hosts: QAL_DOK_UDP_QUEUE_LENGTH when it is
// a positive number (at most 10,000,000), else 4 datagrams per host and at
// least 10,000; a cluster that admits joining hosts (a dynamic-host range is
// set) takes the bound of the largest cluster the default receive buffer
// serves (kRcvBufDefaultMax / kRcvBufPerHost hosts). A value that is no
// positive number is logged and the default taken.
int wantedUdpQueueLength(int hosts);
// Sets maxUdpQueueLength to wantedUdpQueueLength(hosts); the bound set.
int sizeUdpQueue(int hosts);
// The sender of the datagram udpDequeueClientMsg gives next (the one it took
// out ahead), or null when that is not known yet. Main thread.
const struct sockaddr_storage* nextDequeuedSender(void);
// Datagrams the listener takes from the socket in one receive call at most.
constexpr int kUdpReceiveBatch = 32;
// The listener's last receive error (KXE_DOK_DOWN when its connected peer
// refused, KXE_MSG_FAILED otherwise), 0 while none. The listener keeps it
// apart from kxerrno, which belongs to the main thread.
int udpListenerError(void);
// Datagrams the listener has received and queued (or dropped: for lack of
// memory, or unread as one of a forged IPv4-mapped source, see
// dok::forgedMappedSource) since it started.
long udpListenerReceived(void);
// Stops the listener at once (stopUdpReading), closes its socket and frees
// both queues. For tests.
void resetUdpListener(void);
// Makes the bound datagram socket fd (of the family) the listener's and starts
// the listener unless it runs already, as openUdpChan does with the socket it
// binds. UDP_THREAD_CHAN; -1 (the socket closed) when the thread cannot start.
int serveUdpSocket(int fd, int family);
// Ends the listener without its taking another datagram from its socket,
// which it leaves open and its own: what arrives from now on waits in the
// socket for whoever reads it next (a restart's new daemon), and what it took
// before waits in the queues. Returns once the thread is gone; at once when
// none runs.
void stopUdpReading(void);
// Runs run once, on the thread that reads the daemon's socket (the
// listener's, or the main thread's pump), the next time a receive leaves the
// socket empty: a restart's new daemon gives its socket the receive buffer
// it wants only when what waited there for it has been read
// (dok::sizeDaemonRcvBuf). A later call replaces what waits.
void whenUdpSocketDrained(std::function<void()> run);
// Starts the listener again on its socket after stopUdpReading (a restart
// that could not go ahead). 0 (also when it runs, or has no socket), or -1
// when the thread cannot start (logged).
int resumeUdpReading(void);
// In a forked child of the daemon, which has no listener thread: closes the
// listener's socket without the listener's lock, which the thread may have
// held at the fork and which nobody would release in the child.
void closeUdpChanInChild(void);

// Membership requests (a host asking to join, removals) cost a file write and
// a sync each, where a ping or a load query costs microseconds. Datagrams of a
// code marked here wait in a queue of their own, served by sender in turn as
// the others are (each sender's in their order), so that a storm of them does
// not hold up the cheap requests queued behind it; the main loop serves them
// after the others of its turn. The two queues share the bound
// maxUdpQueueLength. Set at the daemon's init, before the listener runs.
void setUdpMembershipCode(int code, bool membership);
// The next datagram of the membership queue, null when it is empty: taken
// out of the queue, or only looked at (taken out ahead, still counted against
// the bound, and given by the next take). Main thread.
udpClientMsg* udpDequeueMembershipMsg(void);
const udpClientMsg* udpPeekMembershipMsg(void);
// True when a datagram waits in a queue other than the membership queue.
bool hasMessageBesideMembership(void);
// While one lives, a fork of the process waits, as it does while the
// listener is at work: for another thread of the daemon's own that
// allocates, so that no child inherits an allocator lock of that thread's
// (the sanitizers' allocator has no fork handlers). Never held by the
// thread that may fork.
class ForkWaits {
public:
    ForkWaits();
    ~ForkWaits();
    ForkWaits(const ForkWaits&) = delete;
    ForkWaits& operator=(const ForkWaits&) = delete;
};
// The senders known as the cluster's hosts, by address (a sender's ports
// are one; an IPv4-mapped IPv6 address is its IPv4 one): their datagrams
// are served ahead of everybody else's, the strangers', which wait in turns
// of their own (udpDequeueClientMsg), and at the queue's bound a stranger's
// datagram gives way first (maxUdpQueueLength). The main thread notes the
// hosts of its configuration at each configuration step, a sender it
// found among its hosts (the dispatch of a datagram that was not queued as
// a known sender's, udpClientMsg::fromKnown) and one the master holds for a
// host of the cluster (dok::masterVerdictOn: a host that knows only part of
// the cluster learns the rest so), never one nobody found, so that a forged
// sender never becomes one; an address need not be a host's to be noted.
// Loopback senders (127.0.0.0/8, ::1; not an IPv4-mapped address) are known
// too: no other host can send from them. The mark is kept in the record the
// known senders' turns keep for the address's daemon port
// (dok::SenderTurns::markKnown), which an arriving datagram looks up anyway,
// so that knowing costs it nothing more; an address for which that table has
// no record left is kept beside it, at most 1,048,576 of them: past it that
// record starts again. Main thread.
void noteKnownSender(const struct sockaddr_storage* address);
// Moves the strangers' datagrams whose senders are known now to the known
// senders' turns, in the order of their turns, as if they arrived now: a
// request that came before the configuration named the cluster's hosts (a
// restart's, read from the socket before the cluster file) waits, is shared
// and is served as its sender's, not pushed out or held back behind the
// known senders' as a stranger's. Main thread.
void requeueKnownSenders(void);
// Whether the sender is known so. Any thread.
bool knownSender(const struct sockaddr_storage* address);
// Forgets every sender noted. Main thread.
void forgetKnownSenders(void);
// Forgets the address noted (its host removed, or the master's no on it):
// its datagrams wait with the strangers' again. Main thread.
void forgetKnownSender(const struct sockaddr_storage* address);
// For a host without the listener thread: takes what waits in the socket
// (up to 1,024 datagrams) into the queues as the listener would, so that the
// main loop serves the known senders' datagrams ahead of the strangers'
// however many of those came first. How many; -1 with errno for a failed
// receive that took none. Main thread.
int pumpUdpSocket(int fd);
// The request code of a datagram's header (its first word's upper half), -1
// for a datagram too short to hold it.
int udpRequestCode(const udpClientMsg* msg);
}  // namespace dok
