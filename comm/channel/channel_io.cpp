// The readiness wait of the channel layer and the buffered transfer between
// sockets and queues (see channel_io.h). Every form waits with poll or epoll,
// so neither descriptor numbers nor channel numbers are limited by the size of
// a select set.
#include "comm/channel/channel_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/time/clock.h"
#include "comm/channel/channel_internal.h"
#include "comm/net/io.h"
#include "comm/wire/header.h"

namespace {

// Arrays of the poll and epoll forms, kept between waits and grown as the
// table and the caller's items need.
std::vector<struct pollfd> pollSet;
std::vector<int> pollIndex;  // channel number, or -1 - i for the caller's item i
std::vector<int> ownReadyList;
std::vector<struct epoll_event> epollEvents;

enum class Xfer { Nothing, Complete, Failed };

bool sendQueueEmpty(const chanEntry& e) {
    return e.sendQueue == nullptr || e.sendQueue->forw == e.sendQueue;
}

// The channels a wait watches: active ones with a socket that are stream,
// listening or service channels; a plain stream channel only while connecting
// or when it has queues. Unbuffered connections and datagram client channels
// are read and written directly by their users.
bool isWatched(const chanEntry& e) {
    if (e.state == CH_INACTIVE || e.socket < 0)
        return false;
    if (e.type == CH_TYPE_UDP && e.state != CH_LISTENING)
        return false;
    if (e.type == CH_TYPE_TCP && e.state != CH_CONNECTING && !dok::chanBuffered(e))
        return false;
    return true;
}

// The body room of a receive buffer starts at 64 KiB and doubles as the body
// arrives: a peer gets memory for what it sent, not for what it announced.
constexpr long kFirstBodyRoom = 64 * 1024;

// The bytes of a receive buffer that reads may fill, with pos of len bytes
// received: the header alone, then the header and a body room just above
// what has arrived, never beyond the message. Reads stop at the room, so the
// buffer holds exactly that much unless pos sits on a room boundary, where
// the room has been filled and must grow before the next read.
int recvRoom(int hdrLen, int pos, int len, bool* atBoundary) {
    *atBoundary = false;
    if (pos < hdrLen || len <= hdrLen)
        return hdrLen;
    long body = pos - hdrLen;
    long room = kFirstBodyRoom;
    while (room <= body)
        room *= 2;
    *atBoundary = body == 0 || body == room / 2;
    return (int)std::min<long>(len, hdrLen + room);
}

// The bytes a receive buffer holds now: the room of recvRoom, except on a
// room boundary, where the next room is not yet allocated.
long heldBy(const chanBuf* b, int hdrLen) {
    if (b->data == nullptr)
        return 0;
    bool atBoundary = false;
    int room = recvRoom(hdrLen, b->pos, b->len, &atBoundary);
    return atBoundary ? std::max(b->pos, hdrLen) : room;
}

// Whether the receive buffer b may grow to room bytes within the budget of
// all channels' receive buffers.
bool withinBudget(const chanBuf* b, int room, int hdrLen) {
    if (chanRecvBudget_ == 0)
        return true;
    unsigned long held = (unsigned long)room;
    for (int ch = 0; ch < chanIndex; ch++) {
        const chanBuf* q = chanTable_[ch].recvQueue;
        if (chanTable_[ch].socket < 0 || q == nullptr)
            continue;
        for (const chanBuf* o = q->forw; o != q; o = o->forw)
            held += o == b ? 0 : (unsigned long)heldBy(o, hdrLen);
    }
    return held <= chanRecvBudget_;
}

// One read toward the end of the message, into the room the buffer has for
// it (grown first when it is full). Nothing when the socket has no data now
// (or the odd end of file reported under a signal), Failed when the peer
// closed, the read failed or the room could not grow (out of memory, or
// beyond the channels' budget).
Xfer readOnce(chanEntry& e, chanBuf* b, int hdrLen) {
    bool grow = false;
    int room = recvRoom(hdrLen, b->pos, b->len, &grow);
    if (grow) {
        if (!withinBudget(b, room, hdrLen)) {
            e.chanerr = CHANERR_BUDGET;
            return Xfer::Failed;
        }
        char* grown = static_cast<char*>(realloc(b->data, (size_t)room));
        if (grown == nullptr) {
            e.chanerr = CHANERR_NOMEM;
            return Xfer::Failed;
        }
        b->data = grown;
    }
    errno = 0;
    ssize_t n = read(e.socket, b->data + b->pos, (size_t)(room - b->pos));
    if (n == 0 && errno == EINTR) {
        kx_syslog(LOG_ERR, "doread: Hmm... looks like read(2) has returned EOF when interrupted by a signal, please report");
        return Xfer::Nothing;
    }
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        e.chanerr = CHANERR_READ;
        return Xfer::Failed;
    }
    if (n < 0)
        return Xfer::Nothing;
    if (b->pos == 0)
        e.recvSince = (long)kx_time();
    b->pos += (int)n;
    return Xfer::Complete;
}

