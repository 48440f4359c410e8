// The processor counts in use, their periodic check and the CPU count of a
// host.
#include "daemon/load/ncpus.h"

#include <climits>
#include <cstdlib>
#include <strings.h>

#include "base/log.h"
#include "base/log_mask.h"
#include "base/toolkit.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/announce_msg.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/cpu_detect.h"
#include "daemon/load/load_common.h"
#include "daemon/load/load_cycle.h"
#include "daemon/load/topology_tree.h"
#include "daemon/load/static_info.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"

// Keeps the processor, core and thread counts in use and works out the CPU count of a host.
// initConfInfo fills in this host's static information; checkNcpus detects afresh, and when a
// count or the topology differs it takes the new ones over and sends the static information to the
// master, or notes that this is still to be done. dok::ncpusOf answers for a given host from its
// own facts, by the mode that modeOf picks. The globals and the state are changed without a lock.
int ncpus = 1;
int ecpus = 1;
int eCores = 1;
int eThreads = 1;

namespace {

struct NcpusState {
    // The master has not yet had the static information of the counts in
    // use; set at first, so the first check always takes the counts.
    bool resend = true;
    bool totalsTaken = false;
};

NcpusState state;

// The environment overrides of the detected counts, logged under the
// caller's name.
void applyOverrides(const char* fn, int* procs, int* cores, int* threads) {
    const struct {
        const char* name;
        const char* format;
        int* count;
    } overrides[] = {
        {"QAL_NCPUS", "%s: Setting QAL_NCPUS=%d", procs},
        {"QAL_NCORES_PER_PROC", "%s: Setting QAL_NCORES_PER_PROC=%d", cores},
        {"QAL_NTHREADS_PER_CORE", "%s: Setting QAL_NTHREADS_PER_CORE=%d", threads},
    };
    for (const auto& o : overrides) {
        const char* text = getenv(o.name);
        if (text == nullptr)
            continue;
        int value = 0;
        // The number is stored even when it is below 1, and the callers differ in what follows:
        // with QAL_NCPUS=0, detect_pcts raises the count to 1 while checkNcpus gives up its check.
        dok::parseLeadingNumber(text, value);
        *o.count = value;
        kx_syslog(LOG_DEBUG, o.format, fn, value);
    }
}

// The floor of 1 under each count.
void floorCounts(const char* fn, int* procs, int* cores, int* threads) {
    const struct {
        const char* format;
        int* count;
    } floors[] = {
        {"%s: Invalid num of processors %d. Default to 1", procs},
        {"%s: Invalid num of cores %d. Default to 1", cores},
        {"%s: Invalid num of threads %d. Default to 1", threads},
    };
    for (const auto& f : floors) {
        if (*f.count >= 1)
            continue;
        kx_syslog(LOG_WARNING, f.format, fn, *f.count);
        *f.count = 1;
    }
}

void detectInto(statInfo* info) {
    int procs = 1, cores = 1, threads = 1;
    detect_pcts(&procs, &cores, &threads);
    info->maxCpus = procs;
    info->pct2 = cores;
    info->pct3 = threads;
}

// Sends the static information to the known master, or keeps it to send at
// a later check.
void sendToMaster(const char* fn) {
    if (myClusterPtr == nullptr || !myClusterPtr->masterKnown || myClusterPtr->masterPtr == nullptr) {
        // The flag makes the next checkNcpus act as if the counts had changed, which brings it
        // back here even when nothing differs.
        state.resend = true;
        return;
    }
    struct sockaddr_storage to = {};
    if (getHostNodeIPAddr(myClusterPtr->masterPtr, &to) == 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fn, "getHostNodeIPAddr");
        state.resend = true;
        return;
    }
    sockaddr_setport(&to, dok_port);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: sndConfInfo()", fn);
    sndConfInfo(&to, 2);
    state.resend = false;
}

// The new counts and tree take the place of those in use.
void takeChange(int procs, xtree* fresh) {
    initReadLoad(2, &kernelPerm);
    dok::setLocalMaxCpus(procs);
    ecpus = ncpus = procs;
    eCores = newTotalCores;
    eThreads = newTotalThreads;
    if (myHostPtr != nullptr)
        detectInto(&myHostPtr->statInfo);
    // topHost gets its own copy because checkNcpus destroys fresh afterwards. The old tree is gone
    // at this point, so the local host must be handed the new pointer.
    xtree_destroy(topHost);
    topHost = xtree_duplicate(fresh);
    dok::setLocalHostTopology(topHost);
    setMemAttr(topHost, getMaxMem4Top());
}

bool hasDefiningResource(const dok::HostCpuFacts& host, const char* name) {
    int position = validResource(name);
    // Position 0 is treated like a name that was not found.
    if (position < 1 || host.resBitMaps == nullptr)
        return false;
    // One bit per resource, 32 to a word: position 37 is bit 5 of word 1.
    return (host.resBitMaps[position / 32] >> (position % 32) & 1) != 0;
}

enum class NcpusMode { Procs, Cores, Threads };

