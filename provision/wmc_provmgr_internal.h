// The provisioning manager's own state, shared by its source files only.
#pragma once

#include "base/containers/hash_table.h"
#include "base/containers/obs_list.h"
#include "provision/wmc_provmgr.h"
#include "provision/wmc_resmgr_internal.h"

struct WmcProvMgr {
    bool initialised = false;
    list_t* requests = nullptr;  // provInfo, in acceptance order
    hTab requestTab = {};        // reqID -> provInfo (not owned)
    hTab inProvisioning = {};    // machine id -> nothing
    hTab workinfoTab = {};       // workinfo -> link_t of reqID texts
    hTab preInstall = {};        // machine name -> workinfo text
    hTab bulkTab = {};           // zur action id -> zurAction_t
    list_t* callQueue = nullptr; // queued library calls
    hTab queueIndex = {};        // result key -> queue entry
    hTab resultTab = {};         // result key -> call result
    hTab snapshotTab = {};       // zur action id -> zurAction_t
    int64_t lastReqId = 0;
    int updateInterval = 15;
    int lostActionWindow = 60;
    int unexpectedStateWindow = 1800;
    bool bulkQuery = true;
    bool asynchronous = true;
};
extern WmcProvMgr wmcPm;

// The locks of the tables the library thread shares; each is taken alone.
enum class WmcPmLock { Queue, Result, Snapshot, Outstanding };
int wmcPmLock(WmcPmLock which);
int wmcPmUnlock(WmcPmLock which);

// Empties the call queue with its index, and the result table (each under
// its caller's lock).
void wmcPmFreeCallQueue(void);
void wmcPmFreeResults(void);
// Forgets when the library actions were last fetched.
void wmcPmResetFetchTimes(void);
// Forgets the records of a start-up replay that did not end.
void wmcPmResetReplay(void);
// When the synchronous bulk query last asked the library (0: never).
time_t wmcPmLastBulkQuery(void);

void wmcPmFreeActionInfo(actionInfo* a);
void wmcPmFreeStepInfo(stepInfo* s);
stepInfo* wmcPmLastStep(subProvInfo* s);
// Calls f with every action of every sub-request's last step, in walk order,
// until f answers false; false when it did.
template <typename F>
bool wmcPmForEachLastStepAction(provInfo* p, F f) {
    linkiter_t si;
    traverseInit(p->subrequests, &si);
    while (auto* s = static_cast<subProvInfo*>(traverseLink(&si))) {
        stepInfo* last = wmcPmLastStep(s);
        if (last == nullptr)
            continue;
        linkiter_t ai;
        traverseInit(last->actions, &ai);
        while (auto* a = static_cast<actionInfo*>(traverseLink(&ai)))
            if (!f(a))
                return false;
    }
    return true;
}
// Marks the actions of every sub-request's last step, the request's opcode
// flags and its target hosts, as registration does; the number of actions
// marked.
int wmcPmMarkLastSteps(provInfo* p);
// The request's workinfo, or null when it has none ("QAL" counts as none).
const char* wmcPmRequestWorkinfo(const provInfo* p);
// A request, sub-request, step or action that is done or failed is over.
bool wmcPmFinished(int state);
// Starting or checking an action needs its request, sub-request, step and
// the action itself.
bool wmcPmActionWhole(const provInfo* p, const subProvInfo* s, const stepInfo* st, const actionInfo* a);
