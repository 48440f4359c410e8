// Receiving announcements and electing the master (see election.h).
#include "daemon/master/election.h"

#include <arpa/inet.h>
#include <charconv>
#include <climits>
#include <netinet/in.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <ctime>
#include <unistd.h>

#include "base/seams.h"
#include "base/daemon_util.h"
#include "base/event_post.h"
#include "base/log.h"
#include "base/refusal_log.h"
#include "base/time/clock.h"
#include "base/containers/vector.h"
#include "base/crypto/passwd_cipher.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "comm/client/call_dok.h"
#include "comm/client/master_list.h"
#include "comm/names/host_cache.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/admin_msg.h"
#include "comm/wire/announce_msg.h"
#include "comm/wire/codec.h"
#include "daemon/model/authorise.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/round_sends.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/load_cycle.h"
#include "daemon/load/load_exchange.h"
#include "daemon/master/announce.h"
#include "daemon/master/announce_confirm.h"
#include "daemon/master/call_master.h"
#include "daemon/master/min_sdok_fetch.h"
#include "daemon/master/conf_from_master.h"
#include "daemon/master/shared_resources.h"
#include "daemon/master/probe.h"
#include "daemon/load/static_info.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/float_clients.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"

int (*dokSlaveConfSleepHook)(int ms) = millisleep_;

namespace {

const char kFname[] = "masterRegister";

// daemonId of a daemon that is not the master.
constexpr int kSlaveDaemonId = 3;
// Checksum warnings logged in the daemon's life at most.
constexpr int kMaxChecksumWarnings = 2;
// Header versions: the slave-configuration block travels from 8, the stamp
// from 17.
constexpr int kSlaveBlockVersion = 8;
constexpr int kStampVersion = 17;
// Defaults of the staggering of hosts outside the master list.
constexpr int kDefaultGroupSize = 64;
constexpr int kDefaultGroupWaitMs = 2048;

// Seconds in which one asking address (one host in a virtual cluster) is
// answered who the master is at most once.
constexpr time_t kWhoIsMasterAnswerSecs = 5;
// Asking addresses remembered. Only a cluster host's own address is
// answered, so the table needs room for every address of the host table:
// with fewer places than the addresses asking in turn, the oldest would go
// before it comes again and every question would be answered. This many
// holds a cluster of 10,000 hosts several times over (about 128 bytes an
// address: 1.3 MB for 10,000, 8 MB if ever full); past it the oldest
// answers are forgotten first.
constexpr size_t kWhoIsMasterAskers = 65536;

struct ElectionState {
    int checksumWarnings = 0;
    // The answers to who-is-the-master questions lately, by asking address.
    dok::RefusalLog whoIsMasterAnswers = dok::RefusalLog(kWhoIsMasterAnswerSecs, kWhoIsMasterAskers);
};
ElectionState state;

// The decoded announcement; its mask words and stamp are freed with it.
struct Announcement {
    masterReg reg;
    Announcement() { memset(&reg, 0, sizeof reg); }
    ~Announcement() {
        free(reg.maskWords);
        free(reg.lastConfUpdate);
    }
    Announcement(const Announcement&) = delete;
    Announcement& operator=(const Announcement&) = delete;
};

// What the handling of one announcement knows.
struct Heard {
    XDR* xdrs;
    struct sockaddr_storage* from;
    NUVHeader* hdr;
    masterReg* reg;
    int flags;                        // the announcement's flags, SEND_CONF added for a new slave
    hostNode* sender = nullptr;       // S, named by the body's master name
    masterAnnSDOKConf block = {0, -1};
    bool haveBlock = false;
};

bool paramSet(int row) {
    return dokParams[row].value != nullptr;
}

// A positive whole number of an environment variable, else the default.
int envPositive(const char* name, int fallback) {
    const char* v = getenv(name);
    if (v == nullptr)
        return fallback;
    int n = 0;
    const char* end = v + strlen(v);
    auto [ptr, ec] = std::from_chars(v, end, n);
    return ec == std::errc() && ptr == end && n >= 1 ? n : fallback;
}

// Steps 2 and 3 of the decoding: the block (with the configuration that may
// follow it, which is read only to find the stamp behind it) and the stamp.
// The stream is left where the block starts, so that it can be decoded again.
bool decodeTail(XDR* xdrs, masterReg* reg, NUVHeader* hdr) {
    if ((reg->flags & ANN_SLAVE_CONF) && hdr->version >= kStampVersion) {
        u_int start = xdr_getpos(xdrs);
        masterAnnSDOKConf block = {0, -1};
        if (!xdr_masterAnnSDOKConf(xdrs, &block, hdr)) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", kFname, "xdr_masterAnnSDOKConf");
            return false;
        }
        if (block.flags & SDOK_CONF_FOLLOWS) {
            minSDokConfData conf;
            memset(&conf, 0, sizeof conf);
            bool ok = xdr_minSDokConfData(xdrs, &conf, hdr);
            xdr_qalfree((xdrproc_t)xdr_minSDokConfData, &conf, hdr);
            if (!ok) {
                kx_syslog(LOG_ERR, "%s: %s() failed.", kFname, "xdr_minSDokConfData");
                return false;
            }
        }
        if (!xdr_masterRegExt(xdrs, reg, hdr)) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", kFname, "xdr_masterRegExt");
            return false;
        }
        return xdr_setpos(xdrs, start);
    }
    if (!xdr_masterRegExt(xdrs, reg, hdr)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kFname, "xdr_masterRegExt");
        return false;
    }
    return true;
}

