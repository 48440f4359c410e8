// The UDP listener thread, its two queues and the daemon's datagram sender
// (see udp_listener.h).
#include "daemon/runtime/udp_listener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/daemon_util.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/time/clock.h"
#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/channel/socket.h"
#include "comm/net/io.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/header.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/dynamic_host_range.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/sender_shares.h"
#include "daemon/runtime/startup_values.h"

udpChanRecord udpChan;
int maxUdpQueueLength = 20000;
int msgPerSession = 10;

namespace {

// The smallest receive buffer, whatever maxBufferSize says, and the largest
// that can be of use: no datagram is longer.
constexpr int kMinRecvSize = 8192;
constexpr int kMaxDatagram = 65535;
// The listener's rest after a receive that emptied the socket.
constexpr int kFlowRestMillis = 1;
// Seconds between the lines that report the queue's length.
constexpr time_t kQueueLogInterval = 300;
// The queue's bound without a setting, and per host of the cluster: a
// master's queue takes a few updates of every host while the main loop is
// held (its periodic work, a load query of the whole cluster, a machine that
// gives it no processor for a while).
constexpr int kUdpQueueDefault = 20000;
constexpr int kUdpQueuePerHost = 8;
// The largest bound a setting may give.
constexpr long kUdpQueueMost = 10000000;
// Senders whose drops the report names at most, and those it counts apart.
constexpr size_t kDropSendersCounted = 64;
constexpr size_t kDropSendersNamed = 5;

// The most datagrams the main thread takes out under one hold of the lock:
// each hold may find the listener at work and wait for it, a thread switch
// each time, so the fewer the better; what it holds counts against the bound.
constexpr size_t kTakenAtOnce = 32;
// Strangers' datagrams (of senders not known as the cluster's hosts) the
// main thread takes out at once, and only when no known sender's waits: a
// known sender's datagram arriving meanwhile waits behind these few at most.
constexpr size_t kStrangersAtOnce = 4;
// Senders known beyond the known senders' records at most; past it that
// record starts again from the configuration's hosts and the senders found
// among them since.
constexpr size_t kKnownSendersMost = 1 << 20;
// Datagrams a host without the listener takes from its socket in one turn
// at most (dok::pumpUdpSocket).
constexpr int kPumpMost = 32 * dok::kUdpReceiveBatch;

// The listener's state. The datagrams waiting are one queue, by sender in
// turn (the membership requests apart), which the listener appends to and
// the main thread takes from, both under mutex: whatever waits for the main
// loop counts against the one bound.
struct ListenerState {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // Under mutex: the known senders' datagrams, whose records also hold
    // which senders are known (dok::noteKnownSender; SenderTurns::markKnown),
    // so that an arriving datagram learns it from the look for its record.
    dok::SenderTurns turns;
    dok::SenderTurns strangerTurns;    // under mutex: everybody else's
    dok::SenderTurns membershipTurns;  // under mutex
    // Under mutex: the senders known for whom turns had no record left (a
    // table sized before the cluster was known, hosts of many addresses).
    std::unordered_set<dok::SenderAddress, dok::SenderAddressHash> knownBeyond;
    // The entries the main thread has taken out ahead of their service
    // (ahead, nextMembership), still counted against the bound: written by
    // the main thread only, read by the listener under mutex.
    std::atomic<size_t> takenAhead{0};
    // The sizes of the two turns, as of their last change, for the main
    // thread's look without the lock.
    std::atomic<size_t> waiting{0};
    std::atomic<size_t> strangersWaiting{0};
    std::atomic<size_t> membershipWaiting{0};
    // The main thread's: the datagrams it serves next, in their order
    // (ahead[aheadAt] to ahead[aheadEnd - 1]), taken out a round of turns at
    // a time under one hold of the lock (dok::SenderTurns::takeRound), and
    // the one after each so that its sender's slot can be read meanwhile;
    // the membership request it has looked at.
    udpClientMsg* ahead[kTakenAtOnce] = {};
    size_t aheadAt = 0;
    size_t aheadEnd = 0;
    udpClientMsg* nextMembership = nullptr;
    std::atomic<bool> stop{false};
    // Set under readMutex by dok::stopUdpReading: the listener takes nothing
    // more from its socket, and leaves it open.
    std::atomic<bool> stopReading{false};
    // Held by the listener over each look at stopReading and the receive
    // that follows it (which never waits), never over a wait.
    pthread_mutex_t readMutex = PTHREAD_MUTEX_INITIALIZER;
    // Wakes the listener from its wait for a datagram (kept for the
    // process's life, created with the first listener).
    int wakeFd = -1;
    // What is to run once a receive leaves the socket empty
    // (dok::whenUdpSocketDrained), under mutex; drainedPending says one waits.
    std::function<void()> drained;
    std::atomic<bool> drainedPending{false};
    std::atomic<bool> suspend{false};
    std::atomic<bool> running{false};
    std::atomic<int> lastError{0};
    std::atomic<long> received{0};
    std::atomic<long> dropped{0};  // pushed out at the queue's bound
    long droppedLogged = 0;        // the main thread's: dropped at the last report
    time_t dropsLoggedAt = 0;      // the main thread's
    std::atomic<pid_t> tid{0};  // the listener's thread id while it runs
    time_t logtimer = 0;  // the listener's
};
// Never destroyed: the listener may still be handing datagrams over while
// the process exits, and must not meet the turns' destructors.
ListenerState& lst = *new ListenerState;

// What the full queues pushed out: by request code since the start (the
// traffic counters report their growth), and by code and by sender since the
// last report line. Its own lock: the listener counts, the main thread reads.
struct QueueDrops {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    long byCode[DOK_MAX_REQ_CODE + 1] = {};  // a code outside 1 to 206 in slot 0
    long sinceByCode[DOK_MAX_REQ_CODE + 1] = {};
    std::unordered_map<dok::SenderAddress, long, dok::SenderAddressHash> sinceBySender;
    long sinceOtherSenders = 0;  // drops of the senders beyond kDropSendersCounted
};
QueueDrops& drops = *new QueueDrops;  // the listener counts until the process ends

// Counts one entry pushed out of a full queue, by its code and its sender.
void countDrop(const udpClientMsg* victim) {
    lst.dropped++;
    const int code = dok::udpRequestCode(victim);
    const size_t slot = code >= 1 && code <= DOK_MAX_REQ_CODE ? (size_t)code : 0;
    const dok::SenderAddress who = dok::senderAddressOf(victim->address);
    dok::MutexLock lock(&drops.mutex);
    drops.byCode[slot]++;
    drops.sinceByCode[slot]++;
    auto it = drops.sinceBySender.find(who);
    if (it != drops.sinceBySender.end())
        it->second++;
    else if (drops.sinceBySender.size() < kDropSendersCounted)
        drops.sinceBySender.emplace(who, 1);
    else
        drops.sinceOtherSenders++;
}

// The codes whose datagrams wait in the membership queue: configuration of
// the daemon's init, kept across resets.
std::bitset<65536> membershipCodes;

// The datagrams waiting for the main loop, taken ahead included. Under
// lst.mutex.
size_t heldLocked() {
    return lst.turns.size() + lst.strangerTurns.size() + lst.membershipTurns.size() +
           lst.takenAhead.load(std::memory_order_relaxed);
}

// Loopback in the sender's own family: no other host can send from it. An
// IPv4-mapped loopback address on an IPv6 socket is not.
bool loopbackSender(const struct sockaddr_storage* address) {
    if (address->ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const struct sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    return address->ss_family == AF_INET6 &&
           IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const struct sockaddr_in6*>(address)->sin6_addr);
}

// Whether the sender is known beyond the known senders' records. Under
// lst.mutex.
bool knownBeyondLocked(const struct sockaddr_storage* address) {
    return !lst.knownBeyond.empty() && lst.knownBeyond.count(dok::senderAddressOf(address)) > 0;
}

// Whether the sender of a datagram that is no membership request is known,
// found by the look for its place among the known senders' turns (into
// *place). Under lst.mutex.
bool knownPlaceLocked(const udpClientMsg* entry, dok::SenderTurns::Place* place) {
    *place = lst.turns.placeOf(entry->address);
    return place->known || loopbackSender(entry->address) || knownBeyondLocked(entry->address);
}

// Whether the sender is known (dok::knownSender). Under lst.mutex.
bool knownLocked(const struct sockaddr_storage* address) {
    if (address == nullptr)
        return false;
    return loopbackSender(address) || lst.turns.knows(dok::senderAddressOf(address)) || knownBeyondLocked(address);
}

// The datagrams the main thread holds taken out ahead. Main thread.
size_t aheadHeld() {
    return lst.aheadEnd - lst.aheadAt;
}

// Counts what the main thread holds taken out ahead against the bound, after
// a change. Main thread.
void countTakenAhead() {
    lst.takenAhead.store(aheadHeld() + (lst.nextMembership != nullptr ? 1 : 0), std::memory_order_relaxed);
}

// Tells the main thread what waits, after a change. Under lst.mutex.
void publishLocked() {
    lst.waiting.store(lst.turns.size(), std::memory_order_release);
    lst.strangersWaiting.store(lst.strangerTurns.size(), std::memory_order_release);
    lst.membershipWaiting.store(lst.membershipTurns.size(), std::memory_order_release);
}

// Hands a received datagram to the main loop: to its sender's turn among
// the known senders' or the strangers', the membership requests to theirs.
// At the bound (all turns and what the main thread has taken ahead,
// together) the strangers' turns give an entry way first, so that no
// stranger takes the room of a known sender; without strangers waiting, a
// stranger's entry is dropped, and a known one's pushes out of the larger of
// the other two turns (counted): the oldest of the sender that would then
// hold the most of them; when the main thread holds all there is, the
// arriving entry itself. The entry pushed out, for the caller to free, or
// null. Under lst.mutex.
udpClientMsg* handOverLocked(udpClientMsg* entry) {
    const int code = dok::udpRequestCode(entry);
    const bool membership = code >= 0 && membershipCodes.test((size_t)code);
    // The look for the sender's record among the known senders' tells
    // whether it is one.
    dok::SenderTurns::Place place;
    const bool stranger = !membership && !knownPlaceLocked(entry, &place);
    entry->fromKnown = !membership && !stranger;
    dok::SenderTurns& own = membership ? lst.membershipTurns : stranger ? lst.strangerTurns : lst.turns;
    udpClientMsg* out = nullptr;
    if (maxUdpQueueLength > 0 && heldLocked() >= (size_t)maxUdpQueueLength) {
        dok::SenderTurns& larger =
            lst.strangerTurns.size() > 0 ? lst.strangerTurns
            : lst.membershipTurns.size() > lst.turns.size() ? lst.membershipTurns
                                                            : lst.turns;
        out = stranger && &larger != &lst.strangerTurns ? nullptr : larger.giveWay(entry);
        if (out == nullptr) {
            countDrop(entry);
            return entry;
        }
        countDrop(out);
    }
    if (!(&own == &lst.turns ? own.add(entry, place) : own.add(entry))) {
        // No memory for the turns: the datagram is lost as one the listener
        // has no entry for.
        dok::freeUdpClientMsg(out);
        return entry;
    }
    publishLocked();
    return out;
}

// A fork waits while the listener is at work (starting, or taking in
// datagrams) and goes ahead while it rests in its wait for a datagram or a
// pause. A child inherits whatever the thread held at the instant of the
// fork; an allocator without fork handlers of its own (the sanitizers') would
// stay locked in the child for ever, and the child's first allocation of that
// size would hang. The listener only takes the gate's mutex; the forking
// thread holds it from the prepare handler until the fork is done.
struct ForkGate {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t resting = PTHREAD_COND_INITIALIZER;
    // Listener threads at work: one ending may still count while the next
    // one starts.
    int busy = 0;
};
ForkGate gate;
pthread_once_t gateOnce = PTHREAD_ONCE_INIT;

void setBusy(bool busy) {
    dok::MutexLock lock(&gate.mutex);
    gate.busy += busy ? 1 : -1;
    if (gate.busy == 0)
        pthread_cond_broadcast(&gate.resting);
}

void gateForkPrepare() {
    pthread_mutex_lock(&gate.mutex);
    while (gate.busy > 0)
        pthread_cond_wait(&gate.resting, &gate.mutex);
}

void gateForkParent() {
    pthread_mutex_unlock(&gate.mutex);
}

// The child has no listener; the mutex is its only thread's, the condition
// has no waiter.
void gateForkChild() {
    gate.busy = 0;
    pthread_mutex_unlock(&gate.mutex);
}

void registerGate() {
    // Registered after the log's handlers, the gate's prepare handler runs
    // before the log's takes the log's mutex, which the listener may need to
    // end its work.
    kx_init_safe_syslog();
    pthread_atfork(gateForkPrepare, gateForkParent, gateForkChild);
}

// Runs one of the listener's waits (for a datagram, a pause) as a time at rest,
// when a fork may go ahead; the wait's result, errno kept.
template <class Wait>
auto atRest(Wait&& wait) {
    setBusy(false);
    auto result = wait();
    int savedErrno = errno;
    setBusy(true);
    errno = savedErrno;
    return result;
}

const char* addressText(const struct sockaddr_storage* addr, char* buf, int size) {
    if (addr == nullptr || sockaddr_ntop_address(addr, buf, size, 1) == nullptr)
        snprintf(buf, (size_t)size, "%s", "");
    return buf;
}

// Blocks in the calling thread every signal that is not the synchronous
// report of a fault, which cannot be held back.
void blockAsyncSignals(sigset_t* old) {
    sigset_t set;
    sigfillset(&set);
    for (int sig : {SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV})
        sigdelset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, old);
}

