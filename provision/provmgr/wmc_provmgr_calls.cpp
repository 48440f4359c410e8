// The exchange between the manager and the provisioning library: one
// library call per action (made at once, or queued for the library thread),
// the results filed under the action's key, the library's action states
// fetched whole, and their meaning for the action records.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/containers/queue.h"
#include "base/time/clock.h"
#include "provision/rv_zur.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_log.h"
#include "provision/wmc_provmgr_internal.h"
#include "provision/wmc_records.h"
#include "provision/wmc_resmgr.h"
#include "provision/wmc_util.h"

namespace {

// A library call waiting for the library thread. The links come first because the list code hands
// back listEntry_t pointers that are cast straight to QueueEntry. The entry owns both the request
// copy and the key, and queueIndex refers to the same entry by that key.
struct QueueEntry {
    listEntry_t links;
    wmc_rv_prov_req_t* req;
    char* key;
};

// The outcome of one queued call, kept in resultTab under the action's key until the manager
// collects it. It owns the library action. The flags say whether the call was made and whether it
// failed, and the time is taken after the call returns.
struct CallResult {
    zurAction_t* action;
    int flags;
    time_t when;
};

// Times of the last successful fetch into the snapshot table and into the bulk table. Zero means
// none yet, which lets the next fetch go ahead whatever the update interval.
time_t lastFetch = 0;
time_t lastBulk = 0;

// Log arguments go through here because passing a null pointer to %s is undefined.
const char* txt(const char* s) {
    return s != nullptr ? s : "";
}

char* dupOrNull(const char* s) {
    return s != nullptr ? strdup(s) : nullptr;
}

// Has to free the same strings that copyReq duplicates, so a new string field in the request must
// be added to both.
void freeReq(wmc_rv_prov_req_t* r) {
    if (r == nullptr)
        return;
    free(r->machid);
    free(r->host);
    free(r->tid);
    free(r->ppsName);
    free(r->ppsArgs);
    free(r->chkpntfilename);
    free(r);
}

// The struct assignment brings over the plain numbers but also the caller's string pointers. Each
// of those is then replaced with a duplicate, since otherwise freeReq would free strings that
// belong to the caller.
wmc_rv_prov_req_t* copyReq(const wmc_rv_prov_req_t* r) {
    auto* c = static_cast<wmc_rv_prov_req_t*>(calloc(1, sizeof(wmc_rv_prov_req_t)));
    if (c == nullptr)
        return nullptr;
    *c = *r;
    c->machid = dupOrNull(r->machid);
    c->host = dupOrNull(r->host);
    c->tid = dupOrNull(r->tid);
    c->ppsName = dupOrNull(r->ppsName);
    c->ppsArgs = dupOrNull(r->ppsArgs);
    c->chkpntfilename = dupOrNull(r->chkpntfilename);
    return c;
}

// Copes with a half-built entry, as calloc leaves the members not yet set null. It does not unlink
// anything: an entry that is in the queue or the index must be taken out of both first.
void freeEntry(QueueEntry* e) {
    if (e == nullptr)
        return;
    freeReq(e->req);
    free(e->key);
    free(e);
}

void freeResult(void* data) {
    auto* r = static_cast<CallResult*>(data);
    if (r == nullptr)
        return;
    rv_freeup_action(&r->action);
    free(r);
}

void freeZur(void* data) {
    auto* a = static_cast<zurAction_t*>(data);
    rv_freeup_action(&a);
}

// Refills a table of library actions by id: a repeated id keeps its first
// action. -1 when memory runs out (what was not entered is released).
int refill(hTab* tab, int count, zurAction_t** actions, bool threadLog, const char* fn) {
    // The old contents go entirely, so an action the library no longer reports disappears. Actions
    // handed out by wmc_check_action_by_id were removed from the table beforehand and are not
    // touched.
    if (tab->slotPtr != nullptr)
        h_freeTab_(tab, freeZur);
    h_initTab_(tab, 1000);
    int rc = 0;
    for (int i = 0; i < count; ++i) {
        zurAction_t* a = actions[i];
        // Ownership leaves the array here: each action ends up in the table or is released, and
        // the caller frees only the array itself.
        actions[i] = nullptr;
        if (a == nullptr)
            continue;
        // After a failure the loop still runs to the end so that the remaining actions are
        // released. An action without an id cannot be looked up later, so it is dropped, but this
        // alone does not make the refill fail.
        if (rc < 0 || tab->slotPtr == nullptr || !wmcHasText(a->id)) {
            rc = tab->slotPtr == nullptr ? -1 : rc;
            rv_freeup_action(&a);
            continue;
        }
        int isNew = 0;
        hEnt* e = h_addEnt_(tab, a->id, &isNew);
        if (e == nullptr) {
            rc = -1;
            rv_freeup_action(&a);
            continue;
        }
        if (!isNew) {
            rv_freeup_action(&a);
            continue;
        }
        e->hData = a;
        if (threadLog)
            wmc_thrd_log(LOG_DEBUG + 3, "%s:     zur action id <%s> state <%d> errCode <%d> errMessage <%s>", fn, a->id,
                         a->state, a->errCode, txt(a->errMessage));
        else
            _wmc_syslog(LOG_DEBUG + 3, "%s:     zur action id <%s> state <%d> errCode <%d> errMessage <%s>", fn, a->id,
                        a->state, a->errCode, txt(a->errMessage));
    }
    return rc;
}

// Every action of the in-progress steps of a request, with its numbers.
template <typename F>
void forEachRunningAction(provInfo* p, F f) {
    linkiter_t si;
    traverseInit(p->subrequests, &si);
    while (auto* s = static_cast<subProvInfo*>(traverseLink(&si))) {
        // The step list is circular and its head is not a step, so the walk ends on coming back to
        // the head. The callback must not free or unlink the step, as its forward link is read
        // afterwards.
        for (listEntry_t* le = s->steps->forw; le != reinterpret_cast<listEntry_t*>(s->steps); le = le->forw) {
            auto* st = reinterpret_cast<stepInfo*>(le);
            if (st->state != PROV_REQ_IN_PROGRESS)
                continue;
            linkiter_t ai;
            traverseInit(st->actions, &ai);
            while (auto* a = static_cast<actionInfo*>(traverseLink(&ai)))
                f(s, st, a);
        }
    }
}

}  // namespace

