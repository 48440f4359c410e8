// The load driver's N-host mode: one master dok on a generated cluster of N
// hosts plus itself, the hosts simulated by the driver in one namespace of
// their own (tests/support/sim_cluster.h): each answers the master's
// SEND_CONF announcement with its DOK_CONF_INFO, then sends load vectors once
// an exchange interval, or in the measured stretch as fast as the master
// takes them (or at a given rate).
//
//   dok_load_driver --hosts N1,N2,... [--seconds S] [--rate R] [--queries Q]
//                   [--exchange E] [--port P] [--senders T] [--dokq R]
//
// In the measured stretch T threads send (one at the master's own pace, four
// at a set rate), each from a socket of its own on the daemon port, in
// sendmmsg batches paced by batch: one thread sending a datagram a call
// could not offer 50,000 a second on a loaded machine, as its sending call
// also carries the datagram through the virtual link to the master's socket.
//
// For each N it reports, every figure a count the driver or the master took:
// the warm-up (the master's start until every host is available), the load
// updates sent in the stretch (read once every sender has stopped and counted
// its last batch), those the master stored for a host after checking its
// sender and those it did not store, by cause (its traffic counters, dumped
// to its log under the debug class LC_PERFM: "#Load updates stored: <n>",
// "#Load updates not stored: queue:<n> dispatcher:<n> ..."), the drops of the
// master's receive buffer and of the machine's input backlogs (every
// namespace's), stored updates per master CPU-second (utime + stime over the
// stretch), the master's RSS with every host available, a full-cluster load
// query over TCP from a client in the hosts' namespace (median and p99 of Q)
// and the wall time of R runs each of "dokq load" and "dokq hosts" on the
// master's host. A run whose master stored more than was sent fails. With two
// or more sizes it also reports the RSS per host between the smallest and
// the largest. At the end of each size the master is stopped with SIGTERM
// and waited for, so that a heap profiler it runs under
// (DOK_LOAD_DRIVER_WRAP="valgrind --tool=massif --massif-out-file=/tmp/massif.%p")
// writes its report. Each size runs in a child process of its own (the client
// library keeps process-wide state). The master runs as in production: in
// the foreground (-D) but without debug logging, into its log file. Needs
// root; measure a build without sanitizers.
//
// The peer figures of docs/performance.md (a cluster manager's controller with
// 10,000 simulated nodes, its node listing timed from a client) are taken by
// hand; the commands are in its "Performance" section.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/filter.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <memory>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <pwd.h>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/params.h"
#include "base/seams.h"
#include "bench/load_driver.h"
#include "bench/load_driver_modes.h"
#include "comm/client/call_dok.h"
#include "comm/client/comm_init.h"
#include "comm/wire/admin_msg.h"
#include "comm/wire/announce_msg.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "comm/wire/load_vector.h"
#include "comm/wire/query_msg.h"
#include "conf/env_file.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/host_model.h"
#include "daemon/master/announce.h"
#include "daemon/master/election.h"
#include "daemon/load/static_info.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_table.h"
#include "tests/support/netns_cluster.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_cluster.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using dok::test::NetnsCluster;
using namespace dok::test::sim;
using namespace dok::bench::modes;

HostsOptions parseHostsOptions(int argc, char** argv) {
    HostsOptions o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        const char* v = argv[i + 1];
        if (key == "--hosts") {
            o.sizes.clear();
            std::istringstream in(v);
            for (std::string n; std::getline(in, n, ',');)
                o.sizes.push_back(std::max(1, atoi(n.c_str())));
        } else if (key == "--seconds") {
            o.seconds = atof(v);
        } else if (key == "--rate") {
            o.rate = atol(v);
        } else if (key == "--queries") {
            o.queries = std::max(1, atoi(v));
        } else if (key == "--exchange") {
            o.exchange = std::max(1, atoi(v));
        } else if (key == "--port") {
            o.port = atoi(v);
        } else if (key == "--senders") {
            o.senders = std::max(1, std::min(16, atoi(v)));
        } else if (key == "--dokq") {
            o.dokqRuns = std::max(0, atoi(v));
        } else {
            fprintf(stderr,
                    "usage: %s --hosts N1,N2,... [--seconds S] [--rate R] [--queries Q] [--exchange E] [--port P] "
                    "[--senders T] [--dokq R]\n",
                    argv[0]);
            exit(2);
        }
    }
    return o;
}

// The sum of the load updates stored in the master's traffic-counter dumps
// ("#Load updates stored: <n>") in the log text.
long dumpedStored(const std::string& log) {
    static const std::string kHeading = "#Load updates stored: ";
    long total = 0;
    for (size_t p = log.find(kHeading); p != std::string::npos; p = log.find(kHeading, p + 1))
        total += atol(log.c_str() + p + kHeading.size());
    return total;
}

// The causes for which the master did not store a load update, as its
// traffic-counter dumps name them ("#Load updates not stored: queue:<n>
// dispatcher:<n> ..."), in that order.
const char* const kLossCauses[] = {"queue",      "dispatcher", "not-from-daemon", "undecodable",
                                   "no-memory",  "not-master", "not-a-server",    "no-static-info"};
constexpr int kNumLossCauses = (int)(sizeof kLossCauses / sizeof kLossCauses[0]);

// Each cause's sum over the dumps in the log text.
void dumpedLosses(const std::string& log, long* losses) {
    static const std::string kHeading = "#Load updates not stored:";
    for (int c = 0; c < kNumLossCauses; c++)
        losses[c] = 0;
    for (size_t p = log.find(kHeading); p != std::string::npos; p = log.find(kHeading, p + 1)) {
        std::istringstream line(log.substr(p + kHeading.size(), log.find('\n', p) - p - kHeading.size()));
        for (std::string pair; line >> pair;) {
            const size_t colon = pair.find(':');
            for (int c = 0; c < kNumLossCauses && colon != std::string::npos; c++)
                if (pair.compare(0, colon, kLossCauses[c]) == 0)
                    losses[c] += atol(pair.c_str() + colon + 1);
        }
    }
}

// The figures of one size; every count the driver or the master took.
struct SizeResult {
    int n = 0;
    bool ok = false;
    long rss = 0;
    long sent = 0;
    long stored = 0;
    long kernelLost = 0;
    long backlogLost = 0;
    long lost[kNumLossCauses] = {};  // by the master's causes, kLossCauses
    double cpu = 0;
    double seconds = 0;
    double median = 0;
    double p99 = 0;
    int queried = 0;
    // dokq load and dokq hosts on the master's host, wall time of the
    // process in milliseconds: median and p99.
    double dokqLoad[2] = {};
    double dokqHosts[2] = {};
    double warmUp = 0;  // seconds until every host was available
    double load = 0;    // the 1-minute load average at the stretch's start

