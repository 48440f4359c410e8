// The common front of the decision queries and the requirement check (see
// decision.h), and the handler of the requirement check.
#include "daemon/master/decision.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/codec.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/load/load_age.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/master/candidates.h"
#include "daemon/master/host_data.h"
#include "daemon/master/wrong_master.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_table.h"
#include "daemon/model/resource_table.h"
#include "resreq/parse_res_req.h"
#include "resreq/strict/evaluator.h"
#include "resreq/syntax_msg.h"
#include "resreq/tcl_eval.h"

// Takes a host-choosing query from its decoding to a list of candidates, and answers the
// stand-alone requirement check. DecisionQuery::collect drives the steps in order, and the step
// that fails sends the reply or redirection itself, so after a 0 the caller must send nothing
// more. The steps share the query's req and val, but also globals: the eligibility bits in each
// cluster's status, fromHostPtr and ignDedicatedResource, which is why two queries cannot overlap
// in one process. chkResReq builds no DecisionQuery and uses only the pre-check.
unsigned int updHostInfoCnt = 0;

unsigned int dok::countHostInfoChange(void) {
    return ++updHostInfoCnt;
}

namespace {

// The room of a header-only answer.
constexpr int kHeaderReplySize = 512;

void logEligible(const clusterNode* c) {
    DOK_DEBUG_LOG(LC_SCHED, LOG_DEBUG2, "%s: cluster <%s> eligible", "validHosts", c->name);
}

// Whether the request's options let the cluster be searched at all.
bool clusterSearched(const clusterNode* c, int options) {
    // The tests add up: an inactive cluster is out whatever the options say, and a request with
    // several restricting options needs a cluster that passes each of them.
    if (!(c->status & CLUST_ACTIVE))
        return false;
    if ((options & DEC_RECV_CLUSTERS) && !(c->status & CLUST_IMPORT_WORK))
        return false;
    if ((options & DEC_MARKED_CLUSTERS) && !(c->status & CLUST_EXPORT_WORK))
        return false;
    return !(options & DEC_LOCAL_CLUSTER) || c == myClusterPtr;
}

// What a name of the request finds in a cluster.
enum class NameMatch { None, Cluster, Server, Client };

// Matches one name against the cluster: its own name, or the host part of
// "host@cluster" (or the whole name) as one of its servers or clients. A name
// for another cluster, or too long to be a host's, finds nothing.
NameMatch matchName(clusterNode* c, const char* name, hostNode** server) {
    *server = nullptr;
    const char* at = strchr(name, '@');
    // "h1@east" stops here for cluster "west" and goes on for "east"; a plain "h1" is tried in
    // each cluster. A cluster without a name cannot match a qualified name.
    if (at != nullptr && (c->name == nullptr || strcmp(at + 1, c->name) != 0))
        return NameMatch::None;
    // The cluster's own name is tried first, so it wins over a host of the same name.
    if (c->name != nullptr && strcmp(name, c->name) == 0)
        return NameMatch::Cluster;
    // For "h1@east" the length is 2, and only "h1" is looked up.
    size_t len = at != nullptr ? (size_t)(at - name) : strlen(name);
    if (len > KX_HOSTNAMELEN)
        return NameMatch::None;
    char host[KX_HOSTNAMELEN + 1];
    memcpy(host, name, len);
    host[len] = '\0';
    // *server is set for a server alone; the caller's expiry test relies on it staying null for
    // clusters and clients.
    if ((*server = findHostbyHash(c, host)) != nullptr)
        return NameMatch::Server;
    return findClientbyHash(c, host) != nullptr ? NameMatch::Client : NameMatch::None;
}

// The kinds that may be served off the master and that pass the requester-type restriction on to
// the evaluation.
bool isDecisionQuery(dok::DecisionKind kind) {
    return kind == dok::DecisionKind::Placement || kind == dok::DecisionKind::LoadQuery ||
           kind == dok::DecisionKind::HostInfo;
}

// A host-information request without names asks about the sender's host.
void defaultToSender(decisionReq& req, hostNode* sender, const struct sockaddr_storage* from, const char* fname) {
    // Without a known sender the request stays nameless, and the name check on the master then
    // refuses it.
    if ((req.numNames > 0 && req.hostNames != nullptr) || sender == nullptr || sender->name == nullptr)
        return;
    // Allocated on the heap because the names become part of req, which the query's destructor
    // releases as decoded data.
    char** names = static_cast<char**>(calloc(1, sizeof(char*)));
    char* name = names != nullptr ? strdup(sender->name) : nullptr;
    if (name == nullptr) {
        free(names);
        return;
    }
    names[0] = name;
    req.hostNames = names;
    // One name never meets the two that mayServeLocally asks for, so a daemon that is not the
    // master redirects a request completed here.
    req.numNames = 1;
    if (dok::debugOn(LC_TRACE | LC_COMM | LC_HANG)) {
        char addr[128] = "";
        if (sockaddr_ntop_address(from, addr, sizeof addr, 0) == nullptr)
            snprintf(addr, sizeof addr, "%s", "<unknown>");
        int port = sockaddr_getport(from);
        kx_syslog(LOG_DEBUG,
                  "%s: The preferred hosts is NULL for this request which come from %s:%d <%s>, add the from host "
                  "to default value.",
                  fname, addr, port >= 0 ? (int)ntohs((uint16_t)port) : 0, sender->name);
    }
}

}  // namespace