// Queue entries come from a pool of blocks that hold a short datagram and its
// sender in one piece: under a flood of load updates the listener would
// otherwise make three allocations per datagram and the main loop three
// frees. The listener takes blocks, the main loop gives them back; a longer
// datagram gets an entry of its own as before.
constexpr int kPooledData = 512;
// Blocks kept for reuse at most; beyond, a freed block goes back to the heap.
// The queue of a steady flow the main loop keeps up with is a few batches
// deep; a master's warm-up (every host answering its announcement at once)
// can queue thousands, and a pool that kept them all would hold that peak for
// the process's life.
constexpr size_t kPoolKeep = 1024;
// Blocks given back to the heap since its free pages were last returned to
// the system; past this many (about 700 KB), the main loop returns them once
// both queues are empty, at most once in kTrimSeconds (a trim walks the whole
// heap): the heap would otherwise keep a warm-up's peak in the master's
// resident memory.
constexpr size_t kTrimAfter = 1024;
constexpr time_t kTrimSeconds = 10;

struct PooledEntry {
    udpClientMsg msg;
    struct sockaddr_storage address;
    char data[kPooledData];
};

struct EntryPool {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    PooledEntry** free = nullptr;  // kPoolKeep slots
    size_t count = 0;
    size_t released = 0;  // blocks freed beyond the pool since the last trim
    time_t trimmedAt = 0;
};
EntryPool pool;

