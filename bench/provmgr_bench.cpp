// The provisioning manager over 1,000 hypervisors and 10,000 VMs from the
// stand-in library: 1,000 requests of one action each registered and
// started in the main thread (their calls queued), and the library thread's
// side draining the queue into the library.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/zur_world.h"
#include "provision/rv_zur.h"
#include "provision/wmc_log.h"
#include "provision/wmc_params.h"
#include "provision/wmc_provmgr.h"
#include "provision/wmc_resmgr.h"

namespace {

constexpr int kHvs = 1000;
constexpr int kVms = 10000;
constexpr int kRequests = 1000;

void quiet(int, const char*, va_list) {}

std::string world() {
    // One process makes every call: the stand-in keeps the world in memory
    // and writes the file at log-off, so that the figure is the queue's, not
    // that of rewriting an 11,000-line file at every call.
    std::string w = "option save=logoff\n", hosts;
    for (int h = 0; h < kHvs; h++) {
        std::string n = std::to_string(h);
        w += "hypervisor hyp-" + n + " name=hv" + n + " host=hv" + n + " state=on group=rg" + std::to_string(h % 50) +
             " hvtype=kvm maxmem=262144 mem=131072 ncpus=32\n";
        hosts += "10.1." + std::to_string(h / 256) + "." + std::to_string(h % 256) + " hv" + n + "\n";
    }
    for (int v = 0; v < kVms; v++) {
        std::string n = std::to_string(v);
        w += "vm vm" + n + " host=vm" + n + " state=on hypervisor=hv" + std::to_string(v % kHvs) +
             " group=rg0 maxmem=2048 mem=2048 ncpus=2\n";
        // Every name resolves from the hosts file: a name left to the
        // system's resolver would time the network, not the manager.
        hosts += "10.2." + std::to_string(v / 256) + "." + std::to_string(v % 256) + " vm" + n + "\n";
    }
    return dok::bench::installZurWorld("dok-bench-provmgr", w, hosts);
}

// The module's tables filled by one synchronous pass, and a fresh manager.
void setUp() {
    static std::string connect = world();
    wmc_init_params_t init = {};
    init.log_callback = quiet;
    _wmc_gparam_init(&_gparams, &init);
    _gparams.connect_string = strdup(connect.c_str());
    if (zurClient == nullptr && rv_init_zur(DOK_ZUR_DIR, 0, _wmc_syslog) < 0)
        abort();
    _wmc_set_ready();
    if ((_gparams.wmc_status & WMC_STATUS_LOGGED_ON) == 0) {
        if (rv_logon(_gparams.connect_string) < 0)
            abort();
        _gparams.wmc_status |= WMC_STATUS_LOGGED_ON;
    }
    _gparams.disable_asynch = 1;
    if (_wmc_resmgr_init() < 0 || wmc_init_resmgr_parameters() < 0 || wmc_update_inventory(1) < 0)
        abort();
    _gparams.disable_asynch = 0;
    if (wmc_provmgr_init() < 0)
        abort();
    wmc_init_request_id(0);
}

void tearDown() {
    wmc_provmgr_fini();
    _wmc_resmgr_fini();
    _wmc_gparam_free(&_gparams);
}

// Every VM power-off asked by a request of its own, forced so that the
// minimum time to live does not matter.
int registerAndStart() {
    int started = 0;
    for (int i = 0; i < kRequests; i++) {
        std::string vm = "vm" + std::to_string(i);
        wmc_prov_action_t* a = wmc_create_prov_action(PROV_REQ_POWEROFF, 4, "", 0, 0, 1, vm.c_str(), "", 1);
        wmc_prov_step_t* step = wmc_create_prov_step();
        wmc_prov_step_addaction(step, a);
        wmc_prov_subrequest_t* sub = wmc_create_prov_subrequest();
        wmc_prov_subrequest_addstep(sub, step, 1);
        wmc_prov_request_t* r = wmc_create_prov_request("bench", "", "job", initLink());
        wmc_prov_request_addsubrequest(r, sub);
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

void BM_RegisterAndStart(benchmark::State& state) {
    int started = 0;
    for (auto _ : state) {
        state.PauseTiming();
        setUp();
        state.ResumeTiming();
        started = registerAndStart();
        state.PauseTiming();
        if (started != kRequests || wmc_provmgr_queued_calls() != kRequests)
            state.SkipWithError("not every request started");
        tearDown();
        state.ResumeTiming();
    }
    state.counters["requests"] = started;
}
BENCHMARK(BM_RegisterAndStart)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DrainQueuedCalls(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        setUp();
        if (registerAndStart() != kRequests)
            state.SkipWithError("not every request started");
        state.ResumeTiming();
        if (wmc_trigger_prov_requests() < 0)
            state.SkipWithError("the calls failed");
        state.PauseTiming();
        tearDown();
        state.ResumeTiming();
    }
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(kRequests) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrainQueuedCalls)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
