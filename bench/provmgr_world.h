// The provisioning manager's benchmarks share one world of the stand-in
// library (1,000 hypervisors, 10,000 VMs), the module started over it with a
// fresh manager, and requests of one VM power-off each.
#pragma once

#include <cstdarg>
#include <cstdlib>
#include <string>

#include "bench/zur_world.h"
#include "provision/wmc_provmgr.h"
#include "provision/wmc_resmgr.h"

namespace dok::bench {

constexpr int kProvHvs = 1000;
constexpr int kProvVms = 10000;

inline void quietLog(int, const char*, va_list) {}

// The world's connect string, the world written once per process. One
// process makes every call: the stand-in keeps the world in memory and
// writes the file at log-off, so that the figures are the manager's, not
// those of rewriting an 11,000-line file at every call. Actions stay running
// until observed a million times, and every one is kept.
inline const std::string& provmgrConnect() {
    static const std::string connect = [] {
        std::string w = "option save=logoff steps=1000000 retain=1000000\n", hosts;
        for (int h = 0; h < kProvHvs; h++) {
            std::string n = std::to_string(h);
            w += "hypervisor hyp-" + n + " name=hv" + n + " host=hv" + n + " state=on group=rg" +
                 std::to_string(h % 50) + " hvtype=kvm maxmem=262144 mem=131072 ncpus=32\n";
            hosts += "10.1." + std::to_string(h / 256) + "." + std::to_string(h % 256) + " hv" + n + "\n";
        }
        for (int v = 0; v < kProvVms; v++) {
            std::string n = std::to_string(v);
            w += "vm vm" + n + " host=vm" + n + " state=on hypervisor=hv" + std::to_string(v % kProvHvs) +
                 " group=rg0 maxmem=2048 mem=2048 ncpus=2\n";
            // Every name resolves from the hosts file: a name left to the
            // system's resolver would time the network, not the manager.
            hosts += "10.2." + std::to_string(v / 256) + "." + std::to_string(v % 256) + " vm" + n + "\n";
        }
        return installZurWorld("dok-bench-provmgr", w, hosts);
    }();
    return connect;
}

// The module's tables filled by one synchronous pass, and a fresh manager
// in asynchronous mode.
inline void startProvmgr() {
    logOnToZurWorld(provmgrConnect(), DOK_ZUR_DIR, quietLog);
    _gparams.disable_asynch = 1;
    if (_wmc_resmgr_init() < 0 || wmc_init_resmgr_parameters() < 0 || wmc_update_inventory(1) < 0)
        abort();
    _gparams.disable_asynch = 0;
    if (wmc_provmgr_init() < 0)
        abort();
    wmc_init_request_id(0);
}

inline void stopProvmgr() {
    wmc_provmgr_fini();
    _wmc_resmgr_fini();
    _wmc_gparam_free(&_gparams);
}

// A request of one forced power-off of vm for job; its action in *action
// when asked.
inline wmc_prov_request_t* powerOffRequest(const std::string& vm, const std::string& job,
                                           wmc_prov_action_t** action = nullptr) {
    wmc_prov_action_t* a = wmc_create_prov_action(PROV_REQ_POWEROFF, 4, "", 0, 0, 1, vm.c_str(), "", 1);
    wmc_prov_step_t* step = wmc_create_prov_step();
    wmc_prov_step_addaction(step, a);
    wmc_prov_subrequest_t* sub = wmc_create_prov_subrequest();
    wmc_prov_subrequest_addstep(sub, step, 1);
    wmc_prov_request_t* r = wmc_create_prov_request("bench", "", job.c_str(), initLink());
    wmc_prov_request_addsubrequest(r, sub);
    if (action != nullptr)
        *action = a;
    return r;
}

// A forced power-off of each of count VMs from vm<first>, a request each,
// registered and started (their calls queued); how many started.
inline int startPowerOffs(int first, int count) {
    int started = 0;
    for (int i = first; i < first + count; i++) {
        // A job of its own each: of two requests in progress for one job,
        // a restart keeps only the latest.
        wmc_prov_request_t* r = powerOffRequest("vm" + std::to_string(i), std::to_string(100000 + i));
        char* id = nullptr;
        if (register_provision_request(r, &id) < 0) {
            wmc_free_prov_request(r);
            continue;
        }
        started += do_provision_request_by_id(id) == 0 ? 1 : 0;
        free(id);
    }
    return started;
}

}  // namespace dok::bench
