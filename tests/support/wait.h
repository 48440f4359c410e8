// Waiting for an event a test needs (a request recorded, a line logged, a
// file written) rather than for a time: the deadline is only a bound on
// failure, generous enough for a loaded machine.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace dok::test {

// How long a test waits for an event before it counts as failed.
inline constexpr std::chrono::seconds kEventDeadline{120};

// Checks ready() until it is true (true) or the deadline passes (false).
inline bool waitFor(const std::function<bool()>& ready,
                    std::chrono::milliseconds deadline = kEventDeadline) {
    auto until = std::chrono::steady_clock::now() + deadline;
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
        if (ready())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return ready();
        std::this_thread::sleep_for(pause);
    }
}

}  // namespace dok::test
