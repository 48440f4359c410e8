// The list of the modules' resets (see state_resets.h).
#include "base/state_resets.h"

namespace {

struct Entry {
    const char* module;
    dok::StateReset reset;
};

// Room for every module of every library with a wide margin; entries come
// from the libraries' inits only, never from outside input.
constexpr size_t kRoom = 256;
Entry entries[kRoom];
size_t count = 0;

}  // namespace

bool dok::addStateReset(const char* module, StateReset reset) {
    if (reset == nullptr)
        return false;
    for (size_t i = 0; i < count; i++)
        if (entries[i].reset == reset)
            return true;
    if (count == kRoom)
        return false;
    entries[count++] = Entry{module, reset};
    return true;
}

void dok::resetState(void) {
    for (size_t i = count; i > 0; i--)
        entries[i - 1].reset();
}

size_t dok::stateResetCount(void) {
    return count;
}

const char* dok::stateResetModule(size_t n) {
    return n < count ? entries[n].module : nullptr;
}
