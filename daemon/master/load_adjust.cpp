// The extra load of placed tasks (see load_adjust.h): the adjustment, the
// job-transfer notice sent and received, and the load-adjustment request.
#include "daemon/master/load_adjust.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "daemon/model/authorise.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/load/load_cycle.h"
#include "daemon/load/load_exchange.h"
#include "daemon/load/ncpus.h"
#include "daemon/master/candidates.h"
#include "daemon/master/decision.h"
#include "daemon/master/host_data.h"
#include "daemon/master/wrong_master.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_params.h"
#include "comm/net/sockaddr.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_table.h"
#include "daemon/model/host_node.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_table.h"
#include "resreq/parse_res_req.h"
#include "resreq/res_val.h"

namespace {

// A repeated adjustment within the keep span counts a fifth.
constexpr float kRepeatFactor = 0.2f;

// The encoded notice's bytes for n entries, at most.
size_t noticeBytes(int n) {
    // Every variable part is counted at its padded XDR size: the requirement text is rounded up to
    // a multiple of 4, and each entry takes at most 4 + 68 + 4 = 76 bytes, so 100 entries add
    // 7600. A negative n counts as none.
    return dok::kHeaderRoom + 4 + 4 + ((KX_RESREQLEN + 3) & ~size_t{3}) + (size_t)(n > 0 ? n : 0) * (4 + 68 + 4);
}

// The notice's entries go in pieces of at most this many, each a datagram of
// its own (a header, the requirement of at most 511 characters and 100
// entries of at most 76 bytes stay under DOK_REPLY_DATAGRAM_MAX): a placement
// on thousands of hosts is told whole, where one datagram would hold a
// hundred.
constexpr int kEntriesPerNotice = 100;

// Pieces of a notice of n entries (one for none).
int noticePieces(int n) {
    // Rounds up: 250 entries give (250 + 99) / 100 = 3 pieces, 100 give 1. With no entries one
    // piece remains, so the requirement still travels.
    return n > 0 ? (n + kEntriesPerNotice - 1) / kEntriesPerNotice : 1;
}

// Encodes piece k of the notice into buf (its entries k * kEntriesPerNotice
// on); its length, or -1.
int encodeNotice(std::vector<char>& buf, const jobXfer* xfer, int k) {
    // A shallow copy: piece points into the entries of xfer and owns nothing, so it must not be
    // freed and xfer must outlive the encoding.
    jobXfer piece = *xfer;
    const int first = k * kEntriesPerNotice;
    // For 250 entries piece 2 starts at entry 200 and holds min(100, 50) = 50. A k past the end
    // gives an empty piece instead of a negative count.
    piece.numHosts = std::max(0, std::min(kEntriesPerNotice, xfer->numHosts - first));
    piece.placeEntries = xfer->placeEntries != nullptr ? xfer->placeEntries + first : nullptr;
    buf.resize(noticeBytes(piece.numHosts));
    NUVHeader none{};
    none.refCode = 0;
    // The notice is a request built with the reply encoder: its operation code goes in the
    // argument where an answer passes its result code.
    return dok::encodeReply(buf.data(), (int)buf.size(), &none, DOK_JOB_XFER, &piece, (xdrproc_t)xdr_jobXfer);
}

// Counts the notice under its code and sends it from the daemon's socket,
// within the share of the send buffer of what waits for a neighbour: the
// hosts a request names may be down, and a user names as many as they like
// as often as they like.
int sendNotice(const std::vector<char>& buf, int len, struct sockaddr_storage* to) {
    // This header is not what goes on the wire, since buf already holds the encoded one. It only
    // tells sendReply which code to count the datagram under; channel -1 means there is no client
    // connection.
    NUVHeader counted{};
    counted.opCode = DOK_JOB_XFER;
    return dok::sendReply(buf.data(), len, &counted, to, -1);
}

// Fills to with the host's address and the daemons' port. On false the content of to is not to be
// used.
bool addressOf(hostNode* host, struct sockaddr_storage* to) {
    memset(to, 0, sizeof *to);
    if (getHostNodeIPAddr(host, to) < 0)
        return false;
    // The port is set after the lookup has filled in the address, because the structure was
    // cleared before it.
    sockaddr_setport(to, dok_port);
    return true;
}

// The parameter counts as set as soon as it has a value; the text itself is not looked at.
bool jackUpBusy() {
    return dokParams[DP_QAL_DOK_JACKUP_BUSY].value != nullptr;
}

}  // namespace

