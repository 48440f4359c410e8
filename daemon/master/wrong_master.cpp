// The wrong-master reply (see wrong_master.h).
#include "daemon/master/wrong_master.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <vector>

#include "base/log.h"
#include "comm/names/name_service.h"
#include "comm/wire/query_msg.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/reply.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"

namespace {

// Room of the caller's reply buffer.
constexpr int kReplyBufSize = 8192;

// The master's first IPv4 address: in DHCP mode from a fresh look-up of its
// name (it may have moved), else from its node.
struct in_addr masterIPv4(const hostNode* master) {
    if (isInDHCPEnv2()) {
        struct in_addr addr = {};
        // Owns the list until return, so the match below is handed back by value rather than as a
        // pointer into it.
        dok::UniqueAddrinfo fresh(ns_refreshEntryByName_(master->name));
        for (const struct addrinfo* a = fresh.get(); a != nullptr; a = a->ai_next) {
            if (a->ai_family == AF_INET && a->ai_addr != nullptr)
                return reinterpret_cast<const struct sockaddr_in*>(a->ai_addr)->sin_addr;
        }
        return addr;
    }
    return dok::firstIPv4(master);
}

}  // namespace

void wrongMaster(struct sockaddr_storage* from, char* buf, NUVHeader* reqHdr, int chan) {
    static const char fname[] = "wrongMaster";
    const clusterNode* cluster = myClusterPtr;
    // All three conditions must hold: a masterPtr that is set while masterKnown is 0 still counts
    // as no master. The result decides the code, the body and its encoder together below.
    const hostNode* master =
        cluster != nullptr && cluster->masterKnown && cluster->masterPtr != nullptr ? cluster->masterPtr : nullptr;
    masterInfo info;
    memset(&info, 0, sizeof info);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.refCode = reqHdr->refCode;
    if (master != nullptr) {
        hdr.opCode = DOKE_WRONG_MASTER;
        // Cuts a name that is too long and always terminates it; a null name is sent as an empty
        // string.
        snprintf(info.masterName, sizeof info.masterName, "%s", master->name != nullptr ? master->name : "");
        info.addr = masterIPv4(master);
        info.portno = master->statInfo.portno;
    } else {
        hdr.opCode = DOKE_MASTER_UNKNOWN;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, buf, kReplyBufSize, XDR_ENCODE);
    // With no master both the body and its filter are null, so only the header is encoded.
    bool ok = xdr_encodeMsg_NUV(&xdrs, master != nullptr ? &info : nullptr, &hdr,
                                master != nullptr ? (xdrproc_t)xdr_masterInfo : nullptr, 0, nullptr);
    // Read before xdr_destroy, while the stream still knows how many bytes were encoded; only
    // these are sent, not the whole buffer.
    int len = (int)xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    if (!ok) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_encodeMsg_NUV");
        return;
    }
    const std::string where = dok::peerText(from);
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "%s: Sending s=%d to %s with dokReplyCode <%d>", fname, chan, where.c_str(),
                  (int)hdr.opCode);
    // replyLineNow is asked only after a failed send, so successful replies never reach it.
    if (dok::sendReply(buf, len, reqHdr, from, chan) < 0 && dok::replyLineNow(from, fname))
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "chanSendDgramExt_/chanWrite_", where.c_str());
}

void dok::redirectToMaster(struct sockaddr_storage* from, NUVHeader* hdr, int chan) {
    // Sized by the constant that also bounds the encoder, since wrongMaster is given no length to
    // check.
    std::vector<char> buf(kReplyBufSize);
    wrongMaster(from, buf.data(), hdr, chan);
}
