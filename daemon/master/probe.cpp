// The TCP probes of the master and of better-ranked candidates (see
// probe.h).
#include "daemon/master/probe.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/errors.h"
#include "base/log.h"
#include "comm/channel/channel.h"
#include "comm/channel/channel_rpc.h"
#include "comm/channel/channel_sock.h"
#include "comm/client/master_list.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"

namespace {

// Gives an empty string when the address cannot be turned into text, so the result can be logged
// as it is.
std::string addressText(const struct sockaddr_storage* addr) {
    char text[128] = "";
    return sockaddr_ntop_address(addr, text, sizeof text, 0) != nullptr ? text : "";
}

// Tells the peer of a connected channel who knocked: a bare DOK_PING header.
void sendPing(int ch) {
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOK_PING;
    writeEncodeHdr_NUV_(ch, &hdr, chanWrite_);
}

// Outcome of one connection attempt.
enum class Knock { Answered, Silent, NoSocket };

// Connects to the address within probeTimeout seconds and, when it answers,
// pings it. *result is the connect result. Failures are logged under fname.
Knock knock(const char* fname, struct sockaddr_storage* addr, int* result) {
    // The socket takes the family of the address, so IPv4 and IPv6 peers are probed alike. From
    // here on each way out must close the channel.
    int ch = chanClientSocketExt_(addr->ss_family, SOCK_STREAM, 0, 0);
    if (ch < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed. %s.", fname, "chanClientSocketExt_", kx_sysmsg());
        *result = -2;
        return Knock::NoSocket;
    }
    const std::string where = addressText(addr);
    *result = chanConnectExt_(ch, addr, probeTimeout * 1000, 0);
    if (*result < 0) {
        // Nobody answering is what a take-over looks for, not a fault here.
        kx_syslog(LOG_WARNING, "%s: %s(%s) failed. %s", fname, "chanConnectExt_", where.c_str(), kx_sysmsg());
        chanClose_(ch);
        return Knock::Silent;
    }
    kx_syslog(LOG_INFO, "%s: %s(%s) %s ", fname, "chanConnectExt_", where.c_str(), "OK");
    // The completed connection alone counts as the answer; whether the ping could be written is
    // not checked.
    sendPing(ch);
    chanClose_(ch);
    return Knock::Answered;
}

}  // namespace

int probeMasterTcp(clusterNode* cluster) {
    static const char fname[] = "probeMasterTcp";
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "probeMasterTcp: enter.... ");
    hostNode* target = cluster != nullptr ? cluster->masterPtr : nullptr;
    if (target == nullptr) {
        kx_syslog(LOG_INFO, "probeMasterTcp: Last master is  UNKNOWN");
        target = cluster != nullptr ? cluster->prevMasterPtr : nullptr;
    }
    // A host does not probe itself: being the last known master gives the same -1 as knowing none.
    if (target == nullptr || target == myHostPtr)
        return -1;
    kx_syslog(LOG_INFO, "%s: Attempting to probe last known master %s port %d timeout is %d", fname, target->name,
              (int)ntohs(target->statInfo.portno), probeTimeout);
    // The name is resolved anew and stored in the node before the address is read back from it, so
    // a master that came back under another address is probed there and not at its old one.
    dok::UniqueAddrinfo fresh(ns_refreshEntryByName_(target->name));
    if (fresh == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "ns_refreshEntryByName_");
        return -1;
    }
    if (saveHostIPAddr(target, fresh.get()) < 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "saveHostIPAddr");
        return -1;
    }
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    if (getHostNodeIPAddr(target, &addr) == 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "getHostNodeIPAddr");
        return -1;
    }
    // portno is kept in network byte order, as the ntohs for the log above shows, and is handed on
    // unconverted.
    sockaddr_setport(&addr, target->statInfo.portno);
    int result = -1;
    // The Knock outcome is not needed here: result already tells no socket (-2) from a failed
    // connect.
    knock(fname, &addr, &result);
    return result;
}

int isHighestCandidate(void) {
    static const char fname[] = "isHighestCandidate";
    const clusterNode* cluster = myClusterPtr;
    if (myHostPtr == nullptr)
        return 1;
    const hostNode* lost = nullptr;
    if (cluster != nullptr)
        lost = cluster->masterPtr != nullptr ? cluster->masterPtr : cluster->prevMasterPtr;
    // Host numbers serve as positions in the master list, so lower numbers rank higher. Host 2
    // probes candidates 0 and 1; host 0 probes nobody and gets 1 at once.
    for (int j = 0; j < myHostPtr->hostNo; j++) {
        if (lost != nullptr && j == lost->hostNo)
            continue;
        const char* name = getMasterCandidateNameByNo_(j);
        if (name == nullptr)
            continue;
        kx_syslog(LOG_INFO, "%s: Attempting to probe master candidate %s timeout is %d", fname, name, probeTimeout);
        dok::UniqueAddrinfo found(ns_getAddrinfoByName_(name));
        // A candidate whose name does not resolve is passed over and so counts as not answering.
        if (found == nullptr || found->ai_addr == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "ns_getAddrinfoByName_");
            continue;
        }
        struct sockaddr_storage addr;
        memset(&addr, 0, sizeof addr);
        // The copy is bounded by both sizes: an IPv4 address fills only the front of addr, and the
        // rest stays zero from the memset.
        memcpy(&addr, found->ai_addr, std::min<size_t>(found->ai_addrlen, sizeof addr));
        sockaddr_setport(&addr, myHostPtr->statInfo.portno);
        int result = -1;
        Knock k = knock(fname, &addr, &result);
        // NoSocket ends the search as Answered does: without a socket this host cannot show that
        // the others are silent, so it must not claim the highest rank.
        if (k != Knock::Silent)
            return 0;
    }
    return 1;
}
