// Stand-in of the provisioning module's state (see rvmod_state.h).
#include "daemon/core/rvmod_state.h"

namespace {

struct RvmodState {
    int initialised = 0;
    int canReprovision = 0;
};
RvmodState state;

}  // namespace

int rvmod_is_init(void) {
    return state.initialised;
}

int rvmod_can_reprovision(void) {
    return state.canReprovision;
}

void dok::setRvmodState(int initialised, int canReprovision) {
    state = {initialised, canReprovision};
}
