// A host created live on a master of 1,000 and 10,000 hosts whose cluster
// file (one Host row each) is the live copy the engine holds, inline and with
// the update thread: request 35 served by the daemon's handler from the
// request's bytes to the reply read at the other end of its connection (the
// round trip), the handler's time on the main thread (the main loop serves
// nothing else meanwhile: its stall; wall time, and the thread's CPU time,
// which leaves out the scheduler's delays and any wait on a lock), the time
// until the live copy on disk
// holds the new row (the write-back), and the time until the master's host
// query answers for the new host. With "burst" the requests follow each
// other without waiting for the update thread's write, so that a request
// meets the thread at work. A second benchmark writes the model of the file
// once (the write-back alone).
//
// Every creation adds a row, so the file grows by the iterations' count over
// its size (at most 2% here).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "comm/channel/channel.h"
#include "comm/channel/channel_sock.h"
#include "comm/names/name_service.h"
#include "comm/wire/admin_msg.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "daemon/master/host_info.h"
#include "daemon/membership/live_reconfig.h"
#include "daemon/model/add_host.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/live_conf_binding.h"
#include "daemon/model/load_index.h"
#include "daemon/model/local_cluster.h"
#include "daemon/model/post_read.h"
#include "daemon/model/resource_table.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/runtime/startup_values.h"
#include "sim_hosts.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The calling thread's CPU time, in milliseconds: on a loaded machine the
// handler's wall time holds the scheduler's delays too.
double threadCpuMs() {
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

using dok::bench::hostAddr;
using dok::bench::hostName;
std::string newName(int i) {
    return "new" + std::to_string(i) + ".example";
}

void setParam(int row, const char* value) {
    free(dokParams[row].value);
    dokParams[row].value = value != nullptr ? strdup(value) : nullptr;
}

long fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// The request as dokadmin sends it: root's block, then the create.
std::string createBody(const std::string& name) {
    std::vector<char> buf(4096);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    qalAuth auth = {};
    snprintf(auth.user, sizeof auth.user, "root");
    std::string id = name, key = "r1m", value = "3.5";
    char* keys[] = {key.data()};
    char* values[] = {value.data()};
    qalLiveConf req{Lic_ACTION_CREATE, LiC_OBJECT_HOST, id.data(), 1, keys, values};
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.version = NUV_XDR_VERSION;
    if (!xdr_qalAuth(&xdrs, &auth, &hdr) || !xdr_qalLiveConf(&xdrs, &req, &hdr)) {
        fprintf(stderr, "the request does not encode\n");
        abort();
    }
    std::string out(buf.data(), xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    return out;
}

// The code in a reply's header, -1 when there is none.
int replyCode(const std::string& bytes) {
    std::string copy = bytes;
    XDR xdrs;
    xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    const int code = xdr_NUVHeader(&xdrs, &hdr) ? (int)hdr.opCode : -1;
    xdr_destroy(&xdrs);
    return code;
}

// The status and message of a reply's bytes, or the code of a reply
// without them.
std::string replyText(const std::string& bytes) {
    std::string copy = bytes;
    XDR xdrs;
    xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    liveHostReplay r{};
    std::string out = "no reply";
    if (xdr_NUVHeader(&xdrs, &hdr)) {
        out = "answered " + std::to_string(hdr.opCode);
        if (xdr_liveHostReplay(&xdrs, &r, &hdr)) {
            out = "status " + std::to_string(r.status) + ": " + (r.errMsg != nullptr ? r.errMsg : "");
            xdr_qalfree((xdrproc_t)xdr_liveHostReplay, &r, &hdr);
        }
    }
    xdr_destroy(&xdrs);
    return out;
}

// A master of n hosts whose live copy holds them, the engine bound to it.
class LiveMaster {
public:
    LiveMaster(int n, bool thread) : n_(n) {
        static bool tables = false;
        if (!tables) {
            initLiStruct();
            initResTable();
            reCheckRes();
            tables = true;
        }
        dok::ns_resetState();
        char tmpl[] = "/tmp/dok_bench_live_host_XXXXXX";
        dir_ = mkdtemp(tmpl);
        static int made = 0;
        const std::string name = "lh" + std::to_string(++made);
        cluster_ = addCluster(name.c_str(), "", "bench", 1);
        myClusterPtr = cluster_;
        snprintf(myClusterName, sizeof myClusterName, "%s", name.c_str());
        std::string text = "Begin ClusterAdmins\nADMINISTRATORS = root\nEnd ClusterAdmins\n\n"
                           "Begin Host\nHOSTNAME  model  type  server  r1m  RESOURCES\n";
        for (int i = 0; i < n; i++) {
            resolver_->add(hostName(i), {hostAddr(i)});
            hostEntry e = {};
            snprintf(e.hostName, sizeof e.hostName, "%s", hostName(i).c_str());
            e.server = HENTRY_STATIC_SERVER;
            int line = i;
            if (addHost(cluster_, &e, nullptr, "bench", &line, nullptr, 0, 0, nullptr) == nullptr) {
                fprintf(stderr, "addHost failed for host %d\n", i);
                abort();
            }
            text += hostName(i) + "  !  !  1  -  ()\n";
        }
        text += "End Host\n";
        cluster_->numServers = n;
        myHostPtr = cluster_->servers;
        resolver_->reverse[hostAddr(0)] = hostName(0);
        for (int i = 0; i < 1000; i++)
            resolver_->add(newName(i), {"198.19." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1)});
        live_ = dir_ + "/qal.cluster." + name;
        std::ofstream(live_) << text;
        setParam(DP_QAL_LIVE_CONFDIR, dir_.c_str());
        setParam(DP_QAL_LIVE_CONF_THREAD, thread ? "Y" : "N");
        masterMe = 1;
        dok_debug = 0;
        // What a new master does with a live copy: the engine holds the copy.
        if (LiC_rebuildMasterLiveConf() != 0 || LiC_checkPersistFail() != 0) {
            fprintf(stderr, "the engine is not ready: %s\n", LiC_getPersistFailString());
            abort();
        }
        from_.ss_family = AF_INET;
        auto* in = reinterpret_cast<struct sockaddr_in*>(&from_);
        in->sin_port = htons(1000);
        inet_pton(AF_INET, hostAddr(0).c_str(), &in->sin_addr);
        chanInit_();
    }
    ~LiveMaster() {
        LiC_confMappingFree();
        dok::freeClusterHosts(cluster_);
        myHostPtr = nullptr;
        masterMe = 0;
        std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0)
            fprintf(stderr, "cannot remove %s\n", dir_.c_str());
    }

    struct Timing {
        double roundTrip = 0, stall = 0, stallCpu = 0, written = 0, listed = 0;
    };
    // One create; false when it was not answered with status 0 or never
    // reached the file. While the master looks the new host's name up it
    // answers "try again" (DOKE_NAME_PENDING): the create is asked again
    // once the look-up has come back, as dokadmin livehost asks again, and
    // the timings are those of the request that was answered.
    // With wait false the next request may come while the update thread
    // still writes this one (the written time is then not taken).
    bool createOne(Timing* t, bool wait = true) {
        const std::string name = newName(made_++);
        const long sizeBefore = fileSize(live_);
        std::string reply;
        Clock::time_point t0;
        for (int asked = 0;; asked++) {
            t0 = Clock::now();
            if (!askCreate(name, t, &reply))
                return false;
            if (replyCode(reply) != DOKE_NAME_PENDING || asked == kAsksAtMost)
                break;
            dok::test::waitFor([] { return !dok::senderLookupsBusy(); });
            dok::serveNamedSenders([](char*, int, struct sockaddr_storage*) {});
        }
        // The master's host query for the new host.
        NUVHeader qh;
        initNUVHeader_(&qh);
        qh.version = NUV_XDR_VERSION;
        hostInfoReply* info = getHostInfoReplay(name.c_str(), &qh, nullptr);
        t->listed = msSince(t0);
        const bool listed = info != nullptr;
        dok::freeHostInfoReply(info);
        while (wait && fileSize(live_) == sizeBefore && msSince(t0) < 10000)
            std::this_thread::yield();
        t->written = msSince(t0);
        if (!wait)
            return listed;
        if (!listed || fileSize(live_) == sizeBefore) {
            fprintf(stderr, "%s: %s\n", name.c_str(), replyText(reply).c_str());
            return false;
        }
        return true;
    }

    // Sends request 35 creating the host over a connection and takes the
    // whole reply into *reply: the round trip and the main thread's stall
    // into *t. False when no connection could be made.
    bool askCreate(const std::string& name, Timing* t, std::string* reply) {
        std::string body = createBody(name);
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return false;
        int chfd = chanOpenSock_(pair[0], CHAN_ADOPT_UNBUFFERED);
        reply->clear();
        const Clock::time_point t0 = Clock::now();
        std::thread reader([reply, fd = pair[1]] {
            char buf[65536];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
                reply->append(buf, (size_t)n);
        });
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        hdr.opCode = DOK_LIVE_CONF;
        hdr.refCode = 35;
        XDR xdrs;
        xdrmem_create(&xdrs, body.data(), (u_int)body.size(), XDR_DECODE);
        const Clock::time_point h0 = Clock::now();
        const double c0 = threadCpuMs();
        LiC_liveReconfReq(&xdrs, &from_, &hdr, chfd);
        t->stall = msSince(h0);
        t->stallCpu = threadCpuMs() - c0;
        xdr_destroy(&xdrs);
        chanClose_(chfd);
        reader.join();
        t->roundTrip = msSince(t0);
        close(pair[1]);
        return true;
    }

    // A look-up ends within the daemon's deadline; a create asked this many
    // times more is answered or fails.
    static constexpr int kAsksAtMost = 5;

private:
    int n_;
    int made_ = 0;
    dok::test::ScopedResolver resolver_;
    clusterNode* cluster_ = nullptr;
    std::string dir_, live_;
    struct sockaddr_storage from_ = {};
};

