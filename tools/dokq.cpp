// dokq: asks the load-information daemon one question through the client
// library and prints the answer: "ping [host]" (the name the daemon of the
// host, this host by default, answers with), "cluster" (the cluster's name),
// "master" (the master's name, address and port, once it answers), "clusters" (the cluster
// list), "info" (the resource, type and model tables), "clusterinfo
// [requirement]" (a line per cluster, its status as a number and in words),
// "load [-i] [requirement]" (the hosts that satisfy the requirement, best
// first, each with its status word and load values, from the master), "place
// [-i] <n> [requirement]" (where the master places n tasks: each chosen host
// with its task count; fewer placed than asked is said on standard error),
// "check
// <requirement>" ("OK" when this host's daemon finds the requirement valid,
// true here or not), "hosts [requirement]" (a line of static information per
// host) or "resources [names]" (a line per instance of the shared resources).
// With -i (--ignore-daemons) load and place ask the master to overlook the
// bits of hosts whose remote-execution server or batch daemon does not report;
// a placement without it that fails only for the remote-execution server's
// bit (the batch daemon's alone holds no host back) says so and names -i.
// On a failure it prints "dokq: <kxerrno> <text>" (and the configuration file
// it tried, when that could not be opened; that this host's name is unknown,
// when it is; the master named, when that is who does not answer) and exits
// with status 1; a wrong command line exits with status 2.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/errors.h"
#include "base/seams.h"
#include "base/toolkit.h"
#include "comm/client/call_dok.h"
#include "comm/client/comm_init.h"
#include "comm/client/query_api.h"
#include "comm/names/name_service.h"
#include "comm/wire/codec.h"
#include "comm/wire/query_msg.h"
#include "conf/env_file.h"
#include "tools/tool_failure.h"

namespace {

const char kProgram[] = "dokq";

int usage() {
    fprintf(stderr,
            "Usage: %s ping [host] | cluster | master | clusters | info | clusterinfo [requirement]\n"
            "       | load [-i] [requirement] | place [-i] <n> [requirement] | check <requirement>\n"
            "       | hosts [requirement] | resources [names]\n"
            "  -i, --ignore-daemons  hosts whose remote-execution server or batch daemon\n"
            "                        does not report (status 0x100000, 0x400000) stay eligible\n",
            kProgram);
    return 2;
}

// The library's error number and its text, on one line.
int failed() {
    return dok::reportToolFailure(kProgram);
}

// Reads the environment and sets up the client side; false with kxerrno set.
bool ready() {
    dok::commInit_();
    return initenv_(nullptr, nullptr) >= 0;
}

// The words joined by commas, "-" for none.
std::string joined(char* const* words, int n) {
    std::string text;
    for (int i = 0; i < n; i++) {
        if (words[i] == nullptr)
            continue;
        if (!text.empty())
            text += ",";
        text += words[i];
    }
    return text.empty() ? "-" : text;
}

// A requirement from the command line: null for none, refused when longer
// than the library takes.
bool requirementOk(const char* requirement) {
    if (requirement != nullptr && strlen(requirement) > KX_RESREQLEN - 1) {
        kxerrno = KXE_BAD_ARGUMENTS;
        return false;
    }
    return true;
}

int ping(const char* host) {
    if (!ready())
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
    // The daemons name a dead master until one of them takes over: only one
    // that answers is printed.
    if (name == nullptr || dok::masterAnswers() < 0)
        return failed();
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &masterInfo_.addr, addr, sizeof addr);
    printf("%s %s %d\n", name, addr, (int)ntohs(masterInfo_.portno));
    return 0;
}

// A decision request from this host for numHosts hosts of the requirement,
// sent to the master with its reply codec; the master's name is asked first
// (which also points the library's TCP connection at it).
// Fails (kxerrno set) on a requirement too long or a master not found.
struct Asker {
    char name[KX_HOSTNAMELEN + 1] = "";
    char* names[1] = {name};
    decisionReq req = {};
    std::string master;

