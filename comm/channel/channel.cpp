// The channel table, message buffers and queues, and epoll registration (see
// channel.h).
#include "comm/channel/channel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/daemon_util.h"
#include "base/errors.h"
#include "base/seams.h"
#include "base/log.h"
#include "comm/channel/channel_internal.h"
#include "comm/channel/socket.h"


// Keeps the process's sockets in a table indexed by channel number, together with their message
// queues and their registration in an optional epoll set. chanInit_ must run first; findFreeChan
// then picks an entry, the enqueue calls append to its send queue and ask for writability,
// chanDequeue_ takes messages from its receive queue, and chanClose_ releases everything the entry
// holds. Scans for channels stop at chanIndex, while chanMaxSize_ is the length of both the table
// and the accepted-descriptor map. A queue is a circular list around a header node that carries no
// message.
void (*kxChanResetHook)(void) = nullptr;
int chanIndex = 0;
int cherrno = 0;
unsigned chanMaxRecvBody_ = 8u * 1024 * 1024;
unsigned long chanRecvBudget_ = 0;

chanEntry* chanTable_ = nullptr;
int chanMaxSize_ = 0;
int* chanAcceptedMap_ = nullptr;
int chanAcceptedFlag_ = 0;
int chanUseEPoll_ = 0;
int chanEPollFd_ = -1;

namespace {

constexpr int kDefaultTableSize = 256;
constexpr int kMaxTableSize = 65535;

// Cleared only once both arrays exist, so a failed chanInit_ can be tried again; chanCleanup_ sets
// it back.
bool initPending = true;

long descriptorLimit() {
    long n = sysconf(_SC_OPEN_MAX);
    return n < 0 ? kDefaultTableSize : n;
}

// Frees every node whether stashed or not, then the header, and nulls the caller's pointer through
// the reference. The next link is read before its node is freed.
void freeQueue(chanBuf*& queue) {
    if (queue == nullptr)
        return;
    chanBuf* b = queue->forw;
    while (b != queue) {
        chanBuf* next = b->forw;
        free(b->data);
        free(b);
        b = next;
    }
    free(queue);
    queue = nullptr;
}

// The walk starts after the header and ends on returning to it, so an empty queue logs zeros. For
// a receive queue the "totalSent" figure is the bytes received so far, because pos has that
// meaning there.
void logQueue(int level, const char* label, const chanBuf* queue) {
    long total = 0, sent = 0;
    int num = 0;
    for (const chanBuf* b = queue->forw; b != queue; b = b->forw) {
        total += b->len;
        sent += b->pos;
        num++;
    }
    kx_syslog(level, "\t%s: totalLen <%d>, totalSent <%d>, totalLeft <%d>, totalNum <%d>", label, (int)total,
              (int)sent, (int)(total - sent), num);
}

// With a null fn nothing is logged, which leaves errno as epoll_ctl set it for callers that treat
// some errors as harmless.
int epollCtl(const char* fn, int op, int fd, int data, int mask) {
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = (uint32_t)mask;
    // The data field is a union, so clearing all 64 bits first keeps the half not covered by fd at
    // zero.
    ev.data.u64 = 0;
    ev.data.fd = data;
    int rc = epoll_ctl(chanEPollFd_, op, fd, &ev);
    if (rc < 0 && fn != nullptr)
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fn, "epoll_ctl");
    return rc;
}

}  // namespace

// A null address yields a literal and leaves buf untouched, so callers must use the returned
// pointer rather than buf.
const char* dok::chanIPv4Text(const struct sockaddr_in* addr, char* buf, size_t size, bool withPort) {
    if (addr == nullptr)
        return "";
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr->sin_addr, ip, sizeof ip);
    if (withPort)
        snprintf(buf, size, "%s:%d", ip, ntohs(addr->sin_port));
    else
        snprintf(buf, size, "%s", ip);
    return buf;
}

// Queues already present are kept with their messages, so a repeated call is harmless. If only one
// can be made it stays on the entry until chanFreeQueues.
bool dok::chanMakeQueues(chanEntry& e) {
    if (e.sendQueue == nullptr)
        e.sendQueue = newBuf();
    if (e.recvQueue == nullptr)
        e.recvQueue = newBuf();
    return e.sendQueue != nullptr && e.recvQueue != nullptr;
}