PooledEntry* takePooled() {
    {
        dok::MutexLock lock(&pool.mutex);
        if (pool.count > 0)
            return pool.free[--pool.count];
    }
    return static_cast<PooledEntry*>(malloc(sizeof(PooledEntry)));
}

void givePooled(PooledEntry* block) {
    {
        dok::MutexLock lock(&pool.mutex);
        if (pool.free == nullptr)
            pool.free = static_cast<PooledEntry**>(calloc(kPoolKeep, sizeof(PooledEntry*)));
        if (pool.free != nullptr && pool.count < kPoolKeep) {
            pool.free[pool.count++] = block;
            return;
        }
        pool.released++;
    }
    free(block);
}

// After a peak of queued datagrams, hands the heap's free pages back to the
// system (malloc_trim also returns free pages inside the heap, not only at
// its end). Main thread, with both queues empty.
void trimAfterPeak() {
    const time_t now = kx_time();
    {
        dok::MutexLock lock(&pool.mutex);
        if (pool.released < kTrimAfter || (now >= pool.trimmedAt && now - pool.trimmedAt < kTrimSeconds))
            return;
        pool.released = 0;
        pool.trimmedAt = now;
    }
    malloc_trim(0);
}

void emptyPool() {
    dok::MutexLock lock(&pool.mutex);
    while (pool.count > 0)
        free(pool.free[--pool.count]);
}

// A queue entry holding a copy of the bytes received; null when memory is
// short.
udpClientMsg* newEntry(const char* buf, int size, const struct sockaddr_storage& from) {
    if (size <= kPooledData) {
        PooledEntry* block = takePooled();
        if (block == nullptr)
            return nullptr;
        udpClientMsg* entry = &block->msg;
        memset(entry, 0, sizeof *entry);
        entry->pooled = 1;
        entry->data = block->data;
        entry->address = &block->address;
        memcpy(entry->data, buf, (size_t)size);
        entry->size = size;
        *entry->address = from;
        return entry;
    }
    auto* entry = static_cast<udpClientMsg*>(calloc(1, sizeof(udpClientMsg)));
    if (entry == nullptr)
        return nullptr;
    entry->data = static_cast<char*>(malloc((size_t)std::max(size, 1)));
    entry->address = static_cast<struct sockaddr_storage*>(malloc(sizeof(struct sockaddr_storage)));
    if (entry->data == nullptr || entry->address == nullptr) {
        dok::freeUdpClientMsg(entry);
        return nullptr;
    }
    memcpy(entry->data, buf, (size_t)size);
    entry->size = size;
    *entry->address = from;
    return entry;
}

