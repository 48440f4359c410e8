// The run-queue sampler, the most expensive of the load samplers (one stat
// file per process, one per thread of a multi-threaded one), at every
// run-queue sample: against a fake table of 10,000 single-threaded processes
// and against the real /proc.
#include <benchmark/benchmark.h>

#include <memory>

#include "daemon/load/run_queue.h"
#include "tests/support/fake_proc.h"

namespace {

constexpr int kProcesses = 10000;

// The fake table, built once: one process in fifty running.
dok::test::FakeProc& fakeTable() {
    static std::unique_ptr<dok::test::FakeProc> proc = [] {
        auto p = std::make_unique<dok::test::FakeProc>();
        for (int pid = 1; pid <= kProcesses; pid++)
            p->addProcess(pid, pid % 50 == 0 ? 'R' : 'S', 1000, "(worker " + std::to_string(pid) + ")");
        return p;
    }();
    return *proc;
}

void BM_QueueLengthFakeTable(benchmark::State& state) {
    dok::test::FakeProc& proc = fakeTable();
    dok::test::ScopedHook root(kxKernelFileRoot_, proc.root().c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(queueLength());
    state.counters["processes"] = kProcesses;
}
BENCHMARK(BM_QueueLengthFakeTable)->Unit(benchmark::kMicrosecond);

void BM_QueueLengthRealProc(benchmark::State& state) {
    dok::test::ScopedHook root(kxKernelFileRoot_, "/");
    for (auto _ : state)
        benchmark::DoNotOptimize(queueLength());
}
BENCHMARK(BM_QueueLengthRealProc)->Unit(benchmark::kMicrosecond);

}  // namespace
