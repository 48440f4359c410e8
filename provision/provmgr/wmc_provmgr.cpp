// The provisioning manager's life cycle, parameters, locks and tables; its
// run-time records; the registration of a request with its sub-requests,
// steps and actions; and the dumps of the records.
#include "provision/wmc_provmgr.h"

#include <pthread.h>
#include <syslog.h>

#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/time/clock.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_log.h"
#include "provision/wmc_params.h"
#include "provision/wmc_provmgr_internal.h"
#include "provision/wmc_resmgr.h"
#include "provision/wmc_util.h"

// Keeps each provisioning request as a tree of owned records: a provInfo holds numbered
// sub-requests, these hold steps, and steps hold one actionInfo per copy of an action.
// register_provision_request drives the normal path: validate, build the tree, mark the last
// steps, log, then accept the record into the request table and list. The shared state is wmcPm,
// whose request tables are filled and emptied under the request lock, while queue, result and
// snapshot data have locks of their own. wmc_provmgr_init must succeed first, since lookups and
// registration refuse to work while the initialised flag is false.
int wmc_provisioning_max_requests_finished = 5000;
// INT_MAX stands for no configured timeout; wmc_init_provision_parameters puts it back whenever
// the setting is below 1.
int wmc_provisioning_timeout_in_sec = INT_MAX;
int wmc_provisioning_clean_period_in_sec = 1800;
int hasOutstandingProvActions = 0;

WmcProvMgr wmcPm;

namespace {

// Created once, before anything can call the manager, and re-created free in
// a forked child (see below), so that the locks are never in an unknown state.
struct Locks {
    // One lock per area. fini takes the request lock first and then queue, result and snapshot one
    // after another, so code that holds one of those three must not go on to wait for the request
    // lock.
    wmc_resource_ent_t request, queue, result, snapshot, outstanding;
    Locks() { initAll(); }
    void initAll() {
        _wmc_init_resource_ent(&request);
        _wmc_init_resource_ent(&queue);
        _wmc_init_resource_ent(&result);
        _wmc_init_resource_ent(&snapshot);
        _wmc_init_resource_ent(&outstanding);
    }
};
// A function-local static is built on the first call, in a thread-safe way, so the locks are ready
// even for a caller that runs during static initialisation.
Locks& locks() {
    static Locks l;
    return l;
}
// Only the forking thread exists in the child. A lock that another thread held at the fork would
// have no owner left to release it, so all five are set up anew instead of unlocked.
void childLocks() {
    locks().initAll();
}
// pthread_atfork adds a handler on each call and has no way to remove one, so the once-guard keeps
// repeated inits from stacking up copies.
pthread_once_t forkOnce = PTHREAD_ONCE_INIT;
void registerForkHandler() {
    pthread_atfork(nullptr, nullptr, childLocks);
}

wmc_resource_ent_t* lockOf(WmcPmLock which) {
    switch (which) {
        case WmcPmLock::Queue:
            return &locks().queue;
        case WmcPmLock::Result:
            return &locks().result;
        case WmcPmLock::Snapshot:
            return &locks().snapshot;
        case WmcPmLock::Outstanding:
            return &locks().outstanding;
    }
    // Reached only by a value outside the enumerators; it falls back to the outstanding lock so
    // that the function returns a usable pointer.
    return &locks().outstanding;
}

// Scoped hold on the request lock. Declared at the top of a function, it releases on every return
// path, but only if the lock was obtained, so callers test rc before touching shared state.
// Holders call other functions here that take it again (init calls fini, registration calls
// accept), so the lock has to be re-entrant for one thread.
struct ReqLock {
    int rc;
    ReqLock() : rc(wmc_provmgr_lock()) {}
    ~ReqLock() {
        if (rc == 0)
            wmc_provmgr_unlock();
    }
    // A copy would unlock a second time for a single lock call.
    ReqLock(const ReqLock&) = delete;
    ReqLock& operator=(const ReqLock&) = delete;
};

bool isQal(const char* workinfo) {
    return workinfo != nullptr && strcmp(workinfo, "QAL") == 0;
}

// The list hands back a pointer to the embedded links member. The cast is right only while links
// stays the first member of provInfo; the same holds for stepInfo in freeStepEntry.
void freeProvInfoEntry(listEntry_t* e) {
    wmc_freeup_provInfo(reinterpret_cast<provInfo*>(e));
}

void freeWorkinfoLink(void* data) {
    wmc_freeup_link_t(static_cast<link_t*>(data));
}

void freeZurAction(void* data) {
    wmc_freeup_zurAction(static_cast<zurAction_t*>(data));
}

// A null slotPtr marks a table that was never created. bulkTab needs this test in particular, as
// wmc_provmgr_init does not create it.
void freeTableIfAny(hTab& t, void (*f)(void*)) {
    if (t.slotPtr != nullptr)
        h_freeTab_(&t, f);
}

}  // namespace

// ---- Locks ----------------------------------------------------------------------

int wmc_provmgr_lock(void) {
    return _wmc_lock_resource_ent(&locks().request);
}
int wmc_provmgr_unlock(void) {
    return _wmc_unlock_resource_ent(&locks().request);
}
int wmcPmLock(WmcPmLock which) {
    return _wmc_lock_resource_ent(lockOf(which));
}
int wmcPmUnlock(WmcPmLock which) {
    return _wmc_unlock_resource_ent(lockOf(which));
}

