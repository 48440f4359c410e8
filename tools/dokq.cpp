// dokq: asks the load-information daemon one question through the client
// library and prints the answer: "ping [host]" (the name the daemon of the
// host, this host by default, answers with), "cluster" (the cluster's name),
// "master" (the master's name, address and port) or "load [requirement]"
// (the hosts that satisfy the requirement, best first, each with its status
// word and load values, from the master), "check <requirement>" ("OK" when
// this host's daemon finds the requirement valid, true here or not). On a failure it prints
// the library's error text and exits with status 1; a wrong command line
// exits with status 2.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/errors.h"
#include "base/seams.h"
#include "comm/client/call_dok.h"
#include "comm/client/comm_init.h"
#include "comm/client/query_api.h"
#include "comm/names/name_service.h"
#include "comm/wire/codec.h"
#include "conf/env_file.h"

namespace {

const char kProgram[] = "dokq";

int usage() {
    fprintf(stderr, "Usage: %s ping [host] | %s cluster | %s master | %s load [requirement]\n", kProgram, kProgram,
            kProgram, kProgram);
    fprintf(stderr, "       %s check <requirement>\n", kProgram);
    return 2;
}

int failed() {
    kx_perror(kProgram);
    return 1;
}

int ping(const char* host) {
    dok::commInit_();
    if (initenv_(nullptr, nullptr) < 0)
        return failed();
    if (host == nullptr && (host = kx_getmyhostname2()) == nullptr)
        return failed();
    char name[KX_HOSTNAMELEN + 1] = "";
    stringLen reply = {name, KX_HOSTNAMELEN};
    if (callDok_(DOK_PING, nullptr, nullptr, &reply, (xdrproc_t)xdr_stringLen, host, 0, nullptr) < 0)
        return failed();
    printf("%s\n", name);
    return 0;
}

int cluster() {
    const char* name = kx_getclustername();
    if (name == nullptr)
        return failed();
    printf("%s\n", name);
    return 0;
}

int master() {
    const char* name = kx_getmastername();
    if (name == nullptr)
        return failed();
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &masterInfo_.addr, addr, sizeof addr);
    printf("%s %s %d\n", name, addr, (int)ntohs(masterInfo_.portno));
    return 0;
}

// Every host that satisfies the requirement: a line of column names, then
// per host its name, status word 0 in hex and its values.
int load(const char* requirement) {
    dok::commInit_();
    if (initenv_(nullptr, nullptr) < 0)
        return failed();
    char* me = kx_getmyhostname2();
    if (me == nullptr)
        return failed();
    char name[KX_HOSTNAMELEN + 1];
    snprintf(name, sizeof name, "%s", me);
    char* names[] = {name};
    decisionReq req = {};
    snprintf(req.reqName, sizeof req.reqName, " ");
    // As many hosts as satisfy the requirement.
    req.numHosts = 99999;
    if (requirement != nullptr && strlen(requirement) > KX_RESREQLEN) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return failed();
    }
    snprintf(req.resReq, sizeof req.resReq, "%s", requirement != nullptr && *requirement != '\0' ? requirement : " ");
    req.numNames = 1;
    req.hostNames = names;
    // The master answers load queries: it is asked by name.
    const char* master = kx_getmastername();
    if (master == nullptr)
        return failed();
    std::string masterName = master;
    loadReply reply = {};
    if (callDok_(DOK_LOAD_REQ, &req, (xdrproc_t)xdr_decisionReq, &reply, (xdrproc_t)xdr_loadReply,
                 masterName.c_str(), 0, nullptr) < 0)
        return failed();
    printf("HOST_NAME STATUS");
    for (int j = 0; j < reply.nIndex; j++)
        printf(" %s", reply.indexNames[j]);
    printf("\n");
    for (int i = 0; i < reply.nHost; i++) {
        const loadEntry& e = reply.loadEntries[i];
        printf("%s 0x%x", e.hostName, (unsigned)e.status[0]);
        for (int j = 0; j < reply.nIndex; j++)
            printf(" %g", (double)e.li[j]);
        printf("\n");
    }
    xdr_qalfree((xdrproc_t)xdr_loadReply, &reply, nullptr);
    return 0;
}

// The daemon of this host checks the requirement as a task's would be
// checked (a host outside the master list passes it on to the master).
int check(const char* requirement) {
    dok::commInit_();
    if (initenv_(nullptr, nullptr) < 0)
        return failed();
    if (kxTaskCheckResreqHook == nullptr) {
        kxerrno = KXE_DOK_DOWN;
        return failed();
    }
    if (kxTaskCheckResreqHook(requirement) != 0)
        return failed();
    printf("OK\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "ping") == 0)
        return ping(nullptr);
    if (argc == 3 && strcmp(argv[1], "ping") == 0)
        return ping(argv[2]);
    if (argc == 2 && strcmp(argv[1], "cluster") == 0)
        return cluster();
    if (argc == 2 && strcmp(argv[1], "master") == 0)
        return master();
    if ((argc == 2 || argc == 3) && strcmp(argv[1], "load") == 0)
        return load(argc == 3 ? argv[2] : nullptr);
    if (argc == 3 && strcmp(argv[1], "check") == 0)
        return check(argv[2]);
    return usage();
}
