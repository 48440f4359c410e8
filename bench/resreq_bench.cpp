// Evaluation of one selection per host over 10,000 host records by the Tcl
// evaluator: the text run through Tcl_Eval for every host, against the
// compiled form kept for the hosts of one request; and the record filled
// from each host's node (getTclHostData) alone and before the compiled form
// judges it, as a decision query's collection does.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/resreq_hosts.h"
#include "resreq/tcl_eval.h"

namespace {

using namespace dokbench;

void evaluateAll(benchmark::State& state, bool compiled) {
    static bool ready = initTcl(cluster().names.info()) == 0;
    if (!ready) {
        state.SkipWithError("initTcl failed");
        return;
    }
    Cluster& c = cluster();
    std::string select = c.translate(kSelections[state.range(0)], 0x1);
    state.SetLabel(select);
    long long yes = 0;
    for (auto _ : state) {
        for (tclHostData& h : c.hosts)
            yes += holds(compiled ? evalResReq(select.c_str(), &h, 0) : dok::evalResReqUncached(select.c_str(), &h, 0));
    }
    report(state, yes);
}

void BM_SelectAsText(benchmark::State& state) {
    evaluateAll(state, false);
}
void BM_SelectCompiled(benchmark::State& state) {
    evaluateAll(state, true);
}

// Filling the record from the node, for every host.
void BM_HostData(benchmark::State& state) {
    Nodes& n = nodes();
    tclHostData data;
    for (auto _ : state) {
        for (hostNode* h : n.hosts) {
            getTclHostData(&data, h, h, 0);
            benchmark::DoNotOptimize(data);
        }
    }
    report(state, 0);
}

// Filling and judging, as the collection does for every host.
void BM_HostDataAndSelect(benchmark::State& state) {
    static bool ready = initTcl(cluster().names.info()) == 0;
    if (!ready) {
        state.SkipWithError("initTcl failed");
        return;
    }
    fillAndJudge(
        state, 0x1, [](const char* select, tclHostData* h) { return evalResReq(select, h, 0); }, [] {});
}

BENCHMARK(BM_SelectAsText)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectCompiled)->DenseRange(0, kLastSelection)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostData)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostDataAndSelect)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