// A who-is-master question: the asker's name is in the master-name field.
// Only the asker's own address proves that the asker asked: anyone may send
// the question from any host's daemon port, naming any host, and an answer
// to a host that is down waits seconds in the kernel for its neighbour. So
// a question is answered only from one of the named host's addresses, and
// to the address that asked. The virtual cluster's daemons share one
// address, which proves nothing either way: they are answered by name.
// A host asks once in many minutes, and anyone can send the question from
// its address again and again, which would make the master a reflector: an
// address (a host in a virtual cluster) is answered at most once in
// kWhoIsMasterAnswerSecs and the other questions are dropped. The answer
// goes to the address's daemon port, so the host hears it whoever asked.
void answerWhoIsMaster(const masterReg& reg, struct sockaddr_storage* from) {
    clusterNode* cluster = myClusterPtr;
    if (!isMasterCandidate || cluster == nullptr || !cluster->masterKnown)
        return;
    hostNode* asker = findHostbyList(cluster->servers, reg.masterName);
    if (asker == nullptr) {
        if (dok::refusalLogged(from, "question from a host not configured", kFname))
            kx_syslog(LOG_ERR, "%s: Got master announcement from unused host %s; Run dok -C on this host to find "
                               "more information",
                      kFname, dok::loggableText(reg.masterName, sizeof reg.masterName).c_str());
        return;
    }
    if (!virtualCluster) {
        bool pending = false;
        if (dok::hostOfAddress(from, reg.masterName, kFname, &pending) != asker) {
            // While the sender's name is looked up the asker asks again later.
            if (!pending && dok::refusalLogged(from, "question naming another host", kFname))
                kx_syslog(LOG_ERR, "%s: The question who the master is naming host %s came from %s, not one of its "
                                   "addresses; not answered",
                          kFname, asker->name, dok::peerText(from).c_str());
            return;
        }
    }
    char address[INET6_ADDRSTRLEN + 8] = "";
    if (from != nullptr && sockaddr_ntop_address(from, address, sizeof address, 0) == nullptr)
        address[0] = '\0';
    const std::string asking = virtualCluster ? std::string(asker->name) : std::string(address);
    if (state.whoIsMasterAnswers.note(asking, kx_time()) == 0) {
        if (dok::refusalLogged(from, "question answered lately", kFname))
            kx_syslog(LOG_WARNING, "%s: The question who the master is from %s (host %s) came within %ld seconds of "
                                   "the answer to it; not answered",
                      kFname, dok::peerText(from).c_str(), asker->name, (long)kWhoIsMasterAnswerSecs);
        return;
    }
    if (virtualCluster)
        announceMasterInAnswer(asker, 0);
    else
        announceMasterInAnswer(asker, 0, from);
}

