// The provisioning manager: the requests the module accepted, their machines
// and their library actions, from acceptance to clean-up.
#pragma once

#include <cstdint>
#include <ctime>

#include "base/containers/hash_table.h"
#include "base/containers/link.h"
#include "base/containers/obs_list.h"
#include "provision/wmc_records.h"
#include "provision/wmc_request.h"

// Finished requests kept before the oldest are cleaned out; the event log's
// switching reads it too.
extern int wmc_provisioning_max_requests_finished;
extern int wmc_provisioning_timeout_in_sec;
extern int wmc_provisioning_clean_period_in_sec;
// Nonzero while library actions are outstanding (under its own lock).
extern int hasOutstandingProvActions;

// ---- Records ----------------------------------------------------------------

// Request flags.
enum {
    PROVINFO_NO_CALLBACK = 0x1,
    PROVINFO_HANDED_BACK = 0x2,
    PROVINFO_DELETED = 0x4,
    PROVINFO_OTHER_OPCODES = 0x8,
    PROVINFO_TARGET_OPCODES = 0x10,
    PROVINFO_VM_ACTIONS = 0x20,
    PROVINFO_LOGGED = 0x40,
};

// Action flags.
enum {
    ACTINFO_LAST_STEP = 0x1,
    ACTINFO_ZUR_COMPLETE = 0x2,
    ACTINFO_PREPARED = 0x4,
    ACTINFO_INSERTED = 0x8,
    ACTINFO_IN_GRACE = 0x10,
    ACTINFO_RETRY = 0x20,
    ACTINFO_BACKLOG = 0x40,
    ACTINFO_QUEUED = 0x80,
};

struct provInfo {
    listEntry_t links;
    char* reqID;
    int state;
    wmc_prov_request_t* request;
    link_t* subrequests;  // of subProvInfo, in number order
    link_t* targets;      // of actionInfo (references); null before completion
    int errCode;
    char* errMessage;
    time_t requested;
    time_t finished;
    uint32_t flags;
    hTab targetHosts;  // keys only
    hTab machines;     // machine id -> provMachineEntry
};

struct subProvInfo {
    int number;
    list_t* steps;  // of stepInfo, in execution order
    int state;
};

struct stepInfo {
    listEntry_t links;
    int number;
    link_t* actions;  // of actionInfo, in number order
    int state;
    time_t lastCheck;
    time_t lastDone;
};

struct actionInfo {
    int number;
    wmc_prov_action_t* action;  // the request's, or this record's when inserted
    char* machid;
    char* zurActionId;
    int state;
    char* hostMachid;
    char* hostName;
    uint32_t flags;
    time_t lastChange;
};

// Machine-entry flags.
enum {
    PME_SAVED_OR_RESTORED = 0x1,
    PME_SWITCHED_TO_HV = 0x2,
    PME_WITH_WORKINFO = 0x4,
    PME_UNREGISTERED = 0x8,
};
struct provMachineEntry {
    int subreq;
    int step;
    int expectedState;
    int flags;
};

// ---- Life cycle, parameters, identifiers --------------------------------------

// Starts the manager (finishing a running one first): 0, or -1.
int wmc_provmgr_init(void);
// Finishes it: 0; -1 when it was not running.
int wmc_provmgr_fini(void);
int wmc_provmgr_is_initialised(void);
// Sets the manager's parameters from the settings block; returns the
// lost-action window in seconds.
int wmc_init_provision_parameters(void);
int wmc_provmgr_update_interval(void);
int wmc_provmgr_lost_action_window(void);
int wmc_provmgr_unexpected_state_window(void);
int wmc_provmgr_bulk_query(void);
int wmc_provmgr_asynchronous(void);

// The manager's request lock (recursive); 0 or -1.
int wmc_provmgr_lock(void);
int wmc_provmgr_unlock(void);

int wmc_init_request_id(int64_t id);
void set_the_most_recent_request_id(int64_t id);
int64_t get_the_most_recent_request_id(void);

// ---- Records and tables -------------------------------------------------------

provInfo* create_provInfo(const char* reqID);
subProvInfo* create_subProvInfo(int number);
stepInfo* create_stepInfo(int number);
void wmc_freeup_provInfo(provInfo* p);
void wmc_freeup_subProvInfo(subProvInfo* s);

int register_provision_request(wmc_prov_request_t* request, char** reqID);
int wmc_register_provReq(wmc_prov_request_t* request, const char* reqID, provInfo** out);
int wmc_register_subrequest(provInfo* p, wmc_prov_subrequest_t* sub, int number, int validate, subProvInfo** out,
                            int replay);
int wmc_register_step(provInfo* p, subProvInfo* s, wmc_prov_step_t* step, int number, int validate, stepInfo** out,
                      int replay);
