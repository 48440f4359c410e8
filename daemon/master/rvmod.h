// The daemon's side of the provisioning module: it starts the module from the
// daemon's configuration and, on the master, turns the module's machines into
// the cluster model: which provisioning server hosts are usable, their host
// type, processors and memory, a memory load value, and the resources a
// template promises to a host.
#pragma once

struct hostNode;
struct wmc_machine_t;

// Starts the module (reduced inventory mode): 0, the module's negative
// result, or -1 (no QAL_LIBDIR, no parameter copy). -2 means the module is
// not configured for this cluster; nothing is logged about it.
int rvmod_init(void);
void rvmod_fini(void);
// 1 once rvmod_init has succeeded.
int rvmod_is_init(void);
// Refreshes the inventory when the inventory interval has passed since the
// last refresh (at once the first time) and applies it to the provisioning
// server hosts; the mode goes to updHostConf (0 from a new master, 2 from the
// periodic work).
void rvmod_update_inventory(int updateMode);
// 1 when the host exists and the last refresh found it usable.
int rvmod_hostok(hostNode* host);
// Applies the resources of the template of the host's machine; 0 when the
// module is not initialised, -1 for no machine or no template name.
int rvmod_update_host_resources_byname(const char* host);
// 0 while the host's machine is suspending or suspended or runs on a
// provisioning server host of this cluster, else 1.
int rvmod_can_ve_get_removed(const char* host);
// 1 when the module has retrieved its inventory (re-provisioning allowed).
int rvmod_can_reprovision(void);

// The module's callbacks and the refresh's steps, reachable for tests.
int rvmod_is_workload_host(const char* host);
int rvmod_update_host_resources(void* machine, void* oldTemplate, void* newTemplate);
int rvmod_update_shortInfo(void);
void _set_rv_hosttype(hostNode* host, const char* typeName);
int _update_hostinfo(hostNode* host, const wmc_machine_t* machine, int updateMode);
void _update_hostload(hostNode* host, const wmc_machine_t* machine);

namespace dok {
// The inventory interval rvmod_init settled on (seconds).
int rvmodInventoryInterval(void);
// Finishes the module and forgets the glue's state, as before rvmod_init.
void rvmodReset(void);
}  // namespace dok