void dok::chanFreeQueues(chanEntry& e) {
    freeQueue(e.sendQueue);
    freeQueue(e.recvQueue);
}

int chanInit_(void) {
    if (!initPending)
        return 0;
    long size = descriptorLimit();
    if (size > kMaxTableSize)
        size = kMaxTableSize;
    // Both arrays stay in locals until both allocations succeed, so a failure leaves the globals
    // unchanged.
    chanEntry* table = static_cast<chanEntry*>(calloc((size_t)size, sizeof(chanEntry)));
    int* map = static_cast<int*>(malloc((size_t)size * sizeof(int)));
    if (table == nullptr || map == nullptr) {
        free(table);
        free(map);
        return -1;
    }
    for (long i = 0; i < size; i++) {
        // Zero is a valid descriptor, so zeroed memory alone would not mark an entry or a map slot
        // as unused.
        table[i].socket = -1;
        map[i] = -1;
    }
    initPending = false;
    chanTable_ = table;
    chanAcceptedMap_ = map;
    chanMaxSize_ = (int)size;
    chanIndex = 0;
    return 0;
}

// Either array may move, so chanEntry pointers and references obtained earlier, including through
// chanData_, must not be used after a call that grew the table.
int chanRealloc_(void) {
    long want = descriptorLimit();
    if (want > INT_MAX)
        want = INT_MAX;
    if (want <= chanMaxSize_)
        return 0;
    chanEntry* table = static_cast<chanEntry*>(realloc(chanTable_, (size_t)want * sizeof(chanEntry)));
    if (table == nullptr)
        return -1;
    // Stored at once, because realloc may already have freed the old block even if growing the map
    // then fails.
    chanTable_ = table;
    int* map = static_cast<int*>(realloc(chanAcceptedMap_, (size_t)want * sizeof(int)));
    if (map == nullptr)
        return -1;  // the table grew but keeps its old size until the map can
    chanAcceptedMap_ = map;
    // Only the new tail is initialised: growing from 1024 to 4096 sets up entries 1024 to 4095 and
    // leaves open channels alone.
    for (long i = chanMaxSize_; i < want; i++) {
        memset(&table[i], 0, sizeof table[i]);
        table[i].socket = -1;
        map[i] = -1;
    }
    chanMaxSize_ = (int)want;
    return 0;
}

int chanCleanup_(void) {
    // Closing has to come before the frees, since it walks the table and the accepted map.
    chanCloseAll_();
    free(chanTable_);
    free(chanAcceptedMap_);
    chanTable_ = nullptr;
    chanAcceptedMap_ = nullptr;
    dok::chanFreeWaitArrays();
    chanMaxSize_ = 0;
    chanIndex = 0;
    initPending = true;
    return 0;
}

// Returns the lowest entry without a socket, extending chanIndex by one if there is none below it.
// The entry is not reserved: until the caller stores a socket in it, the next call can return the
// same number.
int findFreeChan(void) {
    int ch = chanIndex;
    for (int i = 0; i < chanIndex; i++) {
        if (chanTable_[i].socket == -1) {
            ch = i;
            break;
        }
    }
    if (ch == chanIndex)
        chanIndex++;
    // With a full table of 256, ch is 256 and chanIndex has just become 257; it is set back to 256
    // so that scans never run past the table.
    if (ch >= chanMaxSize_) {
        chanIndex = chanMaxSize_;
        return -1;
    }
    chanEntry& e = chanTable_[ch];
    // Fields left by an earlier channel are reset here, but type, prestate and flags are not among
    // them.
    e.socket = -1;
    e.state = CH_FREE;
    e.sendQueue = nullptr;
    e.recvQueue = nullptr;
    e.chanerr = 0;
    e.events = 0;
    e.recvSince = 0;
    return ch;
}