const char* wmc_rv_prov_req_key(const char* reqID, int sub, int step, int action) {
    static char key[512];
    snprintf(key, sizeof key, "%s.%d.%d.%d", txt(reqID), sub, step, action);
    return key;
}

// ---- The call --------------------------------------------------------------------

namespace {

// Shared by the three helpers so that their log lines carry the name of the public function.
const char kCallFn[] = "wmc_do_rv_prov_req";

// A call made: the library's result, the failure's text, and whether its
// lines go to the module's log rather than the library thread's.
struct ZurCall {
    int rc = -1;
    // Used as a format string, so it must contain exactly one %s, which is filled with the
    // function name.
    const char* failure = nullptr;
    bool moduleLog = false;
};

// The calls that start, stop, keep or set up a virtual machine, and a
// physical machine's power-on. False for an opcode of another group.
bool callPower(const wmc_rv_prov_req_t* r, zurAction_t** out, ZurCall* c) {
    const char* fn = kCallFn;
    // These substitutes for null are for the log lines only. The library gets the request's own
    // pointers, so a missing name reaches it as null and not as an empty string.
    const char* m = txt(r->machid);
    const char* h = txt(r->host);
    // Returning true means only that the opcode belongs to this group. Whether the call worked is
    // read from the result code and the action handed back.
    switch (r->opcode) {
        case PROV_REQ_NEWVM:
            wmc_thrd_log(LOG_DEBUG, "%s: rv_poweron_vm request looks like: rv_poweron_vm(%s, %s, %d, %d, ...)", fn, m,
                         h, r->memory, r->vcpus);
            c->rc = rv_poweron_vm(r->machid, r->host, static_cast<long>(r->memory), r->vcpus, out);
            c->failure = "%s: failed rv_do_poweron_vm()";
            return true;
        case PROV_REQ_INSTALL_VM:
            // Only the lowest bit of the flags reaches the library: flags of 3 pass 1, flags of 2
            // pass 0.
            c->rc = rv_install_vm(r->tid, r->machid, r->host, r->flags & 0x1, r->ppsName, r->ppsArgs, out);
            c->failure = "%s: failed rv_install_vm()";
            return true;
        case PROV_REQ_UNINSTALL_VM:
            wmc_thrd_log(LOG_DEBUG, "%s: rv_uninstall_vm request looks like: rv_uninstall_vm(%s, ...)", fn, m);
            c->rc = rv_uninstall_vm(r->machid, out);
            c->failure = "%s: failed rv_uninstall_vm()";
            return true;
        case PROV_REQ_POWEROFF:
            wmc_thrd_log(LOG_DEBUG, "%s: rv_shutdown_vm request looks like: rv_shutdown_vm(%s, 0, ...)", fn, m);
            c->rc = rv_shutdown_vm(r->machid, 0, out);
            c->failure = "%s: failed rv_shutdown_vm()";
            return true;
        case PROV_REQ_POWEROFF_FORCEFULLY:
            wmc_thrd_log(LOG_DEBUG,
                         "%s: rv_shutdown_vm_forcefully request looks like: rv_shutdown_vm(%s, %d, ...)", fn, m, 1);
            // The same library call as the ordinary power-off, with the second argument 1 instead
            // of 0 to force it.
            c->rc = rv_shutdown_vm(r->machid, 1, out);
            c->failure = "%s: failed rv_shutdown_vm_forcefully()";
            return true;
        case PROV_REQ_SAVEVM:
            wmc_thrd_log(LOG_DEBUG, "%s: rv_save_vm request looks like: rv_save_vm(%s, ...)", fn, m);
            c->rc = rv_save_vm(r->machid, out);
            c->failure = "%s: failed rv_save_vm()";
            return true;
        case PROV_REQ_RESTOREVM:
            wmc_thrd_log(LOG_DEBUG, "%s: rv_restore_vm request looks like: rv_restore_vm(%s, %s, ...)", fn, m, h);
            c->rc = rv_restore_vm(r->machid, r->host, out);
            c->failure = "%s: failed rv_restore_vm()";
            return true;
        case PROV_REQ_POWERON:
            // The machine type decides here: with the physical-machine bit set only the id is
            // needed, while anything else is started as a virtual machine with host, memory and
            // processors, just as for PROV_REQ_NEWVM.
            if ((r->mtype & WMC_MTYPE_PM) != 0) {
                wmc_thrd_log(LOG_DEBUG, "%s: rv_poweron_pm request looks like: rv_poweron_pm(%s, ...)", fn, m);
                c->rc = rv_poweron_pm(r->machid, out);
                c->failure = "%s: failed rv_poweron_pm()";
            } else {
                wmc_thrd_log(LOG_DEBUG,
                             "%s: wmc_do_poweron_vm request looks like: wmc_do_poweron_vm(%s, %s, %d, %d, ...)", fn,
                             m, h, r->memory, r->vcpus);
                c->rc = rv_poweron_vm(r->machid, r->host, static_cast<long>(r->memory), r->vcpus, out);
                c->failure = "%s: failed rv_do_poweron_vm()";
            }
            return true;
        default:
            return false;
    }
}

// The calls that move a machine to another host or switch what it runs.
// False for an opcode of another group.
bool callMove(const wmc_rv_prov_req_t* r, zurAction_t** out, ZurCall* c) {
    const char* fn = kCallFn;
    const char* m = txt(r->machid);
    const char* h = txt(r->host);
    switch (r->opcode) {
        // Both switch opcodes end in the same library call. They are told apart again only when
        // the action completes or by other users of the opcode.
        case PROV_REQ_SWITCHPM:
        case PROV_REQ_SWITCHHV:
            wmc_thrd_log(LOG_DEBUG, "%s: rv_switch_pm request looks like: rv_switch_pm (%s, %s, %s, %s, ...)", fn, m,
                         txt(r->tid), txt(r->ppsName), txt(r->ppsArgs));
            c->rc = rv_switch_pm(r->machid, r->tid, r->ppsName, r->ppsArgs, out);
            c->failure = "%s: failed rv_switch_pm()";
            return true;
        case PROV_REQ_MOVEVM:
            wmc_thrd_log(LOG_DEBUG, "%s: rv_move_vm request looks like: rv_move_vm(%s, %s, ...)", fn, m, h);
            c->rc = rv_move_vm(r->machid, r->host, out);
            c->failure = "%s: failed rv_move_vm()";
            return true;
        case PROV_REQ_LIVEMIGRATEVM:
            wmc_thrd_log(LOG_DEBUG, "%s: rv_live_migrate_vm request looks like: rv_live_migrate_vm(%s, %s, ...)", fn,
                         m, h);
            c->rc = rv_live_migrate_vm(r->machid, r->host, 1, r->migLimit1, r->migLimit2, out);
            c->failure = "%s: failed rv_live_migrate_vm()";
            return true;
        default:
            return false;
    }
}

// The checkpoint calls, logged to the module's log. False for an opcode of
// another group.
bool callCheckpoint(const wmc_rv_prov_req_t* r, zurAction_t** out, ZurCall* c) {
    const char* fn = kCallFn;
    const char* m = txt(r->machid);
    const char* h = txt(r->host);
    switch (r->opcode) {
        case PROV_REQ_CHECKPOINTVM:
            // Set in each checkpoint case so that a failure is reported in the same log as the
            // request line.
            c->moduleLog = true;
            _wmc_syslog(LOG_DEBUG, "%s: rv_snapshot_vm request looks like: rv_snapshot_vm(%s, %s, %s, ...)", fn, m,
                        h, txt(r->chkpntfilename));
            // The library takes the checkpoint file before the host, whereas the log line above
            // prints the host first.
            c->rc = rv_snapshot_vm(r->machid, r->chkpntfilename, r->host, out);
            c->failure = "%s: failed rv_snapshot_vm()";
            return true;
        case PROV_REQ_RESTARTVM:
            c->moduleLog = true;
            _wmc_syslog(LOG_DEBUG, "%s: rv_restart_vm request looks like: rv_restart_vm(%s, %s, %s,...)", fn, m, h,
                        txt(r->chkpntfilename));
            c->rc = rv_restart_vm(r->machid, r->chkpntfilename, r->host, out);
            c->failure = "%s: failed rv_restart_vm()";
            return true;
        case PROV_REQ_DELETE_CHECKPOINT:
            c->moduleLog = true;
            _wmc_syslog(LOG_DEBUG,
                        "%s: rv_delete_checkpoint request looks like: rv_delete_checkpoint(%s, %s, %s, ...)", fn, m, h,
                        txt(r->chkpntfilename));
            // The host appears in the log line only; deletion needs just the machine and the file.
            c->rc = rv_delete_checkpoint(r->machid, r->chkpntfilename, out);
            c->failure = "%s: failed rv_delete_checkpoint()";
            return true;
        default:
            return false;
    }
}

}  // namespace