namespace {

const char kValidHosts[] = "validHosts";

// validHosts without its line about a name no cluster knows: that name
// goes to *missing (null when the names failed for another reason).
int markRequestedClusters(char** names, int count, char* namedCluster, int options, const char** missing) {
    static const char* const fname = kValidHosts;
    *missing = nullptr;
    // names[0] must be a known host. A failure here leaves *missing null, so no name is logged.
    if (count <= 0 || names == nullptr || names[0] == nullptr || findHost(names[0]) == nullptr)
        return 0;
    // Which names some cluster knows, for this request only.
    dok::UniqueMalloc<char> found(static_cast<char*>(calloc((size_t)count, 1)));
    if (found == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
        return 0;
    }
    *namedCluster = 0;
    for (clusterNode* c = targetClusterList; c != nullptr; c = c->next) {
        // Cleared before the filter, so that a cluster left out of this search does not keep marks
        // from an earlier request. After a return of 0 the marks may be partly old and must not be
        // used.
        c->status &= ~(CLUST_ELIGIBLE | CLUST_ALL_ELIGIBLE);
        if (!clusterSearched(c, options))
            continue;
        const bool local = c == myClusterPtr;
        // Only the requester was named, so whole clusters are taken: the local one, the equivalent
        // ones, or each searched one when the options ask for it.
        if (count == 1 &&
            ((c->status & CLUST_EQUIV) || (options & (DEC_ALL_CLUSTERS | DEC_RECV_CLUSTERS)) || local)) {
            c->status |= CLUST_ELIGIBLE | CLUST_ALL_ELIGIBLE;
            logEligible(c);
        }
        // Starts at 1 because entry 0 is the requester, not a place to search.
        for (int i = 1; i < count; i++) {
            if (names[i] == nullptr)
                continue;
            hostNode* server = nullptr;
            NameMatch match = matchName(c, names[i], &server);
            if (match == NameMatch::None)
                continue;
            // One expired server refuses the whole request at once, again with *missing null.
            if (!(options & DEC_EXPIRED_OK) && server != nullptr && server->status != nullptr &&
                (server->status[0] & HOST_STAT_EXPIRED))
                return 0;
            c->status |= CLUST_ELIGIBLE;
            logEligible(c);
            // A remote cluster's own name opens the whole cluster only in fendrelMode; otherwise
            // the cluster gets CLUST_ELIGIBLE alone.
            if (match == NameMatch::Cluster && (fendrelMode || local)) {
                c->status |= CLUST_ALL_ELIGIBLE;
                *namedCluster = 1;
            }
            // There is no break after a match: a plain host name known in two clusters marks both.
            found.get()[i] = 1;
        }
    }
    // Judged only after all clusters were tried, since a name needs just one of them. With names
    // h1, h2, x and only h2 known, found[1] is 1 and found[2] is 0, so x is reported. A null entry
    // is never found and is reported as an empty name.
    for (int i = 1; i < count; i++) {
        if (!found.get()[i]) {
            *missing = names[i] != nullptr ? names[i] : "";
            return 0;
        }
    }
    return 1;
}

// Kept apart from the marking so that checkNames can log the name only when refusalLogged allows
// it, while validHosts logs it each time.
void logMissingName(const char* missing) {
    if (missing != nullptr)
        kx_syslog(LOG_INFO, "%s: Cannot find cluster/host <%s>", kValidHosts, dok::loggableText(missing, 256).c_str());
}

}  // namespace