// Step 1: the announcement is of this cluster. A host outside the master
// list that has no configuration yet learns the cluster's name from a
// master candidate's confirmed answer (adopt). The candidates are known from
// the start-up settings: the body's master name, which a sender picks, is
// only compared with them, never looked up.
bool ofMyCluster(masterReg* reg, const struct sockaddr_storage* from, bool adopt) {
    clusterNode* cluster = myClusterPtr;
    if (cluster == nullptr)
        return false;
    if (isMasterCandidate || dokConfReady)
        return cluster->name != nullptr && strcmp(reg->clusterName, cluster->name) == 0;
    const int no = getMasterCandidateNoByName_(reg->masterName);
    const char* official = no >= 0 ? getMasterCandidateNameByNo_(no) : nullptr;
    if (official == nullptr) {
        if (dok::refusalLogged(from, "announcement from a host not a master candidate", kFname))
            kx_syslog(LOG_ERR, "%s: get master announce from unknown host %s, ignore", kFname,
                      dok::loggableText(reg->masterName, sizeof reg->masterName).c_str());
        return false;
    }
    snprintf(reg->masterName, sizeof reg->masterName, "%s", official);
    if (!adopt)
        return true;
    if (!dok::setText(&cluster->name, reg->clusterName))
        return false;
    ns_setP4RegHostsCache(cluster->name);
    return true;
}

void checkChecksum(const masterReg& reg) {
    clusterNode* cluster = myClusterPtr;
    if (!dokConfReady || reg.checkSum == (int)cluster->checkSum || state.checksumWarnings >= kMaxChecksumWarnings)
        return;
    if (paramSet(DP_NUV_DOK_IGNORE_CHECKSUM) || paramSet(DP_QAL_DOK_IGNORE_CHECKSUM))
        return;
    kx_syslog(LOG_WARNING, "%s: Sender (%s) may have different config.", kFname, reg.masterName);
    state.checksumWarnings++;
}

// Step 6: a configuration stamp other than the one last received.
void followConfStamp(Heard& h) {
    const char* stamp = h.reg->lastConfUpdate != nullptr ? h.reg->lastConfUpdate : "";
    if (!needUpdateConf(stamp))
        return;
    const char* getConf = dokParams[DP_NUV_GET_CONF].value;
    if (getConf == nullptr || strcasecmp(getConf, "DOK") != 0) {
        updateConfCache(stamp);
        void* image = nullptr;
        readLocalConfs(&image);
        char* text = retrieveCriticalConf(image);
        recvConfFiles(text);
        free(text);
        dok::freeConfImage(image);
        return;
    }
    // The reply carries the critical parameters this host writes and
    // restarts on: it comes over a connection to the master, whose handshake
    // a blind sender of datagrams cannot fake.
    clusterNode* cluster = myClusterPtr;
    hostNode* master = cluster->masterKnown && cluster->masterPtr != nullptr ? cluster->masterPtr : h.sender;
    if (master == h.sender && h.reg->portno != 0)
        h.sender->statInfo.portno = h.reg->portno;
    qalConfFile req;
    memset(&req, 0, sizeof req);
    snprintf(req.fileName, sizeof req.fileName, "%s", "all");
    qalConfFile reply;
    memset(&reply, 0, sizeof reply);
    if (callMasterTcp(DOK_GET_CONF, master, &req, (xdrproc_t)xdr_qalConfFile, &reply, (xdrproc_t)xdr_qalConfFile, 0,
                      0, nullptr) == 0) {
        recvConfFiles(reply.contents);
        recvResources(reply.numExtra, reply.extra);
    }
    NUVHeader freeHdr;
    initNUVHeader_(&freeHdr);
    xdr_qalfree((xdrproc_t)xdr_qalConfFile, &reply, &freeHdr);
}

// Step 7: the block of a host outside the master list. False when the
// announcement is to be dropped.
bool takeSlaveBlock(Heard& h) {
    if (isMasterCandidate || h.hdr->version < kSlaveBlockVersion)
        return true;
    if (!(h.reg->flags & ANN_SLAVE_CONF)) {
        kx_syslog(LOG_ERR, "%s: expected slave-only DOK configuration data, sender %s may have different %s.conf, "
                           "flags=0x%x",
                  kFname, dok::nameOf(h.sender), prefix, (unsigned)h.reg->flags);
        return false;
    }
    if (!xdr_masterAnnSDOKConf(h.xdrs, &h.block, h.hdr)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kFname, "xdr_masterAnnSDOKConf");
        return true;
    }
    h.haveBlock = true;
    dok::setLocalHostNo(h.block.hostIndex);
    if (h.block.flags & SDOK_CONF_MULTI_CLUSTER)
        dok::enterMultiClusterMode();
    return true;
}

