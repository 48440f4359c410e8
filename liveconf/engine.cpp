// The engine's frame: initialisation and release, the caller's hooks, the
// persistence-failure state, the message log, and requests applied inline or
// through the update thread.
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/log_mask.h"
#include "base/seams.h"
#include "liveconf/engine_state.h"

// Carries live requests from the caller to the configuration files. LiC_confMappingInit builds the
// root object and, if asked, starts the update thread; LiC_confMappingReq then either applies a
// request and dumps its file at once, or queues a copy for the thread, which writes files when no
// further request waits. Both ways go through LiC_applyAction under engineLock, while the queue
// has its own mutex. LiC_setPersistFail records failures, and a disabling code makes both ways
// refuse further changes. LiC_confMappingFree joins the thread before it releases what the two
// share.
confMappingFile* LiC_Psis_confMappingFile = nullptr;
// A replacement must return zeroed memory that free can release: dupText takes its final zero byte
// from it and LiC_copyKeyList its end entry.
void* (*licCallocHook)(size_t count, size_t size) = calloc;
void (*licSleepHook)(double seconds) = LiC_mySleep;

namespace dok::lic {

State g;

namespace {

// Each thread has its own copy, so reading it needs no lock. updateThread sets it for as long as
// it runs.
thread_local bool tlsInUpdateThread = false;

// Stack of the update thread: the actions recurse over nested groups.
const size_t kMinStack = 2097152;

// One queued request. The two links must stay first, since entries are cast to listEntry_t and
// back. The entry owns its request, keys and caller text, which freeQueueEntry releases.
struct QueueEntry {
    QueueEntry* forw;
    QueueEntry* back;
    liveConfReq* request;  // null: stop
    keyList* keys;
    int count;
    char actionArg;
    char* caller;
    long long effectiveTime;
    // Stages 3, 4 and 5 apply and write nothing; -1, 4 and 5 add nothing to the results.
    int stage;
};

const char* const kR1 = "You must run kxadmin dokrestart or kxadmin reconfig to use twconf.";
const char* const kR2 = "You must run twadmin qozrestart or twadmin reconfig to use twconf.";
const char* const kR3 =
    "You must make QAL_LIVE_CONFDIR accessible and run kxadmin dokrestart or kxadmin reconfig to use twconf.";
const char* const kR4 =
    "You must make QAL_LIVE_CONFDIR accessible and run twadmin qozrestart or twadmin reconfig to use twconf.";

// Codes 4, 5 and 7 have no full stop because LiC_setPersistFail adds the path: code 4 with path
// "/x" reads "Live reconfiguration cannot access </x>." An unlisted code gives an empty text.
const char* reasonOf(int code) {
    switch (code) {
    case 1: return "Live reconfiguration disabled because of internal persistence failure.";
    case 2: return "Live reconfiguration disabled because QAL_LIVE_CONFDIR parameter is not defined in qal.conf.";
    case 3: return "Live reconfiguration disabled because QAL_LIVE_CONFDIR directory does not exist.";
    case 4: return "Live reconfiguration cannot access";
    case 5: return "Live reconfiguration disabled due to error writing configuration file";
    case 7: return "Live reconfiguration cannot create";
    case 8: return "Live reconfiguration disabled due to manual change in configuration file";
    case 9: return "Live reconfiguration disabled by incomplete operation.";
    case 10: return "Live reconfiguration disabled by primary QAL administrator";
    case 11:
        return "Live reconfiguration disabled because request was made to reorder user group, but kxb.users "
               "contains time-based configuration.";
    case 12:
        return "Live reconfiguration disabled because request was made to reorder host group, but kxb.hosts "
               "contains time-based configuration.";
    default: return "";
    }
}

// Any mode but 2 takes the first set of texts, also when LiC_confMappingInit was given an unknown
// caller name. Codes 11 and 12 have a remedy in mode 2 alone.
const char* remedyOf(int code, int mode) {
    bool dok = mode != 2;
    switch (code) {
    case 1: case 8: case 9: case 10: return dok ? kR1 : kR2;
    case 2:
        return dok ? "You must configure QAL_LIVE_CONFDIR and run kxadmin dokrestart or kxadmin reconfig to use twconf."
                   : "You must configure QAL_LIVE_CONFDIR, run kxadmin reconfig and twadmin qozrestart to use twconf.";
    case 3: case 4: case 5: case 7: return dok ? kR3 : kR4;
    case 11:
        return dok ? "" : "To complete this request, remove time-based configuration from kxb.users and run twadmin "
                          "qozrestart or twadmin reconfig. After removing time-based configuration, run twconf again.";
    case 12:
        return dok ? "" : "To complete this request, remove time-based configuration from kxb.hosts and run twadmin "
                          "qozrestart or twadmin reconfig. After removing time-based configuration, run twconf again.";
    default: return "";
    }
}

// Codes 3, 4 and 7 are missing on purpose of the test's users: they are reported, but requests are
// still applied and a later code may replace them.
bool isDisabling(int code) {
    return code == 1 || code == 2 || code == 5 || code == 8 || code == 9 || code == 10 || code == 11 ||
           code == 12;
}

// Accepts an entry that was filled in part: the entries are zeroed when made, and each of the
// calls below takes null.
void freeQueueEntry(QueueEntry* e) {
    if (e == nullptr)
        return;
    LiC_freeLiveConfReq(e->request);
    LiC_freeKeyList(e->keys);
    free(e->caller);
    free(e);
}

bool threadAlive() {
    // Signal 0 is not delivered; the call just checks the thread. threadRunning comes first
    // because g.utid names no thread before startThread or after the join.
    return g.threadRunning && pthread_kill(g.utid, 0) == 0;
}

void freeCheckSum(void* p) {
    if (p != nullptr)
        free(static_cast<CheckSum*>(p)->fileName);
    free(p);
}

// Writes one object's file, trying as often as the thread allows; the disk
// work and the sleeps between the tries hold no lock, so that the main thread
// can verify meanwhile.
bool writeWithRetries(LiC_operation* op, std::unique_lock<std::recursive_mutex>& held) {
    // held must be locked on entry and is locked again on return. It must be this thread's single
    // hold on the recursive mutex, or unlock would not let another thread in.
    for (int attempt = 1;; attempt++) {
        if (writeObjectFile(op, &held) == 0)
            return true;
        // Five tries with four pauses of one second between them.
        if (attempt == 5)
            return false;
        held.unlock();
        licSleepHook(1.0);
        held.lock();
    }
}

// Takes requests one at a time, applies each under engineLock and puts off the file writes until
// the queue is empty or a stop entry is next. Ten updates of one object type queued together thus
// cost one write.
void* updateThread(void*) {
    setInUpdateThread(true);
    // counts holds, per object type, the applied requests that are not yet written, and
    // pendingResults the results that depend on that write. Both outlive a round of the loop,
    // because a round may end without writing.
    int counts[LIC_OBJECT_NUM] = {};
    std::vector<LiC_resultEntry*> pendingResults[LIC_OBJECT_NUM];
    for (;;) {
        pthread_mutex_lock(&g.queueMutex);
        // The loop tests again after each wake-up, since a condition wait can return without a
        // signal.
        while (g.threadReqList->numEnts == 0)
            pthread_cond_wait(&g.queueCond, &g.queueMutex);
        auto* qe = reinterpret_cast<QueueEntry*>(listGetFrontEntry(g.threadReqList));
        listRemoveEntry(g.threadReqList, reinterpret_cast<listEntry_t*>(qe));
        pthread_mutex_unlock(&g.queueMutex);
        if (qe->request == nullptr) {
            freeQueueEntry(qe);
            if (debugOn())
                kx_syslog(LOG_DEBUG, "live update thread quit.");
            break;
        }
        // Taken after the queue mutex is released, so that new requests can be queued while this
        // one is applied. It is held to the end of the round, except where writeWithRetries lets
        // go of it.
        std::unique_lock<std::recursive_mutex> lk(engineLock());
        int stage = qe->stage;
        LiC_resultEntry* entry = currentResult(true);
        closeResult(entry, stage);
        bool apply = stage != 3 && stage != 4 && stage != 5;
        int type = qe->request->objectType;
        if (LiC_isPersistDisabled()) {
            // Nothing more is applied or written once the engine is disabled.
            if (entry != nullptr)
                entry->flags |= 1;
            freeQueueEntry(qe);
            apply = false;
            // The null pointer tells the code below that the request is gone; without it a dropped
            // request would be collected and freed a second time.
            qe = nullptr;
        } else if (apply && LiC_applyAction(qe->keys, qe->request, qe->actionArg) != 0) {
            kx_syslog(LOG_WARNING,
                      "%s: thread failed to handle request. actions<%d>, object_type<%d>, identity<%s>, "
                      "key_value<%s>",
                      "LiC_threadUpdateConfMappingFile", qe->request->action, type,
                      qe->request->identity ? qe->request->identity : "",
                      qe->request->keyValues ? qe->request->keyValues : "");
            freeQueueEntry(qe);
            qe = nullptr;
            kx_syslog(LOG_ERR, "%s: %s", "LiC_threadUpdateConfMappingFile",
                      "Live reconfiguration disabled because of internal persistence failure.");
            // After a failed action the tables may be changed in part, so the engine is disabled
            // and the later requests are dropped.
            LiC_setPersistFail(1, nullptr);
            if (entry != nullptr)
                entry->flags |= 1;
        } else if (apply && type >= 0 && type < LIC_OBJECT_NUM) {
            counts[type]++;
            // Successive requests can share a result, so an entry equal to the last one is not
            // added again.
            if (entry != nullptr && (pendingResults[type].empty() || pendingResults[type].back() != entry))
                pendingResults[type].push_back(entry);
        }
        if (qe != nullptr) {
            if (stage != 4 && stage != 5 && stage != -1)
                LiC_collectResults(entry, qe->request, qe->keys, qe->effectiveTime, qe->caller);
            freeQueueEntry(qe);
        }
        // A stop request waits until what came before it is written.
        pthread_mutex_lock(&g.queueMutex);
        auto* front = reinterpret_cast<QueueEntry*>(listGetFrontEntry(g.threadReqList));
        bool more = front != nullptr && front->request != nullptr;
        pthread_mutex_unlock(&g.queueMutex);
        if (more)
            continue;  // requests queued together are written together
        if (stage != 3 && stage != 4 && stage != 5) {
            // Objects that share a file share its write.
            std::vector<int> filesWritten;
            for (int t = 0; t < LIC_OBJECT_NUM; t++) {
                if (counts[t] == 0)
                    continue;
                // If two types name the same fileId, the first writes the file and the second just
                // clears its count. Example: with counts 2 and 1 on one file there is one write.
                LiC_operation* shared = LiC_getObjectConf(t);
                if (shared != nullptr &&
                    std::find(filesWritten.begin(), filesWritten.end(), shared->fileId) != filesWritten.end()) {
                    counts[t] = 0;
                    pendingResults[t].clear();
                    continue;
                }
                // Code 5, the write error, doesn't stop further tries to write; each other
                // disabling code does, and the results that wait are marked as failed.
                if (LiC_isPersistDisabled() && LiC_checkPersistFail() != 5) {
                    for (LiC_resultEntry* e : pendingResults[t])
                        e->flags |= 1;
                    counts[t] = 0;
                    pendingResults[t].clear();
                    continue;
                }
                LiC_operation* op = LiC_getObjectConf(t);
                if (op == nullptr) {
                    kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_threadUpdateConfMappingFile", "LiC_getObjectConf");
                    LiC_setPersistFail(1, nullptr);
                    for (LiC_resultEntry* e : pendingResults[t])
                        e->flags |= 1;
                } else if (!writeWithRetries(op, lk)) {
                    for (LiC_resultEntry* e : pendingResults[t])
                        e->flags |= 1;
                    pendingResults[t].clear();
                    counts[t] = 0;
                    kx_syslog(LOG_ERR, "%s: %s", "LiC_threadUpdateConfMappingFile",
                              "Live reconfiguration disabled due to error writing configuration file");
                    // Types further on keep their counts, so a later round that writes takes them
                    // up.
                    break;
                }
                if (op != nullptr)
                    filesWritten.push_back(op->fileId);
                counts[t] = 0;
                pendingResults[t].clear();
            }
        }
        // Runs after the writes, when the results' failure bits are settled.
        flushHistoryThread();
    }
    setInUpdateThread(false);
    return nullptr;
}

// Called by LiC_confMappingInit. A missing list or thread disables the engine with code 1 and
// returns -1.
int startThread() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    if (debugOn())
        kx_syslog(LOG_DEBUG, "%s: The default stack size is  <%d>", "LiC_confMappingInit", static_cast<int>(size));
    // A default of exactly 2 MiB is raised too. If the new size is refused, that is logged and the
    // thread starts with the default.
    if (size <= kMinStack) {
        kx_syslog(LOG_INFO, "%s: the stack size is not suitable for QAL, change it to default stack size <%d>",
                  "LiC_confMappingInit", static_cast<int>(kMinStack));
        // The guard page comes out of the size asked for: ask for a little more.
        if (pthread_attr_setstacksize(&attr, kMinStack + 65536) != 0)
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "LiC_confMappingInit", "pthread_attr_setstacksize");
    }
    pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
    // The list must exist before the thread does, as updateThread reads its count at once.
    g.threadReqList = listCreate("LiC_Psis_threadReqList");
    if (g.threadReqList == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_confMappingInit", "listCreate");
        LiC_setPersistFail(1, nullptr);
        pthread_attr_destroy(&attr);
        return -1;
    }
    int rc = pthread_create(&g.utid, &attr, updateThread, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_confMappingInit", "pthread_create");
        LiC_setPersistFail(1, nullptr);
        return -1;
    }
    g.threadRunning = true;
    return 0;
}

