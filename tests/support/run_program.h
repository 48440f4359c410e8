// Running a program the build made (the daemon itself, say) as a child with an
// argument vector and an environment of the test's choosing, its standard
// output and error kept in files, waited for by its exit or by what it writes,
// and ended by its own pid when the test is done with it, or killed by the
// kernel when the test process (the thread that started it) ends first.
#pragma once

#include <chrono>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace dok::test {

class ProgramRun {
public:
    // Starts path with args (after the program's name) and exactly the
    // environment given ("NAME=value" each), in the working directory given
    // ("" for the test's own). Standard input is /dev/null.
    ProgramRun(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& workDir = "")
        : outPath_(dir_ / "stdout"), errPath_(dir_ / "stderr") {
        std::vector<std::string> argvText = {path};
        argvText.insert(argvText.end(), args.begin(), args.end());
        for (const std::string& a : argvText)
            command_ += (command_.empty() ? "" : " ") + a;
        std::vector<char*> argv, envp;
        for (std::string& a : argvText)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envText = env;
        for (std::string& e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // A test process killed at its time-out or by a crash runs no
            // destructor: the program must not outlive it.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
                _exit(127);
            int in = open("/dev/null", O_RDONLY);
            int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
                _exit(127);
            if (!workDir.empty() && chdir(workDir.c_str()) != 0)
                _exit(127);
            execve(path.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        EXPECT_GT(pid_, 0) << "fork failed";
    }
    ~ProgramRun() { stop(); }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    pid_t pid() const { return pid_; }
    // The program and its arguments, for a failure's message.
    const std::string& command() const { return command_; }

    // Waits for the program to end (the deadline bounds a hang): its exit
    // status, or -1 when it was ended by a signal or is still running (a
    // failure that names the program).
    int waitExit(std::chrono::milliseconds deadline = kEventDeadline) {
        if (pid_ <= 0)
            return status_;
        waitFor([&] { return reap(WNOHANG); }, deadline);
        if (pid_ > 0) {
            ADD_FAILURE() << "still running after " << deadline.count() << " ms: " << command_;
            return -1;
        }
        return status_;
    }

    // Waits until standard error (or output) holds the text.
    bool waitForErr(const std::string& part) const {
        return waitFor([&] { return err().find(part) != std::string::npos; });
    }
    bool waitForOut(const std::string& part) const {
        return waitFor([&] { return out().find(part) != std::string::npos; });
    }

    std::string out() const { return readFile(outPath_); }
    std::string err() const { return readFile(errPath_); }

    // Ends a program still running (SIGKILL, by its pid) and reaps it.
    void stop() {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        reap(0);
    }

private:
    bool reap(int options) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, options);
        if (r == 0)
            return false;
        status_ = r == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return true;
    }

    TempDir dir_{0700, "dok-run"};
    std::string outPath_;
    std::string errPath_;
    std::string command_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Whether the process has ended: gone, or a zombie nobody has reaped yet.
inline bool processEnded(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// The parent of a process; 0 when the process is gone.
inline pid_t parentOf(pid_t pid) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    int parent = 0;
    char state = 0;
    if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2)
        return 0;
    return (pid_t)parent;
}

}  // namespace dok::test
