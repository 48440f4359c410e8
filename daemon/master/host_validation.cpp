// Host validation, the host list and registration (see host_validation.h).
#include "daemon/master/host_validation.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "base/log.h"
#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/client/master_list.h"
#include "comm/names/name_service.h"
#include "comm/names/reg_hosts.h"
#include "comm/net/sockaddr.h"
#include "comm/wire/codec.h"
#include "comm/wire/hinfo_msg.h"
#include "comm/wire/query_msg.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/master/rvmod.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/master/call_master.h"
#include "daemon/master/host_info.h"
#include "daemon/master/info_tables.h"
#include "daemon/model/cluster.h"
#include "daemon/model/float_clients.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_node.h"
#include "daemon/model/resource_table.h"

namespace {

constexpr int kValidateBufSize = 512;
constexpr int kRegBufSize = 8192;
constexpr int kMinAllHostsBuf = 32768;
// The host-list word of a floating client.
constexpr int kFloatClientWord = 0x200;

// The host the question is about, by this master's own host table: by the
// address when the asker gave one, the name it gave only a hint
// (dok::hostOfAddress); an older asker's name compared whole
// (dok::hostNamedWhole), never by its first label: "hostb.evil.example" is
// an outsider's own name, not hostb's. Null, or for an address whose name is
// being looked up here DOKE_NAME_PENDING into *code.
hostNode* hostAskedAbout(const decisionReq& req, const char* name, const struct sockaddr_storage* about,
                         int* code) {
    static const char fname[] = "validateHostReq";
    if (about == nullptr)
        return dok::hostNamedWhole(name);
    bool pending = false;
    hostNode* host = dok::hostOfAddress(about, name, fname, &pending);
    if (host == nullptr && !pending && req.options != 0) {
        // A floating client is admitted for its own address, under the
        // name that address has here: a name server is asked about it off
        // the main loop only, and the question refused meanwhile.
        dok::UniqueAddrinfo named;
        const dok::SenderName state = dok::nameSender(about, &named);
        pending = state == dok::SenderName::Pending;
        if (state == dok::SenderName::Named)
            host = checkNewFloatClient(named.get());
    }
    if (pending)
        *code = DOKE_NAME_PENDING;
    return host;
}

// The host the question is about is in the table, or is admitted as a
// floating client when the request allows it.
int judgeHost(const decisionReq& req, const struct sockaddr_storage* from) {
    static const char fname[] = "validateHostReq";
    const char* name = req.hostNames[1] != nullptr ? req.hostNames[1] : "";
    struct sockaddr_storage address;
    const bool byAddress = dok::questionAddress(req, &address);
    int code = DOKE_OK;
    hostNode* host = hostAskedAbout(req, name, byAddress ? &address : nullptr, &code);
    if (code == DOKE_NAME_PENDING)
        return code;
    if (host == nullptr && !byAddress && req.options != 0) {
        // The name is what an older asking daemon found for a sender nobody
        // knows: a name server is asked about it off the main loop only,
        // and the question refused meanwhile, within the asker's share.
        dok::UniqueAddrinfo found;
        if (dok::nameAddresses(name, &found, false, from) == dok::SenderName::Pending)
            return DOKE_NAME_PENDING;
        if (found)
            host = checkNewFloatClient(found.get());
    }
    if (host == nullptr) {
        // Any outsider can make a host ask about it: once a minute per host
        // that asks.
        if (dok::refusalLogged(from, "host outside the cluster asked about", fname))
            kx_syslog(LOG_WARNING, "%s: <%s> is non-%s host", fname, dok::loggableText(name, KX_HOSTNAMELEN).c_str(),
                      capitalPrefix != nullptr ? capitalPrefix : "");
        return DOKE_UNKNOWN_HOST;
    }
    if (host->floatClient)
        updateFloatClientExpire(host);
    return DOKE_OK;
}

// One host-list record: the common fields, processor count and memory only
// as far as they are known, the floating-client word, no bit maps.
void fillListRecord(hostNode* host, shortHInfo* record) {
    *record = shortHInfo{};
    snprintf(record->hostName, sizeof record->hostName, "%s", host->name != nullptr ? host->name : "");
    dok::fillCommonHostFields(host, record, 8);
    if (host->infoValid || rvmod_hostok(host))
        record->maxCpus = host->statInfo.maxCpus;
    record->statusWord = host->floatClient ? kFloatClientWord : 0;
}

// A name a host may register under: one line's word of at most 63
// characters, no blank or control character.
bool goodRegName(const char* name) {
    size_t len = strlen(name);
    if (len == 0 || len >= KX_HOSTNAMELEN)
        return false;
    return std::none_of(name, name + len, [](char c) {
        auto u = (unsigned char)c;
        return std::isspace(u) || std::iscntrl(u);
    });
}

// A configured host (not a floating client) or a master candidate: its
// address is the cluster file's, never a registration's.
bool configuredName(const char* name) {
    hostNode* host = findHost(name);
    if (host != nullptr && !host->floatClient)
        return true;
    return getMasterCandidateNoByName_(name) >= 0;
}

// Whether this host, not the master, records registrations: when it takes
// its configuration from the daemons, or has no shared directory.
bool recordsAsNonMaster() {
    const char* getConf = dokParams[DP_NUV_GET_CONF].value;
    if (getConf != nullptr && strcasecmp(getConf, "DOK") == 0)
        return true;
    const char* share = dokParams[DP_KXB_SHAREDIR].value;
    struct stat st;
    return share == nullptr || stat(share, &st) != 0 || !S_ISDIR(st.st_mode);
}

}  // namespace

void validateHostReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
    static const char fname[] = "validateHostReq";
    DOK_DEBUG_LOG(LC_TRACE | LC_COMM | LC_HANG, LOG_DEBUG1, "%s: Entering this routine...", fname);
    decisionReq req = {};
    int code;
    if (!xdr_decisionReq(xdrs, &req, hdr))
        code = DOKE_BAD_DATA;
    else if (!masterMe)
        code = DOKE_WRONG_MASTER;
    else if (req.numNames != 2 || req.hostNames == nullptr)
        code = DOKE_BAD_DATA;
    else
        code = judgeHost(req, from);
    xdr_qalfree((xdrproc_t)xdr_decisionReq, &req, hdr);
    dok::answerRequest(fname, hdr, code, nullptr, nullptr, "xdr_encodeMsg_NUV", kValidateBufSize, from, chfd,
                       "%s: Failed in sending reply to %s (len=%d): %m");
}

void getAllHostsReq(XDR*, NUVHeader* hdr, int chfd) {
    static const char fname[] = "getAllHostsReq";
    std::vector<shortHInfo> records;
    if (myClusterPtr != nullptr) {
        for (hostNode* h = myClusterPtr->servers; h != nullptr; h = h->next)
            fillListRecord(h, &records.emplace_back());
        for (hostNode* h = myClusterPtr->clients; h != nullptr; h = h->next)
            fillListRecord(h, &records.emplace_back());
    }
    hostInfoReply reply = {};
    reply.nHost = (int)records.size();
    reply.nIndex = allInfo.numIndx;
    reply.shortKxInfo = getCShortInfo(hdr->version);
    reply.hostMatrix = records.data();
    // Sized from the content: many hosts or models outgrow any fixed share.
    int size = std::max(xdrsize_hostInfoReply(&reply) + getQalHeaderLen(), kMinAllHostsBuf);
    if (chfd >= 0)
        chanSetMode_(chfd, CHAN_MODE_BLOCK);
    dok::answerRequest(fname, hdr, DOKE_OK, &reply, (xdrproc_t)xdr_hostInfoReply, "xdr_encodeMsg_NUV", size, nullptr,
                       chfd, "%s: Failed in sending get all hosts reply: %m");
}

// Whether the registered-hosts table holds what the file does not yet.
static bool regHostsDirty = false;
// Whether the line of a full registered-hosts table was written: once.
static bool regHostsCapLogged = false;

// The most names the registered-hosts file holds.
static int regHostsCap() {
    constexpr int kDefaultCap = 10000;
    int n = 0;
    const char* v = dokParams[DP_QAL_DOK_REG_HOSTS_MAX].value;
    return v != nullptr && dok::parseNumber(std::string_view(v), n) && n > 0 ? n : kDefaultCap;
}

int dokRecordRegHost(const char* name, const struct sockaddr_storage* from) {
    static const char fname[] = "updRegHostsCacheFile";
    char text[KX_ADDRLEN + 1];
    if (from == nullptr || sockaddr_ntop_address(from, text, sizeof text, 0) == nullptr) {
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: sockaddr_pton() failed", fname);
        return -1;
    }
    // Each name is one more line of a file every host reads: a cap, with one
    // line when it is reached, and one name per address, so that no sender
    // maps many names to itself.
    const int cap = regHostsCap();
    if (dok::regHostsCount() >= cap && !dok::regHostsHasName(name)) {
        if (!regHostsCapLogged) {
            regHostsCapLogged = true;
            kx_syslog(LOG_WARNING, "%s: %d registered hosts already; further names are refused", fname, cap);
        }
        return -1;
    }
    const int changed = updateRegHostsCacheFileMapItem(name, text);
    if (changed < 0)
        return -1;
    if (dok::regHostsDropOtherNames(name, text) > 0 || changed > 0)
        regHostsDirty = true;
    return 0;
}

void dok::flushRegHosts(void) {
    if (!regHostsDirty)
        return;
    regHostsDirty = false;
    static bool failureLogged = false;
    if (dumpRegHostsCacheFile() == 0) {
        failureLogged = false;
        return;
    }
    if (!failureLogged) {
        failureLogged = true;
        const char* path = regHostsCacheFilePath();
        kx_syslog(LOG_ERR, "%s: the registered-hosts file <%s> cannot be written; the names stay in memory",
                  "flushRegHosts", path != nullptr ? path : "");
    }
}

void regHostReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "regHostReq";
    char* name = nullptr;
    int code = DOKE_OK;
    if (!xdr_var_string(xdrs, &name) || name == nullptr)
        code = DOKE_BAD_DATA;
    else if (!goodRegName(name))
        code = DOKE_BAD_DATA;
    else if (configuredName(name))
        code = DOKE_HOST_REGISTERED;
    else if ((masterMe || recordsAsNonMaster()) && dokRecordRegHost(name, from) != 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "updRegHostsCacheFile");
        code = DOKE_REG_CACHE_FAILED;
    }
    free(name);
    dok::answerRequest(fname, hdr, code, nullptr, nullptr, "xdr_encodeMsg_NUV", kRegBufSize, from, -1);
}

void dok::resetHostValidation(void) {
    regHostsDirty = false;
    regHostsCapLogged = false;
}