// Frees the items themselves first, then the table that holds them. A missing root or table is no
// error.
void freeItemTable() {
    if (LiC_Psis_confMappingFile == nullptr)
        return;
    hTab* tab = &LiC_Psis_confMappingFile->itemTable;
    if (tab->slotPtr == nullptr)
        return;
    hTabIter it;
    for (hEnt* e = h_firstEnt_(tab, &it); e != nullptr; e = h_nextEnt_(&it)) {
        freeItem(static_cast<itemEntry*>(e->hData));
        // Cleared so that h_freeTab_ finds no pointer to an item that is already freed.
        e->hData = nullptr;
    }
    h_freeTab_(tab, nullptr);
}

}  // namespace

// Guards the tables and the failure state. It is recursive because functions that hold it call
// others that take it again, such as LiC_setPersistFail. The local static is created on first use,
// once, even with several threads.
std::recursive_mutex& engineLock() {
    static std::recursive_mutex m;
    return m;
}

bool inUpdateThread() {
    return tlsInUpdateThread;
}
void setInUpdateThread(bool on) {
    tlsInUpdateThread = on;
}

bool debugOn() {
    return logclassFlag(LC2_LIVECONF) || logclassFlag(0);
}

namespace {
std::recursive_mutex& identityLock() {
    static std::recursive_mutex m;
    return m;
}
}  // namespace