void logProbing() {
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Master dok is probing me. Send my load in next interval", kFname);
}

// The requests of the master that a host carries out with each announcement
// (or at its acceptance).
void followMasterFlags(Heard& h) {
    if (h.flags & SEND_CONF) {
        sndConfInfo(h.from, 0);
    }
    if (h.flags & ANN_PROBE) {
        dok::requestLoadSend();
        logProbing();
    }
}

// Keeps the shared-resource report mask the master sent.
void takeEdokMask(const masterReg& reg) {
    hostNode* self = myHostPtr;
    if (self == nullptr)
        return;
    if (!(reg.flags & ANN_EDOK_MASK)) {
        self->callEdok = 0;
        self->callEdokWords = 0;
        return;
    }
    self->callEdok = 1;
    self->callEdokWords = reg.numMaskWords;
    if (reg.numMaskWords <= 0)
        return;
    auto* bits = static_cast<int*>(realloc(self->callEdokBits, (size_t)reg.numMaskWords * sizeof(int)));
    if (bits == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kFname, "malloc");
        self->callEdok = 0;
        self->callEdokWords = 0;
        return;
    }
    memcpy(bits, reg.maskWords, (size_t)reg.numMaskWords * sizeof(int));
    self->callEdokBits = bits;
}

// An announcement from the known master.
void fromMaster(Heard& h) {
    const masterReg& reg = *h.reg;
    hostNode* master = h.sender;
    dok::noteLocalMasterHeard();
    takeEdokMask(reg);
    unsigned last = (unsigned)master->lastSeqNo;
    if (last != 0 && reg.seqNo > last && reg.seqNo - last > 2)
        kx_syslog(LOG_WARNING, "%s: master %s lastSeqNo=%d seqNo=%d. Packets dropped?", kFname, master->name,
                  (int)last, (int)reg.seqNo);
    master->lastSeqNo = (int)reg.seqNo;
    master->statInfo.portno = reg.portno;
    if (!(h.flags & SEND_CONF)) {
        if (h.flags & ANN_LOCKED_MASTER)
            dok::changeLocalStatus(HOST_STAT_LOCKED_MASTER, 0);
        else
            dok::changeLocalStatus(0, HOST_STAT_LOCKED_MASTER);
    }
    followMasterFlags(h);
}

// This host, the master until now, steps down for the new master.
void giveIn(hostNode* newMaster) {
    clusterNode* cluster = myClusterPtr;
    char* args[] = {myHostPtr != nullptr ? myHostPtr->name : nullptr};
    kx_postevent(dok::kGiveInEvent, cluster->name, args, args[0] != nullptr ? 1 : 0);
    kx_syslog(LOG_INFO, "%s: Give in master to <%s>", kFname, newMaster->name);
    // What the rounds still hold names this host master: it would tell the
    // hosts the opposite of what the new master does.
    dok::dropWaitingRounds();
    dok::endRound(kFname);
    shutdownFendrel();
    dok::dropFloatClients();
    if (inNuvMode()) {
        if (dokCoreHooks.giveIn != nullptr)
            dokCoreHooks.giveIn();
    }
    if (paramSet(DP_NUV_DAEMONS_CPUS)) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: move slave DOK to be able to use all CPUs", kFname);
        if (setCpuAffinity(nullptr, "dok") != 0)
            kx_syslog(LOG_ERR, "%s: %s() failed.", kFname, "setCpuAffinity");
    }
}

// A host outside the master list without configuration takes it from the
// new master. False when it still has none: the sender is not taken as the
// master then.
bool configureFrom(Heard& h) {
    if (h.hdr->version < kSlaveBlockVersion) {
        kx_syslog(LOG_ERR, "%s: Can't configure SDOK from a MDOK older than 4.0 on host %s in cluster %s: %m", kFname,
                  dok::nameOf(h.sender), myClusterPtr->name != nullptr ? myClusterPtr->name : "");
    } else if (h.haveBlock) {
        if (h.block.flags & SDOK_CONF_FOLLOWS) {
            getMinSDokConfUDP(h.xdrs, h.hdr);
        } else {
            int wait = dok::slaveConfWait(h.block.hostIndex, (h.block.flags & SDOK_CONF_FETCH) != 0);
            DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: SDOK wait %d ms to TCP MDOK on host %s", kFname, wait,
                          dok::nameOf(h.sender));
            dokSlaveConfSleepHook(wait);
            getMinSDokConfTCP(h.sender, 0, 0);
        }
    }
    if (!dokConfReady)
        return false;
    h.flags |= SEND_CONF;
    return true;
}

