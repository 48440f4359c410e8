// A host outside the master list: start-up with the minimal cluster, the wait
// for the master's announcement, and the model completed from the master's
// minimal configuration (see slave_only.h).
#include "daemon/core/slave_only.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string>

#include "base/daemon_util.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/seams.h"
#include "base/str_util.h"
#include "base/time/clock.h"
#include "base/time/time_window.h"
#include "base/user_identity.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_rpc.h"
#include "comm/client/call_dok.h"
#include "comm/client/master_list.h"
#include "comm/names/host_attrib.h"
#include "comm/names/name_service.h"
#include "comm/wire/admin_msg.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "comm/wire/load_vector.h"
#include "daemon/runtime/config_handover.h"
#include "daemon/core/config_step.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/core/exec_user.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/core/host_announce.h"
#include "daemon/core/periodic.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/core/startup_settings.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/core/tcp_dispatch.h"
#include "daemon/core/main_loop.h"
#include "daemon/core/udp_dispatch.h"
#include "daemon/master/channel_maps.h"
#include "comm/channel/channel_io.h"
#include "daemon/load/host_model.h"
#include "daemon/load/idle_time.h"
#include "daemon/load/load_cycle.h"
#include "daemon/load/ncpus.h"
#include "daemon/load/topology_tree.h"
#include "daemon/master/conf_from_master.h"
#include "daemon/model/host_windows.h"
#include "daemon/membership/join.h"
#include "daemon/model/authorise.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_admins.h"
#include "daemon/model/cluster_file.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"
#include "daemon/load/type_model.h"
#include "resreq/name_tables.h"
#include "resreq/strict/evaluator.h"
#include "resreq/tcl_eval.h"

namespace {

const char kPreConf[] = "slaveOnlyPreConf";
const char kPostConf[] = "slaveOnlyPostConf";
const char kWait[] = "waitmasterann";
const char kWaitFn[] = "waitmasterann()";

constexpr int kMinimalClusterStatus = CLUST_FROM_SHARED | CLUST_ACTIVE | CLUST_IMPORT_WORK | CLUST_EXPORT_WORK;
// The cluster status the cluster-file reader gives the local cluster.
constexpr int kConfiguredClusterStatus = 0xc090001;
// Join attempts of the wait before it gives up.
constexpr int kMaxJoinTries = 20;
constexpr int kWaitBufferSize = 8192;
// The longest the wait sleeps while connections are open.
constexpr int kWaitConnectionCheckSecs = 5;

// The name of this host in the wait's messages, taken at the first call.
std::string& waitHostName() {
    static std::string name;
    return name;
}

// ---- The minimal cluster ----------------------------------------------------

// The node goes to the head of the server list, its name and host-number
// keys into serverTable and its address keys into addrTable.
bool linkAtHead(clusterNode* cluster, hostNode* node) {
    if (insertHostAtTail(cluster, node) < 0)
        return false;
    dok::unlinkHost(&cluster->servers, &cluster->serversTail, node);
    node->next = cluster->servers;
    cluster->servers = node;
    if (cluster->serversTail == nullptr)
        cluster->serversTail = node;
    return true;
}

// A node named by the official name of the look-up, its addresses stored;
// null after logging (the node freed).
hostNode* resolvedNode(const char* name, short hostNo) {
    struct addrinfo* ai = ns_getAddrinfoByName_(name);
    if (ai == nullptr) {
        kx_syslog(LOG_ERR, "Can not get host entry for host %s", name);
        return nullptr;
    }
    hostNode* node = initHostNode();
    if (node == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kPreConf, "initHostNode");
        ns_freeaddrinfo(ai);
        return nullptr;
    }
    node->hostNo = hostNo;
    node->name = putstr_(ai->ai_canonname != nullptr ? ai->ai_canonname : name);
    if (node->name == nullptr || saveHostIPAddr(node, ai) < 0) {
        kx_syslog(LOG_ERR, "Can not save internet address of host %s", name);
        freeHostNodes(node, 0);
        ns_freeaddrinfo(ai);
        return nullptr;
    }
    ns_freeaddrinfo(ai);
    return node;
}

