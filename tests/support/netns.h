// A private network namespace for a test process, so that port numbers are
// predictable and no other program's sockets (nor an earlier test's
// connections lingering in TIME_WAIT) take the ports a test counts on;
// extra loopback addresses in it, so that hosts of a test are distinct; and
// links of its own on which nobody answers, or whose queue holds what is
// sent, so that what the test's sockets send stays charged to them.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_program.h"

namespace dok::test {

namespace detail {
inline bool writeProcFile(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

// A user namespace in which this process keeps its own ids, so that an
// ordinary user may make a network namespace.
inline bool enterUserNamespace() {
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER) != 0)
        return false;
    writeProcFile("/proc/self/setgroups", "deny");
    return writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
           writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}
}  // namespace detail

// Moves the test process into a new network namespace with the loopback
// interface up. As root the namespace is made directly; otherwise through an
// unprivileged user namespace first. False (errno set) when the system allows
// neither.
inline bool isolateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        if (errno != EPERM || !detail::enterUserNamespace() || unshare(CLONE_NEWNET) != 0)
            return false;
    }
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0)
        close(s);
    return up;
}

// Sends one datagram on fd to "to" from the source address "from" (IPv4,
// network order), whichever address of this host the socket is bound to:
// many senders' addresses through one socket. The result of sendmsg.
inline ssize_t sendFromAddress(int fd, const struct sockaddr_in& to, struct in_addr from, const void* data,
                               size_t len) {
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct in_pktinfo))] = {};
    struct iovec iov = {const_cast<void*>(data), len};
    struct msghdr m = {};
    m.msg_name = const_cast<struct sockaddr_in*>(&to);
    m.msg_namelen = sizeof to;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
    struct in_pktinfo pi = {};
    pi.ipi_spec_dst = from;
    memcpy(CMSG_DATA(c), &pi, sizeof pi);
    return sendmsg(fd, &m, 0);
}

// Gives the loopback interface of the test's namespace one more address (a
// host address: /32, or /128 for an IPv6 one, usable at once), so that the
// test's senders and hosts have distinct addresses of their own (in
// 198.18.0.0/15; IPv6 ones in 2001:db8::/32). An address it has already
// counts. False (errno set) when the text is no address or the kernel
// refuses.
inline bool addLoopbackAddress(const std::string& text) {
    unsigned char addr[sizeof(struct in6_addr)];
    int family = AF_INET;
    size_t size = sizeof(struct in_addr);
    if (inet_pton(AF_INET, text.c_str(), addr) != 1) {
        family = AF_INET6;
        size = sizeof(struct in6_addr);
        if (inet_pton(AF_INET6, text.c_str(), addr) != 1) {
            errno = EINVAL;
            return false;
        }
    }
    struct {
        struct nlmsghdr nh;
        struct ifaddrmsg ifa;
        char attrs[2 * RTA_SPACE(sizeof addr)];
    } req;
    memset(&req, 0, sizeof req);
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof req.ifa);
    req.nh.nlmsg_type = RTM_NEWADDR;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
    req.ifa.ifa_family = (unsigned char)family;
    req.ifa.ifa_prefixlen = (unsigned char)(size * 8);
    req.ifa.ifa_flags = family == AF_INET6 ? IFA_F_NODAD : 0;
    req.ifa.ifa_index = if_nametoindex("lo");
    for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
        auto* rta = reinterpret_cast<struct rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
        rta->rta_type = type;
        rta->rta_len = (unsigned short)RTA_LENGTH(size);
        memcpy(RTA_DATA(rta), addr, size);
        req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_ALIGN(rta->rta_len);
    }
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    int err = 0;
    if (send(fd, &req, req.nh.nlmsg_len, 0) != (ssize_t)req.nh.nlmsg_len) {
        err = errno;
    } else {
        // The kernel's acknowledgement: an error message whose code is 0 on
        // success.
        char reply[512];
        ssize_t n = recv(fd, reply, sizeof reply, 0);
        auto* nh = reinterpret_cast<struct nlmsghdr*>(reply);
        if (n < 0)
            err = errno;
        else if (!NLMSG_OK(nh, (unsigned)n) || nh->nlmsg_type != NLMSG_ERROR)
            err = EPROTO;
        else
            err = -static_cast<struct nlmsgerr*>(NLMSG_DATA(nh))->error;
    }
    close(fd);
    if (err != 0 && err != EEXIST) {
        errno = err;
        return false;
    }
    return true;
}