// Makes the zur call an action's opcode names, logging the call first: each
// group of opcodes has its switch, each case the same three lines (log,
// call, failure text) with its own arguments.
int wmc_do_rv_prov_req(const wmc_rv_prov_req_t* r, zurAction_t** out) {
    const char* fn = kCallFn;
    // Cleared before the arguments are checked, so the caller does not find an old pointer there
    // after an early failure.
    if (out != nullptr)
        *out = nullptr;
    if (r == nullptr || out == nullptr)
        return -1;
    ZurCall c;
    // The groups are asked in turn and the first that knows the opcode makes the call, so at most
    // one library call results. Only when all three decline is the action unsupported.
    if (!callPower(r, out, &c) && !callMove(r, out, &c) && !callCheckpoint(r, out, &c)) {
        wmc_thrd_log(LOG_ERR, "%s: provision action unsupported", fn);
        return -1;
    }
    // A good result code without an action counts as a failure too. On failure an action may still
    // have been handed back, and the caller then has to release it.
    if (c.rc >= 0 && *out != nullptr)
        return 0;
    if (c.moduleLog)
        _wmc_syslog(LOG_ERR, c.failure, fn);
    else
        wmc_thrd_log(LOG_ERR, c.failure, fn);
    return -1;
}

// ---- Queue and results -------------------------------------------------------------

