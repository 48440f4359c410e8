// What the host program and the rest of the module may ask the manager: the
// active requests by request id or by workinfo, each with every action and
// its state, and whether a request is known.
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/str_util.h"
#include "provision/wmc_log.h"
#include "provision/wmc_provmgr_internal.h"
#include "provision/wmc_util.h"

namespace {


// Copies a string but keeps null as null, since strdup must not be given a null pointer. The
// caller frees the copy.
char* dup(const char* s) {
    return s != nullptr ? strdup(s) : nullptr;
}

const char* txt(const char* s) {
    return s != nullptr ? s : "";
}

// The match is exact and case-sensitive. wmc_detach_reqId_from_workinfo uses it to leave that
// entry alone.
bool isQal(const char* workinfo) {
    return workinfo != nullptr && strcmp(workinfo, "QAL") == 0;
}

// Takes the manager's lock for the enclosing scope, so the many early returns need no unlock of
// their own. The lock can fail: users must test rc before they touch shared tables, and the
// destructor unlocks only what was really locked.
struct ReqLock {
    int rc = wmc_provmgr_lock();
    ~ReqLock() {
        if (rc == 0)
            wmc_provmgr_unlock();
    }
};

}  // namespace

// Returns a list of ID lists, or null if nothing matches. The inner lists are the table's own, so
// the caller frees just the outer one with finLink and must not use it after the table changes. No
// lock is taken here; wmc_query_active_prov_requests calls it with the lock held.
link_t* wmc_get_prov_reqIds_by_workinfo(const char* workinfo, int* count) {
    if (count != nullptr)
        *count = 0;
    if (!wmcPm.initialised || !wmcHasText(workinfo) || wmcPm.workinfoTab.slotPtr == nullptr ||
        wmcPm.workinfoTab.numEnts == 0)
        return nullptr;
    link_t* out = initLink();
    if (out == nullptr)
        return nullptr;
    int n = 0;
    hEnt* exact = h_getEnt_(&wmcPm.workinfoTab, workinfo);
    // An exact key wins, and the looser comparison is tried only when there is none, so a request
    // under a merely similar workinfo is not mixed in with an exact match.
    if (exact != nullptr) {
        auto* ids = static_cast<link_t*>(exact->hData);
        inLink(out, ids);
        n = ids != nullptr ? ids->count : 0;
    } else {
        hTabIter it;
        for (hEnt* e = h_firstEnt_(&wmcPm.workinfoTab, &it); e != nullptr; e = h_nextEnt_(&it)) {
            if (!wmc_workinfo_low20_match(workinfo, e->keyname, WMC_LOW20_ASKED_SHORT))
                continue;
            auto* ids = static_cast<link_t*>(e->hData);
            inLink(out, ids);
            // The count is of request IDs, not of lists: two matching entries with 2 and 3 IDs
            // give 5.
            n += ids != nullptr ? ids->count : 0;
        }
    }
    if (count != nullptr)
        *count = n;
    if (out->count == 0) {
        finLink(out);
        return nullptr;
    }
    return out;
}

// Frees the strings but not the entry, which is an element of the record's actions array and goes
// with it.
void wmc_freeup_action_entry(wmc_action_entry_t* e) {
    if (e == nullptr)
        return;
    free(e->zurActionId);
    free(e->machid);
    free(e->host);
    free(e->template_);
}

// Frees a record and everything it owns. The host names are copies, hence freeLink with free, and
// the entries' strings must go before the array that holds the entries.
void wmc_freeup_active_provision(wmc_active_provision_t* r) {
    if (r == nullptr)
        return;
    free(r->reqID);
    free(r->workinfo);
    free(r->who);
    if (r->hosts != nullptr)
        freeLink(r->hosts, free);
    for (int i = 0; i < r->numActions; i++)
        wmc_freeup_action_entry(&r->actions[i]);
    free(r->actions);
    free(r);
}

