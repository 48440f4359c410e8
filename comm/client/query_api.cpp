// The query functions of the client library (see query_api.h).
#include "comm/client/query_api.h"

#include "comm/client/comm_init.h"
#include "conf/env_file.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/params.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "comm/client/task_file.h"
#include "comm/client/call_dok.h"
#include "comm/names/host_range.h"
#include "comm/names/name_service.h"
#include "comm/net/sockaddr.h"

namespace {

// The module's state: the texts and records handed out until the next call.
struct QueryState {
    // Doubles as a cache flag: an empty first byte means the name has not been obtained yet, so
    // kx_getclustername asks again.
    char clusterNameBuf[KX_NAMELEN + 1] = "";
    char masterNameBuf[KX_HOSTNAMELEN + 1] = "";  // the longest name and its end
    char hostTypeBuf[KX_NAMELEN + 1] = "";
    char hostModelBuf[KX_NAMELEN + 1] = "";
    float hostFactor = 0;
    float modelFactor = 0;
    kxInfo info = {};
    char** indexNames = nullptr;
    clusterList clusterNames = {0, nullptr};
    // True while clusterNames holds a complete reply. kx_isclustername then answers from memory
    // until free4hostinfo clears the flag.
    bool clusterNamesFetched = false;

    // Host information: the name table and decoded reply (pointed at the
    // table when asked), and the records built from them.
    shortKxInfo hostTable = {};
    // Its shortKxInfo is pointed at hostTable before each call, so the decoder fills the same
    // table that convertHosts later reads.
    hostInfoReply hostReply = {0, 0, nullptr, nullptr};
    // Each record owns its resource lists and its tree, but the names in the lists belong to the
    // table it was built with.
    hostInfo* hostRecords = nullptr;
    int hostRecordCount = 0;

    // Cluster information likewise.
    shortKxInfo clusterTable = {};
    clusterInfoReply clusterReply = {0, nullptr, nullptr};
    clusterInfo* clusterRecords = nullptr;
    int clusterRecordCount = 0;