int wmc_enqueue_rv_prov_req(const char* key, const wmc_rv_prov_req_t* req, zurAction_t** out) {
    if (out != nullptr)
        *out = nullptr;
    if (!wmcHasText(key) || req == nullptr)
        return -1;
    // In synchronous mode the call is made here and the action comes back at once. In asynchronous
    // mode 0 means only that the call is queued: the output stays null and the outcome is
    // collected later from the result table.
    if (!wmcPm.asynchronous)
        return wmc_do_rv_prov_req(req, out);
    auto* e = static_cast<QueueEntry*>(calloc(1, sizeof(QueueEntry)));
    // Built in steps, each tried only if the one before succeeded, so freeEntry can clean up after
    // a failure at any of them.
    if (e == nullptr || (e->req = copyReq(req)) == nullptr || (e->key = strdup(key)) == nullptr) {
        freeEntry(e);
        return -1;
    }
    int rc = -1;
    wmcPmLock(WmcPmLock::Queue);
    if (wmcPm.callQueue != nullptr && wmcPm.queueIndex.slotPtr != nullptr) {
        int isNew = 0;
        hEnt* ent = h_addEnt_(&wmcPm.queueIndex, e->key, &isNew);
        // A key already waiting is refused with -1, so one action cannot be queued twice. The key
        // becomes usable again once the library thread has taken the queue.
        if (ent != nullptr && isNew) {
            ent->hData = e;
            // Index and list are changed under the same lock, so that both hold the same entries.
            listInsertEntryAtBack(wmcPm.callQueue, &e->links);
            rc = 0;
        }
    }
    wmcPmUnlock(WmcPmLock::Queue);
    if (rc < 0)
        freeEntry(e);
    return rc;
}

// Counts waiting calls only. Those the library thread has already taken are no longer included,
// even if they have not been made yet.
int wmc_provmgr_queued_calls(void) {
    wmcPmLock(WmcPmLock::Queue);
    int n = wmcPm.callQueue != nullptr ? wmcPm.callQueue->numEnts : 0;
    wmcPmUnlock(WmcPmLock::Queue);
    return n;
}