void accept(Heard& h) {
    clusterNode* cluster = myClusterPtr;
    hostNode* newMaster = h.sender;
    newMaster->statInfo.portno = h.reg->portno;
    // The load cycle's first exchange ran at the start (for a host outside
    // the master list, as its configuration came), with no master to send
    // to: the first master this daemon takes hears its load at the next
    // tick, not an exchange interval later (minutes on a large cluster),
    // the host unavailable there meanwhile.
    const bool firstMaster = !cluster->masterKnown && cluster->prevMasterPtr == nullptr;
    if (!isMasterCandidate && !dokConfReady && !configureFrom(h))
        return;
    newMaster->peerVersion = h.hdr->version;
    cluster->prevMasterPtr = cluster->masterPtr;
    cluster->masterPtr = newMaster;
    // What the former master said of senders is no word of this one's.
    dok::forgetSenderVerdicts();
    if (masterMe)
        giveIn(newMaster);
    daemonId = kSlaveDaemonId;
    dok::setMasterRole(false);
    cluster->masterKnown = 1;
    cluster->masterInactivityCount = 0;
    dok::requestLoadSend();
    if (firstMaster)
        dok::exchangeAtNextTick();
    libHostLookupTimeout = -1;
    followMasterFlags(h);
}

// In DHCP mode a refused sender's address may have changed: the name
// service's entry and the node follow the address it came from.
void refreshChangedAddress(Heard& h) {
    if (!isInDHCPEnv2())
        return;
    hostNode* s = h.sender;
    dok::UniqueAddrinfo found(ns_getAddrinfoByName_(s->name));
    if (found == nullptr || found->ai_addr == nullptr)
        return;
    struct sockaddr_storage first;
    memset(&first, 0, sizeof first);
    memcpy(&first, found->ai_addr, found->ai_addrlen <= sizeof first ? found->ai_addrlen : sizeof first);
    char was[64] = "";
    char now[64] = "";
    if (sockaddr_ntop_address(&first, was, sizeof was, 0) == nullptr ||
        sockaddr_ntop_address(h.from, now, sizeof now, 0) == nullptr || strcmp(was, now) == 0)
        return;
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: The host<%s> IP address was changed from <%s> to <%s>, need refresh cache...",
                  kFname, s->name, was, now);
    dok::UniqueAddrinfo fresh(ns_refreshEntryByName_(s->name));
    if (fresh != nullptr)
        saveHostIPAddr(s, fresh.get());
}

// An announcement from a host that is not the known master.
void contest(Heard& h) {
    clusterNode* cluster = myClusterPtr;
    hostNode* master = cluster->masterKnown ? cluster->masterPtr : nullptr;
    const int me = myHostPtr != nullptr ? myHostPtr->hostNo : SHRT_MAX;
    const int s = h.sender->hostNo;
    if (master != nullptr && s < me && s > master->hostNo && cluster->masterInactivityCount <= hostInactivityLimit &&
        probeMasterTcp(cluster) >= 0) {
        kx_syslog(LOG_INFO, "%s: Host <%s> is trying to take over from <%s>, not accepted", kFname, h.sender->name,
                  master->name);
        announceMasterInAnswer(h.sender, 0);
        return;
    }
    if (s < me) {
        accept(h);
        return;
    }
    if (master != nullptr && cluster->masterInactivityCount < hostInactivityLimit) {
        refreshChangedAddress(h);
        announceMasterInAnswer(h.sender, 0);
        kx_syslog(LOG_INFO, "%s: Host <%s> is trying to take over master DOK from %s, not accepted", kFname,
                  h.sender->name, master->name);
    } else {
        kx_syslog(LOG_INFO, "%s: Host <%s> is trying to take over master DOK, not accepted", kFname, h.sender->name);
    }
}


