// Request 35 and the master's side of live reconfiguration (see
// live_reconfig.h).
#include "daemon/membership/live_reconfig.h"

#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/log_mask.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"
#include "base/lexer.h"
#include "base/lines.h"
#include "comm/wire/codec.h"
#include "comm/wire/xdr_util.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/master/host_info.h"
#include "daemon/master/info_tables.h"
#include "daemon/master/remote_hosts.h"
#include "daemon/model/authorise.h"
#include "daemon/model/cluster.h"
#include "daemon/model/conf_open.h"
#include "daemon/model/config_names.h"
#include "daemon/model/host_entry_ops.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/host_section.h"
#include "daemon/model/host_table.h"
#include "daemon/model/host_types.h"
#include "daemon/model/live_conf_binding.h"
#include "daemon/model/add_host.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/membership/add_host_request.h"
#include "daemon/membership/cluster_file_edit.h"

namespace {

const char kReqFname[] = "LiC_liveReconfReq";
const char kError[] = "Dok encounter with an error during handling the request";
const char kPartial[] = "#DOK PARTIAL#";

keyList hostKeys[LIC_HOST_KEYS + 1] = {
    {"hostname", nullptr, 0}, {"model", nullptr, 0}, {"type", nullptr, 0},
    {"server", nullptr, 0},   {"r1m", nullptr, 0},   {"mem", nullptr, 0},
    {"swp", nullptr, 0},      {"tmp", nullptr, 0},   {"resources", nullptr, 0},
    {nullptr, nullptr, 0},
};

bool liveTrace() {
    return logclassFlag(LC2_LIVECONF);
}

// The path of the file the engine was bound to again (the live copy read at
// a take-over, or the file in use after the daemon's own edit);
// dok_whichFileRead points at it.
char rebuildPath[4097];

// Compares the files the engine keeps with their check sums (a difference
// sets its persistence failure), unless a failure stops the engine already.
void verifyFiles() {
    if (LiC_isPersistDisabled())
        return;
    const char* dir = dokParams[DP_QAL_LIVE_CONFDIR].value;
    if (dir != nullptr && dir[0] != '\0' && LiC_checkWorkingDir(dir) == 0)
        LiC_CheckObjectConfControlSum();
}

// Binds the engine afresh to the open file at path (its text fed as the
// model of the cluster file), saving into the live directory. The caller
// closes the file.
void bindEngineTo(const char* path, FILE* fp) {
    snprintf(rebuildPath, sizeof rebuildPath, "%s", path);
    LiC_confMappingFree();
    const char* threadValue = dokParams[DP_QAL_LIVE_CONF_THREAD].value;
    int thread = threadValue != nullptr && strcasecmp(threadValue, "Y") == 0 ? 1 : 0;
    dok::noteClusterFileRead(rebuildPath);
    const char* slash = strrchr(rebuildPath, '/');
    LiC_dokInit(dokParams[DP_QAL_LIVE_CONFDIR].value, 1, thread, slash != nullptr ? slash + 1 : rebuildPath);
    dok::feedLiveLines(fp, LIC_CLUSTER_FILE);
    dok::clusterFileBound();
}

// Whether a string of the encoded body, rescanned from its length word, holds
// a NUL before its end: the decoded C string would silently stop there.
bool nextStringHoldsNul(XDR* xdrs, bool* holds) {
    u_int len = 0;
    if (!xdr_u_int(xdrs, &len) || len > XDR_MAX_VAR_LEN || len > dok::xdr_bytesLeft(xdrs))
        return false;
    std::vector<char> bytes(len);
    if (len > 0 && !xdr_opaque(xdrs, bytes.data(), len))
        return false;
    *holds = *holds || (len > 0 && memchr(bytes.data(), '\0', len) != nullptr);
    return true;
}

// The key whose name or value would break the file's line structure: a
// newline, a carriage return, or a NUL the wire text held (rescanned from
// start, the body's position). Null when every pair is clean.
const char* unsafePairKey(XDR* xdrs, u_int start, const qalLiveConf& req) {
    u_int end = xdr_getpos(xdrs);
    std::vector<bool> nul((size_t)req.numPairs, false);
    int action = 0, type = 0, count = 0;
    bool identityNul = false;
    if (xdr_setpos(xdrs, start) && xdr_int(xdrs, &action) && xdr_int(xdrs, &type) &&
        nextStringHoldsNul(xdrs, &identityNul) && xdr_int(xdrs, &count) && count == req.numPairs) {
        for (int i = 0; i < count; i++) {
            bool keyNul = false, valueNul = false;
            if (!nextStringHoldsNul(xdrs, &keyNul) || !nextStringHoldsNul(xdrs, &valueNul))
                break;
            nul[(size_t)i] = keyNul || valueNul;
        }
    }
    xdr_setpos(xdrs, end);
    for (int i = 0; i < req.numPairs; i++) {
        const char* k = req.keys[i] != nullptr ? req.keys[i] : "";
        const char* v = req.values[i] != nullptr ? req.values[i] : "";
        if (nul[(size_t)i] || strpbrk(k, "\r\n") != nullptr || strpbrk(v, "\r\n") != nullptr)
            return k;
    }
    return nullptr;
}

bool identityIsUnsafe(const qalLiveConf& req) {
    return req.identity == nullptr || !dok::isPlainHostName(req.identity);
}

// Whether a value stands in its column of the Host row as written: the
// engine groups a value of several words in parentheses itself, so the value
// brings none, nor anything that ends the value, the row or the line (a
// control character, a quote, a comment, a continuation, the ";" that joins
// the pairs of the engine's request text); brackets come in unnested pairs.
bool liveValueOk(const char* value) {
    bool inBracket = false;
    for (const char* p = value != nullptr ? value : ""; *p != '\0'; p++) {
        const unsigned char c = (unsigned char)*p;
        if (c < 0x20 || c == 0x7f || strchr("\"'#\\;()", c) != nullptr)
            return false;
        if (c == '[' || c == ']') {
            if ((c == '[') == inBracket)
                return false;
            inBracket = !inBracket;
        }
    }
    return !inBracket;
}

// A number that reads whole and is finite; *negative when it is below 0.
bool isThreshold(const char* value, bool* negative) {
    char* end = nullptr;
    errno = 0;
    const double d = strtod(value, &end);
    *negative = d < 0;
    return end != value && *end == '\0' && errno == 0 && std::isfinite(d);
}

// Whether the value is one its column holds: the known model and type (or
// "!", taken from the host), 1 for server (a host added so is a server), a
// number not below 0 for a load threshold (a load, an amount of memory or
// space), defined resource names (each may be "!"-marked) for resources.
// "-" leaves any column empty; an empty value is refused, as a key given
// without its value is more likely a slip than a wish for an empty column.
// The key is one of the host keys (hostname is checked apart). The reason
// of a refusal, beyond the column's name, in *why.
bool columnValueOk(const char* key, const char* value, std::string* why) {
    if (value[0] == '\0') {
        *why = ": no value (\"-\" leaves the column empty)";
        return false;
    }
    if (strcmp(value, "-") == 0)
        return true;
    if (strcasecmp(key, "model") == 0)
        return strcmp(value, "!") == 0 || validHostModel(value) >= 0;
    if (strcasecmp(key, "type") == 0)
        return strcmp(value, "!") == 0 || validHostType(value) >= 0;
    if (strcasecmp(key, "server") == 0)
        return strcmp(value, "1") == 0;
    if (strcasecmp(key, "resources") == 0) {
        std::string words = value;
        char* cursor = words.data();
        while (char* w = getNextWord_(&cursor))
            if (validResource(w[0] == '!' ? w + 1 : w) < 0)
                return false;
        return true;
    }
    if (strcasecmp(key, "hostname") == 0)
        return true;
    bool negative = false;
    if (!isThreshold(value, &negative))
        return false;
    if (negative)
        *why = ": a load threshold is not below 0";
    return !negative;
}

bool isHostKey(const char* key) {
    for (int k = 0; k < LIC_HOST_KEYS; k++)
        if (strcasecmp(key, hostKeys[k].key) == 0)
            return true;
    return false;
}

// The first pair the request may not write: a value that does not stand as
// one value, a host key's value that is none its column holds (a pair of any
// other key is not written), or a hostname pair naming another host than the
// request's identity (resolved to official). Null when every pair may be
// written; the reason in *why.
const char* refusedPair(const qalLiveConf& req, const char* official, std::string* why) {
    for (int i = 0; i < req.numPairs; i++) {
        const char* k = req.keys[i] != nullptr ? req.keys[i] : "";
        const char* v = req.values[i] != nullptr ? req.values[i] : "";
        std::string reason;
        if (!liveValueOk(v) || (isHostKey(k) && !columnValueOk(k, v, &reason))) {
            *why = "Invalid value for <" + dok::loggableText(k, 256) + ">" + reason;
            return k;
        }
        // The row is the request's host's: a hostname pair of another host
        // would write a second row of that host.
        if (strcasecmp(k, "hostname") == 0 && *v != '\0' && strcmp(v, "-") != 0 &&
            !equalHost_(v, req.identity) && !equalHost_(v, official)) {
            *why = "hostname <" + dok::loggableText(v, 256) + "> is not the host <" +
                   dok::loggableText(req.identity, 256) + "> of the request";
            return k;
        }
    }
    return nullptr;
}

void freeHostKeyValues(keyList* keys) {
    for (int i = 0; i < LIC_HOST_KEYS; i++) {
        free(keys[i].val);
        keys[i].val = nullptr;
        keys[i].position = 0;
    }
}

// Sends the liveHostReplay; failures logged, nothing sent.
void sendLiveReply(NUVHeader* hdr, int status, hostInfoReply* info, char* msg, struct sockaddr_storage* from,
                   int chfd) {
    liveHostReplay body{status, status == 0 ? info : nullptr, msg != nullptr ? msg : const_cast<char*>("")};
    int size = LIC_MSGBUF_SIZE + getQalHeaderLen() + 64;
    if (status == 0 && info != nullptr)
        size += xdrsize_hostInfoReply(info);
    dok::answerRequest(kReqFname, hdr, DOKE_OK, &body, (xdrproc_t)xdr_liveHostReplay, "xdr_encodeMsg_NUV", size,
                       from, chfd, "%s: chanWrite_(%s) failed, %m (len=%d).");
}

}  // namespace

