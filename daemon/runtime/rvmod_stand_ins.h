// What the daemon asks of the provisioning module: whether it was set up in
// this daemon, whether a host is usable and whether re-provisioning is
// allowed. Stand-ins until the provisioning module comes: they answer "not
// initialised" (0) unless a test sets their answers.
#pragma once

struct hostNode;

// 1 when the provisioning module reports the host usable, else 0.
int rvmod_hostok(hostNode* host);
// 1 when the provisioning module was initialised in this daemon, else 0.
int rvmod_is_init(void);
// 1 when re-provisioning is allowed (the module's inventory was retrieved).
int rvmod_can_reprovision(void);

namespace dok {

// The stand-ins' answers. For tests: set them for a test, reset at its end.
struct RvmodAnswers {
    int isInit = 0;
    int canReprovision = 0;
    int hostOk = 0;  // the answer of rvmod_hostok for every host
};
RvmodAnswers& rvmodAnswers(void);
void resetRvmodAnswers(void);

}  // namespace dok
