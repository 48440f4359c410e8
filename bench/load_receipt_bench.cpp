// The master's receipt of one load update: the datagram after its header
// decoded and applied (status words, sequence check, 20 dynamic resource
// values of instances that hosts share in groups, the index copy) on a master
// whose host table holds 10,000 hosts; with the heap allocations per update.
// A third case takes each update the whole way from the listener's hand-over
// to the store: through the UDP queue and the dispatcher (the sender found
// in the host table, the request routed), the hosts noted known as the
// configuration step notes them.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "comm/names/name_service.h"
#include "comm/wire/load_vector.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/core/config_step.h"
#include "daemon/core/udp_dispatch.h"
#include "daemon/load/load_receipt.h"
#include "daemon/model/add_host.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/post_read.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"
#include "daemon/runtime/udp_listener.h"
#include "sim_hosts.h"
#include "tests/support/fake_resolver.h"

namespace {

constexpr int kHosts = 10000;
constexpr int kResources = 20;
constexpr int kGroup = 25;  // hosts that share one instance
constexpr int kDokPort = 7869;

using dok::bench::hostAddr;
using dok::bench::hostName;
std::string resName(int r) {
    char name[16];
    snprintf(name, sizeof name, "lic%02d", r);
    return name;
}

// The datagram of one update: header, load type, vector with 20 pairs.
std::string updateOf(int host, const char* value) {
    std::vector<int> status(NBUILTINDEX / 32 + 2, 0);
    std::vector<float> li(NBUILTINDEX);
    for (int i = 0; i < NBUILTINDEX; i++)
        li[i] = 0.25f * (float)(i + host % 7);
    std::vector<std::string> names;
    for (int r = 0; r < kResources; r++)
        names.push_back(resName(r));
    std::vector<resPair> pairs;
    for (int r = 0; r < kResources; r++)
        pairs.push_back({names[r].data(), const_cast<char*>(value)});
    loadVector v{};
    v.hostNo = host;
    v.status = status.data();
    v.seqNo = 1;
    v.numIndx = NBUILTINDEX;
    v.li = li.data();
    v.numResPairs = kResources;
    v.resPairs = pairs.data();
    std::vector<char> buf(8192);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOK_LOAD_UPD;
    enum_t type = 0;
    if (!xdr_NUVHeader(&xdrs, &hdr) || !xdr_enum(&xdrs, &type) || !xdr_loadvector(&xdrs, &v, &hdr)) {
        fprintf(stderr, "the update of host %d does not encode\n", host);
        abort();
    }
    return std::string(buf.data(), xdr_getpos(&xdrs));
}

// The master: 10,000 servers, 20 dynamic resources each mapped in instances
// of 25 hosts, every host's static information held; two encodings of each
// host's update, whose values differ.
struct Master {
    dok::test::ScopedResolver resolver;
    std::vector<struct sockaddr_storage> senders;
    std::vector<std::string> updates[2];