    // Shared-resource information: the last reply and its header.
    resourceInfoReply sharedReply = {0, nullptr, 0};
    // Kept beside the reply because xdr_qalfree is given both when a complete reply is released.
    NUVHeader sharedReplyHdr = {};
    bool haveSharedReply = false;
};
// The one instance behind the functions below. Most results point into it, so a later call of the
// same function, and sometimes of a related one, replaces them.
QueryState q;

// A writable array rather than a literal, because the records hand it out through the same char*
// fields as names from the table.
char unknownName[] = "unknown";

// Room of a resource name in a shared-resource request.
constexpr size_t kMaxSharedResName = 38;

void logEntry(int level, const char* fn) {
    if (dok::debugOn(LC_TRACE))
        kx_syslog(level, "%s: Entering this routine...", fn);
}

// The official name of a host; false when it does not resolve.
bool officialName(const char* name, char* buf, int size) {
    return ns_getHostNameByName_(name, buf, size) != nullptr;
}

// Frees the lists but not the names in them, which belong to the name table. Records come from
// calloc, so one that was only partly filled can be passed too, as can a null array.
void freeHostRecords(hostInfo* records, int count) {
    for (int i = 0; records != nullptr && i < count; i++) {
        free(records[i].resources);
        free(records[i].resources2);
        xtree_destroy(records[i].tree);
    }
    free(records);
}

bool hasTree(const xtree* t) {
    return t != nullptr && (t->type != 0 || t->children.count > 0 || t->attrs.count > 0);
}

// Only the first n bits of a 32-bit mask name entries of a table of n names.
int maskTo(int mask, int n) {
    // Shifting a 32-bit value by 32 is undefined, so a table of 32 or more names returns the mask
    // whole.
    if (n >= 32)
        return mask;
    // With n = 3 the kept bits are (1 << 3) - 1 = 7, so a mask of 0x1D becomes 0x5 and names
    // entries 0 and 2 only.
    return n <= 0 ? 0 : (int)((unsigned)mask & ((1u << n) - 1));
}

// Builds the public records from a decoded reply and the name table it was
// decoded with (the records point into the table); false (kxerrno set) when
// memory runs out, with nothing built kept.
bool convertHosts(hostInfoReply& reply, const shortKxInfo& t, hostInfo** out) {
    int n = reply.nHost;
    // At least one record is allocated, so a reply without hosts still gives a non-null pointer
    // and null is left to mean failure. The zeroing also lets freeHostRecords run on a half-built
    // array.
    auto* records = static_cast<hostInfo*>(calloc(n > 0 ? (size_t)n : 1, sizeof(hostInfo)));
    if (records == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return false;
    }
    for (int i = 0; i < n; i++) {
        shortHInfo& h = reply.hostMatrix[i];
        hostInfo& r = records[i];
        memcpy(r.hostName, h.hostName, sizeof r.hostName);
        // The name was copied as raw bytes from the reply, so its end is set here and does not
        // depend on the sender.
        r.hostName[KX_HOSTNAMELEN] = '\0';
        // Codes the table does not hold are unknown, whatever the peer sent.
        r.hostType = h.hostType >= 0 && h.hostType < t.nTypes && h.hostType < KX_MAXTYPES ? t.hostTypes[h.hostType]
                                                                                           : unknownName;
        // The code must lie within both the count the table states and the size of its arrays. It
        // guards two lookups, the name and the factor; an unknown model counts with factor 1.
        bool knownModel = h.hostModel >= 0 && h.hostModel < t.nModels && h.hostModel < KX_MAXMODELS;
        r.hostModel = knownModel ? t.hostModels[h.hostModel] : unknownName;
        r.cpuFactor = knownModel ? t.cpuFactor[h.hostModel] : 1.0f;
        r.maxCpus = h.maxCpus;
        r.maxMem = h.maxMem;
        r.maxSwap = h.maxSwap;
        r.maxTmp = h.maxTmp;
        r.nDisks = h.nDisks;
        // A host describes its resources in one of two ways: a bit map of numResWords words, or a
        // single 32-bit mask when that count is 0. The smaller of table size and bit count limits
        // the walk: 40 names and 2 words give min(40, 64) = 40, while 70 names give 64.
        int nRes = h.numResWords != 0 ? expandList1_(&r.resources, std::min(t.nRes, h.numResWords * 32), h.resBitMap,
                                                     t.resName)
                                      : expandList_(&r.resources, maskTo(h.hostAttr, t.nRes), t.resName);
        int nRes2 = h.numResWords != 0
                        ? expandList1_(&r.resources2, std::min(t.nRes, h.numResWords * 32), h.resBitMap2, t.resName)
                        : 0;
        // Tested only after both lists were tried, so one of them may already exist. Passing i + 1
        // makes the clean-up include the record in progress.
        if (nRes < 0 || nRes2 < 0) {
            freeHostRecords(records, i + 1);
            kxerrno = KXE_NO_MEMORY;
            return false;
        }
        r.nRes = nRes;
        r.nRes2 = nRes2;
        r.windows = h.windows;
        r.numIndx = reply.nIndex;
        r.busyThreshold = h.thresholds;
        // Bit 0x8 wins over bit 0x1: flags 0x9 give 2, 0x1 gives 1 and 0x6 gives 0.
        r.isServer = (h.hostFlags & 0x8) ? 2 : (char)(h.hostFlags & 0x1);
        r.hostWord1 = h.hostWord1;
        r.statusWord = h.statusWord;
        r.pct0 = h.pct0;
        r.pct1 = h.pct1;
        // An address without a family, or one that cannot be turned into text, leaves an empty
        // string, so addrText is a valid string either way.
        if (h.addr.ss_family == 0 || sockaddr_ntop_address(&h.addr, r.addrText, sizeof r.addrText, 0) == nullptr)
            r.addrText[0] = '\0';
        r.procs = h.procs;
        r.pct2 = h.pct2;
        r.pct3 = h.pct3;
        // The record gets a tree of its own, which freeHostRecords destroys, and the reply's tree
        // is finished here. A reply should therefore be converted only once.
        if (hasTree(h.tree)) {
            r.tree = xtree_duplicate(h.tree);
            xtree_fini(h.tree);
        }
    }
    *out = records;
    return true;
}

// Administrator names are copies owned by the record and are freed one by one; resource, type and
// model names are borrowed from the table, so only their lists are freed.
void freeClusterRecords(clusterInfo* records, int count) {
    for (int i = 0; records != nullptr && i < count; i++) {
        clusterInfo& c = records[i];
        free(c.resources);
        free(c.hostTypes);
        free(c.hostModels);
        for (int j = 0; c.admins != nullptr && j < c.nAdmins; j++)
            free(c.admins[j]);
        free(c.admins);
        free(c.adminIds);
    }
    free(records);
}

// Returns false when memory runs out, leaving the record in a state freeClusterRecords can
// release.
bool copyAdmins(const shortCInfo& s, clusterInfo& c) {
    c.nAdmins = 0;
    // A missing id or name array counts as no administrators, since the two are read in step.
    int n = s.nAdmins > 0 && s.adminIds != nullptr && s.admins != nullptr ? s.nAdmins : 0;
    if (n == 0)
        return true;
    c.adminIds = static_cast<int*>(malloc((size_t)n * sizeof(int)));
    c.admins = static_cast<char**>(calloc((size_t)n, sizeof(char*)));
    if (c.adminIds == nullptr || c.admins == nullptr)
        return false;
    // The count is set before the names are copied so that a failure part-way still frees the
    // copies made. The slots not reached are null from calloc, and free ignores them.
    c.nAdmins = n;
    for (int j = 0; j < n; j++) {
        c.adminIds[j] = s.adminIds[j];
        c.admins[j] = putstr_(s.admins[j]);
        if (c.admins[j] == nullptr)
            return false;
    }
    return true;
}

// Fills one zeroed record from its reply entry, taking names from q.clusterTable, which must hold
// the table decoded with that reply. On false the record may be partly filled, and the caller must
// release it.
bool convertCluster(const shortCInfo& s, clusterInfo& c) {
    const shortKxInfo& t = q.clusterTable;
    memcpy(c.clusterName, s.clusterName, sizeof c.clusterName);
    c.status = s.status;
    memcpy(c.masterName, s.masterName, sizeof c.masterName);
    memcpy(c.clusterLabel, s.clusterLabel, sizeof c.clusterLabel);
    c.adminUid = s.adminUid;
    c.numServers = s.numServers;
    c.numClients = s.numClients;
    c.clusterWord6 = s.clusterWord6;
    memcpy(c.clusterText, s.clusterText, sizeof c.clusterText);
    memcpy(c.clusterLabel2, s.clusterLabel2, sizeof c.clusterLabel2);
    memcpy(c.clusterLabel3, s.clusterLabel3, sizeof c.clusterLabel3);
    if (!copyAdmins(s, c))
        return false;
    // A bit map names no more entries than it has bits and the table has names.
    int nRes = s.nRes != 0 ? expandList1_(&c.resources, std::min(t.nRes, s.nRes), s.resBitMap, t.resName)
                           : expandList_(&c.resources, maskTo(s.clusterWord2, t.nRes), t.resName);
    // Here the reply's count is in bits, not words, and 0 selects the 32-bit mask instead. A table
    // of 50 types with a count of 40 looks at the first 40 entries.
    int nTypes = s.nTypes != 0 ? expandList1_(&c.hostTypes, std::min(t.nTypes, s.nTypes), s.typeBitMap, t.hostTypes)
                               : expandList_(&c.hostTypes, maskTo(s.typeClass, t.nTypes), t.hostTypes);
    int nModels = s.nModels != 0
                      ? expandList1_(&c.hostModels, std::min(t.nModels, s.nModels), s.modelBitMap, t.hostModels)
                      : expandList_(&c.hostModels, maskTo(s.modelClass, t.nModels), t.hostModels);
    // The lists that did succeed are already stored in the record, so returning false loses
    // nothing: the caller frees them with it.
    if (nRes < 0 || nTypes < 0 || nModels < 0)
        return false;
    c.nRes = nRes;
    c.nTypes = nTypes;
    c.nModels = nModels;
    return true;
}

// One host's record from kx_gethostinfo (the local host for null); the count
// of records in *count.
hostInfo* oneHost(const char* host, int* count) {
    const char* name = host != nullptr ? host : kx_getmyhostname2();
    if (name == nullptr)
        return nullptr;
    // The host list takes writable char pointers, so the name is copied. The copy has to live
    // until the call below returns.
    std::string copy = name;
    char* list[1] = {copy.data()};
    // The result stays owned by the module. Since this goes through kx_gethostinfo, every
    // single-host query also replaces the records a program got from an earlier kx_gethostinfo
    // call.
    return kx_gethostinfo("-", count, list, 1, 0);
}

}  // namespace