// Whether the slave-configuration block of the announcement is the one this
// host holds already: its number and, when it marks one, multi-cluster mode.
// The stream is left where it was.
// The slave-configuration block of the announcement, read without moving
// the stream. False when it carries none this host reads.
bool peekBlock(Heard& h, masterAnnSDOKConf& block) {
    if (isMasterCandidate || h.hdr->version < kSlaveBlockVersion || !(h.reg->flags & ANN_SLAVE_CONF))
        return false;
    const u_int start = xdr_getpos(h.xdrs);
    block = masterAnnSDOKConf{0, -1};
    const bool decoded = xdr_masterAnnSDOKConf(h.xdrs, &block, h.hdr);
    xdr_setpos(h.xdrs, start);
    return decoded;
}

bool sameBlock(Heard& h) {
    masterAnnSDOKConf block;
    if (!peekBlock(h, block))
        return true;
    return myHostPtr != nullptr && block.hostIndex == myHostPtr->hostNo && !(block.flags & SDOK_CONF_FOLLOWS) &&
           (!(block.flags & SDOK_CONF_MULTI_CLUSTER) || fendrelMode);
}

// Whether the shared-resource report mask of the announcement is the one
// this host holds.
bool sameMask(const masterReg& reg) {
    const hostNode* self = myHostPtr;
    if (self == nullptr)
        return true;
    if (!(reg.flags & ANN_EDOK_MASK))
        return self->callEdok == 0;
    if (self->callEdok == 0 || self->callEdokWords != reg.numMaskWords)
        return false;
    return reg.numMaskWords <= 0 ||
           (self->callEdokBits != nullptr && reg.maskWords != nullptr &&
            memcmp(self->callEdokBits, reg.maskWords, (size_t)reg.numMaskWords * sizeof(int)) == 0);
}

// An announcement of the known master that changes nothing on this host:
// the same TCP port, lock, mask, configuration stamp and block. Its requests
// (send the static information, send the load) only make this host send its
// own to the master; its sequence number is only compared in a warning.
bool changesNothing(Heard& h) {
    const clusterNode* cluster = myClusterPtr;
    if (!cluster->masterKnown || cluster->masterPtr != h.sender || !dokConfReady)
        return false;
    const masterReg& reg = *h.reg;
    if (reg.portno != h.sender->statInfo.portno)
        return false;
    if (needUpdateConf(reg.lastConfUpdate != nullptr ? reg.lastConfUpdate : ""))
        return false;
    if (!(h.flags & SEND_CONF) && myHostPtr != nullptr && myHostPtr->status != nullptr &&
        ((h.flags & ANN_LOCKED_MASTER) != 0) != ((myHostPtr->status[0] & HOST_STAT_LOCKED_MASTER) != 0))
        return false;
    return sameMask(reg) && sameBlock(h);
}

// The wait before this host asks the sender of a hint: on a take-over every
// host hears the new master at once, so a configured host outside the master
// list asks in its group's turn, as a host without configuration fetches it.
int questionWait(Heard& h) {
    masterAnnSDOKConf block;
    if (!dokConfReady || myHostPtr == nullptr || !peekBlock(h, block) || !(block.flags & SDOK_CONF_FETCH))
        return 0;
    const int cycleMs = (int)((hostInactivityLimit > 1 ? hostInactivityLimit - 1 : 1) * exchIntvl * 1000);
    return dok::takeOverQuestionWait(myHostPtr->hostNo, myClusterPtr != nullptr ? myClusterPtr->numServers : 0, cycleMs);
}

// What an announcement that is taken (a routine one from the known master,
// or a confirmed answer) does: steps 6 and 7, then the known master's
// requests or the contest.
void takeAnnouncement(Heard& h) {
    followConfStamp(h);
    if (!takeSlaveBlock(h))
        return;
    clusterNode* cluster = myClusterPtr;
    if (cluster->masterKnown && cluster->masterPtr == h.sender)
        fromMaster(h);
    else
        contest(h);
}