void wmcPmFreeCallQueue(void) {
    if (wmcPm.callQueue != nullptr) {
        // The entries are freed once, through the list. The index refers to the same entries and
        // is dropped afterwards without a free function. No lock is taken here, so the caller must
        // keep other threads out.
        listDestroy(wmcPm.callQueue, [](listEntry_t* e) { freeEntry(reinterpret_cast<QueueEntry*>(e)); });
        wmcPm.callQueue = nullptr;
    }
    if (wmcPm.queueIndex.slotPtr != nullptr)
        h_freeRefTab_(&wmcPm.queueIndex);
}

void wmcPmFreeResults(void) {
    if (wmcPm.resultTab.slotPtr != nullptr)
        h_freeTab_(&wmcPm.resultTab, freeResult);
}

namespace {

// A call that failed fails its action, whatever the library handed back
// with it, and carries the library's reason: read here, in the thread that
// made the call, as the library keeps its last error per thread.
void failedCallAction(zurAction_t*& a) {
    // Passed by reference so that an action can be created for the caller when the library gave
    // none. If memory runs out it stays null, which the collecting side allows for.
    if (a == nullptr)
        a = static_cast<zurAction_t*>(calloc(1, sizeof(zurAction_t)));
    if (a == nullptr)
        return;
    a->state = ZUR_ACTION_FAILED;
    // A message that came with the action is kept together with its own error code; the library's
    // last error is used only when there is none.
    if (wmcHasText(a->errMessage))
        return;
    const char* text = rv_get_errmsg();
    if (!wmcHasText(text))
        return;
    free(a->errMessage);
    a->errMessage = strdup(text);
    a->errCode = rv_get_errno();
}

// Moves the whole queue to a private list under one lock, so that the calls themselves can run
// without it. Null means there was nothing to do or no memory for the list; in the second case the
// entries stay queued.
queueLink_t* dequeueCalls() {
    queueLink_t* q = nullptr;
    wmcPmLock(WmcPmLock::Queue);
    if (wmcPm.callQueue != nullptr && wmcPm.callQueue->numEnts > 0 && (q = init_queueLink()) != nullptr) {
        while (wmcPm.callQueue->numEnts > 0) {
            listEntry_t* le = wmcPm.callQueue->forw;
            listRemoveEntry(wmcPm.callQueue, le);
            enqueue_queueLink(q, le);
        }
        // The index has to be emptied along with the queue. Otherwise
        // wmc_remove_rv_prov_reqs_of_request could still find these entries and free them while
        // the library thread is using them.
        h_freeRefTab_(&wmcPm.queueIndex);
        h_initTab_(&wmcPm.queueIndex, 1000);
    }
    wmcPmUnlock(WmcPmLock::Queue);
    return q;
}

}  // namespace

int wmc_trigger_prov_requests(void) {
    static const char fn[] = "wmc_trigger_prov_requests";
    queueLink_t* q = dequeueCalls();
    if (q == nullptr)
        return 0;
    int rc = 0;
    while (auto* e = static_cast<QueueEntry*>(dequeue_queueLink(q))) {
        // After running out of memory the remaining entries are still taken off the private list
        // and freed, but their calls are not made and no results are filed for them.
        if (rc < 0) {
            freeEntry(e);
            continue;
        }
        auto* r = static_cast<CallResult*>(calloc(1, sizeof(CallResult)));
        if (r == nullptr) {
            wmc_thrd_log(LOG_ERR, "%s: out of memory", fn);
            freeEntry(e);
            rc = -1;
            continue;
        }
        // The call runs without any of the manager's locks held.
        if (wmc_do_rv_prov_req(e->req, &r->action) < 0 || r->action == nullptr || !wmcHasText(r->action->id)) {
            // An action without an id counts as failed as well, because its state could not be
            // asked for later.
            r->flags |= WMC_CALL_FAILED;
            failedCallAction(r->action);
        }
        // Set for failed calls too: it says that the result is ready to be read, and a result
        // without it is thrown away on collection.
        r->flags |= WMC_CALL_MADE;
        r->when = kx_time();
        wmcPmLock(WmcPmLock::Result);
        hEnt* ent = wmcPm.resultTab.slotPtr != nullptr ? h_addEnt_(&wmcPm.resultTab, e->key, nullptr) : nullptr;
        if (ent != nullptr) {
            // A result left from an earlier call under the same key is replaced. If there is no
            // table, the new result is dropped instead.
            freeResult(ent->hData);
            ent->hData = r;
        } else {
            freeResult(r);
        }
        wmcPmUnlock(WmcPmLock::Result);
        freeEntry(e);
    }
    fin_queueLink(q);
    return rc;
}

// Takes the result lock around the real work. 0 covers success, no result yet and a lock that
// could not be had; -1 means that the library call failed.
int wmc_dequeue_rv_prov_reqResult(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a) {
    if (wmcPmLock(WmcPmLock::Result) != 0)
        return 0;
    int rc = wmc_dequeue_rv_prov_reqResult_ex(p, s, st, a, 0);
    wmcPmUnlock(WmcPmLock::Result);
    return rc;
}

