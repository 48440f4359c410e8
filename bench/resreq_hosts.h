// The 10,000 host records the evaluator benchmarks judge, and the table and
// names the evaluators are built from; shared by the Tcl and strict
// benchmarks so both judge the same hosts with the same selections. The same
// hosts also stand as the daemon's host nodes, from which a decision query
// fills each record (getTclHostData) before judging it.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "daemon/master/host_data.h"
#include "daemon/model/host_node.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"
#include "resreq/parse_res_req.h"
#include "resreq/tests/resreq_fixture.h"

namespace dokbench {

constexpr int kHosts = 10000;

// The selections of both benchmarks, in requirement syntax: the default,
// a load select and a string resource (0 to 2), then a load index missing on
// every tenth host, host attributes compared as strings, and Boolean and
// numeric resources with arithmetic (3 to 5).
inline const char* const kSelections[] = {
    "", "mem>100 && r1m<2", "os=='linux'", "ut<0.5", "type=='LINUX86' && model=='PC200'",
    "bigmem || lic+mem/100 > 2",
};
constexpr int kLastSelection = 5;

// The load value that marks an index as missing.
constexpr float kMissingLoad = 2147483648.0f;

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
            loads[i][3] = i % 10 == 0 ? kMissingLoad : (float)(i % 4) * 0.25f;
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

// Whether an evaluator's verdict says the select holds: 1. A failed
// evaluation (-1, a host missing a value the select reads) is no true host.
inline int holds(int verdict) {
    return verdict == 1 ? 1 : 0;
}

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

// The hosts of cluster() as the master holds them: one node each with the
// same load, processors and type, and one resource instance ("os") whose
// value the record's pair names; the type and model tables name the same
// types and models. Built once; never freed.
struct Nodes {
    std::vector<hostNode*> hosts;
    std::vector<resourceInstance> instances;
    std::vector<resourceInstance*> instancePtrs;

    Nodes() {
        Cluster& c = cluster();
        initLiStruct();
        initResTable();
        shortInfo.nTypes = 1;
        shortInfo.hostTypes[0] = c.type;
        shortInfo.nModels = 1;
        shortInfo.hostModels[0] = c.model;
        shortInfo.cpuFactor[0] = 1.0f;
        hosts.resize(kHosts);
        instances.resize(kHosts);
        instancePtrs.resize(kHosts);
        for (int i = 0; i < kHosts; i++) {
            hostNode* h = initHostNode();
            if (h == nullptr)
                abort();
            h->name = c.hostNames[i].data();
            h->status[0] = 0;
            for (int k = 0; k < 11; k++)
                h->load[k] = c.loads[i][k];
            h->statInfo.maxCpus = 4;
            instances[i] = resourceInstance{};
            instances[i].resName = c.pairs[i].name;
            instances[i].value = c.pairs[i].value;
            instancePtrs[i] = &instances[i];
            h->numInstances = 1;
            h->instances = &instancePtrs[i];
            hosts[i] = h;
        }
    }
};

// Made once and kept for the program's life (never destroyed, so that the
// records its vectors point at stay reachable to the end).
inline Nodes& nodes() {
    static Nodes& n = *new Nodes;
    return n;
}

// One iteration is one collection: every node's record filled and judged by
// evaluate(select, record) with the selection state.range(0) translated with
// the parse flags, then afterEach() (the main loop's turn).
template <class Evaluate, class AfterEach>
void fillAndJudge(benchmark::State& state, int flags, Evaluate evaluate, AfterEach afterEach) {
    Nodes& n = nodes();
    std::string select = cluster().translate(kSelections[state.range(0)], flags);
    state.SetLabel(select);
    tclHostData data;
    long long yes = 0;
    for (auto _ : state) {
        for (hostNode* h : n.hosts)
            yes += holds(evaluate(select.c_str(), getTclHostData(&data, h, h, 0)));
        afterEach();
    }
    report(state, yes);
}

}  // namespace dokbench