// Hands entries to the main loop under one hold of the lock, entries pushed
// out (and counted) at the bound; those are freed after the lock is let go.
void enqueueEntries(udpClientMsg** entries, int n) {
    udpClientMsg* pushedOut[dok::kUdpReceiveBatch];
    int outs = 0;
    int i = 0;
    while (i < n) {
        {
            dok::MutexLock lock(&lst.mutex);
            for (; i < n && outs < dok::kUdpReceiveBatch; i++)
                if (udpClientMsg* out = handOverLocked(entries[i]))
                    pushedOut[outs++] = out;
        }
        for (int k = 0; k < outs; k++)
            dok::freeUdpClientMsg(pushedOut[k]);
        outs = 0;
    }
}

// The listener's receive buffers: a batch of datagram slots and their
// senders, taken in by one recvmmsg.
struct ReceiveBatch {
    int slotSize = 0;
    char* slots = nullptr;
    struct mmsghdr msgs[dok::kUdpReceiveBatch];
    struct iovec iovs[dok::kUdpReceiveBatch];
    struct sockaddr_storage from[dok::kUdpReceiveBatch];
    // The marks of the IPv4 arrivals on an IPv6 socket (dok::markIPv4Arrivals).
    alignas(struct cmsghdr) char control[dok::kUdpReceiveBatch][dok::kArrivalControlSize];

    bool allocate(int size) {
        slotSize = size;
        slots = static_cast<char*>(malloc((size_t)size * dok::kUdpReceiveBatch));
        return slots != nullptr;
    }
    ~ReceiveBatch() { free(slots); }
};

// One receive of up to a batch of datagrams from the socket, waiting for the
// first unless flags say MSG_DONTWAIT; each is queued, or the error kept
// (the listener's, onListener; errno for the main thread's; nothing waiting
// is no error). The datagrams taken, or -1. The debug trace of the queue,
// when on, goes through udpEnqueueClientMsg datagram by datagram.
int receiveBatch(ReceiveBatch& b, int fd, int flags, bool onListener) {
    static const char fname[] = "udpThread";
    for (int i = 0; i < dok::kUdpReceiveBatch; i++) {
        b.iovs[i] = {b.slots + (size_t)i * (size_t)b.slotSize, (size_t)b.slotSize};
        memset(&b.msgs[i], 0, sizeof b.msgs[i]);
        b.msgs[i].msg_hdr.msg_iov = &b.iovs[i];
        b.msgs[i].msg_hdr.msg_iovlen = 1;
        b.msgs[i].msg_hdr.msg_name = &b.from[i];
        b.msgs[i].msg_hdr.msg_namelen = sizeof b.from[i];
        b.msgs[i].msg_hdr.msg_control = b.control[i];
        b.msgs[i].msg_hdr.msg_controllen = sizeof b.control[i];
        memset(&b.from[i], 0, sizeof b.from[i]);
    }
    int n;
    if (onListener) {
        // The listener waits for datagrams elsewhere (waitForDatagram): its
        // receive never waits, and it takes nothing once told to stop
        // reading, the look and the receive being one step to
        // dok::stopUdpReading.
        dok::MutexLock lock(&lst.readMutex);
        if (lst.stopReading)
            return 0;
        n = recvmmsg(fd, b.msgs, dok::kUdpReceiveBatch, flags | MSG_DONTWAIT, nullptr);
    } else {
        n = recvmmsg(fd, b.msgs, dok::kUdpReceiveBatch, flags, nullptr);
    }
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG2, "%s: After recvmmsg n=(%d)", fname, n);
    if (n < 0) {
        if ((onListener || (flags & MSG_DONTWAIT)) && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (onListener)
            lst.lastError =
                udpChan.state == CH_CONNECTED && errno == ECONNREFUSED ? KXE_DOK_DOWN : KXE_MSG_FAILED;
        return -1;
    }
    const bool trace = dok::debugOn(LC_COMM);
    udpClientMsg* entries[dok::kUdpReceiveBatch];
    int made = 0;
    for (int i = 0; i < n; i++) {
        // A datagram of a forged IPv4-mapped source is dropped unread,
        // whichever thread reads the socket: the main loop's reads (no
        // listener) come here too, and only an IPv6 source can be mapped.
        if (dok::forgedMappedSource(b.msgs[i].msg_hdr))
            continue;
        // A datagram longer than the slot is cut at its end, as a plain
        // receive would.
        const int size = (int)std::min<unsigned>(b.msgs[i].msg_len, (unsigned)b.slotSize);
        udpClientMsg* entry = newEntry(static_cast<char*>(b.iovs[i].iov_base), size, b.from[i]);
        if (entry == nullptr)
            continue;
        if (trace)
            udpEnqueueClientMsg(entry);
        else
            entries[made++] = entry;
    }
    enqueueEntries(entries, made);
    // Counted once queued: whoever reads the count may take them out now.
    lst.received += n;
    return n;
}

// Waits, at rest, until a datagram waits in the listener's socket or the
// listener is woken (wakeListener), without taking anything from the socket:
// whether a datagram waits.
bool waitForDatagram() {
    struct pollfd p[2] = {{udpChan.socket, POLLIN, 0}, {lst.wakeFd, POLLIN, 0}};
    if (atRest([&] { return ppoll(p, 2, nullptr, nullptr); }) <= 0)
        return false;
    if (p[1].revents & POLLIN) {
        uint64_t count = 0;
        (void)!read(lst.wakeFd, &count, sizeof count);
    }
    return p[0].revents != 0;
}

// Cuts the listener's wait short: it looks at its flags again.
void wakeListener() {
    const uint64_t one = 1;
    if (lst.wakeFd >= 0)
        (void)!write(lst.wakeFd, &one, sizeof one);
}

