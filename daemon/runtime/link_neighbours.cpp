// The kernel's neighbour entries that hold datagrams (see link_neighbours.h).
#include "daemon/runtime/link_neighbours.h"

#include <cerrno>
#include <cstring>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/time.h>
#include <unistd.h>
#include <unordered_map>

#include "base/time/clock.h"
#include "daemon/runtime/sender_shares.h"

namespace {

// Room for one answer of the kernel: a route or a neighbour entry, or an
// error that quotes the question.
constexpr size_t kAnswerSize = 4096;

struct View {
    dok::NextHop hop = dok::NextHop::kAnswers;
    dok::SenderAddress via;  // the next hop
    struct timeval at = {0, 0};
};

// A next hop seen not answering: when it was last seen so, and when a
// datagram to it last left past the share (takeProbe), or it was first seen
// so: the datagram that showed it silent was a try too.
struct Silent {
    time_t seen = 0;
    time_t probed = 0;
};

// The next hop that waited for room to be tried: the one tried least
// recently among those that asked; when it did so, and when it was tried.
struct Waiting {
    bool set = false;
    dok::SenderAddress hop;
    time_t probed = 0;
    time_t asked = 0;
};

struct ViewState {
    int fd = -1;  // the route socket, opened at the first question
    uint32_t seq = 0;
    std::unordered_map<dok::SenderAddress, View, dok::SenderAddressHash> views;
    // The next hops seen not answering, with when they were last seen so
    // and last tried; and when the expired ones were last taken out.
    std::unordered_map<dok::SenderAddress, Silent, dok::SenderAddressHash> silent;
    time_t prunedAt = 0;
    // When the last kProbesMost tries left, oldest at `nextProbe`; and the
    // next hop waiting for one.
    time_t probes[dok::kProbesMost] = {};
    int nextProbe = 0;
    Waiting waiting;
};

ViewState view;

long millisSince(const struct timeval& then, const struct timeval& now) {
    return (now.tv_sec - then.tv_sec) * 1000 + (now.tv_usec - then.tv_usec) / 1000;
}

size_t addressSize(const dok::SenderAddress& a) {
    return a.family == AF_INET ? 4 : 16;
}

// A question to the kernel: the header, the family's record, one address.
struct Question {
    struct nlmsghdr nh;
    union {
        struct rtmsg rt;
        struct ndmsg nd;
    } body;
    char attr[RTA_SPACE(16)];
};

void appendAddress(struct nlmsghdr* nh, unsigned short type, const dok::SenderAddress& a) {
    auto* attr = reinterpret_cast<struct rtattr*>(reinterpret_cast<char*>(nh) + NLMSG_ALIGN(nh->nlmsg_len));
    attr->rta_type = type;
    attr->rta_len = (unsigned short)RTA_LENGTH(addressSize(a));
    memcpy(RTA_DATA(attr), a.bytes, addressSize(a));
    nh->nlmsg_len = NLMSG_ALIGN(nh->nlmsg_len) + RTA_ALIGN(attr->rta_len);
}

// Sends the question and hands the kernel's answer of its type to `take`;
// false when the kernel answered an error (no route, no entry) or could not
// be asked. The kernel answers such a question before the send returns, so
// nothing here waits.
template <class Take>
bool ask(Question& q, unsigned short answerType, Take take) {
    if (view.fd < 0) {
        view.fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (view.fd < 0)
            return false;
    }
    q.nh.nlmsg_flags = NLM_F_REQUEST;
    q.nh.nlmsg_seq = ++view.seq;
    if (send(view.fd, &q, q.nh.nlmsg_len, 0) != (ssize_t)q.nh.nlmsg_len)
        return false;
    char buf[kAnswerSize];
    for (;;) {
        const ssize_t n = recv(view.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        unsigned left = (unsigned)n;
        for (auto* nh = reinterpret_cast<struct nlmsghdr*>(buf); NLMSG_OK(nh, left); nh = NLMSG_NEXT(nh, left)) {
            if (nh->nlmsg_seq != view.seq)
                continue;  // the rest of an earlier question's answer
            if (nh->nlmsg_type != answerType)
                return false;
            return take(nh);
        }
    }
}

// The attributes of an answer whose record is of size bodySize.
template <class Each>
void eachAttribute(const struct nlmsghdr* nh, size_t bodySize, Each each) {
    if (nh->nlmsg_len < NLMSG_LENGTH(bodySize))
        return;
    int left = (int)(nh->nlmsg_len - NLMSG_LENGTH(bodySize));
    for (const auto* a = reinterpret_cast<const struct rtattr*>(static_cast<const char*>(NLMSG_DATA(nh)) +
                                                                 NLMSG_ALIGN(bodySize));
         RTA_OK(a, left); a = RTA_NEXT(a, left))
        each(a);
}

// The next hop of a datagram to the address and the interface it leaves
// by: the gateway the kernel's route names, else the address itself; false
// for an address without a route, or one of this host's own.
bool nextHop(const dok::SenderAddress& to, dok::SenderAddress* hop, int* ifindex) {
    Question q;
    memset(&q, 0, sizeof q);
    q.nh.nlmsg_len = NLMSG_LENGTH(sizeof q.body.rt);
    q.nh.nlmsg_type = RTM_GETROUTE;
    q.body.rt.rtm_family = (unsigned char)to.family;
    q.body.rt.rtm_dst_len = (unsigned char)(addressSize(to) * 8);
    appendAddress(&q.nh, RTA_DST, to);
    *hop = to;
    *ifindex = 0;
    return ask(q, RTM_NEWROUTE, [&](const struct nlmsghdr* nh) {
        if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(struct rtmsg)))
            return false;
        const auto* rt = static_cast<const struct rtmsg*>(NLMSG_DATA(nh));
        if (rt->rtm_type != RTN_UNICAST)
            return false;
        eachAttribute(nh, sizeof(struct rtmsg), [&](const struct rtattr* a) {
            if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) == sizeof(int))
                memcpy(ifindex, RTA_DATA(a), sizeof(int));
            if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == addressSize(to))
                memcpy(hop->bytes, RTA_DATA(a), addressSize(to));
        });
        return *ifindex > 0;
    });
}

