// The kernel's neighbour entries that hold datagrams (see link_neighbours.h).
#include "daemon/runtime/link_neighbours.h"

#include <cerrno>
#include <cstring>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/time.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "base/time/clock.h"
#include "daemon/runtime/sender_shares.h"

namespace {

// The most bytes one read of the kernel's answer brings; a part of a dump
// is never longer.
constexpr size_t kReadSize = 64 * 1024;

struct ViewState {
    int fd = -1;  // the route socket, opened at the first read
    uint32_t seq = 0;
    bool read = false;
    struct timeval readAt = {0, 0};
    // The addresses whose datagrams wait for their neighbour.
    std::unordered_set<dok::SenderAddress, dok::SenderAddressHash> waiting;
    // Room for one read of the kernel's answer, taken at the first read.
    std::vector<char> buf;
};

ViewState view;

long millisSince(const struct timeval& then, const struct timeval& now) {
    return (now.tv_sec - then.tv_sec) * 1000 + (now.tv_usec - then.tv_usec) / 1000;
}

// The entry's address, when the kernel holds datagrams for it (resolving,
// or failed: the next datagram starts resolving again).
bool waitingEntry(const struct nlmsghdr* nh, dok::SenderAddress* address) {
    if (nh->nlmsg_type != RTM_NEWNEIGH || nh->nlmsg_len < NLMSG_LENGTH(sizeof(struct ndmsg)))
        return false;
    const auto* nd = static_cast<const struct ndmsg*>(NLMSG_DATA(nh));
    if ((nd->ndm_state & (NUD_INCOMPLETE | NUD_FAILED)) == 0)
        return false;
    int left = (int)(nh->nlmsg_len - NLMSG_LENGTH(sizeof(struct ndmsg)));
    for (const struct rtattr* a = reinterpret_cast<const struct rtattr*>(
             reinterpret_cast<const char*>(nd) + NLMSG_ALIGN(sizeof(struct ndmsg)));
         RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type != NDA_DST)
            continue;
        const size_t size = RTA_PAYLOAD(a);
        if ((nd->ndm_family == AF_INET && size == 4) || (nd->ndm_family == AF_INET6 && size == 16)) {
            *address = dok::SenderAddress();
            address->family = nd->ndm_family;
            memcpy(address->bytes, RTA_DATA(a), size);
            return true;
        }
    }
    return false;
}

// Reads the kernel's neighbour tables into the view; false (the view
// emptied) when they cannot be read.
bool readTables() {
    view.waiting.clear();
    if (view.fd < 0) {
        view.fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (view.fd < 0)
            return false;
    }
    struct {
        struct nlmsghdr nh;
        struct ndmsg nd;
    } ask;
    memset(&ask, 0, sizeof ask);
    ask.nh.nlmsg_len = NLMSG_LENGTH(sizeof ask.nd);
    ask.nh.nlmsg_type = RTM_GETNEIGH;
    ask.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.nh.nlmsg_seq = ++view.seq;
    ask.nd.ndm_family = AF_UNSPEC;
    if (send(view.fd, &ask, ask.nh.nlmsg_len, 0) != (ssize_t)ask.nh.nlmsg_len)
        return false;
    std::vector<char>& buf = view.buf;
    buf.resize(kReadSize);
    // The kernel queues each part of the dump as the one before is read, so
    // nothing here waits: a read that finds nothing ends it as failed.
    for (;;) {
        ssize_t n = recv(view.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            view.waiting.clear();
            return false;
        }
        unsigned left = (unsigned)n;
        for (auto* nh = reinterpret_cast<struct nlmsghdr*>(buf.data()); NLMSG_OK(nh, left);
             nh = NLMSG_NEXT(nh, left)) {
            if (nh->nlmsg_seq != view.seq)
                continue;  // the rest of an earlier read that failed
            if (nh->nlmsg_type == NLMSG_DONE)
                return true;
            if (nh->nlmsg_type == NLMSG_ERROR) {
                view.waiting.clear();
                return false;
            }
            dok::SenderAddress a;
            if (waitingEntry(nh, &a))
                view.waiting.insert(a);
        }
    }
}

}  // namespace

bool dok::waitsForNeighbour(const struct sockaddr_storage* address) {
    if (address == nullptr)
        return false;
    struct timeval now;
    kx_gettimeofday(&now);
    const long age = millisSince(view.readAt, now);
    if (!view.read || age < 0 || age > kNeighbourViewMs) {
        view.read = true;
        view.readAt = now;
        readTables();
    }
    return view.waiting.count(dok::senderAddressOf(address)) > 0;
}

void dok::resetLinkNeighbours(void) {
    if (view.fd >= 0)
        close(view.fd);
    view = ViewState();
}
