// The stored range of addresses of hosts that may join dynamically.
#include "daemon/runtime/dynamic_host_range.h"

#include "base/log.h"
#include "base/toolkit.h"

namespace {

struct RangeState {
    char* range = nullptr;
};
RangeState state;

}  // namespace

void setDynamicHostAddrRange(const char* range) {
    if (!dok::setText(&state.range, range))
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "setDynamicHostAddrRange", "malloc");
}

namespace dok {

const char* dynamicHostAddrRange(void) {
    return state.range;
}

}  // namespace dok