// The cluster record of the data model, or null after logging.
clusterNode* minimalCluster() {
    auto* cluster = static_cast<clusterNode*>(calloc(1, sizeof(clusterNode)));
    if (cluster == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kPreConf, "malloc");
        return nullptr;
    }
    cluster->clusterNo = -1;
    cluster->status = kMinimalClusterStatus;
    cluster->chanfd = -1;
    cluster->cacheInterval = 60;
    dok::initClusterTables(cluster);
    return cluster;
}

// Root as the one administrator, shared with the cluster. False after
// logging.
bool rootAsAdministrator(clusterNode* cluster) {
    char name[KX_NAMELEN + 1] = "";
    if (getQALUserByUid_(0, name, sizeof name) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed. %s.", kPreConf, "getQALUserByUid_", kx_sysmsg());
        return false;
    }
    int uid = 0;
    int gid = 0;
    char* names[] = {name};
    adminList root{1, &uid, &gid, names};
    if (setAdmins(&root, 3) < 0)
        return false;
    dok::shareAdminsWithCluster(cluster);
    return true;
}

// ---- The wait for the announcement --------------------------------------------

// Waits at most seconds for the daemon's channels: the UDP socket, the TCP
// listener and the connections accepted during the wait. The count of ready
// events (chanmask holds them), 0 on time-out, -1 interrupted or failed
// (errno kept).
int waitForChannels(int seconds, Masks* chanmask) {
    Masks sockmask;
    for (Masks* m : {&sockmask, chanmask}) {
        FD_ZERO(&m->rmask);
        FD_ZERO(&m->wmask);
        FD_ZERO(&m->emask);
    }
    struct timeval timeout = {seconds, 0};
    return chanSelect_(&sockmask, chanmask, seconds >= INT_MAX / 1000 ? nullptr : &timeout);
}

// Whether the wait marked the channel failed.
bool channelFailed(const Masks& chanmask, int ch) {
    if (ch < FD_SETSIZE)
        return FD_ISSET(ch, &chanmask.emask);
    chanEntry* table = nullptr;
    return chanData_(&table) == 0 && ch < chanIndex_() && (table[ch].events & CHAN_FAILED) != 0;
}

// Serves the one message of a connection accepted during the wait, and shuts
// it. No host is known yet, so no peer has a client record: a shutdown is
// judged by the connection's address (which its handshake proves) as the
// rest of the wait judged a datagram's; any other request hears that the
// configuration is not ready.
void serveWaitMessage(int ch) {
    chanBuf* buf = nullptr;
    if (chanDequeue_(ch, &buf) < 0) {
        shutdownChannel(ch);
        return;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, buf->data, (u_int)buf->len, XDR_DECODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    if (xdr_NUVHeader(&xdrs, &hdr)) {
        if ((uint16_t)hdr.opCode == DOK_SHUTDOWN)
            dok::callRouteHandler(*dok::routeOf(DOK_SHUTDOWN),
                                  {&xdrs, nullptr, &dok::acceptedChannels[ch].from, &hdr, ch});
        else
            errorBack(nullptr, &hdr, DOKE_CONF_NOT_READY, ch);
    }
    xdr_destroy(&xdrs);
    chanFreeBuf_(buf);
    shutdownChannel(ch);
}

// The connections accepted during the wait: each failed one shut, each
// complete message served.
void serveWaitConnections(const Masks& chanmask) {
    for (int c = 0; c < DOK_CHANNEL_MAP_SIZE && c < chanIndex_(); c++) {
        if (!dok::acceptedChannels[c].open || c == dokSock || c == dokTcpSock)
            continue;
        if (channelFailed(chanmask, c))
            shutdownChannel(c);
        else if (dok::channelReady(chanmask, c))
            serveWaitMessage(c);
    }
}

// Whether a connection accepted during the wait is still open: the wait then
// wakes often enough to close it once idle.
bool waitConnectionsOpen() {
    for (int c = 0; c < DOK_CHANNEL_MAP_SIZE; c++)
        if (dok::acceptedChannels[c].open)
            return true;
    return false;
}

// The connections of the wait end with it: the configured daemon starts its
// own table of clients.
void shutWaitConnections() {
    for (int c = 0; c < DOK_CHANNEL_MAP_SIZE; c++)
        if (dok::acceptedChannels[c].open)
            shutdownChannel(c);
}

// ---- The completed model ----------------------------------------------------------

bool failedAlloc(const char* what) {
    kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kPostConf, what);
    return false;
}

