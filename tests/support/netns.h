// A private network namespace for a test process, so that port numbers are
// predictable and no other program's sockets (nor an earlier test's
// connections lingering in TIME_WAIT) take the ports a test counts on.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace dok::test

// Isolates the test's network, or skips the test saying why.
#define ISOLATE_NETWORK()                                                                        \
    do {                                                                                         \
        if (!::dok::test::isolateNetwork())                                                      \
            GTEST_SKIP() << "no network namespace for this test: " << strerror(errno);           \
    } while (0)