namespace {

// Asks for the master, points the client at it and puts its name into buf
// (len bytes, at least 1). 0 or -1.
int askMaster(char* buf, int len) {
    if (callDok_(DOK_GET_MASTINFO, nullptr, nullptr, &masterInfo_, (xdrproc_t)xdr_masterInfo, nullptr,
                 CALL_DOK_LOCAL, nullptr) < 0)
        return -1;
    // The name is handed out only once the client has been pointed at that master; on failure buf
    // is left untouched.
    if (dok::dokMoveToMaster_(&masterInfo_) < 0) {
        kxerrno = KXE_MASTER_UNKNOWN;
        return -1;
    }
    // A name longer than the buffer is cut to len - 1 characters and still terminated.
    snprintf(buf, (size_t)len, "%s", masterInfo_.masterName);
    return 0;
}

}  // namespace

// Serves two request codes, the cluster's name and the master's; any other code is refused with
// KXE_BAD_ARGUMENTS. The set-up calls come first because both paths go through callDok_.
int getname_(int reqCode, char* buf, int len) {
    dok::commInit_();
    if (initenv_(nullptr, nullptr) < 0)
        return -1;
    logEntry(LOG_DEBUG, "getname_");
    if (buf == nullptr || len < 1) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    if (reqCode == DOK_GET_CLUSNAME) {
        // One byte of the buffer is held back for the terminator, which is why len must be at
        // least 1.
        stringLen s = {buf, len - 1};
        return callDok_(DOK_GET_CLUSNAME, nullptr, nullptr, &s, (xdrproc_t)xdr_stringLen, nullptr, CALL_DOK_LOCAL,
                        nullptr);
    }
    if (reqCode != DOK_GET_MASTINFO) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    return askMaster(buf, len);
}

