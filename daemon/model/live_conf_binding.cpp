// The daemon's binding to the live-configuration engine (see
// live_conf_binding.h).
#include "daemon/model/live_conf_binding.h"

#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "base/log.h"
#include "comm/names/name_service.h"
#include "daemon/model/cluster.h"
#include "daemon/model/local_cluster.h"
#include "daemon/runtime/effective_user.h"

// Connects the daemon with the live-configuration engine through hooks, registrations and a feed
// of raw lines. LiC_dokInit releases an earlier binding, installs the hooks, starts the mapping
// and then registers what the engine should track; feedLiveLines passes it the lines of a file.
// The hooks work on two shared values, the path noted here and the saved baseUser.
const char* dok_whichFileRead = nullptr;

namespace {

const char kFname[] = "LiC_dokInit";

// The real uid saved when the engine switched to the manager.
uid_t baseUser = 0;

// Returns a complete heap object or null. If either copy fails, both are freed, which does no harm
// to the one that is null.
LiC_operation* newOperation(int objectType, const char* section, const char* fileName) {
    auto* op = static_cast<LiC_operation*>(calloc(1, sizeof(LiC_operation)));
    if (op == nullptr)
        return nullptr;
    op->objectType = objectType;
    op->sectionName = strdup(section);
    op->fileId = LIC_CLUSTER_FILE;
    op->fileName = strdup(fileName != nullptr ? fileName : "");
    if (op->sectionName == nullptr || op->fileName == nullptr) {
        free(op->sectionName);
        free(op->fileName);
        free(op);
        return nullptr;
    }
    return op;
}

void registerOperation(int objectType, const char* section, const char* fileName) {
    LiC_operation* op = newOperation(objectType, section, fileName);
    if (op == nullptr || LiC_registerOperation(op) != 0) {
        // A failure is logged and noted in the engine, but the binding goes on with its next step.
        kx_syslog(LOG_ERR, "%s: %s() failed.", kFname, "LiC_registerOperation");
        LiC_setPersistFail(1, nullptr);
    }
}

}  // namespace

int LiC_chToManagerUser(void) {
    baseUser = getuid();
    int manager = myClusterPtr != nullptr ? myClusterPtr->managerId : -1;
    // Without a cluster or a manager no switch takes place, and the current effective uid is the
    // answer.
    if (manager < 0)
        return (int)geteuid();
    // The group is set before the user, because setting it may need privileges that the change of
    // user gives up. LiC_chToBaseUser goes the other way round for the same reason.
    if (struct passwd* pw = getpwuid((uid_t)manager))
        setegid(pw->pw_gid);
    return chuser((uid_t)manager);
}

int LiC_chToBaseUser(void) {
    int rc = chuser(baseUser);
    if (struct passwd* pw = getpwuid(baseUser))
        return setegid(pw->pw_gid);
    return rc;
}

void dok::noteClusterFileRead(const char* path) {
    dok_whichFileRead = path;
}

const char* LiC_whichBaseFileReading(const char*) {
    return dok_whichFileRead;
}

int LiC_dokInit(const char* liveDir, int persist, int threadFlag, const char* fileName) {
    if (persist == 0) {
        LiC_disablePersist();
        return 0;
    }
    if (LiC_Psis_confMappingFile != nullptr)
        LiC_confMappingFree();
    LiC_registerChUserFunc(LiC_chToManagerUser, LiC_chToBaseUser);
    LiC_registerwhichFileReadingFunc(LiC_whichBaseFileReading);
    if (LiC_confMappingInit(liveDir, threadFlag, "dok") == 0)
        kx_syslog(LOG_INFO, "%s: Live reconfiguration will save configuration file in <%s>.", kFname, liveDir);
    // Without a mapping after the start there is nothing to register with, and this still counts
    // as success.
    if (LiC_Psis_confMappingFile == nullptr)
        return 0;
    list_t* lines = listCreate("clusterLineList");
    if (lines == nullptr || LiC_registerLineList(LIC_CLUSTER_FILE, lines) != 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", kFname, "LiC_registerLineList");
        LiC_setPersistFail(1, nullptr);
    }
    registerOperation(LiC_OBJECT_HOST, "Host", fileName);
    registerOperation(LiC_OBJECT_RESOURCEMAP, "ResourceMap", fileName);
    LiC_CreateObjectConfControlSum();
    LiC_registerAttrCmpFunc(LiC_OBJECT_HOST, "HOSTNAME", sameHost_);
    LiC_createResultList("twconf results");
    return 0;
}

void dok::feedLiveLines(FILE* fp, int fileId) {
    char* line = nullptr;
    size_t size = 0;
    ssize_t n;
    // One buffer serves all lines: getline enlarges it as needed, and it is freed after the loop.
    // A last line without a newline is passed on whole.
    while ((n = getline(&line, &size, fp)) >= 0) {
        if (n > 0 && line[n - 1] == '\n')
            line[n - 1] = '\0';
        LiC_lineListenerFunc(fileId, line, 1);
    }
    free(line);
    // A block the file leaves open is kept as text, so that no line is lost.
    LiC_flushLineListener(fileId);
}

void dok::resetLiveConfBinding(void) {
    dok_whichFileRead = nullptr;
    baseUser = 0;
}