    Master() {
        dok::ns_resetState();
        initLiStruct();
        initResTable();
        for (int r = 0; r < kResources; r++) {
            if (allInfo.nRes >= sizeOfResTable && doubleResTable("bench", r) != 0)
                abort();
            resItem& row = allInfo.resItems[allInfo.nRes++];
            initResItem(&row);
            snprintf(row.name, sizeof row.name, "%s", resName(r).c_str());
            row.valueType = dok::VT_STRING;
            row.flags = RSRC_DYNAMIC | RSRC_SHARED;
            row.interval = 30;
        }
        reCheckRes();
        myClusterPtr = addCluster("bench", "", "bench", 1);
        std::vector<hostNode*> nodes;
        for (int i = 0; i < kHosts; i++) {
            resolver->add(hostName(i), {hostAddr(i)});
            hostEntry e = {};
            snprintf(e.hostName, sizeof e.hostName, "%s", hostName(i).c_str());
            e.server = HENTRY_STATIC_SERVER;
            int line = i;
            hostNode* node = addHost(myClusterPtr, &e, nullptr, "bench", &line, nullptr, 0, 0, nullptr);
            if (node == nullptr) {
                fprintf(stderr, "addHost failed for host %d\n", i);
                abort();
            }
            node->infoValid = 1;
            nodes.push_back(node);
            senders.push_back(dok::test::addrOf(hostAddr(i), kDokPort));
        }
        myClusterPtr->numServers = kHosts;
        for (int r = 0; r < kResources; r++) {
            hostResource* record = nullptr;
            for (int g = 0; g < kHosts; g += kGroup) {
                hostNode** group = nodes.data() + g;
                if (record == nullptr)
                    record = addResource(resName(r).c_str(), kGroup, group, "-", -1, nullptr, 0);
                else if (addHostInstance(record, kGroup, group, "-", -1, nullptr, 0) != 0)
                    record = nullptr;
                if (record == nullptr) {
                    fprintf(stderr, "the instances of %s could not be made\n", resName(r).c_str());
                    abort();
                }
            }
        }
        masterMe = 1;
        dok_port = htons(kDokPort);
        loadVectorReceiverHook = dok::describeLoadReceiver;
        for (int i = 0; i < kHosts; i++) {
            updates[0].push_back(updateOf(i, "17"));
            updates[1].push_back(updateOf(i, "18"));
        }
        // One round settles every instance's updater and value.
        for (int i = 0; i < kHosts; i++)
            receive(i, 0);
        if (nodes[kHosts - 1]->inactivityCount != 0 || nodes[0]->instances[0]->updHost != nodes[0]) {
            fprintf(stderr, "the updates were not applied\n");
            abort();
        }
    }

    void receive(int host, int variant) {
        std::string& bytes = updates[variant][(size_t)host];
        XDR xdrs;
        xdrmem_create(&xdrs, bytes.data(), (u_int)bytes.size(), XDR_DECODE);
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        if (xdr_NUVHeader(&xdrs, &hdr))
            rcvLoad(&xdrs, &senders[(size_t)host], &hdr);
        xdr_destroy(&xdrs);
    }
};

Master& master() {
    static Master m;
    return m;
}

// Every host reports the values it reported before: nothing is copied.
void BM_LoadUpdateSteady(benchmark::State& state) {
    Master& m = master();
    int host = 0;
    bench::AllocCounter allocs;
    for (auto _ : state) {
        m.receive(host, 0);
        host = (host + 1) % kHosts;
    }
    state.counters["allocs/update"] = benchmark::Counter((double)allocs.count(), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LoadUpdateSteady);

// Every update brings other values than the host's last one; the instances'
// owners (the first host of each group) have theirs taken.
void BM_LoadUpdateChanging(benchmark::State& state) {
    Master& m = master();
    int host = 0;
    int round = 1;
    bench::AllocCounter allocs;
    for (auto _ : state) {
        m.receive(host, round % 2);
        if (++host == kHosts) {
            host = 0;
            round++;
        }
    }
    state.counters["allocs/update"] = benchmark::Counter((double)allocs.count(), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_LoadUpdateChanging);

// Each host's update in turn through the UDP queue, as the listener hands
// it over and the main loop takes it into its buffer, and the dispatcher.
// One entry goes round: the queue's work, not the allocations of a datagram
// received.
void BM_LoadUpdateThroughTheQueue(benchmark::State& state) {
    Master& m = master();
    dok::sizeUdpQueue(kHosts);
    dok::noteClusterSenders();
    dok::setConfReady(true);
    std::vector<char> buf(8192);
    struct sockaddr_storage from;
    udpClientMsg entry = {};
    entry.address = &from;
    int host = 0;
    for (auto _ : state) {
        std::string& bytes = m.updates[0][(size_t)host];
        entry.data = bytes.data();
        entry.size = (int)bytes.size();
        from = m.senders[(size_t)host];
        host = (host + 1) % kHosts;
        udpEnqueueClientMsg(&entry);
        udpClientMsg* msg = udpDequeueClientMsg();
        struct sockaddr_storage sender = *msg->address;
        memcpy(buf.data(), msg->data, (size_t)msg->size);
        if (dok::dispatchUdpRequest(buf.data(), msg->size, &sender, msg->fromKnown) != dok::kDatagramServed) {
            state.SkipWithError("an update was not served");
            break;
        }
    }
    dok::setConfReady(false);
    dok::forgetKnownSenders();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoadUpdateThroughTheQueue);

}  // namespace