int chanClose_(int chfd) {
    if (!dok::chanInTable(chfd)) {
        kxerrno = KXE_INTERNAL;
        return -1;
    }
    chanEntry& e = chanTable_[chfd];
    if (e.socket < 0) {
        cherrno = CHANE_NOTOPEN;
        return -1;
    }
    // The map is searched by value for this descriptor. The slot is cleared because the system may
    // soon give the same number to another socket.
    if (chanAcceptedFlag_) {
        for (int i = 0; i < chanMaxSize_; i++) {
            if (chanAcceptedMap_[i] == e.socket) {
                chanAcceptedMap_[i] = -1;
                break;
            }
        }
    }
    // The descriptor must leave the epoll set while still open, as epoll_ctl refuses a closed one.
    epoll_del(e.socket, chfd);
    close(e.socket);
    dok::chanFreeQueues(e);
    e.state = CH_FREE;
    e.socket = -1;
    e.events = 0;
    return 0;
}

int chanClose2_(int* chfd) {
    if (chfd == nullptr)
        return -1;
    if (*chfd == -1)
        return 0;
    // A failed close leaves the caller's variable as it was.
    if (chanClose_(*chfd) < 0)
        return -1;
    *chfd = -1;
    return 0;
}

void chanCloseAll_(void) {
    // Closing does not lower chanIndex, so the loop bound holds throughout.
    for (int i = 0; i < chanIndex; i++)
        if (chanTable_[i].state != CH_FREE)
            chanClose_(i);
    if (kxChanResetHook != nullptr)
        kxChanResetHook();
}

// Unlike chanCloseAll_, this does not run the reset hook.
int chanCloseAllBut_(int chfd) {
    for (int i = 0; i < chanIndex; i++)
        if (i != chfd && chanTable_[i].state != CH_FREE)
            chanClose_(i);
    return chanIndex;
}

void chanInactivate_(int chfd) {
    // The test for CH_INACTIVE matters: a second call would otherwise save CH_INACTIVE as prestate
    // and lose the state to restore.
    if (!dok::chanInTable(chfd) || chanTable_[chfd].state == CH_INACTIVE)
        return;
    chanEntry& e = chanTable_[chfd];
    e.prestate = e.state;
    e.state = CH_INACTIVE;
    epoll_del(e.socket, chfd);
}

void chanActivate_(int chfd) {
    if (!dok::chanInTable(chfd) || chanTable_[chfd].state != CH_INACTIVE)
        return;
    chanEntry& e = chanTable_[chfd];
    e.state = e.prestate;
    // Registration starts again with readability only; the enqueue calls add writability when they
    // queue a message.
    epoll_add_(e.socket, chfd, CHAN_READABLE);
}

int chanSock_(int chfd) {
    if (!dok::chanInTable(chfd)) {
        kxerrno = KXE_BAD_CHANNEL;
        return -1;
    }
    // For a free entry this is -1 as well, but kxerrno is not set.
    return chanTable_[chfd].socket;
}