// Asks once and then answers from the buffer. Only queryApiResetState makes it ask again after a
// success.
char* kx_getclustername(void) {
    logEntry(LOG_DEBUG, "kx_getclustername");
    if (q.clusterNameBuf[0] != '\0')
        return q.clusterNameBuf;
    if (getname_(DOK_GET_CLUSNAME, q.clusterNameBuf, sizeof q.clusterNameBuf) < 0) {
        // A failed call may have left part of a name behind, which the test at the top would take
        // for a cached one.
        q.clusterNameBuf[0] = '\0';
        return nullptr;
    }
    return q.clusterNameBuf;
}

char* kx_getmastername(void) {
    logEntry(LOG_DEBUG, "kx_getmastername");
    // A program's first call: the channel table the call needs comes with
    // the library's set-up.
    dok::commInit_();
    if (initenv_(nullptr, nullptr) < 0)
        return nullptr;
    // Unlike the cluster name, the master is asked for on every call, so a change of master is
    // seen.
    return dok::findMaster();
}

// Expects the library to be set up already, as kx_getmastername does before calling it.
char* dok::findMaster() {
    // Read once into a local so that switching multicast on and off stays paired even if the
    // setting changes during the call.
    bool optimize = kx_isCallDokUdpOptimize() != 0;
    if (optimize)
        callDokUdpEnforceMulticast_(1);
    int rc = askMaster(q.masterNameBuf, sizeof q.masterNameBuf);
    // Switched back before the result is looked at, so a failed call does not leave multicast
    // enforced.
    if (optimize)
        callDokUdpEnforceMulticast_(0);
    return rc < 0 ? nullptr : q.masterNameBuf;
}

kxInfo* kx_info(void) {
    dok::commInit_();
    if (initenv_(nullptr, nullptr) < 0)
        return nullptr;
    // The items of the previous answer go first, so a resItems pointer kept from an earlier
    // kx_info call is invalid from here on, even if this call fails.
    free(q.info.resItems);
    q.info.resItems = nullptr;
    q.info.nRes = 0;
    if (callDok_(DOK_GET_INFO, nullptr, nullptr, &q.info, (xdrproc_t)xdr_kxInfo, nullptr, CALL_DOK_TCP, nullptr) < 0)
        return nullptr;
    return &q.info;
}