namespace detail {
// Runs one of the system's network programs (ip, tc) with the words, in the
// calling thread's namespace: its exit status, and in *said what it wrote on
// its standard error.
inline int networkProgramStatus(const std::string& program, const std::vector<std::string>& words,
                                std::string* said = nullptr) {
    ProgramRun run("/usr/sbin/" + program, words, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
    const int status = run.waitExit();
    if (said != nullptr)
        *said = run.err();
    return status;
}
}  // namespace detail

// Runs one of the system's network programs (ip, tc) with the words, in the
// calling thread's namespace; true when it exited 0 (else the test failed,
// with what it said).
inline bool runNetworkProgram(const std::string& program, const std::vector<std::string>& words) {
    std::string said;
    const int status = detail::networkProgramStatus(program, words, &said);
    EXPECT_EQ(status, 0) << program << " failed: " << said;
    return status == 0;
}

// A link of the test's namespace on which nobody answers: a veth pair, this
// end (name) holding the address given with its prefix length, the far end
// up with no address. A datagram to any other address of the prefix waits in
// the kernel for a neighbour that never answers, charged to its socket, as
// one to a host whose machine is down does; the kernel asks for holdSeconds
// (rather than its 3) before it gives up, so that what a test sends stays
// charged throughout, however slowly the test runs.
inline bool addSilentLink(const std::string& name, const std::string& addressWithPrefix, int holdSeconds = 600) {
    const std::string far = name + "p";
    if (!runNetworkProgram("ip", {"link", "add", name, "type", "veth", "peer", "name", far}) ||
        !runNetworkProgram("ip", {"addr", "add", addressWithPrefix, "dev", name}) ||
        !runNetworkProgram("ip", {"link", "set", far, "up"}) || !runNetworkProgram("ip", {"link", "set", name, "up"}))
        return false;
    // Three probes, each waited for a third of the time.
    return detail::writeProcFile(("/proc/sys/net/ipv4/neigh/" + name + "/retrans_time_ms").c_str(),
                                 std::to_string(holdSeconds * 1000 / 3)) &&
           detail::writeProcFile(("/proc/sys/net/ipv4/neigh/" + name + "/mcast_solicit").c_str(), "3");
}

// Gives the address on the link (name) a neighbour entry in the state, in
// ip's words ("failed", "stale"...), with the link address a resolved state
// needs: a test's set-up of what the kernel's own asking would have left.
// The kernel cleans away a failed entry no socket uses, and a stale one
// unused for a while, whenever the machine's neighbour table holds more than
// net.ipv4.neigh.default.gc_thresh1 (128) entries, and that table is shared
// by every namespace of the machine: tests running beside this one would
// undo its set-up under it. The entry is marked learnt from outside
// (extern_learn), which those clean-ups leave alone; to a datagram and to
// whoever reads the table it is an entry in that state like any other, and
// "ip neigh del" or "flush" still takes it away.
inline bool setNeighbour(const std::string& name, const std::string& address, const std::string& state,
                         const std::string& linkAddress = "") {
    std::vector<std::string> words = {"neigh", "replace", address};
    if (!linkAddress.empty())
        words.insert(words.end(), {"lladdr", linkAddress});
    words.insert(words.end(), {"dev", name, "nud", state, "extern_learn"});
    return runNetworkProgram("ip", words);
}

namespace detail {
// Sends count datagrams of size bytes to the address (port 9) from a socket
// of its own, then closes it: whether that socket still held some of them
// once they were sent, by its own count (SIOCOUTQ).
inline bool holdsWhatItSent(const std::string& address, size_t size, int count) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const std::string bytes(size, 'x');
    bool sent = true;
    for (int i = 0; i < count && sent; i++)
        sent = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) ==
               (ssize_t)bytes.size();
    int held = 0;
    const bool read = ioctl(fd, SIOCOUTQ, &held) == 0;
    close(fd);
    return sent && read && held > 0;
}
}  // namespace detail

