// A new master reading the host cache back: 1,000 and 10,000 dynamic hosts,
// each with a resource and its address, read in dynamic mode into a model of
// the built-in resources; the time of one read and the memory the hosts add
// (RSS growth over the first read).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "comm/names/name_service.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/post_read.h"
#include "daemon/model/resource_table.h"
#include "daemon/runtime/dok_params.h"
#include "tests/support/fake_resolver.h"

namespace {

long rssKb() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A model of the built-in resources and a cache file of n hosts.
struct Master {
    dok::test::ScopedResolver resolver;
    clusterNode* cluster = nullptr;
    std::string dir;

    explicit Master(int n) {
        dok::ns_resetState();
        initLiStruct();
        initResTable();
        // The resource every cached host names; an unknown one would have
        // each host log an error, which is not the read being measured.
        if (allInfo.nRes >= sizeOfResTable && doubleResTable("bench", 0) < 0)
            abort();
        resItem& row = allInfo.resItems[allInfo.nRes++];
        initResItem(&row);
        snprintf(row.name, sizeof row.name, "bigmem");
        row.valueType = dok::VT_BOOLEAN;
        reCheckRes();
        cluster = addCluster("bench", "", "bench", 1);
        myClusterPtr = cluster;
        char tmpl[] = "/tmp/dok_bench_hostcache_XXXXXX";
        dir = mkdtemp(tmpl);
        mkdir((dir + "/dok").c_str(), 0700);
        free(dokParams[DP_NUV_WORKDIR].value);
        dokParams[DP_NUV_WORKDIR].value = strdup(dir.c_str());
        dok::resetHostCacheFileName();
        std::string text = "HOSTNAME  MODEL   TYPE    RESOURCES       IPADDRESS\n";
        for (int i = 0; i < n; i++) {
            char line[128];
            snprintf(line, sizeof line, "d%05d.example\t!\t!\t(bigmem )\t10.%d.%d.%d\n", i, i / 62500, i / 250 % 250,
                     i % 250 + 1);
            text += line;
        }
        std::ofstream(dir + "/dok/hostcache") << text;
    }
    ~Master() {
        // The whole cluster goes, not only its hosts: the next size's master
        // adds a cluster of the same name, which a left-over one would refuse.
        dok::freeClusters();
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", dir.c_str());
    }
};

void BM_ReadHostCacheDynamic(benchmark::State& state) {
    const int n = (int)state.range(0);
    Master m(n);
    long before = rssKb();
    long grown = -1;
    for (auto _ : state) {
        if (readHostCache(m.cluster, 1) != 0 || m.cluster->numServers != n) {
            fprintf(stderr, "read back %d of %d hosts\n", m.cluster->numServers, n);
            state.SkipWithError("the cache did not come back whole");
            break;
        }
        state.PauseTiming();
        if (grown < 0)
            grown = rssKb() - before;
        dok::freeClusterHosts(m.cluster);
        m.cluster->numServers = 0;
        state.ResumeTiming();
    }
    state.counters["hosts"] = n;
    state.counters["rss_growth_kb"] = (double)grown;
}
BENCHMARK(BM_ReadHostCacheDynamic)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
