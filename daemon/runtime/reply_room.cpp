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

}  // namespace

dok::SendBufferFill dok::daemonSendBufferFill(void) {
    SendBufferFill fill;
    const int fd = daemonUdpFd();
    int size = 0;
    socklen_t sizeLen = sizeof size;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &sizeLen) != 0)
        return fill;
    fill.queued = queuedOn(fd);
    fill.size = size;
    fill.known = fill.queued >= 0;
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
    if (fill.queued < share || std::min(addressCharge(to), fill.queued) < share || !waitsForNeighbour(to))
        return true;
    countUdpReplyOverShare();
    return false;
}

void dok::chargeReply(const struct sockaddr_storage* to, const SendBufferFill& before) {
    const int fd = daemonUdpFd();
    if (!before.known || to == nullptr || fd < 0)
        return;
    const long added = queuedOn(fd) - before.queued;
    if (added <= 0)
        return;
    const time_t now = kx_time();
    const dok::SenderAddress key = unmappedAddressOf(to);
    auto it = state.charged.find(key);
    if (it == state.charged.end()) {
        makeRoom(now);
        it = state.charged.emplace(key, Charges()).first;
    }
    it->second.add(now, added);
}

long dok::addressCharge(const struct sockaddr_storage* to) {
    auto it = state.charged.find(unmappedAddressOf(to));
    return it != state.charged.end() ? it->second.within(kx_time()) : 0;
}

void dok::resetReplyRoom(void) {
    state = RoomState();
    resetLinkNeighbours();
}
