// dokmodel_dump: builds the daemon's cluster model from a configuration
// directory, as a master candidate's configuration step does but without
// sockets, and prints it: the load indices, the resource table, the types
// and models, the clusters, their hosts, the resource instances, the
// checksums, the check error and every log line. For tests.
//
//   dokmodel_dump [-C] [-m host] <directory>
//
// The directory holds the environment file(s), the shared and cluster files
// and the hosts file; unless the environment names them, it is also the
// configuration and server directory. -m makes host the local host; -C reads
// in check mode. Status 0 after the dump, 3 for a host outside the master
// list, 255 when the model's steps ended the process (the log says why).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "comm/client/call_dok.h"
#include "comm/client/comm_init.h"
#include "comm/client/master_list.h"
#include "conf/env_file.h"
#include "conf/mode.h"
#include "daemon/core/config_step.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/core/startup.h"
#include "daemon/core/startup_settings.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/resource_instance.h"
#include "daemon/model/resource_table.h"
#include "daemon/model/shared_file.h"
#include "daemon/load/type_model.h"

namespace {

void usage(const char* self) {
    fprintf(stderr, "Usage: %s [-C] [-m host] <directory>\n", self);
    exit(2);
}

// The directory stands for every directory the environment does not name.
void defaultDirectory(const char* key, const std::string& dir) {
    if (getenv(key) == nullptr)
        setenv(key, dir.c_str(), 1);
}

// Every log line goes to standard output as it is written, so that a fatal
// end of the model's steps still shows it.
void logToOutput() {
    kxSyslogSink = [](int level, const char* text) { printf("log %d %s\n", level, text); };
    setLog_dest(0);
    kx_setlogmask((1 << (LOG_DEBUG3 + 1)) - 1);
}

void printBits(const char* label, const int* words, int count) {
    printf(" %s=", label);
    for (int w = 0; words != nullptr && w < count / 32 + 1; w++)
        printf("%s%08x", w > 0 ? "," : "", (unsigned)words[w]);
}

void printLoadIndices() {
    printf("li numIndx=%d numUsrIndx=%d\n", allInfo.numIndx, allInfo.numUsrIndx);
    for (int i = 0; i < allInfo.numIndx; i++)
        printf("  li %d %s increasing=%d busyThreshold=%g\n", i, li[i].name, li[i].increasing,
               (double)li[i].busyThreshold);
}

void printResources() {
    printf("resources nRes=%d\n", allInfo.nRes);
    for (int i = 0; i < allInfo.nRes; i++) {
        const resItem& r = allInfo.resItems[i];
        printf("  res %d %s type=%d order=%d flags=0x%x interval=%d\n", i, r.name, r.valueType, r.orderType, r.flags,
               r.interval);
    }
    printf("shortInfo nRes=%d", shortInfo.nRes);
    for (int i = 0; i < shortInfo.nRes; i++)
        printf(" %s", shortInfo.resName[i]);
    printBits("string", shortInfo.stringResBitMaps, shortInfo.nRes);
    printBits("numeric", shortInfo.numericResBitMaps, shortInfo.nRes);
    printf("\n");
}

void printTypesAndModels() {
    printf("types nTypes=%d\n", allInfo.nTypes);
    for (int i = 0; i < allInfo.nTypes; i++)
        printf("  type %d %s\n", i, allInfo.hostTypes[i]);
    printf("models nModels=%d\n", allInfo.nModels);
    for (int i = 0; i < allInfo.nModels; i++)
        printf("  model %d %s arch=%s factor=%g hosts=%d\n", i, allInfo.hostModels[i], allInfo.hostArchs[i],
               (double)allInfo.cpuFactor[i], allInfo.modelCounts[i]);
}

void printHost(const char* kind, const hostNode* h) {
    printf("    %s %d %s type=%d model=%d flags=0x%x status=0x%x busy=%08x inClusterFile=%d windows=%s", kind,
           h->hostNo, h->name, h->typeNo, h->modelNo, h->flags, h->status != nullptr ? (unsigned)h->status[0] : 0u,
           h->status != nullptr ? (unsigned)h->status[1] : 0u, h->inClusterFile, h->windows != nullptr ? h->windows : "");
    printf(" resClass=0x%x thresholds=", h->resClass);
    for (int i = 0; i < allInfo.numIndx && h->busyThreshold != nullptr; i++)
        printf("%s%g", i > 0 ? "," : "", (double)h->busyThreshold[i]);
    printf(" statInfo=%s/%s\n", h->statInfo.hostType, h->statInfo.hostArch);
}

void printClusters() {
    for (const clusterNode* c = targetClusterList; c != nullptr; c = c->next) {
        printf("cluster %d %s status=0x%x checkSum=%u servers=%d clients=%d numIndx=%d manager=%s managerId=%d "
               "admins=",
               c->clusterNo, c->name, (unsigned)c->status, c->checkSum, c->numServers, c->numClients, c->numIndx,
               c->managerName != nullptr ? c->managerName : "", c->managerId);
        for (int i = 0; i < c->nAdmins; i++)
            printf("%s%s(%d)", i > 0 ? "," : "", c->admins[i], c->adminIds[i]);
        printf(" resClass=0x%x typeClass=0x%x modelClass=0x%x rmtNumRes=%d cacheInterval=%d", c->resClass,
               c->typeClass, c->modelClass, c->rmtNumRes, c->cacheInterval);
        printBits("resBits", c->resBitMaps, shortInfo.nRes);
        printBits("typeBits", c->typeBitMaps, allInfo.nTypes);
        printBits("modelBits", c->modelBitMaps, allInfo.nModels);
        printf("%s\n", c == myClusterPtr ? " local" : "");
        for (const hostNode* h = c->servers; h != nullptr; h = h->next)
            printHost("server", h);
        for (const hostNode* h = c->clients; h != nullptr; h = h->next)
            printHost("client", h);
    }
}

void printInstances() {
    for (int r = 0; r < numHostResources; r++) {
        const hostResource* record = hostResources[r];
        for (int i = 0; i < record->numInstances; i++) {
            const resourceInstance* ins = record->instances[i];
            printf("instance %s value=%s hosts=", record->name, ins->value);
            for (int h = 0; h < ins->numHosts; h++)
                printf("%s%s", h > 0 ? "," : "", ins->hosts[h]->name);
            printf("\n");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int checkMode = 0;
    const char* dir = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-C") == 0)
            checkMode = 1;
        else if (strcmp(argv[i], "-m") == 0 && i + 1 < argc)
            setenv("VIRTUAL_HOSTNAME", argv[++i], 1);
        else if (argv[i][0] != '-' && dir == nullptr)
            dir = argv[i];
        else
            usage(argv[0]);
    }
    if (dir == nullptr)
        usage(argv[0]);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string d = dir;
    for (const char* key : {"QAL_CONFDIR", "QAL_SERVERDIR", "NUV_CONFDIR", "NUV_SERVERDIR"})
        defaultDirectory(key, d);
    setenv("RECONFIG_CHECK", "YES", 1);

    logToOutput();
    dok::commInit_();
    setDokMode(1);
    setNuvMode();
    if (initenv_(dokParams, d.c_str()) < 0) {
        printf("initenv_ failed: kxerrno %d\n", kxerrno);
        return 1;
    }
    dok::setModePrefixes();
    setDOKParams(inNuvMode() ? nuvEnabledPara : nuvDisabledPara);
    getLogClass_(dokParams[DP_NUV_DEBUG_DOK].value, dokParams[DP_NUV_TIME_DOK].value);
    dok_CheckMode = checkMode;
    dok::readMasterList();
    isMasterCandidate = getIsMasterCandidate_();
    numMasterCandidates = getNumMasterCandidates_();
    printf("mode=%s masterCandidate=%d candidates=%d\n", inNuvMode() ? "platform" : "plain", isMasterCandidate,
           numMasterCandidates);
    // Only a master candidate builds its model from the files.
    if (!isMasterCandidate)
        return 3;

    dok::readClusterModel(checkMode);
    int typeModel = initTypeModel(myHostPtr);
    printf("initTypeModel=%d\n", typeModel);

    printLoadIndices();
    printResources();
    printTypesAndModels();
    printClusters();
    printInstances();
    printf("localHost=%s\n", myHostPtr != nullptr ? myHostPtr->name : "");
    printf("sharedCheckSum=%u\n", qalSharedCkSum);
    printf("exchIntvl=%g\n", (double)exchIntvl);
    printf("dok_CheckError=%d\n", dok_CheckError);
    return 0;
}
