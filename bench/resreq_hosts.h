// The 10,000 host records the evaluator benchmarks judge, and the table and
// names the evaluators are built from; shared by the Tcl and strict
// benchmarks so both judge the same hosts with the same selections.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "resreq/parse_res_req.h"
#include "resreq/tests/resreq_fixture.h"

namespace dokbench {

constexpr int kHosts = 10000;

// The three selections of both benchmarks, in requirement syntax.
inline const char* const kSelections[] = {"", "mem>100 && r1m<2", "os=='linux'"};

// The table, its evaluator names and 10,000 hosts of varied load, filled
// once: every benchmark loop only evaluates.
struct Cluster {
    dok::test::ResTable table;
    dok::test::EvaluatorNames names{table};
    std::vector<std::vector<float>> loads;
    std::vector<std::string> hostNames;
    std::string osName = "os", linux_ = "linux", other = "other";
    std::vector<resPair> pairs;
    std::vector<tclHostData> hosts;
    char type[8] = "LINUX86", model[8] = "PC200";
    int status[2] = {0, 0};

    Cluster() {
        loads.resize(kHosts);
        hostNames.resize(kHosts);
        hosts.resize(kHosts);
        pairs.resize(kHosts);
        for (int i = 0; i < kHosts; i++) {
            loads[i].assign(11, 0.0f);
            loads[i][1] = (float)(i % 7) * 0.5f;
            loads[i][10] = (float)(i % 300);
            hostNames[i] = "host" + std::to_string(i);
            pairs[i] = {osName.data(), i % 2 ? linux_.data() : other.data()};
            tclHostData& h = hosts[i];
            h = tclHostData{};
            h.hostName = hostNames[i].data();
            h.hostType = h.fromHostType = type;
            h.hostModel = h.fromHostModel = model;
            h.loadIndex = loads[i].data();
            h.status = status;
            h.cpuFactor = 1.0f;
            h.numResPairs = 1;
            h.resPairs = &pairs[i];
            h.strictValues = 1;
            h.maxCpus = 4;
            h.slot = -1;
        }
    }
    // The selection as the parser hands it to the evaluator (flags 0x1 for
    // Tcl, 0x2001 for strict syntax).
    std::string translate(const char* select, int flags) {
        resVal v;
        initResVal(&v);
        parseResReq(select, &v, table.info(), flags);
        std::string s = v.selectStr;
        freeResVal(&v);
        return s;
    }
};

// The counters of an evaluation benchmark: time and evaluations per host,
// and how many hosts the select holds on (equal for both evaluators).
inline void report(benchmark::State& state, long long yes) {
    state.counters["per_host"] =
        benchmark::Counter(kHosts, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["evals_per_s"] = benchmark::Counter(kHosts, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["true_hosts"] =
        benchmark::Counter((double)yes / (double)(state.iterations() > 0 ? state.iterations() : 1));
}

inline Cluster& cluster() {
    static Cluster c;
    return c;
}

}  // namespace dokbench