// What the kernel's entry of a next hop says.
enum class Entry {
    kNone,       // no entry, or one never resolved: the next datagram starts
    kResolving,  // being resolved for less than kSilentAfterMs
    kSilent,     // failed, or being resolved for kSilentAfterMs or longer
    kAnswers,    // resolved
};

// The states of an entry the kernel has a link address for.
constexpr unsigned kResolved = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY;

// A live neighbour of the link answers within a millisecond; the kernel asks
// again only a second after its first question.
constexpr long kSilentAfterMs = 1000;

// The kernel's clock ticks a second, in which an entry's age is given.
long ticksASecond() {
    static const long ticks = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
    return ticks;
}

// What the next hop's entry on the interface says.
Entry hopEntry(const dok::SenderAddress& hop, int ifindex) {
    Question q;
    memset(&q, 0, sizeof q);
    q.nh.nlmsg_len = NLMSG_LENGTH(sizeof q.body.nd);
    q.nh.nlmsg_type = RTM_GETNEIGH;
    q.body.nd.ndm_family = (unsigned char)hop.family;
    q.body.nd.ndm_ifindex = ifindex;
    appendAddress(&q.nh, NDA_DST, hop);
    Entry said = Entry::kNone;
    ask(q, RTM_NEWNEIGH, [&](const struct nlmsghdr* nh) {
        if (nh->nlmsg_len < NLMSG_LENGTH(sizeof(struct ndmsg)))
            return false;
        const auto* nd = static_cast<const struct ndmsg*>(NLMSG_DATA(nh));
        if (nd->ndm_state & NUD_FAILED) {
            said = Entry::kSilent;
        } else if (nd->ndm_state & NUD_INCOMPLETE) {
            // Its age: the time since the kernel began to ask.
            long updatedMs = 0;
            eachAttribute(nh, sizeof(struct ndmsg), [&](const struct rtattr* a) {
                if (a->rta_type == NDA_CACHEINFO && RTA_PAYLOAD(a) >= sizeof(struct nda_cacheinfo)) {
                    struct nda_cacheinfo ci;
                    memcpy(&ci, RTA_DATA(a), sizeof ci);
                    updatedMs = (long)((long long)ci.ndm_updated * 1000 / ticksASecond());
                }
            });
            said = updatedMs >= kSilentAfterMs ? Entry::kSilent : Entry::kResolving;
        } else if (nd->ndm_state & kResolved) {
            said = Entry::kAnswers;
        }
        return true;
    });
    return said;
}

// Whether what was seen at `seen` is too old to count now (or from a clock
// that has since been set back).
bool expired(time_t seen, time_t now) {
    return now - seen >= dok::kSilentHopSeconds || seen > now;
}

// Remembers that the next hop did not answer, now. At the bound the
// expired ones go (looked for once a second at most), else any one.
void rememberSilent(const dok::SenderAddress& hop, time_t now) {
    auto it = view.silent.find(hop);
    if (it != view.silent.end()) {
        it->second.seen = now;
        return;
    }
    if ((long)view.silent.size() >= dok::kSilentHopsMost) {
        if (now != view.prunedAt) {
            view.prunedAt = now;
            std::erase_if(view.silent, [now](const auto& e) { return expired(e.second.seen, now); });
        }
        if ((long)view.silent.size() >= dok::kSilentHopsMost)
            view.silent.erase(view.silent.begin());
    }
    view.silent.emplace(hop, Silent{now, now});
}