// The level and name come from the caller, so the line appears under the function that asked for
// the dump. The ID reads sub-request, step, action.
void wmc_dump_action_entry(const wmc_action_entry_t* e, int level, const char* name) {
    _wmc_syslog(level, "%s:     ID <%d.%d.%d> op <%s> target <%s> host <%s> state <%d> zur action ID <%s>", name,
                e->subreq, e->step, e->action, txt(wmc_opcode_to_str(e->opcode)), txt(e->machid), txt(e->host),
                e->state, txt(e->zurActionId));
}

void wmc_dump_active_provision(const wmc_active_provision_t* r) {
    static const char fn[] = "wmc_dump_active_provision";
    if (r == nullptr)
        return;
    _wmc_syslog(LOG_DEBUG, "%s: provision reqID <%s> workinfo <%s> who <%s> state <%d>", fn, txt(r->reqID),
                txt(r->workinfo), txt(r->who), r->state);
    linkiter_t it;
    traverseInit(r->hosts, &it);
    while (auto* h = static_cast<char*>(traverseLink(&it)))
        _wmc_syslog(LOG_DEBUG, "%s:    host <%s>", fn, h);
    _wmc_syslog(LOG_DEBUG, "%s:     number of actions <%d> ", fn, r->numActions);
    for (int i = 0; i < r->numActions; i++)
        wmc_dump_action_entry(&r->actions[i], LOG_DEBUG, fn);
}

// Builds a self-contained copy of a request in two walks, the first to count the actions and the
// second to fill the array. A request without actions returns 0 with *out null, so callers must
// test the pointer as well as the result.
int wmc_construct_active_provision_by_info(provInfo* p, wmc_active_provision_t** out) {
    static const char fn[] = "wmc_construct_active_provision_by_info";
    if (out == nullptr)
        return -1;
    *out = nullptr;
    if (p == nullptr || p->request == nullptr || p->subrequests == nullptr || p->subrequests->count == 0)
        return -1;
    std::vector<std::pair<subProvInfo*, stepInfo*>> steps;
    int n = 0;
    linkiter_t si;
    traverseInit(p->subrequests, &si);
    while (auto* s = static_cast<subProvInfo*>(traverseLink(&si)))
        for (listEntry_t* le = s->steps->forw; le != reinterpret_cast<listEntry_t*>(s->steps); le = le->forw) {
            auto* st = reinterpret_cast<stepInfo*>(le);
            steps.emplace_back(s, st);
            n += st->actions != nullptr ? st->actions->count : 0;
        }
    if (n == 0)
        return 0;
    auto* r = static_cast<wmc_active_provision_t*>(calloc(1, sizeof(wmc_active_provision_t)));
    // The allocations run in this order and stop at the first failure. Since calloc zeroed the
    // record, freeing r->actions is harmless if it was never allocated, and a missing host list
    // leaves nothing else to undo.
    if (r == nullptr || (r->actions = static_cast<wmc_action_entry_t*>(calloc(n, sizeof(wmc_action_entry_t)))) ==
                            nullptr ||
        (r->hosts = initLink()) == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        if (r != nullptr) {
            free(r->actions);
            free(r);
        }
        return -1;
    }
    // The strings are copied, so the record stays usable after the lock is released and the
    // request is gone.
    r->reqID = dup(p->reqID);
    r->workinfo = dup(p->request->workinfo);
    r->who = dup(p->request->who);
    r->requested = p->requested;
    r->finished = p->finished;
    r->state = p->state;
    r->numActions = n;
    int at = 0;
    for (auto [s, st] : steps) {
        // Within a step the action walked first takes the last place of the
        // step's range.
        int count = st->actions != nullptr ? st->actions->count : 0;
        // With at 2 and three actions in the step, k starts at 5 and the walk fills places 4, 3
        // and 2; at then moves on to 5 for the next step.
        int k = at + count;
        linkiter_t ai;
        traverseInit(st->actions, &ai);
        while (auto* a = static_cast<actionInfo*>(traverseLink(&ai))) {
            wmc_action_entry_t& e = r->actions[--k];
            e.subreq = s->number;
            e.step = st->number;
            e.action = a->number;
            e.zurActionId = dup(a->zurActionId);
            // An opcode of -1 marks an entry whose action data is absent.
            e.opcode = a->action != nullptr ? a->action->opcode : -1;
            e.machid = dup(a->machid);
            // An empty host is stored as null, so readers have one form of no host to test for.
            e.host = a->action != nullptr && wmcHasText(a->action->host) ? strdup(a->action->host) : nullptr;
            e.state = a->state;
            e.template_ = a->action != nullptr ? dup(a->action->template_) : nullptr;
        }
        at += count;
    }
    hTabIter hi;
    // The host names are the keys of the request's target table, copied because the record frees
    // them itself.
    for (hEnt* e = h_firstEnt_(&p->targetHosts, &hi); e != nullptr; e = h_nextEnt_(&hi))
        inLink(r->hosts, strdup(e->keyname));
    *out = r;
    return 0;
}

