// One inventory pass of the provisioning module over 1,000 hypervisors,
// 10,000 VMs and 1,000 templates that the stand-in library reports from a
// world file (host names from a hosts file): applying a batch the library
// thread queued, which is what the main thread pays, and the synchronous
// pass that also queries the library. Memory is the heap the tables hold
// per machine once applied.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "bench/zur_world.h"
#include "provision/rv_zur.h"
#include "provision/wmc_log.h"
#include "provision/wmc_params.h"
#include "provision/wmc_resmgr.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the heap in use (its interface header is
// not installed with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

constexpr int kHvs = 1000;
constexpr int kVms = 10000;
constexpr int kTemplates = 1000;

void quiet(int, const char*, va_list) {}

size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// The world and hosts files in a directory of the benchmark's own; the
// connect string.
std::string makeWorld() {
    std::string world, hosts;
    for (int h = 0; h < kHvs; h++) {
        std::string n = std::to_string(h);
        world += "hypervisor hyp-" + n + " name=hv" + n + " host=hv" + n + " state=on group=rg" +
                 std::to_string(h % 50) + " hvtype=kvm maxmem=262144 mem=131072 ncpus=32\n";
        hosts += "10.1." + std::to_string(h / 256) + "." + std::to_string(h % 256) + " hv" + n + ".example hv" + n + "\n";
    }
    for (int v = 0; v < kVms; v++) {
        std::string n = std::to_string(v);
        int h = v % kHvs;
        world += "vm vm" + n + " host=vm" + n + " state=on hypervisor=hv" + std::to_string(h) + " group=rg" +
                 std::to_string(h % 50) + " template=tmpl" + std::to_string(v % kTemplates) +
                 " maxmem=2048 mem=2048 ncpus=2\n";
        hosts += "10.2." + std::to_string(v / 256) + "." + std::to_string(v % 256) + " vm" + n + ".example vm" + n + "\n";
    }
    for (int t = 0; t < kTemplates; t++) {
        std::string n = std::to_string(t);
        world += "template t-" + n + " name=tmpl" + n + " type=group group=rg" + std::to_string(t % 50) +
                 " kind=1 hypertype=1\n";
    }
    return dok::bench::installZurWorld("dok-bench-inventory", world, hosts);
}

void setUp(int synchronous) {
    static std::string connect = makeWorld();
    dok::bench::logOnToZurWorld(connect, DOK_ZUR_DIR, quiet);
    _gparams.disable_asynch = synchronous;
    if (_wmc_resmgr_init() < 0 || wmc_init_resmgr_parameters() < 0)
        abort();
}

void tearDown(benchmark::State& state, size_t before, size_t after) {
    link_t* all = wmc_getallmachines();
    int machines = all != nullptr ? all->count : 0;
    finLink(all);
    if (machines != kHvs + kVms)
        state.SkipWithError("the machines were not all applied");
    state.counters["machines"] = machines;
    state.counters["bytes_per_machine"] = machines > 0 ? static_cast<double>(after - before) / machines : 0;
    _wmc_resmgr_fini();
    _wmc_gparam_free(&_gparams);
}

// Passes forced as the daemon's first one is; with queued, each over a
// batch queued (untimed) as the library thread would.
void runPasses(benchmark::State& state, bool queued) {
    setUp(queued ? 0 : 1);
    size_t before = heapInUse(), after = before;
    for (auto _ : state) {
        if (queued) {
            state.PauseTiming();
            wmc_inventory_batch_t batch = {};
            if (wmc_query_inventory(&batch) < 0 || wmc_enqueue_inventory_batch(&batch, 1) < 0) {
                state.SkipWithError("no batch");
                break;
            }
            state.ResumeTiming();
        }
        if (wmc_update_inventory(1) < 0) {
            state.SkipWithError("the pass failed");
            break;
        }
        state.PauseTiming();
        after = heapInUse();
        state.ResumeTiming();
    }
    tearDown(state, before, after);
}

void BM_ApplyQueuedBatch(benchmark::State& state) {
    runPasses(state, true);
}
BENCHMARK(BM_ApplyQueuedBatch)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SynchronousPass(benchmark::State& state) {
    runPasses(state, false);
}
BENCHMARK(BM_SynchronousPass)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