// Returns a null-terminated array whose entries point into the table's items. It therefore lasts
// only until the next call here or until the table goes; with a null table that means the next
// kx_info.
char** kx_indexnames(kxInfo* table) {
    if (table == nullptr && (table = kx_info()) == nullptr)
        return nullptr;
    free(q.indexNames);
    q.indexNames = nullptr;
    int n = 0;
    // Both bits of 0x6 must be set: flags 0x7 count, 0x2 or 0x4 alone do not. The second loop must
    // use the same test, because this count sizes the array.
    for (int i = 0; i < table->nRes; i++)
        if ((table->resItems[i].flags & 0x6) == 0x6)
            n++;
    // The extra slot holds the closing null, so a table without matching entries yields an array
    // with just that.
    q.indexNames = static_cast<char**>(malloc((size_t)(n + 1) * sizeof(char*)));
    if (q.indexNames == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    int k = 0;
    for (int i = 0; i < table->nRes; i++)
        if ((table->resItems[i].flags & 0x6) == 0x6)
            q.indexNames[k++] = table->resItems[i].name;
    q.indexNames[k] = nullptr;
    return q.indexNames;
}

// Three answers: 1 for a known cluster, 0 for an unknown or null name, -1 when the list could not
// be fetched. Callers must not treat -1 as a plain yes.
int kx_isclustername(const char* name) {
    if (name == nullptr)
        return 0;
    if (!q.clusterNamesFetched) {
        xdr_qalfree((xdrproc_t)xdr_clusterList, &q.clusterNames, nullptr);
        q.clusterNames.numClusters = 0;
        if (callDok_(DOK_GET_CLUSNAMES, nullptr, nullptr, &q.clusterNames, (xdrproc_t)xdr_clusterList, nullptr, 0,
                     nullptr) < 0) {
            // Drops whatever was decoded before the failure. The flag stays false, so the next
            // call tries again.
            xdr_qalfree((xdrproc_t)xdr_clusterList, &q.clusterNames, nullptr);
            q.clusterNames.numClusters = 0;
            return -1;
        }
        q.clusterNamesFetched = true;
    }
    for (int i = 0; i < q.clusterNames.numClusters; i++)
        if (q.clusterNames.clusterNames[i] != nullptr && strcmp(q.clusterNames.clusterNames[i], name) == 0)
            return 1;
    return 0;
}

namespace {

// The request's text for one entry of a host list: a cluster name as it is,
// a host's official name, or "host@cluster" with the host's official name.
// Null with kxerrno set when the entry is bad or memory runs out.
char* listEntryName(const char* entry) {
    if (entry == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return nullptr;
    }
    // Clusters are looked up before hosts, so a name that is both is sent as a cluster and is not
    // resolved. When the list cannot be fetched, kxerrno keeps the value from that failure.
    int isCluster = kx_isclustername(entry);
    if (isCluster < 0)
        return nullptr;
    std::string text;
    char official[KX_HOSTNAMELEN + 1];
    const char* at = strchr(entry, '@');
    if (isCluster > 0) {
        text = entry;
    } else if (at != nullptr) {
        // Only the part before the '@' is resolved. For "h1@east" that is "h1", and if its
        // official name is "h1.dom" the request carries "h1.dom@east".
        std::string host(entry, (size_t)(at - entry));
        if (!officialName(host.c_str(), official, sizeof official)) {
            kxerrno = KXE_BAD_HOST;
            return nullptr;
        }
        if (kx_isclustername(at + 1) < 1) {
            kxerrno = KXE_BAD_CLUSTER;
            return nullptr;
        }
        text = std::string(official) + "@" + (at + 1);
    } else {
        if (!officialName(entry, official, sizeof official)) {
            kxerrno = KXE_BAD_HOST;
            return nullptr;
        }
        text = official;
    }
    // The caller takes ownership of this allocated copy; requestNames puts it straight into a
    // UniqueMalloc.
    char* copy = putstr_(text.c_str());
    if (copy == nullptr)
        kxerrno = KXE_NO_MEMORY;
    return copy;
}

// The names of a host-information request: the local host's, then one for
// each entry of the list. False with kxerrno set on a bad entry.
bool requestNames(const std::string& myName, char** hostList, int listSize,
                  std::vector<dok::UniqueMalloc<char>>* names) {
    // The local host always takes slot 0, so entry i of the caller's list ends up at i + 1. The
    // local-only check in kx_gethostinfo relies on this.
    names->emplace_back(putstr_(myName.c_str()));
    if (names->back() == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return false;
    }
    for (int i = 0; i < listSize; i++) {
        names->emplace_back(listEntryName(hostList[i]));
        if (names->back() == nullptr)
            return false;
    }
    return true;
}

}  // namespace

hostInfo* kx_gethostinfo(const char* resReq, int* numHosts, char** hostList, int listSize, int options) {
    static const char fn[] = "kx_gethostinfo";
    logEntry(LOG_DEBUG1, fn);
    // This length limit is what bounds the strcpy of resReq into the request further down; keep
    // the two in step.
    if ((resReq != nullptr && strlen(resReq) > KX_RESREQLEN - 1) || listSize < 0) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return nullptr;
    }
    // Asking the local daemon about the local host only takes exactly that
    // host; anything else is refused before a message is sent.
    bool localOnly = (options & KX_HINFO_LOCAL_ONLY) != 0;
    if (localOnly && listSize != 1) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return nullptr;
    }
    const char* me = kx_getmyhostname2();
    if (me == nullptr)
        return nullptr;
    std::string myName = me;
    if (listSize > 0 && hostList == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return nullptr;
    }

    std::vector<dok::UniqueMalloc<char>> owned;
    if (!requestNames(myName, hostList, listSize, &owned))
        return nullptr;
    // owned[1] is the caller's single entry after name resolution, so an alias of the local host
    // is accepted as well as its official name.
    if (localOnly && !equalHost_(owned[1].get(), myName.c_str())) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return nullptr;
    }
    // These pointers are borrowed from owned, which must stay alive and unchanged until callDok_
    // has returned.
    std::vector<char*> names;
    for (auto& n : owned)
        names.push_back(n.get());

    decisionReq req;
    memset(&req, 0, sizeof req);
    // Tells whether the caller gave a list, which numNames alone does not show clearly: it also
    // counts the local host, so two entries give 3 and none gives 1.
    req.decisionKind = listSize > 0 ? 1 : 0;
    // The local-only bit just selects the channel on this side and is taken out of what is sent.
    req.options = options & ~KX_HINFO_LOCAL_ONLY;
    strcpy(req.reqName, " ");
    req.numHosts = 0;
    strcpy(req.resReq, resReq != nullptr ? resReq : " ");
    req.numNames = (int)names.size();
    req.hostNames = names.data();
    q.hostReply.shortKxInfo = &q.hostTable;
    // A local-only request goes to the daemon on this host by name; all others travel over TCP
    // with no host named.
    int rc = localOnly ? callDok_(DOK_GET_HOSTINFO, &req, (xdrproc_t)xdr_decisionReq, &q.hostReply,
                                  (xdrproc_t)xdr_hostInfoReply, myName.c_str(), CALL_DOK_LOCAL, nullptr)
                       : callDok_(DOK_GET_HOSTINFO, &req, (xdrproc_t)xdr_decisionReq, &q.hostReply,
                                  (xdrproc_t)xdr_hostInfoReply, nullptr, CALL_DOK_TCP, nullptr);
    if (rc < 0)
        return nullptr;
    if (numHosts != nullptr)
        *numHosts = q.hostReply.nHost;
    hostInfo* records = nullptr;
    if (!convertHosts(q.hostReply, q.hostTable, &records))
        return nullptr;
    // The former records are released only after the new set is complete. Pointers from an earlier
    // call end here.
    freeHostRecords(q.hostRecords, q.hostRecordCount);
    q.hostRecords = records;
    q.hostRecordCount = q.hostReply.nHost;
    return q.hostRecords;
}