keyList* LiC_init_host_keylist(void) {
    return hostKeys;
}

void dumpQalLiveConf(const char* caller, int level, const qalLiveConf* request) {
    if (request == nullptr)
        return;
    kx_syslog(level, "%s: ******* Begin %s *******", caller, "qalLiveConf");
    if (request->action == Lic_ACTION_CREATE)
        kx_syslog(level, "%s: action: Lic_ACTION_CREATE", caller);
    else if (request->action == Lic_ACTION_DELETE)
        kx_syslog(level, "%s:  action: Lic_ACTION_DELETE", caller);
    if (request->objectType == LiC_OBJECT_HOST)
        kx_syslog(level, "%s: object_type: LiC_OBJECT_HOST", caller);
    kx_syslog(level, "%s: identity: %s", caller, request->identity != nullptr ? request->identity : "");
    kx_syslog(level, "%s: Params: ", caller);
    for (int i = 0; i < request->numPairs && request->keys != nullptr && request->values != nullptr; i++)
        kx_syslog(level, "%s:   %s=%s", caller, request->keys[i] != nullptr ? request->keys[i] : "",
                  request->values[i] != nullptr ? request->values[i] : "");
    kx_syslog(level, "%s: ******* End %s *******", caller, "qalLiveConf");
}

int LiC_kxReq2KxbReq(const qalLiveConf* wire, liveConfReq* out, keyList* keys) {
    static const char fname[] = "LiC_kxReq2KxbReq";
    if (wire == nullptr || out == nullptr || keys == nullptr) {
        kx_syslog(LOG_DEBUG, "%s: NULL input parameter", fname);
        return -1;
    }
    *out = liveConfReq{wire->action, wire->objectType, nullptr, nullptr, nullptr, 0};
    // The text grows with the pairs: a long resource list is kept whole.
    std::string text;
    for (int i = 0; i < wire->numPairs && wire->keys != nullptr && wire->values != nullptr; i++) {
        const char* k = wire->keys[i] != nullptr ? wire->keys[i] : "";
        const char* v = wire->values[i] != nullptr ? wire->values[i] : "";
        if (i > 0)
            text += " ;";
        text += std::string(k) + "=" + v;
        putValue(keys, k, v);
    }
    if (keys[0].val == nullptr || keys[0].val[0] == '\0')
        putValue(keys, "hostname", wire->identity != nullptr ? wire->identity : "");
    out->identity = strdup(wire->identity != nullptr ? wire->identity : "");
    out->keyValues = strdup(text.c_str());
    if (out->identity == nullptr || out->keyValues == nullptr) {
        free(out->identity);
        free(out->keyValues);
        out->identity = out->keyValues = nullptr;
        return -1;
    }
    return 0;
}

