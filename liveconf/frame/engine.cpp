// The engine's request frame: initialisation and release, the caller's
// hooks, and requests applied inline or handed to the update thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/state_resets.h"
#include "liveconf/frame/frame.h"

using namespace dok::lic;

namespace {

void freeCheckSum(void* p) {
    if (p != nullptr)
        free(static_cast<CheckSum*>(p)->fileName);
    free(p);
}

// Frees the items first and the table after them, because h_freeTab_ is given no destructor here.
// Returns early when there is no model or its table has no slots.
void freeItemTable() {
    if (LiC_Psis_confMappingFile == nullptr)
        return;
    hTab* tab = &LiC_Psis_confMappingFile->itemTable;
    if (tab->slotPtr == nullptr)
        return;
    hTabIter it;
    for (hEnt* e = h_firstEnt_(tab, &it); e != nullptr; e = h_nextEnt_(&it)) {
        freeItem(static_cast<itemEntry*>(e->hData));
        // The item is gone at this point, so the entry must not keep a pointer to it while the
        // table is torn down.
        e->hData = nullptr;
    }
    h_freeTab_(tab, nullptr);
}

}  // namespace

// Builds an empty model and resets the intake. It installs new tables without releasing earlier
// ones, so LiC_confMappingFree has to run between two calls. A return of -1 does not always mean
// that nothing was built: a missing working directory is only detected after the model is in
// place.
int LiC_confMappingInit(const char* workDir, int threadFlag, const char* callerName) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    // Any other name, or null, leaves g.mode as it was.
    if (callerName != nullptr && strcmp(callerName, "dok") == 0)
        g.mode = 1;
    else if (callerName != nullptr && strcmp(callerName, "qoz") == 0)
        g.mode = 2;
    g.checkSums = static_cast<hTab*>(alloc(sizeof(hTab)));
    if (g.checkSums == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_confMappingInit", "calloc");
        LiC_setPersistFail(1, nullptr);
        return -1;
    }
    h_initTab_(g.checkSums, 23);
    g.enableThread = threadFlag != 0 ? 1 : 0;
    auto* root = static_cast<confMappingFile*>(alloc(sizeof(confMappingFile)));
    if (root == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_confMappingInit", "calloc");
        LiC_setPersistFail(1, nullptr);
        return -1;
    }
    root->lineLists = listCreate("listOfLineList");
    root->operations = listCreate("listOfOperationTable");
    h_initTab_(&root->itemTable, 10949);
    // The three parts are checked together, so this branch may hold some that succeeded and must
    // release them along with the root.
    if (root->lineLists == nullptr || root->operations == nullptr || root->itemTable.slotPtr == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_confMappingInit", "listCreate");
        if (root->lineLists != nullptr)
            listDestroy(root->lineLists, nullptr);
        if (root->operations != nullptr)
            listDestroy(root->operations, nullptr);
        h_freeTab_(&root->itemTable, nullptr);
        free(root);
        LiC_setPersistFail(1, nullptr);
        return -1;
    }
    // Published only once all its parts exist, since other functions take a non-null pointer to
    // mean a usable model.
    LiC_Psis_confMappingFile = root;
    g.writes = 0;
    g.attrCmp.clear();
    g.attrCmpReady = true;
    resetIntake();
    // Started after the model, counters and intake are set up, so the thread does not begin on
    // half-built state.
    if (g.enableThread && startUpdateThread() != 0)
        return -1;
    if (workDir == nullptr || workDir[0] == '\0') {
        g.workDir.clear();
        LiC_setPersistFail(2, nullptr);
        if (debugOn())
            kx_syslog(LOG_DEBUG, "%s: %s", "LiC_confMappingInit", LiC_getPersistFailString());
        return -1;
    }
    int rc = 0;
    // Only mode 2 checks the directory. A failed check makes the result -1, yet the directory is
    // still recorded and newStart still set.
    if (g.mode == 2 && LiC_checkWorkingDir(workDir) != 0)
        rc = -1;
    g.workDir = workDir;
    g.newStart = 1;
    return rc;
}

// From here on LiC_confMappingReq returns 0 without doing anything, and LiC_confMappingFree leaves
// the model allocated.
void LiC_disablePersist(void) {
    g.enablePersist = 0;
    if (debugOn())
        kx_syslog(LOG_DEBUG, "%s: persistence is disabled.", "LiC_disablePersist");
}

void LiC_setPersistCheckMode(int mode) {
    if (debugOn())
        kx_syslog(LOG_DEBUG, "Set persist check mode %d->%d", g.checkMode, mode);
    g.checkMode = mode;
}

// The two hooks are set as a pair: if either is null, both earlier ones stay.
int LiC_registerChUserFunc(int (*toManagerFn)(void), int (*toBaseFn)(void)) {
    if (toManagerFn == nullptr || toBaseFn == nullptr)
        return -1;
    g.chToManager = toManagerFn;
    g.chToBase = toBaseFn;
    return 0;
}

int LiC_registerwhichFileReadingFunc(const char* (*fn)(const char*)) {
    if (fn == nullptr)
        return -1;
    g.whichFile = fn;
    return 0;
}

int LiC_registerGetNameFunc(int (*fn)(const char*, int*, char*)) {
    if (fn == nullptr)
        return -1;
    g.getName = fn;
    return 0;
}