// ---- Parameters ----------------------------------------------------------------

int wmc_init_provision_parameters(void) {
    // Reads the settings into wmcPm and the globals, replacing values out of range by defaults. It
    // returns the lost-action window, not a status, so a positive result is normal.
    const wmc_gparams_t& gp = _gparams;
    int interval = gp.interval_checking_prov_actions;
    // The default of 15 applies to the update interval only; the local variable keeps the
    // configured value for the window below.
    wmcPm.updateInterval = interval < 1 ? 15 : interval;
    wmc_provisioning_timeout_in_sec = gp.timeout_provisioning_request < 1 ? INT_MAX : gp.timeout_provisioning_request;
    // Zero is accepted as a clean period, unlike for the other settings, where anything below 1
    // gives the default.
    wmc_provisioning_clean_period_in_sec = gp.provisioning_clean_period < 0 ? 1800 : gp.provisioning_clean_period;
    wmc_provisioning_max_requests_finished = gp.max_finished_requests < 1 ? 5000 : gp.max_finished_requests;
    // Only the exact value 1 disables bulk queries or asynchronous work; 0, 2 or a negative number
    // leaves them on.
    wmcPm.bulkQuery = gp.disable_bulk_query != 1;
    wmcPm.asynchronous = gp.disable_asynch != 1;
    // The window follows the setting as configured, so an unset or zero
    // interval still gives the floor of a minute.
    long lost = 4L * interval;
    // Four intervals, held between 60 and INT_MAX. An interval of 10 gives 40 and so 60; 30 gives
    // 120; 0 gives 60 although the update interval becomes 15. The product is formed as a long so
    // that it can be compared with INT_MAX before narrowing.
    wmcPm.lostActionWindow = lost < 60 ? 60 : static_cast<int>(lost > INT_MAX ? INT_MAX : lost);
    // The smaller of the request timeout and 1800: a timeout of 600 gives 600, and an unset one,
    // INT_MAX by now, gives 1800.
    wmcPm.unexpectedStateWindow = wmc_provisioning_timeout_in_sec > 1800 ? 1800 : wmc_provisioning_timeout_in_sec;
    return wmcPm.lostActionWindow;
}

int wmc_provmgr_update_interval(void) {
    return wmcPm.updateInterval;
}
int wmc_provmgr_lost_action_window(void) {
    return wmcPm.lostActionWindow;
}
int wmc_provmgr_unexpected_state_window(void) {
    return wmcPm.unexpectedStateWindow;
}
int wmc_provmgr_bulk_query(void) {
    return wmcPm.bulkQuery ? 1 : 0;
}
int wmc_provmgr_asynchronous(void) {
    return wmcPm.asynchronous ? 1 : 0;
}

// ---- Life cycle ------------------------------------------------------------------

int wmc_provmgr_is_initialised(void) {
    return wmcPm.initialised ? 1 : 0;
}