void addExtraLoad(int idx, hostNode* host, float amount) {
    if (host == nullptr || host->status == nullptr || idx < 0 || idx >= host->numLoads)
        return;
    if (host->status[0] & HOST_STAT_UNAVAIL)
        return;
    // The run queue indices come first in the load vector, so one comparison separates them from
    // the rest.
    if (idx <= dok::R15M) {
        // The amount goes into the raw value and the normalised one is recomputed from it, so
        // several additions in a row build up in rawLoad and both values stay in step.
        host->rawLoad[idx] += amount;
        host->load[idx] = normalizeRq(compute_ncpus(host), host->rawLoad[idx], dok::hostCpuFactor(host));
    } else {
        // The amount may be negative, for indices that shrink as tasks arrive. For example 50 with
        // -80 added ends at 0, and a ut of 0.9 with 0.3 added ends at 1.0.
        float v = host->load[idx] + amount;
        if (v < 0.0f)
            v = 0.0f;
        if (idx == dok::UT && v > 1.0f)
            v = 1.0f;
        host->load[idx] = v;
    }
    // For the local host the amount is also remembered: jobxfer restarts the countdown, and the
    // newest amount replaces the earlier one for that index.
    if (host == myHostPtr) {
        jobxfer = keepTime;
        if (extraload != nullptr && idx < allInfo.numIndx)
            extraload[idx] = amount;
    }
}

// Only sets bits and never clears them, so a host already marked busy stays so. It reads the load
// as it stands, and therefore has to run after addExtraLoad.
void checkJackUpBusy(int idx, hostNode* host) {
    if (host == nullptr || host->status == nullptr || idx < 0 || idx >= host->numLoads || li == nullptr ||
        idx >= li_len)
        return;
    float value;
    if (idx == dok::R15S || idx == dok::R1M) {
        int ncpus = myHostPtr != nullptr ? compute_ncpus(myHostPtr) : 1;
        value = normalizeRq(ncpus, host->rawLoad[idx], 1.0f) - 1.0f;
    } else {
        value = host->load[idx];
    }
    const float threshold = host->busyThreshold[idx];
    // The direction of the index decides: an increasing one is busy above its threshold, a
    // decreasing one below it. A value equal to the threshold is not busy.
    const bool busy = li[idx].increasing ? value > threshold : value < threshold;
    if (busy) {
        // Word 0 holds the host's overall state, so the index bits begin at word 1: index 3 is bit
        // 3 of word 1, index 33 is bit 1 of word 2.
        host->status[1 + idx / 32] |= 1 << (idx % 32);
        host->status[0] |= HOST_STAT_BUSY;
    }
}

// Callers set placedTasks on each host beforehand, as the size of the raise comes from there. A
// requirement that does not parse leaves all hosts unchanged.
void updExtraLoad(hostNode** hosts, const char* resReq, int count) {
    static const char fname[] = "updExtraLoad";
    if (hosts == nullptr) {
        kx_syslog(LOG_ERR, "%s: Null host pointer", fname);
        return;
    }
    resVal val;
    initResVal(&val);
    const char* text = resReq != nullptr ? resReq : " ";
    // The parse yields what is used below: the mask of indices the requirement reserves and the
    // reserved values. The record is released on the failing path too.
    if (parseResReq(text, &val, &allInfo, dok::resReqParseFlags(dok::DecisionKind::LoadAdjust, 0)) < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed.", fname, "parseResReq", text);
        freeResVal(&val);
        return;
    }
    dok::requestLoadSend();
    const time_t now = time(nullptr);
    const bool jackUp = jackUpBusy();
    const double span = (double)keepTime * (double)exchIntvl;
    for (int i = 0; i < count; i++) {
        hostNode* host = hosts[i];
        if (host == nullptr)
            continue;
        // A host with 4 CPUs and 6 placed tasks gets factor 4. Zero tasks give factor 0, which
        // leaves the loads as they are but still stamps the time.
        float f = (float)std::min<int>(host->placedTasks, host->statInfo.maxCpus);
        if (f < 0.0f)
            f = 1.0f;
        // The span is in the unit of time(), seconds: with keepTime 3 and an interval of 15, a
        // second adjustment within 45 seconds turns factor 4 into 0.8.
        if ((double)host->lastAdjustTime + span > (double)now)
            f *= kRepeatFactor;
        // Stamped only after the test above, which would otherwise find every adjustment to be a
        // repeated one. Repeated adjustments renew the stamp as well, so the span runs from the
        // latest.
        host->lastAdjustTime = now;
        for (int j = 0; j < dok::kBuiltInIndices && li != nullptr && j < li_len; j++) {
            if (j == dok::R15M)
                continue;
            float step;
            // A reserved index moves by the reserved amount, but by no more than jobLoad[1].
            // Increasing: 0.5 reserved against 1.0 gives 0.5. Decreasing: 200 reserved against
            // -100 gives max(-200, -100) = -100. A whole-host reservation takes jobLoad[1] itself.
            if ((val.rusageIndexMask & (1 << j)) && val.values != nullptr) {
                const double a = std::fabs((double)val.values[j]);
                if (a < dok::kWholeHost)
                    step = li[j].increasing ? std::min((float)a, li[j].jobLoad[1])
                                            : std::max((float)-a, li[j].jobLoad[1]);
                else
                    step = li[j].jobLoad[1];
            } else {
                // Without a reservation the index moves by its default per-task step.
                step = li[j].jobLoad[0];
            }
            addExtraLoad(j, host, step * f);
            if (jackUp)
                checkJackUpBusy(j, host);
        }
    }
    freeResVal(&val);
}