// Names in the cluster's loadIndexNames, as this file made them.
int& indexNamesMade() {
    static int count = 0;
    return count;
}

bool takeIndexNames(clusterNode* cluster) {
    auto* names = static_cast<char**>(calloc((size_t)allInfo.numIndx + 1, sizeof(char*)));
    if (names == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kPostConf, "calloc");
        return false;
    }
    for (int i = 0; i < allInfo.numIndx; i++) {
        if ((names[i] = putstr_(li[i].name)) == nullptr) {
            for (int j = 0; j < i; j++)
                free(names[j]);
            free(names);
            kx_syslog(LOG_ERR, "%s: %s() failed.", kPostConf, "calloc");
            return false;
        }
    }
    if (cluster->loadIndexNames != nullptr)
        for (int i = 0; i < indexNamesMade(); i++)
            free(cluster->loadIndexNames[i]);
    free(cluster->loadIndexNames);
    cluster->loadIndexNames = names;
    indexNamesMade() = allInfo.numIndx;
    cluster->numIndx = allInfo.numIndx;
    cluster->numUsrIndx = allInfo.numUsrIndx;
    return true;
}

// Without any window the host is open all week.
void openAllWeekWithoutWindows(hostNode* self) {
    for (int day = 1; day <= 7; day++)
        if (self->week[day] != nullptr)
            return;
    for (int day = 1; day <= 7; day++)
        insertW(&self->week[day], -1.0f, 25.0f);
}

// Words of the local node's resource bit arrays as far as they are known
// (from its creation, then from each resize).
int& knownResWords() {
    static int words = 0;
    return words;
}

// The array at count words, the known words kept and the others clear.
bool resizeWords(hostNode* self, int** words, size_t count) {
    auto* sized = static_cast<int*>(calloc(count, sizeof(int)));
    if (sized == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kPostConf, "realloc");
        return false;
    }
    size_t keep = std::min(count, (size_t)knownResWords());
    if (*words != nullptr)
        memcpy(sized, *words, keep * sizeof(int));
    dok::replaceHostArray(self, words, sized);
    return true;
}

bool prepareEvaluators() {
    tclKxInfo* info = getTclKxInfo();
    if (info == nullptr || initTcl(info) < 0 || (usingNewParser && initNewParser(info) < 0))
        return false;
    initParse(&allInfo);
    return true;
}

// Status words of numIndx / 32 + 2 (word 0 kept), loads and raw loads of
// numIndx entries, all missing.
bool sizeLoadArrays(hostNode* self) {
    size_t words = (size_t)allInfo.numIndx / 32 + 2;
    auto* status = static_cast<int*>(calloc(words, sizeof(int)));
    if (status == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kPostConf, "realloc");
        return false;
    }
    status[0] = self->status != nullptr ? self->status[0] : 0;
    dok::replaceHostArray(self, &self->status, status);
    size_t n = allInfo.numIndx > 0 ? (size_t)allInfo.numIndx : 1;
    for (float** values : {&self->load, &self->rawLoad}) {
        auto* fresh = static_cast<float*>(malloc(n * sizeof(float)));
        if (fresh == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", kPostConf, "realloc");
            return false;
        }
        for (size_t i = 0; i < n; i++)
            fresh[i] = INFINIT_LOAD;
        dok::replaceHostArray(self, values, fresh);
    }
    // The master's thresholds arrived with numIndx entries already.
    self->numLoads = (int)n;
    return true;
}