// The question of a host's daemon (from a privileged port), over a
// connection, what the master announces to it: answered by the master (or a
// candidate that believes it is the master) for the host whose address the
// connection comes from; anything else is answered with an error.
void answerQuestionOnChannel(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
    static const char fname[] = "answerQuestionOnChannel";
    Announcement ann;
    int code = DOKE_OK;
    hostNode* asker = from != nullptr ? findHostbyAddr(from, fname) : nullptr;
    if (!xdr_masterReg(xdrs, &ann.reg, hdr) || !(ann.reg.flags & ANN_WHO_IS_MASTER))
        code = DOKE_BAD_DATA;
    else if (from == nullptr || ntohs((uint16_t)sockaddr_getport(from)) >= IPPORT_RESERVED)
        code = DOKE_DENIED;
    else if (!masterMe)
        code = DOKE_MASTER_UNKNOWN;
    else if (asker == nullptr)
        code = DOKE_NON_CLUSTER_HOST;
    else if (!dok::answerAnnouncementOnChannel(asker, hdr, chfd))
        code = DOKE_NO_MEM;
    if (code == DOKE_OK)
        return;
    if (from != nullptr && dok::refusalLogged(from, "announcement question refused", fname))
        kx_syslog(LOG_INFO, "%s: the question of %s who is the master answered %d", fname,
                  dok::peerText(from).c_str(), code);
    errorBack(from, hdr, code, chfd);
}

}  // namespace

void masterRegister(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
    if (xdrs == nullptr || hdr == nullptr)
        return;
    if (chfd >= 0) {
        answerQuestionOnChannel(xdrs, from, hdr, chfd);
        return;
    }
    if (!dokPortOk(from))
        return;
    Announcement ann;
    masterReg& reg = ann.reg;
    if (!xdr_masterReg(xdrs, &reg, hdr)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kFname, "xdr_masterReg");
        return;
    }
    if (!decodeTail(xdrs, &reg, hdr))
        return;
    if (virtualCluster)
        kx_syslog(LOG_DEBUG, "%s: VIRTUAL Entering this routine me=<%s>, supposed master=<%s> ", kFname,
                  dok::nameOf(myHostPtr), reg.masterName);

    if (reg.flags & ANN_WHO_IS_MASTER) {
        answerWhoIsMaster(reg, from);
        return;
    }
    if (!ofMyCluster(&reg, from, false))
        return;
    checkChecksum(reg);
    if (myHostPtr != nullptr && equalHost_(reg.masterName, myHostPtr->name))
        return;
    std::string senderName = reg.masterName;
    if (virtualCluster) {
        dok::UniqueAddrinfo named(ns_gethostbyport_(from, nullptr, dok_conf_port));
        if (named != nullptr && named->ai_canonname != nullptr)
            senderName = named->ai_canonname;
    }
    Heard h{xdrs, from, hdr, &reg, reg.flags};
    h.sender = findHostbyList(myClusterPtr->servers, senderName.c_str());
    if (h.sender == nullptr) {
        kx_syslog(LOG_ERR, "%s: Got master announcement from unused host %s; Run dok -C on this host to find more "
                           "information",
                  kFname, senderName.c_str());
        return;
    }
    // The body's name is only a claim: another host of the cluster, or a
    // user's program on it, could name any candidate and take the cluster
    // over. An address the host table does not hold (one that moved, as under
    // DHCP) is judged by the name as before.
    hostNode* actual = virtualCluster ? nullptr : findHostbyAddr(from, kFname);
    if (actual != nullptr && actual != h.sender && !equivHostAddr(h.sender, from)) {
        kx_syslog(LOG_ERR, "%s: Master announcement naming host %s came from %s; ignored", kFname,
                  senderName.c_str(), dok::peerText(from).c_str());
        return;
    }
    // The source address of a datagram is no proof: an announcement that
    // would change anything is a hint, confirmed by asking its sender over a
    // connection. The virtual cluster's daemons share one address, which
    // proves nothing either way: they go on taking the datagram.
    if (!virtualCluster && !changesNothing(h)) {
        if (!(myClusterPtr->masterKnown && myClusterPtr->masterPtr == h.sender))
            refreshChangedAddress(h);
        dok::holdAnnouncement(h.sender, questionWait(h));
        return;
    }
    takeAnnouncement(h);
}