    long refused() const {
        long sum = 0;
        for (int c = 1; c < kNumLossCauses; c++)
            sum += lost[c];
        return sum;
    }
    // What no count explains: sent less every count of where an update went.
    long unaccounted() const { return sent - stored - kernelLost - backlogLost - lost[0] - refused(); }
};

// The median and p99 of times (sorted here) into out[0] and out[1].
void medianAndP99(std::vector<double>& times, double* out) {
    std::sort(times.begin(), times.end());
    out[0] = times[times.size() / 2];
    out[1] = times[std::min(times.size() - 1, (size_t)std::ceil(0.99 * (double)times.size()) - 1)];
}

// Times runs of "dokq <command>" on the master's host, one after the other
// in a shell loop of that host (as an operator's loop would time them, the
// shell's start counted once): the median and p99 of the processes' wall
// times in milliseconds into out. False when a run failed or printed no
// time.
bool timeDokq(const NetnsCluster& cluster, const std::string& dir, const std::string& command, int runs,
              double* out) {
    const std::string dokq = std::string(DOK_BUILD_DIR) + "/tools/dokq";
    const std::string loop = "for i in $(seq " + std::to_string(runs) + "); do s=$(date +%s%N); " + dokq + " " +
                             command + " >/dev/null || exit 1; e=$(date +%s%N); echo $(( (e - s) / 1000 )); done";
    auto run = cluster.runOn(kMaster, "/bin/sh", {"-c", loop}, {"QAL_ENVDIR=" + dir + "/etc"});
    if (run->waitExit(std::chrono::minutes(10)) != 0)
        return false;
    std::vector<double> times;
    std::istringstream in(run->out());
    for (long micros; in >> micros;)
        times.push_back((double)micros / 1000.0);
    if ((int)times.size() != runs)
        return false;
    medianAndP99(times, out);
    return true;
}