int LiC_dokConfMappingReq(keyList* keys, int count, liveConfReq* request, char actionArg, int stage, char* msg) {
    if (request == nullptr || keys == nullptr)
        return -1;
    if (request->action != Lic_ACTION_DELETE) {
        bool any = false;
        for (int i = 0; i < count && keys[i].key != nullptr; i++)
            any = any || keys[i].val != nullptr;
        if (!any)
            return -1;
    }
    if (LiC_checkObjectActions(request, msg) != 1)
        return -1;
    LiC_setEffectiveTime((long long)time(nullptr));
    if ((request->action == Lic_ACTION_UPDATE || request->action == Lic_ACTION_ADDMEMBER) &&
        LiC_itemExist(request) != 0)
        request->action = Lic_ACTION_CREATE;
    int rc = LiC_confMappingReq(keys, count, request, actionArg, stage);
    if (rc == -1) {
        if (LiC_checkPersistFail() != 0)
            LiC_msglog(LOG_ERR, "LiC_dokConfMappingReq", msg, "%s", LiC_getPersistFailString());
        LiC_rmLastReqFromResultSet();
    }
    return rc;
}

hostNode* LiC_addHost(const char* officialName, hostEntry* entry, const struct sockaddr_storage* addr, int numPairs,
                      char** keys, char** values, char* msg) {
    static const char fname[] = "LiC_addHost";
    clusterNode* cluster = myClusterPtr;
    if (cluster == nullptr || officialName == nullptr)
        return nullptr;
    hostEntry built{};
    bool own = entry == nullptr;
    if (own) {
        if (createHostEntry(&built, officialName, numPairs, keys, values, msg) == 0) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "createHostEntry");
            return nullptr;
        }
        entry = &built;
        if (addr != nullptr)
            entry->addr = *addr;
    }
    if (liveTrace())
        kx_syslog(LOG_DEBUG, "%s: Call addHost() to add the new host node to HOSTLIST for <%s>", fname,
                  officialName);
    int line = 0;
    hostNode* node = addHost(cluster, entry, nullptr, "", &line, nullptr, 0, 1, msg);
    if (node == nullptr)
        cluster->checkSum = (unsigned short)(cluster->checkSum + (signed char)officialName[0]);
    else
        cluster->numServers++;
    if (own)
        dok::freeHostEntry(&built);
    return node;
}

