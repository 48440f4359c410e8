// Result sets of accepted requests, the values each request left in the
// model, and their hand-over to the caller's history hook.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "liveconf/frame/frame.h"

using namespace dok::lic;

namespace {

// Keeps a list of result entries, one per recorded request, and passes them to the registered
// history hook. LiC_recordReq appends an open entry, LiC_collectResults adds rows to it once the
// action has changed the model, closeResult marks it finished, and a flush calls the hook and
// removes the entry. In an entry's flags, bit 1 marks a failure, and bits 2 and 4 are the two ways
// of being closed. The list head is cast to an entry and serves as the end mark of every walk, so
// the links must stay first in LiC_resultEntry. The state lives in g, and the engine lock guards
// the list when the update thread runs.
LiC_resultEntry* headOf(list_t* l) {
    return reinterpret_cast<LiC_resultEntry*>(l);
}

// Does not unlink the entry: it runs as the listDestroy callback or after listRemoveEntry. The
// request is embedded, so its texts are freed one by one; LiC_freeLiveConfReq would also free the
// record itself.
void freeEntry(LiC_resultEntry* e) {
    if (e == nullptr)
        return;
    free(e->request.identity);
    free(e->request.keyValues);
    free(e->request.comments);
    for (int i = 0; i < e->rowCount; i++)
        LiC_clearResult(&e->rows[i]);
    free(e->rows);
    free(e->caller);
    free(e);
}

// Not a pure read: it clears every flag except 4. Flags 3 give -1 and become 0; flags 5 give 2 and
// become 4.
int statusOf(LiC_resultEntry* e) {
    int status = (e->flags & 4) != 0 ? 2 : -1;
    e->flags &= 4;
    return status;
}

}  // namespace

void dok::lic::freeResults() {
    if (g.resultList == nullptr)
        return;
    listDestroy(g.resultList, [](listEntry_t* e) { freeEntry(reinterpret_cast<LiC_resultEntry*>(e)); });
    g.resultList = nullptr;
}

// Bit 1 alone does not close an entry: with flags 2, 4, 1 in list order, the thread gets the
// third. Null when there is no list, it is empty, or all entries are closed for the thread.
LiC_resultEntry* dok::lic::currentResult(bool threadCursor) {
    if (g.resultList == nullptr || g.resultList->numEnts == 0)
        return nullptr;
    LiC_resultEntry* first = headOf(g.resultList)->forw;
    if (!threadCursor)
        return first;
    // The thread works on the oldest entry that no request has closed yet.
    for (LiC_resultEntry* e = first; e != headOf(g.resultList); e = e->forw)
        if ((e->flags & (2 | 4)) == 0)
            return e;
    return nullptr;
}

// Stages 1 and 4 set flag 2, stages 2 and 5 set flag 4, and any other stage leaves the entry open
// for further requests. The thread closes an entry before it collects the last rows, which works
// because it already holds the pointer.
void dok::lic::closeResult(LiC_resultEntry* entry, int stage) {
    if (entry == nullptr)
        return;
    if (stage == 1 || stage == 4)
        entry->flags |= 2;
    else if (stage == 2 || stage == 5)
        entry->flags |= 4;
    else
        return;
    g.resultCursorAdvance = 1;
}

// The entry is freed whether the hook succeeds, fails or is not registered, so the caller must not
// touch it afterwards. The return value reflects histFail, which may have been set before this
// call.
int dok::lic::flushHistoryInline(LiC_resultEntry* entry) {
    if (entry != nullptr) {
        if (g.logHist != nullptr) {
            int status = statusOf(entry);
            if (g.logHist(&entry->request, entry->caller, entry->time, g.histVersion, entry->rows, entry->rowCount,
                          status) < 0)
                LiC_setHistFailed(1);
        }
        LiC_rmReqFromResultSet(entry);
    }
    return g.histFail != 0 ? -1 : 0;
}

