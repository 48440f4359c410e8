// The live-configuration engine over a cluster file of many Host rows: the
// model built from the file's lines (time and heap bytes per row, for a row
// with a resource list and for the bare row a master's generated or joined
// host gets), one row
// updated and the file written with fsync, a check-sum verification, and a
// new host row created as the master's live request does, inline (applied
// and written) or queued for the update thread (what the requester waits
// for).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "liveconf/liveconf.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/temp_dir.h"

namespace {

// bare: the rows of the load driver's cluster file ("name  !  !  1  ()").
std::vector<std::string> clusterFile(int hosts, bool bare = false) {
    std::vector<std::string> lines = {"# cluster file", "", "Begin Host",
                                      bare ? "HOSTNAME  MODEL  TYPE  SERVER  RESOURCES"
                                           : "HOSTNAME  model  type  server  r1m  RESOURCES"};
    char row[128];
    for (int i = 0; i < hosts; i++) {
        if (bare)
            snprintf(row, sizeof row, "host%05d  !  !  1  ()", i);
        else
            snprintf(row, sizeof row, "host%05d  !      !     1       3.5  (cs fs)", i);
        lines.push_back(row);
    }
    lines.push_back("End Host");
    return lines;
}

const char* gReadPath = nullptr;
const char* readPath(const char* name) {
    return name != nullptr ? gReadPath : nullptr;
}

void startEngine(const std::string& work, const std::vector<std::string>& lines, int thread = 0) {
    LiC_registerwhichFileReadingFunc(readPath);
    LiC_confMappingInit(work.c_str(), thread, "dok");
    list_t* l = listCreate("lineList");
    LiC_registerLineList(6, l);
    auto* op = static_cast<LiC_operation*>(calloc(1, sizeof(LiC_operation)));
    op->objectType = LiC_OBJECT_HOST;
    op->sectionName = strdup("Host");
    op->fileId = 6;
    op->fileName = strdup("cluster.bench");
    LiC_registerOperation(op);
    for (const std::string& line : lines)
        LiC_lineListenerFunc(6, line.c_str(), 1);
    LiC_flushLineListener(6);
}

void BM_BuildModel(benchmark::State& state) {
    dok::test::ScopedResolver resolver;  // no name resolves: no DNS in the loop
    std::vector<std::string> lines = clusterFile(static_cast<int>(state.range(0)), state.range(1) != 0);
    double bytes = 0;
    for (auto _ : state) {
        size_t before = mallinfo2().uordblks;
        startEngine("/nonexistent-bench", lines);
        bytes = static_cast<double>(mallinfo2().uordblks - before);
        state.PauseTiming();
        LiC_confMappingFree();
        state.ResumeTiming();
    }
    state.counters["bytes_per_row"] = bytes / static_cast<double>(state.range(0));
}
BENCHMARK(BM_BuildModel)
    ->ArgNames({"rows", "bare"})
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

struct Written {
    dok::test::ScopedResolver resolver;
    dok::test::TempDir tmp;
    std::string input;
    explicit Written(int hosts = 10000, int thread = 0) {
        std::vector<std::string> lines = clusterFile(hosts);
        input = tmp.path() + "/cluster.bench";
        std::ofstream out(input);
        for (const std::string& l : lines)
            out << l << "\n";
        out.close();
        gReadPath = input.c_str();
        startEngine(tmp.path() + "/live", lines, thread);
        LiC_checkWorkingDir((tmp.path() + "/live").c_str());
        LiC_CreateObjectConfControlSum();
    }
    ~Written() { LiC_confMappingFree(); }
};

void BM_UpdateOneRowAndWrite(benchmark::State& state) {
    Written w;
    int n = 0;
    for (auto _ : state) {
        std::string value = "PC" + std::to_string(n++ % 100);
        keyList keys[] = {{"model", value.data(), -1}, {nullptr, nullptr, -1}};
        liveConfReq req{Lic_ACTION_UPDATE, LiC_OBJECT_HOST, const_cast<char*>("host05000"), nullptr, nullptr, 0};
        if (LiC_confMappingReq(keys, 1, &req, 0, 1) != 0)
            state.SkipWithError("request failed");
    }
}
BENCHMARK(BM_UpdateOneRowAndWrite)->Unit(benchmark::kMillisecond);

void BM_VerifyCheckSums(benchmark::State& state) {
    Written w;
    for (auto _ : state)
        benchmark::DoNotOptimize(LiC_CheckObjectConfControlSum());
}
BENCHMARK(BM_VerifyCheckSums)->Unit(benchmark::kMicrosecond);

// One create request of the host key list's shape for a host the file lacks.
int createHost(int n) {
    std::string name = "new" + std::to_string(n);
    keyList keys[] = {{"hostname", name.data(), 0}, {"model", nullptr, 0},          {"type", nullptr, 0},
                      {"server", nullptr, 0},       {"r1m", nullptr, 0},            {"mem", nullptr, 0},
                      {"swp", nullptr, 0},          {"tmp", nullptr, 0},            {"resources", const_cast<char*>("bigmem"), 0},
                      {nullptr, nullptr, 0}};
    std::string pairs = "resources=bigmem";
    liveConfReq req{Lic_ACTION_CREATE, LiC_OBJECT_HOST, name.data(), pairs.data(), nullptr, 0};
    LiC_setEffectiveTime(n);
    return LiC_confMappingReq(keys, 9, &req, 0, 1);
}

void BM_CreateHostInline(benchmark::State& state) {
    Written w(static_cast<int>(state.range(0)));
    int n = 0;
    for (auto _ : state)
        if (createHost(n++) != 0)
            state.SkipWithError("request failed");
}
BENCHMARK(BM_CreateHostInline)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// With the update thread the requester waits only for the queueing (and for
// the engine lock while the thread applies the requests before it); the
// thread applies and writes meanwhile.
void BM_CreateHostQueued(benchmark::State& state) {
    Written w(static_cast<int>(state.range(0)), 1);
    int n = 0;
    for (auto _ : state)
        if (createHost(n++) != 0)
            state.SkipWithError("request failed");
}
BENCHMARK(BM_CreateHostQueued)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
