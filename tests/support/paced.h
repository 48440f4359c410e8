// A body run on a thread of its own at a steady pace (so many calls a
// second, caught up by the millisecond), as a flood of requests or a
// stream of questions a test sends while it looks at what a daemon does.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace dok::test {

// Runs body(n), n counting from 0, at perSecond calls a second until the
// object goes; the calls made so far in done().
class Paced {
public:
    Paced(long perSecond, std::function<void(long)> body) {
        thread_ = std::thread([this, perSecond, body] {
            const auto start = std::chrono::steady_clock::now();
            for (long n = 0; !stop_;) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
                for (const long due = (ms + 1) * perSecond / 1000; n < due && !stop_; n++) {
                    body(n);
                    done_ = n + 1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Paced() {
        stop_ = true;
        thread_.join();
    }
    Paced(const Paced&) = delete;
    Paced& operator=(const Paced&) = delete;

    long done() const { return done_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<long> done_{0};
    std::thread thread_;
};

}  // namespace dok::test
