// dok_node: the daemon's parts that exist, assembled into one host of a test
// cluster, until the dok executable has its main loop, its cluster-file walk
// and its announcement cycle. It reads the environment file, the master list,
// the shared file and the cluster file's Parameters and Host sections with
// the daemon's own readers, sets up the requirement evaluators, serves its
// UDP port with the daemon's dispatch (election, static information, master
// information, load updates, load queries, ping...), takes the
// master role like the first candidate does at start-up, as master
// announces itself to every host once a sample interval (with the
// slave-configuration block to a host outside the master list), and samples its
// load once a sample interval, sending it to the master at each exchange.
//
// Usage: dok_node <environment directory>. It logs to dok.log.<host> there.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "base/daemon_util.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/params.h"
#include "base/seams.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_rpc.h"
#include "comm/channel/channel_sock.h"
#include "comm/client/comm_init.h"
#include "comm/client/master_list.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/announce_msg.h"
#include "comm/wire/header.h"
#include "conf/env_file.h"
#include "daemon/core/config_step.h"
#include "daemon/core/daemon_sockets.h"
#include "daemon/core/dok_params.h"
#include "daemon/core/startup_values.h"
#include "daemon/core/udp_dispatch.h"
#include "daemon/load/load_cycle.h"
#include "daemon/master/announce.h"
#include "daemon/master/election.h"
#include "daemon/master/master_role.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_section.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/post_read.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/shared_file.h"
#include "resreq/name_tables.h"
#include "resreq/tcl_eval.h"

namespace {

// The first candidate takes the master role this long after it starts.
constexpr int kTakeOverDelayMs = 6000;

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "dok_node: %s\n", what);
    kx_syslog(LOG_ERR, "dok_node: %s", what);
    exit(1);
}

long long nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The Parameters and Host sections of the local cluster's cluster file.
void readClusterFile(clusterNode* cluster) {
    std::string path = std::string(dokParams[DP_QAL_CONFDIR].value) + "/qal.cluster." + cluster->name;
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr)
        fail("no cluster file");
    int lineNum = 0;
    for (char* line; (line = getNextLineC_(fp, &lineNum, 1)) != nullptr;) {
        while (*line == ' ' || *line == '\t')
            line++;
        if (strncasecmp(line, "Begin", 5) != 0)
            continue;
        char* section = line + 5;
        while (*section == ' ' || *section == '\t')
            section++;
        int rc = 0;
        if (strncasecmp(section, "Parameters", 10) == 0)
            rc = doclparams(fp, path.c_str(), &lineNum);
        else if (strncasecmp(section, "Host", 4) == 0)
            rc = dohosts(fp, cluster, path.c_str(), &lineNum);
        if (rc < 0)
            fail("a section of the cluster file was refused");
    }
    fclose(fp);
}

// What the sampling of the static information would find.
void describeThisHost(hostNode* self) {
    statInfo& info = self->statInfo;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    info.maxCpus = cpus > 0 ? (int)cpus : 1;
    info.maxMem = 4096;
    info.maxSwap = 1024;
    info.maxTmp = 1000;
    info.nDisks = 1;
    info.factor = 1.0f;
    snprintf(info.hostType, sizeof info.hostType, "LINUX64");
    snprintf(info.hostArch, sizeof info.hostArch, "a1");
    info.pct0 = info.maxCpus;
    info.pct1 = info.maxCpus;
    info.pct2 = 1;
    info.pct3 = 1;
    info.portno = dok_tcp_port;
    self->infoValid = 1;
}

// A host outside the master list takes only announcements that carry its
// slave-configuration block (its host number).
struct AnnBody {
    masterReg reg;
    hostNode* host;
};
bool_t xdrAnnBody(XDR* xdrs, AnnBody* b, NUVHeader* hdr) {
    return xdr_masterReg(xdrs, &b->reg, hdr) &&
           (!(b->reg.flags & ANN_SLAVE_CONF) || addSDokConfInXdr(b->host, 0, xdrs, hdr) == 0) &&
           xdr_masterRegExt(xdrs, &b->reg, hdr);
}