int wmc_register_action(provInfo* p, subProvInfo* s, stepInfo* st, wmc_prov_action_t* action, int number,
                        actionInfo** out, int replay);
int wmc_accept_a_prov_request(provInfo* p);
provInfo* wmc_get_provInfo_by_id(const char* reqID, hEnt** ent);
int wmc_unregister_provReq(provInfo* p);
// The accepted requests in acceptance order (the manager's list).
list_t* wmc_provmgr_requests(void);
// The request ids attached to a workinfo (not a copy), or null.
link_t* wmc_provmgr_reqIds_of_workinfo(const char* workinfo);
int wmc_attach_reqId_to_workinfo(const char* reqID, const char* workinfo);

// Picks and registers a machine for an action info without one: 0, -1, or
// -2 when the action's hypervisor is excluded.
int wmc_find_machine_for_action(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a);

void wmc_dump_provInfo(provInfo* p);
void wmc_dump_subProvInfo(const char* path, subProvInfo* s);
void wmc_dump_stepInfo(const char* path, stepInfo* s);
void wmc_dump_actionInfo(const char* path, actionInfo* a);

// ---- Machines of a request --------------------------------------------------------

int wmc_register_machine_by_action(provInfo* p, const char* machid, int check, int subreq, int step,
                                   const wmc_prov_action_t* action, int replay, int* isNew);
int wmc_provmgr_set_machine_provisioning_state(provInfo* p, const char* machid, const wmc_prov_action_t* action,
                                               int isNew, int* entryFlags);
int wmc_provmgr_unregister_machine_attached(const char* machid, provMachineEntry* e, int step,
                                            const char* workinfo, int flags);
int wmc_provmgr_unregister_machines(provInfo* p, int flags);
int wmc_provmgr_unregister_aMachine(provInfo* p, const char* machid, int step, int flags);
int register_machines_in_provisioning(provInfo* p, int replay);

// ---- Validation ------------------------------------------------------------------

int wmc_validate_provReq(const wmc_prov_request_t* request);
int wmc_validate_subrequest(wmc_prov_subrequest_t* sub);
int wmc_validate_action(const wmc_prov_action_t* action);
// The test bits, template, CPUs and memory an opcode tests a named machine
// with (template null, CPUs and memory -1 when not tested).
struct wmc_machine_test_t {
    int bits;
    const char* template_;
    int vcpus;
    long memory;
};
wmc_machine_test_t wmc_machine_test_by_action(const wmc_prov_action_t* action);
int wmc_validate_machine_by_action(const char* machid, const wmc_prov_action_t* action);
// The test bits of the state a finished action leaves its machine in.
int wmc_state_test_bits_by_opcode(int opcode);
int wmc_check_machine_state_by_action(int opcode, int mtype, const char* machid, const char* template_);

// ---- Machine selection --------------------------------------------------------------

int wmc_isMachineValid(const char* machid, int mtype, int flags, const char* templates, int vcpus, long memory);
int _wmc_is_template_any(const char* name);
int _wmc_is_template_in_list(const char* machineTemplate, const char* list);
int wmc_is_affordable_vm_on_hv(const char* hvid, const wmc_machine_t* vm);
char* wmc_pick_a_machine_by_action(const wmc_prov_action_t* action);
char* wmc_pick_a_machine_by_rg(const char* group, const wmc_prov_action_t* action);
char* wmc_pick_a_machine_on_hv_by_action(const wmc_prov_action_t* action);
char* wmc_pick_a_machine_from_mlist_by_action(link_t* machines, const wmc_prov_action_t* action);
link_t* wmc_get_vmlist_on_hv(const char* hvname);
char* wmc_get_an_idle_vm_on_hv(const char* template_, int vcpus, long memory, const char* hvname);

// ---- Library calls ------------------------------------------------------------------

// One library call.
struct wmc_rv_prov_req_t {
    int opcode;
    char* machid;
    int mtype;
    char* host;
    char* tid;
    char* ppsName;
    char* ppsArgs;
    int vcpus;
    int memory;
    int flags;
    int migLimit2;
    int migLimit1;
    char* chkpntfilename;
};
// Call-result flags.
enum { WMC_CALL_MADE = 0x1, WMC_CALL_FAILED = 0x10 };

// The key of an action's call: "<reqID>.<sub>.<step>.<action>", in one
// buffer the next key overwrites.
const char* wmc_rv_prov_req_key(const char* reqID, int sub, int step, int action);