// Reads toward the message at the head of the receive queue: the header
// first, then at once the body it announces, whose buffer grows as its bytes
// arrive. Complete when the whole message is there.
Xfer doread(int ch) {
    chanEntry& e = chanTable_[ch];
    chanBuf* q = e.recvQueue;
    chanBuf* b = q->forw;
    if (b == q) {
        b = newBuf();
        if (b == nullptr) {
            e.chanerr = CHANERR_NOMEM;
            return Xfer::Failed;
        }
        enqueueTail_(b, q);
    }
    int hdrLen = getQalHeaderLen();
    if (b->len == 0) {
        b->data = static_cast<char*>(malloc((size_t)hdrLen));
        if (b->data == nullptr) {
            e.chanerr = CHANERR_NOMEM;
            return Xfer::Failed;
        }
        b->len = hdrLen;
        b->pos = 0;
    }
    if (b->pos == b->len)
        return Xfer::Complete;
    Xfer r = readOnce(e, b, hdrLen);
    if (r != Xfer::Complete)
        return r;
    if (b->len == hdrLen && b->pos == hdrLen) {
        NUVHeader hdr;
        XDR xdrs;
        xdrmem_create(&xdrs, b->data, (u_int)hdrLen, XDR_DECODE);
        bool ok = xdr_NUVHeader(&xdrs, &hdr);
        xdr_destroy(&xdrs);
        if (!ok) {
            e.chanerr = CHANERR_HEADER;
            return Xfer::Failed;
        }
        if (hdr.length != 0) {
            // The peer decides how long its message is; a length beyond what
            // this side accepts ends the connection instead.
            if (hdr.length > std::min(chanMaxRecvBody_, kChanMaxBody)) {
                kx_syslog(LOG_WARNING, "%s: channel %d announces a message body of %u bytes; closing it", "doread", ch,
                          hdr.length);
                e.chanerr = CHANERR_HEADER;
                return Xfer::Failed;
            }
            b->len = hdrLen + (int)hdr.length;
            if (readOnce(e, b, hdrLen) == Xfer::Failed)
                return Xfer::Failed;
        }
    }
    return b->pos == b->len ? Xfer::Complete : Xfer::Nothing;
}

}  // namespace

time_t chanRecvStarted_(int chfd) {
    if (!dok::chanInTable(chfd))
        return 0;
    const chanEntry& e = chanTable_[chfd];
    const chanBuf* q = e.recvQueue;
    if (e.socket < 0 || q == nullptr || q->forw == q)
        return 0;
    const chanBuf* b = q->forw;
    return b->pos > 0 && b->pos < b->len ? (time_t)e.recvSince : 0;
}

namespace {

// Writes what the socket accepts of the first queued message; a message
// written completely leaves the queue. Failed on a write error.
Xfer dowrite(int ch) {
    chanEntry& e = chanTable_[ch];
    chanBuf* q = e.sendQueue;
    chanBuf* b = q->forw;
    if (b == q)
        return Xfer::Nothing;
    ssize_t n = dok::writeNoSigpipe(e.socket, b->data + b->pos, (size_t)(b->len - b->pos));
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return Xfer::Nothing;
        e.chanerr = CHANERR_WRITE;
        return Xfer::Failed;
    }
    b->pos += (int)n;
    if (b->pos >= b->len) {
        dequeue_(b);
        free(b->data);
        free(b);
        return Xfer::Complete;
    }
    return Xfer::Nothing;
}

