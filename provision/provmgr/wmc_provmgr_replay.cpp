// Start-up from the event file: every record replayed in file order into the
// manager's requests and the hosts' ineligibility, then the manager's
// reconciliation of what came back, and the file open for appending again.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/lines.h"
#include "base/str_util.h"
#include "base/time/clock.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_evswitch.h"
#include "provision/wmc_log.h"
#include "provision/wmc_params.h"
#include "provision/wmc_provmgr_internal.h"
#include "provision/wmc_records.h"
#include "provision/wmc_resmgr.h"
#include "provision/wmc_util.h"

namespace {

// What a replay needs to attach later records: the model sub-request each
// sub-request record was built from (the manager numbers them in an order
// the model's list does not keep), and the steps inserted by the manager,
// whose actions have no model step and belong to their records.
struct ReplayState {
    // Keyed by request id and sub-request number, so sub-request 1 of request "12" sits under
    // ("12", 1). The pointers are borrowed: the request owns the models, so entries must go when
    // their request does.
    std::map<std::pair<std::string, int>, wmc_prov_subrequest_t*> models;
    // Membership is tested by address in replayActionNew, where it decides whether an action goes
    // to a model step or stays with its record.
    std::set<stepInfo*> inserted;
    // Removes the model entries of one request and leaves those of other requests alone. Callers
    // run it before they unregister the request, so no entry outlives the model it points to.
    void forget(const std::string& reqID) {
        for (auto it = models.begin(); it != models.end();)
            it = it->first.first == reqID ? models.erase(it) : std::next(it);
    }
};
// One instance serves the whole replay and is built on first use. It keeps its content between
// calls until wmc_post_replay or wmcPmResetReplay clears it, so a later range of the file can
// continue requests begun in an earlier one.
ReplayState& replay() {
    static ReplayState s;
    return s;
}

// The text must start with a number of at least 1: "12" passes, while "0", "-3" and empty text do
// not.
bool validReqId(const char* reqID) {
    return wmcHasText(reqID) && atoi64_(reqID) >= 1;
}

// Looks a request up by id and logs a miss at the given level. Most handlers treat a miss as
// ordinary and keep the debug default; replayActionNew raises it to an error.
provInfo* found(const char* fn, const char* reqID, int level = LOG_DEBUG) {
    provInfo* p = wmc_get_provInfo_by_id(reqID, nullptr);
    if (p == nullptr)
        _wmc_syslog(level, "%s: request (%s) not found", fn, reqID);
    return p;
}

// Matches on the number stored in the record, not on the position in the link, and gives null when
// there is no such sub-request.
subProvInfo* subOf(provInfo* p, int number) {
    linkiter_t it;
    traverseInit(p->subrequests, &it);
    while (auto* s = static_cast<subProvInfo*>(traverseLink(&it)))
        if (s->number == number)
            return s;
    return nullptr;
}

// Walks a circular list whose head doubles as the end marker. The cast from list entry to stepInfo
// works only while the links member stays first in stepInfo.
stepInfo* stepOf(subProvInfo* s, int number) {
    for (listEntry_t* le = s->steps->forw; le != reinterpret_cast<listEntry_t*>(s->steps); le = le->forw)
        if (reinterpret_cast<stepInfo*>(le)->number == number)
            return reinterpret_cast<stepInfo*>(le);
    return nullptr;
}

// Numbers are matched within one step only, so the caller must have settled on the right step
// first.
actionInfo* actionOf(stepInfo* st, int number) {
    linkiter_t it;
    traverseInit(st->actions, &it);
    while (auto* a = static_cast<actionInfo*>(traverseLink(&it)))
        if (a->number == number)
            return a;
    return nullptr;
}

// Drops a request whose history does not hold together, or that no job
// waits for any more.
int dropRequest(provInfo* p) {
    // This text belongs to p->request, so the detaching that uses it has to come before
    // wmc_unregister_provReq.
    const char* workinfo = p->request != nullptr ? p->request->workinfo : nullptr;
    if (wmcHasText(workinfo))
        wmc_detach_reqId_from_workinfo(p->reqID, workinfo);
    replay().forget(p->reqID);
    wmc_unregister_provReq(p);
    // The result is -1 in every case, so a handler can drop the request and report failure in one
    // return statement. The caller must not touch p afterwards.
    return -1;
}

// Builds the request with an empty list of sub-requests; the action records that follow fill it
// in. Both times come from the file, so a replayed request keeps its original request time.
int replayNew(const wmc_eventrec_t* r) {
    static const char fn[] = "_wmc_replay_prov_req_new";
    const wmc_ev_provreq_new_t& e = r->provreqNew;
    if (!validReqId(e.reqID))
        return -1;
    provInfo* p = create_provInfo(e.reqID);
    if (p == nullptr)
        return -1;
    p->requested = static_cast<time_t>(r->time);
    p->request = wmc_create_prov_request(e.who, "", e.workinfo, initLink());
    if (p->request == nullptr) {
        wmc_freeup_provInfo(p);
        return -1;
    }
    if (wmcHasText(e.workinfo) && wmc_attach_reqId_to_workinfo(e.reqID, e.workinfo) < 0) {
        _wmc_syslog(LOG_DEBUG, "%s: failed wmc_attach_reqId_to_workinfo(%s, %s)", fn, e.reqID, e.workinfo);
        wmc_freeup_provInfo(p);
        return -1;
    }
    // Later records find the request by id through wmc_get_provInfo_by_id, so it has to be
    // accepted before their turn comes. Until this call succeeds the provInfo still belongs to
    // this function, which frees it on failure.
    if (wmc_accept_a_prov_request(p) < 0) {
        _wmc_syslog(LOG_DEBUG, "%s: failed wmc_accept_a_prov_request()", fn);
        wmc_freeup_provInfo(p);
        return -1;
    }
    return 0;
}

int replayFini(const wmc_eventrec_t* r) {
    const wmc_ev_provreq_fini_t& e = r->provreqFini;
    if (!validReqId(e.reqID))
        return -1;
    provInfo* p = found("_wmc_replay_prov_req_fini", e.reqID);
    if (p == nullptr)
        return -1;
    // Only the request's own state changes here; its steps and actions keep what their own records
    // gave them. The end time is the record's time, not the time of the replay.
    p->state = e.failed ? PROV_REQ_FAILED : PROV_REQ_DONE;
    if (e.failed) {
        free(p->errMessage);
        p->errMessage = strdup(e.message);
    }
    p->finished = static_cast<time_t>(r->time);
    return 0;
}

int replayDel(const wmc_eventrec_t* r) {
    const wmc_ev_provreq_del_t& e = r->provreqDel;
    if (!validReqId(e.reqID))
        return -1;
    provInfo* p = found("_wmc_replay_prov_req_del", e.reqID);
    if (p == nullptr)
        return -1;
    // The state is left as it was. A request deleted while new or in progress therefore reaches
    // settleReplayedRequest as deleted but not finished and is dropped there, while one already
    // done or failed is kept.
    p->flags |= PROVINFO_DELETED | PROVINFO_HANDED_BACK;
    p->finished = static_cast<time_t>(r->time);
    return 0;
}

// Takes a request out for good: first its tie to the job, then its model entries, then the request
// itself. A failed detach or unregister is logged and does not stop the rest.
int replayClean(const wmc_eventrec_t* r) {
    static const char fn[] = "_wmc_replay_prov_req_clean";
    std::string reqID = r->provreqClean.reqID;
    provInfo* p = found(fn, reqID.c_str());
    if (p == nullptr)
        return -1;
    const char* workinfo = p->request != nullptr ? p->request->workinfo : nullptr;
    if (wmcHasText(workinfo) && wmc_detach_reqId_from_workinfo(reqID.c_str(), workinfo) < 0)
        _wmc_syslog(LOG_DEBUG, "%s: failed wmc_detach_reqId_from_workinfo(%s, %s)", fn, reqID.c_str(), workinfo);
    replay().forget(reqID);
    if (wmc_unregister_provReq(p) < 0)
        _wmc_syslog(LOG_DEBUG, "%s: failed wmc_unregister_provReq(%s)", fn, reqID.c_str());
    // Counted only when the cleaned request was found; a clean record for an unknown request
    // returns earlier.
    wmc_event_counter_increase();
    return 0;
}

// Puts a manager-made step in front of the step that now holds the number in the record. That step
// must exist already, so a record naming an unknown step changes nothing.
int replayInsertStep(const wmc_eventrec_t* r) {
    static const char fn[] = "_wmc_replay_insert_step";
    const wmc_ev_step_insert_t& e = r->stepInsert;
    provInfo* p = found(fn, e.reqID);
    if (p == nullptr)
        return -1;
    subProvInfo* s = subOf(p, e.subreqID);
    if (s == nullptr) {
        _wmc_syslog(LOG_DEBUG, "%s: sub-request (%d) not found", fn, e.subreqID);
        return -1;
    }
    stepInfo* before = stepOf(s, e.stepID);
    if (before == nullptr)
        return -1;
    stepInfo* st = create_stepInfo(e.stepID);
    if (st == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        return -1;
    }
    // Until the next call both steps answer to e.stepID, and stepOf would return the new one
    // because it stands first. The renumbering starts from the step that was pushed back.
    listInsertEntryBefore(s->steps, &before->links, &st->links);
    make_stepId_in_order(p, s, before, 1);
    // Actions recorded later for this step look here to learn that they have no model step.
    replay().inserted.insert(st);
    return 0;
}

// Adds an action record to a step record, keeping number order.
void addInOrder(stepInfo* st, actionInfo* a) {
    // The link is small; rebuilding it keeps the walk in number order.
    std::vector<actionInfo*> all;
    linkiter_t it;
    traverseInit(st->actions, &it);
    while (auto* x = static_cast<actionInfo*>(traverseLink(&it)))
        all.push_back(x);
    // The new action is added to the copy before the link is emptied, so the old entries and the
    // new one are sorted together. The actions themselves are not touched, only their places in
    // the link.
    all.push_back(a);
    while (popLink(st->actions) != nullptr) {
    }
    // Highest number first, for example 3, 2, 1. This matches an inLink that puts each element at
    // the head, which makes the walk come out as 1, 2, 3; changing either one alone would reverse
    // the order.
    std::sort(all.begin(), all.end(), [](actionInfo* x, actionInfo* y) { return x->number > y->number; });
    for (actionInfo* x : all)
        inLink(st->actions, x);
}

// Model steps carry no number that is read here, so the step is found by position counted from 1:
// number 2 gives the second entry. Zero, a negative number or one past the end gives null.
wmc_prov_step_t* modelStep(wmc_prov_subrequest_t* sub, int number) {
    int n = 0;
    for (listEntry_t* le = sub->steps->forw; le != reinterpret_cast<listEntry_t*>(sub->steps); le = le->forw)
        if (++n == number)
            return reinterpret_cast<wmc_prov_step_t*>(le);
    return nullptr;
}

// The ids are logged from the event record rather than from the request, and the request is
// dropped last. The whole request goes, not just the action that did not fit.
int invalidAction(provInfo* p, const wmc_ev_action_new_t& e) {
    _wmc_syslog(LOG_DEBUG, "%s: Invalid provision request: reqID<%s>, subID<%d>, stepID<%d>, actionID<%d> ",
                "_wmc_replay_action_new", e.reqID, e.subreqID, e.stepID, e.actionID);
    return dropRequest(p);
}

// The first action of a sub-request (only ever of its first step) makes the
// sub-request and its model.
int replayNewSub(provInfo* p, const wmc_ev_action_new_t& e, wmc_prov_action_t* action) {
    static const char fn[] = "_wmc_replay_action_new";
    // An unknown sub-request must begin with step 1. If the file names step 2 of a sub-request
    // never seen, earlier records are missing and the request cannot be rebuilt. The action is not
    // attached to anything yet, so it is freed here.
    if (e.stepID != 1) {
        wmc_free_prov_action(action);
        return invalidAction(p, e);
    }
    wmc_prov_subrequest_t* sub = wmc_create_prov_subrequest();
    wmc_prov_step_t* step = wmc_create_prov_step();
    if (sub == nullptr || step == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: failed to create sub request", fn);
        wmc_free_prov_subrequest(sub);
        wmc_free_prov_step(step);
        wmc_free_prov_action(action);
        return dropRequest(p);
    }
    wmc_prov_step_addaction(step, action);
    wmc_prov_subrequest_addstep(sub, step, 1);
    wmc_prov_request_addsubrequest(p->request, sub);  // the request owns it from here
    subProvInfo* made = nullptr;
    // From here a failure frees nothing by hand: action, step and sub-request already hang from
    // p->request, and dropping the request takes care of them. Freeing them here as well would
    // release them twice.
    if (wmc_register_subrequest(p, sub, e.subreqID, 0, &made, 1) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_register_subrequest()", fn);
        return dropRequest(p);
    }
    // The record's action number is not passed to the registration, so it is written in
    // afterwards. Trigger and finish records look the action up by this number.
    stepInfo* st = wmcPmLastStep(made);
    if (st != nullptr && st->actions->count == 1)
        static_cast<actionInfo*>(st->actions->next->element)->number = e.actionID;
    // Linking the record makes it visible to subOf, and the next line makes its model available to
    // later actions. Without both, the sub-request's next action would be taken for a new
    // sub-request or fail for want of a model.
    enqueueLink(p->subrequests, made);
    replay().models[std::make_pair(std::string(e.reqID), e.subreqID)] = sub;
    return 0;
}

// The first action of a later step makes the step, in the sub-request's
// model too.
int replayNewStep(provInfo* p, subProvInfo* s, const wmc_ev_action_new_t& e, wmc_prov_action_t* action,
                  wmc_prov_subrequest_t* model) {
    static const char fn[] = "_wmc_replay_action_new";
    // Without the model there is nothing to append the step to, so the request is given up. The
    // action is still loose and is freed first.
    if (model == nullptr) {
        wmc_free_prov_action(action);
        return invalidAction(p, e);
    }
    wmc_prov_step_t* step = wmc_create_prov_step();
    if (step == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: failed to create sub request", fn);
        wmc_free_prov_action(action);
        return dropRequest(p);
    }
    // The action joins the step and the step joins the model before registration, so a failed
    // registration below leaves nothing loose to free.
    wmc_prov_step_addaction(step, action);
    wmc_prov_subrequest_addstep(model, step, 1);
    stepInfo* made = nullptr;
    if (wmc_register_step(p, s, step, e.stepID, 0, &made, 1) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_register_step()", fn);
        return dropRequest(p);
    }
    if (made->actions->count == 1)
        static_cast<actionInfo*>(made->actions->next->element)->number = e.actionID;
    // The step goes to the back of the list whatever its number is, so the list follows the order
    // in which the file introduces steps.
    listInsertEntryAtBack(s->steps, &made->links);
    return 0;
}

// An action's record: a new sub-request, a new step, or one more action of a
// known step (an action inserted before the step's own belongs to the
// record, the others to the step's model).
int replayActionNew(const wmc_eventrec_t* r) {
    static const char fn[] = "_wmc_replay_action_new";
    const wmc_ev_action_new_t& e = r->actionNew;
    provInfo* p = found(fn, e.reqID, LOG_ERR);
    if (p == nullptr)
        return -1;
    // Created before it is known where it belongs. From here each path must either attach the
    // action to a model or a record, or free it.
    wmc_prov_action_t* action = wmc_create_prov_action(e.opcode, e.mtype, e.templateName, e.memory, e.vcpus, 1,
                                                       e.machid, e.host, 0);
    if (action == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        return dropRequest(p);
    }
    subProvInfo* s = subOf(p, e.subreqID);
    if (s == nullptr)
        return replayNewSub(p, e, action);
    auto model = replay().models.find(std::make_pair(std::string(e.reqID), e.subreqID));
    wmc_prov_subrequest_t* subModel = model != replay().models.end() ? model->second : nullptr;
    stepInfo* st = stepOf(s, e.stepID);
    if (st == nullptr)
        return replayNewStep(p, s, e, action, subModel);
    // An action with this number is already known, so the repeated record is ignored and counts as
    // success. The action built for it is not needed.
    if (actionOf(st, e.actionID) != nullptr) {
        wmc_free_prov_action(action);
        return 0;
    }
    bool inserted = replay().inserted.count(st) != 0;
    wmc_prov_step_t* step = nullptr;
    // A step from the job's request must have its counterpart in the model; a step inserted by the
    // manager has none, so the search is skipped for it.
    if (!inserted) {
        if (subModel == nullptr || (step = modelStep(subModel, e.stepID)) == nullptr) {
            wmc_free_prov_action(action);
            return invalidAction(p, e);
        }
    }
    actionInfo* a = nullptr;
    // Registration comes before the action is added to the model step. On failure nothing else
    // holds the action yet, which is why it can be freed here, unlike in replayNewSub and
    // replayNewStep.
    if (wmc_register_action(p, s, st, action, e.actionID, &a, 1) < 0) {
        wmc_free_prov_action(action);
        _wmc_syslog(LOG_ERR, "%s: out of memory", fn);
        return dropRequest(p);
    }
    if (inserted)
        a->flags |= ACTINFO_INSERTED;  // the record owns the action
    else
        wmc_prov_step_addaction(step, action);
    addInOrder(st, a);
    return 0;
}

// The action record an action's record names, with its request, sub-request
// and step; false when any is missing (a missing request or sub-request is
// logged, a missing step or action is not).
struct ActionPath {
    provInfo* p = nullptr;
    subProvInfo* s = nullptr;
    stepInfo* st = nullptr;
    actionInfo* a = nullptr;
};
// Fills the path from the request down and stops at the first gap, so the later members may be
// null when the result is false. On true the action also has its model action, which the callers
// use without checking again.
bool findAction(const char* fn, const char* reqID, int sub, int step, int action, ActionPath& out) {
    out.p = found(fn, reqID);
    if (out.p == nullptr)
        return false;
    out.s = subOf(out.p, sub);
    if (out.s == nullptr) {
        _wmc_syslog(LOG_DEBUG, "%s: sub-request (%d) not found", fn, sub);
        return false;
    }
    out.st = stepOf(out.s, step);
    out.a = out.st != nullptr ? actionOf(out.st, action) : nullptr;
    return out.a != nullptr && out.a->action != nullptr;
}

int replayTrigger(const wmc_eventrec_t* r) {
    static const char fn[] = "_wmc_replay_action_trigger";
    const wmc_ev_action_trigger_t& e = r->actionTrigger;
    ActionPath path;
    if (!findAction(fn, e.reqID, e.subreqID, e.stepID, e.actionID, path))
        return -1;
    provInfo* p = path.p;
    subProvInfo* s = path.s;
    stepInfo* st = path.st;
    actionInfo* a = path.a;
    // The machine from an earlier trigger is cleared first, so a repeated trigger replaces it. For
    // an installation it stays null here: the machine goes to the preinstall table under the job's
    // workinfo instead.
    free(a->machid);
    a->machid = nullptr;
    if (a->action->opcode != PROV_REQ_INSTALL_VM) {
        a->machid = wmcHasText(e.machid) ? strdup(e.machid) : nullptr;
    } else if (wmcHasText(e.machid) && wmc_add_machine_in_preinstall_tab(e.machid, wmcPmRequestWorkinfo(p)) < 0) {
        _wmc_syslog(LOG_DEBUG, "%s: failed wmc_add_machine_in_preinstall_tab()", fn);
        return -1;
    }
    free(a->action->machid);
    // The model action gets the machine for every opcode. For an installation replayActionFini
    // reads it from here to take the machine out of the preinstall table again.
    a->action->machid = strdup(e.machid);
    free(a->zurActionId);
    a->zurActionId = wmcHasText(e.zurActionId) ? strdup(e.zurActionId) : nullptr;
    // Using an idle VM or a physical machine is done as soon as it is triggered, so no finish
    // record is needed for it. Other actions stay in progress until their finish record is
    // replayed.
    a->state = a->action->opcode == PROV_REQ_IDLEVM || a->action->opcode == PROV_REQ_USEPM ? PROV_REQ_DONE
                                                                                            : PROV_REQ_IN_PROGRESS;
    st->state = PROV_REQ_IN_PROGRESS;
    s->state = PROV_REQ_IN_PROGRESS;
    p->state = PROV_REQ_IN_PROGRESS;
    return 0;
}

// Settles the action alone. Step, sub-request and request keep their states; the request is closed
// by its own finish record in replayFini.
int replayActionFini(const wmc_eventrec_t* r) {
    const wmc_ev_action_fini_t& e = r->actionFini;
    ActionPath path;
    if (!findAction("_wmc_replay_action_fini", e.reqID, e.subreqID, e.stepID, e.actionID, path))
        return -1;
    actionInfo* a = path.a;
    a->state = e.failed ? PROV_REQ_FAILED : PROV_REQ_DONE;
    if (a->action->opcode == PROV_REQ_INSTALL_VM)
        wmc_remove_machine_from_preinstalltab(a->action->machid);
    return 0;
}

}  // namespace

// Carries the request numbering across a switch of the event file. Unlike validReqId it accepts 0.
// Text without leading digits and negative numbers are refused.
int wmc_replay_switchLog(wmc_eventrec_t* rec) {
    if (rec == nullptr || !wmcHasText(rec->switchLog.reqID))
        return -1;
    char* end = nullptr;
    long long id = strtoll(rec->switchLog.reqID, &end, 10);
    if (end == rec->switchLog.reqID || id < 0)
        return -1;
    set_the_most_recent_request_id(id);
    return 0;
}

int wmc_replay_hostControlLog(wmc_eventrec_t* rec) {
    static const char fn[] = "wmc_replay_hostControlLog";
    if (rec == nullptr || !wmcHasText(rec->hostCtrl.host))
        return -1;
    const char* host = rec->hostCtrl.host;
    // Judged before the opcode, so an old record counts as handled whatever it holds. With a
    // period of 600 seconds, a record 601 seconds old is skipped and one exactly 600 seconds old
    // still applies.
    if (kx_time() - static_cast<time_t>(rec->time) > _gparams.time_period_host_ineligible_by_threshold)
        return 0;
    int op = rec->hostCtrl.opCode;
    // 1 marks the host ineligible and 2 lifts the mark.
    if (op != 1 && op != 2) {
        _wmc_syslog(LOG_DEBUG, "%s: unknown opCode (%d)", fn, op);
        return -1;
    }
    // Taken before the lookup and held to the end of the function, so the host record cannot
    // change between being found and being marked.
    WmcMachLock lock;
    mcb* b = _wmc_getmcbbyid(host);
    if (b == nullptr)
        wmc_create_mcb_partially_byhname(host, 0, &b);
    if (b != nullptr && b->machine != nullptr) {
        if (op == 1) {
            b->machine->mflags |= INELIGIBLE_BY_THRESHOLD;
            // The record's time rather than the present, so a restart does not begin the period of
            // ineligibility anew.
            b->ineligibleSince = static_cast<time_t>(rec->time);
        } else if (wmc_unset_machine_ineligible(b, 1) < 0) {
            _wmc_syslog(LOG_ERR, "%s: failed wmc_unset_machine_ineligible(%s)", fn, host);
            return -1;
        }
        return 0;
    }
    _wmc_syslog(LOG_DEBUG + 2, "%s: failed _wmc_getmcbbyid(%s)", fn, host);
    // Reached when there is no machine to carry the flag. The change is handed to the resource
    // manager under the host name instead, with 1 for lifting the mark and 0 for setting it.
    if (wmc_resmgr_bury_machine_mflags(host, op == 2 ? 1 : 0, INELIGIBLE_BY_THRESHOLD) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_resmgr_bury_machine_mflags(%s)", fn, host);
        return -1;
    }
    return 0;
}

// The handlers' results are dropped on purpose of flow: a record that cannot be applied does not
// stop the ones after it. Unknown types are passed over too, and -1 is returned for a null record
// only.
int wmc_replay_event(wmc_eventrec_t* rec) {
    if (rec == nullptr)
        return -1;
    switch (rec->type) {
        case WMC_EVENT_PROVREQ_NEW:
            replayNew(rec);
            break;
        case WMC_EVENT_PROVREQ_FINI:
            replayFini(rec);
            break;
        case WMC_EVENT_PROVREQ_DEL:
            replayDel(rec);
            break;
        case WMC_EVENT_PROVREQ_CLEAN:
            replayClean(rec);
            break;
        case WMC_EVENT_SET_INSERT:
            replayInsertStep(rec);
            break;
        case WMC_EVENT_ACTION_NEW:
            replayActionNew(rec);
            break;
        case WMC_EVENT_ACTION_TRIGGER:
            replayTrigger(rec);
            break;
        case WMC_EVENT_ACTION_FINI:
            replayActionFini(rec);
            break;
        case WMC_EVENT_SWITCH_LOG:
            wmc_replay_switchLog(rec);
            break;
        case WMC_EVENT_HOSTCTRL:
            wmc_replay_hostControlLog(rec);
            break;
        default:
            break;
    }
    return 0;
}

// ---- After the replay ----------------------------------------------------------------

namespace {

// Of the requests of one job only the latest stays open.
void closeEarlierRequestsOfJobs(time_t now) {
    hTabIter hi;
    for (hEnt* e = h_firstEnt_(&wmcPm.workinfoTab, &hi); e != nullptr; e = h_nextEnt_(&hi)) {
        auto* ids = static_cast<link_t*>(e->hData);
        // The "QAL" entry is left out, so its requests do not close one another. A job with fewer
        // than two ids has nothing earlier to close.
        if (strcmp(e->keyname, "QAL") == 0 || ids == nullptr || ids->count < 2)
            continue;
        linkiter_t it;
        traverseInit(ids, &it);
        traverseLink(&it);  // the latest
        while (auto* id = static_cast<char*>(traverseLink(&it))) {
            hEnt* r = h_getEnt_(&wmcPm.requestTab, id);
            auto* p = r != nullptr ? static_cast<provInfo*>(r->hData) : nullptr;
            if (p == nullptr)
                continue;
            // With ids 9, 7 and 5 in the link, 9 is untouched. If 7 was done it is marked as
            // handed back and deleted; if 5 was still running it becomes failed. Both then count
            // as finished, so settleReplayedRequest does not register their machines.
            if (p->state == PROV_REQ_DONE)
                p->flags |= PROVINFO_HANDED_BACK | PROVINFO_DELETED;
            else
                p->state = PROV_REQ_FAILED;
            // An end time that came from the file is kept; the present is used only where none was
            // recorded.
            if (p->finished == 0)
                p->finished = now;
        }
    }
}

// A replayed request goes when it is incomplete, its job never received it,
// or it was deleted while running; a done one gets its targets again, a
// running one its machines.
void settleReplayedRequest(provInfo* p) {
    static const char fn[] = "wmc_post_replay";
    const char* workinfo = p->request != nullptr ? p->request->workinfo : nullptr;
    if (p->request == nullptr || !wmcHasText(p->reqID) || !wmcHasText(workinfo)) {
        dropRequest(p);
        return;
    }
    bool running = p->state == PROV_REQ_NEW || p->state == PROV_REQ_IN_PROGRESS;
    // The job is asked only about running requests outside "QAL", and only when a callback is set.
    // Just the answer 0 drops the request; any other answer keeps it.
    if (running && strcmp(workinfo, "QAL") != 0 && _gparams.is_reqId_received_by_job != nullptr &&
        _gparams.is_reqId_received_by_job(workinfo, atoi64_(p->reqID)) == 0) {
        _wmc_syslog(LOG_DEBUG, "%s: job <%s> did not receive the provision reqID <%s>", fn, workinfo, p->reqID);
        dropRequest(p);
        return;
    }
    if (wmcPmMarkLastSteps(p) == 0) {
        dropRequest(p);
        return;
    }
    if (p->state == PROV_REQ_DONE) {
        link_t* targets = nullptr;
        // A failure here is logged and the request stays, without a target list.
        if (wmc_construct_targetlist(p, &targets) < 0)
            _wmc_syslog(LOG_ERR, "%s: failed wmc_construct_targetlist(%s)", fn, p->reqID);
        else
            p->targets = targets;
    }
    bool deleted = (p->flags & PROVINFO_DELETED) != 0;
    bool finished = p->state == PROV_REQ_DONE || p->state == PROV_REQ_FAILED;
    if (!deleted && !finished) {
        // Only requests still running and not deleted claim their machines again. If that fails
        // the request cannot go on and is dropped.
        if (register_machines_in_provisioning(p, 1) < 0) {
            _wmc_syslog(LOG_DEBUG, "%s: failed register_machines_in_provisioning(%s)", fn, p->reqID);
            dropRequest(p);
            return;
        }
        p->flags |= PROVINFO_LOGGED;
    } else if (deleted && !finished) {
        _wmc_syslog(LOG_DEBUG, "%s: provision reqID <%s> was deleted; still in progress", fn, p->reqID);
        dropRequest(p);
    }
}

}  // namespace

int wmc_post_replay(void) {
    static const char fn[] = "wmc_post_replay";
    int lockRc = wmc_provmgr_lock();
    // The lock is released only if it was obtained; the two reasons for leaving share this branch.
    if (lockRc != 0 || !wmcPm.initialised) {
        if (lockRc == 0)
            wmc_provmgr_unlock();
        return -1;
    }
    // Must come before the loop below: it turns superseded running requests into failed ones, and
    // the loop would otherwise register their machines.
    closeEarlierRequestsOfJobs(kx_time());
    auto* end = reinterpret_cast<listEntry_t*>(wmcPm.requests);
    for (listEntry_t* le = wmcPm.requests->forw, *nextLe = nullptr; le != end; le = nextLe) {
        // Read before the request is settled, because settling may unregister it and its list
        // entry with it.
        nextLe = le->forw;
        settleReplayedRequest(reinterpret_cast<provInfo*>(le));
    }
    // The replay is over, so the borrowed pointers are no longer needed and must not survive into
    // normal running, where requests come and go.
    replay().models.clear();
    replay().inserted.clear();
    wmc_provmgr_unlock();
    // Recovery may have opened the stream already: the step only needs it
    // open for appending when it ends.
    if (wmc_event_close_file(1) < 0 || wmc_event_open_append(1) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_event_open_append()", fn);
        return -1;
    }
    return 0;
}

int wmc_init_event_with_recovery(void) {
    static const char fn[] = "wmc_init_event_with_recovery";
    wmc_event_close_file(1);
    // If the file cannot be opened for reading, the replay is skipped and start-up goes on with no
    // records, as on a first start.
    if (wmc_event_open_read(1) == 0) {
        int line = 0;
        for (;;) {
            wmc_eventrec_t* rec = wmc_get_event_record(&line);
            if (rec != nullptr) {
                wmc_replay_event(rec);
                continue;
            }
            // A null record alone does not mean the end: one that could not be read is passed
            // over, and the loop ends only at the end of the file.
            if (wmc_event_is_EOF())
                break;
        }
        wmc_event_close_file(1);
    }
    if (wmc_event_open_append(1) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_event_open_append()", fn);
        return -1;
    }
    if (wmc_post_replay() < 0) {
        wmc_event_close_file(1);
        _wmc_syslog(LOG_ERR, "%s: failed wmc_post_replay()", fn);
        return -1;
    }
    // A long file is cut down at start-up.
    wmc_event_switch_if_due();
    // Closed and opened again so that the stream writes to the file that is current after a
    // possible switch.
    wmc_event_close_file(1);
    if (wmc_event_open_append(1) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_event_open_append()", fn);
        return -1;
    }
    return 0;
}

namespace {

// The bytes of [start, start + limit) of the file (limit 0 or less: to its
// end) that end with the range's last newline: -1 when the file cannot be
// read, else the count (0 when no line of the range is whole). A line the
// range cuts short is logged once: its numbers may be cut, so it is not read.
long wholeLines(const char* fn, const char* path, long start, long limit) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return -1;
    }
    long end = static_cast<long>(st.st_size);
    if (limit > 0 && start + limit < end)
        end = start + limit;
    long whole = 0;
    char block[8192];
    for (long to = end; to > start && whole == 0;) {
        long from = to - static_cast<long>(sizeof block) > start ? to - static_cast<long>(sizeof block) : start;
        ssize_t got = pread(fd, block, static_cast<size_t>(to - from), from);
        // A short read counts as failure too, since the search would otherwise run over bytes of
        // the block that were never filled.
        if (got != to - from) {
            close(fd);
            return -1;
        }
        for (long i = got - 1; i >= 0; i--)
            if (block[i] == '\n') {
                // One past the newline, counted from start rather than from the beginning of the
                // file, as the caller needs a length.
                whole = from + i + 1 - start;
                break;
            }
        to = from;
    }
    close(fd);
    if (start + whole < end)
        _wmc_syslog(LOG_WARNING, "%s: the line ending at byte <%ld> of <%s> is incomplete; ignored", fn, end, path);
    return whole;
}

}  // namespace

// Replays one range of the event file without settling the requests, so wmc_post_replay has to
// follow. The event stream is closed here and not opened again; wmc_post_replay opens it for
// appending.
int wmc_replay_events(long startOffset, long byteLimit, int flag) {
    static const char fn[] = "wmc_replay_events";
    if (!wmcPm.initialised || !dok::eventLogInitialised())
        return -1;
    // From the file the pass answers -100 when it applied what it read, -1
    // when it failed and 0 when it did nothing.
    if (flag == 1 && wmc_update_inventory_ex(1) == 0)
        _wmc_syslog(LOG_DEBUG, "%s: failed wmc_update_inventory_ex", fn);
    const char* file = dok::eventLogFiles().eventFile;
    if (wmc_event_close_file(1) < 0) {
        _wmc_syslog(LOG_ERR, "%s: %s(%s) failed.", fn, "wmc_event_close_file", file);
        return -1;
    }
    if (startOffset < 0) {
        _wmc_syslog(LOG_ERR, "%s: Invalid input argument: start offset <%ld>", fn, startOffset);
        return -1;
    }
    // Cutting the range at its last newline keeps a half-written line from being read, where an id
    // 1234 could appear as 12.
    long bytes = wholeLines(fn, file, startOffset, byteLimit);
    lineFile* lf = bytes < 0 ? nullptr : _openfile_(file, "r", 0, startOffset, bytes);
    if (lf == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: %s(%s) failed.", fn, "_openfile_", file);
        return -1;
    }
    int line = 0;
    // A byte limit of 0 means no limit to the handle: an empty range reads
    // nothing.
    while (bytes > 0) {
        wmc_eventrec_t* rec = nullptr;
        // 2 ends the range, a negative value marks a record that could not be read and is passed
        // over, and anything else delivers a record that this loop must free.
        int rc = _wmc_get_event_record_by_handler(lf, &line, &rec);
        if (rc == 2)
            break;
        if (rc < 0)
            continue;
        if (wmc_replay_event(rec) < 0)
            _wmc_syslog(LOG_ERR, "%s: failed wmc_replay_event file <%s> at line <%d>", fn, file, line);
        dok::freeEventRecord(rec);
    }
    _wmc_syslog(LOG_DEBUG, "%s: Replaying events finished, %d lines replayed", fn, line);
    _closefile_(lf);
    return 0;
}

int wmc_replay_log(int flag) {
    if (!wmcPm.initialised)
        return -1;
    if (flag == 1)
        wmc_update_inventory_ex(1);
    // In this mode the event file is neither replayed nor opened for appending, and the call still
    // succeeds.
    if ((_gparams.mode & WMC_MODE_REDUCED_INVENTORY) != 0)
        return 0;
    return wmc_init_event_with_recovery();
}

// Forgets the replay's borrowed pointers without touching the requests or steps they refer to.
void wmcPmResetReplay(void) {
    replay().models.clear();
    replay().inserted.clear();
}