int LiC_createHostDok(const liveConfReq* request, const char* officialName, int numPairs, char** keys,
                      char** values, char* msg) {
    static const char fname[] = "LiC_createHostDok";
    if (liveTrace())
        kx_syslog(LOG_DEBUG, "%s: Entering ...", fname);
    int rc = -1;
    struct addrinfo* addrs = nullptr;
    do {
        if (request == nullptr || request->identity == nullptr || officialName == nullptr) {
            kx_syslog(LOG_ERR, "%s: Empty parameters", fname);
            LiC_msglog(LOG_ERR, fname, msg, kError);
            break;
        }
        addrs = ns_getAddrinfoByName_(request->identity);
        if (addrs == nullptr || addrs->ai_addr == nullptr) {
            LiC_msglog(LOG_ERR, fname, msg, "<%s> is not a valid host name", request->identity);
            break;
        }
        if (myClusterPtr == nullptr || findClientbyHash(myClusterPtr, officialName) != nullptr ||
            findHostbyList(myClusterPtr->servers, officialName) != nullptr) {
            LiC_msglog(LOG_ERR, fname, msg, "Host <%s> already exists", request->identity);
            break;
        }
        if (liveTrace())
            kx_syslog(LOG_DEBUG, "%s: twconf create host=%s ", fname, officialName);
        struct sockaddr_storage addr{};
        memcpy(&addr, addrs->ai_addr, std::min((size_t)addrs->ai_addrlen, sizeof addr));
        // A pair whose value is "-" leaves its column empty: it is not given.
        std::vector<char*> givenKeys, givenValues;
        for (int i = 0; i < numPairs; i++) {
            if (values[i] != nullptr && strcmp(values[i], "-") == 0)
                continue;
            givenKeys.push_back(keys[i]);
            givenValues.push_back(values[i]);
        }
        numPairs = (int)givenKeys.size();
        keys = givenKeys.data();
        values = givenValues.data();
        hostNode* node = LiC_addHost(officialName, nullptr, &addr, numPairs, keys, values, msg);
        if (node == nullptr)
            break;
        if (dynamicAddResourceMap(myClusterPtr->name, node, numPairs, keys, values, 0) != 0) {
            LiC_msglog(LOG_ERR, fname, msg, "Fail in adding resources for host <%s>", officialName);
            break;
        }
        rc = 0;
    } while (false);
    if (addrs != nullptr)
        ns_freeaddrinfo(addrs);
    if (liveTrace())
        kx_syslog(LOG_DEBUG, "%s: Leaving ...", fname);
    return rc;
}