// Keeps identityLock until toBase, so the two must be called in pairs on the same thread. Another
// thread can't run its hooks in between; nested pairs on one thread are possible because the lock
// is recursive.
void toManager() {
    identityLock().lock();
    if (g.chToManager != nullptr)
        g.chToManager();
}
void toBase() {
    // The switch back comes before the unlock, or another thread could switch while this one is
    // still changed.
    if (g.chToBase != nullptr)
        g.chToBase();
    identityLock().unlock();
}

// The memory is zeroed and is released with free.
void* alloc(size_t size) {
    return licCallocHook(1, size);
}

// The extra byte is zero from the allocation and ends the string. With len 0 the result is an
// empty string, not null.
char* dupText(const char* text, size_t len) {
    auto* p = static_cast<char*>(licCallocHook(1, len + 1));
    if (p != nullptr && len > 0)
        memcpy(p, text, len);
    return p;
}

// Null text gives null, the same as a failed allocation, so callers that must tell them apart
// check the source as well, as LiC_copyLiveConfReq does.
char* dupText(const char* text) {
    return text != nullptr ? dupText(text, strlen(text)) : nullptr;
}

// Logs a failure and keeps its text, cut to 4095 characters, as the last error, together with the
// comments of the request being applied, which LiC_applyAction sets.
void noteFailure(const char* fmt, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text is passed as an argument, so a percent sign in it isn't taken as a format.
    kx_syslog(LOG_ERR, "%s", text);
    g.lastError = text;
    g.lastErrorComments = g.currentComments;
}