void startSampling(int checkMode, int* kernelPermPlace, hostNode* self) {
    initReadLoad(checkMode ? 1 : 0, kernelPermPlace);
    setMemAttr(topHost, getMaxMem4Top());
    self->modelNo = -1;
    self->typeNo = -1;
    const char* type = getHostType();
    const char* model = getHostModel();
    snprintf(self->statInfo.hostType, KX_NAMELEN + 1, "%s", type != nullptr ? type : "");
    snprintf(self->statInfo.hostArch, KX_NAMELEN + 1, "%s", model != nullptr ? model : "");
}

bool makeCallEdokBits(hostNode* self) {
    if (self->callEdokBits != nullptr)
        return true;
    int shared = 0;
    for (sharedResourceInstance* s = sharedResourceHead; s != nullptr; s = s->next)
        shared++;
    int words = shared / 32 + 2;
    self->callEdokBits = static_cast<int*>(calloc((size_t)words, sizeof(int)));
    if (self->callEdokBits == nullptr)
        return failedAlloc("malloc");
    return true;
}

}  // namespace

// ---- Start-up ------------------------------------------------------------------------

int slaveOnlyPreConf(void) {
    clusterNode* cluster = minimalCluster();
    if (cluster == nullptr)
        return -1;
    dok::addLocalCluster(cluster);
    if (!rootAsAdministrator(cluster))
        return -1;

    int candidates = getNumMasterCandidates_();
    for (int i = 0; i < candidates; i++) {
        const char* name = getMasterCandidateNameByNo_(i);
        if (name == nullptr) {
            kx_syslog(LOG_ERR, "the name of master candidate <%d> is NULL", i);
            continue;
        }
        hostNode* node = resolvedNode(name, (short)i);
        if (node == nullptr)
            continue;
        if (!linkAtHead(cluster, node)) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kPreConf, "insertHostAtTail");
            freeHostNodes(node, 0);
            continue;
        }
        cluster->numServers++;
        dok::countHostNode();
    }

    const char* me = kx_getmyhostname2();
    if (me == nullptr) {
        kx_syslog(LOG_ERR, "Can not get my host name");
        return -1;
    }
    hostNode* self = resolvedNode(me, SLAVE_ONLY_HOST_NO);
    if (self == nullptr)
        return -1;
    knownResWords() = dok::hostResWords();
    self->statInfo.nDisks = 0;
    self->statInfo.portno = 0;
    if (!linkAtHead(cluster, self)) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kPreConf, "insertHostAtTail");
        freeHostNodes(self, 0);
        return -1;
    }
    dok::setLocalHost(self);
    // The same view of the model that the cluster-file reader gives the name
    // service: on a host outside the master list every name may move.
    dokIsMasterCandidateHook = dok::localIsMasterCandidate;
    dokLocalHostKindHook = dok::localHostKind;
    ns_setGetHostAttribFuncPointer_(getHostAttribDok);
    return 0;
}

void slaveOnlyInit(void) {
    initLiStruct();
    initResTable();
    if (getenv("RECONFIG_CHECK") == nullptr) {
        const char* getConf = dokParams[DP_NUV_GET_CONF].value;
        if ((getConf == nullptr || strcasecmp(getConf, "DOK") != 0) && initSock(dok_CheckMode) < 0)
            dok_Exit("initSock");
    }
    if (chanInit_() < 0)
        dok_Exit("chanInit_");
    if (slaveOnlyPreConf() < 0)
        dok_Exit("slaveOnlyPreConf");
    getLastActiveTime();
    dok::setConfReady(false);
}

// ---- The wait ----------------------------------------------------------------------------

void dok::readWaitSettings(void) {
    dok::readJoinWaitSettings(kWaitFn);
}

