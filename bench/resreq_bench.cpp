// Evaluation of one selection per host over 10,000 host records by the Tcl
// evaluator: the text run through Tcl_Eval for every host, against the
// compiled form kept for the hosts of one request.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "resreq/parse_res_req.h"
#include "resreq/tcl_eval.h"
#include "resreq/tests/resreq_fixture.h"

namespace {

constexpr int kHosts = 10000;

// The table, the evaluator built from it and 10,000 hosts of varied load.
struct Cluster {
    dok::test::ResTable table;
    std::vector<char*> indexNames, resNames;
    std::vector<int> strings, numerics;
    tclKxInfo names{};
    std::vector<std::vector<float>> loads;
    std::vector<std::string> hostNames;
    std::string osName = "os", linux_ = "linux", other = "other";
    std::vector<resPair> pairs;
    std::vector<tclHostData> hosts;
    char type[8] = "LINUX86", model[8] = "PC200";
    int status[2] = {0, 0};

    Cluster() {
        kxInfo* info = table.info();
        int nRes = info->nRes - info->numIndx;
        strings.assign((size_t)(nRes / 32 + 1), 0);
        numerics.assign((size_t)(nRes / 32 + 1), 0);
        for (int i = 0; i < info->nRes; i++) {
            resItem& item = info->resItems[i];
            if (i < info->numIndx) {
                indexNames.push_back(item.name);
                continue;
            }
            // The built-in static values come through the evaluator's fixed names.
            int r = (int)resNames.size();
            if (item.flags & 0x1)
                continue;
            resNames.push_back(item.name);
            if (item.valueType == 2)
                strings[(size_t)r / 32] |= 1 << (r % 32);
            if (item.valueType == 1)
                numerics[(size_t)r / 32] |= 1 << (r % 32);
        }
        names = {info->numIndx, indexNames.data(), (int)resNames.size(), resNames.data(), strings.data(),
                 numerics.data()};
        initTcl(&names);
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
        }
    }
    std::string translate(const char* select) {
        resVal v;
        initResVal(&v);
        parseResReq(select, &v, table.info(), 0x1);
        std::string s = v.selectStr;
        freeResVal(&v);
        return s;
    }
};

Cluster& cluster() {
    static Cluster c;
    return c;
}

const char* const kSelections[] = {"", "mem>100 && r1m<2", "os=='linux'"};

void evaluateAll(benchmark::State& state, bool compiled) {
    Cluster& c = cluster();
    std::string select = c.translate(kSelections[state.range(0)]);
    state.SetLabel(select);
    int yes = 0;
    for (auto _ : state) {
        for (tclHostData& h : c.hosts)
            yes += compiled ? evalResReq(select.c_str(), &h, 0) : dok::evalResReqUncached(select.c_str(), &h, 0);
    }
    benchmark::DoNotOptimize(yes);
    state.counters["per_host"] =
        benchmark::Counter(kHosts, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SelectAsText(benchmark::State& state) {
    evaluateAll(state, false);
}
void BM_SelectCompiled(benchmark::State& state) {
    evaluateAll(state, true);
}

BENCHMARK(BM_SelectAsText)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectCompiled)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace
