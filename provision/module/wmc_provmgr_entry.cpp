// The manager's outer shell: requests handed in by the host program and their
// first result, the periodic pass that drives every request to its end, the
// results handed back through the host's callback, deletion for the
// requester, clean-up, and the table from workinfo to request ids.
#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/str_util.h"
#include "base/time/clock.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_evswitch.h"
#include "provision/wmc_log.h"
#include "provision/wmc_params.h"
#include "provision/wmc_provmgr_internal.h"
#include "provision/wmc_resmgr.h"
#include "provision/wmc_util.h"

namespace {

// Any state other than these two counts as still running, so deletion has to fail such a request
// first and no callback goes out for it.
bool finished(int state) {
    return state == PROV_REQ_DONE || state == PROV_REQ_FAILED;
}

const char* txt(const char* s) {
    return s != nullptr ? s : "";
}

// The match is exact and case-sensitive. Such a workinfo may have several requests running at
// once, and the periodic pass deletes its finished requests instead of handing them back.
bool isQal(const char* workinfo) {
    return workinfo != nullptr && strcmp(workinfo, "QAL") == 0;
}

// The record owns its message. The old text is freed before the new one is copied, so the argument
// must not point into the message being replaced.
void setErr(provInfo* p, const char* text) {
    free(p->errMessage);
    p->errMessage = text != nullptr ? strdup(text) : nullptr;
}

// Holds the manager's lock for a scope. A caller must test rc before touching shared state, and a
// failed lock is not released. wmc_provision keeps it while wmc_get_provresult and
// wmc_delete_prov_request take it again, so the lock has to allow the same thread in more than
// once.
struct ReqLock {
    int rc = wmc_provmgr_lock();
    ~ReqLock() {
        if (rc == 0)
            wmc_provmgr_unlock();
    }
};

void freeNames(int n, char** names) {
    if (names == nullptr)
        return;
    for (int i = 0; i < n; i++)
        free(names[i]);
    free(names);
}

}  // namespace

// ---- Workinfo table ---------------------------------------------------------------

link_t* wmc_get_prov_reqId_by_workinfo(const char* workinfo, hEnt** ent) {
    static const char fn[] = "wmc_get_prov_reqId_by_workinfo";
    // Cleared before the tests, so a caller that ignores the return value still finds null here
    // after a miss.
    if (ent != nullptr)
        *ent = nullptr;
    if (!wmcPm.initialised || !wmcHasText(workinfo))
        return nullptr;
    hEnt* e = h_getEnt_(&wmcPm.workinfoTab, workinfo);
    if (e == nullptr) {
        _wmc_syslog(LOG_DEBUG, "%s: provision request not found for workinfo <%s>", fn, workinfo);
        return nullptr;
    }
    if (ent != nullptr)
        *ent = e;
    // This is the table's own list, not a copy. No lock is taken here, so the caller needs to hold
    // the manager's lock for as long as it uses the list or the entry.
    return static_cast<link_t*>(e->hData);
}

int wmc_provmgr_has_active_provreq_by_workinfo(const char* workinfo) {
    static const char fn[] = "wmc_provmgr_has_active_provreq_by_workinfo";
    if (!wmcHasText(workinfo) || isQal(workinfo) || !wmcPm.initialised)
        return 0;
    hEnt* e = h_getEnt_(&wmcPm.workinfoTab, workinfo);
    auto* ids = e != nullptr ? static_cast<link_t*>(e->hData) : nullptr;
    if (ids == nullptr || ids->count == 0)
        return 0;
    // Just the front id is looked at, which is right only as long as new ids are put in at the
    // front. Older ids of the same workinfo do not count, whatever their state.
    auto* latest = static_cast<const char*>(ids->next->element);
    hEnt* r = h_getEnt_(&wmcPm.requestTab, latest);
    auto* p = r != nullptr ? static_cast<provInfo*>(r->hData) : nullptr;
    // An id whose record is no longer in the request table counts as inactive, so a stale id
    // cannot block a new request.
    if (p != nullptr && (p->state == PROV_REQ_NEW || p->state == PROV_REQ_IN_PROGRESS)) {
        _wmc_syslog(LOG_DEBUG, "%s: prov reqId <%s> is still in progress for workinfo <%s> ", fn, latest, workinfo);
        return 1;
    }
    return 0;
}

// ---- Results ---------------------------------------------------------------------

namespace {

// One slot per target and CPU: the machine and the host its action named.
struct TargetSlots {
    // The two vectors run in parallel: index k is the same slot in both. An action with 3 CPUs
    // fills three slots in a row with the same machine and host.
    std::vector<std::string> machine;
    std::vector<std::string> host;
};

// VMs are named in the job's order of execution hosts: each VM names the
// slots on its hypervisor. The number of slots named; fewer than all when
// the order cannot be followed.
size_t nameByExecHosts(const char* workinfo, const TargetSlots& slots, std::vector<char*>& out) {
    static const char fn[] = "wmc_construct_targetHostnames";
    size_t count = slots.machine.size();
    size_t named = 0;
    int n = 0;
    char** exec = nullptr;
    // The count and array start out empty and are released after the branches, so a failed call, a
    // count mismatch and a followed order share one clean-up.
    if (_gparams.get_exec_hosts(workinfo, &n, &exec) < 0) {
        _wmc_syslog(LOG_DEBUG, "%s: failed _gparams.get_exec_hosts()", fn);
    } else if (n != static_cast<int>(count)) {
        _wmc_syslog(LOG_DEBUG, "%s: nExecHosts <%d> is not matched nExpected <%d>", fn, n, static_cast<int>(count));
    } else {
        // With VM1 on host A, VM2 on host B and the execution order B, A, the first turn puts VM1
        // at position 1 and the second puts VM2 at position 0. The names come out as VM2, VM1,
        // matching the job's order.
        for (size_t k = 0; k < count; k++) {
            wmc_machine_t* m = wmc_getmachinebyid(slots.machine[k].c_str());
            if (m == nullptr)
                break;
            // The hypervisor in the machine's record wins. The host named by the action stands in
            // when the record has none.
            const char* hv = wmcHasText(m->hyperid) ? m->hyperid : slots.host[k].c_str();
            // A VM that is off has no hypervisor: the names follow the
            // targets' order then, rather than failing a request that
            // did what it was asked.
            if (!wmcHasText(hv))
                break;
            size_t before = named;
            for (int e = 0; e < n; e++) {
                // A position that already has a name is left alone, so no string is overwritten
                // and lost, and the count rises once per position.
                if (out[e] == nullptr && exec[e] != nullptr && equalHost_(exec[e], hv)) {
                    out[e] = strdup(txt(m->hname));
                    ++named;
                }
            }
            if (named == before)
                break;
        }
    }
    freeNames(n, exec);
    return named;
}

// The names in the targets' order; -1 when a machine is not known.
int nameInTargetOrder(const TargetSlots& slots, std::vector<char*>& out) {
    static const char fn[] = "wmc_construct_targetHostnames";
    // A partly followed execution order may have left names behind. They are dropped first, so
    // that the two orders never mix and no string leaks.
    for (char*& s : out) {
        free(s);
        s = nullptr;
    }
    for (size_t k = 0; k < slots.machine.size(); k++) {
        wmc_machine_t* m = wmc_getmachinebyid(slots.machine[k].c_str());
        if (m == nullptr) {
            _wmc_syslog(LOG_ERR, "%s: machine <%s> not found", fn, slots.machine[k].c_str());
            // Names set so far stay in the vector; the caller frees them together with the empty
            // slots.
            return -1;
        }
        out[k] = strdup(txt(m->hname));
    }
    return 0;
}

}  // namespace

// The host names of a request's targets, one per slot; 2 while a target
// machine is buried, -1 on failure.
int wmc_construct_targetHostnames(provInfo* p, int* count, char*** names) {
    static const char fn[] = "wmc_construct_targetHostnames";
    *count = 0;
    *names = nullptr;
    if (p == nullptr || p->targets == nullptr)
        return -1;
    TargetSlots slots;
    linkiter_t it;
    traverseInit(p->targets, &it);
    while (auto* a = static_cast<actionInfo*>(traverseLink(&it))) {
        // A target takes one slot per CPU, and at least one: 4 CPUs give four slots, while 0 CPUs
        // or a missing action give one.
        int n = a->action != nullptr && a->action->vcpus > 1 ? a->action->vcpus : 1;
        for (int i = 0; i < n; i++) {
            slots.machine.push_back(txt(a->machid));
            slots.host.push_back(a->action != nullptr ? txt(a->action->host) : "");
        }
    }
    size_t nSlots = slots.machine.size();
    if (nSlots == 0)
        return -1;
    wmc_machine_t* first = wmc_getmachinebyid(slots.machine[0].c_str());
    if (first == nullptr) {
        for (const std::string& m : slots.machine)
            if (wmc_has_backlog_by_machid(m.c_str())) {
                _wmc_syslog(LOG_DEBUG, "%s: machine <%s> is buried", fn, m.c_str());
                // This is "not yet" rather than a failure: construct_result_by_provInfo passes the
                // 2 on, and try_callback then leaves the request for the next pass.
                return 2;
            }
    }
    std::vector<char*> out(nSlots, nullptr);
    size_t named = 0;
    const char* workinfo = wmcPmRequestWorkinfo(p);
    if (first != nullptr && first->type == WMC_MTYPE_VM && _gparams.get_exec_hosts != nullptr && workinfo != nullptr)
        named = nameByExecHosts(workinfo, slots, out);
    // A name missing from the job's order falls back to the targets' order.
    bool namedAll = named == nSlots || nameInTargetOrder(slots, out) == 0;
    // Null here means either that a name could not be found or that memory ran out. The strings
    // still belong to the vector in both cases and are freed below.
    auto** arr = namedAll ? static_cast<char**>(calloc(nSlots, sizeof(char*))) : nullptr;
    if (arr == nullptr) {
        for (char* s : out)
            free(s);
        return -1;
    }
    // Only the pointers move. From here the caller owns the array and each name in it.
    for (size_t k = 0; k < nSlots; k++)
        arr[k] = out[k];
    *count = static_cast<int>(nSlots);
    *names = arr;
    return 0;
}

// Returns 0 with a result, 2 with none while a target machine is buried, and -1 on failure. Host
// names are looked up for a done request alone, so a failed or running one can be described even
// when its machines are unknown.
int construct_result_by_provInfo(provInfo* p, wmc_prov_result_t** out) {
    static const char fn[] = "construct_result_by_provInfo";
    *out = nullptr;
    if (p == nullptr || p->subrequests == nullptr)
        return -1;
    int nHosts = 0;
    char** hosts = nullptr;
    // The names are settled before the result is allocated, so an early return here has nothing to
    // free.
    if (p->state == PROV_REQ_DONE) {
        int rc = wmc_construct_targetHostnames(p, &nHosts, &hosts);
        if (rc < 0) {
            _wmc_syslog(LOG_ERR, "%s: failed wmc_construct_targetHostnames()", fn);
            return -1;
        }
        if (rc == 2)
            return 2;
    }
    auto* r = static_cast<wmc_prov_result_t*>(calloc(1, sizeof(wmc_prov_result_t)));
    if (r == nullptr || (r->machines = initLink()) == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        free(r);
        // The names are not attached to the result yet and have to be freed on their own.
        freeNames(nHosts, hosts);
        return -1;
    }
    r->reqID = strdup(p->reqID);
    // One bit comes from each pair: 8 or 4 for target opcodes, 1 or 2 for VM actions. With both
    // request flags set the value is 9, with neither it is 6.
    r->flags = ((p->flags & PROVINFO_TARGET_OPCODES) != 0 ? 8 : 4) | ((p->flags & PROVINFO_VM_ACTIONS) != 0 ? 1 : 2);
    if (p->state == PROV_REQ_DONE) {
        linkiter_t it;
        traverseInit(p->targets, &it);
        while (auto* a = static_cast<actionInfo*>(traverseLink(&it))) {
            char text[1024];
            // The list gets one "cpus#machine" text per target, such as "4#m1", whereas the host
            // names below come one per slot. Two targets of 2 CPUs give two texts and four names.
            // A text is cut at 1023 characters.
            snprintf(text, sizeof text, "%d#%s", a->action != nullptr ? a->action->vcpus : 0, txt(a->machid));
            inLink(r->machines, strdup(text));
        }
        r->numTargetHosts = nHosts;
        // The result takes over the name array, so it must not be freed here any more.
        r->targetHosts = hosts;
    }
    r->prstate = p->state == PROV_REQ_DONE ? 1 : p->state == PROV_REQ_FAILED ? 2 : 0;
    const char* workinfo = wmcPmRequestWorkinfo(p);
    r->workinfo = workinfo != nullptr ? strdup(workinfo) : nullptr;
    r->finished = p->finished;
    if (p->state == PROV_REQ_FAILED) {
        r->errCode = p->errCode;
        r->errMessage = p->errMessage != nullptr ? strdup(p->errMessage) : nullptr;
    }
    *out = r;
    return 0;
}

int wmc_get_provresult(const char* reqID, wmc_prov_result_t** out) {
    static const char fn[] = "wmc_get_provresult";
    if (out == nullptr)
        return -1;
    *out = nullptr;
    ReqLock lock;
    if (lock.rc != 0 || !wmcPm.initialised)
        return -1;
    provInfo* p = wmc_get_provInfo_by_id(reqID, nullptr);
    if (p == nullptr)
        return -1;
    // A buried machine gives 2, which passes this test: the function then returns 0 with a null
    // result. Callers have to check the pointer as well as the return code.
    if (construct_result_by_provInfo(p, out) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed construct_result_by_provInfo()", fn);
        return -1;
    }
    if (*out != nullptr)
        wmc_dump_prov_result(*out, LOG_DEBUG, fn);
    return 0;
}

// Does nothing for a request that is unfinished, already handed back or marked for no callback. It
// returns -1 only when the result cannot be built; a postponed or refused callback returns 0. The
// periodic pass calls it with the manager's lock held, so the host's callback runs under that
// lock.
int try_callback(provInfo* p) {
    static const char fn[] = "try_callback";
    if (p == nullptr || (p->flags & (PROVINFO_HANDED_BACK | PROVINFO_NO_CALLBACK)) != 0 || !finished(p->state) ||
        _gparams.prov_callback == nullptr)
        return 0;
    wmc_prov_result_t* r = nullptr;
    int rc = construct_result_by_provInfo(p, &r);
    if (rc < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed construct_result_by_provInfo()", fn);
        return -1;
    }
    if (rc == 2) {
        _wmc_syslog(LOG_DEBUG, "%s: prov_callback(%s) will be retried", fn, p->reqID);
        return 0;
    }
    // The result is the host program's from here on. A refusal keeps the
    // request as it is, to be handed back again at the next pass: the host
    // program must not lose a result.
    if (_gparams.prov_callback(atoi64_(p->reqID), r) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed prov_callback(%s)", fn, p->reqID);
        return 0;
    }
    // Set only once the host has accepted the result, because this flag is what stops the next
    // pass from handing it over again.
    p->flags |= PROVINFO_HANDED_BACK;
    _wmc_syslog(LOG_DEBUG, "%s: done prov_callback(%s)", fn, p->reqID);
    return 0;
}

// ---- Deletion and clean-up -----------------------------------------------------------

int wmc_delete_prov_request_ex(const char* reqID, int flags, int byRequester) {
    // Deletion only marks the record and logs it; the record itself goes later, in the periodic
    // pass, once the clean-up period is over.
    static const char fn[] = "wmc_delete_prov_request_ex";
    if (!wmcHasText(reqID))
        return -1;
    ReqLock lock;
    if (lock.rc != 0 || !wmcPm.initialised)
        return -1;
    hEnt* e = h_getEnt_(&wmcPm.requestTab, reqID);
    if (e == nullptr) {
        _wmc_syslog(LOG_DEBUG, "%s: request (%s) not found", fn, reqID);
        return -1;
    }
    auto* p = static_cast<provInfo*>(e->hData);
    if (!byRequester && (p->flags & PROVINFO_DELETED) != 0) {
        _wmc_syslog(LOG_DEBUG, "%s: request (%s) already deleted", fn, reqID);
        return -1;
    }
    if (byRequester) {
        // A requester may repeat its deletion and gets 0 again, while the manager's own repeated
        // deletion is answered with -1 above.
        if ((p->flags & PROVINFO_DELETED) != 0)
            return 0;
        // The requester no longer wants the result, so the periodic pass must not call back for
        // it.
        p->flags |= PROVINFO_HANDED_BACK;
    } else if (wmcPm.asynchronous && !finished(p->state)) {
        // Queued library calls and waiting results are dropped while the state still says
        // unfinished. Once the state is set to failed below, this branch would no longer be taken.
        wmc_remove_rv_prov_reqs_of_request(p);
        wmc_discard_rv_prov_reqResults_of_request(p);
    }
    _wmc_syslog(LOG_DEBUG, "%s: request (%s) will be deleted", fn, reqID);
    p->flags |= PROVINFO_DELETED;
    // The clean-up period counts from the end of the request, not from its deletion. With the
    // default of 1800 seconds, a request that finished 2000 seconds ago is due as soon as it is
    // deleted.
    if (p->finished == 0)
        p->finished = kx_time();
    if (!finished(p->state)) {
        p->state = PROV_REQ_FAILED;
        setErr(p, "QAL job has exited; No longer needed.");
        if (wmc_log_provreq_fini(p->reqID, p->state, p->errMessage) < 0)
            _wmc_syslog(LOG_ERR, "%s: failed wmc_log_provreq_fini()", fn);
        // Added before the flags are used below, so the release of the machines and the deletion
        // record both carry it.
        flags |= 0x2;
    }
    // A requester's deletion leaves the machines registered.
    if (!byRequester)
        wmc_provmgr_unregister_machines(p, flags);
    // Every deletion is on disk before it is acknowledged: without its
    // record a restart would bring the request back, and a requester's
    // deletion would see its result handed back once more. A requester
    // whose deletion could not be written may ask again. A module without
    // an event file keeps nothing over a restart anyway.
    if (wmc_log_provreq_del(p->reqID, flags) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_log_provreq_del()", fn);
        if (dok::eventLogInitialised()) {
            // If the mark stayed, a second attempt would stop at the already-deleted test and
            // report success with no record written.
            if (byRequester)
                p->flags &= ~static_cast<uint32_t>(PROVINFO_DELETED);
            return -1;
        }
    }
    return 0;
}

int wmc_delete_prov_request(const char* reqID, int flags) {
    return wmc_delete_prov_request_ex(reqID, flags, 0);
}

// Takes no lock of its own; the periodic pass calls it under the manager's lock. A step that fails
// is logged and the rest still run, so 0 does not mean that each step succeeded.
int wmc_clean_prov_request(provInfo* p) {
    static const char fn[] = "wmc_clean_prov_request";
    if (!wmcPm.initialised || p == nullptr)
        return -1;
    // Copied because the id is still needed for the log after the record has been unregistered.
    std::string reqID = txt(p->reqID);
    const char* workinfo = p->request != nullptr ? p->request->workinfo : nullptr;
    if (wmcHasText(workinfo) && wmc_detach_reqId_from_workinfo(reqID.c_str(), workinfo) < 0)
        _wmc_syslog(LOG_ERR, "%s: failed wmc_detach_reqId_from_workinfo(%s, %s)", fn, reqID.c_str(), workinfo);
    if (wmc_unregister_provReq(p) < 0)
        _wmc_syslog(LOG_ERR, "%s: failed wmc_unregister_provReq(%s)", fn, reqID.c_str());
    wmc_event_counter_increase();
    if (wmc_log_provreq_clean(reqID.c_str()) < 0)
        _wmc_syslog(LOG_ERR, "%s: failed wmc_log_provreq_clean()", fn);
    return 0;
}

// ---- Entry point and the periodic pass --------------------------------------------------

int wmc_provision(wmc_prov_request_t* request, wmc_prov_result_t** out) {
    static const char fn[] = "wmc_provision";
    if (out != nullptr)
        *out = nullptr;
    if (request == nullptr || out == nullptr) {
        // The request is taken over on every path: freed here on an early failure, or kept by its
        // record once registered. The caller must not use it after the call.
        wmc_free_prov_request(request);
        return -1;
    }
    ReqLock lock;
    if (lock.rc != 0 || !wmcPm.initialised) {
        wmc_free_prov_request(request);
        return -1;
    }
    wmc_dump_prov_request(request, LOG_DEBUG, "wmc_dump_prov_request");
    if (wmc_provmgr_has_active_provreq_by_workinfo(request->workinfo)) {
        _wmc_syslog(LOG_ERR, "%s: an active provision request is still in progress for workinfo <%s>", fn,
                    txt(request->workinfo));
        wmc_free_prov_request(request);
        return -1;
    }
    char* reqID = nullptr;
    if (register_provision_request(request, &reqID) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed register_provision_request()", fn);
        wmc_free_prov_request(request);
        return -1;
    }
    // From here the request belongs to its record.
    int rc = 0;
    // A failed start does not fail the call. The request is already registered, so its end is
    // logged and its result is still built for the host.
    if (do_provision_request_by_id(reqID) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed do_provision_request(%s)", fn, reqID);
        provInfo* p = wmc_get_provInfo_by_id(reqID, nullptr);
        if (p != nullptr && wmc_log_provreq_fini(reqID, p->state, p->errMessage) < 0)
            _wmc_syslog(LOG_ERR, "%s: call wmc_log_provreq_fini() failed.", fn);
    }
    if (check_provision_request_by_id(reqID) < 0)
        _wmc_syslog(LOG_ERR, "%s: failed check_provision_request_by_id(%s)", fn, reqID);
    if (wmc_get_provresult(reqID, out) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_get_provresult(%s)", fn, reqID);
        // Only a result that cannot be built fails the call. A buried machine leaves the result
        // null with a return of 0.
        rc = -1;
    }
    if (rc < 0) {
        // No running request is left behind, and its machines lose the
        // workinfo.
        wmc_delete_prov_request(reqID, 1);
    } else if (provInfo* p = wmc_get_provInfo_by_id(reqID, nullptr)) {
        wmc_dump_provInfo(p);
    }
    free(reqID);
    return rc;
}

// Drives each request through check, start, hand-back and clean-up in one turn, under one lock and
// with one time for all age tests.
int wmc_check_provision_requests(void) {
    static const char fn[] = "wmc_check_provision_requests";
    ReqLock lock;
    if (lock.rc != 0 || !wmcPm.initialised)
        return -1;
    if (wmcPm.requests != nullptr && wmcPm.requests->numEnts > 0) {
        if (wmcPm.asynchronous) {
            int outstanding = wmc_provmgr_has_outstanding_actions();
            if (outstanding == 0)
                _wmc_syslog(LOG_DEBUG, "%s: no outstanding provision requests", fn);
            if (wmcPmLock(WmcPmLock::Outstanding) == 0) {
                // Written under its own lock, after the count was taken. If that lock cannot be
                // had, the previous value stays until the next pass.
                hasOutstandingProvActions = outstanding;
                wmcPmUnlock(WmcPmLock::Outstanding);
            }
        } else if (wmcPm.bulkQuery) {
            wmc_query_zurActions();
        }
        time_t now = kx_time();
        // The list is circular and its head serves as the end mark. The casts rely on a request
        // record starting with the list links.
        auto* end = reinterpret_cast<listEntry_t*>(wmcPm.requests);
        for (listEntry_t* le = wmcPm.requests->forw, *nextLe = nullptr; le != end; le = nextLe) {
            // Fetched first, because the clean-up at the end of the turn may take the current
            // entry out of the list.
            nextLe = le->forw;
            auto* p = reinterpret_cast<provInfo*>(le);
            if (p->request == nullptr || !wmcHasText(p->reqID))
                continue;
            // A request failed here is finished as a failed check finishes
            // it: its machines let go and its reason on disk.
            auto failHere = [&]() {
                // A check may have finished the request before it reported failure. Testing the
                // old state keeps the end from being recorded twice.
                bool wasFinished = finished(p->state);
                p->state = PROV_REQ_FAILED;
                if (!wasFinished)
                    wmc_finish_prov_request(p, now, fn);
            };
            if (check_provision_request(p) < 0) {
                _wmc_syslog(LOG_ERR, "%s: failed check_provision_request(%s)", fn, p->reqID);
                failHere();
            }
            // Also runs for a request whose check has just failed, so it must cope with a finished
            // state.
            if (do_provision_request(p) < 0) {
                _wmc_syslog(LOG_ERR, "%s: failed do_provision_request(%s)", fn, p->reqID);
                failHere();
            }
            if ((p->flags & PROVINFO_DELETED) == 0)
                wmc_dump_provInfo(p);
            if (finished(p->state) && (p->flags & (PROVINFO_DELETED | PROVINFO_HANDED_BACK)) == 0) {
                const char* workinfo = p->request->workinfo;
                // Nobody is waiting for these results, so the request is deleted at once without a
                // callback. Others stay until the host accepts the result.
                if (!wmcHasText(workinfo) || isQal(workinfo)) {
                    wmc_delete_prov_request(p->reqID, 0);
                } else if (try_callback(p) < 0) {
                    _wmc_syslog(LOG_ERR, "%s: failed try_callback(%s)", fn, p->reqID);
                    // A done request may fail here because its host names cannot be found. As a
                    // failed one it needs no names, so the next pass can build a result and hand
                    // it back.
                    p->state = PROV_REQ_FAILED;
                }
            }
            // Not while the switch thread decides which requests are active.
            if ((p->flags & PROVINFO_DELETED) != 0 && now - p->finished >= wmc_provisioning_clean_period_in_sec &&
                !wmc_event_is_switching()) {
                std::string id = p->reqID;
                if (wmc_clean_prov_request(p) < 0)
                    _wmc_syslog(LOG_ERR, "%s: failed wmc_clean_prov_request(%s)", fn, id.c_str());
            }
        }
    }
    // Stands outside the test for requests, so a due switch of the event file happens even when
    // the list is empty, and always after the loop has finished with the records.
    wmc_event_switch_if_due();
    return 0;
}