int validHosts(char** names, int count, char* namedCluster, int options) {
    const char* missing = nullptr;
    int rc = markRequestedClusters(names, count, namedCluster, options, &missing);
    logMissingName(missing);
    return rc;
}

// ---- The requirement -------------------------------------------------------------

int dok::resReqParseFlags(DecisionKind kind, int options) {
    const int requesterType = (options & DEC_REQUESTER_TYPE) ? PR_LOCAL_TYPE : 0;
    int flags = 0;
    switch (kind) {
    case DecisionKind::Placement: flags = PR_CU | PR_SPAN | PR_RUSAGE | PR_ORDER | PR_SELECT | requesterType; break;
    case DecisionKind::LoadQuery: flags = PR_FILTER | PR_ORDER | PR_SELECT | requesterType; break;
    case DecisionKind::HostInfo: flags = PR_SELECT | requesterType; break;
    // DEC_REQUESTER_TYPE has no effect on this kind or the next.
    case DecisionKind::LoadAdjust: flags = PR_RUSAGE; break;
    case DecisionKind::ResReqCheck: flags = PR_CU | PR_SPAN | PR_RUSAGE | PR_ORDER | PR_SELECT; break;
    }
    return usingNewParser ? flags | PR_STRICT : flags;
}

int dok::resReqFailureCode(DecisionKind kind, int parseResult) {
    switch (parseResult) {
    case -2: return DOKE_UNKNOWN_RESNAME;
    case -3: return DOKE_UNKNOWN_RESVALUE;
    case -4: return kind == DecisionKind::LoadQuery ? DOKE_BAD_INDEX_NAMES : DOKE_BAD_RESREQ;
    case -6:
        return kind == DecisionKind::Placement || kind == DecisionKind::ResReqCheck ||
                       kind == DecisionKind::LoadAdjust
                   ? DOKE_UNRESOLVABLE_HOST
                   : DOKE_BAD_RESREQ;
    default: return DOKE_BAD_RESREQ;
    }
}

int dok::preCheckResReq(const char* resReq, resVal* val, DecisionKind kind, int options) {
    tclHostData data;
    // Without a local host data is not filled, which does no harm: the function returns before the
    // evaluation then.
    if (myHostPtr != nullptr)
        getTclHostData(&data, myHostPtr, myHostPtr, 1);
    int parsed = parseResReq(resReq, val, &allInfo, resReqParseFlags(kind, options));
    if (parsed < 0)
        return resReqFailureCode(kind, parsed);
    // With no selection or no local host to try it on, a good parse is enough.
    if (myHostPtr == nullptr || val->selectStr == nullptr)
        return DOKE_OK;
    // The option bit itself is passed on as a char, so it has to lie within the low eight bits to
    // arrive.
    const char restrictType = isDecisionQuery(kind) ? (char)(options & DEC_REQUESTER_TYPE) : 0;
    int verdict = usingNewParser ? evalResReq_new(val->selectStr, &data, restrictType)
                                 : evalResReq(val->selectStr, &data, restrictType);
    if (dok::debugOn(LC_LOADINDX))
        logEvaluationResult(verdict, "preCheckResReq", myHostPtr->name, val->selectStr);
    // Only a failure counts: the selection may well be false here.
    return verdict < 0 ? resReqFailureCode(kind, 0) : DOKE_OK;
}

