// Killing a writer at an arbitrary point of its work: a forked child repeats
// a body and reports every finished round on a pipe; the parent looks at the
// state after each report and kills the child with SIGKILL after a number of
// rounds chosen by the draw number, so the kill lands somewhere inside a later round.
#pragma once

#include <csignal>
#include <functional>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace dok::test {

// Runs body(0), body(1), ... in a child; whileRunning() runs in the parent
// after each reported round (the child keeps going meanwhile). Returns the
// number of rounds seen before the kill.
inline int killMidLoop(const std::function<void(long)>& body, const std::function<void()>& whileRunning,
                       unsigned draw) {
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return 0;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        for (long i = 0;; i++) {
            body(i);
            char c = '.';
            if (write(fds[1], &c, 1) != 1)
                _exit(0);
        }
    }
    close(fds[1]);
    std::mt19937 rng(draw);
    int rounds = 1 + static_cast<int>(rng() % 16);
    int seen = 0;
    for (; seen < rounds; seen++) {
        char c;
        if (read(fds[0], &c, 1) != 1)
            break;
        whileRunning();
    }
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fds[0]);
    return seen;
}

}  // namespace dok::test