// Returns 0 with at least one record, -2 if nothing was found, and -1 on an error. On success the
// caller owns the array and its records: each goes to wmc_freeup_active_provision, the array
// itself to free.
int wmc_query_active_prov_requests(const char* reqID, const char* workinfo, int* count,
                                   wmc_active_provision_t*** out) {
    static const char fn[] = "wmc_query_active_prov_requests";
    _wmc_syslog(LOG_DEBUG, "%s: entering ... ", fn);
    if (count == nullptr || out == nullptr)
        return -1;
    // The lock is held until return, so requests cannot be changed under the copying by other
    // holders of this lock.
    ReqLock lock;
    // This exit comes before the outputs are cleared, so count and out keep the caller's values.
    if (lock.rc != 0 || !wmcPm.initialised)
        return -1;
    *count = 0;
    *out = nullptr;
    bool byId = wmcHasText(reqID), byWorkinfo = wmcHasText(workinfo);
    // The two keys are alternatives; giving both is an error, and giving neither asks for the
    // active requests as a whole.
    if (byId && byWorkinfo)
        return -1;
    std::vector<wmc_active_provision_t*> found;
    int rc = 0;
    // Adds one request to the result. A failed copy ends the search if stopOnFailure is set and is
    // passed over otherwise; a request without actions yields no record and is not an error.
    auto add = [&](provInfo* p, bool stopOnFailure) {
        wmc_active_provision_t* r = nullptr;
        if (wmc_construct_active_provision_by_info(p, &r) < 0)
            return !stopOnFailure;
        if (r != nullptr)
            found.push_back(r);
        return true;
    };
    if (!byId && !byWorkinfo) {
        if (wmcPm.requests == nullptr || wmcPm.requests->numEnts == 0)
            return -2;
        // The request list is circular with its header as the end mark, and the cast relies on the
        // links coming first in provInfo.
        for (listEntry_t* le = wmcPm.requests->forw; le != reinterpret_cast<listEntry_t*>(wmcPm.requests);
             le = le->forw) {
            auto* p = reinterpret_cast<provInfo*>(le);
            if (p->request == nullptr || !wmcHasText(p->reqID))
                continue;
            if (!add(p, true)) {
                rc = -1;
                break;
            }
        }
    } else if (byId) {
        hEnt* e = h_getEnt_(&wmcPm.requestTab, reqID);
        if (e == nullptr)
            return -2;
        if (!add(static_cast<provInfo*>(e->hData), true))
            rc = -1;
    } else {
        link_t* lists = wmc_get_prov_reqIds_by_workinfo(workinfo, nullptr);
        linkiter_t li;
        traverseInit(lists, &li);
        while (auto* ids = static_cast<link_t*>(traverseLink(&li))) {
            linkiter_t ii;
            traverseInit(ids, &ii);
            while (auto* id = static_cast<char*>(traverseLink(&ii))) {
                hEnt* e = h_getEnt_(&wmcPm.requestTab, id);
                // A workinfo may cover several requests, so one that cannot be copied does not
                // spoil the answer for the others.
                if (e != nullptr)
                    add(static_cast<provInfo*>(e->hData), false);
            }
        }
        if (lists != nullptr)
            finLink(lists);
    }
    // This also covers a request that exists but has no actions: asking for it by ID gives -2.
    if (rc == 0 && found.empty())
        rc = -2;
    // Records gathered before the failure are released here, so the caller gets either the full
    // answer or nothing to free.
    if (rc < 0) {
        for (wmc_active_provision_t* r : found)
            wmc_freeup_active_provision(r);
        return rc;
    }
    auto** arr = static_cast<wmc_active_provision_t**>(calloc(found.size(), sizeof(wmc_active_provision_t*)));
    if (arr == nullptr) {
        for (wmc_active_provision_t* r : found)
            wmc_freeup_active_provision(r);
        return -1;
    }
    for (size_t i = 0; i < found.size(); i++)
        arr[i] = found[i];
    *count = static_cast<int>(found.size());
    *out = arr;
    return 0;
}