int dok::lic::flushHistoryThread() {
    if (g.resultList == nullptr)
        return g.histFail != 0 ? -1 : 0;
    for (LiC_resultEntry* e = headOf(g.resultList)->forw; e != headOf(g.resultList);) {
        // Taken before the entry can be freed below.
        LiC_resultEntry* next = e->forw;
        // An open entry may still get rows from later requests, so it stays, unless persistence
        // has failed: then it is removed without a hook call.
        if (e->flags == 0 && LiC_checkPersistFail() == 0) {
            e = next;
            continue;
        }
        if ((e->flags & (2 | 4)) != 0 && g.logHist != nullptr) {
            int status = statusOf(e);
            if (g.logHist(&e->request, e->caller, e->time, g.histVersion, e->rows, e->rowCount, status) < 0) {
                LiC_setHistFailed(1);
                // Unlike the inline flush, this leaves the refused entry and those behind it in
                // the list.
                break;
            }
        }
        LiC_rmReqFromResultSet(e);
        e = next;
    }
    return g.histFail != 0 ? -1 : 0;
}

// Discards an existing list with all its entries, so entry pointers obtained earlier become
// invalid.
int LiC_createResultList(const char* name) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    freeResults();
    g.resultList = listCreate(name != nullptr ? name : "");
    return g.resultList != nullptr ? 0 : -1;
}

// The texts are copied, so the request stays the caller's. The returned entry belongs to the list
// and must not be freed directly.
LiC_resultEntry* LiC_recordReq(liveConfReq* request) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    if (request == nullptr || g.resultList == nullptr)
        return nullptr;
    auto* e = static_cast<LiC_resultEntry*>(alloc(sizeof(LiC_resultEntry)));
    if (e == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_recordReq", "calloc");
        return nullptr;
    }
    e->request.action = request->action;
    e->request.objectType = request->objectType;
    e->request.identity = dupText(request->identity);
    e->request.keyValues = dupText(request->keyValues);
    e->request.comments = dupText(request->comments);
    listInsertEntryAtBack(g.resultList, reinterpret_cast<listEntry_t*>(e));
    return e;
}

int LiC_collectResults(LiC_resultEntry* entry, liveConfReq* request, keyList* keys, long long effectiveTime,
                       const char* caller) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    // Even on the update thread, a null entry falls back to the first one in the list, closed or
    // not.
    if (entry == nullptr)
        entry = currentResult(false);
    if (entry == nullptr || request == nullptr)
        return -1;
    // Kept in a local until checked, so that a failed realloc leaves the entry's existing rows
    // intact.
    auto* rows = static_cast<LiC_resultRow*>(
        realloc(entry->rows, sizeof(LiC_resultRow) * static_cast<size_t>(entry->rowCount + 1)));
    if (rows == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_logHistory", "realloc");
        return -1;
    }
    entry->rows = rows;
    // The row counts from here on, even if a later step returns -1. Zeroing it at once means that
    // freeEntry finds only null or valid pointers in it.
    LiC_resultRow& row = rows[entry->rowCount++];
    memset(&row, 0, sizeof row);
    row.objectType = request->objectType;
    row.identity = dupText(request->identity);
    // A member change is recorded as an update, because the values below are the attribute's whole
    // value after the change, not the member added or removed.
    row.action = request->action == Lic_ACTION_ADDMEMBER || request->action == Lic_ACTION_RMMEMBER
                     ? Lic_ACTION_UPDATE
                     : request->action;
    bool create = request->action == Lic_ACTION_CREATE;
    for (keyList* k = keys; k != nullptr && k->key != nullptr; k++) {
        if (k->val == nullptr || (!create && holdsName(k->key)))
            continue;
        std::string value;
        // A new HOST2 object takes its values from the request. Everything else is read back from
        // the model, so the action must have been applied before this call. An empty request value
        // or a failed look-up is recorded as "-".
        if (create && request->objectType == LiC_OBJECT_HOST2) {
            value = k->val[0] != '\0' ? k->val : "-";
        } else {
            char* v = LiC_queryItemAttrValue4Hist(request->objectType, request->identity, k->key);
            value = v != nullptr ? v : "-";
            free(v);
        }
        if (LiC_setKeyValues(&row.keyValues, k->key, value.c_str()) != 0)
            return -1;
    }
    LiC_operation* op = LiC_getObjectConf(request->objectType);
    if (op == nullptr) {
        entry->flags |= 1;
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_logHistory", "LiC_getObjectConf");
        LiC_setPersistFail(1, nullptr);
        return -1;
    }
    row.fileName = dupText(op->fileName);
    // The entry keeps the latest time of its requests, so 100 followed by 90 stays 100, but the
    // first non-empty caller name.
    if (effectiveTime > entry->time)
        entry->time = effectiveTime;
    if (caller != nullptr && caller[0] != '\0' && entry->caller == nullptr)
        entry->caller = dupText(caller);
    return 0;
}

