// The stored range of addresses of hosts that may join dynamically.
#include "daemon/runtime/dynamic_host_range.h"

#include <cstdlib>

#include "base/log.h"
#include "base/toolkit.h"

namespace {

struct RangeState {
    char* range = nullptr;
    bool empty = false;  // the copy failed: the empty range
};
RangeState state;

}  // namespace

void setDynamicHostAddrRange(const char* range) {
    state.empty = false;
    if (dok::setText(&state.range, range))
        return;
    // Without its copy the range would be whatever was set before, which may
    // admit hosts the new configuration keeps out: the empty range refuses
    // every join until the next setting.
    kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "setDynamicHostAddrRange", "putstr_");
    free(state.range);
    state.range = nullptr;
    state.empty = true;
}

namespace dok {

const char* dynamicHostAddrRange(void) {
    return state.empty && state.range == nullptr ? "" : state.range;
}

}  // namespace dok

void dok::resetDynamicHostRange(void) {
    free(state.range);
    state = RangeState{};
}
