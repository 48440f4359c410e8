// Waiting for an event a test needs (a request recorded, a line logged, a
// file written) rather than for a time: the deadline is only a bound on
// failure, generous enough for a loaded machine.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>

namespace dok::test {

// How long a test waits for an event before it counts as failed.
inline constexpr std::chrono::seconds kEventDeadline{120};

// Checks ready() until it is true (true) or the deadline passes (false).
// The pause between checks grows from 1 ms to 50 ms, and is never shorter
// than the last check took (up to a second): a check that runs programs
// (a client asked in a host's namespace costs a few tenths of a CPU-second
// under the sanitizers) would otherwise keep a core busy for as long as the
// wait lasts, and starve the daemons whose event the test waits for.
inline bool waitFor(const std::function<bool()>& ready,
                    std::chrono::milliseconds deadline = kEventDeadline) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + deadline;
    for (auto backoff = std::chrono::milliseconds(1);; backoff = std::min(backoff * 2, std::chrono::milliseconds(50))) {
        const auto checked = Clock::now();
        if (ready())
            return true;
        const auto now = Clock::now();
        if (now >= until)
            return ready();
        const auto took = std::min<Clock::duration>(now - checked, std::chrono::seconds(1));
        std::this_thread::sleep_for(std::max<Clock::duration>(backoff, took));
    }
}

// True while the thread tid of this process waits in the system call nr
// (a SYS_ number): the event of a thread that has reached its blocking
// receive, where a sleep would only guess that it has.
inline bool inSystemCall(pid_t tid, long nr) {
    std::string now;
    std::ifstream("/proc/self/task/" + std::to_string(tid) + "/syscall") >> now;
    return now == std::to_string(nr);
}

// The id of this process's thread named name (its comm), or -1.
inline pid_t threadNamed(const std::string& name) {
    pid_t tid = -1;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string comm;
        std::ifstream(e.path() / "comm") >> comm;
        if (comm == name)
            tid = (pid_t)std::stol(e.path().filename().string());
    }
    return tid;
}

// The threads of this process the kernel lists. A thread's join returns a
// moment before the kernel stops listing it: wait for the count, never
// read it once.
inline size_t threadsOfThisProcess() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        n += e.is_directory() ? 1 : 0;
    return n;
}

}  // namespace dok::test
