// The shares of the send buffer the daemon's datagrams keep to (see
// reply_room.h).
#include "daemon/runtime/reply_room.h"

#include <algorithm>
#include <ctime>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unordered_map>
#include <vector>

#include "base/time/clock.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/link_neighbours.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/sender_shares.h"

namespace {

// Datagrams sent since the last read of the socket's count, charged at the
// next; past it the count is read before the next datagram.
constexpr size_t kUnreadMost = 512;

// What the kernel charges a socket for a datagram is at most this, by its
// length: the buffer's room rounded up and its bookkeeping (832 bytes for a
// ping's reply, 2,304 for one of 1,000 bytes).
long costBound(int len) {
    return 2L * std::max(len, 0) + 1024;
}

// What datagrams left in the buffer, by the second of their send, over the
// last kChargeSeconds seconds.
struct Charges {
    time_t second[dok::kChargeSeconds] = {};
    long bytes[dok::kChargeSeconds] = {};

    long within(time_t now) const {
        long sum = 0;
        for (int i = 0; i < dok::kChargeSeconds; i++)
            if (second[i] <= now && now - second[i] < dok::kChargeSeconds)
                sum += bytes[i];
        return sum;
    }
    void add(time_t at, long n) {
        const int i = (int)(at % dok::kChargeSeconds);
        if (second[i] != at) {
            if (second[i] > at)
                return;  // older than the window
            second[i] = at;
            bytes[i] = 0;
        }
        bytes[i] += n;
    }
    // Adds (sign 1) or takes away (sign -1) another's charges of the
    // seconds this one counts too.
    void merge(const Charges& other, int sign) {
        for (int i = 0; i < dok::kChargeSeconds; i++) {
            if (other.bytes[i] == 0)
                continue;
            if (sign > 0)
                add(other.second[i], other.bytes[i]);
            else if (second[i] == other.second[i])
                bytes[i] = std::max(0L, bytes[i] - other.bytes[i]);
        }
    }
    bool spent(time_t now) const { return within(now) == 0; }
};

struct Address {
    Charges charges;
    // Whether its next hop did not answer when last looked at: its charges
    // are in the pot.
    bool waiting = false;
};

// A datagram sent since the last read: its address, second and cost bound.
struct Unread {
    dok::SenderAddress to;
    time_t at = 0;
    long bound = 0;
};

struct RoomState {
    std::unordered_map<dok::SenderAddress, Address, dok::SenderAddressHash> charged;
    // What the addresses marked waiting hold together.
    Charges pot;
    // The socket's buffer size as last read, of which socket and when: it
    // changes only when the daemon sizes it.
    int sizeOf = -1;
    time_t sizeAt = 0;
    long size = 0;
    // The socket's count as last read, and when.
    bool read = false;
    time_t readAt = 0;
    long queued = 0;
    // The datagrams sent since, and the sum of their cost bounds.
    std::vector<Unread> unread;
    long unreadBound = 0;
};

RoomState state;

long queuedOn(int fd) {
    int queued = 0;
    return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// Room for one more address: the spent ones go, and all when none is.
void makeRoom(time_t now) {
    if ((long)state.charged.size() < dok::kChargedAddressesMost)
        return;
    std::erase_if(state.charged, [now](const auto& entry) { return entry.second.charges.spent(now); });
    if ((long)state.charged.size() >= dok::kChargedAddressesMost) {
        state.charged.clear();
        state.pot = Charges();
    }
}

Address& addressOf(const dok::SenderAddress& a, time_t now) {
    auto it = state.charged.find(a);
    if (it == state.charged.end()) {
        makeRoom(now);
        it = state.charged.emplace(a, Address()).first;
    }
    return it->second;
}

// Charges the datagrams sent since the last read with what the socket's
// count grew by meanwhile (queued), each its part by its cost bound: what
// the kernel still holds of them. What left meanwhile (an interface that
// sent it) is not charged; what else left of older datagrams makes the
// growth smaller, which errs towards holding an address back.
void settleUnread(long queued) {
    const long added = queued - state.queued;
    if (added > 0 && state.unreadBound > 0) {
        long given = 0;
        for (size_t k = 0; k < state.unread.size(); k++) {
            const Unread& u = state.unread[k];
            const long part = k + 1 == state.unread.size()
                                  ? added - given
                                  : (long)((double)added * (double)u.bound / (double)state.unreadBound);
            given += part;
            if (part <= 0)
                continue;
            Address& a = addressOf(u.to, u.at);
            a.charges.add(u.at, part);
            if (a.waiting)
                state.pot.add(u.at, part);
        }
    }
    state.unread.clear();
    state.unreadBound = 0;
}

// Reads the socket's count, charging what was sent since; false when the
// socket cannot tell.
bool readCount(int fd, time_t now) {
    const long queued = queuedOn(fd);
    if (queued < 0)
        return false;
    settleUnread(queued);
    state.read = true;
    state.readAt = now;
    state.queued = queued;
    return true;
}

// Marks whether the address's next hop answers, its charges joining or
// leaving the pot.
void markWaiting(const dok::SenderAddress& to, bool waiting, time_t now) {
    auto it = state.charged.find(to);
    if (it == state.charged.end() && !waiting)
        return;
    Address& a = it != state.charged.end() ? it->second : addressOf(to, now);
    if (a.waiting == waiting)
        return;
    a.waiting = waiting;
    state.pot.merge(a.charges, waiting ? 1 : -1);
}

}  // namespace

dok::SendBufferFill dok::daemonSendBufferFill(void) {
    SendBufferFill fill;
    const int fd = daemonUdpFd();
    if (fd < 0)
        return fill;
    const time_t now = kx_time();
    if (fd != state.sizeOf || now != state.sizeAt) {
        int size = 0;
        socklen_t sizeLen = sizeof size;
        if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &sizeLen) != 0) {
            state.sizeOf = -1;
            return fill;
        }
        if (fd != state.sizeOf)
            state.read = false;
        state.sizeOf = fd;
        state.sizeAt = now;
        state.size = size;
    }
    // Below half the smaller share nothing is held back, and the count can
    // be no more than what it was and what was sent since.
    const long nearShare = state.size / kWaitingShareDivisor / 2;
    if (!state.read || now != state.readAt || state.queued + state.unreadBound >= nearShare ||
        state.unread.size() >= kUnreadMost) {
        if (!readCount(fd, now))
            return fill;
    }
    fill.known = true;
    fill.queued = state.queued + state.unreadBound;
    fill.size = state.size;
    return fill;
}

