// A user of a host who is not root, holding the daemon's port: what a
// daemon that restarts or starts on a port above 1023 must expect.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>

#include "tests/support/netns_cluster.h"

namespace dok::test {

// A user of the host (uid and gid 65534, no other groups) in a child of the
// test inside the host's namespace, who binds the port on the wildcard
// address, UDP and TCP (listening, as a server would), or only TCP, every
// 2 ms and keeps what it gets. It tells the test on a pipe: "R" once it has
// tried, "U" and "T" when it takes the UDP and the TCP port, "E" at its end.
// It ends at the test's end signal (the test closes a pipe), after 100,000
// tries at most.
class PortTaker {
public:
    PortTaker(const NetnsCluster& cluster, const std::string& host, int port, bool udpToo = true) {
        int end[2], told[2];
        if (pipe2(end, O_CLOEXEC) != 0 || pipe2(told, O_CLOEXEC) != 0)
            return;
        endFd_ = end[1];
        toldFd_ = told[0];
        const pid_t parent = getpid();
        cluster.inHost(host, [&] {
            pid_ = fork();
            if (pid_ == 0) {
                close(end[1]);
                close(told[0]);
                run(port, udpToo, end[0], told[1], parent);
            }
        });
        close(end[0]);
        close(told[1]);
        fcntl(toldFd_, F_SETFL, O_NONBLOCK);
    }
    ~PortTaker() { finish(); }
    bool ok() const { return pid_ > 0; }
    // The user's process, in the host's namespace, until it ends.
    pid_t pid() const { return pid_; }

    // What the user has told so far.
    const std::string& told() {
        char buf[64];
        for (ssize_t n; (n = read(toldFd_, buf, sizeof buf)) > 0;)
            told_.append(buf, (size_t)n);
        return told_;
    }
    bool tookAPort() { return told().find_first_of("UT") != std::string::npos; }

    // Sends the end signal and waits for the user to end; what it told.
    std::string finish() {
        if (endFd_ >= 0) {
            close(endFd_);
            endFd_ = -1;
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            fcntl(toldFd_, F_SETFL, 0);
            told();
            close(toldFd_);
            toldFd_ = -1;
        }
        return told_;
    }

private:
    static int bindPort(int type, int port) {
        int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (s < 0)
            return -1;
        const int on = 1;
        if (type == SOCK_STREAM)
            setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0 &&
            (type != SOCK_STREAM || listen(s, 5) == 0))
            return s;
        close(s);
        return -1;
    }
    // The child: system calls only (the test process has threads).
    // Closes every descriptor above 2 but a and b: what the fork gave the
    // user besides its own pipes (another user's end pipe among them) would
    // otherwise stay open as long as it runs.
    static void keepOnly(int a, int b) {
        const unsigned lo = (unsigned)std::min(a, b), hi = (unsigned)std::max(a, b);
        if (lo > 3)
            close_range(3, lo - 1, 0);
        if (hi > lo + 1)
            close_range(lo + 1, hi - 1, 0);
        close_range(hi + 1, ~0U, 0);
    }
    [[noreturn]] static void run(int port, bool udpToo, int endFd, int toldFd, pid_t parent) {
        keepOnly(endFd, toldFd);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0 || getuid() != 65534 ||
            prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(1);
        int udp = -1, tcp = -1;
        for (int tries = 0; tries < 100000; tries++) {
            if (udpToo && udp < 0 && (udp = bindPort(SOCK_DGRAM, port)) >= 0)
                (void)!write(toldFd, "U", 1);
            if (tcp < 0 && (tcp = bindPort(SOCK_STREAM, port)) >= 0)
                (void)!write(toldFd, "T", 1);
            if (tries == 0)
                (void)!write(toldFd, "R", 1);
            struct pollfd p = {endFd, POLLIN, 0};
            if (poll(&p, 1, 2) != 0)
                break;
        }
        (void)!write(toldFd, "E", 1);
        _exit(0);
    }

    pid_t pid_ = -1;
    int endFd_ = -1;
    int toldFd_ = -1;
    std::string told_;
};

}  // namespace dok::test