// Converts a reply the caller decoded. The records share one slot with kx_gethostinfo, so each
// function replaces the other's result. Their names point into reply->shortKxInfo, so that table
// must outlive them.
hostInfo* kx_hostinfoOfReply(hostInfoReply* reply, int* numHosts) {
    if (reply == nullptr || reply->shortKxInfo == nullptr || reply->nHost < 0 ||
        (reply->nHost > 0 && reply->hostMatrix == nullptr)) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return nullptr;
    }
    hostInfo* records = nullptr;
    if (!convertHosts(*reply, *reply->shortKxInfo, &records))
        return nullptr;
    freeHostRecords(q.hostRecords, q.hostRecordCount);
    q.hostRecords = records;
    q.hostRecordCount = reply->nHost;
    if (numHosts != nullptr)
        *numHosts = reply->nHost;
    return q.hostRecords;
}

char* kx_gethosttype(const char* host) {
    int n = 0;
    hostInfo* h = oneHost(host, &n);
    // An empty reply also gives a non-null pointer, so the count has to be checked before h[0] is
    // read.
    if (h == nullptr || n < 1)
        return nullptr;
    // Copied out of the record so that the answer survives later host queries. strncpy adds no
    // terminator when the source fills the limit, hence the next line.
    strncpy(q.hostTypeBuf, h[0].hostType, KX_NAMELEN);
    q.hostTypeBuf[KX_NAMELEN] = '\0';
    return q.hostTypeBuf;
}

char* kx_gethostmodel(const char* host) {
    int n = 0;
    hostInfo* h = oneHost(host, &n);
    if (h == nullptr || n < 1)
        return nullptr;
    strncpy(q.hostModelBuf, h[0].hostModel, KX_NAMELEN);
    q.hostModelBuf[KX_NAMELEN] = '\0';
    return q.hostModelBuf;
}

float* kx_gethostfactor(const char* host) {
    int n = 0;
    hostInfo* h = oneHost(host, &n);
    if (h == nullptr || n < 1)
        return nullptr;
    // The value is copied into the module's state because the record it comes from is replaced by
    // the next host query.
    q.hostFactor = h[0].cpuFactor;
    return &q.hostFactor;
}

// Separates outcomes the pointer version merges: -1 when the query fails or factor is null, -2 for
// more than one record, and 0 otherwise. No record at all is also 0, with the factor left at 0.
int kx_gethostfactor4GridBroker(const char* host, float* factor) {
    if (factor == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return -1;
    }
    *factor = 0;
    int n = 0;
    hostInfo* h = oneHost(host, &n);
    if (h == nullptr)
        return -1;
    if (n > 1)
        return -2;
    if (n == 1)
        *factor = h[0].cpuFactor;
    return 0;
}