// Builds the shared state under the request lock. It can be called again: a running manager is
// torn down first. Each list and table is created only if absent, so a call after a failed one
// carries on with what already exists. The initialised flag is set last, so a failure part-way
// leaves lookups and registration refused.
int wmc_provmgr_init(void) {
    static const char fn[] = "wmc_provmgr_init";
    pthread_once(&forkOnce, registerForkHandler);
    ReqLock lock;
    if (lock.rc != 0)
        return -1;
    // This must come before the parameters are read again: fini looks at the asynchronous flag to
    // decide whether the queue, results and snapshots need freeing, and that flag must still be
    // the one they were created under.
    if (wmcPm.initialised)
        wmc_provmgr_fini();
    if (wmcPm.requests == nullptr && (wmcPm.requests = listCreate("provmgr")) == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    hTab* tabs[] = {&wmcPm.requestTab, &wmcPm.inProvisioning, &wmcPm.workinfoTab, &wmcPm.preInstall};
    for (hTab* t : tabs) {
        if (t->slotPtr == nullptr)
            h_initTab_(t, 1000);
        // h_initTab_ is not checked through a return value; a slotPtr that is still null
        // afterwards is the sign of failure.
        if (t->slotPtr == nullptr) {
            _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
            return -1;
        }
    }
    // Read before the next test because it sets the asynchronous flag, which decides whether the
    // call queue and its tables are created at all.
    wmc_init_provision_parameters();
    if (wmcPm.asynchronous) {
        if (wmcPm.callQueue == nullptr && (wmcPm.callQueue = listCreate("prov_req")) == nullptr) {
            _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
            return -1;
        }
        hTab* asyncTabs[] = {&wmcPm.queueIndex, &wmcPm.resultTab, &wmcPm.snapshotTab};
        for (hTab* t : asyncTabs) {
            if (t->slotPtr == nullptr)
                h_initTab_(t, 1000);
            if (t->slotPtr == nullptr) {
                _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
                return -1;
            }
        }
    }
    wmcPm.initialised = true;
    return 0;
}

// Frees the shared state and returns -1 if the manager is not initialised, so a second call does
// nothing.
int wmc_provmgr_fini(void) {
    ReqLock lock;
    if (lock.rc != 0 || !wmcPm.initialised)
        return -1;
    if (wmcPm.requests != nullptr) {
        // The list owns the records. This frees every accepted request with its whole tree, and
        // requestTab is left with pointers to freed memory until it is dropped just below.
        listDestroy(wmcPm.requests, freeProvInfoEntry);
        wmcPm.requests = nullptr;
    }
    // The reference variant drops the table without freeing the data: the records went with the
    // list, and freeing them through the table as well would be a double free.
    if (wmcPm.requestTab.slotPtr != nullptr)
        h_freeRefTab_(&wmcPm.requestTab);
    if (wmcPm.inProvisioning.slotPtr != nullptr)
        h_freeRefTab_(&wmcPm.inProvisioning);
    freeTableIfAny(wmcPm.workinfoTab, freeWorkinfoLink);
    freeTableIfAny(wmcPm.bulkTab, freeZurAction);
    // Plain free means that each value in this table must be a single malloc block with nothing
    // hanging from it.
    freeTableIfAny(wmcPm.preInstall, free);
    if (wmcPm.asynchronous) {
        // Each of these locks is released before the next is taken, so none of the three is held
        // while waiting for another.
        wmcPmLock(WmcPmLock::Queue);
        wmcPmFreeCallQueue();
        wmcPmUnlock(WmcPmLock::Queue);
        wmcPmLock(WmcPmLock::Result);
        wmcPmFreeResults();
        wmcPmUnlock(WmcPmLock::Result);
        wmcPmLock(WmcPmLock::Snapshot);
        freeTableIfAny(wmcPm.snapshotTab, freeZurAction);
        wmcPmUnlock(WmcPmLock::Snapshot);
    }
    wmcPmResetFetchTimes();
    wmcPm.initialised = false;
    return 0;
}

// ---- Request identifiers ----------------------------------------------------------

int wmc_init_request_id(int64_t id) {
    // The next registered request gets this number plus one: after 41 is set,
    // register_provision_request uses "42".
    wmcPm.lastReqId = id;
    return 0;
}
void set_the_most_recent_request_id(int64_t id) {
    wmcPm.lastReqId = id;
}
int64_t get_the_most_recent_request_id(void) {
    return wmcPm.lastReqId;
}

// ---- Records -------------------------------------------------------------------------

provInfo* create_provInfo(const char* reqID) {
    // Returns an empty record in state PROV_REQ_NEW that owns a copy of reqID, or nullptr for an
    // empty id or lack of memory. The request, the targets and the table entries are filled in
    // later by others.
    static const char fn[] = "create_provInfo";
    if (!wmcHasText(reqID))
        return nullptr;
    auto* p = static_cast<provInfo*>(calloc(1, sizeof(provInfo)));
    // calloc leaves the pointers null, so the cleanup may free reqID whichever of the three
    // allocations failed.
    if (p == nullptr || (p->reqID = strdup(reqID)) == nullptr || (p->subrequests = initLink()) == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        if (p != nullptr) {
            free(p->reqID);
            free(p);
        }
        return nullptr;
    }
    h_initTab_(&p->targetHosts, 10);
    h_initTab_(&p->machines, 100);
    if (p->targetHosts.slotPtr == nullptr || p->machines.slotPtr == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        // From here on the general release function can do the cleanup, as it tests each list and
        // table before freeing it.
        wmc_freeup_provInfo(p);
        return nullptr;
    }
    p->state = PROV_REQ_NEW;
    p->requested = kx_time();
    return p;
}

namespace {

// A new numbered record (a sub-request or a step) with the list of what it
// holds; nullptr when out of memory.
template <typename Record, typename MakeList>
Record* createNumbered(const char* fn, int number, MakeList makeList) {
    // makeList attaches the record's own container and returns false if it cannot. In that case
    // the record holds nothing yet, and a plain free is enough.
    auto* r = static_cast<Record*>(calloc(1, sizeof(Record)));
    if (r == nullptr || !makeList(r)) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        free(r);
        return nullptr;
    }
    r->number = number;
    r->state = PROV_REQ_NEW;
    return r;
}

}  // namespace

subProvInfo* create_subProvInfo(int number) {
    std::string name = std::to_string(number);
    return createNumbered<subProvInfo>("create_subProvInfo", number, [&name](subProvInfo* s) {
        return (s->steps = listCreate(name.c_str())) != nullptr;
    });
}

stepInfo* create_stepInfo(int number) {
    return createNumbered<stepInfo>("create_stepInfo", number,
                                    [](stepInfo* s) { return (s->actions = initLink()) != nullptr; });
}

// Frees the run-time record and its own strings. The action it points to normally belongs to the
// request and is left alone.
void wmcPmFreeActionInfo(actionInfo* a) {
    if (a == nullptr)
        return;
    // Only an action flagged as inserted is owned by this record. Freeing any other here would
    // free it twice, since the request releases its own actions.
    if ((a->flags & ACTINFO_INSERTED) != 0)
        wmc_free_prov_action(a->action);
    free(a->machid);
    free(a->zurActionId);
    free(a->hostMachid);
    free(a->hostName);
    free(a);
}