int LiC_createHostByKeylist(keyList* columns, char* msg) {
    if (columns == nullptr)
        return 0;
    std::vector<std::string> names, values;
    std::string hostName;
    for (int k = 0; k < LIC_HOST_KEYS; k++) {
        for (int c = 0; columns[c].key != nullptr; c++) {
            // A column the section does not name says nothing of the host.
            if (columns[c].position < 0 || strcasecmp(columns[c].key, hostKeys[k].key) != 0)
                continue;
            names.emplace_back(hostKeys[k].key);
            values.emplace_back(columns[c].val != nullptr ? columns[c].val : "");
            if (k == 0)
                hostName = values.back();
        }
    }
    char official[NI_MAXHOST];
    if (hostName.empty()) {
        LiC_msglog(LOG_DEBUG, "LiC_createHostByKeylist", msg, "a row without a host name is not taken");
        return 0;
    }
    if (ns_getHostNameByName_(hostName.c_str(), official, sizeof official) == nullptr) {
        LiC_msglog(LOG_DEBUG, "LiC_createHostByKeylist", msg,
                   "host <%s> is not taken: the name does not resolve (neither the hosts file nor the resolver "
                   "knows it)",
                   hostName.c_str());
        return 0;
    }
    if (myClusterPtr == nullptr || findClientbyHash(myClusterPtr, official) != nullptr ||
        findHostbyList(myClusterPtr->servers, official) != nullptr)
        return 0;
    std::vector<char*> k, v;
    for (size_t i = 0; i < names.size(); i++) {
        k.push_back(names[i].data());
        v.push_back(values[i].data());
    }
    liveConfReq request{Lic_ACTION_CREATE, LiC_OBJECT_HOST, hostName.data(), nullptr, nullptr, 0};
    LiC_createHostDok(&request, official, (int)k.size(), k.data(), v.data(), msg);
    return 0;
}

int LiC_readClusterFile4NewMaster(const char* path) {
    static const char fname[] = "LiC_readClusterFile4NewMaster";
    FILE* fp = confOpen(path, "r");
    if (fp == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "confOpen", path);
        return -1;
    }
    std::unique_ptr<FILE, decltype(&fclose)> closer(fp, &fclose);
    std::vector<keyList> table = dok::hostSectionKeys();
    keyList* keys = LiC_copyKeyList(table.data(), (int)table.size() - 1);
    if (keys == nullptr)
        return -1;
    std::unique_ptr<keyList, decltype(&LiC_freeKeyList)> keysOwner(keys, &LiC_freeKeyList);
    std::unique_ptr<char, decltype(&free)> msg(static_cast<char*>(calloc(LIC_MSGBUF_SIZE, 1)), &free);
    if (msg == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
        return -1;
    }
    int lineNum = 0;
    char* line;
    while ((line = getBeginLine(fp, &lineNum)) != nullptr) {
        char* word = getNextWord_(&line);
        if (word == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s(%d): Keyword expected after Begin, ignoring section", fname, path, lineNum);
            doSkipSection(fp, &lineNum, path, "unknown");
            continue;
        }
        if (strcasecmp(word, "host") != 0) {
            doSkipSection(fp, &lineNum, path, word);
            continue;
        }
        char* title = getNextLineC_(fp, &lineNum, 1);
        if (title == nullptr)
            return -1;
        int check = checkKeywordLine4Host(title, keys, path, lineNum);
        if (check == HOST_TITLE_FORMAT || check == HOST_TITLE_MISSING) {
            freeKeyList(keys);
            return -1;
        }
        while ((line = getNextLineC_(fp, &lineNum, 1)) != nullptr) {
            if (isSectionEnd(line, path, &lineNum, "host"))
                return 0;
            if (mapValues(keys, line) < 0) {
                kx_syslog(LOG_ERR, "%s: %s(%d): values do not match keys for section host, ignoring line", fname,
                          path, lineNum);
                continue;
            }
            LiC_createHostByKeylist(keys, msg.get());
            if (msg.get()[0] != '\0') {
                kx_syslog(LOG_ERR, "%s: %s(%d): %s", fname, path, lineNum, msg.get());
                msg.get()[0] = '\0';
            }
            freeKeyList(keys);
        }
        return 0;
    }
    return -1;
}