// One size, in this process: the namespaces, the master, the hosts, the
// figures.
bool runSize(int n, const HostsOptions& o, SizeResult* r) {
    r->n = n;
    NetnsCluster cluster;
    std::string why;
    if (!makeNamespaces(cluster, n, &why))
        return fail(why.c_str());
    const std::string dir = cluster.dirOf(kMaster);
    writeConfiguration(dir, n, o.port, o.exchange);

    Hosts hosts;
    if (!hosts.setUp(n, o.port, o.exchange))
        return fail("no DOK_CONF_INFO message was built", nullptr);
    hosts.senders = o.senders > 0 ? o.senders : o.rate > 0 ? 4 : 1;
    bool bound = false;
    cluster.inHost(kSimNs, [&] { bound = hosts.bindSocket(); });
    if (!bound)
        return fail("the hosts' sockets could not be bound", nullptr);
    HostsLife life(hosts);

    MasterLog log;
    // DOK_LOAD_DRIVER_WRAP="<program> <arguments>": the master runs under
    // the program (valgrind --tool=massif, say), which reports when the
    // master ends.
    const char* wrap = getenv("DOK_LOAD_DRIVER_WRAP");
    dok::test::ProgramRun* master = startMaster(cluster, dir, &log, &why, wrap != nullptr ? wrap : "");
    if (master == nullptr)
        return fail(why.c_str());
    const pid_t pid = daemonPid(cluster, *master);

    // The client in the hosts' namespace, with the master's configuration.
    bool ok = true;
    cluster.inHost(kSimNs, [&] {
        setenv("QAL_ENVDIR", (dir + "/etc").c_str(), 1);
        dok::commInit_();
        if (initenv_(nullptr, nullptr) < 0) {
            ok = fail("the client cannot read the configuration", &log);
            return;
        }
        // Every host available: static information held and load received.
        // Nothing is asked before the master serves (its first announcement
        // has reached the hosts): a question sent while it had not even
        // bound its port got no answer and, now and then, no refusal
        // either, and waited out the library's reply time-out twice (the
        // master list, then the local daemon), some 30 s of a warm-up of 10.
        const auto warmStart = Clock::now();
        int listed = 0, available = 0;
        bool all = dok::test::waitFor([&] { return hosts.announcements.load() > 0 || !alive(pid); },
                                      std::chrono::seconds(600)) &&
                   dok::test::waitFor(
                       [&] {
                           if (!alive(pid))
                               return true;
                           return loadQuery(hostName(0), &listed, &available) >= 0 && available == n + 1;
                       },
                       std::chrono::seconds(600));
        if (!all || !alive(pid)) {
            fprintf(stderr, "listed %d, available %d of %d; %ld announcements, %ld DOK_CONF_INFO, %ld updates\n",
                    listed, available, n + 1, hosts.announcements.load(), hosts.confSent.load(), hosts.sent.load());
            ok = fail("not every host became available", &log);
            return;
        }
        r->warmUp = std::chrono::duration<double>(Clock::now() - warmStart).count();
        fprintf(stderr, "%d hosts available after %.1f s\n", n, r->warmUp);
        r->rss = dok::bench::rssKb(pid);

        // The load query, under the hosts' regular exchange.
        std::vector<double> times;
        fprintf(stderr, "master RSS %ld KB; %d load queries\n", r->rss, o.queries);
        // DOK_LOAD_DRIVER_PERF=<file>: the queries are profiled (the master,
        // the children it answers them in, and this client) into the file.
        std::unique_ptr<dok::test::ProgramRun> perf;
        if (const char* out = getenv("DOK_LOAD_DRIVER_PERF")) {
            perf = std::make_unique<dok::test::ProgramRun>(
                "/usr/bin/perf",
                std::vector<std::string>{"record", "-F", "2999", "-o", std::string(out) + "." + std::to_string(n), "-p",
                                         std::to_string(pid) + "," + std::to_string(getpid())},
                std::vector<std::string>{NetnsCluster::kPath});
            perf->waitForErr("");
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        for (int q = 0; q < o.queries; q++) {
            kxerrno = 0;
            const auto asked = Clock::now();
            double ms = loadQuery(hostName(0), &listed, &available);
            if (ms < 0 || listed != n + 1) {
                // What the client library said (or how many hosts the reply
                // listed), so that a failure reads as a refusal, a time-out or
                // a closed connection rather than a bare count.
                const double took = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
                if (ms < 0)
                    fprintf(stderr, "load driver: load query %d of %d failed after %.1f ms: %s\n", q + 1, o.queries,
                            took, kx_sysmsg());
                else
                    fprintf(stderr, "load driver: load query %d of %d listed %d hosts of %d\n", q + 1, o.queries,
                            listed, n + 1);
                ok = fail("a load query failed", &log);
                return;
            }
            times.push_back(ms);
        }
        if (perf != nullptr) {
            ::kill(perf->pid(), SIGINT);
            perf->waitExit();
            perf.reset();
        }
        r->queried = (int)times.size();
        double medP99[2];
        medianAndP99(times, medP99);
        r->median = medP99[0];
        r->p99 = medP99[1];
        if (o.dokqRuns > 0 &&
            (!timeDokq(cluster, dir, "load", o.dokqRuns, r->dokqLoad) ||
             !timeDokq(cluster, dir, "hosts", o.dokqRuns, r->dokqHosts))) {
            ok = fail("a timed dokq failed", &log);
            return;
        }

        // The measured stretch: the counters emptied of the exchange before
        // it (a dump after the pause), the burst, then a marker update stored
        // after every update before it, and the dump that follows it.
        hosts.setMode(kPause);
        const size_t pausedAt = log.size();
        const auto bound = std::chrono::seconds(20);
        if (!dok::test::waitFor(
                [&] { return log.from(pausedAt).find("End dumping i/o counters") != std::string::npos; },
                bound)) {
            ok = fail("the master dumps no traffic counters", &log);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const size_t startAt = log.size();
        const long sentBefore = hosts.sent.load();
        const long kernelBefore = dok::bench::kernelDrops(pid);
        const long backlogBefore = dok::bench::backlogDrops();
        const double cpuBefore = dok::bench::cpuSeconds(pid);
        const auto start = Clock::now();
        r->load = dok::bench::loadAverage();
        hosts.rate = o.rate;
        hosts.setMode(kBurst);
        // DOK_LOAD_DRIVER_PERF=<file>: the master is also profiled over the
        // measured stretch, into <file>.updates.<n>.
        if (const char* out = getenv("DOK_LOAD_DRIVER_PERF"))
            perf = std::make_unique<dok::test::ProgramRun>(
                "/usr/bin/perf",
                std::vector<std::string>{"record", "-g", "-F", "1999", "-o",
                                         std::string(out) + ".updates." + std::to_string(n), "-p",
                                         std::to_string(pid)},
                std::vector<std::string>{NetnsCluster::kPath});
        std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
        if (perf != nullptr) {
            ::kill(perf->pid(), SIGINT);
            perf->waitExit();
            perf.reset();
        }
        // Every sender has stopped and counted what it sent before sent is
        // read: nothing the master stores is sent uncounted.
        hosts.setMode(kPause);
        const long sentInStretch = hosts.sent.load() - sentBefore;
        // The marker: a load update of host 0 from its daemon port, as any
        // of its updates, whose tmp index no other update gives; the master
        // serves a sender's datagrams in their order and the senders in
        // turn, so it stores the marker after host 0's backlog, when every
        // host's (each as long, give or take one) is served too. A load
        // query of host 0 over a connection sees it. (A datagram that asks
        // for a reply would get none on the daemon port, and one from
        // another port waits behind one datagram of each sender only.)
        // (The codec keeps a value to a few digits: nearer to the marker's
        // than to the usual is the marker.) An update of the burst still on
        // its way through another processor's queue of the link may reach
        // the master after the marker and replace it, as the master keeps
        // the last update it receives whatever its number: so a query that
        // shows no marker sends another, and the stretch ends with the first
        // one seen; each is counted out of the updates stored.
        constexpr float kMarkerTmp = 4242.0f;
        long markers = 0;
        const auto sendMarker = [&] {
            if (!hosts.sendMarker(0, kMarkerTmp))
                return false;
            markers++;
            return true;
        };
        if (!sendMarker()) {
            ok = fail("the marker update could not be sent", &log);
            return;
        }
        float tmp = 0;
        bool markerFailed = false;
        const auto stored = [&] {
            if (hostTmpLoad(hostName(0), hostName(0), &tmp) && tmp > (kMarkerTmp + kUsualTmp) / 2)
                return true;
            markerFailed = markerFailed || !sendMarker();
            return markerFailed;
        };
        if (!dok::test::waitFor(stored, bound) || markerFailed) {
            fprintf(stderr, "load driver: host 0's tmp index at the master: %.1f\n", (double)tmp);
            ok = fail("the master never stored the marker update that ends the stretch", &log);
            return;
        }
        r->seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r->cpu = dok::bench::cpuSeconds(pid) - cpuBefore;
        r->kernelLost = dok::bench::kernelDrops(pid) - kernelBefore;
        r->backlogLost = dok::bench::backlogDrops() - backlogBefore;
        const size_t markedAt = log.size();
        if (!dok::test::waitFor(
                [&] { return log.from(markedAt).find("End dumping i/o counters") != std::string::npos; },
                bound)) {
            ok = fail("the master dumps no traffic counters after the stretch", &log);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string dumped = log.from(startAt);
        // The markers are no updates of the stretch.
        r->stored = dumpedStored(dumped) - markers;
        dumpedLosses(dumped, r->lost);
        r->sent = sentInStretch;
        hosts.setMode(kKeepAlive);
        r->ok = true;
    });
    return masterSurvived(pid, log) && stopMaster(*master, pid, log) && ok;
}

}  // namespace

int dok::bench::runHostsMode(int argc, char** argv) {
    HostsOptions o = parseHostsOptions(argc, argv);
    std::vector<SizeResult> results =
        eachSize<SizeResult>(o.sizes, [&](int n, SizeResult* r) { return runSize(n, o, r); });
    if (results.empty())
        return 1;

    printf("load updates %s, %.1f s measured stretch, exchange interval %d s, %d load queries\n",
           o.rate > 0 ? ("at " + std::to_string(o.rate) + "/s").c_str() : "as fast as the master takes them", o.seconds,
           o.exchange, o.queries);
    printf("%7s %6s %8s %9s %9s %9s %7s %7s %7s %7s %8s %10s %9s %9s %9s\n", "hosts", "load", "warm-up", "sent",
           "sent/s", "stored", "kernel", "backlog", "queue", "refused", "cpu s", "stored/cpu", "rss KB", "query med",
           "query p99");
    bool consistent = true;
    for (const SizeResult& r : results) {
        if (!r.ok) {
            printf("%7d failed\n", r.n);
            continue;
        }
        printf("%7d %6.1f %7.1fs %9ld %9.0f %9ld %7ld %7ld %7ld %7ld %8.2f %10.0f %9ld %7.2fms %7.2fms\n", r.n, r.load,
               r.warmUp, r.sent, (double)r.sent / o.seconds, r.stored, r.kernelLost, r.backlogLost, r.lost[0],
               r.refused(), r.cpu, r.cpu > 0 ? (double)r.stored / r.cpu : 0.0, r.rss, r.median, r.p99);
        if (r.refused() > 0) {
            std::string causes;
            for (int c = 1; c < kNumLossCauses; c++)
                if (r.lost[c] > 0)
                    causes += std::string(" ") + kLossCauses[c] + ":" + std::to_string(r.lost[c]);
            printf("%7s refused by cause:%s\n", "", causes.c_str());
        }
        // Every update the master stored was sent in the stretch: more stored
        // than sent means a count is wrong, and no figure of the run holds.
        if (r.stored > r.sent) {
            fprintf(stderr, "load driver: %d hosts: the master stored %ld updates of the %ld sent; the counts are wrong\n",
                    r.n, r.stored, r.sent);
            consistent = false;
        } else if (r.unaccounted() != 0) {
            // The kernel's and the backlogs' drops count every datagram of
            // the master's (an announcement's answer, the marker), not only
            // updates: a few may stand for those.
            printf("%7s sent less every count: %ld (in flight, lost where nothing counts, or other datagrams among "
                   "the kernel's drops)\n",
                   "", r.unaccounted());
        }
    }
    if (o.dokqRuns > 0) {
        printf("\ndokq on the master's host, %d runs each, wall time of the process (ms)\n", o.dokqRuns);
        printf("%7s %12s %12s %12s %12s\n", "hosts", "load med", "load p99", "hosts med", "hosts p99");
        for (const SizeResult& r : results)
            if (r.ok)
                printf("%7d %12.1f %12.1f %12.1f %12.1f\n", r.n, r.dokqLoad[0], r.dokqLoad[1], r.dokqHosts[0],
                       r.dokqHosts[1]);
    }
    const SizeResult* small = nullptr;
    const SizeResult* large = nullptr;
    for (const SizeResult& r : results) {
        if (!r.ok)
            continue;
        if (small == nullptr || r.n < small->n)
            small = &r;
        if (large == nullptr || r.n > large->n)
            large = &r;
    }
    if (small != nullptr && large != nullptr && large->n > small->n)
        printf("master memory per host: %.2f KB ((RSS at %d - RSS at %d) / %d)\n",
               (double)(large->rss - small->rss) / (double)(large->n - small->n), large->n, small->n,
               large->n - small->n);
    for (const SizeResult& r : results)
        if (!r.ok)
            return 1;
    return consistent ? 0 : 1;
}

// ---- The join mode ---------------------------------------------------------
//
//   dok_load_driver --join N1,N2,... [--cluster-file] [--join-rate R]
//                   [--retry MS] [--exchange E] [--port P]
//
// The master's cluster file lists itself and host 0 only; hosts 1..N lie in
// its address range (QAL_HOST_ADDR_RANGE 198.19.*), and the hosts file names
// them all. Once the master serves, each of the N sends DOK_ADD_HOST from its
// own address with the pairs a joining daemon sends (HOSTNAME, server 1) and
// an empty proof: all at once, or R per second; again after MS milliseconds
// (default 5000; a joining daemon waits 20 s for its answer) without an
// answer. The master answers each first join with the token that proves
// the host's address, and the host sends its join again with it at once,
// as a joining daemon does: a join is two requests. An admitted
// host answers the master's announcement with its static information, then
// sends load.
// With --cluster-file the master keeps the joined hosts in its cluster file
// (QAL_DYNAMIC_HOST_UPDATE_CLUSTER_FILE=y) instead of its host cache.
//
// For each N: the time from the first request until every host is admitted
// (an OK answer) and until every host has sent its static information; the
// join rate over the first and the last tenth of the admissions; the requests
// sent and the master's kernel drops; the round trip of a ping from host 0
// every 10 ms through the storm (median, p99, max; one unanswered within 2 s
// counts as 2 s); and per join the bytes the master wrote to files (its write
// calls, /proc/<pid>/io wchar, less its log's growth), what reached the
// storage layer (write_bytes), its fsync and fdatasync calls (counted by
// perf on the master's syscall tracepoints; "-" without perf) and, with
// --cluster-file, the whole-file
// rewrites per join (bytes per join over the file's mean size during the
// storm, which grows by a line a join). A load query at the end checks that
// the master lists itself, host 0 and the N.
namespace {

const short kJoinRef = 7800;

struct JoinOptions {
    std::vector<int> sizes = {1000, 10000};
    bool clusterFile = false;
    long rate = 0;
    int retryMs = 5000;
    HostsOptions hosts;  // the exchange interval and the port
};

JoinOptions parseJoinOptions(int argc, char** argv) {
    JoinOptions o;
    for (int i = 1; i < argc; i++) {
        const std::string key = argv[i];
        if (key == "--cluster-file") {
            o.clusterFile = true;
            continue;
        }
        const char* v = i + 1 < argc ? argv[++i] : nullptr;
        if (v != nullptr && key == "--join") {
            o.sizes = sizesOf(v);
        } else if (v != nullptr && key == "--join-rate") {
            o.rate = atol(v);
        } else if (v != nullptr && key == "--retry") {
            o.retryMs = std::max(10, atoi(v));
        } else if (v == nullptr || !hostsOption(key, v, o.hosts)) {
            fprintf(stderr,
                    "usage: %s --join N1,N2,... [--cluster-file] [--join-rate R] [--retry MS] [--exchange E] "
                    "[--port P]\n",
                    argv[0]);
            exit(2);
        }
    }
    return o;
}

// The figures of one size, passed from its child as bytes.
struct JoinResult {
    int n = 0;
    bool ok = false;
    long requests = 0;
    long kernelLost = 0;
    long refused = 0;
    double admitted = 0;
    double configured = 0;
    double firstTenthRate = 0;
    double lastTenthRate = 0;
    long pings = 0;
    long pingsLost = 0;
    double pingMedian = 0;
    double pingP99 = 0;
    double pingMax = 0;
    double fileBytes = 0;
    double storageBytes = 0;
    double fsyncs = -1;
    double rewrites = 0;
    long recordSize = 0;
    int listed = 0;
    double load = 0;  // the 1-minute load average at the start
};

struct IoCounters {
    long wchar = 0;
    long writeBytes = 0;
};

IoCounters ioOf(pid_t pid) {
    IoCounters c;
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long value = 0;
    while (in >> key >> value) {
        if (key == "wchar:")
            c.wchar = value;
        else if (key == "write_bytes:")
            c.writeBytes = value;
    }
    return c;
}

long fileSize(const std::string& path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : (long)n;
}

// The fsync and fdatasync calls of a process from now until stop(), counted
// by perf on the syscall tracepoints (its interval lines summed); -1 when
// perf does not run.
class SyncCounter {
public:
    SyncCounter(pid_t pid, const std::string& out) : out_(out) {
        if (access("/usr/bin/perf", X_OK) != 0)
            return;
        perf_ = std::make_unique<dok::test::ProgramRun>(
            "/usr/bin/perf",
            std::vector<std::string>{"stat", "-x", ",", "-I", "100", "-o", out_, "-e",
                                     "syscalls:sys_enter_fsync,syscalls:sys_enter_fdatasync", "-p",
                                     std::to_string(pid)},
            std::vector<std::string>{NetnsCluster::kPath});
        // Counting once its first interval is written.
        if (!dok::test::waitFor([&] { return count() >= 0 || !alive(perf_->pid()); }, std::chrono::seconds(10)) ||
            !alive(perf_->pid()))
            perf_.reset();
    }
    long stop() {
        if (perf_ == nullptr)
            return -1;
        ::kill(perf_->pid(), SIGINT);
        perf_->waitExit();
        return count();
    }

private:
    long count() const {
        std::istringstream in(dok::test::readFile(out_));
        long total = -1;
        for (std::string line; std::getline(in, line);) {
            if (line.find("sys_enter_f") == std::string::npos)
                continue;
            std::istringstream fields(line);
            std::string time, value;
            std::getline(fields, time, ',');
            std::getline(fields, value, ',');
            total = std::max(total, 0L) + atol(value.c_str());
        }
        return total;
    }
    std::string out_;
    std::unique_ptr<dok::test::ProgramRun> perf_;
};

// Pings the master from a socket of its own every 10 ms until stopped: the
// round trips in milliseconds (2,000 for each unanswered within 2 s) and the
// unanswered.
struct Pinger {
    int fd = -1;
    struct sockaddr_in master = {};
    std::vector<double> rtts;
    long lost = 0;
    std::atomic<bool> stop{false};

    ~Pinger() {
        if (fd >= 0)
            close(fd);
    }
    bool answered(short ref, Clock::time_point sent) {
        while (Clock::now() - sent < std::chrono::seconds(2)) {
            char buf[512];
            ssize_t len = recv(fd, buf, sizeof buf, 0);
            if (len < 8)
                continue;
            XDR xdrs;
            xdrmem_create(&xdrs, buf, (u_int)len, XDR_DECODE);
            NUVHeader hdr;
            initNUVHeader_(&hdr);
            const bool mine = xdr_NUVHeader(&xdrs, &hdr) && hdr.refCode == ref;
            xdr_destroy(&xdrs);
            if (mine)
                return true;
        }
        return false;
    }
    void run() {
        struct timeval wait = {0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        for (short ref = 1; !stop; ref = (short)(ref % 30000 + 1)) {
            NUVHeader hdr;
            initNUVHeader_(&hdr);
            hdr.opCode = DOK_PING;
            hdr.refCode = ref;
            char buf[256];
            XDR xdrs;
            xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
            xdr_NUVHeader(&xdrs, &hdr);
            const size_t len = xdr_getpos(&xdrs);
            xdr_destroy(&xdrs);
            const auto sent = Clock::now();
            sendto(fd, buf, len, 0, reinterpret_cast<struct sockaddr*>(&master), sizeof master);
            if (answered(ref, sent)) {
                rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            } else {
                // Counted in the percentiles as the 2 s waited.
                rtts.push_back(2000);
                lost++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

// The hosts' socket and the pinger's in the hosts' namespace; the pings come
// from host 0's address, a port of their own. False when either is unbound.
bool bindHostsAndPinger(const NetnsCluster& cluster, Hosts& hosts, Pinger& pinger) {
    pinger.master = hosts.master;
    cluster.inHost(kSimNs, [&] {
        hosts.bindSocket();
        pinger.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in zero = {};
        zero.sin_family = AF_INET;
        zero.sin_addr = hostAddr(0);
        if (pinger.fd >= 0 && bind(pinger.fd, reinterpret_cast<struct sockaddr*>(&zero), sizeof zero) != 0) {
            close(pinger.fd);
            pinger.fd = -1;
        }
    });
    return hosts.fd >= 0 && pinger.fd >= 0;
}

// Host i's DOK_ADD_HOST as a joining daemon sends it, with the proof of its
// address: empty on its first join, the master's token on the next.
std::string addHostRequest(int i, const std::string& proof = "") {
    std::string name = hostName(i);
    std::string one = "1";
    std::string token = proof;
    char hostKey[] = "HOSTNAME";
    char serverKey[] = "server";
    char* keys[] = {hostKey, serverKey};
    char* values[] = {name.data(), one.data()};
    qalAddHost body = {name.data(), 2, keys, values, token.data()};
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOK_ADD_HOST;
    hdr.refCode = kJoinRef;
    char buf[1024];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
    const bool ok = xdr_encodeMsg_NUV(&xdrs, &body, &hdr, (xdrproc_t)xdr_qalAddHost, 0, nullptr);
    std::string out(buf, ok ? xdr_getpos(&xdrs) : 0);
    xdr_destroy(&xdrs);
    return out;
}

// Joins per second over the admissions [from, to) of the sorted times.
double joinRate(const std::vector<double>& times, size_t from, size_t to) {
    if (to <= from + 1 || times[to - 1] <= times[from])
        return 0;
    return (double)(to - from - 1) / (times[to - 1] - times[from]);
}

// The answers to the hosts' requests, recorded by the hosts' thread: the
// first code each host got, and when the admitted ones got it.
struct JoinAnswers {
    explicit JoinAnswers(int n) : code((size_t)n + 1), admittedAt((size_t)n + 1, -1) {}
    std::vector<std::atomic<int>> code;
    std::vector<double> admittedAt;  // seconds from the first request
    std::atomic<int> answered{0};
    std::atomic<long> refused{0};
    std::atomic<long> proven{0};  // joins sent again with the token asked for
    std::atomic<Clock::time_point> start{Clock::now()};

    void take(int host, int reply) {
        if (host < 1 || (size_t)host >= code.size())
            return;
        int none = 0;
        if (!code[(size_t)host].compare_exchange_strong(none, reply == 0 ? -1 : reply))
            return;
        if (reply == DOKE_OK)
            admittedAt[(size_t)host] = std::chrono::duration<double>(Clock::now() - start.load()).count();
        else
            refused++;
        answered++;
    }
};

// The storm itself, once the master serves: requests, retries, the pings and
// the counters around it.
bool joinStorm(Hosts& hosts, JoinAnswers& answers, int n, const JoinOptions& o, pid_t pid, const MasterLog& log,
               const std::string& record, const std::string& dir, Pinger& pinger, JoinResult* r) {
    std::vector<std::string> requests((size_t)n + 1);
    for (int i = 1; i <= n; i++)
        if ((requests[(size_t)i] = addHostRequest(i)).empty())
            return fail("a DOK_ADD_HOST request could not be encoded");
    const int configuredBefore = hosts.numConfigured.load();
    const IoCounters ioBefore = ioOf(pid);
    const size_t logBefore = log.size();
    const long recordBefore = fileSize(record);
    const long kernelBefore = dok::bench::kernelDrops(pid);
    const double cpuBefore = dok::bench::cpuSeconds(pid);
    SyncCounter syncs(pid, dir + "/syncs.csv");
    // DOK_LOAD_DRIVER_PERF=<file>: the master is profiled through the storm
    // into <file>.join.<n>.
    std::unique_ptr<dok::test::ProgramRun> perf;
    if (const char* out = getenv("DOK_LOAD_DRIVER_PERF"))
        perf = std::make_unique<dok::test::ProgramRun>(
            "/usr/bin/perf",
            std::vector<std::string>{"record", "-g", "-F", "999", "-o", std::string(out) + ".join." + std::to_string(n),
                                     "-p", std::to_string(pid)},
            std::vector<std::string>{NetnsCluster::kPath});
    std::thread pinging([&] { pinger.run(); });
    long sent = 0;
    std::vector<Clock::time_point> lastSent((size_t)n + 1);
    const Clock::time_point start = Clock::now();
    answers.start = start;
    for (int i = 1; i <= n; i++) {
        if (o.rate > 0)
            while (std::chrono::duration<double>(Clock::now() - start).count() * (double)o.rate < (double)(i - 1))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        lastSent[(size_t)i] = Clock::now();
        if (hosts.sendFrom(i, requests[(size_t)i].data(), requests[(size_t)i].size()))
            sent++;
    }
    const auto deadline = start + std::chrono::seconds(1800);
    while (answers.answered.load() < n && Clock::now() < deadline && alive(pid)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto now = Clock::now();
        for (int i = 1; i <= n; i++) {
            if (answers.code[(size_t)i].load() != 0 || now - lastSent[(size_t)i] < std::chrono::milliseconds(o.retryMs))
                continue;
            lastSent[(size_t)i] = now;
            if (hosts.sendFrom(i, requests[(size_t)i].data(), requests[(size_t)i].size()))
                sent++;
        }
    }
    const double allAnswered = std::chrono::duration<double>(Clock::now() - start).count();
    const long fsyncs = syncs.stop();
    if (perf != nullptr) {
        ::kill(perf->pid(), SIGINT);
        perf->waitExit();
    }
    const IoCounters ioAfter = ioOf(pid);
    const long logGrowth = (long)(log.size() - logBefore);
    r->kernelLost = dok::bench::kernelDrops(pid) - kernelBefore;
    r->requests = sent + answers.proven.load();
    r->refused = answers.refused.load();
    if (answers.answered.load() < n) {
        pinger.stop = true;
        pinging.join();
        fprintf(stderr, "%d of %d answered\n", answers.answered.load(), n);
        return fail("not every host was answered", &log);
    }
    // Static information from every admitted host.
    const int admitted = n - (int)r->refused;
    dok::test::waitFor([&] { return hosts.numConfigured.load() - configuredBefore >= admitted; },
                       std::chrono::seconds(600));
    r->configured = std::chrono::duration<double>(Clock::now() - start).count();
    pinger.stop = true;
    pinging.join();

    std::vector<double> times;
    for (int i = 1; i <= n; i++)
        if (answers.admittedAt[(size_t)i] >= 0)
            times.push_back(answers.admittedAt[(size_t)i]);
    std::sort(times.begin(), times.end());
    r->admitted = times.empty() ? allAnswered : times.back();
    const size_t tenth = std::max<size_t>(2, times.size() / 10);
    if (times.size() >= tenth) {
        r->firstTenthRate = joinRate(times, 0, tenth);
        r->lastTenthRate = joinRate(times, times.size() - tenth, times.size());
    }
    std::vector<double>& rtts = pinger.rtts;
    std::sort(rtts.begin(), rtts.end());
    r->pings = (long)rtts.size();
    r->pingsLost = pinger.lost;
    if (!rtts.empty()) {
        r->pingMedian = rtts[rtts.size() / 2];
        r->pingP99 = rtts[std::min(rtts.size() - 1, (size_t)std::ceil(0.99 * (double)rtts.size()) - 1)];
        r->pingMax = rtts.back();
    }
    const double joins = std::max(1, admitted);
    r->fileBytes = (double)(ioAfter.wchar - ioBefore.wchar - logGrowth) / joins;
    r->storageBytes = (double)(ioAfter.writeBytes - ioBefore.writeBytes) / joins;
    r->fsyncs = fsyncs >= 0 ? (double)fsyncs / joins : -1;
    r->recordSize = fileSize(record);
    fprintf(stderr, "master during the storm: %ld bytes in write calls, log +%ld, %s +%ld bytes; %.2f CPU s\n",
            ioAfter.wchar - ioBefore.wchar, logGrowth, record.c_str(), r->recordSize - recordBefore,
            dok::bench::cpuSeconds(pid) - cpuBefore);
    // The file grows by one line a join.
    const double meanSize = (double)(recordBefore + r->recordSize) / 2;
    r->rewrites = o.clusterFile && meanSize > 0 ? r->fileBytes / meanSize : 0;
    return true;
}

// One size, in this process: the namespaces, the master, host 0, the storm.
bool runJoinSize(int n, const JoinOptions& o, JoinResult* r) {
    r->n = n;
    r->load = dok::bench::loadAverage();
    NetnsCluster cluster;
    std::string why;
    if (!makeNamespaces(cluster, n + 1, &why))
        return fail(why.c_str());
    const std::string dir = cluster.dirOf(kMaster);
    const std::string work = dir + "/work";
    ConfExtras extras;
    extras.listed = 1;
    extras.env = "NUV_WORKDIR=" + work + "\n" + (o.clusterFile ? "QAL_DYNAMIC_HOST_UPDATE_CLUSTER_FILE=y\n" : "");
    extras.parameters = "QAL_HOST_ADDR_RANGE = 198.19.*.*\n";
    writeConfiguration(dir, n + 1, o.hosts.port, o.hosts.exchange, extras);
    std::filesystem::create_directories(work + "/dok");
    chmod((work + "/dok").c_str(), 0700);
    const std::string record =
        o.clusterFile ? dir + "/conf/qal.cluster." + kClusterName : work + "/dok/hostcache";

    Hosts hosts;
    if (!hosts.setUp(n + 1, o.hosts.port, o.hosts.exchange))
        return fail("no DOK_CONF_INFO message was built");
    hosts.joinRef = kJoinRef;
    JoinAnswers answers(n);
    hosts.onJoinAnswer = [&answers](int host, int code) { answers.take(host, code); };
    hosts.onJoinProof = [&answers, &hosts](int host, const std::string& token) {
        const std::string join = addHostRequest(host, token);
        if (!join.empty() && hosts.sendFrom(host, join.data(), join.size()))
            answers.proven++;
    };
    Pinger pinger;
    if (!bindHostsAndPinger(cluster, hosts, pinger))
        return fail("the hosts' sockets could not be bound");
    HostsLife life(hosts);

    MasterLog log;
    // DOK_LOAD_DRIVER_WRAP runs the master under a profiler here too.
    const char* wrap = getenv("DOK_LOAD_DRIVER_WRAP");
    dok::test::ProgramRun* master = startMaster(cluster, dir, &log, &why, wrap != nullptr ? wrap : "");
    if (master == nullptr)
        return fail(why.c_str());
    const pid_t pid = daemonPid(cluster, *master);
    // The master serves once it has announced itself to host 0.
    const bool announced =
        dok::test::waitFor([&] { return hosts.numConfigured.load() >= 1 || !alive(pid); }, std::chrono::seconds(120));
    if (!announced || !alive(pid))
        return fail("the master never announced itself to host 0", &log);

    bool ok = joinStorm(hosts, answers, n, o, pid, log, record, dir, pinger, r);
    if (ok) {
        cluster.inHost(kSimNs, [&] {
            setenv("QAL_ENVDIR", (dir + "/etc").c_str(), 1);
            dok::commInit_();
            int available = 0;
            if (initenv_(nullptr, nullptr) < 0 ||
                !dok::test::waitFor(
                    [&] { return loadQuery(hostName(0), &r->listed, &available) >= 0 && r->listed == n + 2; },
                    std::chrono::seconds(120)))
                ok = fail("the load query after the storm failed", &log);
        });
    }
    r->ok = masterSurvived(pid, log) && ok && r->listed == n + 2;
    if (ok && !r->ok)
        fprintf(stderr, "load driver: the master lists %d hosts, not %d\n", r->listed, n + 2);
    // A profiler writes its report when the master ends cleanly.
    if (wrap != nullptr && alive(pid))
        stopMaster(*master, pid, log);
    return r->ok;
}

}  // namespace

int dok::bench::runJoinMode(int argc, char** argv) {
    JoinOptions o = parseJoinOptions(argc, argv);
    std::vector<JoinResult> results =
        eachSize<JoinResult>(o.sizes, [&](int n, JoinResult* r) { return runJoinSize(n, o, r); });
    if (results.empty())
        return 1;

    printf("join storm, records in the %s, requests %s, asked again after %d ms without an answer\n",
           o.clusterFile ? "cluster file" : "host cache",
           o.rate > 0 ? ("at " + std::to_string(o.rate) + "/s").c_str() : "all at once", o.retryMs);
    printf("%6s %5s %8s %8s %8s %7s %9s %9s %9s %9s %9s %9s %10s %10s %7s %8s\n", "hosts", "load", "admitted",
           "static", "requests", "kernel", "joins/s<", "joins/s>", "ping med", "ping p99", "ping max", "unanswd",
           "file B/join", "disk B/join", "fsyncs", "rewrites");
    bool allOk = true;
    for (const JoinResult& r : results) {
        if (!r.ok) {
            printf("%6d failed\n", r.n);
            allOk = false;
            continue;
        }
        char fsyncs[32] = "-";
        if (r.fsyncs >= 0)
            snprintf(fsyncs, sizeof fsyncs, "%.2f", r.fsyncs);
        char rewrites[32] = "-";
        if (o.clusterFile)
            snprintf(rewrites, sizeof rewrites, "%.2f", r.rewrites);
        printf("%6d %5.1f %7.2fs %7.2fs %8ld %7ld %9.0f %9.0f %7.2fms %7.2fms %7.2fms %4ld/%-4ld %10.0f %10.0f %7s "
               "%8s\n",
               r.n, r.load, r.admitted, r.configured, r.requests, r.kernelLost, r.firstTenthRate, r.lastTenthRate,
               r.pingMedian, r.pingP99, r.pingMax, r.pingsLost, r.pings, r.fileBytes, r.storageBytes, fsyncs,
               rewrites);
        if (r.refused > 0)
            printf("%6d hosts refused\n", (int)r.refused);
    }
    printf("(admitted: first request to last admission; static: to the last host's static information; joins/s<, "
           "joins/s>: over the first and the last tenth of the admissions; load: 1-minute load average before)\n");
    return allOk ? 0 : 1;
}

// ---- The live mode ----------------------------------------------------------
//
//   dok_load_driver --live N1,N2,... [--creates C] [--thread y|n|both]
//                   [--exchange E] [--port P]
//
// One master of N simulated hosts whose cluster file lists them, with
// QAL_LIVE_CONFDIR set (the live copy written inline, or by the update thread
// with QAL_LIVE_CONF_THREAD=Y): once every host is available, C hosts of the
// hosts file are created one after the other with "dokadmin livehost" run in
// the master's namespace (the request is accepted only from the master host).
// For each create it takes the tool's wall time (process start included; a
// refused request, "already exists", run just before gives the same cost
// without the create), a ping every 10 ms from host 0 while the tool runs,
// full-cluster load queries over TCP from host 0 meanwhile, the time until a
// load query lists the new host and the time until the live copy on disk
// holds its row.
namespace {

struct LiveOptions {
    std::vector<int> sizes = {1000, 10000};
    int creates = 10;
    std::vector<bool> threads = {false, true};
    HostsOptions hosts;  // the exchange interval and the port
};

LiveOptions parseLiveOptions(int argc, char** argv) {
    LiveOptions o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* v = argv[i + 1];
        if (key == "--live") {
            o.sizes = sizesOf(v);
        } else if (key == "--creates") {
            o.creates = std::max(1, std::min(200, atoi(v)));
        } else if (key == "--thread" && (strcmp(v, "y") == 0 || strcmp(v, "n") == 0 || strcmp(v, "both") == 0)) {
            o.threads = strcmp(v, "both") == 0 ? std::vector<bool>{false, true} : std::vector<bool>{v[0] == 'y'};
        } else if (!hostsOption(key, v, o.hosts)) {
            fprintf(stderr,
                    "usage: %s --live N1,N2,... [--creates C] [--thread y|n|both] [--exchange E] [--port P]\n",
                    argv[0]);
            exit(2);
        }
    }
    return o;
}

// A distribution's median and maximum, in milliseconds.
struct Spread {
    double median = 0;
    double max = 0;
    long count = 0;
};

Spread spreadOf(std::vector<double> v) {
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.max = v.back();
    s.count = (long)v.size();
    return s;
}

// The figures of one size and write mode, passed from its child as bytes.
struct LiveResult {
    int n = 0;
    bool ok = false;
    bool thread = false;
    double load = 0;  // the 1-minute load average at the start
    Spread tool = {};     // dokadmin livehost, creating
    Spread refused = {};  // dokadmin livehost of a host that exists
    Spread ping = {};     // pings sent while a create ran
    long pingsLost = 0;
    Spread query = {};    // load queries started while a create ran
    Spread listed = {};   // tool start to the end of the first query listing the host
    Spread written = {};  // tool start to the row seen in the live copy
};

// Full-cluster load queries from host 0 in a loop, each with its start, until
// stopped.
struct Querier {
    struct Query {
        Clock::time_point start;
        Clock::time_point end;
        double ms;
        int listed;
    };
    std::mutex m;
    std::vector<Query> done;
    std::atomic<bool> stop{false};
    void run() {
        while (!stop) {
            int listed = 0, available = 0;
            const auto start = Clock::now();
            const double ms = loadQuery(hostName(0), &listed, &available);
            std::lock_guard<std::mutex> lk(m);
            done.push_back({start, Clock::now(), ms, ms >= 0 ? listed : -1});
        }
    }
};

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// One size in one write mode, in this process.
bool runLiveSize(int n, bool thread, const LiveOptions& o, LiveResult* r) {
    r->n = n;
    r->thread = thread;
    r->load = dok::bench::loadAverage();
    NetnsCluster cluster;
    std::string why;
    if (!makeNamespaces(cluster, n + o.creates, &why))
        return fail(why.c_str());
    const std::string dir = cluster.dirOf(kMaster);
    const std::string live = dir + "/live";
    const std::string copy = live + "/qal.cluster." + kClusterName;
    ConfExtras extras;
    extras.listed = n;
    extras.env = "QAL_LIVE_CONFDIR=" + live + "\nQAL_LIVE_CONF_THREAD=" + (thread ? "Y" : "N") + "\n";
    writeConfiguration(dir, n + o.creates, o.hosts.port, o.hosts.exchange, extras);
    std::filesystem::create_directories(live);

    Hosts hosts;
    if (!hosts.setUp(n + o.creates, o.hosts.port, o.hosts.exchange))
        return fail("no DOK_CONF_INFO message was built");
    Pinger pinger;
    if (!bindHostsAndPinger(cluster, hosts, pinger))
        return fail("the hosts' sockets could not be bound");
    HostsLife life(hosts);

    MasterLog log;
    dok::test::ProgramRun* master = startMaster(cluster, dir, &log, &why);
    if (master == nullptr)
        return fail(why.c_str());
    const pid_t pid = master->pid();
    const std::string dokadmin = std::string(DOK_BUILD_DIR) + "/tools/dokadmin";
    const std::vector<std::string> env = {"QAL_ENVDIR=" + dir + "/etc"};
    auto runTool = [&](const std::string& name, std::string* out) {
        auto t = cluster.runOn(kMaster, dokadmin, {"livehost", name}, env);
        const int status = t->waitExit();
        *out = t->out() + t->err();
        return status;
    };

    bool ok = true;
    cluster.inHost(kSimNs, [&] {
        setenv("QAL_ENVDIR", (dir + "/etc").c_str(), 1);
        dok::commInit_();
        if (initenv_(nullptr, nullptr) < 0) {
            ok = fail("the client cannot read the configuration", &log);
            return;
        }
        int listed = 0, available = 0;
        const auto warmStart = Clock::now();
        if (!dok::test::waitFor(
                [&] { return !alive(pid) || (loadQuery(hostName(0), &listed, &available) >= 0 && available == n + 1); },
                std::chrono::seconds(600)) ||
            !alive(pid)) {
            ok = fail("not every host became available", &log);
            return;
        }
        fprintf(stderr, "%d hosts available after %.1f s (%s)\n", n,
                std::chrono::duration<double>(Clock::now() - warmStart).count(), thread ? "thread" : "inline");
        std::vector<double> tool, refused, pings, queries, listedAfter, writtenAfter;
        for (int j = 0; j < o.creates && ok; j++) {
            const std::string name = hostName(n + j);
            std::string out;
            auto t0 = Clock::now();
            if (runTool(hostName(0), &out) == 0 || out.find("already exists") == std::string::npos) {
                ok = fail(("a request for an existing host was not refused: " + out).c_str(), &log);
                return;
            }
            refused.push_back(msBetween(t0, Clock::now()));

            Querier querier;
            pinger.rtts.clear();
            pinger.lost = 0;
            pinger.stop = false;
            std::thread querying([&] { querier.run(); });
            std::thread pinging([&] { pinger.run(); });
            t0 = Clock::now();
            const int status = runTool(name, &out);
            const auto t1 = Clock::now();
            pinger.stop = true;
            pinging.join();
            tool.push_back(msBetween(t0, t1));
            if (status != 0) {
                querier.stop = true;
                querying.join();
                ok = fail(("dokadmin livehost " + name + ": " + out).c_str(), &log);
                return;
            }
            pings.insert(pings.end(), pinger.rtts.begin(), pinger.rtts.end());
            r->pingsLost += pinger.lost;
            // The new host listed by a load query, and its row in the live copy.
            const int expect = n + 2 + j;
            bool seen = false;
            dok::test::waitFor(
                [&] {
                    std::lock_guard<std::mutex> lk(querier.m);
                    for (const Querier::Query& q : querier.done)
                        if (q.listed >= expect) {
                            listedAfter.push_back(msBetween(t0, q.end));
                            return seen = true;
                        }
                    return false;
                },
                std::chrono::seconds(30));
            querier.stop = true;
            querying.join();
            for (const Querier::Query& q : querier.done)
                if (q.start >= t0 && q.start <= t1 && q.ms >= 0)
                    queries.push_back(q.ms);
            if (!seen) {
                ok = fail(("no load query lists " + name).c_str(), &log);
                return;
            }
            if (!dok::test::waitFor([&] { return dok::test::readFile(copy).find("\n" + name) != std::string::npos; },
                                    std::chrono::seconds(30))) {
                ok = fail(("the live copy never holds " + name).c_str(), &log);
                return;
            }
            writtenAfter.push_back(msBetween(t0, Clock::now()));
        }
        r->tool = spreadOf(tool);
        r->refused = spreadOf(refused);
        r->ping = spreadOf(pings);
        r->query = spreadOf(queries);
        r->listed = spreadOf(listedAfter);
        r->written = spreadOf(writtenAfter);
        r->ok = true;
    });
    return masterSurvived(pid, log) && ok;
}

}  // namespace

int dok::bench::runLiveMode(int argc, char** argv) {
    LiveOptions o = parseLiveOptions(argc, argv);
    std::vector<LiveResult> results;
    for (bool thread : o.threads) {
        std::vector<LiveResult> some = eachSize<LiveResult>(
            o.sizes, [&](int n, LiveResult* r) { return runLiveSize(n, thread, o, r); });
        if (some.empty())
            return 1;
        results.insert(results.end(), some.begin(), some.end());
    }
    printf("live creates, %d per size: dokadmin livehost on the master host (ms; med/max)\n", o.creates);
    printf("%6s %6s %5s %17s %17s %17s %6s %17s %17s %17s\n", "hosts", "write", "load", "tool", "refused tool",
           "ping meanwhile", "lost", "query meanwhile", "listed after", "written after");
    bool allOk = true;
    for (const LiveResult& r : results) {
        if (!r.ok) {
            printf("%6d %6s failed\n", r.n, r.thread ? "thread" : "inline");
            allOk = false;
            continue;
        }
        auto cell = [](const Spread& s) {
            char text[40];
            snprintf(text, sizeof text, "%.1f/%.1f (%ld)", s.median, s.max, s.count);
            return std::string(text);
        };
        printf("%6d %6s %5.1f %17s %17s %17s %6ld %17s %17s %17s\n", r.n, r.thread ? "thread" : "inline", r.load,
               cell(r.tool).c_str(), cell(r.refused).c_str(), cell(r.ping).c_str(), r.pingsLost,
               cell(r.query).c_str(), cell(r.listed).c_str(), cell(r.written).c_str());
    }
    printf("(tool: wall time of the dokadmin run, process start included; refused tool: the same for a host that "
           "exists; meanwhile: while the create's tool ran; (n): samples; load: 1-minute load average before)\n");
    return allOk ? 0 : 1;
}