// Two separate jobs: with tellMaster set, only the notice is sent and no load changes here;
// otherwise the loads are raised first and the destination hosts are told afterwards.
void loadAdj(jobXfer* xfer, hostNode** hosts, int count, char tellMaster) {
    static const char fname[] = "loadAdj()";
    if (xfer == nullptr)
        return;
    // Checked before anything is changed, so a process with no means of sending does not raise
    // loads either.
    if (dokSock < 0 && !useUdpThread) {
        kx_syslog(LOG_ERR, "%s: invalid channel(dokSock=%d)", fname, dokSock);
        return;
    }
    std::vector<char> buf;
    struct sockaddr_storage to;
    if (tellMaster) {
        hostNode* master = myClusterPtr != nullptr ? myClusterPtr->masterPtr : nullptr;
        if (master == nullptr) {
            kx_syslog(LOG_INFO, "%s: The master is not known; the job transfer is not told", fname);
            return;
        }
        if (!addressOf(master, &to)) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "getHostNodeIPAddr");
            return;
        }
        const char* name = master->name != nullptr ? master->name : "";
        // The first piece that cannot be encoded or sent ends the loop; pieces already sent are
        // not taken back.
        for (int k = 0; k < noticePieces(xfer->numHosts); k++) {
            const int len = encodeNotice(buf, xfer, k);
            if (len < 0) {
                kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_NUVHeader/xdr_jobXfer");
                return;
            }
            DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "loadAdj: tell master(%s) of job xfer (len=%d)", name, len);
            if (sendNotice(buf, len, &to) < 0) {
                kx_syslog(LOG_ERR, "%s: Failed to tell master(%s) of job xfer (len=%d): %m", fname, name, len);
                return;
            }
        }
        return;
    }
    // Runs before the null test because updExtraLoad logs a null list itself.
    updExtraLoad(hosts, xfer->resReq, count);
    if (hosts == nullptr)
        return;
    // Stays null while the master is not known; the comparison in the loop then excludes no host,
    // as null hosts are skipped before it.
    hostNode* master = myClusterPtr != nullptr && myClusterPtr->masterKnown ? myClusterPtr->masterPtr : nullptr;
    // A destination host is told in the piece of the notice that names it:
    // its own entry is what it adds to its load.
    std::unordered_map<std::string, int> pieceOf;
    // Entry 250 falls in piece 2. emplace keeps the first position of a name that occurs twice.
    for (int e = 0; e < xfer->numHosts && xfer->placeEntries != nullptr; e++)
        pieceOf.emplace(xfer->placeEntries[e].hostName, e / kEntriesPerNotice);
    // The piece now held in buf. Consecutive hosts named in the same piece share one encoding; -1
    // matches no piece, so the first host always encodes.
    int encoded = -1;
    int len = -1;
    for (int i = 0; i < count; i++) {
        hostNode* host = hosts[i];
        if (host == nullptr || host == master || host == myHostPtr || host->numAddrs == 0)
            continue;
        const char* name = host->name != nullptr ? host->name : "";
        if (!addressOf(host, &to)) {
            kx_syslog(LOG_ERR, "%s: getHostNodeIPAddr failed for host %s", fname, name);
            continue;
        }
        auto found = pieceOf.find(name);
        // A host whose name is in no entry is sent piece 0.
        const int k = found != pieceOf.end() ? found->second : 0;
        if (k != encoded) {
            len = encodeNotice(buf, xfer, k);
            if (len < 0) {
                kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_NUVHeader/xdr_jobXfer");
                return;
            }
            encoded = k;
        }
        DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, "loadAdj: inform destination host %s (len=%d) of job xfer", name, len);
        // A host not told (down, or over its share) keeps the others from
        // nothing; the requests that name it come as often as a user likes.
        if (sendNotice(buf, len, &to) < 0 && dok::replyLineNow(&to, fname))
            kx_syslog(LOG_ERR, "%s: Failed to inform destination host %s (len=%d) of job xfer: %m", fname, name, len);
    }
}

