// The master's rounds to its hosts, queued while the socket is full (see
// round_sends.h).
#include "daemon/runtime/round_sends.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <poll.h>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/seams.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/req_stats.h"

namespace {

// The most a setting may ask the queue to hold.
constexpr long kRoundQueueMost = 10000000;

struct Waiting {
    std::vector<char> bytes;
    struct sockaddr_storage to;
};

struct RoundState {
    std::deque<Waiting> queue;
    long bound = dok::kRoundQueueLeast;
    // Dropped since the last round's end: for a full queue, for a failed
    // send (the last one's errno and address).
    long overBound = 0;
    long failed = 0;
    int lastErrno = 0;
    std::string lastFailedTo;
};

RoundState state;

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

// Queues a copy; false (counted) when the queue holds its bound.
bool enqueue(const char* buf, int len, const struct sockaddr_storage* to) {
    if ((long)state.queue.size() >= state.bound) {
        state.overBound++;
        dok::countUdpSendDropped();
        return false;
    }
    Waiting w;
    w.bytes.assign(buf, buf + len);
    w.to = *to;
    state.queue.push_back(std::move(w));
    return true;
}

}  // namespace

int dok::sendInRound(const char* buf, int len, const struct sockaddr_storage* to) {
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
    // Behind datagrams already waiting a new one waits too, keeping the
    // round's order.
    if (state.queue.empty() && roomOn(fd)) {
        if (sendNow(buf, len, &dest) == 0)
            return 0;
        const int err = errno;
        if (!bufferFull(err)) {
            countFailure(&dest, err);
            errno = err;
            return -1;
        }
    }
    if (!enqueue(buf, len, &dest)) {
        errno = EAGAIN;
        return -1;
    }
    return 0;
}

void dok::drainRounds(void) {
    if (state.queue.empty())
        return;
    const int fd = daemonUdpFd();
    while (!state.queue.empty() && (fd < 0 || roomOn(fd))) {
        Waiting& w = state.queue.front();
        if (sendNow(w.bytes.data(), (int)w.bytes.size(), &w.to) < 0) {
            const int err = errno;
            if (bufferFull(err) && fd >= 0)
                break;
            countFailure(&w.to, err);
        }
        state.queue.pop_front();
    }
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG2, "%s: %zu datagrams of the master's rounds wait", "drainRounds",
                  state.queue.size());
}

int dok::roundSocketToWatch(void) {
    return state.queue.empty() ? -1 : daemonUdpFd();
}

void dok::endRound(const char* fname) {
    if (state.overBound == 0 && state.failed == 0)
        return;
    std::string failed;
    if (state.failed > 0) {
        failed = ", " + std::to_string(state.failed) + " failed (the last to " + state.lastFailedTo + ": " +
                 strerror(state.lastErrno) + ")";
    }
    kx_syslog(LOG_ERR,
              "%s: %ld datagrams to hosts were dropped since the last round: %ld found the send queue at its bound "
              "of %ld (QAL_DOK_ROUND_QUEUE)%s",
              fname, state.overBound + state.failed, state.overBound, state.bound, failed.c_str());
    state.overBound = 0;
    state.failed = 0;
    state.lastErrno = 0;
    state.lastFailedTo.clear();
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
    return (long)state.queue.size();
}

void dok::resetRoundSends(void) {
    state = RoundState();
}