// Runs what waits for the socket to be empty, once; the reader that just
// found it empty calls it.
void runDrained() {
    if (!lst.drainedPending)
        return;
    std::function<void()> run;
    {
        dok::MutexLock lock(&lst.mutex);
        run.swap(lst.drained);
        lst.drainedPending = false;
    }
    if (run)
        run();
}

// Waits until the listener thread has ended and is gone: the thread's runtime
// still tears it down after it has returned, and a fork meanwhile would give
// the child the runtime's locks of that moment (gone, the thread is no longer
// found by its id).
void awaitListenerEnd() {
    while (lst.running)
        millisleep_(1);
    pid_t tid = lst.tid.exchange(0);
    while (tid > 0 && syscall(SYS_tgkill, getpid(), tid, 0) == 0)
        millisleep_(1);
}

void* udpThread(void*) {
    static const char fname[] = "udpThread";
    // Named for the operator's list of threads.
    pthread_setname_np(pthread_self(), fname);
    lst.tid = (pid_t)syscall(SYS_gettid);
    int bufSize = std::clamp(maxBufferSize, kMinRecvSize, kMaxDatagram);
    auto batch = std::make_unique<ReceiveBatch>();
    bool haveBuffers = batch->allocate(bufSize);
    lst.logtimer = kx_time();
    bool flowing = false;
    while (!lst.stop) {
        if (lst.suspend) {
            atRest([] {
                while (lst.suspend && !lst.stop)
                    millisleep_(1);
                return 0;
            });
            continue;
        }
        if (!haveBuffers) {
            // Without buffers nothing can be received; the datagrams wait in
            // the socket until memory comes back.
            atRest([] { return millisleep_(1); });
            haveBuffers = batch->allocate(bufSize);
            continue;
        }
        // A receive that emptied the socket is followed by a short rest
        // and another receive: datagrams that come one by one (load updates
        // of many hosts) are then taken many to a wake-up instead of one,
        // which costs a thread switch each. A receive that finds nothing
        // goes back to waiting. The main loop takes the queue at most a
        // turn's wait later anyway, which is longer than the rest.
        if (!flowing && !waitForDatagram()) {
            if (!lst.stopReading)
                runDrained();
            continue;
        }
        const int n = receiveBatch(*batch, udpChan.socket, 0, true);
        // Fewer than a batch: the receive took all the socket held.
        if (n >= 0 && n < dok::kUdpReceiveBatch && !lst.stopReading)
            runDrained();
        flowing = n > 0;
        if (flowing && n < dok::kUdpReceiveBatch)
            atRest([] { return millisleep_(kFlowRestMillis); });
    }
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: Shutdown command received", fname);
    // Told to stop reading, the listener leaves its socket to whoever told it.
    if (!lst.stopReading)
        closeUdpChan();
    batch.reset();
    lst.running = false;
    setBusy(false);
    return nullptr;
}

}  // namespace

int openUdpChan(int type, int port, int backlog, int options) {
    static const char fname[] = "openUdpChan";
    if (type != SOCK_DGRAM) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %s.", fname, fname, "Non-udp protocol");
        return -1;
    }
    int family = AF_INET;
    int fd = dok::bindServiceSocket(type, port, backlog, options, fname, &family);
    if (fd < 0)
        return fd;
    return dok::serveUdpSocket(fd, family);
}

int dok::serveUdpSocket(int fd, int family) {
    udpChan.ipv6 = family == AF_INET6 ? 1 : 0;
    udpChan.socket = fd;
    udpChan.state = CH_LISTENING;
    if (!lst.running && startUdpThread() != 0) {
        closeUdpChan();
        return -1;
    }
    return UDP_THREAD_CHAN;
}

void dok::stopUdpReading(void) {
    {
        dok::MutexLock lock(&lst.readMutex);
        lst.stopReading = true;
        lst.stop = true;
    }
    wakeListener();
    awaitListenerEnd();
}

void dok::whenUdpSocketDrained(std::function<void()> run) {
    {
        dok::MutexLock lock(&lst.mutex);
        lst.drained = std::move(run);
        lst.drainedPending = true;
    }
    // A listener at rest finds the socket empty at once.
    wakeListener();
}

int dok::resumeUdpReading(void) {
    if (lst.running || udpChan.socket < 0)
        return 0;
    return startUdpThread();
}

int startUdpThread(void) {
    static const char fname[] = "startUdpThread";
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: Starting upd listening thread", fname);
    // The listener's log lines meet the main thread's under the log's lock.
    kx_setthreadmode();
    if (lst.wakeFd < 0)
        lst.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lst.wakeFd < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "eventfd");
        return -1;
    }
    lst.stop = false;
    lst.stopReading = false;
    lst.suspend = false;
    lst.running = true;
    // At work from now until its first receive.
    pthread_once(&gateOnce, registerGate);
    setBusy(true);
    // Created with every asynchronous signal blocked, the thread never takes
    // one, not even before its first instruction.
    sigset_t old;
    blockAsyncSignals(&old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, udpThread, nullptr);
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        lst.running = false;
        setBusy(false);
        errno = rc;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "pthread_create");
        return -1;
    }
    return 0;
}

void stopUdpThread(void) {
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: Stoping upd listening thread", "stopUdpThread");
    lst.stop = true;
}

void suspendUdpThread(void) {
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: Suspending upd listening thread", "suspendUdpThread");
    lst.suspend = true;
}

void resumeUdpThread(void) {
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: Resuming upd listening thread", "resumeUdpThread");
    lst.suspend = false;
}

void closeUdpChan(void) {
    dok::MutexLock lock(&lst.mutex);
    int fd = udpChan.socket.exchange(-1);
    if (fd >= 0)
        close(fd);
    udpChan.state = CH_FREE;
    udpChan.ipv6 = 0;
}