bool dok::mayServeLocally(const decisionReq& req, DecisionKind kind) {
    if (masterMe)
        return true;
    if (!isDecisionQuery(kind))
        return false;
    // names[0] is the requester and names[1] the one host asked about; a request with more names
    // needs the master's view.
    if (req.decisionKind != 1 || req.numNames != 2 || req.hostNames == nullptr || req.hostNames[1] == nullptr)
        return false;
    // A placement for numHosts 1 naming this host is served here, the same one for numHosts 2 goes
    // to the master. Host information has no such limit.
    if (kind != DecisionKind::HostInfo && req.numHosts != 1)
        return false;
    const char* me = dok::localHostName(dok::LocalNameSource::Resolved);
    return me != nullptr && equalHost_(req.hostNames[1], me);
}

// ---- One decision query -----------------------------------------------------------

dok::DecisionQuery::DecisionQuery(DecisionKind kind, const char* fname, XDR* xdrs, struct sockaddr_storage* from,
                                  NUVHeader* hdr, int chfd, hostNode* sender)
    : kind_(kind), fname_(fname), xdrs_(xdrs), from_(from), hdr_(hdr), chfd_(chfd), sender_(sender) {
    // Must come before any step that can fail, because the destructor frees val even when decoding
    // did not succeed.
    initResVal(&val);
    hostInfoCnt = updHostInfoCnt;
    ignDedicatedResource = 1;
}

dok::DecisionQuery::~DecisionQuery() {
    // The switch is global: left at 0 by a placement, it would change how later requirements are
    // evaluated.
    ignDedicatedResource = 1;
    freeResVal(&val);
    xdr_qalfree((xdrproc_t)xdr_decisionReq, &req, hdr_);
}

void dok::DecisionQuery::refuse(int code) {
    answerRequest(fname_, hdr_, code, nullptr, nullptr, "xdr_NUVHeader", kHeaderReplySize, from_, chfd_);
}

bool dok::DecisionQuery::decode() {
    if (xdr_decisionReq(xdrs_, &req, hdr_))
        return true;
    // Limits the log lines only; the refusal below is sent each time.
    if (refusalLogged(from_, "undecodable request", fname_)) {
        std::string addr = peerText(from_);
        kx_syslog(LOG_ERR, "%s: %s(%s) failed.", fname_, "xdr_decisionReq", addr.c_str());
        kx_syslog(LOG_ERR, "%s: Header: opCode=%d refCode=%d version=%d pktNum=%d length=%d ", fname_,
                  (int)hdr_->opCode, (int)hdr_->refCode, (int)hdr_->version, (int)hdr_->subCode, (int)hdr_->length);
    }
    refuse(DOKE_BAD_DATA);
    return false;
}

bool dok::DecisionQuery::serveOrRedirect() {
    if (mayServeLocally(req, kind_))
        return true;
    dok::redirectToMaster(from_, hdr_, chfd_);
    return false;
}

bool dok::DecisionQuery::checkNames() {
    const char* missing = nullptr;
    if (markRequestedClusters(req.hostNames, req.numNames, &namedCluster, req.options, &missing))
        return true;
    // The marking itself logs no missing name, so both lines about it fall under this one limit.
    if (refusalLogged(from_, "unknown host name", fname_)) {
        logMissingName(missing);
        kx_syslog(LOG_INFO, "%s: validHosts() failed for bad cluster/host name requested from <%s>", fname_,
                  peerText(from_).c_str());
    }
    refuse(DOKE_UNKNOWN_HOST);
    return false;
}

bool dok::DecisionQuery::checkRequirement() {
    // Has to be set before the pre-check evaluates the selection, and stays in force until the
    // query ends. Host information keeps the constructor's 1.
    if (kind_ == DecisionKind::Placement)
        ignDedicatedResource = 0;
    else if (kind_ == DecisionKind::LoadQuery)
        ignDedicatedResource = (req.options & DEC_DEDICATED) ? 0 : 1;
    int code = preCheckResReq(req.resReq, &val, kind_, req.options);
    if (code != DOKE_OK) {
        refuse(code);
        return false;
    }
    if (kind_ == DecisionKind::LoadQuery)
        updateTLU();
    return true;
}