void BM_LiveCreate(benchmark::State& state) {
    const int n = (int)state.range(0);
    const bool thread = state.range(1) != 0;
    const bool burst = state.range(2) != 0;
    LiveMaster m(n, thread);
    double stallMax = 0, stallSum = 0, stallCpuMax = 0, stallCpuSum = 0, writtenSum = 0, listedSum = 0;
    long count = 0;
    for (auto _ : state) {
        LiveMaster::Timing t;
        if (!m.createOne(&t, !burst)) {
            state.SkipWithError("a create was not answered or not written");
            break;
        }
        state.SetIterationTime(t.roundTrip / 1000.0);
        stallMax = std::max(stallMax, t.stall);
        stallSum += t.stall;
        stallCpuMax = std::max(stallCpuMax, t.stallCpu);
        stallCpuSum += t.stallCpu;
        writtenSum += t.written;
        listedSum += t.listed;
        count++;
    }
    if (count > 0) {
        state.counters["hosts"] = n;
        state.counters["stall_max_ms"] = stallMax;
        state.counters["stall_mean_ms"] = stallSum / (double)count;
        state.counters["stall_cpu_max_ms"] = stallCpuMax;
        state.counters["stall_cpu_mean_ms"] = stallCpuSum / (double)count;
        if (!burst)
            state.counters["written_ms"] = writtenSum / (double)count;
        state.counters["listed_ms"] = listedSum / (double)count;
    }
}
BENCHMARK(BM_LiveCreate)
    ->ArgNames({"hosts", "thread", "burst"})
    ->Args({1000, 0, 0})
    ->Args({1000, 1, 0})
    ->Args({1000, 1, 1})
    ->Args({10000, 0, 0})
    ->Args({10000, 1, 0})
    ->Args({10000, 1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

// The model of the file written into the live directory once.
void BM_LiveWriteBack(benchmark::State& state) {
    const int n = (int)state.range(0);
    LiveMaster m(n, false);
    LiC_operation* op = LiC_getObjectConf(LiC_OBJECT_HOST);
    for (auto _ : state) {
        if (LiC_dumpObjectConf(op) != 0) {
            state.SkipWithError("the write failed");
            break;
        }
    }
    state.counters["hosts"] = n;
}
BENCHMARK(BM_LiveWriteBack)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