// One round of announcements to every other server: SEND_CONF to a host
// whose static information the master lacks.
void announceToAll(unsigned seqNo, const std::string& stamp) {
    clusterNode* cluster = myClusterPtr;
    for (hostNode* h = cluster->servers; h != nullptr; h = h->next) {
        if (h == myHostPtr)
            continue;
        AnnBody body;
        memset(&body, 0, sizeof body);
        snprintf(body.reg.clusterName, sizeof body.reg.clusterName, "%s", cluster->name);
        snprintf(body.reg.masterName, sizeof body.reg.masterName, "%s", myHostPtr->name);
        body.reg.flags = (h->infoValid ? 0 : SEND_CONF) | (h->hostNo >= numMasterCandidates ? ANN_SLAVE_CONF : 0);
        body.host = h;
        body.reg.seqNo = seqNo;
        body.reg.checkSum = cluster->checkSum;
        body.reg.portno = myHostPtr->statInfo.portno;
        std::string text = stamp;
        body.reg.lastConfUpdate = text.data();
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        hdr.opCode = DOK_MASTER_ANN;
        char buf[1024];
        XDR xdrs;
        xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
        bool ok = xdr_encodeMsg_NUV(&xdrs, &body, &hdr, (xdrproc_t)xdrAnnBody, 0, nullptr);
        int len = (int)xdr_getpos(&xdrs);
        xdr_destroy(&xdrs);
        struct sockaddr_storage to;
        if (!ok || !getHostNodeIPAddr(h, &to))
            continue;
        sockaddr_setport(&to, dok_conf_port);
        if (chanSendDgramExt_(dokSock, buf, len, &to) < 0)
            kx_syslog(LOG_ERR, "dok_node: announcement to %s failed, %m.", h->name);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        fail("usage: dok_node <environment directory>");
    const char* dir = argv[1];
    setenv("QAL_ENVDIR", dir, 1);
    saveDaemonDir_(argv[0]);
    dok::commInit_();
    if (initenv_(dokParams, dir) < 0)
        fail("the environment file cannot be read");
    logclass = LC_TRACE;
    _kx_openlog("dok", dir, 0, "LOG_DEBUG2");
    kx_syslog(LOG_INFO, "Dok starting...");

    if (initMasterList_() != 0)
        fail("no master list");
    isMasterCandidate = getIsMasterCandidate_();
    numMasterCandidates = getNumMasterCandidates_();

    initLiStruct();
    initResTable();
    if (readShared() < 0)
        fail("the shared file was refused");
    reCheckRes();
    if (targetClusterList == nullptr)
        fail("no cluster");
    myClusterPtr = targetClusterList;
    readClusterFile(myClusterPtr);
    if (adjHostListOrder() < 0)
        fail("the server list cannot be ordered");
    const char* me = kx_getmyhostname2();
    myHostPtr = me != nullptr ? findHostbyHash(myClusterPtr, me) : nullptr;
    if (myHostPtr == nullptr)
        fail("this host is not in the cluster");
    myHostPtr->inactivityCount = 0;
    // This host is up: its own node is available from the start.
    myHostPtr->status[0] &= ~HOST_STAT_UNAVAIL;
    // The requirement evaluators the decision queries judge hosts with, and
    // the receiver of the hosts' load updates, as the configuration step
    // sets them up.
    tclKxInfo* tclInfo = getTclKxInfo();
    if (tclInfo == nullptr || initTcl(tclInfo) < 0 || initParse(&allInfo) < 0)
        fail("the requirement evaluators cannot be set up");
    loadVectorReceiverHook = dok::describeLoadReceiver;

    const char* portText = dokParams[DP_QAL_DOK_PORT].value;
    int port = portText != nullptr ? atoi(portText) : 0;
    if (port <= 0)
        fail("no QAL_DOK_PORT");
    dok_port = dok_conf_port = dok_tcp_port = htons((uint16_t)port);
    describeThisHost(myHostPtr);
    if (chanInit_() < 0)
        fail("no channel table");
    dokSock = chanServSocketExt_(SOCK_DGRAM, port, 0, CHAN_OPT_REUSEADDR);
    if (dokSock < 0)
        fail("the daemon port cannot be bound");
    dokConfReady = 1;
    int kernelPerm = 0;
    initReadLoad(0, &kernelPerm);
    kx_syslog(LOG_INFO, "dok_node: %s serves port %d, host number %d", myHostPtr->name, port, myHostPtr->hostNo);

    const long long start = nowMs();
    const long long takeOverAt = isMasterCandidate && myHostPtr->hostNo == 0 ? start + kTakeOverDelayMs : -1;
    const std::string stamp = std::to_string(time(nullptr)) + ".0";
    long long nextAnnounce = 0;
    long long nextSample = start;
    unsigned seqNo = 0;
    std::vector<char> buf((size_t)maxBufferSize);
    for (;;) {
        struct pollfd p = {chanSock_(dokSock), POLLIN, 0};
        if (poll(&p, 1, 50) == 1) {
            struct sockaddr_storage from;
            int n = chanRcvDgramExt_(dokSock, buf.data(), (int)buf.size(), &from, -1);
            if (n >= 0)
                dok::dispatchUdpRequest(buf.data(), n, &from);
        }
        long long now = nowMs();
        if (takeOverAt >= 0 && now >= takeOverAt && !masterMe && !myClusterPtr->masterKnown) {
            initNewMaster(1);
            nextAnnounce = now;
        }
        if (now >= nextSample) {
            readLoad(kernelPerm);
            nextSample = now + (long long)(sampleIntvl * 1000.0f);
        }
        if (masterMe && now >= nextAnnounce) {
            announceToAll(++seqNo, stamp);
            nextAnnounce = now + (long long)(sampleIntvl * 1000.0f);
        }
    }
}