int wmc_query_active_prov_reqeusts_by_id(const char* reqID, int* count, wmc_active_provision_t*** out) {
    return wmc_query_active_prov_requests(reqID, nullptr, count, out);
}

int wmc_query_active_prov_reqeusts_by_workinfo(const char* workinfo, int* count, wmc_active_provision_t*** out) {
    return wmc_query_active_prov_requests(nullptr, workinfo, count, out);
}

// Hands out the request's own data, not a copy, and takes no lock. The pointer is good only while
// the request stays in the manager.
wmc_prov_request_t* wmc_get_prov_req(const char* reqID) {
    if (!wmcPm.initialised || !wmcHasText(reqID))
        return nullptr;
    hEnt* e = h_getEnt_(&wmcPm.requestTab, reqID);
    return e != nullptr ? static_cast<provInfo*>(e->hData)->request : nullptr;
}

// A lock that cannot be taken also gives 0, so 0 does not prove that the request is unknown.
int wmc_is_active_provReq(const char* reqID) {
    ReqLock lock;
    if (lock.rc != 0 || !wmcPm.initialised || !wmcHasText(reqID))
        return 0;
    return h_getEnt_(&wmcPm.requestTab, reqID) != nullptr ? 1 : 0;
}

int wmc_detach_reqId_from_workinfo(const char* reqID, const char* workinfo) {
    if (!wmcPm.initialised || !wmcHasText(reqID) || !wmcHasText(workinfo))
        return -1;
    if (isQal(workinfo))
        return 0;
    hEnt* e = h_getEnt_(&wmcPm.workinfoTab, workinfo);
    if (e == nullptr)
        return 0;
    auto* ids = static_cast<link_t*>(e->hData);
    // With several IDs under the workinfo the entry must survive for the others, so just the
    // matching ones are taken out.
    if (ids != nullptr && ids->count >= 2) {
        // Every copy of the id goes.
        std::vector<char*> drop;
        linkiter_t it;
        traverseInit(ids, &it);
        while (auto* id = static_cast<char*>(traverseLink(&it)))
            if (strcmp(id, reqID) == 0)
                drop.push_back(id);
        // Matches are gathered first and removed afterwards, since unlinking during the walk would
        // change the list under the iterator. Each ID is unlinked before it is freed.
        for (char* id : drop) {
            rmLink(ids, id);
            free(id);
        }
        // Detaching A from A, B, A leaves B and the entry stays; from A, A nothing is left, and
        // the code goes on to drop the list and its entry.
        if (ids->count > 0)
            return 0;
    }
    if (ids != nullptr)
        freeLink(ids, free);
    h_rmEnt_(&wmcPm.workinfoTab, e);
    return 0;
}