// The one wait of the select and poll forms: ppoll on the set, a null
// timeout waiting for ever. Descriptors above 1023 work in both forms.
int waitSockets(struct pollfd* fds, size_t n, const struct timespec* timeout) {
    return ppoll(n == 0 ? nullptr : fds, n, timeout, nullptr);
}

// ---- select form ----

struct SlotResult {
    bool r = false, w = false, e = false;
};

class SelectWait {
public:
    SelectWait(Masks* sockmask, Masks* chanmask) : sock_(sockmask), chan_(chanmask) {}

    int run(struct timeval* timeout, bool limitCallerToChannels);

private:
    int watchChannels();
    void watchCallerSockets(int maxSock, bool limitCallerToChannels, const fd_set& callerWrite);
    int collectResults();
    int serveChannels(int count);
    void reportSockets();

    int slot(int fd) {
        auto it = slotOf_.find(fd);
        if (it != slotOf_.end())
            return it->second;
        fds_.push_back({fd, 0, 0});
        slotOf_[fd] = (int)fds_.size() - 1;
        return (int)fds_.size() - 1;
    }
    SlotResult resultOf(int fd) const {
        auto it = slotOf_.find(fd);
        return it == slotOf_.end() ? SlotResult() : results_[it->second];
    }
    void clearSocketBits(int fd) {
        auto it = slotOf_.find(fd);
        if (it != slotOf_.end())
            results_[it->second] = SlotResult();
    }
    void mark(int ch, fd_set* set, int event) {
        if (ch < FD_SETSIZE)
            FD_SET(ch, set);
        chanTable_[ch].events |= event;
    }

    Masks* sock_;
    Masks* chan_;
    std::vector<struct pollfd> fds_;
    std::unordered_map<int, int> slotOf_;
    std::vector<SlotResult> results_;
};

// Adds every watched channel's socket to the poll set with the events the
// channel waits for; the highest socket is returned.
int SelectWait::watchChannels() {
    FD_ZERO(&sock_->wmask);
    FD_ZERO(&sock_->emask);
    int maxSock = -1;
    for (int ch = 0; ch < chanIndex; ch++) {
        chanEntry& e = chanTable_[ch];
        if (!isWatched(e))
            continue;
        if (dok::debugOn(LC_COMM))
            kx_syslog(LOG_DEBUG3, "chanSelect_: Considering channel %d handle %d state %d type %d", ch, e.socket,
                      e.state, e.type);
        if (e.state == CH_FREE) {
            kx_syslog(LOG_ERR, "%s: channel %d has socket %d but in %s state!", "chanSelect_", ch, e.socket,
                      "CH_FREE");
            continue;
        }
        int s = slot(e.socket);
        if (e.state == CH_CONNECTING) {
            fds_[s].events |= POLLOUT;
        } else {
            if (dok::debugOn(LC_COMM))
                kx_syslog(LOG_DEBUG3, "chanSelect_: Adding channel %d handle %d ", ch, e.socket);
            fds_[s].events |= POLLIN;
            if (e.type != CH_TYPE_UDP)
                fds_[s].events |= POLLPRI;
            if (!sendQueueEmpty(e))
                fds_[s].events |= POLLOUT;
        }
        maxSock = std::max(maxSock, e.socket);
    }
    return maxSock;
}

// Adds the caller's own sockets of its read set, and of its write set for
// room to write (only those up to the highest channel socket in the second
// form).
void SelectWait::watchCallerSockets(int maxSock, bool limitCallerToChannels, const fd_set& callerWrite) {
    int callerLimit = limitCallerToChannels ? std::min(maxSock + 1, (int)FD_SETSIZE) : (int)FD_SETSIZE;
    for (int fd = 0; fd < callerLimit; fd++) {
        if (FD_ISSET(fd, &sock_->rmask))
            fds_[slot(fd)].events |= POLLIN;
        if (FD_ISSET(fd, &callerWrite))
            fds_[slot(fd)].events |= POLLOUT;
    }
}