void dok::takeConfirmedAnnouncement(const char* buf, int len, const char* senderName) {
    if (buf == nullptr || len <= 0 || senderName == nullptr || myClusterPtr == nullptr)
        return;
    hostNode* sender = findHostbyList(myClusterPtr->servers, senderName);
    struct sockaddr_storage from;
    memset(&from, 0, sizeof from);
    if (sender == nullptr || getHostNodeIPAddr(sender, &from) == 0)
        return;
    sockaddr_setport(&from, dok_port);
    std::string bytes(buf, (size_t)len);
    XDR xdrs;
    xdrmem_create(&xdrs, bytes.data(), (u_int)bytes.size(), XDR_DECODE);
    struct XdrEnd {
        XDR* x;
        ~XdrEnd() { xdr_destroy(x); }
    } end{&xdrs};
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    if (!xdr_NUVHeader(&xdrs, &hdr) || hdr.opCode != DOKE_OK) {
        if (dok::refusalLogged(from, "announcement not confirmed", kFname))
            kx_syslog(LOG_WARNING, "%s: %s did not confirm its announcement (answer %d)", kFname, sender->name,
                      (int)hdr.opCode);
        return;
    }
    Announcement ann;
    masterReg& reg = ann.reg;
    if (!xdr_masterReg(&xdrs, &reg, &hdr)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kFname, "xdr_masterReg");
        return;
    }
    if (!decodeTail(&xdrs, &reg, &hdr) || (reg.flags & ANN_WHO_IS_MASTER))
        return;
    // The answer speaks for its own daemon only.
    if (!equalHost_(reg.masterName, sender->name)) {
        if (dok::refusalLogged(from, "announcement not confirmed", kFname))
            kx_syslog(LOG_WARNING, "%s: %s did not confirm its announcement: it names %s as the master", kFname,
                      sender->name, dok::loggableText(reg.masterName, sizeof reg.masterName).c_str());
        return;
    }
    if (!ofMyCluster(&reg, &from, true))
        return;
    checkChecksum(reg);
    if (myHostPtr != nullptr && equalHost_(reg.masterName, myHostPtr->name))
        return;
    Heard h{&xdrs, &from, &hdr, &reg, reg.flags};
    h.sender = sender;
    takeAnnouncement(h);
}

namespace {
// The host's group of the fetch by group, counted from the first host
// outside the master list.
long long fetchGroupOf(long long hostIndex, long long size) {
    return (hostIndex - (numMasterCandidates > 0 ? numMasterCandidates : 0)) / size;
}

// A number below n (n at least 1) of this daemon's own: the waits spread the
// hosts of a group over their turn only when each daemon draws other
// numbers, which the C library's generator, the same unseeded sequence in
// every process, never gives.
long long randomBelow(long long n) {
    uint32_t v = 0;
    if (randbytes(&v, (int)sizeof v) != (int)sizeof v)
        v = (uint32_t)getpid() * 2654435761u ^ (uint32_t)time(nullptr);
    return (long long)(v % (uint64_t)n);
}

int clampWait(long long wait) {
    if (wait < 0)
        return 0;
    return wait > INT_MAX ? INT_MAX : (int)wait;
}
}  // namespace

int dok::slaveConfWait(int hostIndex, bool fetchByGroup) {
    const long long maxWait = envPositive("SDOKCONF_GRP_MAXWAIT", kDefaultGroupWaitMs);
    const long long size = envPositive("SDOKCONF_GRP_SIZE", kDefaultGroupSize);
    long long wait = randomBelow(maxWait);
    if (fetchByGroup)
        wait += fetchGroupOf(hostIndex, size) * maxWait;
    return clampWait(wait);
}

int dok::takeOverQuestionWait(int hostIndex, int hosts, int cycleMs) {
    const long long maxWait = envPositive("SDOKCONF_GRP_MAXWAIT", kDefaultGroupWaitMs);
    const long long size = envPositive("SDOKCONF_GRP_SIZE", kDefaultGroupSize);
    const long long groups = std::max(1LL, fetchGroupOf(hosts, size) + 1);
    // Each group's turn: as the fetch's, or shorter where the turns of all
    // the groups would pass two cycles; the last cycle is the answers'.
    long long turn = maxWait;
    if (cycleMs > 0 && groups * maxWait > 2LL * cycleMs)
        turn = std::max(1LL, 2LL * cycleMs / groups);
    return clampWait(randomBelow(turn) + fetchGroupOf(hostIndex, size) * turn);
}

void dok::resetElection(void) {
    state = ElectionState();
}
