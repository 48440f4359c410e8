// Threads that keep the process's locks taken while a test starts children,
// and a bound that turns a child hung before its exec into a failed test.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/wait.h"

namespace dok::test {

// While it lives, three threads keep locks a forked child could inherit taken:
// one writes log lines and lingers in the system-logger sink, so that the
// log's lock is held most of the time; one allocates and frees (the
// allocator's locks); one starts and joins threads (the thread list's lock).
// A child made at any moment is likely made while one of them is held, and one
// that then needs it before its exec waits for ever. Lines of other threads
// still reach the sink the test had.
class BusyThreads {
public:
    BusyThreads() : sink_(kxSyslogSink, lingeringSink) {
        forward() = sink_.saved();
        threads_.emplace_back([this] {
            for (unsigned i = 0; !stop_; i++)
                kx_syslog(LOG_ERR, "%s %u", kBusyLine, i);
        });
        threads_.emplace_back([this] {
            std::vector<std::unique_ptr<char[]>> kept;
            for (size_t i = 0; !stop_; i++) {
                kept.emplace_back(new char[16 + i % 4096]);
                if (kept.size() > 64)
                    kept.clear();
            }
        });
        threads_.emplace_back([this] {
            while (!stop_)
                std::thread([] {}).join();
        });
    }
    ~BusyThreads() {
        stop_ = true;
        for (std::thread& t : threads_)
            t.join();
    }
    BusyThreads(const BusyThreads&) = delete;
    BusyThreads& operator=(const BusyThreads&) = delete;

private:
    static constexpr const char* kBusyLine = "busy thread line";
    using Sink = void (*)(int, const char*);
    static Sink& forward() {
        static Sink sink = nullptr;
        return sink;
    }
    // Called with the log's lock held.
    static void lingeringSink(int priority, const char* text) {
        if (strncmp(text, kBusyLine, strlen(kBusyLine)) != 0) {
            if (forward() != nullptr)
                forward()(priority, text);
            return;
        }
        for (int i = 0; i < 50; i++)
            sched_yield();
    }

    ScopedHook<Sink> sink_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Bounds the runs of a test that may leave a child hung before its exec: a
// child of this process still running the event deadline after it was first
// seen is hung, however slowly a loaded machine runs the others; then every
// child of this process is killed by its id, and again until done(), so that
// the hung run returns and the test fails (fired()) instead of hanging the
// suite. Each child is judged on its own, so a long series of runs is never
// mistaken for a hang.
class HangBreaker {
public:
    HangBreaker() : watcher_([this] { watch(); }) {}
    ~HangBreaker() { done(); }
    HangBreaker(const HangBreaker&) = delete;
    HangBreaker& operator=(const HangBreaker&) = delete;

    void done() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            done_ = true;
        }
        cv_.notify_all();
        if (watcher_.joinable())
            watcher_.join();
    }
    bool fired() const { return fired_; }

private:
    using Clock = std::chrono::steady_clock;

    void watch() {
        std::map<std::pair<pid_t, unsigned long long>, Clock::time_point> seen;  // by id and start time
        std::unique_lock<std::mutex> lock(mu_);
        while (!cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return done_; })) {
            const Clock::time_point now = Clock::now();
            std::map<std::pair<pid_t, unsigned long long>, Clock::time_point> live;
            for (const auto& child : children()) {
                auto it = seen.find(child);
                live[child] = it != seen.end() ? it->second : now;
                if (now - live[child] >= kEventDeadline)
                    fired_ = true;
            }
            seen.swap(live);
            if (fired_)
                for (const auto& child : seen)
                    kill(child.first.first, SIGKILL);
        }
    }
    // The running children of this process, by id and start time. The
    // parent's id is the fourth field of /proc/<pid>/stat, after the command
    // name in parentheses (which may hold blanks), the start time the
    // twenty-second.
    static std::vector<std::pair<pid_t, unsigned long long>> children() {
        std::vector<std::pair<pid_t, unsigned long long>> found;
        DIR* proc = opendir("/proc");
        if (proc == nullptr)
            return found;
        while (struct dirent* e = readdir(proc)) {
            pid_t pid = (pid_t)atoi(e->d_name);
            if (pid <= 0)
                continue;
            std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
            std::string stat;
            std::getline(in, stat);
            size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            char state = 0;
            int parent = 0;
            unsigned long long started = 0;
            if (sscanf(stat.c_str() + close + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                       &state, &parent, &started) == 3 &&
                parent == getpid() && state != 'Z')
                found.push_back({pid, started});
        }
        closedir(proc);
        return found;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread watcher_;
};

}  // namespace dok::test