int LiC_rebuildMasterLiveConf(void) {
    const char* dir = dokParams[DP_QAL_LIVE_CONFDIR].value;
    if (dir == nullptr || dir[0] == '\0' || myClusterPtr == nullptr) {
        dok::rebindLiveConfAfterEdits();
        return 0;
    }
    FILE* fp = nullptr;
    std::string path;
    for (const char* prefix : {"nuv", "qal"}) {
        path = std::string(dir) + "/" + prefix + ".cluster." + myClusterPtr->name;
        if (path.size() < sizeof rebuildPath && (fp = fopen(path.c_str(), "re")) != nullptr)
            break;
    }
    if (fp == nullptr) {
        dok::rebindLiveConfAfterEdits();
        return 0;
    }
    bindEngineTo(path.c_str(), fp);
    fclose(fp);
    LiC_readClusterFile4NewMaster(rebuildPath);
    return 0;
}

void dok::rebindLiveConfAfterEdits(void) {
    if (!dok::clusterFileEditedSinceBound() || myClusterPtr == nullptr)
        return;
    dok::clusterFileBound();
    // The daemon's own writes are in the check sums: a file that differs
    // from them was changed by somebody else since, which stops the engine
    // as at any other time, and the binding below does not take it for the
    // daemon's.
    verifyFiles();
    const dok::ClusterFileCandidate file = dok::clusterFileInUse(myClusterPtr->name);
    FILE* fp = file.path.empty() || file.path.size() >= sizeof rebuildPath ? nullptr : fopen(file.path.c_str(), "re");
    if (fp == nullptr)
        return;
    // What the engine refused before still holds: the binding reads the file
    // again, it does not undo what made the engine stop.
    const int failure = LiC_checkPersistFail();
    const std::string failureText = LiC_getPersistFailString();
    bindEngineTo(file.path.c_str(), fp);
    fclose(fp);
    if (failure != 0 && LiC_checkPersistFail() != failure) {
        LiC_setPersistFail(failure, nullptr);
        LiC_setPersistFailString(failureText.c_str());
    }
}

void dok::resetLiveConfRebind(void) {
    rebuildPath[0] = '\0';
}

