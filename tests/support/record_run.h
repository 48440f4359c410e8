// Reading the runs that the test program record_run appended to its file, and
// the state a parent holds that the programs it starts must not inherit.
#pragma once

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace dok::test {

// One run: its fields by name ("argv", "ids", "fds", "ownpgrp", "ignored",
// "blocked", "cpus" (processors it may run on), "stdin", "env NAME").
using RecordedRun = std::map<std::string, std::string>;

inline std::string recordRunPath() {
    return reachableProgram(std::string(DOK_BUILD_DIR) + "/base/record_run");
}

inline std::vector<RecordedRun> recordedRuns(const std::string& file) {
    std::vector<RecordedRun> runs;
    std::ifstream in(file);
    RecordedRun cur;
    for (std::string line; std::getline(in, line);) {
        if (line == "run") {
            cur.clear();
        } else if (line == "end") {
            runs.push_back(cur);
        } else {
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                cur[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return runs;
}

// Waits until the file holds at least n complete runs (fewer at the
// deadline); returns what it holds.
inline std::vector<RecordedRun> awaitRuns(const std::string& file, size_t n) {
    std::vector<RecordedRun> runs;
    waitFor([&] {
        runs = recordedRuns(file);
        return runs.size() >= n;
    });
    return runs;
}

// What a daemon may hold when it starts a program, none of which the program
// may inherit: an open socket without close-on-exec, SIGUSR2 blocked and
// SIGUSR1 ignored. All put back when this ends.
class InheritableState {
public:
    InheritableState() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv_);
        sigset_t usr2;
        sigemptyset(&usr2);
        sigaddset(&usr2, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &usr2, &savedMask_);
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGUSR1, &ignore, &savedUsr1_);
    }
    ~InheritableState() {
        sigaction(SIGUSR1, &savedUsr1_, nullptr);
        pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
        for (int fd : sv_)
            if (fd >= 0)
                close(fd);
    }
    InheritableState(const InheritableState&) = delete;
    InheritableState& operator=(const InheritableState&) = delete;
    // The socket's descriptor.
    int socket() const { return sv_[0]; }

private:
    int sv_[2] = {-1, -1};
    sigset_t savedMask_;
    struct sigaction savedUsr1_;
};

// The calling thread bound to the first processor it may run on, as a
// daemon bound by its administrator would be; the binding before is put back
// when this ends.
class BoundToOneCpu {
public:
    BoundToOneCpu() {
        CPU_ZERO(&before_);
        if (sched_getaffinity(0, sizeof before_, &before_) != 0)
            return;
        // Every processor asked for, as a program whose affinity is widened
        // asks: the system grants those it allows, which may be more than
        // the runner bound this process to (taskset, say).
        cpu_set_t every;
        CPU_ZERO(&every);
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
            CPU_SET(cpu, &every);
        cpu_set_t granted;
        CPU_ZERO(&granted);
        if (sched_setaffinity(0, sizeof every, &every) == 0 && sched_getaffinity(0, sizeof granted, &granted) == 0)
            systemAllows_ = CPU_COUNT(&granted);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
            if (CPU_ISSET(cpu, &before_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        bound_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~BoundToOneCpu() {
        if (CPU_COUNT(&before_) > 0)
            sched_setaffinity(0, sizeof before_, &before_);
    }
    BoundToOneCpu(const BoundToOneCpu&) = delete;
    BoundToOneCpu& operator=(const BoundToOneCpu&) = delete;
    // Whether the binding took; the processors allowed before it.
    bool bound() const { return bound_; }
    int allowedBefore() const { return CPU_COUNT(&before_); }
    // The processors a program widened to every processor runs on.
    int systemAllows() const { return systemAllows_; }

private:
    cpu_set_t before_;
    int systemAllows_ = 0;
    bool bound_ = false;
};

}  // namespace dok::test
