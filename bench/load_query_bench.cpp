// One load query answered in process on a master of 10,000 available hosts:
// the request decoded, the candidates collected through the default
// selection, ordered by r15s then pg, and the reply of every host encoded.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "comm/names/name_service.h"
#include "comm/wire/query_msg.h"
#include "daemon/core/config_step.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/master/candidates.h"
#include "daemon/master/decision.h"
#include "daemon/master/load_query.h"
#include "daemon/model/add_host.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/post_read.h"
#include "daemon/model/resource_table.h"
#include "resreq/name_tables.h"
#include "resreq/tcl_eval.h"
#include "sim_hosts.h"
#include "tests/support/fake_resolver.h"

namespace {

// Measures how long a master takes to answer the same encoded request over and over. The setup
// fills process-wide state (the cluster, the resource tables, the evaluator), encodes one request
// and answers it once as a check. Each timed iteration then decodes those bytes afresh and runs
// collection and reply building on the shared state. The setup object is built once, before timing
// starts.
constexpr int kHosts = 10000;
// Fixed positions in each host's load and rawLoad arrays, not looked up by name, so they must
// agree with the order of the load indices.
constexpr int kR15s = 0, kR1m = 1, kPg = 4, kTmp = 8, kSwp = 9, kMem = 10;

using dok::bench::hostAddr;
using dok::bench::hostName;

// The master: 10,000 servers of varied load, every one available, and the
// encoded body of a load query from the first of them for every host.
struct Master {
    dok::test::ScopedResolver resolver;
    std::string body;
    struct sockaddr_storage from = {};

    Master() {
        dok::ns_resetState();
        initLiStruct();
        initResTable();
        reCheckRes();
        myClusterPtr = addCluster("bench", "", "bench", 1);
        for (int i = 0; i < kHosts; i++) {
            // The name is registered before addHost is given it, so a lookup from there on can be
            // answered.
            resolver->add(hostName(i), {hostAddr(i)});
            hostEntry e = {};
            snprintf(e.hostName, sizeof e.hostName, "%s", hostName(i).c_str());
            e.server = HENTRY_STATIC_SERVER;
            // addHost takes a pointer, so it gets a copy and cannot disturb the loop counter.
            int line = i;
            hostNode* node = addHost(myClusterPtr, &e, nullptr, "bench", &line, nullptr, 0, 0, nullptr);
            if (node == nullptr) {
                fprintf(stderr, "addHost failed for host %d\n", i);
                abort();
            }
            node->status[0] = 0;
            // Clears every index first; the assignments below then overwrite the ones that matter,
            // so this loop has to stay ahead of them.
            for (int k = 0; k < allInfo.numIndx; k++)
                node->load[k] = node->rawLoad[k] = 0.0f;
            // Few distinct run queues, so ties keep the paging order.
            node->load[kR15s] = node->rawLoad[kR15s] = 0.5f * (float)(i % 5);
            node->load[kR1m] = node->rawLoad[kR1m] = 0.25f * (float)(i % 9);
            // With r15s cycling every 5 hosts and pg every 37, a pair recurs every 185 hosts:
            // hosts 0 and 185 both have 0 and 0. Each pair is thus shared by 54 or 55 hosts.
            node->load[kPg] = node->rawLoad[kPg] = (float)(i % 37);
            node->load[kMem] = node->rawLoad[kMem] = (float)(100 + i % 300);
            node->load[kSwp] = node->rawLoad[kSwp] = node->load[kTmp] = node->rawLoad[kTmp] = 1000.0f;
            node->statInfo.maxMem = node->statInfo.maxSwap = node->statInfo.maxTmp = 2000;
            node->statInfo.maxCpus = 4;
            node->infoValid = 1;
        }
        myClusterPtr->numServers = kHosts;
        myHostPtr = myClusterPtr->servers;
        masterMe = 1;
        // Takes allInfo, so it follows the table setup, and it must precede the trial query below.
        if (initParse(&allInfo) != 0 || initTcl(getTclKxInfo()) != 0) {
            fprintf(stderr, "the evaluator could not be set up\n");
            abort();
        }
        body = request();
        auto* in = reinterpret_cast<struct sockaddr_in*>(&from);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, hostAddr(0).c_str(), &in->sin_addr);
        dok::LoadAnswer answer;
        // A trial run before any timing: a setup that loses hosts aborts here instead of yielding
        // a fast but meaningless figure.
        if (answerOnce(answer) != kHosts) {
            fprintf(stderr, "the query did not report every host\n");
            abort();
        }
    }

    // Every host, the default selection and order (r15s, then pg).
    static std::string request() {
        std::string me = hostName(0);
        char* names[] = {me.data()};
        decisionReq req = {};
        snprintf(req.reqName, sizeof req.reqName, " ");
        // Above kHosts, so the number asked for does not limit the reply.
        req.numHosts = 99999;
        snprintf(req.resReq, sizeof req.resReq, " ");
        req.numNames = 1;
        req.hostNames = names;
        std::vector<char> buf(4096);
        XDR xdrs;
        xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
        if (!xdr_decisionReq(&xdrs, &req, nullptr))
            abort();
        // Copies by length, as the encoded bytes may contain zeros; the result keeps no pointer
        // into the local buffers.
        std::string out(buf.data(), xdr_getpos(&xdrs));
        xdr_destroy(&xdrs);
        return out;
    }

    // One query answered into answer: the number of hosts it reports.
    int answerOnce(dok::LoadAnswer& answer) {
        XDR xdrs;
        xdrmem_create(&xdrs, body.data(), (u_int)body.size(), XDR_DECODE);
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        hdr.opCode = DOK_LOAD_REQ;
        // Stays -1 both when no candidate is found and when the reply cannot be built.
        int reported = -1;
        {
            // The query holds pointers to the stream and header, so the inner block ends its life
            // before xdr_destroy.
            dok::DecisionQuery query(dok::DecisionKind::LoadQuery, "loadReq", &xdrs, &from, &hdr, -1);
            const int n = query.collect();
            if (n > 0 && dok::buildLoadAnswer(query, n, answer))
                reported = n;
        }
        xdr_destroy(&xdrs);
        return reported;
    }
};

Master& master() {
    static Master m;
    return m;
}

void BM_LoadQueryWholeCluster(benchmark::State& state) {
    Master& m = master();
    // Declared outside the loop because the length of the last reply is read after it.
    dok::LoadAnswer answer;
    for (auto _ : state) {
        int n = m.answerOnce(answer);
        benchmark::DoNotOptimize(n);
    }
    state.counters["reply bytes"] = (double)answer.len;
}
BENCHMARK(BM_LoadQueryWholeCluster)->Unit(benchmark::kMillisecond);

}  // namespace