// What select would have reported, set by set; the number of bits.
int SelectWait::collectResults() {
    int count = 0;
    results_.assign(fds_.size(), SlotResult());
    for (size_t i = 0; i < fds_.size(); i++) {
        short ev = fds_[i].events, rev = fds_[i].revents;
        SlotResult& r = results_[i];
        r.r = (ev & POLLIN) && (rev & (POLLIN | POLLHUP | POLLERR));
        r.w = (ev & POLLOUT) && (rev & (POLLOUT | POLLERR));
        r.e = (ev & POLLPRI) && (rev & POLLPRI);
        count += r.r + r.w + r.e;
    }
    return count;
}

// Moves data of buffered channels, finishes connections and marks the
// channels' sets; the count drops for readiness that yielded nothing.
int SelectWait::serveChannels(int count) {
    FD_ZERO(&chan_->rmask);
    FD_ZERO(&chan_->wmask);
    FD_ZERO(&chan_->emask);
    for (int ch = 0; ch < chanIndex; ch++) {
        chanEntry& e = chanTable_[ch];
        if (e.socket < 0)
            continue;
        e.events = 0;
        SlotResult res = resultOf(e.socket);
        bool connecting = e.state == CH_CONNECTING;
        if (res.e) {
            mark(ch, &chan_->emask, CHAN_FAILED);
        } else if (!dok::chanBuffered(e) && !connecting) {
            if (res.r)
                mark(ch, &chan_->rmask, CHAN_READABLE);
            if (res.w)
                mark(ch, &chan_->wmask, CHAN_WRITABLE);
        } else if (connecting && res.w) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(e.socket, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
                count--;
                continue;
            }
            if (err != 0) {
                mark(ch, &chan_->emask, CHAN_FAILED);
                continue;
            }
            e.state = CH_CONNECTED;
            if (!dok::chanMakeQueues(e)) {
                e.chanerr = CHANERR_NOMEM;
                mark(ch, &chan_->emask, CHAN_FAILED);
            } else {
                mark(ch, &chan_->wmask, CHAN_WRITABLE);
            }
            clearSocketBits(e.socket);
        } else if (connecting) {
            clearSocketBits(e.socket);
        } else if (e.state == CH_CONNECTED) {
            Xfer got = Xfer::Nothing;
            if (res.r) {
                got = doread(ch);
                if (got == Xfer::Complete)
                    mark(ch, &chan_->rmask, CHAN_READABLE);
                else if (got == Xfer::Failed)
                    mark(ch, &chan_->emask, CHAN_FAILED);
                else
                    count--;
            }
            // After a failed read the channel is done for; its reason stays.
            if (got != Xfer::Failed && !sendQueueEmpty(e) && res.w && dowrite(ch) == Xfer::Failed)
                mark(ch, &chan_->emask, CHAN_FAILED);
            mark(ch, &chan_->wmask, CHAN_WRITABLE);
            clearSocketBits(e.socket);
        }
    }
    return count;
}

// The socket sets as select leaves them (sockets below FD_SETSIZE only).
void SelectWait::reportSockets() {
    FD_ZERO(&sock_->rmask);
    for (size_t i = 0; i < fds_.size(); i++) {
        int fd = fds_[i].fd;
        if (fd >= FD_SETSIZE)
            continue;
        if (results_[i].r)
            FD_SET(fd, &sock_->rmask);
        if (results_[i].w)
            FD_SET(fd, &sock_->wmask);
        if (results_[i].e)
            FD_SET(fd, &sock_->emask);
    }
}

int SelectWait::run(struct timeval* timeout, bool limitCallerToChannels) {
    const fd_set callerWrite = sock_->wmask;
    watchCallerSockets(watchChannels(), limitCallerToChannels, callerWrite);
    struct timespec ts;
    struct timespec* tsp = nullptr;
    if (timeout != nullptr) {
        ts.tv_sec = timeout->tv_sec;
        ts.tv_nsec = (long)timeout->tv_usec * 1000;
        tsp = &ts;
    }
    int rc = waitSockets(fds_.data(), fds_.size(), tsp);
    if (rc == 0)
        FD_ZERO(&sock_->rmask);
    if (rc <= 0)
        return rc;
    int count = serveChannels(collectResults());
    reportSockets();
    return count;
}