dok::WaitDatagram dok::waitDatagram(char* buf, int len, struct sockaddr_storage* from) {
    if (buf == nullptr || len <= 0 || from == nullptr)
        return WaitDatagram::Dropped;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, (u_int)len, XDR_DECODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    WaitDatagram what = WaitDatagram::Dropped;
    if (xdr_NUVHeader(&xdrs, &hdr)) {
        switch ((uint16_t)hdr.opCode) {
        case DOK_MASTER_ANN:
            // The announcement makes this host fetch its whole configuration:
            // only a master candidate's daemon may set that off, as at any
            // other time only a cluster host's daemon may announce itself.
            if (fromCandidateDaemon(from))
                what = WaitDatagram::Announcement;
            else if (refusalLogged(*from, "announcement not from a master candidate's daemon", kWait))
                kx_syslog(LOG_WARNING, "%s: announcement from %s ignored: not a master candidate's daemon", kWait,
                          peerText(from).c_str());
            break;
        case DOK_SHUTDOWN:
            // Served over a connection only, as at any other time.
            refuseChangeByDatagram(from, &hdr, kWait);
            break;
        case DOK_GET_SHUTDOWNCODE:
            getShutdownCodeReq(&xdrs, from, &hdr);
            what = WaitDatagram::Served;
            break;
        default:
            DOK_DEBUG_LOG(LC_TRACE | LC_COMM, LOG_DEBUG, "%s: request <%d> dropped while waiting for the master", kWait,
                          (int)(uint16_t)hdr.opCode);
            break;
        }
    }
    xdr_destroy(&xdrs);
    return what;
}

bool dok::takeConfFromMaster(void) {
    qalConfFile request;
    memset(&request, 0, sizeof request);
    snprintf(request.fileName, sizeof request.fileName, "%s", "all");
    qalConfFile reply;
    memset(&reply, 0, sizeof reply);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    // Over a connection to the master the library finds, as the library's
    // own fetch does: the reply holds the critical parameters this host
    // writes and restarts on, which a forged datagram must not supply.
    if (callDok_(DOK_GET_CONF, &request, (xdrproc_t)xdr_qalConfFile, &reply, (xdrproc_t)xdr_qalConfFile, nullptr,
                 CALL_DOK_TCP, nullptr) < 0) {
        xdr_qalfree((xdrproc_t)xdr_qalConfFile, &reply, &hdr);
        kx_syslog(LOG_ERR, "%s: callDok_ getconf failed", kWait);
        if (currentWaitTime == 0)
            currentWaitTime = 1;
        return false;
    }
    setRebootIfConfChange(1);
    if (reply.contents != nullptr)
        recvConfFiles(reply.contents);
    recvResources(reply.numExtra > 0 ? reply.numExtra : 0, reply.extra);
    xdr_qalfree((xdrproc_t)xdr_qalConfFile, &reply, &hdr);
    return true;
}

void dok::waitJoinCheck(time_t now) {
    if (need2AddHost <= 0 || now - dokStartTime < (time_t)dynamicHostWaitTime[currentWaitTime])
        return;
    const char* me = waitHostName().c_str();
    if (addDynamicHost() == 0) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Add host <%s> succeeded.", kWaitFn, me);
        need2AddHost = 0;
        return;
    }
    if (currentWaitTime == 0)
        currentWaitTime = 1;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Add host <%s> failed, will try later.", kWaitFn, me);
    need2AddHost++;
    if (need2AddHost > kMaxJoinTries) {
        kx_syslog(LOG_WARNING,
                  "%s: cannot join to the cluster after retry %d times. Start master and check local configuration "
                  "before restart.",
                  kWaitFn, kMaxJoinTries);
        dok_Exit(kWaitFn);
    }
}

void dok::waitShutdownCheck(time_t now) {
    if (!enableAutoDaemonShutdown || startShutdownDok <= 0)
        return;
    need2AddHost = 0;
    if (now - startShutdownDok >= (time_t)daemonShutdownDelay + dok::kShutdownGraceSecs)
        dok_Exit(kWaitFn);
}

void dok::resetSlaveOnly(void) {
    waitHostName().clear();
}

