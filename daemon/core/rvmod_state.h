// What the daemon asks of the provisioning module's state: whether it was set
// up in this daemon and whether it may re-provision hosts.
//
// Stand-in until the provisioning glue comes: "not initialised" unless a test
// sets the state.
#pragma once

// 1 when the provisioning module was initialised in this daemon, else 0.
int rvmod_is_init(void);
// 1 when re-provisioning is allowed (the module's inventory was retrieved).
int rvmod_can_reprovision(void);

namespace dok {
// Sets what the two answer. For tests, until the provisioning glue is built.
void setRvmodState(int initialised, int canReprovision);
}  // namespace dok
