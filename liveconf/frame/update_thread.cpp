// The update thread: requests the caller queued are applied to the model in
// their order, and the files they changed are written once per batch of
// requests queued together, the disk work without the engine lock.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/seams.h"
#include "liveconf/frame/frame.h"

namespace dok::lic {

namespace {

// Stack of the update thread: the actions recurse over nested groups.
const size_t kMinStack = 2097152;
const char* const kThreadName = "LiC_threadUpdateConfMappingFile";

struct QueueEntry {
    QueueEntry* forw;
    QueueEntry* back;
    liveConfReq* request;  // null: stop
    keyList* keys;
    int count;
    char actionArg;
    char* caller;
    long long effectiveTime;
    int stage;
};

void freeQueueEntry(QueueEntry* e) {
    if (e == nullptr)
        return;
    LiC_freeLiveConfReq(e->request);
    LiC_freeKeyList(e->keys);
    free(e->caller);
    free(e);
}

void enqueue(QueueEntry* e) {
    pthread_mutex_lock(&g.queueMutex);
    listInsertEntryAtBack(g.threadReqList, reinterpret_cast<listEntry_t*>(e));
    pthread_cond_signal(&g.queueCond);
    pthread_mutex_unlock(&g.queueMutex);
}

// The oldest queued request, waited for.
QueueEntry* takeRequest() {
    pthread_mutex_lock(&g.queueMutex);
    while (g.threadReqList->numEnts == 0)
        pthread_cond_wait(&g.queueCond, &g.queueMutex);
    auto* qe = reinterpret_cast<QueueEntry*>(listGetFrontEntry(g.threadReqList));
    listRemoveEntry(g.threadReqList, reinterpret_cast<listEntry_t*>(qe));
    pthread_mutex_unlock(&g.queueMutex);
    return qe;
}

// Whether another request (not the stop) waits behind the one just applied.
bool moreQueued() {
    pthread_mutex_lock(&g.queueMutex);
    auto* front = reinterpret_cast<QueueEntry*>(listGetFrontEntry(g.threadReqList));
    bool more = front != nullptr && front->request != nullptr;
    pthread_mutex_unlock(&g.queueMutex);
    return more;
}

bool writesNothing(int stage) {
    return stage == 3 || stage == 4 || stage == 5;
}

// What the requests applied since the last write still have to write: per
// object type, how many changed it and the result entries that wait for it.
struct Unwritten {
    int counts[LIC_OBJECT_NUM] = {};
    std::vector<LiC_resultEntry*> results[LIC_OBJECT_NUM];