int chanSetMode_(int chfd, int mode) {
    if (!dok::chanInTable(chfd) || chanTable_[chfd].state == CH_FREE || chanTable_[chfd].socket < 0) {
        kxerrno = KXE_BAD_CHANNEL;
        return -1;
    }
    chanEntry& e = chanTable_[chfd];
    // The bits are handled one after another, so mode 3 creates the queues and still leaves the
    // socket blocking.
    if (mode & CHAN_MODE_NONBLOCK) {
        if (io_nonblock_(e.socket) < 0) {
            kxerrno = KXE_SOCKET_FAILED;
            return -1;
        }
        if (!dok::chanMakeQueues(e)) {
            kxerrno = KXE_NO_MEMORY;
            return -1;
        }
    }
    if ((mode & CHAN_MODE_BLOCK) && io_block_(e.socket) < 0) {
        kxerrno = KXE_SOCKET_FAILED;
        return -1;
    }
    if (mode & CHAN_MODE_NODELAY) {
        int on = 1;
        // The result is ignored, so a socket that does not know this option does not make the call
        // fail.
        setsockopt(e.socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return 0;
}

int chanData_(chanEntry** table) {
    if (chanTable_ == nullptr)
        return -1;
    *table = chanTable_;
    return 0;
}

int chanIndex_(void) { return chanIndex; }

int getChanMaxSize_(void) { return chanMaxSize_; }

void printChanData(const char* text, int level, int chfd) {
    if (chfd == -1 || !dok::chanInTable(chfd))
        return;
    const chanEntry& e = chanTable_[chfd];
    kx_syslog(level, "%s: channel id: <%d>, socket <%d>, type <%d>, state <%d>, prestate <%d>, chanerr<%d>.", text,
              chfd, e.socket, e.type, e.state, e.prestate, e.chanerr);
    if (e.sendQueue != nullptr)
        logQueue(level, "send", e.sendQueue);
    if (e.recvQueue != nullptr)
        logQueue(level, "recv", e.recvQueue);
}

chanBuf* newBuf(void) {
    chanBuf* b = static_cast<chanBuf*>(calloc(1, sizeof(chanBuf)));
    if (b == nullptr)
        return nullptr;
    // Pointing at itself is what makes a header an empty queue, and lets the link functions work
    // without null checks.
    b->forw = b;
    b->back = b;
    return b;
}

int chanAllocBuf_(chanBuf** buf, int size) {
    if (buf == nullptr || size < 0)
        return -1;
    chanBuf* b = newBuf();
    if (b == nullptr)
        return -1;
    // Size 0 still allocates one byte, so null data can only mean that memory ran out.
    b->data = static_cast<char*>(calloc(1, size > 0 ? (size_t)size : 1));
    if (b->data == nullptr) {
        free(b);
        return -1;
    }
    *buf = b;
    return 0;
}

int chanFreeBuf_(chanBuf* buf) {
    if (buf == nullptr || buf->stashed)
        return 0;
    free(buf->data);
    free(buf);
    return 0;
}

int chanFreeStashedBuf_(chanBuf* buf) {
    if (buf == nullptr)
        return -1;
    // The mark has to be cleared first, or chanFreeBuf_ would return without freeing anything.
    buf->stashed = 0;
    return chanFreeBuf_(buf);
}

// The header's back link is the tail, so no walk is needed. In an empty queue that link is the
// header itself, and the same four assignments give a one-element ring.
void enqueueTail_(chanBuf* buf, chanBuf* queue) {
    buf->back = queue->back;
    buf->forw = queue;
    queue->back->forw = buf;
    queue->back = buf;
}

void dequeue_(chanBuf* buf) {
    buf->back->forw = buf->forw;
    buf->forw->back = buf->back;
}

int chanQueueOk_(int chfd) {
    if (!dok::chanInTable(chfd)) {
        cherrno = CHANE_BADCHAN;
        return -1;
    }
    const chanEntry& e = chanTable_[chfd];
    // Queueing on a channel without queues (a service channel or an unbuffered
    // connection) is refused rather than followed through a null queue.
    if (e.socket < 0 || e.state == CH_CONNECTING || !dok::chanBuffered(e)) {
        cherrno = CHANE_BADCHSTATE;
        return -1;
    }
    return 0;
}

// Once the buffer is linked the call succeeds, whatever epoll_mod returns, so ownership passes in
// that case too.
int chanEnqueue_(int chfd, chanBuf* buf) {
    if (chanQueueOk_(chfd) < 0)
        return -1;
    chanEntry& e = chanTable_[chfd];
    enqueueTail_(buf, e.sendQueue);
    epoll_mod(e.socket, chfd, CHAN_READABLE | CHAN_WRITABLE);
    return 0;
}

// Joins small messages into one buffer. With 100 bytes queued last and 40 in buf, the data grows
// to 141 bytes, the new bytes land at offset 100 and len becomes 140. The last buffer's pos is
// unchanged, so a partly sent one continues where it was. After success the caller must not touch
// buf, which may already be freed.
int chanEnqueue2_(int chfd, chanBuf* buf) {
    if (chanQueueOk_(chfd) < 0)
        return -1;
    chanEntry& e = chanTable_[chfd];
    if (e.sendQueue->forw == e.sendQueue) {
        enqueueTail_(buf, e.sendQueue);
        epoll_mod(e.socket, chfd, CHAN_READABLE | CHAN_WRITABLE);
        return 0;
    }
    epoll_mod(e.socket, chfd, CHAN_READABLE | CHAN_WRITABLE);
    chanBuf* last = e.sendQueue->back;
    // Written as a subtraction so that the check itself cannot overflow int.
    if (buf->len < 0 || last->len > INT_MAX - buf->len) {
        cherrno = CHANE_NOMEM;
        return -1;
    }
    char* grown = static_cast<char*>(realloc(last->data, (size_t)last->len + (size_t)buf->len + 1));
    // A failed realloc leaves the old block valid, so the queued message is intact and buf still
    // belongs to the caller.
    if (grown == nullptr) {
        cherrno = CHANE_NOMEM;
        return -1;
    }
    if (buf->len > 0)
        memcpy(grown + last->len, buf->data, (size_t)buf->len);
    last->data = grown;
    last->len += buf->len;
    free(buf->data);
    free(buf);
    return 0;
}

int chanDequeue_(int chfd, chanBuf** buf) {
    if (chanQueueOk_(chfd) < 0)
        return -1;
    chanBuf* queue = chanTable_[chfd].recvQueue;
    // A header linked to itself means there is no message; without this test the header itself
    // would be handed out.
    if (queue->forw == queue) {
        cherrno = CHANE_QEMPTY;
        return -1;
    }
    chanBuf* first = queue->forw;
    dequeue_(first);
    *buf = first;
    return 0;
}

// Registers with an empty mask, so only errors and hang-ups are reported until epoll_mod asks for
// more. A descriptor already in the set counts as success.
int epoll_add(int fd, int chfd) {
    if (!chanUseEPoll_)
        return 0;
    if (epollCtl(nullptr, EPOLL_CTL_ADD, fd, chfd, 0) < 0 && errno != EEXIST) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "epoll_add", "epoll_ctl");
        return -1;
    }
    return 0;
}

