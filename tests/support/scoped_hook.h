// Overrides any hook or test seam of base/seams.h (a global or a function
// pointer) for the life of a scope, and puts the old value back.
#pragma once

#include <utility>

namespace dok::test {

// dok::test::ScopedHook clock(kxClockHook, &myClock);
template <typename T>
class ScopedHook {
public:
    template <typename V>
    ScopedHook(T& slot, V&& value) : slot_(slot), saved_(slot) {
        slot_ = std::forward<V>(value);
    }
    ~ScopedHook() { slot_ = saved_; }
    ScopedHook(const ScopedHook&) = delete;
    ScopedHook& operator=(const ScopedHook&) = delete;
    // The value the hook had before.
    const T& saved() const { return saved_; }

private:
    T& slot_;
    T saved_;
};

template <typename T, typename V>
ScopedHook(T&, V&&) -> ScopedHook<T>;

}  // namespace dok::test
