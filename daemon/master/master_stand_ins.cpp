// Stand-ins for what the election and the static-information exchange call
// of parts not built yet (see master_stand_ins.h).
#include "daemon/master/master_stand_ins.h"

#include "comm/net/sockaddr.h"
#include "conf/builtin_res.h"
#include "conf/records.h"
#include "daemon/core/daemon_sockets.h"
#include "daemon/core/startup_values.h"
#include "daemon/model/host_node.h"

namespace {

void record(std::string call) {
    dok::masterStandIns().calls.push_back(std::move(call));
}

std::string nameOf(const hostNode* host) {
    return host != nullptr && host->name != nullptr ? host->name : "(none)";
}

}  // namespace

dok::MasterStandIns& dok::masterStandIns(void) {
    static MasterStandIns kept;
    return kept;
}

int dokPortOk(struct sockaddr_storage* from) {
    if (from == nullptr || (from->ss_family != AF_INET && from->ss_family != AF_INET6))
        return 0;
    return dok_debug != 0 || sockaddr_getport(from) == (int)dok_port ? 1 : 0;
}

void shutdownFendrel(void) {
    record("shutdownFendrel");
}

int getMinSDokConfUDP(XDR*, NUVHeader*) {
    record("getMinSDokConfUDP");
    return -1;
}

int getMinSDokConfTCP(hostNode* master, int, int) {
    record("getMinSDokConfTCP " + nameOf(master));
    return -1;
}

int needUpdateConf(const char*) {
    return 0;
}

void updateConfCache(const char*) {
    record("updateConfCache");
}

int readLocalConfs(void** image) {
    record("readLocalConfs");
    if (image != nullptr)
        *image = nullptr;
    return 0;
}

char* retrieveCriticalConf(void*) {
    record("retrieveCriticalConf");
    return nullptr;
}

int recvConfFiles(char*) {
    record("recvConfFiles");
    return 0;
}

int recvResources(int, char**) {
    record("recvResources");
    return 0;
}

int isStaticEdokRes(const resItem* row) {
    if (row == nullptr || (row->flags & (RSRC_BUILTIN | RSRC_DYNAMIC)) != 0)
        return 0;
    return row->valueType == dok::VT_NUMERIC || row->valueType == dok::VT_STRING ? 1 : 0;
}

int updateStaticResPairs(hostNode* host, int count, resPair*) {
    record("updateStaticResPairs " + nameOf(host) + " " + std::to_string(count));
    return 0;
}
