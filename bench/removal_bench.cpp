// The master's expiry of dynamic hosts: a model of 10,000 dynamic hosts read
// from the host cache, of which 1,000 have stayed silent past the time-out;
// one exchange's liveness walk removes them (model, resource instances, name
// cache, their cache lines) and releases their nodes. No master list: no
// candidate is told.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "comm/names/name_service.h"
#include "daemon/core/liveness.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/post_read.h"
#include "daemon/model/resource_table.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/startup_values.h"
#include "tests/support/fake_resolver.h"

namespace {

constexpr int kHosts = 10000;
constexpr int kExpired = 1000;

// Holds what outlives one iteration: the cluster, its scratch directory and the cache text,
// composed once so that each reset() only has to write it out again.
struct Master {
    dok::test::ScopedResolver resolver;
    clusterNode* cluster = nullptr;
    std::string dir;
    std::string cacheText;

    Master() {
        dok::ns_resetState();
        initLiStruct();
        initResTable();
        reCheckRes();
        cluster = addCluster("bench", "", "bench", 1);
        // The liveness walk is called without arguments, so the model has to be reachable through
        // this global.
        myClusterPtr = cluster;
        char tmpl[] = "/tmp/dok_bench_removal_XXXXXX";
        dir = mkdtemp(tmpl);
        mkdir((dir + "/dok").c_str(), 0700);
        // The table's value is heap memory: the old string is freed and the new one is a strdup
        // copy, independent of dir.
        free(dokParams[DP_NUV_WORKDIR].value);
        dokParams[DP_NUV_WORKDIR].value = strdup(dir.c_str());
        dok::resetHostCacheFileName();
        cacheText = "HOSTNAME  MODEL   TYPE    RESOURCES       IPADDRESS\n";
        for (int i = 0; i < kHosts; i++) {
            char line[128];
            // The last octet runs from 1 to 250 and the third counts blocks of 250, so each host
            // has its own address: i = 9999 gives 10.0.39.250.
            snprintf(line, sizeof line, "d%05d.example\t!\t!\t()\t10.%d.%d.%d\n", i, i / 62500, i / 250 % 250,
                     i % 250 + 1);
            cacheText += line;
        }
    }
    ~Master() {
        dok::freeClusterHosts(cluster);
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
    // The model and the cache afresh, every tenth host silent for long.
    bool reset() {
        dok::freeClusterHosts(cluster);
        cluster->numServers = 0;
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // readHostCache opens the file.
        std::ofstream(dir + "/dok/hostcache") << cacheText;
        if (readHostCache(cluster, 1) != 0 || cluster->numServers != kHosts)
            return false;
        int i = 0;
        for (hostNode* h = cluster->servers; h != nullptr; h = h->next, i++) {
            h->flags |= HFLAG_DYNAMIC_SERVER;
            // 10000 / 1000 = 10, so hosts 0, 10, ... 9990 are marked, exactly kExpired. The
            // division must leave no remainder: with 3000 the step would be 3 and 3334 hosts would
            // be marked, failing the count after the walk.
            h->inactivityCount = i % (kHosts / kExpired) == 0 ? 1000 : 0;
        }
        return true;
    }
};

void BM_ExpireDynamicHosts(benchmark::State& state) {
    Master m;
    masterMe = 1;
    myHostPtr = nullptr;
    dynamicHostTimeout = 10;
    exchIntvl = 15;
    keepDynamicHost = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!m.reset()) {
            // SkipWithError does not leave the loop by itself, hence the break.
            state.SkipWithError("the model did not come back whole");
            break;
        }
        state.ResumeTiming();
        dok::countExchangeLiveness();
        state.PauseTiming();
        if (m.cluster->numServers != kHosts - kExpired) {
            fprintf(stderr, "%d hosts left\n", m.cluster->numServers);
            state.SkipWithError("not every expired host was removed");
            break;
        }
        state.ResumeTiming();
    }
    state.counters["hosts"] = kHosts;
    state.counters["removed"] = kExpired;
    masterMe = 0;
}
// The count is fixed because each iteration also pays for an untimed rebuild of the model, which
// the library would ignore when choosing a count from the timed part.
BENCHMARK(BM_ExpireDynamicHosts)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