// Whether the kernel holds a datagram sent to the address (one of a silent
// link's, never sent to before) while it asks for its neighbour, as a test
// of the send buffer's shares needs. The neighbour table's limit
// (gc_thresh3) holds for every namespace of the machine together: with the
// table full the kernel makes no entry and drops the datagram at once.
inline bool kernelHoldsFor(const std::string& address) {
    return detail::holdsWhatItSent(address, 1, 1);
}

// The reason a test gives when kernelHoldsFor says no.
inline const char kNeighbourTableFull[] =
    "the kernel does not hold a datagram for a neighbour that does not answer: the machine's neighbour table "
    "(net.ipv4.neigh.default.gc_thresh3, shared by every namespace) is full";

// A link of the test's namespace whose far end takes what is sent to
// farAddress, through a queue on this end that sends a byte a second and
// holds up to a million bytes (more than a socket's buffer): a veth pair,
// this end (name) holding addressWithPrefix, the far end's link address
// entered for farAddress once and for all. What is sent there waits for no
// neighbour, but stays charged to its socket until the queue has sent it, as
// a datagram on a real interface does until the card has sent it. Two
// full-sized datagrams of the helper's own go first: the first may take the
// queue's first burst, the second then waits at its head for twenty minutes
// or more (its frame's 1,514 bytes at a byte a second), and all a test sends
// waits behind it, however slowly the test runs. A queue that drained while
// the test was still sending would leave the count the test reads short of
// what it sent, by as much as the machine was busy.
inline bool addSlowLink(const std::string& name, const std::string& addressWithPrefix, const std::string& farAddress) {
    const std::string far = name + "p";
    const std::string farMac = "02:00:00:00:00:02";
    return runNetworkProgram("ip", {"link", "add", name, "address", "02:00:00:00:00:01", "type", "veth", "peer",
                                    "name", far, "address", farMac}) &&
           runNetworkProgram("ip", {"addr", "add", addressWithPrefix, "dev", name}) &&
           runNetworkProgram("ip", {"link", "set", far, "up"}) && runNetworkProgram("ip", {"link", "set", name, "up"}) &&
           runNetworkProgram("ip", {"neigh", "replace", farAddress, "lladdr", farMac, "dev", name, "nud", "permanent"}) &&
           runNetworkProgram("tc", {"qdisc", "replace", "dev", name, "root", "tbf", "rate", "8bit", "burst", "1600",
                                    "limit", "1000000"}) &&
           detail::holdsWhatItSent(farAddress, 1472, 2);
}

// Deletes the test's links named when it goes out of scope, whether or not
// the set-up made them. A datagram that a silent link's neighbour entry or a
// slow link's queue holds keeps its socket, the socket keeps its namespace,
// and the namespace keeps those entries in the machine's one neighbour table
// (net.ipv4.neigh.default.gc_thresh3) for as long as the kernel holds the
// datagram: minutes after the test has ended. Deleting the links lets them
// all go at the test's end, rather than fill the table under the tests that
// run after it, on the same machine, in any process.
class LinksDeletedAtEnd {
public:
    LinksDeletedAtEnd(std::initializer_list<const char*> names) : names_(names.begin(), names.end()) {}
    LinksDeletedAtEnd(const LinksDeletedAtEnd&) = delete;
    LinksDeletedAtEnd& operator=(const LinksDeletedAtEnd&) = delete;
    ~LinksDeletedAtEnd() {
        // A link the set-up did not get to make is missing: no failure.
        for (const std::string& name : names_)
            detail::networkProgramStatus("ip", {"link", "del", name});
    }

private:
    std::vector<std::string> names_;
};

}  // namespace dok::test

// Isolates the test's network, or skips the test saying why.
#define ISOLATE_NETWORK()                                                                        \
    do {                                                                                         \
        if (!::dok::test::isolateNetwork())                                                      \
            GTEST_SKIP() << "no network namespace for this test: " << strerror(errno);           \
    } while (0)