bool dok::DecisionQuery::findRequester() {
    // The requester is the node the dispatcher passed in, possibly null, so this kind cannot fail
    // here.
    if (kind_ == DecisionKind::HostInfo) {
        fromHostPtr = sender_;
        snprintf(req.reqName, sizeof req.reqName, "%s", hostTypeName(fromHostPtr));
        return true;
    }
    // checkNames has already made sure that hostNames[0] exists; this step must not run before it.
    fromHostPtr = findHost(req.hostNames[0]);
    if (fromHostPtr == nullptr) {
        refuse(DOKE_NON_CLUSTER_HOST);
        return false;
    }
    // A single blank as the type name stands for the requester's own host type; other text is
    // kept.
    if (strcmp(req.reqName, " ") == 0)
        snprintf(req.reqName, sizeof req.reqName, "%s", hostTypeName(fromHostPtr));
    return true;
}

int dok::DecisionQuery::collect() {
    if (!decode())
        return 0;
    // The default name must be in place before the serve-locally rule and the name check read the
    // names.
    if (kind_ == DecisionKind::HostInfo) {
        updateTLU();
        defaultToSender(req, sender_, from_, fname_);
    }
    // The order matters: redirection comes first, so that a daemon that is not the master does not
    // refuse names it may not know, and the requirement is parsed only for a request whose names
    // hold.
    if (!serveOrRedirect() || !checkNames() || !checkRequirement() || !findRequester())
        return 0;
    requesterFound = 0;
    int n = getEligibleSites(&val, &req, kind_ == DecisionKind::HostInfo ? 1 : 0, &requesterFound);
    // For placement and load queries fromHostPtr stays set only while the requester is itself a
    // candidate, so later code must allow for null.
    if (kind_ != DecisionKind::HostInfo && !requesterFound)
        fromHostPtr = nullptr;
    int code = DOKE_OK;
    // A negative count means the collection failed, not that no host fitted. For a load query of 4
    // hosts that finds 3, DEC_EXACT_COUNT gives a refusal; without it 3 is returned.
    if (n < 0)
        code = DOKE_NO_MEM;
    else if (n == 0)
        code = DOKE_NOT_ENOUGH_HOSTS;
    else if (kind_ == DecisionKind::LoadQuery && (req.options & DEC_EXACT_COUNT) && n < req.numHosts)
        code = DOKE_NOT_ENOUGH_HOSTS;
    if (code == DOKE_OK)
        return n;
    refuse(code);
    return 0;
}

// ---- The requirement check --------------------------------------------------------

void chkResReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "chkResReq";
    ignDedicatedResource = 1;
    // One byte more than the decoding limit, for the terminating null.
    char text[KX_RESREQLEN + 1] = "";
    int code = DOKE_OK;
    if (!dok::xdr_fixedString(xdrs, text, KX_RESREQLEN)) {
        if (dok::refusalLogged(from, "undecodable request", fname))
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_string");
        code = DOKE_BAD_DATA;
    } else if (!isMasterCandidate) {
        // Any master candidate checks the requirement itself, not just the current master; other
        // hosts redirect. The -1 marks a datagram, without a channel.
        dok::redirectToMaster(from, hdr, -1);
        return;
    } else {
        resVal val;
        initResVal(&val);
        code = dok::preCheckResReq(text, &val, dok::DecisionKind::ResReqCheck, 0);
        // Freed whatever the code is, since a failed parse may have filled part of val.
        freeResVal(&val);
    }
    // Success is answered here too: the reply is a bare header whose code is the verdict.
    dok::answerRequest(fname, hdr, code, nullptr, nullptr, "xdr_NUVHeader", kHeaderReplySize, from, -1);
}

void dok::resetDecision(void) {
    updHostInfoCnt = 0;
}