    void note(int type, LiC_resultEntry* entry) {
        counts[type]++;
        if (entry != nullptr && (results[type].empty() || results[type].back() != entry))
            results[type].push_back(entry);
    }
    void done(int type, bool failed) {
        if (failed)
            for (LiC_resultEntry* e : results[type])
                e->flags |= 1;
        counts[type] = 0;
        results[type].clear();
    }
};

// Applies one queued request to the model (the engine lock held) and adds
// its rows to its result entry; frees the request.
void applyQueued(QueueEntry* qe, Unwritten& unwritten) {
    int stage = qe->stage;
    LiC_resultEntry* entry = currentResult(true);
    closeResult(entry, stage);
    int type = qe->request->objectType;
    if (LiC_isPersistDisabled()) {
        // Nothing more is applied or written once the engine is disabled.
        if (entry != nullptr)
            entry->flags |= 1;
        freeQueueEntry(qe);
        return;
    }
    if (!writesNothing(stage)) {
        if (LiC_applyAction(qe->keys, qe->request, qe->actionArg) != 0) {
            kx_syslog(LOG_WARNING,
                      "%s: thread failed to handle request. actions<%d>, object_type<%d>, identity<%s>, "
                      "key_value<%s>",
                      kThreadName, qe->request->action, type, qe->request->identity ? qe->request->identity : "",
                      qe->request->keyValues ? qe->request->keyValues : "");
            freeQueueEntry(qe);
            kx_syslog(LOG_ERR, "%s: %s", kThreadName,
                      "Live reconfiguration disabled because of internal persistence failure.");
            LiC_setPersistFail(1, nullptr);
            if (entry != nullptr)
                entry->flags |= 1;
            return;
        }
        if (type >= 0 && type < LIC_OBJECT_NUM)
            unwritten.note(type, entry);
    }
    if (stage != 4 && stage != 5 && stage != -1)
        LiC_collectResults(entry, qe->request, qe->keys, qe->effectiveTime, qe->caller);
    freeQueueEntry(qe);
}

// Writes one object's file, trying as often as the thread allows; the disk
// work and the sleeps between the tries hold no lock, so that the main thread
// can verify meanwhile.
bool writeWithRetries(LiC_operation* op, std::unique_lock<std::recursive_mutex>& held) {
    for (int attempt = 1;; attempt++) {
        if (writeObjectFile(op, &held) == 0)
            return true;
        if (attempt == 5)
            return false;
        held.unlock();
        licSleepHook(1.0);
        held.lock();
    }
}

// Writes the file of every object type the batch changed, once per file:
// objects that share a file share its write. A write that fails for good
// ends the round.
void writeUnwritten(Unwritten& unwritten, std::unique_lock<std::recursive_mutex>& held) {
    std::vector<int> filesWritten;
    for (int t = 0; t < LIC_OBJECT_NUM; t++) {
        if (unwritten.counts[t] == 0)
            continue;
        LiC_operation* op = LiC_getObjectConf(t);
        if (op != nullptr && std::find(filesWritten.begin(), filesWritten.end(), op->fileId) != filesWritten.end()) {
            unwritten.done(t, false);
            continue;
        }
        if (LiC_isPersistDisabled() && LiC_checkPersistFail() != 5) {
            unwritten.done(t, true);
            continue;
        }
        if (op == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", kThreadName, "LiC_getObjectConf");
            LiC_setPersistFail(1, nullptr);
            unwritten.done(t, true);
            continue;
        }
        if (!writeWithRetries(op, held)) {
            unwritten.done(t, true);
            kx_syslog(LOG_ERR, "%s: %s", kThreadName,
                      "Live reconfiguration disabled due to error writing configuration file");
            break;
        }
        filesWritten.push_back(op->fileId);
        unwritten.done(t, false);
    }
}

void* updateThread(void*) {
    setInUpdateThread(true);
    Unwritten unwritten;
    for (;;) {
        QueueEntry* qe = takeRequest();
        if (qe->request == nullptr) {
            freeQueueEntry(qe);
            if (debugOn())
                kx_syslog(LOG_DEBUG, "live update thread quit.");
            break;
        }
        std::unique_lock<std::recursive_mutex> lk(engineLock());
        int stage = qe->stage;
        applyQueued(qe, unwritten);
        // A stop request waits until what came before it is written;
        // requests queued together are written together.
        if (moreQueued())
            continue;
        if (!writesNothing(stage))
            writeUnwritten(unwritten, lk);
        flushHistoryThread();
    }
    setInUpdateThread(false);
    return nullptr;
}

}  // namespace

bool updateThreadAlive() {
    return g.threadRunning && pthread_kill(g.utid, 0) == 0;
}

int startUpdateThread() {
    const char* f = "LiC_confMappingInit";
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    if (debugOn())
        kx_syslog(LOG_DEBUG, "%s: The default stack size is  <%d>", f, static_cast<int>(size));
    if (size <= kMinStack) {
        kx_syslog(LOG_INFO, "%s: the stack size is not suitable for QAL, change it to default stack size <%d>", f,
                  static_cast<int>(kMinStack));
        // The guard page comes out of the size asked for: ask for a little more.
        if (pthread_attr_setstacksize(&attr, kMinStack + 65536) != 0)
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", f, "pthread_attr_setstacksize");
    }
    pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
    g.threadReqList = listCreate("LiC_Psis_threadReqList");
    if (g.threadReqList == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", f, "listCreate");
        LiC_setPersistFail(1, nullptr);
        pthread_attr_destroy(&attr);
        return -1;
    }
    int rc = pthread_create(&g.utid, &attr, updateThread, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", f, "pthread_create");
        LiC_setPersistFail(1, nullptr);
        return -1;
    }
    g.threadRunning = true;
    return 0;
}

int queueRequest(keyList* keys, int count, liveConfReq* request, char actionArg, int stage) {
    const char* f = "LiC_confMappingReq";
    auto* qe = static_cast<QueueEntry*>(alloc(sizeof(QueueEntry)));
    if (qe == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", f, "calloc");
        return -1;
    }
    qe->request = LiC_copyLiveConfReq(request);
    qe->keys = LiC_copyKeyList(keys, count);
    qe->count = count;
    qe->actionArg = actionArg;
    qe->caller = g.caller != nullptr && g.caller->name[0] != '\0' ? dupText(g.caller->name) : nullptr;
    qe->effectiveTime = g.effectiveTime;
    qe->stage = stage;
    if (qe->request == nullptr || (keys != nullptr && qe->keys == nullptr)) {
        freeQueueEntry(qe);
        kx_syslog(LOG_ERR, "%s: %s() failed.", f, "calloc");
        return -1;
    }
    // The thread resolves no names: a host is named by its official name here.
    const char* section = sectionOf(qe->request->objectType);
    if (qe->request->identity != nullptr && section != nullptr && strcmp(section, "Host") == 0) {
        std::string official = officialName(qe->request->identity, f);
        char* id = dupText(official.c_str());
        if (id != nullptr) {
            free(qe->request->identity);
            qe->request->identity = id;
        }
    }
    enqueue(qe);
    return 0;
}

int stopUpdateThread() {
    auto* stop = static_cast<QueueEntry*>(calloc(1, sizeof(QueueEntry)));
    if (stop == nullptr)
        return -1;
    enqueue(stop);
    int rc = pthread_join(g.utid, nullptr);
    g.threadRunning = false;
    return rc;
}

void dropQueuedRequests() {
    if (g.threadReqList == nullptr)
        return;
    listDestroy(g.threadReqList, [](listEntry_t* qe) { freeQueueEntry(reinterpret_cast<QueueEntry*>(qe)); });
    g.threadReqList = nullptr;
}

}  // namespace dok::lic