namespace {

// What one request 35 holds on its way through its steps: the messages of
// its path, the request decoded and what became of it.
struct LiveRequest {
    std::vector<char> msgBuf = std::vector<char>(LIC_MSGBUF_SIZE, '\0');
    char* msg() { return msgBuf.data(); }
    std::string address;  // the sender's, for the log
    char requester[NI_MAXHOST] = "";
    qalLiveConf req{};
    bool decoded = false;
    liveConfReq kreq{};
    char official[NI_MAXHOST] = "";
    int status = -1;
    bool created = false;
    bool hostReply = false;
    bool namePending = false;  // the host's name is being looked up: asked again
};

// Whether the sender may change the cluster's file: this daemon is the
// master, and only an administrator on the master host itself may; the
// claimed user counts only when proven. Reads the request's authentication.
bool senderMayReconfigure(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, LiveRequest& r) {
    const char* fname = kReqFname;
    if (!masterMe) {
        kx_syslog(LOG_ERR, "%s: I am not the master dok", fname);
        LiC_msglog(LOG_ERR, fname, r.msg(), kError);
        return false;
    }
    r.address = dok::peerText(from);
    char* requester = r.requester;
    if (from == nullptr || !dok::senderOfficialName(from, requester, sizeof r.requester)) {
        kx_syslog(LOG_ERR, "%s: the requester at %s has no name known yet.", fname, r.address.c_str());
        LiC_msglog(LOG_ERR, fname, r.msg(), kError);
        return false;
    }
    dok::ControlRequester who;
    if (!xdr_qalAuth(xdrs, &who.auth, hdr)) {
        kx_syslog(LOG_ERR, "%s: xdr_qalAuth() bad data from %s", fname, r.address.c_str());
        LiC_msglog(LOG_ERR, fname, r.msg(), kError);
        return false;
    }
    who.hasAuth = true;
    // This host by the requester's address, never by its name: a name that
    // only begins with this host's is another host's.
    if (dok_debug == 0 &&
        (myHostPtr == nullptr || findHostbyAddr(from, fname) != myHostPtr ||
         !dok::senderIs(dok::Standing::Administrator, from, {&who.auth, who.auth.uid, nullptr}))) {
        kx_syslog(LOG_WARNING, "%s: request from %s (%s) refused", fname, requester, r.address.c_str());
        LiC_msglog(LOG_ERR, fname, r.msg(), "Permission denied");
        return false;
    }
    return true;
}

// The request's body decoded, refused before anything changes when its
// identity is no plain host name or a pair would break the file's lines.
bool decodeSafeRequest(XDR* xdrs, NUVHeader* hdr, LiveRequest& r) {
    const char* fname = kReqFname;
    u_int bodyStart = xdr_getpos(xdrs);
    r.decoded = true;
    if (!xdr_qalLiveConf(xdrs, &r.req, hdr)) {
        kx_syslog(LOG_ERR, "%s: xdr_qalLiveConf() bad data from %s", fname, r.address.c_str());
        LiC_msglog(LOG_ERR, fname, r.msg(), kError);
        return false;
    }
    if (liveTrace()) {
        kx_syslog(LOG_DEBUG, "%s: Receive DOK_LIVE_CONF request from <%s>", fname, r.requester);
        dumpQalLiveConf(fname, LOG_DEBUG, &r.req);
    }
    if (identityIsUnsafe(r.req)) {
        LiC_msglog(LOG_ERR, fname, r.msg(), "<%s> is not a valid host name",
                   dok::loggableText(r.req.identity != nullptr ? r.req.identity : "", 256).c_str());
        return false;
    }
    if (const char* bad = unsafePairKey(xdrs, bodyStart, r.req)) {
        LiC_msglog(LOG_ERR, fname, r.msg(), "Invalid value for <%s>", dok::loggableText(bad, 256).c_str());
        return false;
    }
    return true;
}

// Whether the engine may write the file: its check sums hold, and no
// persistence failure stops it (the failure's code is the reply's status).
bool engineMayWrite(LiveRequest& r) {
    verifyFiles();
    if (LiC_checkPersistFail() != 0) {
        LiC_msglog(LOG_ERR, kReqFname, r.msg(), "%s", LiC_getPersistFailString());
        r.status = LiC_checkPersistFail();
        return false;
    }
    return true;
}

// The host's official name, refused when the identity does not resolve to a
// plain host name or a pair may not be written for that host.
bool hostAndPairsWritable(LiveRequest& r) {
    if (!ns_getIgnoreHostNameCheck()) {
        // A name server is asked about the new host off the main loop only:
        // meanwhile the request is answered DOKE_NAME_PENDING, and the
        // tool asks again; the name service then knows the name.
        dok::UniqueAddrinfo found;
        const dok::SenderName named = dok::nameAddresses(r.req.identity, &found);
        if (named == dok::SenderName::Pending) {
            r.namePending = true;
            return false;
        }
        if (named == dok::SenderName::Named && found != nullptr && found->ai_canonname != nullptr)
            snprintf(r.official, sizeof r.official, "%s", found->ai_canonname);
    } else {
        snprintf(r.official, sizeof r.official, "%s", r.req.identity);
    }
    if (r.official[0] == '\0' || !dok::isPlainHostName(r.official)) {
        LiC_msglog(LOG_ERR, kReqFname, r.msg(), "<%s> is not a valid host name", r.req.identity);
        return false;
    }
    std::string why;
    if (refusedPair(r.req, r.official, &why) != nullptr) {
        LiC_msglog(LOG_ERR, kReqFname, r.msg(), "%s", why.c_str());
        return false;
    }
    return true;
}

// The request carried out: recorded with the engine, the host created in
// the running cluster and then persisted in the file.
void carryOut(LiveRequest& r, keyList* keys) {
    const char* fname = kReqFname;
    if (LiC_kxReq2KxbReq(&r.req, &r.kreq, keys) != 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "LiC_kxReq2KxbReq");
        LiC_msglog(LOG_ERR, fname, r.msg(), kError);
        return;
    }
    LiC_dump_liveconfigReq(&r.kreq);
    LiC_recordReq(&r.kreq);
    if (r.kreq.objectType != LiC_OBJECT_HOST) {
        r.hostReply = true;
        return;
    }
    if (r.kreq.action != Lic_ACTION_CREATE) {
        kx_syslog(LOG_ERR, "%s: Invalid action for host", fname);
        LiC_msglog(LOG_ERR, fname, r.msg(), kError);
        LiC_rmLastReqFromResultSet();
        return;
    }
    if (liveTrace())
        kx_syslog(LOG_DEBUG, "%s: twconf create host=%s", fname, r.official);
    if (LiC_createHostDok(&r.kreq, r.official, r.req.numPairs, r.req.keys, r.req.values, r.msg()) != 0) {
        LiC_rmLastReqFromResultSet();
        return;
    }
    r.created = true;
    if (LiC_dokConfMappingReq(keys, LIC_HOST_KEYS, &r.kreq, 0, 1, r.msg()) == 0) {
        r.hostReply = true;
    } else {
        // The host runs in the cluster but the file lacks it: no further
        // request may write the file until it is read again.
        LiC_msglog(LOG_ERR, fname, r.msg(), "%s", kPartial);
        LiC_setPersistFail(9, nullptr);
    }
}