// Equal titles share one string, which tokens point to without owning it. It must not be changed
// or freed, and it lasts until LiC_confMappingFree clears the set.
char* internTitle(const char* title) {
    if (title == nullptr)
        return nullptr;
    return const_cast<char*>(g.titles.insert(title).first->c_str());
}

// Null before LiC_confMappingInit has made the root and after LiC_confMappingFree.
hTab* items() {
    return LiC_Psis_confMappingFile != nullptr ? &LiC_Psis_confMappingFile->itemTable : nullptr;
}

}  // namespace dok::lic

using namespace dok::lic;

// Builds the engine's state and returns 0, or -1 with the reason in the failure state. A -1 for
// the working directory comes late, when the root and perhaps the thread already exist, so
// LiC_confMappingFree still has work to do.
int LiC_confMappingInit(const char* workDir, int threadFlag, const char* callerName) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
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
    // h_initTab_ gives no result here, so a null slotPtr is how a failed table shows.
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
    // Published once all its parts exist, and before the thread starts, since the actions reach
    // the tables through this pointer.
    LiC_Psis_confMappingFile = root;
    g.writes = 0;
    g.attrCmp.clear();
    g.attrCmpReady = true;
    resetIntake();
    if (g.enableThread && startThread() != 0)
        return -1;
    if (workDir == nullptr || workDir[0] == '\0') {
        g.workDir.clear();
        LiC_setPersistFail(2, nullptr);
        if (debugOn())
            kx_syslog(LOG_DEBUG, "%s: %s", "LiC_confMappingInit", LiC_getPersistFailString());
        return -1;
    }
    int rc = 0;
    // The directory is checked here in mode 2 alone. A failed check makes the result -1, but the
    // path is still stored.
    if (g.mode == 2 && LiC_checkWorkingDir(workDir) != 0)
        rc = -1;
    g.workDir = workDir;
    g.newStart = 1;
    return rc;
}