    bool prepare(const char* requirement, int numHosts, int options) {
        if (!ready())
            return false;
        char* me = kx_getmyhostname2();
        if (me == nullptr)
            return false;
        snprintf(name, sizeof name, "%s", me);
        snprintf(req.reqName, sizeof req.reqName, " ");
        req.numHosts = numHosts;
        req.options = options;
        if (!requirementOk(requirement))
            return false;
        snprintf(req.resReq, sizeof req.resReq, "%s",
                 requirement != nullptr && *requirement != '\0' ? requirement : " ");
        req.numNames = 1;
        req.hostNames = names;
        // The master answers decision requests: its name is asked first.
        const char* m = kx_getmastername();
        if (m == nullptr)
            return false;
        master = m;
        return true;
    }
    // Over TCP: the answer of a large cluster outgrows any datagram.
    bool ask(int code, void* reply, xdrproc_t codec) {
        return callDok_(code, &req, (xdrproc_t)xdr_decisionReq, reply, codec, nullptr, CALL_DOK_TCP, nullptr) >= 0;
    }
};

// Every host that satisfies the requirement: a line of column names, then
// per host its name, status word 0 in hex and its values.
int load(const char* requirement, int options) {
    Asker asker;
    // As many hosts as satisfy the requirement.
    if (!asker.prepare(requirement, 99999, options))
        return failed();
    loadReply reply = {};
    if (!asker.ask(DOK_LOAD_REQ, &reply, (xdrproc_t)xdr_loadReply))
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

// The status bit of the remote-execution server that does not report, which
// holds a host back unless -i has the master overlook it (the batch daemon's
// 0x400000 holds none back), and the bits that refuse a host with -i too
// (unavailable, locked by an administrator, a run window or the master,
// busy, an expired dynamic host).
constexpr unsigned kDaemonBits = 0x100000;
constexpr unsigned kRefusingBits = 0x10000 | 0x20000 | 0x40000 | 0x80000 | 0x800000 | 0x2000000;

// Whether the hosts of the requirement are held back only by the daemon
// bit: at least one carries it, and none carries a bit that -i would not
// overlook. Asked of the master with a load query, which lists every host
// with its status word.
bool onlyDaemonBitsHoldBack(Asker& asker) {
    loadReply reply = {};
    asker.req.numHosts = 99999;
    if (!asker.ask(DOK_LOAD_REQ, &reply, (xdrproc_t)xdr_loadReply))
        return false;
    int held = 0, refused = 0;
    for (int i = 0; i < reply.nHost; i++) {
        const unsigned status = (unsigned)reply.loadEntries[i].status[0];
        if (status & kRefusingBits)
            refused++;
        else if (status & kDaemonBits)
            held++;
    }
    xdr_qalfree((xdrproc_t)xdr_loadReply, &reply, nullptr);
    return held > 0 && refused == 0;
}

// Where the master places n tasks of the requirement: per chosen host its
// name and task count. Fewer tasks placed than asked is no failure (the
// master places what it can) but is said on standard error.
int place(const char* count, const char* requirement, int options) {
    int n = 0;
    if (!dok::parseNumber(count, n) || n < 1) {
        fprintf(stderr, "%s: the task count must be a number of 1 or more: %s\n", kProgram, count);
        return usage();
    }
    Asker asker;
    if (!asker.prepare(requirement, n, options))
        return failed();
    placeReply reply = {};
    if (!asker.ask(DOK_PLACEMENT, &reply, (xdrproc_t)xdr_placeReply)) {
        const int code = kxerrno;
        if (code != KXE_TOO_FEW_HOSTS || (options & DEC_DAEMONS_IGNORED) || !onlyDaemonBitsHoldBack(asker)) {
            kxerrno = code;
            return failed();
        }
        // Where the companion daemons do not run, every host carries the
        // remote-execution server's bit after a while: say so, and what asks
        // the master to overlook it.
        kxerrno = code;
        fprintf(stderr,
                "%s: %d %s: every host is held back only because its remote-execution server does not report "
                "(status 0x100000); -i (--ignore-daemons) overlooks that\n",
                kProgram, code, kx_sysmsg());
        return 1;
    }
    printf("HOST_NAME TASKS\n");
    long placed = 0;
    for (int i = 0; i < reply.numHosts; i++) {
        printf("%s %d\n", reply.placeEntries[i].hostName, reply.placeEntries[i].taskCount);
        placed += reply.placeEntries[i].taskCount;
    }
    if (placed < n) {
        fflush(stdout);
        fprintf(stderr, "%s: placed %ld of %d tasks: not enough eligible hosts for the rest\n", kProgram, placed, n);
    }
    return 0;
}

// The daemon of this host checks the requirement as a task's would be
// checked (a host outside the master list passes it on to the master).
int check(const char* requirement) {
    if (!ready())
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


int clusters() {
    if (!ready())
        return failed();
    clusterList list = {};
    if (callDok_(DOK_GET_CLUSNAMES, nullptr, nullptr, &list, (xdrproc_t)xdr_clusterList, nullptr, 0, nullptr) < 0) {
        xdr_qalfree((xdrproc_t)xdr_clusterList, &list, nullptr);
        return failed();
    }
    printf("%s\n", joined(list.clusterNames, list.numClusters).c_str());
    xdr_qalfree((xdrproc_t)xdr_clusterList, &list, nullptr);
    return 0;
}

// The tables: a line of resource names, one of host types and one of host
// models, each model with its CPU factor.
int info() {
    if (!ready())
        return failed();
    kxInfo* table = kx_info();
    if (table == nullptr)
        return failed();
    printf("RESOURCES");
    for (int i = 0; i < table->nRes; i++)
        printf(" %s", table->resItems[i].name);
    printf("\nTYPES");
    for (int i = 0; i < table->nTypes && i < KX_MAXTYPES; i++)
        printf(" %s", table->hostTypes[i]);
    printf("\nMODELS");
    for (int i = 0; i < table->nModels && i < KX_MAXMODELS; i++)
        printf(" %s:%g", table->hostModels[i], (double)table->cpuFactor[i]);
    printf("\n");
    return 0;
}

// A cluster's status in words, joined by commas: "available" (1) or
// "unavailable" (2), then "imports-work" (4: work from it is accepted here)
// and "exports-work" (8: it accepts work from here); unknown bits in hex.
std::string clusterStatusWords(int status) {
    std::string words;
    auto add = [&words](const std::string& w) { words += (words.empty() ? "" : ",") + w; };
    if (status & 0x1)
        add("available");
    if (status & 0x2)
        add("unavailable");
    if (status & 0x4)
        add("imports-work");
    if (status & 0x8)
        add("exports-work");
    if (const int rest = status & ~0xf; rest != 0) {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%x", (unsigned)rest);
        add(hex);
    }
    return words.empty() ? "-" : words;
}

// Every cluster: a line of column names, then per cluster its name, status
// (the number, then in words), master, server and client counts.
int clusterinfo(const char* requirement) {
    if (!ready() || !requirementOk(requirement))
        return failed();
    int n = 0;
    clusterInfo* records = kx_clusterinfo(requirement, &n, nullptr, 0, 0);
    if (records == nullptr)
        return failed();
    printf("CLUSTER_NAME STATUS STATE MASTER_NAME SERVERS CLIENTS\n");
    for (int i = 0; i < n; i++) {
        const clusterInfo& c = records[i];
        printf("%s %d %s %s %d %d\n", c.clusterName, c.status, clusterStatusWords(c.status).c_str(),
               c.masterName[0] != '\0' ? c.masterName : "-", c.numServers, c.numClients);
    }
    return 0;
}

// Every host that satisfies the requirement: a line of column names, then
// per host its static information; the daemon version is -1 while the
// master has no valid static information of the host.
int hosts(const char* requirement) {
    if (!ready() || !requirementOk(requirement))
        return failed();
    int n = 0;
    hostInfo* records = kx_gethostinfo(requirement, &n, nullptr, 0, 0);
    if (records == nullptr)
        return failed();
    printf("HOST_NAME TYPE MODEL CPUF NCPUS MAXMEM MAXSWAP MAXTMP NDISKS SERVER VERSION TREE ADDRESS RESOURCES\n");
    for (int i = 0; i < n; i++) {
        const hostInfo& h = records[i];
        printf("%s %s %s %g %d %d %d %d %d %d %d %s %s %s\n", h.hostName, h.hostType, h.hostModel,
               (double)h.cpuFactor, h.maxCpus, h.maxMem, h.maxSwap, h.maxTmp, h.nDisks, (int)h.isServer, h.statusWord,
               h.tree != nullptr ? "yes" : "no", h.addrText[0] != '\0' ? h.addrText : "-",
               joined(h.resources, h.nRes).c_str());
    }
    free4hostinfo();
    return 0;
}

// The named shared resources (every one when none is named): a line of
// column names, then per instance the resource, its value and its hosts.
int resources(char** names, int count) {
    if (!ready())
        return failed();
    int n = count;
    resInfoEntry* entries = kx_sharedresourceinfo(count > 0 ? names : nullptr, &n, nullptr, 0);
    if (entries == nullptr) {
        if (count > 0 && n >= 0 && n < count)
            fprintf(stderr, "%s: %s\n", kProgram, names[n]);
        return failed();
    }
    printf("RESOURCE VALUE HOSTS\n");
    for (int i = 0; i < n; i++) {
        const resInfoEntry& r = entries[i];
        for (int j = 0; j < r.numInstances; j++) {
            const resInstanceEntry& inst = r.instances[j];
            printf("%s %s %s\n", r.resourceName, inst.value != nullptr && inst.value[0] != '\0' ? inst.value : "-",
                   joined(inst.hostNames, inst.numHosts).c_str());
        }
    }
    return 0;
}

}  // namespace

// Takes a leading -i (--ignore-daemons) off a load or place command line:
// the request's option bits.
int decisionOptions(int& argc, char**& argv) {
    if (argc >= 3 && (strcmp(argv[2], "-i") == 0 || strcmp(argv[2], "--ignore-daemons") == 0)) {
        // The subcommand moves up over the option.
        argv[2] = argv[1];
        argv++;
        argc--;
        return DEC_DAEMONS_IGNORED;
    }
    return 0;
}

int main(int argc, char** argv) {
    int options = 0;
    if (argc >= 2 && (strcmp(argv[1], "load") == 0 || strcmp(argv[1], "place") == 0))
        options = decisionOptions(argc, argv);
    if (argc == 2 && strcmp(argv[1], "ping") == 0)
        return ping(nullptr);
    if (argc == 3 && strcmp(argv[1], "ping") == 0)
        return ping(argv[2]);
    if (argc == 2 && strcmp(argv[1], "cluster") == 0)
        return cluster();
    if (argc == 2 && strcmp(argv[1], "master") == 0)
        return master();
    if (argc == 2 && strcmp(argv[1], "clusters") == 0)
        return clusters();
    if (argc == 2 && strcmp(argv[1], "info") == 0)
        return info();
    if ((argc == 2 || argc == 3) && strcmp(argv[1], "clusterinfo") == 0)
        return clusterinfo(argc == 3 ? argv[2] : nullptr);
    if ((argc == 2 || argc == 3) && strcmp(argv[1], "load") == 0)
        return load(argc == 3 ? argv[2] : nullptr, options);
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "place") == 0)
        return place(argv[2], argc == 4 ? argv[3] : nullptr, options);
    if (argc == 3 && strcmp(argv[1], "check") == 0)
        return check(argv[2]);
    if ((argc == 2 || argc == 3) && strcmp(argv[1], "hosts") == 0)
        return hosts(argc == 3 ? argv[2] : nullptr);
    if (argc >= 2 && strcmp(argv[1], "resources") == 0)
        return resources(argv + 2, argc - 2);
    return usage();
}
