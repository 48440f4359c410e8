// The master candidate's configuration step, its evaluator record and the
// lock state it restores.
#include "daemon/core/config_step.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/time/timing_line.h"
#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "daemon/model/authorise.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/round_sends.h"
#include "daemon/runtime/udp_listener.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/master/rvmod.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/core/tcp_dispatch.h"
#include "daemon/load/idle_time.h"
#include "daemon/load/load_cycle.h"
#include "comm/wire/load_vector.h"
#include "daemon/load/ncpus.h"
#include "daemon/master/shared_resources.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_file.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/local_cluster.h"
#include "daemon/model/post_read.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/shared_file.h"
#include "daemon/load/type_model.h"
#include "daemon/model/yv_network.h"
#include "resreq/name_tables.h"
#include "resreq/strict/evaluator.h"
#include "resreq/tcl_eval.h"

namespace {

const char kInitAndConfig[] = "initAndConfig";

// A trace line naming the step about to run, so that a run under LC_TRACE
// shows the steps in their order.
void step(int number, const char* name) {
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: step %d: %s", kInitAndConfig, number, name);
}

void requireZeroOrMore(int result, const char* failedStep) {
    if (result < 0)
        dok_Exit(failedStep);
}

}  // namespace

// The hosts of the configuration read are the senders the UDP queues serve
// first from now on; those found among the hosts later join them as their
// datagrams are served. What they sent before, while every sender was a
// stranger (the socket is read from step 6 on), joins their turns too.
void dok::noteClusterSenders(void) {
    dok::forgetKnownSenders();
    if (myClusterPtr == nullptr)
        return;
    for (const hostNode* list : {myClusterPtr->servers, myClusterPtr->clients})
        for (const hostNode* h = list; h != nullptr; h = h->next)
            for (int i = 0; i < h->numAddrs; i++)
                dok::noteKnownSender(&h->addrs[i]);
    dok::requeueKnownSenders();
}

void dok::readClusterModel(int checkMode) {
    step(2, "initLiStruct");
    initLiStruct();
    step(3, "readShared");
    requireZeroOrMore(readShared(), kInitAndConfig);
    int networks = 0;
    if (dokParams[DP_QAL_YV_NETWORK_NUM].value != nullptr &&
        dok::parseNumber(dokParams[DP_QAL_YV_NETWORK_NUM].value, networks) && networks > 0) {
        step(4, "initallInfo4YVNetwork");
        initallInfo4YVNetwork();
    }
    step(5, "reCheckRes, setMyClusterName");
    reCheckRes();
    setMyClusterName();
    if (getenv("RECONFIG_CHECK") == nullptr) {
        step(6, "initSock");
        requireZeroOrMore(initSock(checkMode), "initSock");
    }
    step(7, "readCluster");
    {
        dok::TimingLine timing("readCluster");
        requireZeroOrMore(readCluster(checkMode), "readCluster");
    }
    // Sized once the hosts are known: a master takes a burst of load updates
    // from each, and sends each a round of its own.
    dok::sizeDaemonRcvBuf(numHostNodes);
    dok::sizeDaemonSndBuf(numHostNodes);
    dok::sizeUdpQueue(numHostNodes);
    dok::noteClusterSenders();
    dok::sizeRoundQueue(numHostNodes);
    step(8, "isGridBroker");
    if (isGridBroker())
        setRmtClusterEquiv();
    step(9, "reCheckClass");
    requireZeroOrMore(reCheckClass(), "readCluster");
}

namespace {

void prepareEvaluators() {
    step(10, "getTclKxInfo, initTcl, initNewParser, initParse");
    tclKxInfo* info = getTclKxInfo();
    if (info == nullptr)
        dok_Exit("getTclKxInfo");
    requireZeroOrMore(initTcl(info), "initTcl");
    if (usingNewParser)
        requireZeroOrMore(initNewParser(info), "initNewParser");
    requireZeroOrMore(initParse(&allInfo), "initParse");
}

void prepareSampling(int checkMode, int* kernelPermPlace) {
    step(11, "initReadLoad, initTypeModel");
    initReadLoad(checkMode, kernelPermPlace);
    initTypeModel(myHostPtr);
    if (!checkMode) {
        step(12, "initConfInfo, satIndex, loadIndex");
        initConfInfo();
        satIndex();
        loadIndex();
    }
}

}  // namespace