// The receiving side of loadAdj: each entry sets the host's task count here and raises its load,
// with no answer to the sender.
void jobxferReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "jobxferReq()";
    // Tested before decoding, so a message that fails the port check has no effect at all.
    if (!dokPortOk(from))
        return;
    if (myClusterPtr != nullptr && myClusterPtr->masterKnown && myClusterPtr->masterPtr != nullptr &&
        equivHostAddr(myClusterPtr->masterPtr, from))
        dok::noteLocalMasterHeard();
    jobXfer xfer{};
    if (!xdr_jobXfer(xdrs, &xfer, hdr)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_jobXfer");
        return;
    }
    for (int i = 0; i < xfer.numHosts; i++) {
        placeEntry& e = xfer.placeEntries[i];
        // The name came off the wire, so it is terminated before it is used as a string.
        e.hostName[sizeof e.hostName - 1] = '\0';
        hostNode* host = findHost(e.hostName);
        if (host == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s not found in jobxferReq", fname, e.hostName);
            continue;
        }
        // placedTasks is a short: a count of 40000 becomes 32767 rather than wrapping to a
        // negative number. The count replaces the earlier one.
        host->placedTasks = (short)std::clamp(e.taskCount, -32768, 32767);
        // Called for one host at a time, so an unknown name costs only its own entry. A host named
        // twice gets the reduced factor the second time if keepTime spans any time.
        updExtraLoad(&host, xfer.resReq, 1);
    }
}

// Each step runs only while code is still DOKE_OK, and every path on the master ends in the single
// answer at the bottom, which carries the first failure.
void loadadjReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
    static const char fname[] = "loadadjReq";
    DOK_DEBUG_LOG(LC_TRACE | LC_COMM | LC_HANG, LOG_DEBUG, "%s: Entering this routine...", fname);
    ignDedicatedResource = 1;
    if (!masterMe) {
        dok::redirectToMaster(from, hdr, chfd);
        return;
    }
    int code = DOKE_OK;
    jobXfer xfer{};
    resVal val;
    initResVal(&val);
    if (!xdr_jobXfer(xdrs, &xfer, hdr)) {
        if (dok::refusalLogged(from, "undecodable request", fname))
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "xdr_jobXfer");
        code = DOKE_BAD_DATA;
    } else if (initCandList() < 0) {
        code = DOKE_NO_MEM;
    } else {
        xfer.resReq[sizeof xfer.resReq - 1] = '\0';
        code = dok::preCheckResReq(xfer.resReq, &val, dok::DecisionKind::LoadAdjust, 0);
    }
    int n = 0;
    for (int i = 0; code == DOKE_OK && i < xfer.numHosts; i++) {
        placeEntry& e = xfer.placeEntries[i];
        e.hostName[sizeof e.hostName - 1] = '\0';
        // Only servers of the local cluster are looked up; other names are passed over without
        // changing the answer's code.
        hostNode* host = myClusterPtr != nullptr ? findHostbyList(myClusterPtr->servers, e.hostName) : nullptr;
        if (host == nullptr)
            continue;
        const short tasks = (short)std::clamp(e.taskCount, -32768, 32767);
        int at = -1;
        // Keeps each host in the list once, so updExtraLoad does not raise it twice for one
        // request.
        for (int k = 0; k < n; k++)
            if (candidates[k] == host)
                at = k;
        if (at >= 0) {
            // Counts for a repeated name add up: 3 and then 2 give 5, limited to the range of a
            // short.
            candidates[at]->placedTasks = (short)std::clamp(candidates[at]->placedTasks + tasks, -32768, 32767);
            continue;
        }
        if (addCandList(host, n) < 0) {
            code = DOKE_NO_MEM;
            break;
        }
        // Overwrites what an earlier request left in the field; only later entries of this same
        // request add to it.
        host->placedTasks = tasks;
        n++;
    }
    // Reached only when all entries were gone through without failure, so a refused request raises
    // no load and sends no notice.
    if (code == DOKE_OK)
        loadAdj(&xfer, candidates, n, 0);
    // Valid on every path, since val was initialised before the first step that can fail.
    freeResVal(&val);
    dok::answerRequest(fname, hdr, code, nullptr, nullptr, "xdr_NUVHeader", 512, from, chfd,
                       "%s: Failed to send load adjustment decision to %s (len=%d): %m");
}