void wmcPmFreeStepInfo(stepInfo* s) {
    if (s == nullptr)
        return;
    if (s->actions != nullptr) {
        linkiter_t it;
        traverseInit(s->actions, &it);
        while (auto* a = static_cast<actionInfo*>(traverseLink(&it)))
            wmcPmFreeActionInfo(a);
        // finLink releases the link's nodes only, so the records have to be freed in the loop
        // before it.
        finLink(s->actions);
    }
    free(s);
}

namespace {
void freeStepEntry(listEntry_t* e) {
    wmcPmFreeStepInfo(reinterpret_cast<stepInfo*>(e));
}
}  // namespace

void wmc_freeup_subProvInfo(subProvInfo* s) {
    if (s == nullptr)
        return;
    if (s->steps != nullptr)
        listDestroy(s->steps, freeStepEntry);
    free(s);
}

// Releases the record and all it owns, including the request. It takes no lock and does not remove
// the record from the table or list, so an accepted record must go through wmc_unregister_provReq
// instead. Partly built records are fine.
void wmc_freeup_provInfo(provInfo* p) {
    if (p == nullptr)
        return;
    free(p->reqID);
    // The actionInfo records below still point into the request, but freeing them reads only their
    // own flags, so the request may go first. To keep the request, a caller clears this pointer
    // beforehand.
    wmc_free_prov_request(p->request);
    free(p->errMessage);
    if (p->subrequests != nullptr) {
        linkiter_t it;
        traverseInit(p->subrequests, &it);
        while (auto* s = static_cast<subProvInfo*>(traverseLink(&it)))
            wmc_freeup_subProvInfo(s);
        finLink(p->subrequests);
    }
    // The targets are actionInfo records that the steps own and that are already freed by now;
    // only the link itself is released.
    if (p->targets != nullptr)
        finLink(p->targets);
    if (p->targetHosts.slotPtr != nullptr)
        h_freeRefTab_(&p->targetHosts);
    // The entries' data are the machine entries, which are the record's.
    freeTableIfAny(p->machines, free);
    free(p);
}

// ---- Tables --------------------------------------------------------------------------

list_t* wmc_provmgr_requests(void) {
    // This is the live list, not a copy, so walk it with the request lock held.
    return wmcPm.requests;
}

// Enters a finished record into the table and the list, which then own it. On -1 the record still
// belongs to the caller, who has to free it.
int wmc_accept_a_prov_request(provInfo* p) {
    static const char fn[] = "wmc_accept_a_prov_request";
    ReqLock lock;
    if (lock.rc != 0 || !wmcPm.initialised || p == nullptr || !wmcHasText(p->reqID))
        return -1;
    int isNew = 0;
    hEnt* e = h_addEnt_(&wmcPm.requestTab, p->reqID, &isNew);
    if (e == nullptr)
        return -1;
    // The entry found belongs to the earlier request with this id; its data is left untouched, so
    // that request stays reachable.
    if (!isNew) {
        _wmc_syslog(LOG_ERR, "%s: duplicate provision request %s", fn, p->reqID);
        return -1;
    }
    e->hData = p;
    listInsertEntryAtBack(wmcPm.requests, &p->links);
    // Moves the counter on, so the next registration takes the following number. Ids are read as
    // decimal; "42" makes the next one "43".
    wmcPm.lastReqId = strtoll(p->reqID, nullptr, 10);
    return 0;
}

// Finds an accepted record. The lock is let go on return, and wmc_unregister_provReq frees the
// record, so a caller that keeps using the pointer should hold the request lock around the lookup
// and the use.
provInfo* wmc_get_provInfo_by_id(const char* reqID, hEnt** ent) {
    static const char fn[] = "wmc_get_provInfo_by_id";
    if (ent != nullptr)
        *ent = nullptr;
    ReqLock lock;
    if (lock.rc != 0 || !wmcPm.initialised || !wmcHasText(reqID))
        return nullptr;
    hEnt* e = h_getEnt_(&wmcPm.requestTab, reqID);
    if (e == nullptr) {
        _wmc_syslog(LOG_DEBUG, "%s: provision request %s not found", fn, reqID);
        return nullptr;
    }
    if (ent != nullptr)
        *ent = e;
    return static_cast<provInfo*>(e->hData);
}

// Takes the record out of the table and list, then frees it; p is invalid after a return of 0. The
// workinfo and in-provisioning tables are not changed here.
int wmc_unregister_provReq(provInfo* p) {
    static const char fn[] = "wmc_unregister_provReq";
    ReqLock lock;
    if (p == nullptr)
        return -1;
    _wmc_syslog(LOG_DEBUG, "%s: deleting %s ... ", fn, p->reqID != nullptr ? p->reqID : "");
    if (wmcPm.requestTab.slotPtr != nullptr && p->reqID != nullptr) {
        hEnt* e = h_getEnt_(&wmcPm.requestTab, p->reqID);
        // Comparing the pointer, not just the id, protects another record with the same id. A
        // record that was never accepted is not in the list either, so it must not be unlinked
        // from it.
        if (e != nullptr && e->hData == p) {
            h_rmEnt_(&wmcPm.requestTab, e);
            listRemoveEntry(wmcPm.requests, &p->links);
        }
    }
    wmc_freeup_provInfo(p);
    return 0;
}