int dok::restoreLockState(const char* text, struct dokLock* lock, int status) {
    if (text == nullptr || *text == '\0') {
        lock->op = 0;
        lock->time = 0;
        return status & ~HOST_STAT_LOCKED;
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG2, "%s: QAL_DOK_LOCK=<%s>", kInitAndConfig, text);
    int flags = 0;
    long until = 0;
    if (sscanf(text, "%d %ld", &flags, &until) < 1 || flags <= 0)
        return status;
    lock->op = flags;
    lock->time = (time_t)until;
    if (flags & 1)
        status |= HOST_STAT_LOCKED;
    if (flags & 2)
        status |= HOST_STAT_LOCKED_MASTER;
    return status;
}

tclKxInfo* getTclKxInfo(void) {
    static tclKxInfo* info = nullptr;
    if (info == nullptr)
        info = static_cast<tclKxInfo*>(calloc(1, sizeof(tclKxInfo)));
    char** names = static_cast<char**>(calloc(allInfo.numIndx > 0 ? allInfo.numIndx : 1, sizeof(char*)));
    if (info == nullptr || names == nullptr) {
        free(names);
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "getTclKxInfo", "malloc");
        return nullptr;
    }
    // After reCheckRes the load indices are the first rows of the table.
    for (int i = 0; i < allInfo.numIndx && i < allInfo.nRes; i++)
        names[i] = allInfo.resItems[i].name;
    free(info->indexNames);
    info->indexNames = names;
    info->numIndx = allInfo.numIndx;
    info->nRes = shortInfo.nRes;
    info->resName = shortInfo.resName;
    info->stringResBitMaps = shortInfo.stringResBitMaps;
    info->numericResBitMaps = shortInfo.numericResBitMaps;
    return info;
}

void initAndConfig(int checkMode, int* kernelPermPlace) {
    DOK_DEBUG_LOG(LC_TRACE | LC_HANG, LOG_DEBUG, "%s: Entering this routine...; checkMode=%d", kInitAndConfig,
                  checkMode);
    step(1, "targetClusterList");
    // Start-up has not built a cluster yet: the shared file's are the first.
    dok::beginClusterList();
    dok::readClusterModel(checkMode);
    prepareEvaluators();
    prepareSampling(checkMode, kernelPermPlace);
    step(13, "chanInit_");
    requireZeroOrMore(chanInit_(), "chanInit_");
    step(14, "clusterMap, clientMap");
    memset(clusterMap, 0, sizeof clusterMap);
    memset(clientMap, 0, sizeof clientMap);
    step(15, "QAL_DOK_LOCK");
    // Without a local host node (no cluster file read) only dokLock changes.
    int* status = myHostPtr != nullptr ? myHostPtr->status : nullptr;
    int restored = dok::restoreLockState(getenv("QAL_DOK_LOCK"), &dokLock, status != nullptr ? status[0] : 0);
    if (status != nullptr)
        status[0] = restored;
    step(16, "getLastActiveTime, rvmod_init");
    getLastActiveTime();
    rvmod_init();
    // Load vectors are judged by this configuration from now on.
    loadVectorReceiverHook = dok::describeLoadReceiver;
    dok::handAdminsToAuth();
    dok::setConfReady(true);
}

void dok::describeLoadReceiver(loadVectorReceiver* receiver) {
    receiver->numIndx = allInfo.numIndx;
    receiver->numUsrIndx = allInfo.numUsrIndx;
    receiver->checkSum = myClusterPtr != nullptr ? myClusterPtr->checkSum : 0;
    receiver->quietChecksum = dokParams[DP_QAL_DOK_IGNORE_CHECKSUM].value != nullptr;
    receiver->ignoreChecksum = dokParams[DP_NUV_DOK_IGNORE_CHECKSUM].value != nullptr;
}
