// The daemon's effective-uid switch for files it writes on behalf of the
// cluster's administrator (stored passwords, the host cache), and one scoped
// holder that puts the uid back on every path out.
#pragma once

#include <sys/types.h>

// Switches the effective uid to uid (through root when neither is root); the
// previous effective uid, or a negative value on failure (logged).
int chuser(uid_t uid);
// The switch itself: setresuid of the effective uid (seteuid when that
// fails), and for uid 0 the real uid too. 0, or -1 (logged).
int chuserId(uid_t uid);

namespace dok {

// Runs the scope with the effective uid uid and restores the uid found at the
// start when the scope ends. A negative uid (no administrator) leaves the
// uid alone. switched() says whether the switch took place.
class EffectiveUid {
public:
    explicit EffectiveUid(int uid);
    ~EffectiveUid();
    bool switched() const { return switched_; }
    EffectiveUid(const EffectiveUid&) = delete;
    EffectiveUid& operator=(const EffectiveUid&) = delete;

private:
    uid_t back_;
    bool switched_ = false;
};

}  // namespace dok