// Whether the next hop was seen not answering within kSilentHopSeconds.
bool silentLately(const dok::SenderAddress& hop, time_t now) {
    auto it = view.silent.find(hop);
    if (it == view.silent.end())
        return false;
    if (!expired(it->second.seen, now))
        return true;
    view.silent.erase(it);
    return false;
}

// What a datagram to the address meets. A next hop that did not answer
// still waits when the kernel has since cleaned its entry away (as it does
// with failed entries every few seconds): the kernel would make a new entry
// with the next datagram, hold it another 3 seconds, and so let one datagram
// to every such address past the share at each of its clean-ups. A next hop
// seen answering is forgotten at once.
dok::NextHop askKernel(const dok::SenderAddress& to, dok::SenderAddress& hop) {
    int ifindex = 0;
    if (!nextHop(to, &hop, &ifindex))
        return dok::NextHop::kAnswers;
    const time_t now = kx_time();
    switch (hopEntry(hop, ifindex)) {
    case Entry::kAnswers:
        view.silent.erase(hop);
        return dok::NextHop::kAnswers;
    case Entry::kSilent:
        rememberSilent(hop, now);
        return dok::NextHop::kWaits;
    case Entry::kResolving:
        return dok::NextHop::kWaits;
    case Entry::kNone:
        break;
    }
    return silentLately(hop, now) ? dok::NextHop::kWaits : dok::NextHop::kNoEntry;
}

}  // namespace

dok::NextHop dok::nextHopOf(const struct sockaddr_storage* address) {
    if (address == nullptr || (address->ss_family != AF_INET && address->ss_family != AF_INET6))
        return NextHop::kAnswers;
    const SenderAddress to = senderAddressOf(address);
    struct timeval now;
    kx_gettimeofday(&now);
    auto it = view.views.find(to);
    if (it != view.views.end()) {
        const long age = millisSince(it->second.at, now);
        if (age >= 0 && age <= kNeighbourViewMs)
            return it->second.hop;
    }
    SenderAddress via;
    const NextHop hop = askKernel(to, via);
    // A next hop without an entry gets one with the datagram about to be
    // sent: the kernel is asked again next time.
    if (hop == NextHop::kNoEntry) {
        if (it != view.views.end())
            view.views.erase(it);
        return hop;
    }
    if (it == view.views.end()) {
        if ((long)view.views.size() >= kNeighbourViewsMost)
            view.views.clear();
        it = view.views.emplace(to, View()).first;
    }
    it->second.at = now;
    it->second.hop = hop;
    it->second.via = via;
    return hop;
}

bool dok::waitsForNeighbour(const struct sockaddr_storage* address) {
    return nextHopOf(address) == NextHop::kWaits;
}

bool dok::takeProbe(const struct sockaddr_storage* address) {
    if (address == nullptr || (address->ss_family != AF_INET && address->ss_family != AF_INET6))
        return false;
    const auto seen = view.views.find(senderAddressOf(address));
    if (seen == view.views.end() || seen->second.hop != NextHop::kWaits)
        return false;
    // A next hop being resolved is being asked for already.
    const auto it = view.silent.find(seen->second.via);
    if (it == view.silent.end())
        return false;
    const SenderAddress& hop = it->first;
    Silent& silent = it->second;
    const time_t now = kx_time();
    // Times ahead of the clock are of a clock since set back: spent.
    auto spent = [now](time_t at) { return now - at >= kProbeEverySeconds || at > now; };
    if (!spent(silent.probed))
        return false;
    Waiting& waiting = view.waiting;
    if (waiting.set && (spent(waiting.asked) || waiting.probed > now))
        waiting.set = false;
    const bool behind = waiting.set && !(waiting.hop == hop) && waiting.probed <= silent.probed;
    if (behind || !spent(view.probes[view.nextProbe])) {
        if (!behind)
            waiting = Waiting{true, hop, silent.probed, now};
        return false;
    }
    if (waiting.set && waiting.hop == hop)
        waiting.set = false;
    view.probes[view.nextProbe] = now;
    view.nextProbe = (view.nextProbe + 1) % kProbesMost;
    silent.probed = now;
    return true;
}

void dok::resetLinkNeighbours(void) {
    if (view.fd >= 0)
        close(view.fd);
    view = ViewState();
}