// Frees the texts but not the row, which lies inside the entry's array. The nulls make a second
// call harmless.
void LiC_clearResult(LiC_resultRow* row) {
    if (row == nullptr)
        return;
    free(row->identity);
    free(row->keyValues);
    free(row->fileName);
    row->identity = row->keyValues = row->fileName = nullptr;
}

// Takes no lock itself. The entry is unlinked before it is freed, and the pointer is dead on
// return.
void LiC_rmReqFromResultSet(LiC_resultEntry* entry) {
    if (entry == nullptr || g.resultList == nullptr)
        return;
    listRemoveEntry(g.resultList, reinterpret_cast<listEntry_t*>(entry));
    freeEntry(entry);
}

void LiC_rmLastReqFromResultSet(void) {
    std::lock_guard<std::recursive_mutex> lk(engineLock());
    if (g.resultList == nullptr || g.resultList->numEnts == 0)
        return;
    // The link back from the head leads to the newest entry.
    LiC_rmReqFromResultSet(headOf(g.resultList)->back);
}

// Appends one pair: "A=1" with key B and value 2 becomes "A=1; B=2". The text at *text must be
// null or from the heap, since it is reallocated; on failure the old text stays valid.
int LiC_setKeyValues(char** text, const char* key, const char* value) {
    if (text == nullptr || key == nullptr || value == nullptr)
        return -1;
    std::string t = *text != nullptr ? *text : "";
    if (!t.empty())
        t += "; ";
    t += key;
    t += "=";
    t += value;
    char* n = static_cast<char*>(realloc(*text, t.size() + 1));
    if (n == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "LiC_setKeyValues", "realloc");
        return -1;
    }
    memcpy(n, t.c_str(), t.size() + 1);
    *text = n;
    return 0;
}

int LiC_registerLogHistFunc(LiC_logHistFunc_t hook) {
    if (hook == nullptr)
        return -1;
    g.logHist = hook;
    return 0;
}

// Stores the pointer, not a copy: the record must outlive its use, as queueRequest reads the name
// from it for each request.
int LiC_setCaller(LiC_caller* caller) {
    if (caller == nullptr)
        return -1;
    g.caller = caller;
    return 0;
}

LiC_caller* LiC_getPsisCaller(void) {
    return g.caller;
}

// Applies to requests queued from now on; those already queued carry their own copy of the time.
int LiC_setEffectiveTime(long long t) {
    g.effectiveTime = t;
    return 0;
}

long long LiC_getPsisEffectiveTime(void) {
    return g.effectiveTime;
}

int LiC_setHistVersion(const char* version) {
    snprintf(g.histVersion, sizeof g.histVersion, "%s", version != nullptr ? version : "");
    return 0;
}

void LiC_setHistFailed(int flag) {
    if (debugOn())
        kx_syslog(LOG_DEBUG, "Set history fail flag %d->%d", g.histFail, flag);
    g.histFail = flag;
}

int LiC_checkHistFailed(void) {
    return g.histFail;
}

// Overwrites any earlier history flag, also one set by a failed hook. A file that does not exist
// yet gives 0, and one that exists but cannot be opened for reading and writing gives 2. The check
// runs between toManager and toBase, so both must be reached on every path after the first test.
void LiC_checkHistFilePermission(const char* path) {
    if (path == nullptr || path[0] == '\0')
        return;
    toManager();
    int flag = 0;
    if (access(path, F_OK) == 0) {
        int fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0)
            flag = 2;
        else
            close(fd);
    }
    g.histFail = flag;
    toBase();
}

// With a null path the buffer is left untouched, even for flag 1, whose message does not use the
// path.
void LiC_getHistFailedString(char* buf, int size, const char* path) {
    if (buf == nullptr || size <= 0 || path == nullptr)
        return;
    if (g.histFail == 1)
        snprintf(buf, static_cast<size_t>(size), "%s", "Live reconfiguration disabled because of history recording failure.");
    else if (g.histFail == 2)
        snprintf(buf, static_cast<size_t>(size), "Live reconfiguration cannot access history file <%s>", path);
    else
        buf[0] = '\0';
}