namespace {

// Applies a request in the caller's thread and writes its file; a failure
// closes the request's result as failed (stage 2). 0 or -1.
int applyInline(keyList* keys, liveConfReq* request, char actionArg, int& stage) {
    if (LiC_isPersistDisabled()) {
        // A disabled engine changes nothing more.
        stage = 2;
        return -1;
    }
    if (LiC_applyAction(keys, request, actionArg) != 0) {
        LiC_setPersistFail(1, nullptr);
        kx_syslog(LOG_WARNING,
                  "%s: Failed to handle request. actions<%d>, object_type<%d>, identity<%s>, key_value<%s>",
                  "LiC_confMappingReq", request->action, request->objectType,
                  request->identity ? request->identity : "", request->keyValues ? request->keyValues : "");
        stage = 2;
        return -1;
    }
    // The model is changed before this lookup, so the dump below writes a file that can include
    // the new request.
    LiC_operation* op = LiC_getObjectConf(request->objectType);
    if (op == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_confMappingReq", "LiC_getObjectConf");
        LiC_setPersistFail(1, nullptr);
        stage = 2;
        return -1;
    }
    if (LiC_dumpObjectConf(op) != 0) {
        if (!g.workDir.empty())
            kx_syslog(LOG_ERR, "%s: dump file failed. file name:<%s/%s>", "LiC_confMappingReq", g.workDir.c_str(),
                      op->fileName ? op->fileName : "");
        else
            kx_syslog(LOG_ERR, "%s: dump file failed. file name:<%s>", "LiC_confMappingReq",
                      op->fileName ? op->fileName : "");
        stage = 2;
        return -1;
    }
    return 0;
}

}  // namespace

// With persistence off the result is 0 even for a null request, because that test comes first.
int LiC_confMappingReq(keyList* keys, int count, liveConfReq* request, char actionArg, int stage) {
    if (!g.enablePersist)
        return 0;
    if (request == nullptr)
        return -1;
    // In thread mode the request is only queued, so a return value here tells nothing about how it
    // is later applied.
    if (g.enableThread)
        return updateThreadAlive() ? queueRequest(keys, count, request, actionArg, stage) : -1;
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    // Stages 3, 4 and 5 apply nothing. applyInline takes stage by reference and may turn it into
    // 2, which steers both tests below.
    int rc = stage != 3 && stage != 4 && stage != 5 ? applyInline(keys, request, actionArg, stage) : 0;
    LiC_resultEntry* entry = currentResult(false);
    if (stage != 4 && stage != 5 && stage != -1 && entry != nullptr)
        LiC_collectResults(entry, request, keys, g.effectiveTime, g.caller != nullptr ? g.caller->name : nullptr);
    // Stage 0 applies and collects but leaves the result open; 1 also closes it; 3 only collects;
    // 4 only closes. If stage 0 fails to apply, it becomes 2, so the request is still collected,
    // the result is closed and -1 is returned.
    if (stage == 1 || stage == 2 || stage == 4 || stage == 5) {
        closeResult(entry, stage);
        // The flush stands first in the test so that it also runs for a failed request.
        if (flushHistoryInline(entry) < 0 || rc == -1)
            return -1;
    }
    return rc;
}

int LiC_waitForLiveUpdateFinish(void) {
    if (!g.enableThread || !g.threadRunning)
        return 0;
    // A thread marked as running but no longer alive gives -1, without a stop being tried.
    if (!updateThreadAlive())
        return -1;
    return stopUpdateThread();
}

void LiC_confMappingFree(void) {
    if (!g.enablePersist || LiC_Psis_confMappingFile == nullptr)
        return;
    // Done before the engine lock is taken: waiting with it held would hang if the thread needed
    // it to finish. The queue is dropped once the wait is over.
    if (g.enableThread) {
        LiC_waitForLiveUpdateFinish();
        dropQueuedRequests();
    }
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    // The item table is embedded in the root, so it has to be emptied before the root is freed.
    freeItemTable();
    // The cast relies on the list link being at the start of lineListReg; the same holds for
    // LiC_operation below.
    listDestroy(LiC_Psis_confMappingFile->lineLists, [](listEntry_t* e) {
        auto* r = reinterpret_cast<lineListReg*>(e);
        freeLineList(r->lineList);
        free(r);
    });
    listDestroy(LiC_Psis_confMappingFile->operations, [](listEntry_t* e) {
        auto* o = reinterpret_cast<LiC_operation*>(e);
        free(o->sectionName);
        free(o->fileName);
        free(o);
    });
    free(LiC_Psis_confMappingFile);
    // Makes a second call return at the top.
    LiC_Psis_confMappingFile = nullptr;
    g.workDir.clear();
    g.attrCmp.clear();
    if (g.checkSums != nullptr) {
        h_freeTab_(g.checkSums, freeCheckSum);
        free(g.checkSums);
        g.checkSums = nullptr;
    }
    resetIntake();
    g.titles.clear();
    g.persistFailFlag = 0;
    LiC_setPersistFail(0, nullptr);
    // A registered hook must accept a null name, which it gets here.
    if (g.whichFile != nullptr)
        g.whichFile(nullptr);
    g.histFail = 0;
    g.enableThread = 0;
}

namespace {

// The engine as in a new process: a model kept while persistence was off is
// freed too, and so are the results; then every setting and hook goes back
// to its default.
void resetEngine() {
    // LiC_confMappingFree does nothing while persistence is off, so it is switched on first.
    g.enablePersist = 1;
    LiC_confMappingFree();
    freeResults();
    // Comes last, because overwriting g earlier would lose the checkSums pointer before its table
    // was freed.
    g = State{};
}

}  // namespace

void LiC_enterStateResets(void) {
    dok::addStateReset("state", resetEngine);
}
