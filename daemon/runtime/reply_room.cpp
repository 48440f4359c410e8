// The shares of the send buffer replies keep to (see reply_room.h).
#include "daemon/runtime/reply_room.h"

#include <algorithm>
#include <ctime>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unordered_map>

#include "base/time/clock.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/link_neighbours.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/sender_shares.h"

namespace {

// What the replies to one address left in the buffer, by the second of their
// send, over the last kChargeSeconds seconds.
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
    void add(time_t now, long n) {
        const int i = (int)(now % dok::kChargeSeconds);
        if (second[i] != now) {
            second[i] = now;
            bytes[i] = 0;
        }
        bytes[i] += n;
    }
    bool spent(time_t now) const { return within(now) == 0; }
};

struct RoomState {
    std::unordered_map<dok::SenderAddress, Charges, dok::SenderAddressHash> charged;
    // The socket's buffer size as last read, of which socket and when: it
    // changes only when the daemon sizes it, and a reply saves the call.
    int sizeOf = -1;
    time_t sizeAt = 0;
    long size = 0;
    // The last reply sent, whose address is charged at the next look at the
    // socket (one call a reply rather than two): its address, its second,
    // and what the socket held just before it.
    bool pending = false;
    dok::SenderAddress pendingTo;
    time_t pendingAt = 0;
    long pendingBase = 0;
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
    std::erase_if(state.charged, [now](const auto& entry) { return entry.second.spent(now); });
    if ((long)state.charged.size() >= dok::kChargedAddressesMost)
        state.charged.clear();
}

// Charges the last reply's address with what the socket's count grew by
// from just before it until now (queued): what of it the kernel still
// holds. What left meanwhile (an interface that sent it) is not charged;
// what else the daemon sent meanwhile is, which errs towards holding an
// address back, never towards letting one fill the buffer.
void settlePending(long queued) {
    if (!state.pending)
        return;
    state.pending = false;
    const long added = queued - state.pendingBase;
    if (added <= 0)
        return;
    auto it = state.charged.find(state.pendingTo);
    if (it == state.charged.end()) {
        makeRoom(state.pendingAt);
        it = state.charged.emplace(state.pendingTo, Charges()).first;
    }
    it->second.add(state.pendingAt, added);
}

long chargeOf(const struct sockaddr_storage* to) {
    auto it = state.charged.find(dok::senderAddressOf(to));
    return it != state.charged.end() ? it->second.within(kx_time()) : 0;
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
        state.sizeOf = fd;
        state.sizeAt = now;
        state.size = size;
    }
    fill.queued = queuedOn(fd);
    fill.size = state.size;
    fill.known = fill.queued >= 0;
    if (fill.known)
        settlePending(fill.queued);
    return fill;
}

bool dok::replyMayLeave(const struct sockaddr_storage* to, bool stranger, const SendBufferFill& fill) {
    if (!fill.known || to == nullptr)
        return true;
    if (stranger && fill.queued >= fill.size / kStrangerShareDivisor) {
        countUdpSendDropped();
        return false;
    }
    // What the address holds can be no more than the socket does: the
    // kernel may have freed its datagrams since.
    const long share = fill.size / kDestinationShareDivisor;
    if (fill.queued < share || std::min(chargeOf(to), fill.queued) < share || !waitsForNeighbour(to))
        return true;
    countUdpReplyOverShare();
    return false;
}

void dok::chargeReply(const struct sockaddr_storage* to, const SendBufferFill& before) {
    if (!before.known || to == nullptr)
        return;
    state.pending = true;
    state.pendingTo = senderAddressOf(to);
    state.pendingAt = kx_time();
    state.pendingBase = before.queued;
}

long dok::addressCharge(const struct sockaddr_storage* to) {
    const int fd = daemonUdpFd();
    const long queued = fd >= 0 ? queuedOn(fd) : -1;
    if (queued >= 0)
        settlePending(queued);
    return chargeOf(to);
}

void dok::resetReplyRoom(void) {
    state = RoomState();
}