void waitmasterann(void) {
    if (waitHostName().empty()) {
        const char* me = kx_getmyhostname2();
        waitHostName() = me != nullptr ? me : "localhost";
    }
    dok::readWaitSettings();
    dok::logJoinPlan(kWaitFn, kMaxJoinTries);
    if (chanInit_() < 0)
        dok_Exit("chanInit_");
    if (initSock(dok_CheckMode) < 0)
        dok_Exit("main");
    // The master may be down for as long as it likes: a detached start ends
    // once the port is held, with status 0, and the wait goes on.
    dok::tellStarterReady();
    // One buffer for every datagram; each is decoded by its own length only.
    static char buf[kWaitBufferSize];
    for (;;) {
        Masks chanmask;
        int seconds = dynamicHostWaitTime[currentWaitTime];
        if (waitConnectionsOpen() && seconds > kWaitConnectionCheckSecs)
            seconds = kWaitConnectionCheckSecs;
        int ready = waitForChannels(seconds, &chanmask);
        if (ready < 0) {
            if (errno != EINTR)
                kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kWait, "chanSelect_");
            continue;
        }
        if (ready > 0) {
            // A shutdown comes over a connection.
            serveWaitConnections(chanmask);
            if (dok::channelReady(chanmask, dokTcpSock))
                doAcceptConn();
        }
        if (ready > 0 && dok::channelReady(chanmask, dokSock)) {
            struct sockaddr_storage from;
            memset(&from, 0, sizeof from);
            int len = chanRcvDgramExt_(dokSock, buf, sizeof buf, &from, 0);
            if (len < 0) {
                // None when only datagrams of forged sources were there.
                if (kxerrno != KXE_DOK_IGNORED)
                    kx_syslog(LOG_ERR, "%s: chanRcvDgramExt_ failed", kWait);
                continue;
            }
            if (dok::waitDatagram(buf, len, &from) == dok::WaitDatagram::Announcement) {
                if (dok::takeConfFromMaster()) {
                    shutWaitConnections();
                    return;
                }
                continue;
            }
        }
        time_t now = kx_time();
        dok::closeIdleConnections(now);
        dok::waitJoinCheck(now);
        dok::waitShutdownCheck(now);
    }
}

// ---- The completed model --------------------------------------------------------------

int slaveOnlyPostConf(int checkMode, int* kernelPermPlace) {
    clusterNode* cluster = myClusterPtr;
    hostNode* self = myHostPtr;
    if (cluster == nullptr || self == nullptr) {
        kx_syslog(LOG_ERR, "%s: the minimal cluster is not set up", kPostConf);
        return -1;
    }
    if (!dok::takeUserIndicesFromTable(kPostConf))
        return -1;
    dok::forgetHostTypesAndModels();
    if (!dok::buildShortResNames()) {
        failedAlloc("malloc");
        return -1;
    }
    if (!takeIndexNames(cluster))
        return -1;
    openAllWeekWithoutWindows(self);
    if (self->status != nullptr)
        self->status[0] = 0;
    checkHostWd();

    cluster->status = kConfiguredClusterStatus;
    dok::shareAdminsWithCluster(cluster);

    size_t resWords = (size_t)allInfo.nRes / 32 + 1;
    if (!resizeWords(self, &self->resBitMaps, resWords) || !resizeWords(self, &self->dedResBitMaps, resWords))
        return -1;
    knownResWords() = (int)resWords;
    if (!prepareEvaluators())
        return -1;
    if (!sizeLoadArrays(self))
        return -1;
    startSampling(checkMode, kernelPermPlace, self);
    if (!makeCallEdokBits(self))
        return -1;
    if (!checkMode) {
        initConfInfo();
        satIndex();
        loadIndex();
    }
    dok::clearChannelMaps();
    self->status[0] = dok::restoreLockState(getenv("QAL_DOK_LOCK"), &dokLock, self->status[0]);
    initMiscLiStruct();
    checkExecutionUser();
    readLoad(kernelPermPlace != nullptr ? *kernelPermPlace : 0);
    dok::setConfReady(true);
    dok::hideRepeatedWarnings(false);
    return 0;
}