// A null model asks for the local host's factor instead, and the result then points at hostFactor
// rather than modelFactor.
float* kx_getmodelfactor(const char* model) {
    if (model == nullptr)
        return kx_gethostfactor(nullptr);
    dok::commInit_();
    if (initenv_(nullptr, nullptr) < 0)
        return nullptr;
    // A longer name would be cut and ask about another model.
    if (strlen(model) > KX_NAMELEN) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return nullptr;
    }
    // stringLen needs writable text. The length check above guarantees that the name and its
    // terminator fit.
    char name[KX_NAMELEN + 1];
    strcpy(name, model);
    stringLen s = {name, KX_NAMELEN};
    if (callDok_(DOK_GET_CPUF, &s, (xdrproc_t)xdr_stringLen, &q.modelFactor, (xdrproc_t)my_xdr_float, nullptr, 0,
                 nullptr) < 0)
        return nullptr;
    return &q.modelFactor;
}

clusterInfo* kx_clusterinfo(const char* resReq, int* numClusters, char** clusterList, int listSize, int options) {
    if (listSize < 0 || (listSize > 0 && clusterList == nullptr)) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return nullptr;
    }
    dok::commInit_();
    if (initenv_(nullptr, nullptr) < 0)
        return nullptr;
    for (int i = 0; i < listSize; i++) {
        int rc = kx_isclustername(clusterList[i]);
        if (rc == 0)
            kxerrno = KXE_BAD_CLUSTER;
        // Covers both bad outcomes: an unknown name has just set KXE_BAD_CLUSTER, while a failed
        // lookup (-1) keeps the error of the call that failed.
        if (rc < 1)
            return nullptr;
    }
    clusterInfoReq req;
    // A null requirement is sent as an empty string here, whereas kx_gethostinfo sends a single
    // space.
    std::string text = resReq != nullptr ? resReq : "";
    req.resReq = text.data();
    req.numClusters = listSize;
    req.clusterNames = clusterList;
    req.options = options;
    q.clusterReply.shortKxInfo = &q.clusterTable;
    if (callDok_(DOK_GET_CLUSINFO, &req, (xdrproc_t)xdr_clusterInfoReq, &q.clusterReply,
                 (xdrproc_t)xdr_clusterInfoReply, nullptr, CALL_DOK_TCP, nullptr) < 0)
        return nullptr;
    // A negative count from the reply is treated as no clusters, which keeps it out of the
    // allocation size and the loop.
    int n = q.clusterReply.numClusters > 0 ? q.clusterReply.numClusters : 0;
    if (numClusters != nullptr)
        *numClusters = n;
    // The old records go before the new ones are built, and the pointer and count are cleared with
    // them, so a failure below cannot lead to a second free.
    freeClusterRecords(q.clusterRecords, q.clusterRecordCount);
    q.clusterRecords = nullptr;
    q.clusterRecordCount = 0;
    auto* records = static_cast<clusterInfo*>(calloc(n > 0 ? (size_t)n : 1, sizeof(clusterInfo)));
    if (records == nullptr) {
        if (numClusters != nullptr)
            *numClusters = 0;
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    for (int i = 0; i < n; i++) {
        // i + 1 includes the record whose conversion failed, because it may already own some lists
        // or administrator names.
        if (!convertCluster(q.clusterReply.clusterMatrix[i], records[i])) {
            freeClusterRecords(records, i + 1);
            kxerrno = KXE_NO_MEMORY;
            return nullptr;
        }
    }
    q.clusterRecords = records;
    q.clusterRecordCount = n;
    return q.clusterRecords;
}