// ---- poll and epoll forms ----

// Applies one channel's returned events, as the poll and epoll forms share
// them. Channels with a complete message or a failure go on the ready list.
void serveChannel(int ch, bool hup, bool in, bool out, int& count, int* readyList, int& ready, bool epollForm) {
    chanEntry& e = chanTable_[ch];
    auto addReady = [&]() {
        if (readyList != nullptr)
            readyList[ready] = ch;
        ready++;
    };
    if (hup) {
        e.events = CHAN_FAILED;
        addReady();
        return;
    }
    bool connecting = e.state == CH_CONNECTING;
    if (!dok::chanBuffered(e) && !connecting) {
        if (in) {
            e.events |= CHAN_READABLE;
            addReady();
        }
        if (out)
            e.events |= CHAN_WRITABLE;
        return;
    }
    if (connecting) {
        if (out) {
            e.state = CH_CONNECTED;
            if (!dok::chanMakeQueues(e)) {
                e.chanerr = CHANERR_NOMEM;
                e.events = CHAN_FAILED;
                addReady();
            } else if (epollForm) {
                epoll_mod(e.socket, ch, CHAN_READABLE | CHAN_WRITABLE);
            }
        }
    } else if (e.state == CH_CONNECTED) {
        bool listed = false;
        if (in) {
            Xfer got = doread(ch);
            if (got == Xfer::Complete)
                e.events |= CHAN_READABLE;
            else if (got == Xfer::Failed)
                e.events = CHAN_FAILED;
            if (e.events & (CHAN_READABLE | CHAN_FAILED)) {
                addReady();
                listed = true;
            } else {
                count--;
            }
        }
        if (!(e.events & CHAN_FAILED) && !sendQueueEmpty(e) && out) {
            if (dowrite(ch) == Xfer::Failed) {
                e.events = CHAN_FAILED;
                // The caller finds failures through the ready list.
                if (!listed)
                    addReady();
            } else if (sendQueueEmpty(e)) {
                epoll_mod(e.socket, ch, CHAN_READABLE);
            }
        }
    }
    e.events |= CHAN_WRITABLE;
}

int pollForm(struct pollfd* items, int nitems, chanEntry** table, int* nready, int* readyList,
             struct timeval* timeout) {
    size_t need = (size_t)std::max(nitems, 0) + (size_t)chanIndex;
    pollSet.assign(std::max(need, (size_t)1), pollfd{});
    pollIndex.assign(pollSet.size(), 0);
    size_t n = 0;
    for (int i = 0; i < nitems; i++) {
        items[i].revents = 0;
        if (items[i].fd < 0)
            continue;
        pollSet[n] = {items[i].fd, items[i].events, 0};
        pollIndex[n++] = -1 - i;
    }
    for (int ch = 0; ch < chanIndex; ch++) {
        chanEntry& e = chanTable_[ch];
        e.events = 0;
        if (!isWatched(e) || e.state == CH_FREE)
            continue;
        short ev = POLLOUT;
        if (e.state != CH_CONNECTING)
            ev = POLLIN | (sendQueueEmpty(e) ? 0 : POLLOUT);
        pollSet[n] = {e.socket, ev, 0};
        pollIndex[n++] = ch;
    }
    *nready = 0;
    *table = chanTable_;
    if (n == 0)
        return 0;
    // This form waits whole seconds of the timeout.
    struct timespec ts = {timeout != nullptr ? timeout->tv_sec : 0, 0};
    int rc = waitSockets(pollSet.data(), n, timeout != nullptr ? &ts : nullptr);
    if (rc <= 0)
        return rc;
    int count = rc, ready = 0;
    for (size_t z = 0; z < n; z++) {
        int idx = pollIndex[z];
        short rev = pollSet[z].revents;
        if (idx < 0) {
            items[-1 - idx].revents = rev;
            continue;
        }
        if (chanTable_[idx].socket < 0)
            continue;
        if (!(rev & POLLHUP) && rev != 0 && dok::debugOn(LC_COMM))
            kx_syslog(LOG_DEBUG, "%s: max %d nready %d chan %d z %d revents %d", "chanPoll2_()", chanMaxSize_, count,
                      idx, (int)z, rev);
        serveChannel(idx, rev & POLLHUP, rev & POLLIN, rev & POLLOUT, count, readyList, ready, false);
    }
    *nready = ready;
    return count;
}

}  // namespace