// Takes no lock itself, so the caller must hold the result lock. With discard set, the result is
// freed and the action record is left as it was.
int wmc_dequeue_rv_prov_reqResult_ex(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a, int discard) {
    static const char fn[] = "wmc_dequeue_rv_prov_reqResult";
    if (p == nullptr || s == nullptr || st == nullptr || a == nullptr || wmcPm.resultTab.slotPtr == nullptr)
        return 0;
    hEnt* e = h_getEnt_(&wmcPm.resultTab, wmc_rv_prov_req_key(p->reqID, s->number, st->number, a->number));
    if (e == nullptr)
        return 0;
    auto* r = static_cast<CallResult*>(e->hData);
    // Taken out of the table first, so a result is delivered once. From here on this function owns
    // it and frees it on every path.
    h_rmEnt_(&wmcPm.resultTab, e);
    if (discard || (r->flags & WMC_CALL_MADE) == 0) {
        freeResult(r);
        return 0;
    }
    if ((r->flags & WMC_CALL_FAILED) != 0) {
        // Used when there was no memory even for a failed action. It has no message, so the
        // request keeps the error text it already has.
        zurAction_t failed = {};
        failed.state = ZUR_ACTION_FAILED;
        set_action_state_by_ZUR_action(p, a, r->action != nullptr ? r->action : &failed);
        freeResult(r);
        return -1;
    }
    free(a->zurActionId);
    // Copied because the result is freed below. From now on wmc_check_action_by_id can find the
    // action's state by this id.
    a->zurActionId = strdup(r->action->id);
    set_action_state_by_ZUR_action(p, a, r->action);
    // Logs the time at which the library call returned, not the time of collection. If logging
    // fails, that is reported but the action goes on.
    if (wmc_log_action_trigger_ex(p->reqID, s->number, st->number, a->number, a->zurActionId, a->machid, r->when) <
        0)
        _wmc_syslog(LOG_ERR, "%s: failed wmc_log_action_trigger()", fn);
    freeResult(r);
    return 0;
}

int wmc_remove_rv_prov_reqs_of_request(provInfo* p) {
    // Without asynchronous mode calls are not queued, so there is nothing to remove.
    if (p == nullptr || !wmcPm.asynchronous)
        return 0;
    wmcPmLock(WmcPmLock::Queue);
    forEachRunningAction(p, [p](subProvInfo* s, stepInfo* st, actionInfo* a) {
        if (wmcPm.queueIndex.slotPtr == nullptr)
            return;
        hEnt* e = h_getEnt_(&wmcPm.queueIndex, wmc_rv_prov_req_key(p->reqID, s->number, st->number, a->number));
        if (e == nullptr)
            return;
        // The entry leaves both the index and the list before it is freed, so neither keeps a
        // pointer to it. Calls already taken by the library thread are not in the index and are
        // not affected.
        auto* q = static_cast<QueueEntry*>(e->hData);
        h_rmEnt_(&wmcPm.queueIndex, e);
        listRemoveEntry(wmcPm.callQueue, &q->links);
        freeEntry(q);
    });
    wmcPmUnlock(WmcPmLock::Queue);
    return 0;
}

int wmc_discard_rv_prov_reqResults_of_request(provInfo* p) {
    if (p == nullptr)
        return 0;
    wmcPmLock(WmcPmLock::Result);
    forEachRunningAction(p, [p](subProvInfo* s, stepInfo* st, actionInfo* a) {
        // The variant without locking is needed here, as the result lock is already held for the
        // whole walk.
        wmc_dequeue_rv_prov_reqResult_ex(p, s, st, a, 1);
    });
    wmcPmUnlock(WmcPmLock::Result);
    return 0;
}

// ---- Library action states ------------------------------------------------------------

int wmc_provmgr_has_outstanding_requests(void) {
    if (wmcPmLock(WmcPmLock::Outstanding) != 0)
        return 0;
    int v = hasOutstandingProvActions;
    wmcPmUnlock(WmcPmLock::Outstanding);
    return v;
}

int wmc_enqueue_rv_prov_actions(void) {
    static const char fn[] = "wmc_enqueue_rv_prov_actions";
    time_t now = kx_time();
    // Limits how often the library is asked. With an interval of 30 and a fetch at 100, a call at
    // 120 returns 0 without fetching, and one at 130 fetches again.
    if (lastFetch != 0 && now - lastFetch < wmcPm.updateInterval)
        return 0;
    int count = 0;
    zurAction_t** actions = nullptr;
    if (rv_get_actions(&count, &actions) < 0) {
        wmc_thrd_log(LOG_ERR, "%s: failed rv_get_actions()", fn);
        return -1;
    }
    // Stamped only after a successful fetch, so a failed one is retried on the next call. The lock
    // is taken after the library has answered, so readers wait only for the refill.
    lastFetch = now;
    wmcPmLock(WmcPmLock::Snapshot);
    int rc = refill(&wmcPm.snapshotTab, count, actions, true, fn);
    wmcPmUnlock(WmcPmLock::Snapshot);
    free(actions);
    return rc;
}