// Returns the table's own link of request ids, or nullptr if none is known. The caller must not
// free it.
link_t* wmc_provmgr_reqIds_of_workinfo(const char* workinfo) {
    if (!wmcHasText(workinfo) || wmcPm.workinfoTab.slotPtr == nullptr)
        return nullptr;
    hEnt* e = h_getEnt_(&wmcPm.workinfoTab, workinfo);
    return e != nullptr ? static_cast<link_t*>(e->hData) : nullptr;
}

int wmc_attach_reqId_to_workinfo(const char* reqID, const char* workinfo) {
    if (!wmcHasText(reqID) || !wmcHasText(workinfo) || wmcPm.workinfoTab.slotPtr == nullptr)
        return -1;
    hEnt* e = h_addEnt_(&wmcPm.workinfoTab, workinfo, nullptr);
    if (e == nullptr)
        return -1;
    // The link is made on first use. A null hData means a new entry, or one whose link could not
    // be allocated before, so a later call completes it.
    if (e->hData == nullptr && (e->hData = initLink()) == nullptr)
        return -1;
    return add_a_name_into_a_link(static_cast<link_t*>(e->hData), reqID) < 0 ? -1 : 0;
}

int wmc_isMachineInProvisioning(const char* machid) {
    if (!wmcHasText(machid) || !wmcPm.initialised)
        return 0;
    return h_getEnt_(&wmcPm.inProvisioning, machid) != nullptr ? 1 : 0;
}

// ---- Registration ---------------------------------------------------------------------

namespace {

// Returns nullptr for a missing or empty workinfo and also for "QAL", so such requests are not
// entered in the workinfo table.
const char* requestWorkinfo(const provInfo* p) {
    if (p == nullptr || p->request == nullptr || !wmcHasText(p->request->workinfo) || isQal(p->request->workinfo))
        return nullptr;
    return p->request->workinfo;
}

int logNewProvision(provInfo* p) {
    if (wmc_log_provreq_new(p->reqID, p->request) < 0)
        return -1;
    // Set as soon as the request's own entry is written and before its actions are logged, so the
    // flag stays set even if logging an action fails afterwards.
    p->flags |= PROVINFO_LOGGED;
    linkiter_t si;
    traverseInit(p->subrequests, &si);
    while (auto* s = static_cast<subProvInfo*>(traverseLink(&si))) {
        // The list is circular with its header as the end mark: the walk stops when forw leads
        // back to the header, and an empty list ends at once.
        for (listEntry_t* e = s->steps->forw; e != reinterpret_cast<listEntry_t*>(s->steps); e = e->forw) {
            auto* st = reinterpret_cast<stepInfo*>(e);
            linkiter_t ai;
            traverseInit(st->actions, &ai);
            while (auto* a = static_cast<actionInfo*>(traverseLink(&ai)))
                if (wmc_log_action_new(p->reqID, s->number, st->number, a->number, a->action) < 0)
                    return -1;
        }
    }
    return 0;
}

}  // namespace

bool wmcPmFinished(int state) {
    return state == PROV_REQ_DONE || state == PROV_REQ_FAILED;
}

bool wmcPmActionWhole(const provInfo* p, const subProvInfo* s, const stepInfo* st, const actionInfo* a) {
    return p != nullptr && s != nullptr && st != nullptr && a != nullptr && a->action != nullptr;
}

const char* wmcPmRequestWorkinfo(const provInfo* p) {
    return requestWorkinfo(p);
}

stepInfo* wmcPmLastStep(subProvInfo* s) {
    // The count is tested because in an empty list back does not lead to a real step, and the cast
    // would make a stepInfo out of the header.
    if (s == nullptr || s->steps == nullptr || s->steps->numEnts == 0)
        return nullptr;
    return reinterpret_cast<stepInfo*>(s->steps->back);
}

// Flags the actions of the last steps and sums up in the request's flags what kinds they are.
// Returns how many such actions there are, including those without an action attached.
int wmcPmMarkLastSteps(provInfo* p) {
    int actions = 0;
    wmcPmForEachLastStepAction(p, [p, &actions](actionInfo* a) {
        ++actions;
        a->flags |= ACTINFO_LAST_STEP;
        if (a->action == nullptr)
            return true;
        switch (a->action->opcode) {
            case PROV_REQ_NEWVM:
            case PROV_REQ_IDLEVM:
            case PROV_REQ_SWITCHPM:
            case PROV_REQ_SWITCHHV:
            case PROV_REQ_USEPM:
            case PROV_REQ_POWERON:
                // The flags add up over the actions: a request whose last steps hold both a
                // PROV_REQ_NEWVM and some opcode not listed here ends with both opcode flags.
                p->flags |= PROVINFO_TARGET_OPCODES;
                break;
            default:
                p->flags |= PROVINFO_OTHER_OPCODES;
                break;
        }
        const char* name = nullptr;
        // A VM is recorded by its host and a PM by its machine id; other types add no name.
        if (a->action->mtype == WMC_MTYPE_VM) {
            p->flags |= PROVINFO_VM_ACTIONS;
            name = a->action->host;
        } else if (a->action->mtype == WMC_MTYPE_PM) {
            name = a->action->machid;
        }
        // Only the key matters, so no data is stored. Two actions on the same host share one
        // entry.
        if (wmcHasText(name))
            h_addEnt_(&p->targetHosts, name, nullptr);
        return true;
    });
    return actions;
}