// From here on LiC_confMappingReq reports success without doing anything, and LiC_confMappingFree
// returns at once.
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

// The two hooks are taken together or not at all, so toManager never switches without a way back.
int LiC_registerChUserFunc(int (*toManagerFn)(void), int (*toBaseFn)(void)) {
    if (toManagerFn == nullptr || toBaseFn == nullptr)
        return -1;
    g.chToManager = toManagerFn;
    g.chToBase = toBaseFn;
    return 0;
}

// The function must accept null: LiC_confMappingFree calls it that way at the end.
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

// Builds "attribute@section" in a static buffer that the next call overwrites, so the caller must
// copy a key it wants to keep. Null means no attribute, no such section or too long a key.
char* LiC_getAttrKey(int objectType, const char* attribute) {
    static char key[LIC_MAXNAMELEN];
    if (attribute == nullptr)
        return nullptr;
    const char* section = objectType >= LIC_OBJECT_NUM ? "" : sectionOf(objectType);
    if (section == nullptr)
        return nullptr;
    // The two extra characters are the "@" and the final zero byte.
    if (strlen(attribute) + 1 + strlen(section) + 1 > sizeof key)
        return nullptr;
    snprintf(key, sizeof key, "%s@%s", attribute, section);
    return key;
}

void LiC_registerAttrCmpFunc(int objectType, const char* attribute, int (*fn)(const char*, const char*)) {
    if (attribute == nullptr || fn == nullptr)
        return;
    // A type of LIC_OBJECT_NUM or more leaves the section empty, which gives a key such as "A@"
    // that LiC_getAttrCmpFunc matches in every section.
    const char* section = objectType >= LIC_OBJECT_NUM ? "" : sectionOf(objectType);
    if (section == nullptr)
        return;
    std::string key = std::string(attribute) + "@" + section;
    if (key.size() > LIC_MAXNAMELEN)
        return;
    g.attrCmp.push_back({key, fn});
}

namespace {
// Returns 1 for equal texts, the reverse of strcmp. Null equals nothing, not even another null.
int plainEqual(const char* a, const char* b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0 ? 1 : 0;
}
}  // namespace

int (*LiC_getAttrCmpFunc(const char* key))(const char*, const char*) {
    if (key != nullptr)
        for (const State::AttrCmp& c : g.attrCmp)
            if (strncmp(c.key.c_str(), key, c.key.size()) == 0)
                return c.fn;
    return plainEqual;
}

int LiC_compareAttr(const char* key, const char* a, const char* b) {
    // The registered functions report equality as 1; here that becomes 0, and any other result -1.
    return LiC_getAttrCmpFunc(key)(a, b) == 1 ? 0 : -1;
}

// Records a failure code and builds its message from reason, path and remedy. Once a disabling
// code is set, other codes are ignored, so the first cause stays: 1 then 5 leaves 1, while 3 then
// 1 gives 1. Code 0 resets the state.
void LiC_setPersistFail(int code, const char* path) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    if (code != 0 && isDisabling(g.persistFailFlag))
        return;
    if (debugOn())
        kx_syslog(LOG_DEBUG, "Set persist fail flag %d->%d", g.persistFailFlag, code);
    g.persistFailFlag = code;
    if (path != nullptr)
        snprintf(g.persistFailMsg, sizeof g.persistFailMsg, "%s <%s>.\n%s", reasonOf(code), path,
                 remedyOf(code, g.mode));
    else
        snprintf(g.persistFailMsg, sizeof g.persistFailMsg, "%s\n%s", reasonOf(code), remedyOf(code, g.mode));
}

// Replaces the message and leaves the code alone; null empties it.
void LiC_setPersistFailString(const char* text) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    snprintf(g.persistFailMsg, sizeof g.persistFailMsg, "%s", text != nullptr ? text : "");
}

// Returns the shared buffer, not a copy, so its text changes with the next failure that is
// recorded.
const char* LiC_getPersistFailString(void) {
    return g.persistFailMsg;
}