int wmc_query_zurActions(void) {
    static const char fn[] = "wmc_query_zurActions";
    _wmc_syslog(LOG_DEBUG, "%s: entering ... ", fn);
    time_t start = kx_time();
    if (lastBulk != 0 && start - lastBulk < wmcPm.updateInterval)
        return 0;
    // With no action waiting for the library the query is skipped, and the time of the last one
    // stays unchanged.
    if (wmc_provmgr_has_outstanding_actions() == 0) {
        _wmc_syslog(LOG_DEBUG, "%s: no outstanding provision requests", fn);
        return 0;
    }
    int count = 0;
    zurAction_t** actions = nullptr;
    if (rv_get_actions(&count, &actions) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed rv_get_actions()", fn);
        return -1;
    }
    _wmc_syslog(LOG_DEBUG + 2, "%s: <%d> actions queried", fn, count);
    lastBulk = start;
    int rc = refill(&wmcPm.bulkTab, count, actions, false, fn);
    free(actions);
    return rc;
}

// Finds the library's state for an action by one of three ways: a direct library call, the bulk
// table or the snapshot. 0 with a null output means that no state is known yet; otherwise the
// action handed out belongs to the caller.
int wmc_check_action_by_id(provInfo*, subProvInfo*, stepInfo*, actionInfo* a, zurAction_t** out) {
    if (out != nullptr)
        *out = nullptr;
    if (a == nullptr || out == nullptr || !wmcHasText(a->zurActionId))
        return -1;
    if (!wmcPm.asynchronous) {
        if (!wmcPm.bulkQuery)
            return rv_check_action_by_id(a->zurActionId, out) < 0 ? -1 : 0;
        // Before the first bulk query a missing state is no error, just not known yet.
        if (lastBulk == 0 || wmcPm.bulkTab.slotPtr == nullptr)
            return 0;
        hEnt* e = h_getEnt_(&wmcPm.bulkTab, a->zurActionId);
        if (e == nullptr)
            return -1;
        *out = static_cast<zurAction_t*>(e->hData);
        // Removing the entry passes the action to the caller. If it stayed in the table, the next
        // refill would free it while the caller might still be using it.
        h_rmEnt_(&wmcPm.bulkTab, e);
        return 0;
    }
    wmcPmLock(WmcPmLock::Snapshot);
    hEnt* e = wmcPm.snapshotTab.slotPtr != nullptr ? h_getEnt_(&wmcPm.snapshotTab, a->zurActionId) : nullptr;
    // An id absent from the snapshot is not an error: the caller gets 0 and a null output.
    if (e != nullptr) {
        *out = static_cast<zurAction_t*>(e->hData);
        h_rmEnt_(&wmcPm.snapshotTab, e);
    }
    wmcPmUnlock(WmcPmLock::Snapshot);
    return 0;
}