// Validates, registers and accepts a new request under one hold of the request lock, so no other
// thread can take the same number in between. On success the request belongs to the record and is
// freed with it.
int register_provision_request(wmc_prov_request_t* request, char** reqID) {
    static const char fn[] = "register_provision_request";
    if (reqID != nullptr)
        *reqID = nullptr;
    ReqLock lock;
    if (lock.rc != 0 || !wmcPm.initialised || request == nullptr || request->subrequests == nullptr)
        return -1;
    if (wmc_validate_provReq(request) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_validate_provReq()", fn);
        return -1;
    }
    char id[32];
    // The counter itself moves only when the record is accepted, so a request that fails before
    // that does not use up a number.
    snprintf(id, sizeof id, "%lld", static_cast<long long>(wmcPm.lastReqId + 1));
    provInfo* p = nullptr;
    if (wmc_register_provReq(request, id, &p) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_register_provReq()", fn);
        return -1;
    }
    if (wmc_accept_a_prov_request(p) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_accept_a_prov_request()", fn);
        // Done while the record still exists, since the machine entries live in it and are freed
        // with it.
        wmc_provmgr_unregister_machines(p, 1);
        // The record holds the request: it goes with the record, once.
        wmc_freeup_provInfo(p);
        return -1;
    }
    if (reqID != nullptr)
        *reqID = strdup(id);
    return 0;
}

// Builds the tree for a request but does not put it in the request table; the caller does that
// with wmc_accept_a_prov_request. The request must not be null.
int wmc_register_provReq(wmc_prov_request_t* request, const char* reqID, provInfo** out) {
    static const char fn[] = "wmc_register_provReq";
    if (out != nullptr)
        *out = nullptr;
    provInfo* p = create_provInfo(reqID);
    if (p == nullptr)
        return -1;
    p->request = request;
    // Sub-requests are numbered downwards from the count: three of them get 3, 2 and 1.
    int n = request->subrequests != nullptr ? request->subrequests->count : 0;
    linkiter_t it;
    traverseInit(request->subrequests, &it);
    while (auto* sub = static_cast<wmc_prov_subrequest_t*>(traverseLink(&it))) {
        subProvInfo* s = nullptr;
        if (wmc_register_subrequest(p, sub, n, 1, &s, 0) < 0) {
            _wmc_syslog(LOG_DEBUG, "%s: failed wmc_register_subrequest()", fn);
            // Sub-requests registered before the failing one may already hold machines, so these
            // are given up before the record goes.
            wmc_provmgr_unregister_machines(p, 1);
            p->request = nullptr;  // the caller keeps it
            wmc_freeup_provInfo(p);
            return -1;
        }
        inLink(p->subrequests, s);
        --n;
    }
    const char* workinfo = requestWorkinfo(p);
    // A failure here is only logged; the request is registered all the same, but cannot be found
    // through its workinfo.
    if (workinfo != nullptr && wmc_attach_reqId_to_workinfo(reqID, workinfo) < 0)
        _wmc_syslog(LOG_ERR, "%s: failed wmc_attach_reqId_to_workinfo()", fn);

    // Has to wait until all sub-requests are in place, as it works on the last step of each.
    wmcPmMarkLastSteps(p);
    if (out != nullptr)
        *out = p;
    if (logNewProvision(p) < 0)
        _wmc_syslog(LOG_ERR, "%s: call _wmc_log_new_provision() failed.", fn);
    return 0;
}

// Builds one sub-request with its steps. A null sub, or one without steps, gives an empty record
// and counts as success. On failure all that was built here is freed and out stays null.
int wmc_register_subrequest(provInfo* p, wmc_prov_subrequest_t* sub, int number, int validate, subProvInfo** out,
                            int replay) {
    static const char fn[] = "wmc_register_subrequest";
    if (out != nullptr)
        *out = nullptr;
    subProvInfo* s = create_subProvInfo(number);
    if (s == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: failed create_subProvInfo()", fn);
        return -1;
    }
    int stepNo = 0;
    if (sub != nullptr && sub->steps != nullptr) {
        for (listEntry_t* e = sub->steps->forw; e != reinterpret_cast<listEntry_t*>(sub->steps); e = e->forw) {
            stepInfo* st = nullptr;
            // Steps count upwards from 1 in list order, unlike sub-requests and actions, which
            // count down. A step joins s only after it succeeds, so while it is being registered s
            // holds just the earlier steps.
            if (wmc_register_step(p, s, reinterpret_cast<wmc_prov_step_t*>(e), ++stepNo, validate, &st, replay) < 0) {
                _wmc_syslog(LOG_ERR, "%s: failed wmc_register_step()", fn);
                wmc_freeup_subProvInfo(s);
                return -1;
            }
            listInsertEntryAtBack(s->steps, &st->links);
        }
    }
    if (out != nullptr)
        *out = s;
    return 0;
}

