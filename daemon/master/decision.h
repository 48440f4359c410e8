// The common front of the queries that choose hosts (placement, load query,
// host information) and of the requirement check: the option bits of a
// decision request, the rule that lets a host that is not the master serve a
// request about itself, the validation of the request's host and cluster
// names, and the pre-check of the requirement on the local host with the
// reply code of each kind of failure.
//
// Main thread (or the forked child of one TCP client), one request at a time.
#pragma once

#include <rpc/xdr.h>
#include <sys/socket.h>

#include "comm/wire/header.h"
#include "comm/wire/query_msg.h"
#include "resreq/res_val.h"

struct hostNode;

// The option bits of decisionReq.options (DEC_*) are in comm/wire/query_msg.h:
// the client library and the tools set them.

// Host-configuration changes the batch master is still to be told of: one
// more each time a host's static information changes the master's view
// (dok::countHostInfoChange).
extern unsigned int updHostInfoCnt;

namespace dok {
// A host's static information changed the master's view: updHostInfoCnt one
// more, which it returns.
unsigned int countHostInfoChange(void);
}  // namespace dok

// Checks the names of a request (names[0] the requester, then host names,
// cluster names and "host@cluster") against every cluster and marks the
// clusters to search: CLUST_ELIGIBLE, and CLUST_ALL_ELIGIBLE where every host
// of the cluster is a candidate. *namedCluster becomes 1 when a name is a
// cluster's own name that makes the whole cluster eligible. 1 when the request
// may go on; 0 when it is to be refused as naming an unknown host: no names,
// an unknown requester, a name no cluster knows (logged "%s: Cannot find
// cluster/host <%s>"), an expired dynamic host without DEC_EXPIRED_OK, or no
// memory for the per-request marks (logged at LOG_ERR).
int validHosts(char** names, int count, char* namedCluster, int options);

namespace dok {

// The requests that share the front, each with its parse flags and its reply
// codes for a requirement that fails.
enum class DecisionKind { Placement, LoadQuery, HostInfo, LoadAdjust, ResReqCheck };

// The flags parseResReq gets for the kind: placement 0x8047 (0x8057 with
// DEC_REQUESTER_TYPE), load query 0xB (0x1B), host information 0x1 (0x11),
// load adjustment 0x4, requirement check 0x8047; 0x2000 more in strict mode.
int resReqParseFlags(DecisionKind kind, int options);

// The reply code of a requirement that failed with the parse result (any
// other result stands for an evaluation failure after a good parse): -2 gives
// DOKE_UNKNOWN_RESNAME, -3 DOKE_UNKNOWN_RESVALUE, -4 DOKE_BAD_INDEX_NAMES for
// the load query, -6 DOKE_UNRESOLVABLE_HOST for placement, the check and the
// load adjustment, everything else DOKE_BAD_RESREQ.
int resReqFailureCode(DecisionKind kind, int parseResult);

// Whether a daemon that is not the master serves the request: a placement or
// load query of one host (numHosts 1) naming only this host (decisionKind 1,
// two names, the second this host's), and a host-information query naming
// only this host. Always true on the master.
bool mayServeLocally(const decisionReq& req, DecisionKind kind);

// Parses the requirement into val with the kind's flags and evaluates its
// selection on the local host: DOKE_OK when it parses and evaluates (true or
// false alike), else the code of resReqFailureCode. The caller frees val.
int preCheckResReq(const char* resReq, resVal* val, DecisionKind kind, int options);

// One decision query from its decoding to its reply: the decoded request and
// its parsed requirement, both released on every path, and the dedicated-
// resource switch back at 1 when it ends.
class DecisionQuery {
public:
    // fname names the handler in log lines; chfd is the TCP channel, -1 for
    // a datagram; sender is the requesting host's node when the dispatcher
    // looked it up.
    DecisionQuery(DecisionKind kind, const char* fname, XDR* xdrs, struct sockaddr_storage* from,
                  NUVHeader* hdr, int chfd, hostNode* sender = nullptr);
    ~DecisionQuery();
    DecisionQuery(const DecisionQuery&) = delete;
    DecisionQuery& operator=(const DecisionQuery&) = delete;

    // The steps every such query takes before its own answer: decode (6),
    // the serve-locally rule or the redirection to the master, the names (11),
    // the requirement (3, 17, 18, 22, 38), the requester (16, placement and
    // load query) and the collection of candidates (21, 4). The number of
    // candidates collected, or 0 when the request was answered already.
    int collect();

    // Answers the requester with a header carrying code alone.
    void refuse(int code);

    DecisionKind kind() const { return kind_; }
    const char* fname() const { return fname_; }
    struct sockaddr_storage* from() const { return from_; }
    NUVHeader* header() const { return hdr_; }
    int channel() const { return chfd_; }

    decisionReq req = {};
    resVal val = {};
    // Set by validHosts: a cluster was named by its own name.
    char namedCluster = 0;
    // Set by the collection: the requester is among the candidates.
    char requesterFound = 0;
    // updHostInfoCnt when the request arrived.
    unsigned int hostInfoCnt = 0;

private:
    bool decode();
    bool serveOrRedirect();
    bool checkNames();
    bool checkRequirement();
    bool findRequester();

    DecisionKind kind_;
    const char* fname_;
    XDR* xdrs_;
    struct sockaddr_storage* from_;
    NUVHeader* hdr_;
    int chfd_;
    hostNode* sender_;
};

// Puts the host-information counter back as in a new process.
void resetDecision(void);
}  // namespace dok