void udpEnqueueClientMsg(udpClientMsg* entry) {
    static const char fname[] = "udpEnqueueClientMsg";
    if (entry == nullptr)
        return;
    if (dok::debugOn(LC_COMM)) {
        time_t now = kx_time();
        if (now - lst.logtimer > kQueueLogInterval) {
            size_t length;
            {
                dok::MutexLock lock(&lst.mutex);
                length = heldLocked();
            }
            kx_syslog(LOG_INFO, "%s: Number of UDP messages in queue: %zu.", fname, length);
            lst.logtimer = now;
        }
    }
    // What the trace line names is taken while the entry is still this
    // thread's: once queued, the main loop may take and free it at once.
    const bool trace = dok::debugOn(LC_COMM);
    char text[128] = "";
    const int size = entry->size;
    if (trace)
        addressText(entry->address, text, sizeof text);
    size_t length = 0;
    udpClientMsg* out;
    {
        dok::MutexLock lock(&lst.mutex);
        out = handOverLocked(entry);
        length = heldLocked();
    }
    dok::freeUdpClientMsg(out);
    if (trace)
        kx_syslog(LOG_DEBUG2, "%s: Enqueue msg from (%s) size(%d) listsize=(%zu) ", fname, text, size, length);
}

int hasMessageInQueue(void) {
    if (lst.nextMembership != nullptr || lst.membershipWaiting.load(std::memory_order_acquire) > 0)
        return 1;
    if (dok::hasMessageBesideMembership())
        return 1;
    // Drained: the moment to give a peak's memory back.
    trimAfterPeak();
    return 0;
}

dok::ForkWaits::ForkWaits() {
    pthread_once(&gateOnce, registerGate);
    setBusy(true);
}

dok::ForkWaits::~ForkWaits() {
    setBusy(false);
}

bool dok::hasMessageBesideMembership(void) {
    return aheadHeld() > 0 || lst.waiting.load(std::memory_order_acquire) > 0 ||
           lst.strangersWaiting.load(std::memory_order_acquire) > 0;
}

udpClientMsg* udpDequeueClientMsg(void) {
    // Down to the one datagram after the last served, the main thread takes
    // the rest of the senders' round (kTakenAtOnce at most) under one hold of
    // the lock, and one more when that leaves it no datagram to look at
    // ahead.
    // The strangers' only when no known sender's datagram waits, a few at a
    // time.
    if (aheadHeld() <= 1 && (lst.waiting.load(std::memory_order_acquire) > 0 ||
                             lst.strangersWaiting.load(std::memory_order_acquire) > 0)) {
        if (lst.aheadAt > 0) {
            if (aheadHeld() == 1)
                lst.ahead[0] = lst.ahead[lst.aheadAt];
            lst.aheadEnd = aheadHeld();
            lst.aheadAt = 0;
        }
        dok::MutexLock lock(&lst.mutex);
        lst.aheadEnd += lst.turns.takeRound(lst.ahead + lst.aheadEnd, kTakenAtOnce - lst.aheadEnd);
        if (lst.aheadEnd < 2)
            lst.aheadEnd += lst.turns.takeRound(lst.ahead + lst.aheadEnd, 2 - lst.aheadEnd);
        for (int round = 0; round < 2 && lst.aheadEnd < kStrangersAtOnce && lst.turns.size() == 0; round++)
            lst.aheadEnd += lst.strangerTurns.takeRound(lst.ahead + lst.aheadEnd, kStrangersAtOnce - lst.aheadEnd);
        countTakenAhead();
        publishLocked();
    }
    udpClientMsg* msg = nullptr;
    if (aheadHeld() > 0) {
        msg = lst.ahead[lst.aheadAt];
        lst.ahead[lst.aheadAt++] = nullptr;
        countTakenAhead();
    }
    if (msg != nullptr) {
        char text[128];
        DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG3, "%s: Dequeue msg from (%s) size(%d) ", "udpDequeueClientMsg",
                      addressText(msg->address, text, sizeof text), msg->size);
    }
    return msg;
}

const struct sockaddr_storage* dok::nextDequeuedSender(void) {
    return aheadHeld() > 0 ? lst.ahead[lst.aheadAt]->address : nullptr;
}

int msgQueueIsEmpty(void) {
    return aheadHeld() == 0;
}

int udpSendDgram(int channel, const char* data, int size, struct sockaddr_storage* address) {
    static const char fname[] = "udpSendDgram";
    if (data == nullptr)
        return -1;
    int fd;
    bool connected;
    if (channel == UDP_THREAD_CHAN) {
        fd = udpChan.socket;
        connected = udpChan.state == CH_CONNECTED;
    } else {
        fd = chanSock_(channel);
        connected = address == nullptr;
    }
    char text[128];
    DOK_DEBUG_LOG(LC_TRACE | LC_COMM, LOG_DEBUG3, "%s: Sending message size=%d peer=%s chan=%d", fname, size,
                  addressText(address, text, sizeof text), channel);
    sigset_t set;
    sigset_t old;
    blockThreadSigs(0, &set, &old);
    ssize_t cc = -1;
    if (fd < 0) {
        errno = EBADF;
    } else if (connected) {
        cc = send(fd, data, (size_t)size, MSG_DONTWAIT);
    } else if (address == nullptr) {
        errno = EDESTADDRREQ;
    } else {
        cc = sendto(fd, data, (size_t)size, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(address),
                    (socklen_t)sockaddr_size(address));
    }
    int sendErrno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (cc != size) {
        kxerrno = KXE_MSG_FAILED;
        DOK_DEBUG_LOG(LC_TRACE | LC_COMM, LOG_DEBUG, "%s: Send errno (%d) socket(%d) size=%d peer=(%s) chan=%d",
                      fname, cc < 0 ? sendErrno : 0, fd, size, addressText(address, text, sizeof text), channel);
        // The caller reports the failure with its reason.
        errno = cc < 0 ? sendErrno : EMSGSIZE;
        return -1;
    }
    return 0;
}