void dok::chanFreeWaitArrays(void) {
    std::vector<struct pollfd>().swap(pollSet);
    std::vector<int>().swap(pollIndex);
    std::vector<int>().swap(ownReadyList);
    std::vector<struct epoll_event>().swap(epollEvents);
}

int chanSelect_(struct Masks* sockmask, struct Masks* chanmask, struct timeval* timeout) {
    return SelectWait(sockmask, chanmask).run(timeout, false);
}

int chanSelect2_(struct Masks* sockmask, struct Masks* chanmask, struct timeval* timeout) {
    return SelectWait(sockmask, chanmask).run(timeout, true);
}

int chanEPoll_(struct pollfd* items, int nitems, chanEntry** table, int* nready, int* readyList,
               struct timeval* timeout) {
    if (chanEPollFd_ < 0)
        return -1;
    for (int i = 0; i < nitems; i++) {
        items[i].revents = 0;
        if (items[i].fd >= 0 && epoll_add_(items[i].fd, -1 - i, EPOLLIN) < 0)
            kx_syslog(LOG_ERR, "%s: %s() failed.", "chanEPoll_", "epoll_add_");
    }
    for (int ch = 0; ch < chanIndex; ch++)
        chanTable_[ch].events = 0;
    epollEvents.assign((size_t)std::max(chanMaxSize_, 1), epoll_event{});
    int ms = timeout != nullptr ? (int)(timeout->tv_sec * 1000 + timeout->tv_usec / 1000) : -1;
    int rc = epoll_wait(chanEPollFd_, epollEvents.data(), (int)epollEvents.size(), ms);
    if (rc < 0 && errno != EINTR)
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "chanEPoll_", "epoll_wait");
    int count = rc, ready = 0;
    for (int k = 0; k < rc; k++) {
        int data = epollEvents[k].data.fd;
        uint32_t rev = epollEvents[k].events;
        if (data < 0) {
            int i = -1 - data;
            if (i < nitems && (rev & EPOLLIN))
                items[i].revents = POLLIN;
            continue;
        }
        if (data >= chanIndex)
            continue;
        chanEntry& e = chanTable_[data];
        if (e.state == CH_INACTIVE || e.socket < 0)
            continue;
        serveChannel(data, rev & EPOLLHUP, rev & EPOLLIN, rev & EPOLLOUT, count, readyList, ready, true);
    }
    *table = chanTable_;
    *nready = ready;
    for (int i = 0; i < nitems; i++)
        if (items[i].fd >= 0 && epoll_del(items[i].fd, -1 - i) < 0)
            kx_syslog(LOG_ERR, "%s: %s() failed.", "chanEPoll_", "epoll_del");
    return rc < 0 ? -1 : count;
}

int chanPoll2_(struct pollfd* items, int nitems, chanEntry** table, int* nready, int* readyList,
               struct timeval* timeout) {
    if (chanUseEPoll_)
        return chanEPoll_(items, nitems, table, nready, readyList, timeout);
    return pollForm(items, nitems, table, nready, readyList, timeout);
}

int chanPoll_(struct pollfd* items, int nitems, chanEntry** table, struct timeval* timeout) {
    if (ownReadyList.size() < (size_t)std::max(chanMaxSize_, 1)) {
        try {
            ownReadyList.resize((size_t)std::max(chanMaxSize_, 1));
        } catch (const std::bad_alloc&) {
            kxerrno = KXE_ALLOC_FAILED;
            return -1;
        }
    }
    int nready = 0;
    return chanPoll2_(items, nitems, table, &nready, ownReadyList.data(), timeout);
}
