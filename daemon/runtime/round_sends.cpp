// The master's rounds to its hosts, queued while the socket is full (see
// round_sends.h).
#include "daemon/runtime/round_sends.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <list>
#include <poll.h>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/seams.h"
#include "comm/net/sockaddr.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/reply_room.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/sender_shares.h"

namespace {

// The most a setting may ask the queue to hold.
constexpr long kRoundQueueMost = 10000000;

// What a datagram is, for the queue: its destination (address and port),
// its code, the caller's variant of it and its lane (an answer to the host,
// or the round's word to it). A host has at most one datagram of a kind
// waiting: a newer one (the master's latest word) takes the place of the
// one that waits.
struct Kind {
    dok::SenderAddress address;
    uint16_t port = 0;
    int code = 0;
    int variant = 0;
    dok::RoundLane lane = dok::RoundLane::kBehind;

    bool operator==(const Kind& o) const {
        return address == o.address && port == o.port && code == o.code && variant == o.variant && lane == o.lane;
    }
};
struct KindHash {
    size_t operator()(const Kind& k) const {
        size_t h = dok::SenderAddressHash()(k.address);
        for (size_t part : {(size_t)k.port, (size_t)(unsigned)k.code, (size_t)(unsigned)k.variant, (size_t)k.lane})
            h = h * 31 + part;
        return h;
    }
};

Kind kindOf(const char* buf, int len, const struct sockaddr_storage* to, dok::RoundLane lane, int variant) {
    Kind k;
    k.address = dok::senderAddressOf(to);
    k.port = sockaddr_getport(to);
    k.code = dok::datagramCode(buf, len);
    k.variant = variant;
    k.lane = lane;
    return k;
}

struct Waiting {
    std::vector<char> bytes;
    struct sockaddr_storage to;
    Kind kind;
};
using Lane = std::list<Waiting>;

struct RoundState {
    Lane ahead;
    Lane behind;
    // Where each kind that waits is, in its lane.
    std::unordered_map<Kind, Lane::iterator, KindHash> waitingKinds;
    long bound = dok::kRoundQueueLeast;
    // Dropped since the last round's end: for a full queue, for a failed
    // send (the last one's errno and address), for a master that gave in.
    long overBound = 0;
    long failed = 0;
    long gaveUp = 0;
    long overShare = 0;
    int lastErrno = 0;
    std::string lastFailedTo;
    // The hosts the send buffer was last weighed against.
    int roomWeighedFor = 0;
};

RoundState state;

Lane& laneOf(dok::RoundLane lane) {
    return lane == dok::RoundLane::kAhead ? state.ahead : state.behind;
}

// Takes the datagram at `at` out of its lane.
void forget(Lane& lane, Lane::iterator at) {
    state.waitingKinds.erase(at->kind);
    lane.erase(at);
}

// A newer datagram of a kind that waits takes the waiting one's place and
// turn. False when none of its kind waits.
bool replaceWaiting(const char* buf, int len, const struct sockaddr_storage* to, const Kind& kind) {
    auto found = state.waitingKinds.find(kind);
    if (found == state.waitingKinds.end())
        return false;
    found->second->bytes.assign(buf, buf + len);
    found->second->to = *to;
    return true;
}

long waiting() {
    return (long)(state.ahead.size() + state.behind.size());
}

bool bufferFull(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Whether the socket takes a datagram now: the kernel calls a datagram
// socket writable while less than half its send buffer is taken.
bool roomOn(int fd) {
    struct pollfd p = {fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
}

// One send through the hook; 0, or -1 with errno (EBADF for a refusal that
// set none).
int sendNow(const char* buf, int len, struct sockaddr_storage* to) {
    errno = 0;
    if (dokDgramSendHook(buf, len, to) < 0) {
        if (errno == 0)
            errno = EBADF;
        return -1;
    }
    return 0;
}

void countFailure(const struct sockaddr_storage* to, int err) {
    state.failed++;
    state.lastErrno = err;
    state.lastFailedTo = dok::peerText(to);
}

void countOverBound() {
    state.overBound++;
    dok::countUdpSendDropped();
}

// Whether a datagram to a host whose next hop does not answer would pass
// the share of the send buffer all such datagrams hold together
// (reply_room.h): it is dropped then, counted for the round's line.
bool pastWaitingShare(const struct sockaddr_storage* to) {
    if (dok::replyMayLeave(to, false, dok::daemonSendBufferFill()))
        return false;
    state.overShare++;
    return true;
}

// One send that keeps to the waiting share, charged to its host when it
// left; 0, or -1 with errno (EAGAIN past the share, counted).
int sendWithinShare(const char* buf, int len, struct sockaddr_storage* to) {
    if (pastWaitingShare(to)) {
        errno = EAGAIN;
        return -1;
    }
    if (sendNow(buf, len, to) < 0)
        return -1;
    dok::chargeReply(to, len);
    return 0;
}

// Queues a copy in its lane, or in the place of the one of its kind that
// waits; false (counted) when the queue holds its bound and no datagram
// behind gives way to one ahead.
bool enqueue(const char* buf, int len, const struct sockaddr_storage* to, dok::RoundLane lane, int variant) {
    const Kind kind = kindOf(buf, len, to, lane, variant);
    if (replaceWaiting(buf, len, to, kind))
        return true;
    if (waiting() >= state.bound) {
        if (lane != dok::RoundLane::kAhead || state.behind.empty()) {
            countOverBound();
            return false;
        }
        // The newest datagram to a silent host gives way: the older ones
        // keep their turn.
        forget(state.behind, std::prev(state.behind.end()));
        countOverBound();
    }
    Waiting w;
    w.bytes.assign(buf, buf + len);
    w.to = *to;
    w.kind = kind;
    Lane& into = laneOf(lane);
    into.push_back(std::move(w));
    state.waitingKinds[kind] = std::prev(into.end());
    return true;
}

}  // namespace

int dok::sendInRound(const char* buf, int len, const struct sockaddr_storage* to, RoundLane lane, int variant) {
    struct sockaddr_storage dest = *to;
    const int fd = daemonUdpFd();
    if (fd < 0) {
        // No socket of its own to wait for (a test's hook): as sent.
        if (sendNow(buf, len, &dest) == 0)
            return 0;
        const int err = errno;
        countFailure(&dest, err);
        errno = err;
        return -1;
    }
    // Behind datagrams already waiting in its lane (or, for one behind, in
    // the lane ahead of it) a new one waits too, keeping the order.
    const bool first = lane == RoundLane::kAhead ? state.ahead.empty() : waiting() == 0;
    if (first && roomOn(fd)) {
        const long overShare = state.overShare;
        if (sendWithinShare(buf, len, &dest) == 0)
            return 0;
        const int err = errno;
        if (state.overShare != overShare) {
            errno = err;
            return -1;
        }
        if (!bufferFull(err)) {
            countFailure(&dest, err);
            errno = err;
            return -1;
        }
    }
    if (!enqueue(buf, len, &dest, lane, variant)) {
        errno = EAGAIN;
        return -1;
    }
    return 0;
}

void dok::drainRounds(void) {
    if (waiting() == 0)
        return;
    const int fd = daemonUdpFd();
    while (waiting() > 0 && (fd < 0 || roomOn(fd))) {
        Lane& lane = !state.ahead.empty() ? state.ahead : state.behind;
        Waiting& w = lane.front();
        const long overShare = state.overShare;
        if ((fd >= 0 ? sendWithinShare(w.bytes.data(), (int)w.bytes.size(), &w.to)
                     : sendNow(w.bytes.data(), (int)w.bytes.size(), &w.to)) < 0 &&
            state.overShare == overShare) {
            const int err = errno;
            if (bufferFull(err) && fd >= 0)
                break;
            countFailure(&w.to, err);
        }
        forget(lane, lane.begin());
    }
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG2, "%s: %zu datagrams of the master's rounds wait, %zu of them ahead",
                  "drainRounds", state.ahead.size() + state.behind.size(), state.ahead.size());
}

int dok::roundSocketToWatch(void) {
    return waiting() == 0 ? -1 : daemonUdpFd();
}

void dok::endRound(const char* fname) {
    if (state.overBound == 0 && state.failed == 0 && state.gaveUp == 0 && state.overShare == 0)
        return;
    std::string failed;
    if (state.failed > 0) {
        failed = ", " + std::to_string(state.failed) + " failed (the last to " + state.lastFailedTo + ": " +
                 strerror(state.lastErrno) + ")";
    }
    if (state.gaveUp > 0)
        failed += ", " + std::to_string(state.gaveUp) + " still waited when this host gave up the master's role";
    if (state.overShare > 0)
        failed += ", " + std::to_string(state.overShare) +
                  " went to hosts whose next hop does not answer, past the share of the send buffer such datagrams "
                  "hold together";
    // Drops at the bound or by failed sends are faults to look into; what
    // waited when the master gave in was to go nowhere any more, and what
    // went to hosts that do not answer reached nobody.
    kx_syslog(state.overBound > 0 || state.failed > 0 ? LOG_ERR : LOG_NOTICE,
              "%s: %ld datagrams to hosts were dropped since the last round: %ld found the send queue at its bound "
              "of %ld (QAL_DOK_ROUND_QUEUE)%s",
              fname, state.overBound + state.failed + state.gaveUp + state.overShare, state.overBound, state.bound,
              failed.c_str());
    state.overShare = 0;
    state.overBound = 0;
    state.failed = 0;
    state.gaveUp = 0;
    state.lastErrno = 0;
    state.lastFailedTo.clear();
}

long dok::dropWaitingRounds(void) {
    const long dropped = waiting();
    state.ahead.clear();
    state.behind.clear();
    state.waitingKinds.clear();
    state.gaveUp += dropped;
    return dropped;
}

void dok::sayRoundRoom(const char* fname, int hosts) {
    const int fd = daemonUdpFd();
    if (fd < 0 || hosts <= state.roomWeighedFor)
        return;
    int reported = 0;
    socklen_t len = sizeof reported;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &reported, &len) != 0)
        return;
    state.roomWeighedFor = hosts;
    // The kernel reports twice what was asked, the half being its
    // bookkeeping: what was asked is compared with what a round needs.
    const long has = reported / 2;
    const long needs = (long)hosts * kSndBufPerHost;
    if (has >= needs)
        return;
    kx_syslog(LOG_WARNING,
              "%s: the UDP send buffer of %ld bytes is too small for a round to the cluster's %d hosts, which needs "
              "%ld (QAL_DOK_SNDBUF=%ld): datagrams to hosts that do not answer hold it for seconds, and those to "
              "silent hosts wait in the master's queue",
              fname, has, hosts, needs, needs);
}

long dok::wantedRoundQueue(int hosts) {
    const long set = readPositiveSetting(DP_QAL_DOK_ROUND_QUEUE, "datagrams; the master's send queue is sized for the "
                                                             "cluster's hosts");
    if (set > 0)
        return std::min(set, kRoundQueueMost);
    return std::min(std::max(kRoundQueueLeast, (long)std::max(hosts, 0) * kRoundQueuePerHost), kRoundQueueMost);
}

long dok::sizeRoundQueue(int hosts) {
    state.bound = wantedRoundQueue(hosts);
    return state.bound;
}

long dok::roundsWaiting(void) {
    return waiting();
}

long dok::roundsWaitingAhead(void) {
    return (long)state.ahead.size();
}

void dok::resetRoundSends(void) {
    state = RoundState();
}