int wmc_do_rv_prov_req(const wmc_rv_prov_req_t* req, zurAction_t** out);
int wmc_enqueue_rv_prov_req(const char* key, const wmc_rv_prov_req_t* req, zurAction_t** out);
int wmc_dequeue_rv_prov_reqResult(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a);
int wmc_dequeue_rv_prov_reqResult_ex(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a, int discard);
int wmc_remove_rv_prov_reqs_of_request(provInfo* p);
int wmc_discard_rv_prov_reqResults_of_request(provInfo* p);
int wmc_check_action_by_id(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a, zurAction_t** out);
int wmc_query_zurActions(void);
int set_action_state_by_ZUR_action(provInfo* p, actionInfo* a, const zurAction_t* za);
int wmc_provmgr_handle_failure_on_host_by_actionInfo(actionInfo* a, int flag);
int wmc_provInfo_has_outstanding_actions(provInfo* p);
int wmc_provmgr_has_outstanding_actions(void);
// Number of calls queued for the library thread.
int wmc_provmgr_queued_calls(void);

// The library thread's side, in the order its loop calls them.
int wmc_trigger_prov_requests(void);
int wmc_provmgr_has_outstanding_requests(void);
int wmc_enqueue_rv_prov_actions(void);

// ---- Starting requests --------------------------------------------------------------

int do_provision_request_by_id(const char* reqID);
int do_provision_request(provInfo* p);
int do_subProvision_request(provInfo* p, subProvInfo* s);
int do_provision_step(provInfo* p, subProvInfo* s, stepInfo* st, stepInfo** inserted);
void make_stepId_in_order(provInfo* p, subProvInfo* s, stepInfo* from, int replay);
int wmc_insert_actionInStep(provInfo* p, subProvInfo* s, int stepNumber, const wmc_prov_action_t* action, int number,
                            stepInfo** step);
int do_provision_action(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a);
wmc_template_t* wmc_pick_template_by_actionInfo(actionInfo* a);
const char* _get_first_template(const char* list);
int wmc_is_action_in_grace_period(actionInfo* a);
// Remembers the workinfo a VM being installed will carry: 0 or -1.
int wmc_add_machine_in_preinstall_tab(const char* name, const char* workinfo);
void wmc_remove_machine_from_preinstalltab(const char* name);

// ---- Following requests -------------------------------------------------------------

// One post-action handed to the host program, which owns it.
struct wmc_postaction_data_t {
    char* hostName;
    int opcode;
    int status;      // 1 done, 2 failed, 0 other
    char* workinfo;  // null without one
};
void wmc_freeup_postaction_data(wmc_postaction_data_t* d);
int wmc_construct_post_action_data(provInfo* p, actionInfo* a, wmc_postaction_data_t** out);
int wmc_do_post_action(provInfo* p, actionInfo* a);
int wmc_do_post_actions(provInfo* p, link_t* actions);

// 0 (finished or still running) or -1 (failed by this check).
int check_provision_request(provInfo* p);
// Ends a request that has just finished (done or failed): its finished time,
// its machines let go (a failed one's lose the workinfo unless the job may
// come back to them) and its finish record, whose failure fn logs.
void wmc_finish_prov_request(provInfo* p, time_t now, const char* fn);
int check_provision_request_by_id(const char* reqID);
int check_subProvision_request(provInfo* p, subProvInfo* s);
int check_provision_step(provInfo* p, subProvInfo* s, stepInfo* st, stepInfo* next);
int check_provision_action(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a);
// The done actions of every sub-request's last step (not owned).
int wmc_construct_targetlist(provInfo* p, link_t** out);

// A live migration: 0; -1 when the request is none; -2 when the check
// (destination and result given) refuses it.
int wmc_is_migrating_request(const char* dest, wmc_prov_result_t* result, provInfo* p, int check);
// 1 when some sub-request's last action has the opcode.
int wmc_is_expected_request(provInfo* p, int opcode);

// ---- Entry point, periodic pass, results ------------------------------------------------

// Hands a request in (taking it over in every case) and gives its first
// result: 0, or -1.
int wmc_provision(wmc_prov_request_t* request, wmc_prov_result_t** out);
// The periodic pass over every request: 0, or -1 (lock, not initialised).
int wmc_check_provision_requests(void);
int wmc_get_provresult(const char* reqID, wmc_prov_result_t** out);
// 0, 2 (retry at the next pass) or -1.
int construct_result_by_provInfo(provInfo* p, wmc_prov_result_t** out);
int wmc_construct_targetHostnames(provInfo* p, int* count, char*** names);
int try_callback(provInfo* p);
int wmc_delete_prov_request_ex(const char* reqID, int flags, int byRequester);
int wmc_delete_prov_request(const char* reqID, int flags);
int wmc_clean_prov_request(provInfo* p);
int wmc_detach_reqId_from_workinfo(const char* reqID, const char* workinfo);
link_t* wmc_get_prov_reqId_by_workinfo(const char* workinfo, hEnt** ent);
int wmc_provmgr_has_active_provreq_by_workinfo(const char* workinfo);

