// A private network namespace for a test process, so that port numbers are
// predictable and no other program's sockets (nor an earlier test's
// connections lingering in TIME_WAIT) take the ports a test counts on; extra
// loopback addresses in it, so that hosts of a test are distinct; and named
// namespaces for the programs a test starts, with an address of their own.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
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

// Gives the loopback interface of the test's namespace one more IPv4
// address (a /32), so that the test's senders and hosts have distinct
// addresses of their own (in 198.18.0.0/15). An address it has already
// counts. False (errno set) when the text is no IPv4 address or the kernel
// refuses.
inline bool addLoopbackAddress(const std::string& text) {
    struct in_addr addr;
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) {
        errno = EINVAL;
        return false;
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
    req.ifa.ifa_family = AF_INET;
    req.ifa.ifa_prefixlen = 32;
    req.ifa.ifa_index = if_nametoindex("lo");
    for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
        auto* rta = reinterpret_cast<struct rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
        rta->rta_type = type;
        rta->rta_len = RTA_LENGTH(sizeof addr);
        memcpy(RTA_DATA(rta), &addr, sizeof addr);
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

// A network namespace with a name, made with the ip tool, for the programs a
// test starts in it (ip netns exec, nsenter): its loopback up and one more
// interface carrying the address given, a dummy one (or, where the kernel has
// no dummy driver, a bridge without ports). When the object ends, every
// process still inside is killed by its pid and the namespace is deleted,
// whatever the test's outcome. Needs root; ok() is false (error() says why)
// when the namespace cannot be had.
class NamedNetns {
public:
    explicit NamedNetns(const std::string& address, int prefixLen = 24)
        : name_("dok-test-" + std::to_string(getpid()) + "-" + std::to_string(sequence()++)) {
        ip_ = systemProgram("ip");
        if (ip_.empty()) {
            error_ = "no ip tool";
            return;
        }
        removeLeftovers();
        if (!run({"netns", "add", name_}))
            return;
        made_ = true;
        const std::string cidr = address + "/" + std::to_string(prefixLen);
        bool link = run({"-n", name_, "link", "add", "dok0", "type", "dummy"}) ||
                    run({"-n", name_, "link", "add", "dok0", "type", "bridge"});
        ok_ = link && run({"-n", name_, "addr", "add", cidr, "dev", "dok0"}) &&
              run({"-n", name_, "link", "set", "dok0", "up"}) && run({"-n", name_, "link", "set", "lo", "up"});
    }
    ~NamedNetns() {
        if (!made_)
            return;
        remove(name_);
    }
    NamedNetns(const NamedNetns&) = delete;
    NamedNetns& operator=(const NamedNetns&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    const std::string& ipPath() const { return ip_; }

private:
    // Kills every process inside the namespace and deletes it.
    void remove(const std::string& name) {
        std::string pids;
        run({"netns", "pids", name}, &pids);
        std::istringstream in(pids);
        for (pid_t pid; in >> pid;)
            kill(pid, SIGKILL);
        run({"netns", "del", name});
    }

    // Namespaces of test processes that were killed before they could delete
    // theirs.
    void removeLeftovers() {
        std::string list;
        run({"netns", "list"}, &list);
        std::istringstream in(list);
        for (std::string line; std::getline(in, line);) {
            std::string name = line.substr(0, line.find(' '));
            int owner = 0;
            if (sscanf(name.c_str(), "dok-test-%d-", &owner) == 1 && owner > 0 && kill(owner, 0) != 0 &&
                errno == ESRCH)
                remove(name);
        }
    }

    static int& sequence() {
        static int n = 0;
        return n;
    }

    // Runs the ip tool to its end: true when it succeeded; its output into
    // *out when asked for, its complaint into error_ otherwise.
    bool run(const std::vector<std::string>& args, std::string* out = nullptr) {
        ProgramRun p(ip_, args, {kSystemPath});
        int status = p.waitExit();
        if (out != nullptr)
            *out = p.out();
        if (status != 0)
            error_ = "ip " + args[0] + " ... " + args.back() + ": " + p.err();
        return status == 0;
    }

    std::string name_;
    std::string ip_;
    std::string error_;
    bool made_ = false;
    bool ok_ = false;
};

}  // namespace dok::test

// Isolates the test's network, or skips the test saying why.
#define ISOLATE_NETWORK()                                                                        \
    do {                                                                                         \
        if (!::dok::test::isolateNetwork())                                                      \
            GTEST_SKIP() << "no network namespace for this test: " << strerror(errno);           \
    } while (0)
