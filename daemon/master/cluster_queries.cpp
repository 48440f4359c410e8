// The ping, cluster-name and master-information answers (see
// cluster_queries.h).
#include "daemon/master/cluster_queries.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

#include "comm/names/name_service.h"
#include "comm/wire/query_msg.h"
#include "daemon/runtime/reply.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"

namespace {

// Reply buffers: the ping's, and the name and master answers'.
constexpr int kPingReplySize = 2048;
constexpr int kNameReplySize = 8192;

// A name as one XDR string of at most maxLen characters.
struct NameBody {
    // Points to the caller's buffer, which must outlive the encoding.
    char* text;
    unsigned maxLen;
};

// The unused header parameter gives this the three-argument form in which the message codecs are
// called. When encoding, xdr_string fails on a text longer than maxLen, which is why answerName
// cuts the name first.
bool_t xdrNameBody(XDR* xdrs, NameBody* body, NUVHeader*) {
    return xdr_string(xdrs, &body->text, body->maxLen);
}

// Answers DOKE_OK with the name, cut to maxLen characters.
void answerName(const char* fname, const char* name, unsigned maxLen, int bufSize, struct sockaddr_storage* from,
                NUVHeader* hdr) {
    char text[KX_HOSTNAMELEN + 1];
    // The room counts the terminating null: a maxLen of 40 gives 41 bytes, so 40 characters
    // survive. The smaller of the two sizes keeps a large maxLen from running past the buffer.
    snprintf(text, std::min<size_t>(sizeof text, maxLen + 1), "%s", name != nullptr ? name : "");
    NameBody body = {text, maxLen};
    dok::answerRequest(fname, hdr, DOKE_OK, &body, (xdrproc_t)xdrNameBody, "xdr_string", bufSize, from, -1);
}

}  // namespace

void pingReq(XDR*, struct sockaddr_storage* from, NUVHeader* hdr) {
    answerName("pingReq", kx_getmyhostname2(), KX_HOSTNAMELEN, kPingReplySize, from, hdr);
}

void clusNameReq(XDR*, struct sockaddr_storage* from, NUVHeader* hdr) {
    // With no local cluster the reply is still DOKE_OK, carrying an empty name.
    const char* name = myClusterPtr != nullptr ? myClusterPtr->name : nullptr;
    answerName("clusNameReq", name, KX_NAMELEN, kNameReplySize, from, hdr);
}

void masterInfoReq(XDR*, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "masterInfoReq";
    const clusterNode* c = myClusterPtr;
    const hostNode* master = nullptr;
    // A recorded masterPtr is not enough: until masterKnown is set too, the previous master is
    // named, and that may be null as well.
    if (c != nullptr)
        master = c->masterKnown && c->masterPtr != nullptr ? c->masterPtr : c->prevMasterPtr;
    if (master == nullptr) {
        // Null body and codec make this a reply of the header alone, so a client must look at the
        // code before decoding a masterInfo.
        dok::answerRequest(fname, hdr, DOKE_MASTER_UNKNOWN, nullptr, nullptr, "xdr_NUVHeader", kNameReplySize, from,
                           -1);
        return;
    }
    masterInfo info;
    memset(&info, 0, sizeof info);
    snprintf(info.masterName, sizeof info.masterName, "%s", master->name != nullptr ? master->name : "");
    info.addr = dok::firstIPv4(master);
    info.portno = master->statInfo.portno;
    dok::answerRequest(fname, hdr, DOKE_OK, &info, (xdrproc_t)xdr_masterInfo, "xdr_masterInfo", kNameReplySize, from,
                       -1);
}