// Turns the actions of a step into actionInfo records, one per requested copy, and registers the
// machines they use. On failure the partly built step is freed with the actions already linked to
// it.
int wmc_register_step(provInfo* p, subProvInfo* s, wmc_prov_step_t* step, int number, int validate, stepInfo** out,
                      int replay) {
    static const char fn[] = "wmc_register_step";
    if (out != nullptr)
        *out = nullptr;
    stepInfo* st = create_stepInfo(number);
    if (st == nullptr)
        return -1;
    int total = 0;
    linkiter_t it;
    traverseInit(step != nullptr ? step->actions : nullptr, &it);
    // A first pass adds up the copies because numbering runs downwards: actions with num 2 and 3
    // give a total of 5, so the first gets 5 and 4 and the second 3, 2 and 1.
    while (auto* a = static_cast<wmc_prov_action_t*>(traverseLink(&it)))
        total += a->num;
    traverseInit(step != nullptr ? step->actions : nullptr, &it);
    while (auto* a = static_cast<wmc_prov_action_t*>(traverseLink(&it))) {
        actionInfo* last = nullptr;
        // The loop runs at least once even for a num below 1, so that wmc_register_action sees the
        // action and rejects it; otherwise it would be skipped in silence.
        for (int i = 0; i < (a->num > 0 ? a->num : 1); ++i) {
            actionInfo* ai = nullptr;
            if (wmc_register_action(p, s, st, a, total, &ai, replay) < 0) {
                _wmc_syslog(LOG_ERR, "%s: failed wmc_register_action()", fn);
                wmcPmFreeStepInfo(st);
                return -1;
            }
            // Linked at once, so the step owns the record if a later action fails, and a machine
            // search for the next copy is given a step that shows this one.
            inLink(st->actions, ai);
            last = ai;
            --total;
        }
        // On replay the actions are rebuilt, but no machine is checked or registered here.
        if (replay)
            continue;
        const char* machine = nullptr;
        // Tells a machine named in the action from one that wmc_register_action picked under flag
        // 0x2. Only a named one is put through the validation below; an action with neither
        // registers no machine.
        bool explicitly = wmcHasText(a->machid);
        if (explicitly)
            machine = a->machid;
        else if ((a->flags & 0x2) != 0 && last != nullptr)
            machine = last->machid;
        if (!wmcHasText(machine))
            continue;
        // A machine an earlier step of this request holds is in provisioning
        // by this very request: the overlap rules below judge it, not the
        // inventory test.
        bool ownedHere = p != nullptr && h_getEnt_(&p->machines, machine) != nullptr;
        if (explicitly && validate && !ownedHere && wmc_validate_machine_by_action(machine, a) < 0) {
            _wmc_syslog(LOG_DEBUG, "%s: failed wmc_validate_machine_by_action(%s)", fn, machine);
            wmcPmFreeStepInfo(st);
            return -1;
        }
        if (wmc_register_machine_by_action(p, machine, explicitly ? 1 : 0, s->number, number, a, replay, nullptr) <
            0) {
            _wmc_syslog(LOG_ERR, "%s: failed wmc_register_machine_by_action(%s)", fn, machine);
            wmcPmFreeStepInfo(st);
            return -1;
        }
    }
    if (out != nullptr)
        *out = st;
    return 0;
}

