// A write a test holds on its way to disk: the writer's hook waits in hold()
// until the test releases it, and the test sees when the writer got there.
// One hold at a time, in a global the hooks (plain function pointers) reach.
#pragma once

#include <condition_variable>
#include <mutex>

namespace daemontest {

class HeldWrite {
public:
    // Called by the writer, on its thread: waits until released.
    void hold() {
        std::unique_lock<std::mutex> lk(m_);
        holding_ = true;
        cv_.notify_all();
        cv_.wait(lk, [this] { return released_; });
    }
    // Whether the writer waits (or waited) in hold().
    bool holding() {
        std::lock_guard<std::mutex> lk(m_);
        return holding_;
    }
    void release() {
        std::lock_guard<std::mutex> lk(m_);
        released_ = true;
        cv_.notify_all();
    }
    // A new hold, before the writer starts.
    void reset() {
        std::lock_guard<std::mutex> lk(m_);
        holding_ = released_ = false;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool holding_ = false;
    bool released_ = false;
};

inline HeldWrite heldWrite;

}  // namespace daemontest
