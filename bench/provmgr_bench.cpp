// The provisioning manager over 1,000 hypervisors and 10,000 VMs from the
// stand-in library: 1,000 requests of one action each registered and
// started in the main thread (their calls queued), and the library thread's
// side draining the queue into the library.
#include <benchmark/benchmark.h>

#include "bench/provmgr_world.h"

namespace {

using namespace dok::bench;

constexpr int kRequests = 1000;

void BM_RegisterAndStart(benchmark::State& state) {
    int started = 0;
    for (auto _ : state) {
        state.PauseTiming();
        startProvmgr();
        state.ResumeTiming();
        started = startPowerOffs(0, kRequests);
        state.PauseTiming();
        if (started != kRequests || wmc_provmgr_queued_calls() != kRequests)
            state.SkipWithError("not every request started");
        stopProvmgr();
        state.ResumeTiming();
    }
    state.counters["requests"] = started;
}
BENCHMARK(BM_RegisterAndStart)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DrainQueuedCalls(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        startProvmgr();
        if (startPowerOffs(0, kRequests) != kRequests)
            state.SkipWithError("not every request started");
        state.ResumeTiming();
        if (wmc_trigger_prov_requests() < 0)
            state.SkipWithError("the calls failed");
        state.PauseTiming();
        stopProvmgr();
        state.ResumeTiming();
    }
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(kRequests) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrainQueuedCalls)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
