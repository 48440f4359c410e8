// The placement client (see placement.h).
#include "comm/client/placement.h"

#include "comm/client/comm_init.h"
#include "conf/env_file.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/errors.h"
#include "base/params.h"
#include "base/str_util.h"
#include "comm/client/call_dok.h"
#include "comm/channel/conn_table.h"
#include "comm/names/name_service.h"
#include "comm/client/query_api.h"

namespace {

// Bit 0 of the options asks for exactly the number of hosts requested.
constexpr int kExactly = 0x1;
// numHosts of a request for as many hosts as are eligible.
constexpr int kEveryEligible = 99999;

placeReply reply = {0, nullptr};
bool haveReply = false;
char** result = nullptr;

void freeRequestNames(std::vector<char*>& names) {
    for (char* n : names)
        free(n);
    names.clear();
}

// Sends the request with names (entry 0 is filled here) and frees them.
char** place(const char* resReq, decisionReq* req, const char* fromHost, int* numHosts, std::vector<char*>& names) {
    dok::commInit_();
    if (initenv_(nullptr, nullptr) < 0) {
        freeRequestNames(names);
        return nullptr;
    }
    if (req->numHosts < 1 || (resReq != nullptr && strlen(resReq) > KX_RESREQLEN - 1)) {
        freeRequestNames(names);
        kxerrno = KXE_BAD_ARGUMENTS;
        return nullptr;
    }
    const char* from = fromHost != nullptr ? fromHost : kx_getmyhostname2();
    if (from == nullptr) {
        freeRequestNames(names);
        return nullptr;
    }
    names[0] = putstr_(from);
    if (names[0] == nullptr) {
        freeRequestNames(names);
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    strcpy(req->resReq, resReq != nullptr ? resReq : "");
    req->numNames = (int)names.size();
    req->hostNames = names.data();
    int rc = callDok_(DOK_PLACEMENT, req, (xdrproc_t)xdr_decisionReq, &reply, (xdrproc_t)xdr_placeReply, nullptr,
                      CALL_DOK_TCP, nullptr);
    freeRequestNames(names);
    req->hostNames = nullptr;
    req->numNames = 0;
    if (rc < 0)
        return nullptr;
    haveReply = true;

    // The master places at most the tasks asked for; a reply that claims
    // more, or a negative count, is not a placement.
    long long total = 0;
    for (int i = 0; i < reply.numHosts; i++) {
        if (reply.placeEntries[i].taskCount < 0) {
            kxerrno = KXE_DOK_PROTOCOL;
            return nullptr;
        }
        total += reply.placeEntries[i].taskCount;
    }
    if (total > req->numHosts) {
        kxerrno = KXE_DOK_PROTOCOL;
        return nullptr;
    }
    free(result);
    result = static_cast<char**>(malloc((size_t)(total > 0 ? total : 1) * sizeof(char*)));
    if (result == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    int k = 0;
    for (int i = 0; i < reply.numHosts; i++)
        for (int t = 0; t < reply.placeEntries[i].taskCount; t++)
            result[k++] = reply.placeEntries[i].hostName;
    if (numHosts != nullptr)
        *numHosts = k;
    return result;
}

// The request of a call. No count asks for one host; a count of 0 for all
// of them (every eligible or every listed host), not exactly that many.
void initRequest(decisionReq* req, int kind, int options, const int* numHosts, int all) {
    int wanted = numHosts != nullptr ? *numHosts : 1;
    if (wanted == 0) {
        wanted = all;
        options &= ~kExactly;
    }
    memset(req, 0, sizeof *req);
    req->decisionKind = kind;
    req->options = options;
    strcpy(req->reqName, " ");
    req->numHosts = wanted;
}

// Appends a copy of the name; false (the names freed, kxerrno set) when
// memory runs out.
bool addName(std::vector<char*>& names, const char* name) {
    char* copy = putstr_(name);
    if (copy == nullptr) {
        freeRequestNames(names);
        kxerrno = KXE_NO_MEMORY;
        return false;
    }
    names.push_back(copy);
    return true;
}

}  // namespace

char** kx_placereq(const char* resReq, int* numHosts, int options, const char* fromHost) {
    decisionReq req;
    initRequest(&req, 0, options, numHosts, kEveryEligible);
    std::vector<char*> names(1, nullptr);
    for (char** h = kx_findmyconnections(); *h != nullptr; h++)
        if (!addName(names, *h))
            return nullptr;
    return place(resReq, &req, fromHost, numHosts, names);
}

char** kx_placeofhosts(const char* resReq, int* numHosts, int options, const char* fromHost, char** hostList,
                       int listSize) {
    if (listSize <= 0 || hostList == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return nullptr;
    }
    decisionReq req;
    initRequest(&req, 1, options, numHosts, listSize);
    std::vector<char*> names(1, nullptr);
    for (int i = 0; i < listSize; i++) {
        char official[KX_HOSTNAMELEN + 1];
        const char* name = hostList[i];
        if (name == nullptr) {
            freeRequestNames(names);
            kxerrno = KXE_BAD_ARGUMENTS;
            return nullptr;
        }
        if (kx_isclustername(name) <= 0) {
            if (ns_getHostNameByName_(name, official, sizeof official) == nullptr) {
                freeRequestNames(names);
                kxerrno = KXE_BAD_ARGUMENTS;
                return nullptr;
            }
            name = official;
        }
        if (!addName(names, name))
            return nullptr;
    }
    return place(resReq, &req, fromHost, numHosts, names);
}

char** placement_(const char* resReq, decisionReq* req, const char* fromHost, int* numHosts) {
    if (req == nullptr) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return nullptr;
    }
    // The caller's names from entry 1 on become this call's to free.
    std::vector<char*> names(1, nullptr);
    for (int i = 1; req->hostNames != nullptr && i < req->numNames; i++)
        names.push_back(req->hostNames[i]);
    if (req->hostNames != nullptr && req->numNames > 0)
        free(req->hostNames[0]);
    free(req->hostNames);
    req->hostNames = nullptr;
    return place(resReq, req, fromHost, numHosts, names);
}

int cleanupPlacement(void) {
    if (!haveReply)
        return 0;
    // Decoding an empty reply makes the codec free the entries it keeps.
    char empty[4] = {0, 0, 0, 0};
    XDR xdrs;
    xdrmem_create(&xdrs, empty, sizeof empty, XDR_DECODE);
    placeReply none = {0, nullptr};
    xdr_placeReply(&xdrs, &none, nullptr);
    reply = {0, nullptr};
    haveReply = false;
    return 0;
}