bool dok::strangersShareFull(const SendBufferFill& fill) {
    return fill.known && fill.queued >= fill.size / kStrangerShareDivisor;
}

bool dok::replyMayLeave(const struct sockaddr_storage* to, bool stranger, const SendBufferFill& fill) {
    if (!fill.known || to == nullptr)
        return true;
    if (stranger && strangersShareFull(fill)) {
        countUdpSendDropped();
        return false;
    }
    const long share = fill.size / kWaitingShareDivisor;
    if (fill.queued < share)
        return true;
    const time_t now = kx_time();
    const NextHop hop = nextHopOf(to);
    // A next hop without an entry, and not remembered as one that did not
    // answer, is one the daemon has not sent to lately: its first datagram
    // makes the entry and leaves, or a live host whose entry the kernel
    // forgot would never be resolved again; what it holds then counts with
    // the others'.
    markWaiting(senderAddressOf(to), hop != NextHop::kAnswers, now);
    // What the waiting addresses hold can be no more than the socket does:
    // the kernel may have freed their datagrams since.
    if (hop != NextHop::kWaits || std::min(state.pot.within(now), fill.queued) < share)
        return true;
    // A next hop remembered not answering is asked for again by the kernel
    // only with a datagram: now and then one leaves past the share, or a
    // host that came back would get nothing while the share stays full.
    if (takeProbe(to))
        return true;
    countUdpReplyOverShare();
    return false;
}

void dok::chargeReply(const struct sockaddr_storage* to, int len) {
    if (to == nullptr || state.sizeOf < 0)
        return;
    Unread u;
    u.to = senderAddressOf(to);
    u.at = kx_time();
    u.bound = costBound(len);
    state.unread.push_back(u);
    state.unreadBound += u.bound;
}

long dok::addressCharge(const struct sockaddr_storage* to) {
    const int fd = daemonUdpFd();
    if (fd >= 0)
        readCount(fd, kx_time());
    auto it = state.charged.find(senderAddressOf(to));
    return it != state.charged.end() ? it->second.charges.within(kx_time()) : 0;
}

long dok::waitingCharge(void) {
    const int fd = daemonUdpFd();
    if (fd >= 0)
        readCount(fd, kx_time());
    return state.pot.within(kx_time());
}

void dok::resetReplyRoom(void) {
    state = RoomState();
}