int LiC_checkPersistFail(void) {
    return g.persistFailFlag;
}

int LiC_isPersistDisabled(void) {
    return isDisabling(g.persistFailFlag) ? 1 : 0;
}

// Logs a message and appends it to msgBuf, which must hold a string and have room for
// LIC_MSGBUF_SIZE characters. Messages are joined with "; ", so "a" and then "b" give "a; b".
void LiC_msglog(int level, const char* fname, char* msgBuf, const char* fmt, ...) {
    if (msgBuf == nullptr || fmt == nullptr)
        return;
    char message[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    // A lower level is more severe, so debug messages are the ones that need the log class.
    if (level <= LOG_INFO || logclassFlag(LC2_LIVECONF))
        kx_syslog(level, "%s: %s", fname != nullptr ? fname : "", message);
    // The length is searched within the buffer's size, so a missing end doesn't lead past it. From
    // 4095 characters on nothing more is appended.
    size_t used = strnlen(msgBuf, LIC_MSGBUF_SIZE - 1);
    if (used == 0)
        snprintf(msgBuf, 4096, "%s", message);
    else if (used < 4095)
        snprintf(msgBuf + used, LIC_MSGBUF_SIZE - used, "; %.4094s", message);
}

// From one second up the fraction is dropped: 2.5 waits 2 seconds, 0.25 waits 250000 microseconds.
// select without descriptors is used as a timer, and a signal can end it early.
void LiC_mySleep(double seconds) {
    struct timeval tv;
    if (seconds >= 1) {
        tv.tv_sec = static_cast<long>(seconds);
        tv.tv_usec = 0;
    } else {
        tv.tv_sec = 0;
        tv.tv_usec = static_cast<long>(seconds * 1000000);
    }
    select(0, nullptr, nullptr, nullptr, &tv);
}

keyList* LiC_copyKeyList(keyList* keys, int n) {
    if (keys == nullptr || n < 0)
        return nullptr;
    // One entry more than n stays zero, and its null key ends the list for LiC_freeKeyList and
    // LiC_Update.
    auto* copy = static_cast<keyList*>(alloc(sizeof(keyList) * static_cast<size_t>(n + 1)));
    if (copy == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "copyKeyList", "calloc");
        return nullptr;
    }
    // Copying also stops at a null key: n of 5 with a list that ends after 2 copies 2.
    for (int i = 0; i < n && keys[i].key != nullptr; i++) {
        copy[i].key = dupText(keys[i].key);
        copy[i].val = keys[i].val != nullptr ? dupText(keys[i].val) : nullptr;
        copy[i].position = keys[i].position;
        if (copy[i].key == nullptr || (keys[i].val != nullptr && copy[i].val == nullptr)) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", "copyKeyList", "calloc");
            LiC_freeKeyList(copy);
            return nullptr;
        }
    }
    return copy;
}

// Frees names, values and the array, up to the first null key. The list must come from the heap,
// as LiC_copyKeyList makes it; a list with constant names must not be passed.
void LiC_freeKeyList(keyList* keys) {
    if (keys == nullptr)
        return;
    for (keyList* k = keys; k->key != nullptr; k++) {
        free(const_cast<char*>(k->key));
        free(k->val);
    }
    free(keys);
}

// Frees the values and leaves the names and the array. The pointers are cleared so that a second
// call or LiC_freeKeyList doesn't free them again.
void LiC_freeVal4KeyList(keyList* keys) {
    if (keys == nullptr)
        return;
    for (keyList* k = keys; k->key != nullptr; k++) {
        free(k->val);
        k->val = nullptr;
    }
}

liveConfReq* LiC_copyLiveConfReq(const liveConfReq* request) {
    if (request == nullptr)
        return nullptr;
    auto* c = static_cast<liveConfReq*>(alloc(sizeof(liveConfReq)));
    if (c == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "copyLiveConfReq", "calloc");
        return nullptr;
    }
    c->action = request->action;
    c->objectType = request->objectType;
    c->identity = dupText(request->identity);
    c->keyValues = dupText(request->keyValues);
    c->comments = dupText(request->comments);
    // A null field stays null and is no error; a field that had text but has no copy is a failed
    // allocation.
    if ((request->identity && !c->identity) || (request->keyValues && !c->keyValues) ||
        (request->comments && !c->comments)) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "copyLiveConfReq", "calloc");
        LiC_freeLiveConfReq(c);
        return nullptr;
    }
    return c;
}

void LiC_freeLiveConfReq(liveConfReq* request) {
    if (request == nullptr)
        return;
    free(request->identity);
    free(request->keyValues);
    free(request->comments);
    free(request);
}

