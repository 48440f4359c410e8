// Evaluation of one selection per host over the same 10,000 host records by
// the strict evaluator: one call per host (evalResReq_new, the select
// compiled once for the hosts of a request), one call over all the hosts
// (evalResReqBatch_new, as the candidate loop judges them), and compiled
// afresh for every host as a comparison.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/resreq_hosts.h"
#include "resreq/strict/evaluator.h"

namespace {

using namespace dokbench;

bool strictReady() {
    static bool ready = initNewParser(cluster().names.info()) == 0;
    return ready;
}

// One iteration is one request: every host judged, by one call per host or
// by one call over all of them (as the candidate loop judges the hosts it
// collected), then the loop's turn.
void judgeEveryHost(benchmark::State& state, bool together) {
    if (!strictReady()) {
        state.SkipWithError("initNewParser failed");
        return;
    }
    Cluster& c = cluster();
    std::string select = c.translate(kSelections[state.range(0)], 0x2001);
    state.SetLabel(select);
    std::vector<int> verdicts(c.hosts.size());
    long long yes = 0;
    for (auto _ : state) {
        if (together) {
            yes += evalResReqBatch_new(select.c_str(), c.hosts.data(), (int)c.hosts.size(), 0, verdicts.data());
        } else {
            for (tclHostData& h : c.hosts)
                yes += holds(evalResReq_new(select.c_str(), &h, 0));
        }
        newParserGC();
    }
    report(state, yes);
}

void BM_StrictSelect(benchmark::State& state) {
    judgeEveryHost(state, false);
}
void BM_StrictSelectBatch(benchmark::State& state) {
    judgeEveryHost(state, true);
}

void BM_StrictCompiledPerHost(benchmark::State& state) {
    if (!strictReady()) {
        state.SkipWithError("initNewParser failed");
        return;
    }
    Cluster& c = cluster();
    std::string select = c.translate(kSelections[state.range(0)], 0x2001);
    state.SetLabel(select);
    char message[2048];
    long long yes = 0;
    for (auto _ : state) {
        for (tclHostData& h : c.hosts) {
            evalInstance* instance = nullptr;
            if (createEvalInstance(select.c_str(), &instance, message, 2047) != 0) {
                state.SkipWithError(message);
                return;
            }
            yes += holds(evalResReq_new2(instance, &h, 0));
            destroyEvalInstance(instance);
        }
        newParserGC();
    }
    report(state, yes);
}

// Filling the record from each host's node, then judging it, as the
// collection does in strict mode.
void BM_StrictHostDataAndSelect(benchmark::State& state) {
    if (!strictReady()) {
        state.SkipWithError("initNewParser failed");
        return;
    }
    fillAndJudge(
        state, 0x2001, [](const char* select, tclHostData* h) { return evalResReq_new(select, h, 0); },
        [] { newParserGC(); });
}

BENCHMARK(BM_StrictSelect)->DenseRange(0, kLastSelection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrictSelectBatch)->DenseRange(0, kLastSelection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrictHostDataAndSelect)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StrictCompiledPerHost)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