// ---- Start-up from the event file ---------------------------------------------------

// Rebuilds the inventory from its file first when flag is 1, then replays
// the event file and leaves it open for appending: 0 or -1.
int wmc_replay_log(int flag);
int wmc_init_event_with_recovery(void);
// Replays the records of the event file's bytes from startOffset, at most
// byteLimit of them (0 or less: to the end), rebuilding the inventory from
// its file first when flag is 1. A last line the range cuts short is not
// read. The event stream is closed and stays closed: 0 or -1.
int wmc_replay_events(long startOffset, long byteLimit, int flag);
// Replays one record by its type: 0, or -1 for none.
int wmc_replay_event(struct wmc_eventrec_t* rec);
int wmc_replay_switchLog(struct wmc_eventrec_t* rec);
int wmc_replay_hostControlLog(struct wmc_eventrec_t* rec);
// The manager's reconciliation of the replayed requests: 0 or -1.
int wmc_post_replay(void);

// ---- House keeping ------------------------------------------------------------------

// A failure counted against a hypervisor or physical machine; from the
// threshold on it is ineligible from the time given. 0, or -1 (a VM, none).
int wmc_handle_failure_on_host(struct mcb* b, time_t when);
int wmc_handle_failure_on_host_by_hname(const char* host, time_t when);
int wmc_set_machine_ineligible(struct mcb* b, time_t since, int replaying);
int wmc_handle_machine_ineligible_by_hname(const char* host, time_t when, int set);
// A hypervisor or physical machine, by host name, left out of provisioning
// from the time given (0: now) until it is made eligible again or the
// ineligible period has run out; and made eligible again. Both write their
// host-control record. 0, or -1 (no such machine, a VM).
int wmc_set_machine_ineligible_to_provision_by_hname(const char* host, time_t since);
int wmc_unset_machine_ineligible_to_provision_by_hname(const char* host);
// 1 when ineligible (a VM answers for its hypervisor; no machine counts as
// ineligible), else 0.
int wmc_resmgr_is_machine_ineligible(const wmc_machine_t* m);
int wmc_resmgr_is_machine_ineligible_by_name(const char* id);
wmc_prov_request_t* _wmc_gen_req_forcepoweroff_vm(const wmc_machine_t* m);
wmc_prov_request_t* _wmc_gen_req_uninstall_vm(const wmc_machine_t* m);
void _wmc_reach_max_life_time_vm(const wmc_machine_t* m);
// VMs past their life time powered off, then uninstalled.
void wmc_machine_maxlifetime_check(void);
// Dynamic VMs off for the uninstall period uninstalled: 0, or -1.
int wmc_garbage_collection(void);

// ---- Queries ------------------------------------------------------------------------

// One action of an active request.
struct wmc_action_entry_t {
    int subreq;
    int step;
    int action;
    char* zurActionId;
    int opcode;
    char* machid;
    char* host;  // null unless the action names one
    int state;
    char* template_;
};
// One active request as a query returns it; every string is the record's.
struct wmc_active_provision_t {
    char* reqID;
    char* workinfo;
    char* who;
    link_t* hosts;  // target host names
    time_t requested;
    time_t finished;
    int state;
    int numActions;
    wmc_action_entry_t* actions;
};
// Neither key: every request; one key: its requests; both: -1. 0, -1 or -2
// (nothing found); the array and its records are the caller's.
int wmc_query_active_prov_requests(const char* reqID, const char* workinfo, int* count,
                                   wmc_active_provision_t*** out);
int wmc_query_active_prov_reqeusts_by_id(const char* reqID, int* count, wmc_active_provision_t*** out);
int wmc_query_active_prov_reqeusts_by_workinfo(const char* workinfo, int* count, wmc_active_provision_t*** out);
int wmc_construct_active_provision_by_info(provInfo* p, wmc_active_provision_t** out);
void wmc_freeup_active_provision(wmc_active_provision_t* r);
void wmc_freeup_action_entry(wmc_action_entry_t* e);
void wmc_dump_active_provision(const wmc_active_provision_t* r);
void wmc_dump_action_entry(const wmc_action_entry_t* e, int level, const char* name);
// The reqID links (not copies) of the workinfo, or of the stored workinfos
// that end in it in their low 20 bits; null when none.
link_t* wmc_get_prov_reqIds_by_workinfo(const char* workinfo, int* count);
wmc_prov_request_t* wmc_get_prov_req(const char* reqID);
int wmc_is_active_provReq(const char* reqID);

