// Host look-ups in a local cluster of 10,000 servers, as every datagram, load
// update and query does them: by address key, the sender of a message, by
// exact name, and by a name spelt otherwise (found by the list walk).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "comm/names/name_service.h"
#include "daemon/model/add_host.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_table.h"
#include "tests/support/fake_resolver.h"

namespace {

constexpr int kHosts = 10000;

// The cluster, built once through addHost with a resolver that knows every
// host; the senders' addresses and the names in a shuffled order of visits.
struct Hosts {
    dok::test::ScopedResolver resolver;
    std::vector<struct sockaddr_storage> senders;
    std::vector<std::string> names, otherSpellings;

    Hosts() {
        dok::ns_resetState();
        initLiStruct();
        initResTable();
        myClusterPtr = addCluster("bench", "", "bench", 1);
        std::vector<int> order(kHosts);
        for (int i = 0; i < kHosts; i++) {
            order[i] = i;
            char name[32], addr[32];
            snprintf(name, sizeof name, "h%05d.example", i);
            snprintf(addr, sizeof addr, "198.18.%d.%d", i / 250, i % 250 + 1);
            resolver->add(name, {addr});
            hostEntry e = {};
            snprintf(e.hostName, sizeof e.hostName, "%s", name);
            e.server = HENTRY_STATIC_SERVER;
            int line = i;
            if (addHost(myClusterPtr, &e, nullptr, "bench", &line, nullptr, 0, 0, nullptr) == nullptr) {
                fprintf(stderr, "addHost failed for %s\n", name);
                abort();
            }
        }
        std::shuffle(order.begin(), order.end(), std::mt19937(42));
        for (int i : order) {
            char name[32], other[32], addr[32];
            snprintf(name, sizeof name, "h%05d.example", i);
            snprintf(other, sizeof other, "H%05d", i);
            snprintf(addr, sizeof addr, "198.18.%d.%d", i / 250, i % 250 + 1);
            names.emplace_back(name);
            otherSpellings.emplace_back(other);
            senders.push_back(dok::test::addrOf(addr, 7869));
        }
    }
};

Hosts& hosts() {
    static Hosts h;
    return h;
}

void BM_FindHNbyAddr(benchmark::State& state) {
    Hosts& h = hosts();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(findHNbyAddr(&h.senders[i]));
        i = (i + 1) % h.senders.size();
    }
}
BENCHMARK(BM_FindHNbyAddr);

void BM_FindHostbyAddr(benchmark::State& state) {
    Hosts& h = hosts();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(findHostbyAddr(&h.senders[i], "bench"));
        i = (i + 1) % h.senders.size();
    }
}
BENCHMARK(BM_FindHostbyAddr);

void BM_FindHostByName(benchmark::State& state) {
    Hosts& h = hosts();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(findHost(h.names[i].c_str()));
        i = (i + 1) % h.names.size();
    }
}
BENCHMARK(BM_FindHostByName);

void BM_FindHostSpeltOtherwise(benchmark::State& state) {
    Hosts& h = hosts();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(findHost(h.otherSpellings[i].c_str()));
        i = (i + 1) % h.otherSpellings.size();
    }
}
BENCHMARK(BM_FindHostSpeltOtherwise);

}  // namespace