// Here the mask applies at once, and a descriptor already registered is a logged failure, unlike
// in epoll_add.
int epoll_add_(int fd, int data, int mask) {
    if (!chanUseEPoll_)
        return 0;
    return epollCtl("epoll_add_", EPOLL_CTL_ADD, fd, data, mask) < 0 ? -1 : 0;
}

int epoll_mod(int fd, int chfd, int mask) {
    if (!chanUseEPoll_)
        return 0;
    if (epollCtl(nullptr, EPOLL_CTL_MOD, fd, chfd, mask) == 0)
        return 0;
    // A descriptor not yet in the set is added with the same mask, so callers need not know
    // whether it was registered before.
    if (errno == ENOENT && epollCtl(nullptr, EPOLL_CTL_ADD, fd, chfd, mask) == 0)
        return 0;
    kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "epoll_mod", "epoll_ctl");
    return -1;
}

int epoll_del(int fd, int chfd) {
    if (!chanUseEPoll_)
        return 0;
    return epollCtl("epoll_del", EPOLL_CTL_DEL, fd, chfd, 0) < 0 ? -1 : 0;
}

void setUseEPoll(int flag) {
    chanUseEPoll_ = flag;
    if (flag == 0)
        return;
    // Switching on again starts with an empty set; descriptors registered in the previous one are
    // not carried over.
    closeEPollSocket();
    // The kernel rejects a size that is not positive, and chanMaxSize_ is 0 until chanInit_ has
    // run.
    chanEPollFd_ = epoll_create(chanMaxSize_);
    if (chanEPollFd_ < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "setUseEPoll", "epoll_create");
        chanEPollFd_ = -1;
        return;
    }
    // Programs the daemon starts must not inherit its wait set.
    fcntl(chanEPollFd_, F_SETFD, FD_CLOEXEC);
}

void closeEPollSocket(void) {
    if (chanEPollFd_ >= 0)
        close(chanEPollFd_);
    // Resetting to -1 makes a repeated call harmless and keeps a reused descriptor number from
    // being closed by mistake.
    chanEPollFd_ = -1;
}