int blockThreadSigs(int sig, sigset_t* set, sigset_t* old) {
    // The mask call of blockSigs_ is the calling thread's own on this system.
    return blockSigs_(sig, set, old);
}

void dok::freeUdpClientMsg(udpClientMsg* msg) {
    if (msg == nullptr)
        return;
    if (msg->pooled) {
        // The entry is the block's first member.
        givePooled(reinterpret_cast<PooledEntry*>(msg));
        return;
    }
    free(msg->data);
    free(msg->address);
    free(msg);
}

int dok::udpListenerError(void) {
    return lst.lastError;
}

long dok::udpListenerReceived(void) {
    return lst.received;
}

long dok::udpListenerDropped(void) {
    return lst.dropped;
}

long dok::udpQueueDropsOf(int code) {
    const size_t slot = code >= 1 && code <= DOK_MAX_REQ_CODE ? (size_t)code : 0;
    dok::MutexLock lock(&drops.mutex);
    return drops.byCode[slot];
}

namespace {

// A sender's address as text, without its port.
std::string senderText(const dok::SenderAddress& who) {
    char text[INET6_ADDRSTRLEN] = "?";
    inet_ntop(who.family, who.bytes, text, sizeof text);
    return text;
}

// The drops since the last report, by request code ("100:980 22:20") and by
// sender, the most first ("198.18.0.5:990 198.18.0.9:10", the senders past
// kDropSendersNamed summed as "others:<n>"); both cleared.
std::pair<std::string, std::string> takeDropBreakdown() {
    std::string codes;
    std::vector<std::pair<long, dok::SenderAddress>> senders;
    long others = 0;
    {
        dok::MutexLock lock(&drops.mutex);
        for (size_t code = 0; code <= DOK_MAX_REQ_CODE; code++)
            if (drops.sinceByCode[code] > 0)
                codes += (codes.empty() ? "" : " ") + std::to_string(code) + ":" +
                         std::to_string(drops.sinceByCode[code]);
        for (const auto& [who, n] : drops.sinceBySender)
            senders.emplace_back(n, who);
        others = drops.sinceOtherSenders;
        std::fill(std::begin(drops.sinceByCode), std::end(drops.sinceByCode), 0);
        drops.sinceBySender.clear();
        drops.sinceOtherSenders = 0;
    }
    std::sort(senders.begin(), senders.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::string bySender;
    for (size_t i = 0; i < senders.size(); i++) {
        if (i >= kDropSendersNamed) {
            others += senders[i].first;
            continue;
        }
        bySender += (bySender.empty() ? "" : " ") + senderText(senders[i].second) + ":" +
                    std::to_string(senders[i].first);
    }
    if (others > 0)
        bySender += (bySender.empty() ? "" : " ") + std::string("others:") + std::to_string(others);
    return {codes, bySender};
}

}  // namespace

void dok::logUdpQueueDrops(time_t now) {
    constexpr time_t kInterval = 60;
    if (lst.dropsLoggedAt == 0)
        lst.dropsLoggedAt = now;
    if (now - lst.dropsLoggedAt < kInterval)
        return;
    const long dropped = lst.dropped;
    const auto [codes, senders] = takeDropBreakdown();
    if (dropped > lst.droppedLogged)
        kx_syslog(LOG_WARNING,
                  "udpThread: %ld UDP messages dropped at the queue's limit of %d in the last %ld seconds; by request "
                  "code %s; by sender %s",
                  dropped - lst.droppedLogged, maxUdpQueueLength, (long)(now - lst.dropsLoggedAt), codes.c_str(),
                  senders.c_str());
    lst.droppedLogged = dropped;
    lst.dropsLoggedAt = now;
}

int dok::wantedUdpQueueLength(int hosts) {
    const char* text = dokParams[DP_QAL_DOK_UDP_QUEUE_LENGTH].value;
    if (text != nullptr && *text != '\0') {
        long n = 0;
        if (dok::parseNumber(std::string_view(text), n) && n > 0)
            return (int)std::min(n, kUdpQueueMost);
        kx_syslog(LOG_ERR,
                  "The value <%s> of QAL_DOK_UDP_QUEUE_LENGTH is not a positive number of datagrams; the UDP queue is "
                  "sized for the cluster's hosts",
                  dok::loggableText(text, 64).c_str());
    }
    // A cluster that admits joining hosts does not know how many ask at
    // once: it takes 4 datagrams a host of the largest cluster the default
    // receive buffer serves, which costs memory only while datagrams wait.
    const char* range = dok::dynamicHostAddrRange();
    if (range != nullptr && *range != '\0')
        return (int)std::min(kRcvBufDefaultMax / kRcvBufPerHost * 4, kUdpQueueMost);
    return (int)std::min(std::max((long)kUdpQueueDefault, (long)std::max(hosts, 0) * kUdpQueuePerHost), kUdpQueueMost);
}

int dok::sizeUdpQueue(int hosts) {
    const int wanted = wantedUdpQueueLength(hosts);
    // A record of its own for two senders a host (its daemon, and root or a
    // user beside it), of the hosts the queue is sized for.
    const size_t senders = 2 * (size_t)std::max(std::max(hosts, 0), wanted / kUdpQueuePerHost);
    {
        dok::MutexLock lock(&lst.mutex);
        maxUdpQueueLength = wanted;
        for (const dok::SenderAddress& address : lst.turns.keepSenders(senders))
            lst.knownBeyond.insert(address);
        lst.strangerTurns.keepSenders(senders);
        lst.membershipTurns.keepSenders(senders);
    }
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: The UDP queue holds at most %d datagrams for %d hosts", "sizeUdpQueue",
                  wanted, hosts);
    return wanted;
}