// Passes a request on to its action; both the inline way and the update thread come through here.
// An action it doesn't know returns -1, which the callers turn into failure code 1.
int LiC_applyAction(keyList* keys, liveConfReq* request, char actionArg) {
    if (request == nullptr)
        return -1;
    // Set before the action runs, so that noteFailure can store it with an error.
    g.currentComments = request->comments != nullptr ? request->comments : "";
    switch (request->action) {
    case Lic_ACTION_ADDMEMBER:
        return LiC_addMember(keys, request);
    case Lic_ACTION_RMMEMBER:
        return LiC_RmMember(keys, request);
    case Lic_ACTION_UPDATE:
        return LiC_Update(keys, request);
    case Lic_ACTION_CREATE:
        return LiC_create(keys, request, actionArg);
    case Lic_ACTION_DELETE:
        return LiC_Delete(keys, request);
    default:
        noteFailure("%s: action <%d> is not handled", "LiC_applyAction", request->action);
        return -1;
    }
}

// Entry point for a request. With the thread, 0 means that the request is queued, and later
// failures show in the failure state. Without it, the result covers the action and the file write.
// A disabled persistence counts as success.
int LiC_confMappingReq(keyList* keys, int count, liveConfReq* request, char actionArg, int stage) {
    if (!g.enablePersist)
        return 0;
    if (request == nullptr)
        return -1;
    if (g.enableThread) {
        if (!threadAlive())
            return -1;
        auto* qe = static_cast<QueueEntry*>(alloc(sizeof(QueueEntry)));
        if (qe == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_confMappingReq", "calloc");
            return -1;
        }
        // The thread works later, when the caller may have freed or changed its data, so the entry
        // gets copies. The caller's name and the effective time are taken now for the same reason.
        qe->request = LiC_copyLiveConfReq(request);
        qe->keys = LiC_copyKeyList(keys, count);
        qe->count = count;
        qe->actionArg = actionArg;
        qe->caller = g.caller != nullptr && g.caller->name[0] != '\0' ? dupText(g.caller->name) : nullptr;
        qe->effectiveTime = g.effectiveTime;
        qe->stage = stage;
        if (qe->request == nullptr || (keys != nullptr && qe->keys == nullptr)) {
            freeQueueEntry(qe);
            kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_confMappingReq", "calloc");
            return -1;
        }
        // The thread resolves no names: a host is named by its official name here.
        const char* section = sectionOf(qe->request->objectType);
        if (qe->request->identity != nullptr && section != nullptr && strcmp(section, "Host") == 0) {
            std::string official = officialName(qe->request->identity, "LiC_confMappingReq");
            char* id = dupText(official.c_str());
            // If the official name can't be copied, the request keeps the name it came with.
            if (id != nullptr) {
                free(qe->request->identity);
                qe->request->identity = id;
            }
        }
        pthread_mutex_lock(&g.queueMutex);
        // The thread owns the entry from here, so it must not be touched after the mutex is
        // released.
        listInsertEntryAtBack(g.threadReqList, reinterpret_cast<listEntry_t*>(qe));
        pthread_cond_signal(&g.queueCond);
        pthread_mutex_unlock(&g.queueMutex);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    int rc = 0;
    if (stage != 3 && stage != 4 && stage != 5) {
        if (LiC_isPersistDisabled()) {
            // A disabled engine changes nothing more.
            stage = 2;
            rc = -1;
        } else if (LiC_applyAction(keys, request, actionArg) != 0) {
            LiC_setPersistFail(1, nullptr);
            kx_syslog(LOG_WARNING,
                      "%s: Failed to handle request. actions<%d>, object_type<%d>, identity<%s>, key_value<%s>",
                      "LiC_confMappingReq", request->action, request->objectType,
                      request->identity ? request->identity : "", request->keyValues ? request->keyValues : "");
            // Stage 2 makes the code at the end close and flush the result at once, whatever stage
            // was asked for.
            stage = 2;
            rc = -1;
        }
        LiC_operation* op = LiC_getObjectConf(request->objectType);
        if (rc == 0 && op == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_confMappingReq", "LiC_getObjectConf");
            LiC_setPersistFail(1, nullptr);
            stage = 2;
            rc = -1;
        }
        // Reached when the action succeeded and op exists; rc guards both this step and the one
        // before it.
        if (rc == 0 && LiC_dumpObjectConf(op) != 0) {
            if (!g.workDir.empty())
                kx_syslog(LOG_ERR, "%s: dump file failed. file name:<%s/%s>", "LiC_confMappingReq",
                          g.workDir.c_str(), op->fileName ? op->fileName : "");
            else
                kx_syslog(LOG_ERR, "%s: dump file failed. file name:<%s>", "LiC_confMappingReq",
                          op->fileName ? op->fileName : "");
            stage = 2;
            rc = -1;
        }
    }
    LiC_resultEntry* entry = currentResult(false);
    // A failed request is collected here as well, since its stage is 2 by now.
    if (stage != 4 && stage != 5 && stage != -1 && entry != nullptr)
        LiC_collectResults(entry, request, keys, g.effectiveTime,
                           g.caller != nullptr ? g.caller->name : nullptr);
    if (stage == 1 || stage == 2 || stage == 4 || stage == 5) {
        closeResult(entry, stage);
        // The flush stands first in the condition so that it also runs when the request has
        // already failed.
        if (flushHistoryInline(entry) < 0 || rc == -1)
            return -1;
    }
    return rc;
}

// Ends the update thread and waits for it. The caller must not hold engineLock, or the thread
// could never finish its last requests. A second call returns 0, as threadRunning is then false.
int LiC_waitForLiveUpdateFinish(void) {
    if (!g.enableThread || !g.threadRunning)
        return 0;
    if (!threadAlive())
        return -1;
    // Zeroed memory has a null request, which is the stop sign. It goes to the back of the queue,
    // so earlier requests are handled first.
    auto* stop = static_cast<QueueEntry*>(calloc(1, sizeof(QueueEntry)));
    if (stop == nullptr)
        return -1;
    pthread_mutex_lock(&g.queueMutex);
    listInsertEntryAtBack(g.threadReqList, reinterpret_cast<listEntry_t*>(stop));
    pthread_cond_signal(&g.queueCond);
    pthread_mutex_unlock(&g.queueMutex);
    int rc = pthread_join(g.utid, nullptr);
    g.threadRunning = false;
    return rc;
}

// Releases the engine. A second call returns at once because the root pointer is null by then.
void LiC_confMappingFree(void) {
    if (!g.enablePersist || LiC_Psis_confMappingFile == nullptr)
        return;
    if (g.enableThread) {
        // Must come before engineLock is taken, as the thread needs that lock to empty the queue.
        LiC_waitForLiveUpdateFinish();
        if (g.threadReqList != nullptr) {
            // Entries can remain if the thread could not be stopped in the normal way or requests
            // came in behind the stop entry.
            while (g.threadReqList->numEnts > 0) {
                auto* qe = reinterpret_cast<QueueEntry*>(listGetFrontEntry(g.threadReqList));
                listRemoveEntry(g.threadReqList, reinterpret_cast<listEntry_t*>(qe));
                freeQueueEntry(qe);
            }
            listDestroy(g.threadReqList, nullptr);
            g.threadReqList = nullptr;
        }
    }
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    freeItemTable();
    list_t* regs = LiC_Psis_confMappingFile->lineLists;
    // Each registration is unlinked before its line list and then the registration itself are
    // freed, so the list never holds a freed entry.
    while (regs->numEnts > 0) {
        auto* r = reinterpret_cast<lineListReg*>(listGetFrontEntry(regs));
        listRemoveEntry(regs, reinterpret_cast<listEntry_t*>(r));
        freeLineList(r->lineList);
        free(r);
    }
    listDestroy(regs, nullptr);
    list_t* ops = LiC_Psis_confMappingFile->operations;
    while (ops->numEnts > 0) {
        auto* o = reinterpret_cast<LiC_operation*>(listGetFrontEntry(ops));
        listRemoveEntry(ops, reinterpret_cast<listEntry_t*>(o));
        free(o->sectionName);
        free(o->fileName);
        free(o);
    }
    listDestroy(ops, nullptr);
    free(LiC_Psis_confMappingFile);
    LiC_Psis_confMappingFile = nullptr;
    g.workDir.clear();
    g.attrCmp.clear();
    if (g.checkSums != nullptr) {
        // freeCheckSum releases the file name inside each entry, which a plain free of the entry
        // would leave behind.
        h_freeTab_(g.checkSums, freeCheckSum);
        free(g.checkSums);
        g.checkSums = nullptr;
    }
    resetIntake();
    // Cleared after the items, whose tokens point into this set.
    g.titles.clear();
    g.persistFailFlag = 0;
    LiC_setPersistFail(0, nullptr);
    if (g.whichFile != nullptr)
        g.whichFile(nullptr);
    g.histFail = 0;
    // A request made after this takes the inline way, as there is no thread left to serve the
    // queue.
    g.enableThread = 0;
}