resInfoEntry* kx_sharedresourceinfo(char** resources, int* numResources, const char* hostName, int options) {
    static const char fn[] = "kx_sharedresourceinfo";
    logEntry(LOG_DEBUG1, fn);
    // Done before the arguments are checked, so even a refused call ends the life of the previous
    // result.
    if (q.haveSharedReply) {
        xdr_qalfree((xdrproc_t)xdr_resourceInfoReply, &q.sharedReply, &q.sharedReplyHdr);
        q.sharedReply = {0, nullptr, 0};
        q.haveSharedReply = false;
    }
    if (numResources == nullptr || *numResources < 0 || (resources == nullptr && *numResources > 0)) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return nullptr;
    }
    char empty[1] = "";
    char* everyResource[1] = {empty};
    resourceInfoReq req;
    if (*numResources > 0) {
        // Names of up to 38 characters pass. At the first bad one, *numResources becomes its
        // index, so a null third name reports 2 to the caller.
        for (int i = 0; i < *numResources; i++) {
            if (resources[i] == nullptr || strlen(resources[i]) > kMaxSharedResName) {
                kxerrno = KXE_BAD_RESOURCE_NAME;
                *numResources = i;
                return nullptr;
            }
        }
        req.numResources = *numResources;
        req.resourceNames = resources;
    } else {
        // Without names the request still carries one entry, so the resource array sent is not
        // empty.
        req.numResources = 1;
        req.resourceNames = everyResource;
    }
    // The single space is what gets sent when no host is given; otherwise the official name
    // overwrites it.
    char host[KX_HOSTNAMELEN + 1] = " ";
    if (hostName != nullptr &&
        (strlen(hostName) > KX_HOSTNAMELEN - 1 || !officialName(hostName, host, sizeof host))) {
        kxerrno = KXE_BAD_HOST;
        return nullptr;
    }
    req.hostName = host;
    req.options = options;
    if (callDok_(DOK_GET_RESOUINFO, &req, (xdrproc_t)xdr_resourceInfoReq, &q.sharedReply,
                 (xdrproc_t)xdr_resourceInfoReply, nullptr, CALL_DOK_TCP, &q.sharedReplyHdr) < 0) {
        // A reply that failed half-way may hold part of what it decoded.
        xdr_qalfree((xdrproc_t)xdr_resourceInfoReply, &q.sharedReply, nullptr);
        q.sharedReply = {0, nullptr, 0};
        return nullptr;
    }
    // Set only after a complete decode, because it decides whether the next call or a reset frees
    // the reply. The returned entries lie in that reply itself and are not copied.
    q.haveSharedReply = true;
    *numResources = q.sharedReply.numResources;
    return q.sharedReply.resInfo;
}

// Drops the host records and the cached cluster names, so the next kx_isclustername fetches a
// fresh list. Cluster records and the shared-resource reply are left alone.
int free4hostinfo(void) {
    freeHostRecords(q.hostRecords, q.hostRecordCount);
    q.hostRecords = nullptr;
    q.hostRecordCount = 0;
    xdr_qalfree((xdrproc_t)xdr_clusterList, &q.clusterNames, nullptr);
    q.clusterNames = {0, nullptr};
    q.clusterNamesFetched = false;
    return 0;
}

// Collects the names whose bits are set in an array of 32-bit words. With n below 1 or no words,
// *out is not written, so callers start with a null pointer. The caller frees the list but not the
// names.
int expandList1_(char*** out, int n, const int* words, char* const* names) {
    if (n < 1 || words == nullptr)
        return 0;
    auto* list = static_cast<char**>(malloc((size_t)n * sizeof(char*)));
    if (list == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }
    int count = 0;
    // Bit j sits in word j / 32 at position j % 32: entry 37 is bit 5 of word 1. Both words and
    // names must reach up to n.
    for (int j = 0; j < n; j++)
        if ((unsigned)words[j / 32] & (1u << (j % 32)))
            list[count++] = names[j];
    // No bit set gives a null list with count 0, so an empty result leaves nothing to free.
    if (count == 0) {
        free(list);
        list = nullptr;
    }
    *out = list;
    return count;
}

// The single-mask form: 0xA yields names[1] and names[3] and returns 2. It looks at all 32 bits
// and knows no table size, so callers cut the mask with maskTo first.
int expandList_(char*** out, int mask, char* const* names) {
    int count = 0;
    for (int i = 0; i < 32; i++)
        if ((unsigned)mask & (1u << i))
            count++;
    if (count == 0) {
        *out = nullptr;
        return 0;
    }
    auto* list = static_cast<char**>(malloc((size_t)count * sizeof(char*)));
    if (list == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }
    int k = 0;
    for (int i = 0; i < 32; i++)
        if ((unsigned)mask & (1u << i))
            list[k++] = names[i];
    *out = list;
    return count;
}

void dok::queryApiResetState(void) {
    free4hostinfo();
    free(q.info.resItems);
    free(q.indexNames);
    freeClusterRecords(q.clusterRecords, q.clusterRecordCount);
    if (q.haveSharedReply)
        xdr_qalfree((xdrproc_t)xdr_resourceInfoReply, &q.sharedReply, &q.sharedReplyHdr);
    // Everything freed above still has its old pointer in q; the fresh state clears those along
    // with the cached cluster name, so nothing is freed twice or answered from old data.
    q = QueryState();
}