// Creates the record for one copy of an action. All copies share the same action pointer, which
// stays the request's property because ACTINFO_INSERTED is not set.
int wmc_register_action(provInfo* p, subProvInfo* s, stepInfo* st, wmc_prov_action_t* action, int number,
                        actionInfo** out, int replay) {
    static const char fn[] = "wmc_register_action";
    if (out != nullptr)
        *out = nullptr;
    if (action == nullptr || action->num < 1)
        return -1;
    auto* a = static_cast<actionInfo*>(calloc(1, sizeof(actionInfo)));
    if (a == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    a->number = number;
    a->action = action;
    a->state = PROV_REQ_NEW;
    if (wmcHasText(action->machid)) {
        a->machid = strdup(action->machid);
    } else if ((action->flags & 0x2) != 0 && !replay) {
        // The search is expected to fill in a->machid; a success that leaves it null is treated as
        // a failure, since the caller registers that machine next.
        if (wmc_find_machine_for_action(p, s, st, a) < 0 || a->machid == nullptr) {
            _wmc_syslog(LOG_DEBUG, "%s: failed wmc_find_machine_for_action()", fn);
            wmcPmFreeActionInfo(a);
            return -1;
        }
        _wmc_syslog(LOG_DEBUG, "%s: machid <%s> selected", fn, a->machid);
    }
    if (action->opcode == PROV_REQ_UNINSTALL_VM && !replay) {
        wmc_machine_t* m = wmc_getmachinebyid(action->machid);
        if (m == nullptr) {
            _wmc_syslog(LOG_ERR, "%s: failed to call wmc_getmachinebyid() to retrieve the machine <%s>", fn,
                        wmcHasText(action->machid) ? action->machid : "null");
            wmcPmFreeActionInfo(a);
            return -1;
        }
        // The record takes its own copy of the name, so it does not depend on the inventory entry
        // afterwards. A machine without a name is accepted and leaves hostName null.
        a->hostName = m->hname != nullptr ? strdup(m->hname) : nullptr;
    }
    if (out != nullptr)
        *out = a;
    return 0;
}

// ---- Dumps ------------------------------------------------------------------------------

namespace {

const char kDumpFn[] = "wmc_dump_provInfo";

// Joins the dumping function's name and the record's path, so that each kind of record at each
// place in the tree has a key of its own.
std::string key(const char* fn, const std::string& path) {
    return std::string(fn) + " " + path;
}

}  // namespace

void wmc_dump_actionInfo(const char* path, actionInfo* a) {
    if (a == nullptr || _gparams.debug == 0)
        return;
    // Each level adds its number to the path it was given: action 3 of step 2 in sub-request 1 of
    // request 42 shows as "42 1 2 3".
    std::string p = std::string(path) + " " + std::to_string(a->number);
    // Shows a machine only if it was chosen during registration; when the action itself named one,
    // the field stays empty.
    const char* picked = (a->action != nullptr && wmcHasText(a->action->machid)) ? "" : (a->machid ? a->machid : "");
    int rc = _wmc_syslog_ex(LOG_DEBUG, key("wmc_dump_actionInfo", p).c_str(),
                            "%s: <%s> action state <%s> zur actionId <%s> machine <%s> picked", kDumpFn, p.c_str(),
                            wmc_prov_state_to_str(a->state), a->zurActionId != nullptr ? a->zurActionId : "null",
                            picked);
    // The action's details follow only when the low bit of the logging call's result is set, so
    // they are tied to the line above.
    if ((rc & 0x1) != 0)
        _wmc_dump_prov_action(a->action, LOG_DEBUG, kDumpFn);
}

void wmc_dump_stepInfo(const char* path, stepInfo* s) {
    if (s == nullptr || _gparams.debug == 0)
        return;
    std::string p = std::string(path) + " " + std::to_string(s->number);
    int done = 0;
    linkiter_t it;
    traverseInit(s->actions, &it);
    // Counts the actions of this step that carry ACTINFO_ZUR_COMPLETE, whatever their state says.
    while (auto* a = static_cast<actionInfo*>(traverseLink(&it)))
        done += (a->flags & ACTINFO_ZUR_COMPLETE) != 0 ? 1 : 0;
    _wmc_syslog_ex(LOG_DEBUG, key("wmc_dump_stepInfo", p).c_str(), "%s: <%s> step state <%s> zur actions done <%d> ",
                   kDumpFn, p.c_str(), wmc_prov_state_to_str(s->state), done);
    traverseInit(s->actions, &it);
    while (auto* a = static_cast<actionInfo*>(traverseLink(&it)))
        wmc_dump_actionInfo(p.c_str(), a);
}

void wmc_dump_subProvInfo(const char* path, subProvInfo* s) {
    if (s == nullptr || _gparams.debug == 0)
        return;
    std::string p = std::string(path) + " " + std::to_string(s->number);
    _wmc_syslog_ex(LOG_DEBUG, key("wmc_dump_subProvInfo", p).c_str(), "%s: <%s> sub-provision request state <%s>",
                   kDumpFn, p.c_str(), wmc_prov_state_to_str(s->state));
    for (listEntry_t* e = s->steps->forw; e != reinterpret_cast<listEntry_t*>(s->steps); e = e->forw)
        wmc_dump_stepInfo(p.c_str(), reinterpret_cast<stepInfo*>(e));
}

// Logs the record from the top down, each level calling the next. All of it is skipped when debug
// is 0. No lock is taken here, so the caller must keep the tree from changing meanwhile.
void wmc_dump_provInfo(provInfo* p) {
    if (p == nullptr || _gparams.debug == 0)
        return;
    const char* path = p->reqID != nullptr ? p->reqID : "";
    const char* workinfo = p->request != nullptr && p->request->workinfo != nullptr ? p->request->workinfo : "";
    std::string when = wmc_local_time_text(p->requested);
    // The error text is printed only for a failed request, while the error code is printed in
    // every state.
    _wmc_syslog_ex(LOG_DEBUG, key(kDumpFn, path).c_str(),
                   "%s: <%s> provision request state <%s> workinfo <%s> flags <%d> requested <%s> num of sub "
                   "requests <%d> errcode <%d> errMessage <%s>",
                   kDumpFn, path, wmc_prov_state_to_str(p->state), workinfo, static_cast<int>(p->flags), when.c_str(),
                   p->subrequests != nullptr ? p->subrequests->count : 0, p->errCode,
                   p->state == PROV_REQ_FAILED && p->errMessage != nullptr ? p->errMessage : "");
    linkiter_t it;
    traverseInit(p->subrequests, &it);
    while (auto* s = static_cast<subProvInfo*>(traverseLink(&it)))
        wmc_dump_subProvInfo(path, s);
    if (p->targets != nullptr) {
        _wmc_syslog(LOG_DEBUG, "%s: %d machine(s) ready", kDumpFn, p->targets->count);
        traverseInit(p->targets, &it);
        while (auto* a = static_cast<actionInfo*>(traverseLink(&it)))
            _wmc_syslog(LOG_DEBUG, "%s:    machine <%s>", kDumpFn, a->machid != nullptr ? a->machid : "");
    }
}
