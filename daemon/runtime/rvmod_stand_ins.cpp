// Stand-ins for the provisioning module's answers (see rvmod_stand_ins.h).
#include "daemon/runtime/rvmod_stand_ins.h"

namespace {

dok::RvmodAnswers& answers() {
    static dok::RvmodAnswers kept;
    return kept;
}

}  // namespace

dok::RvmodAnswers& dok::rvmodAnswers(void) {
    return answers();
}

// Assigns in place, so references handed out by rvmodAnswers stay valid and then read zeros.
void dok::resetRvmodAnswers(void) {
    answers() = RvmodAnswers{};
}

// The host only matters as null or not; with hostOk 1 but isInit 0 the answer is still 0.
int rvmod_hostok(hostNode* host) {
    return host != nullptr && answers().isInit ? answers().hostOk : 0;
}

int rvmod_is_init(void) {
    return answers().isInit;
}

int rvmod_can_reprovision(void) {
    return answers().isInit ? answers().canReprovision : 0;
}