void dok::resetUdpListener(void) {
    dok::stopUdpReading();
    closeUdpChan();
    {
        dok::MutexLock lock(&lst.mutex);
        for (dok::SenderTurns* turns : {&lst.turns, &lst.strangerTurns, &lst.membershipTurns}) {
            for (udpClientMsg* msg = turns->takeAll(); msg != nullptr;) {
                udpClientMsg* next = msg->sameSender;
                dok::freeUdpClientMsg(msg);
                msg = next;
            }
        }
        for (; lst.aheadAt < lst.aheadEnd; lst.aheadAt++) {
            dok::freeUdpClientMsg(lst.ahead[lst.aheadAt]);
            lst.ahead[lst.aheadAt] = nullptr;
        }
        lst.aheadAt = lst.aheadEnd = 0;
        dok::freeUdpClientMsg(lst.nextMembership);
        lst.nextMembership = nullptr;
        lst.drained = nullptr;
        lst.drainedPending = false;
        countTakenAhead();
        publishLocked();
    }
    dok::forgetKnownSenders();
    lst.stop = false;
    lst.stopReading = false;
    lst.suspend = false;
    lst.lastError = 0;
    lst.received = 0;
    lst.dropped = 0;
    lst.droppedLogged = 0;
    lst.dropsLoggedAt = 0;
    lst.logtimer = 0;
    {
        dok::MutexLock lock(&drops.mutex);
        std::fill(std::begin(drops.byCode), std::end(drops.byCode), 0);
        std::fill(std::begin(drops.sinceByCode), std::end(drops.sinceByCode), 0);
        drops.sinceBySender.clear();
        drops.sinceOtherSenders = 0;
    }
    emptyPool();
}

void dok::closeUdpChanInChild(void) {
    int fd = udpChan.socket.exchange(-1);
    if (fd >= 0)
        close(fd);
    udpChan.state = CH_FREE;
    udpChan.ipv6 = 0;
}

void dok::setUdpMembershipCode(int code, bool membership) {
    if (code >= 0 && code < (int)membershipCodes.size())
        membershipCodes.set((size_t)code, membership);
}

const udpClientMsg* dok::udpPeekMembershipMsg(void) {
    if (lst.nextMembership == nullptr &&
        lst.membershipWaiting.load(std::memory_order_acquire) > 0) {
        dok::MutexLock lock(&lst.mutex);
        lst.nextMembership = lst.membershipTurns.take();
        countTakenAhead();
        publishLocked();
    }
    return lst.nextMembership;
}

udpClientMsg* dok::udpDequeueMembershipMsg(void) {
    dok::MutexLock lock(&lst.mutex);
    udpClientMsg* msg = lst.nextMembership != nullptr ? lst.nextMembership : lst.membershipTurns.take();
    lst.nextMembership = nullptr;
    countTakenAhead();
    publishLocked();
    return msg;
}

int dok::udpRequestCode(const udpClientMsg* msg) {
    return msg != nullptr ? datagramCode(msg->data, msg->size) : -1;
}

void dok::noteKnownSender(const struct sockaddr_storage* address) {
    if (address == nullptr || loopbackSender(address))
        return;
    const dok::SenderAddress key = dok::senderAddressOf(address);
    if (key.family != AF_INET && key.family != AF_INET6)
        return;
    dok::MutexLock lock(&lst.mutex);
    if (lst.turns.markKnown(key) || lst.knownBeyond.count(key) > 0)
        return;
    if (lst.knownBeyond.size() >= kKnownSendersMost)
        lst.knownBeyond.clear();
    lst.knownBeyond.insert(key);
}

void dok::requeueKnownSenders(void) {
    udpClientMsg* lost = nullptr;
    {
        dok::MutexLock lock(&lst.mutex);
        // Every stranger's datagram, in the order of their turns, chained
        // through udpClientMsg::sameSender, then each where it would go if
        // it arrived now: what is held stays within the bound.
        udpClientMsg* first = nullptr;
        udpClientMsg** last = &first;
        for (udpClientMsg* entry; (entry = lst.strangerTurns.take()) != nullptr; last = &entry->sameSender)
            *last = entry;
        while (first != nullptr) {
            udpClientMsg* entry = first;
            first = entry->sameSender;
            dok::SenderTurns::Place place;
            const bool known = knownPlaceLocked(entry, &place);
            entry->fromKnown = known ? 1 : 0;
            if (!(known ? lst.turns.add(entry, place) : lst.strangerTurns.add(entry))) {
                // No memory for the turns: lost as at its arrival.
                entry->sameSender = lost;
                lost = entry;
            }
        }
        publishLocked();
    }
    while (lost != nullptr) {
        udpClientMsg* next = lost->sameSender;
        dok::freeUdpClientMsg(lost);
        lost = next;
    }
}

bool dok::knownSender(const struct sockaddr_storage* address) {
    dok::MutexLock lock(&lst.mutex);
    return knownLocked(address);
}

void dok::forgetKnownSenders(void) {
    dok::MutexLock lock(&lst.mutex);
    lst.turns.forgetKnown();
    lst.knownBeyond.clear();
}

void dok::forgetKnownSender(const struct sockaddr_storage* address) {
    if (address == nullptr)
        return;
    const dok::SenderAddress key = dok::senderAddressOf(address);
    dok::MutexLock lock(&lst.mutex);
    lst.turns.forgetKnown(key);
    lst.knownBeyond.erase(key);
}

int dok::pumpUdpSocket(int fd) {
    // The main thread's own buffers, kept for the process's life.
    static ReceiveBatch* batch = nullptr;
    if (batch == nullptr) {
        batch = new ReceiveBatch;
        if (!batch->allocate(std::clamp(maxBufferSize, kMinRecvSize, kMaxDatagram))) {
            delete batch;
            batch = nullptr;
            errno = ENOMEM;
            return -1;
        }
    }
    int total = 0;
    while (total < kPumpMost) {
        const int n = receiveBatch(*batch, fd, MSG_DONTWAIT, false);
        if (n < 0)
            return total > 0 ? total : -1;
        total += n;
        if (n < dok::kUdpReceiveBatch) {
            runDrained();
            break;
        }
    }
    return total;
}
