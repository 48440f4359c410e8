// What the test programs report about the process they run in.
#pragma once

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

// The open descriptors below 256, comma-separated.
inline std::string openDescriptors() {
    std::string fds;
    for (int fd = 0; fd < 256; fd++)
        if (fcntl(fd, F_GETFD) >= 0)
            fds += (fds.empty() ? "" : ",") + std::to_string(fd);
    return fds;
}

// The supplementary groups, sorted and comma-separated.
inline std::string sortedGroups() {
    gid_t groups[256];
    int ng = getgroups(256, groups);
    std::vector<gid_t> g(groups, groups + (ng > 0 ? ng : 0));
    std::sort(g.begin(), g.end());
    std::string gs;
    for (gid_t x : g)
        gs += (gs.empty() ? "" : ",") + std::to_string(x);
    return gs;
}

// The blocked signals (1 to 64), comma-separated.
inline std::string blockedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigprocmask(SIG_BLOCK, nullptr, &set);
    std::string out;
    for (int s = 1; s <= 64; s++)
        if (sigismember(&set, s) == 1)
            out += (out.empty() ? "" : ",") + std::to_string(s);
    return out;
}

// The ignored signals (1 to 31), comma-separated.
inline std::string ignoredSignals() {
    std::string out;
    for (int s = 1; s < 32; s++) {
        struct sigaction sa;
        if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
            out += (out.empty() ? "" : ",") + std::to_string(s);
    }
    return out;
}

// The number of processors the process may run on ("?" when unknown).
inline std::string allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return "?";
    return std::to_string(CPU_COUNT(&set));
}
