// The master's side of the provisioning module over 1,000 provisioning
// server hosts, each a hypervisor of the stand-in library's world:
//  - the refresh's own time: a batch the library thread queued applied to
//    the tables and turned into the hosts' states, figures and loads;
//  - the master's main loop while the library answers every query after two
//    seconds: a turn every 10 ms runs the refresh as the periodic work does,
//    and the turns' lengths are what a request arriving meanwhile waits
//    (p50, p99, longest), with the library thread (asynchronous) and with
//    the queries made in the loop itself (synchronous).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/zur_world.h"
#include "comm/names/name_service.h"
#include "daemon/master/rvmod.h"
#include "daemon/model/add_host.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/post_read.h"
#include "daemon/model/resource_table.h"
#include "daemon/runtime/dok_params.h"
#include "provision/wmc_resmgr.h"
#include "tests/support/fake_resolver.h"

namespace {

constexpr int kHosts = 1000;

// Hypervisor i: its host name and address.
struct Hv {
    std::string name;
    std::string addr;
    explicit Hv(int i)
        : name("hv" + std::to_string(10000 + i).substr(1)),
          addr("198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)) {}
};

void setParam(int row, const std::string& value) {
    dokParams[row].value = strdup(value.c_str());
}

// The cluster "bench": this host and the 1,000 provisioning server hosts;
// the world of their hypervisors (with the query delay given) and the
// module's settings beside it.
struct Cluster {
    dok::test::ScopedResolver resolver;
    std::string dir;
    std::string worldPath;

    Cluster() {
        std::string world, hosts;
        for (int i = 0; i < kHosts; i++) {
            const Hv hv(i);
            world += "hypervisor hyp-" + std::to_string(i) + " name=" + hv.name + " host=" + hv.name +
                     " state=on group=rg1 hvtype=kvm maxmem=262144 mem=" + std::to_string(1000 + i) + " ncpus=32\n";
            hosts += hv.addr + " " + hv.name + "\n";
        }
        std::string connect = dok::bench::installZurWorld("dok-bench-rvmod", world, hosts);
        worldPath = connect.substr(connect.find("::") + 2);
        dir = worldPath.substr(0, worldPath.rfind('/'));
        dok::ns_resetState();
        initLiStruct();
        initResTable();
        reCheckRes();
        myClusterPtr = addCluster("bench", "", "bench", 1);
        resolver->add("master", {"198.18.200.1"});
        addServer("master");
        for (int i = 0; i < kHosts; i++) {
            const Hv hv(i);
            resolver->add(hv.name, {hv.addr});
            hostNode* h = addServer(hv.name);
            h->flags |= HFLAG_VY_SERVER | HFLAG_DETECT_TYPE;
        }
        myClusterPtr->numServers = kHosts + 1;
        myHostPtr = myClusterPtr->servers;
        sampleIntvl = 1.0f;
        std::filesystem::create_directories(dir + "/lib");
        std::filesystem::create_directories(dir + "/share");
        std::filesystem::copy_file(DOK_ZUR_DIR "/libzur.so", dir + "/lib/libzur.so");
        setParam(DP_QAL_LIBDIR, dir + "/lib");
        setParam(DP_QAL_CONFDIR, dir);
        setParam(DP_KXB_SHAREDIR, dir + "/share");
    }

    hostNode* addServer(const std::string& name) {
        hostEntry e = {};
        snprintf(e.hostName, sizeof e.hostName, "%s", name.c_str());
        e.server = HENTRY_STATIC_SERVER;
        int line = 1;
        hostNode* node = addHost(myClusterPtr, &e, nullptr, "bench", &line, nullptr, 0, 0, nullptr);
        if (node == nullptr) {
            fprintf(stderr, "addHost failed for %s\n", name.c_str());
            abort();
        }
        return node;
    }

    // The world with every query delayed by delayMs, and the module started
    // over it: with the library thread unless synchronous.
    void start(long delayMs, bool synchronous, int interval) {
        dok::rvmodReset();
        std::ifstream in(worldPath);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t opt = text.find("option");
        if (opt != std::string::npos)
            text.erase(opt, text.find('\n', opt) - opt + 1);
        dok::bench::writeBenchFile(worldPath + ".new", "option delay=" + std::to_string(delayMs) + "\n" + text);
        rename((worldPath + ".new").c_str(), worldPath.c_str());
        dok::bench::writeBenchFile(
            dir + "/vy_conf.bench.xml",
            "<?xml version=\"1.0\"?>\n<vy_conf>\n<ParametersConf>\n"
            "<Parameter name=\"VY_CONNECT_STRING\"><Value>bench::" + worldPath + "</Value></Parameter>\n"
            "<Parameter name=\"VY_INVENTORY_UPDATE_INTERVAL\"><Value>" + std::to_string(interval) +
            "</Value></Parameter>\n" +
            (synchronous ? "<Parameter name=\"VY_DISABLE_ASYNCHRONOUS_QUERY\"><Value>Y</Value></Parameter>\n" : "") +
            "</ParametersConf>\n</vy_conf>\n");
        if (rvmod_init() != 0) {
            fprintf(stderr, "rvmod_init failed\n");
            abort();
        }
    }
};

Cluster& cluster() {
    static Cluster c;
    return c;
}

// Every host usable: the refresh applied what the library reports.
void expectAllUsable() {
    for (hostNode* h = myClusterPtr->servers; h != nullptr; h = h->next)
        if (h != myHostPtr && rvmod_hostok(h) != 1) {
            fprintf(stderr, "host %s not usable after the refresh\n", h->name);
            abort();
        }
}

// The refresh of a new master (the first, at once) with the batch the
// library thread queued: what the master's main loop pays for it.
void BM_RefreshOf1000Hosts(benchmark::State& state) {
    Cluster& c = cluster();
    for (auto _ : state) {
        state.PauseTiming();
        // The interval keeps the thread from querying again meanwhile.
        c.start(0, false, 3600);
        while (wmc_inventory_queue_length() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
        rvmod_update_inventory(0);
    }
    expectAllUsable();
    dok::rvmodReset();
}
BENCHMARK(BM_RefreshOf1000Hosts)->Unit(benchmark::kMillisecond)->Iterations(20);

// The main loop, one turn every 10 ms for the seconds given, while the
// library takes 2 s per query.
void mainLoop(benchmark::State& state, bool synchronous) {
    Cluster& c = cluster();
    const int seconds = static_cast<int>(state.range(0));
    std::vector<double> turns;
    for (auto _ : state) {
        c.start(2000, synchronous, 2);
        turns.clear();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            const auto t0 = std::chrono::steady_clock::now();
            rvmod_update_inventory(2);
            turns.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        expectAllUsable();
        dok::rvmodReset();
    }
    std::sort(turns.begin(), turns.end());
    auto at = [&](double q) { return turns.empty() ? 0.0 : turns[std::min(turns.size() - 1, size_t(q * turns.size()))]; };
    state.counters["turns"] = static_cast<double>(turns.size());
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = turns.empty() ? 0.0 : turns.back();
}
void BM_MainLoopAsynchronous(benchmark::State& state) {
    mainLoop(state, false);
}
void BM_MainLoopSynchronous(benchmark::State& state) {
    mainLoop(state, true);
}
BENCHMARK(BM_MainLoopAsynchronous)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MainLoopSynchronous)->Arg(20)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