// The reply: the host's information when the request asks for it, status 0
// when it could be had.
void answer(LiveRequest& r, NUVHeader* hdr, struct sockaddr_storage* from, int chfd) {
    if (r.namePending) {
        dok::answerRequest(kReqFname, hdr, DOKE_NAME_PENDING, nullptr, nullptr, "xdr_encodeMsg_NUV",
                           getQalHeaderLen() + 64, from, chfd);
        return;
    }
    hostInfoReply* info = nullptr;
    if (r.hostReply) {
        info = getHostInfoReplay(r.official, hdr, r.msg());
        if (info != nullptr)
            r.status = 0;
        else
            LiC_msglog(LOG_ERR, kReqFname, r.msg(), "%s", kPartial);
    }
    sendLiveReply(hdr, r.status, info, r.msg(), from, chfd);
    dok::freeHostInfoReply(info);
}

}  // namespace

void LiC_liveReconfReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int chfd) {
    if (liveTrace())
        kx_syslog(LOG_DEBUG, "%s: Entering ...", kReqFname);
    // The hosts of a batch of joins whose write is on its way are answered
    // first: this request changes the same model and files; the engine then
    // starts from the file as the daemon's own edits left it.
    dok::waitForMembershipWrites();
    dok::rebindLiveConfAfterEdits();
    LiveRequest r;
    keyList* keys = LiC_init_host_keylist();
    if (senderMayReconfigure(xdrs, from, hdr, r) && decodeSafeRequest(xdrs, hdr, r) && engineMayWrite(r) &&
        hostAndPairsWritable(r))
        carryOut(r, keys);
    freeHostKeyValues(keys);
    free(r.kreq.identity);
    free(r.kreq.keyValues);
    free(r.kreq.comments);
    answer(r, hdr, from, chfd);
    if (r.decoded)
        xdr_qalfree((xdrproc_t)xdr_qalLiveConf, &r.req, hdr);
    if (r.created)
        announceNewHost(r.official);
    if (liveTrace())
        kx_syslog(LOG_DEBUG, "%s: Leaving ...", kReqFname);
}