// Translates a library state into the action record and, for failures, into the request's error.
// It only reads the library action, which the caller still has to release.
int set_action_state_by_ZUR_action(provInfo* p, actionInfo* a, const zurAction_t* za) {
    static const char fn[] = "set_action_state_by_ZUR_action";
    if (p == nullptr || a == nullptr || za == nullptr)
        return -1;
    int opcode = a->action != nullptr ? a->action->opcode : -1;
    switch (za->state) {
        case ZUR_ACTION_RUNNING:
        case ZUR_ACTION_QUEUED:
            a->state = PROV_REQ_IN_PROGRESS;
            break;
        case ZUR_ACTION_COMPLETE: {
            // Completion sets this flag but does not mark the action record as finished. The flag
            // alone stops the action from being counted as outstanding.
            a->flags |= ACTINFO_ZUR_COMPLETE;
            // Done only once the machine shows the state the action leaves.
            bool failed = false;
            // A switch has two machine states to clear, first SWITCHING and then TRANSITION. If
            // the first cannot be cleared the second is not tried, and the action fails although
            // the library completed it.
            if ((opcode == PROV_REQ_SWITCHPM || opcode == PROV_REQ_SWITCHHV) &&
                wmc_unset_machine_pstate(a->machid, WMC_PSTATE_SWITCHING, nullptr, 0) < 0)
                failed = true;
            // These three opcodes complete without clearing the TRANSITION state.
            if (!failed && opcode != PROV_REQ_IDLEVM && opcode != PROV_REQ_USEPM && opcode != PROV_REQ_INSTALL_VM &&
                wmc_unset_machine_pstate(a->machid, WMC_PSTATE_TRANSITION, nullptr, 0) < 0)
                failed = true;
            if (failed) {
                _wmc_syslog(LOG_DEBUG, "%s: failed wmc_unset_machine_pstate(%s)", fn, txt(a->machid));
                a->state = PROV_REQ_FAILED;
            }
            break;
        }
        case ZUR_ACTION_FAILED:
            _wmc_syslog(LOG_DEBUG, "%s: provision reqID <%s> zur action <%s> failed, %s", fn, txt(p->reqID),
                        txt(a->zurActionId), wmcHasText(za->errMessage) ? za->errMessage : "no reason given");
            a->state = PROV_REQ_FAILED;
            // The latest reason replaces the request's earlier one, text and code together.
            // Without a message both stay as they were.
            if (wmcHasText(za->errMessage)) {
                free(p->errMessage);
                p->errMessage = strdup(za->errMessage);
                p->errCode = za->errCode;
            }
            if (wmc_provmgr_handle_failure_on_host_by_actionInfo(a, 0) < 0)
                _wmc_syslog(LOG_ERR, "%s: failed wmc_provmgr_handle_failure_on_host_by_actionInfo()", fn);
            break;
        default:
            break;
    }
    // Stamped on every valid report, even when the state is the same as before or is one not
    // handled above.
    a->lastChange = kx_time();
    return 0;
}

int wmc_provmgr_handle_failure_on_host_by_actionInfo(actionInfo* a, int flag) {
    static const char fn[] = "wmc_provmgr_handle_failure_on_host_by_actionInfo";
    (void)flag;
    if (a == nullptr || a->action == nullptr)
        return 0;
    // Held until the function returns, because the host name may point into the machine's record.
    WmcMachLock lock;
    const char* host = nullptr;
    // For a virtual machine the failure is charged to the host named in the action, or else to the
    // hypervisor in its machine record. Otherwise the machine itself is the host.
    if ((a->action->mtype & WMC_MTYPE_VM) != 0) {
        host = a->action->host;
        if (!wmcHasText(host)) {
            mcb* vm = _wmc_getmcbbyid(a->machid);
            if (vm == nullptr) {
                _wmc_syslog(LOG_ERR, "%s: failed _wmc_getmcbbyid(%s)", fn, txt(a->machid));
                return -1;
            }
            host = vm->hvMachid;
        }
    } else {
        host = a->machid;
    }
    if (!wmcHasText(host))
        return 0;
    _wmc_syslog(LOG_DEBUG, "%s: machine name <%s>", fn, host);
    return wmc_handle_failure_on_host_by_hname(host, kx_time());
}

// Tells whether the library still has something to report for this request. Finished requests,
// sub-requests and steps are skipped whole, without looking at the actions inside them.
int wmc_provInfo_has_outstanding_actions(provInfo* p) {
    if (p == nullptr || wmcPmFinished(p->state))
        return 0;
    linkiter_t si;
    traverseInit(p->subrequests, &si);
    while (auto* s = static_cast<subProvInfo*>(traverseLink(&si))) {
        if (wmcPmFinished(s->state))
            continue;
        for (listEntry_t* le = s->steps->forw; le != reinterpret_cast<listEntry_t*>(s->steps); le = le->forw) {
            auto* st = reinterpret_cast<stepInfo*>(le);
            if (wmcPmFinished(st->state))
                continue;
            linkiter_t ai;
            traverseInit(st->actions, &ai);
            while (auto* a = static_cast<actionInfo*>(traverseLink(&ai)))
                if (!wmcPmFinished(a->state) && (a->flags & ACTINFO_ZUR_COMPLETE) == 0)
                    return 1;
        }
    }
    return 0;
}

// Walks the request list backwards and stops at the first request with an outstanding action. It
// takes no lock itself.
int wmc_provmgr_has_outstanding_actions(void) {
    if (!wmcPm.initialised || wmcPm.requests == nullptr)
        return 0;
    for (listEntry_t* e = wmcPm.requests->back; e != reinterpret_cast<listEntry_t*>(wmcPm.requests); e = e->back)
        if (wmc_provInfo_has_outstanding_actions(reinterpret_cast<provInfo*>(e)) != 0)
            return 1;
    return 0;
}

time_t wmcPmLastBulkQuery(void) {
    return lastBulk;
}

// Lets both fetches run at once regardless of the interval. In bulk mode wmc_check_action_by_id
// then also answers that no state is known until the next successful query.
void wmcPmResetFetchTimes(void) {
    lastFetch = 0;
    lastBulk = 0;
}