// Later tests override earlier ones: cores by default, then the parameter, then the host's own
// resources, of which threads beats cores and cores beats procs. A parameter of "procs" on a host
// with define_ncpus_threads gives Threads. An unknown word in the parameter changes nothing.
NcpusMode modeOf(const dok::HostCpuFacts& host) {
    NcpusMode mode = NcpusMode::Cores;
    if (dok::paramIsYes(dokParams[DP_QAL_ENABLE_DUALCORE].value))
        mode = NcpusMode::Cores;
    const char* defined = dokParams[DP_NUV_DEFINE_NCPUS].value;
    if (defined != nullptr) {
        if (strcasecmp(defined, "procs") == 0)
            mode = NcpusMode::Procs;
        else if (strcasecmp(defined, "cores") == 0)
            mode = NcpusMode::Cores;
        else if (strcasecmp(defined, "threads") == 0)
            mode = NcpusMode::Threads;
    }
    if (hasDefiningResource(host, "define_ncpus_procs"))
        mode = NcpusMode::Procs;
    if (hasDefiningResource(host, "define_ncpus_cores"))
        mode = NcpusMode::Cores;
    if (hasDefiningResource(host, "define_ncpus_threads"))
        mode = NcpusMode::Threads;
    return mode;
}

}  // namespace

// The order matters: detection first, then the environment, then the floor, so that an override
// below 1 is caught too and the caller gets at least 1 in each count.
void detect_pcts(int* procs, int* cores, int* threads) {
    *procs = *cores = *threads = 1;
    getPcts(procs, cores, threads);
    applyOverrides("detect_pcts()", procs, cores, threads);
    floorCounts("detect_pcts()", procs, cores, threads);
}

void initConfInfo(void) {
    const char* fn = "initConfInfo()";
    statInfo scratch = {};
    // Without a node of its own the daemon still detects, into a scratch record, so that ncpus is
    // set; the port and host number are then left out.
    statInfo* info = myHostPtr != nullptr ? &myHostPtr->statInfo : &scratch;
    detectInto(info);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Host has <%d> physical processors.", fn, info->maxCpus);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Host has <%d> cores per processor.", fn, info->pct2);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Host has <%d> threads per core.", fn, info->pct3);
    ncpus = info->maxCpus;
    if (myHostPtr == nullptr)
        return;
    info->portno = dok_tcp_port;
    info->hostNo = myHostPtr->hostNo;
    dok::markLocalInfoOwn();
}

int checkNcpus(void) {
    const char* fn = "checkNcpus";
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: entering ...", fn);
    // INT_MIN marks a processor count that was not obtained. If neither getPcts nor the
    // environment replaces it, the check ends below with the counts in use unchanged, where a
    // default of 1 would pass for a real change.
    int procs = INT_MIN, cores = 1, threads = 1;
    getPcts(&procs, &cores, &threads);
    applyOverrides(fn, &procs, &cores, &threads);
    if (procs <= 0) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: newNcpus %d: %m", fn, procs);
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: leaving ...", fn);
        return 0;
    }
    xtree* fresh = nullptr;
    initTop(&fresh);
    bool changed = procs != ecpus || state.resend || eCores != newTotalCores || eThreads != newTotalThreads ||
                   xtree_compare(fresh, topHost) != 0;
    if (changed) {
        takeChange(procs, fresh);
        sendToMaster(fn);
    }
    // Runs with or without a change, since takeChange keeps only a duplicate.
    xtree_destroy(fresh);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: leaving ...", fn);
    return 0;
}

void initNumofCoresThreads(void) {
    if (state.totalsTaken)
        return;
    // Set before the attempt, so the totals are tried once; if the tree cannot be counted, eCores
    // and eThreads keep their values.
    state.totalsTaken = true;
    int cores = 0, threads = 0;
    if (getTotalPCT(topHost, nullptr, &cores, &threads) == 0) {
        eCores = cores;
        eThreads = threads;
    }
}

int dok::ncpusOf(const HostCpuFacts& host) {
    if (host.info == nullptr)
        return 1;
    // Widened so that the product of two int counts is formed without int overflow before it is
    // clamped.
    long long P = host.info->maxCpus;
    long long C = host.info->pct2 > 0 ? host.info->pct2 : 1;
    long long T = host.info->pct3;
    int cores = 0, threads = 0;
    bool treeCounts = host.topology != nullptr && getTotalPCT(host.topology, nullptr, &cores, &threads) == 0;
    // With 2 processors, 8 cores each, 2 threads per core and no usable tree, the answers are 2,
    // 16 and 32. A tree that can be counted replaces the products for cores and threads, but not
    // the processor count. A thread count below 1 is left out of the product, giving 16.
    switch (modeOf(host)) {
    case NcpusMode::Procs:
        return static_cast<int>(P);
    case NcpusMode::Cores:
        // Counts from another host's report: held within the int range.
        return treeCounts ? cores : clampToInt(static_cast<double>(P * C));
    case NcpusMode::Threads:
    default:
        if (treeCounts)
            return threads;
        return clampToInt(static_cast<double>(T >= 1 ? P * C * T : P * C));
    }
}

int compute_ncpus(hostNode* host) {
    // Null facts make ncpusOf answer 1.
    if (host == nullptr)
        return dok::ncpusOf({nullptr, nullptr, nullptr});
    return dok::ncpusOf({&host->statInfo, host->topology, host->resBitMaps});
}

// The fresh state has resend set, so the next check takes the detected counts again; topHost is
// not touched.
void dok::resetNcpus(void) {
    ncpus = ecpus = eCores = eThreads = 1;
    state = NcpusState{};
}
