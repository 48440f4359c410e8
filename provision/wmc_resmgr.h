// The resource manager: the provisioning module's inventory of machines,
// templates and resource groups, rebuilt by one inventory pass from a batch
// the library gave (queued by the library thread or fetched in the pass);
// the machines' transition and provisioning marks, their workinfo and the
// backlog of marks for machines not (yet) in the inventory; dynamic VM names
// and the look-ups the rest of the module uses.
#pragma once

#include <ctime>

#include "base/containers/hash_table.h"
#include "base/containers/link.h"
#include "platform/zur/zur.h"
#include "provision/wmc_records.h"
#include "provision/wmc_request.h"

// ---- Records --------------------------------------------------------------

// One library batch, handed over as a whole: by the query, the queue, the
// retrieval and the replay of the inventory file. Arrays and records are
// the holder's until released with wmc_free_inventory_batch.
struct wmc_inventory_batch_t {
    int vmCount;
    zurMachine_t** vms;
    int hvCount;
    zurMachine_t** hvs;
    int pmCount;
    zurMachine_t** pms;
    int templateCount;
    zurTemplate_t** templates;
};
// Releases every record and array and zeroes the batch.
void wmc_free_inventory_batch(wmc_inventory_batch_t* batch);

// One queued piece of a batch.
enum { WMC_INV_NONE = 0, WMC_INV_MACHINES = 1, WMC_INV_TEMPLATES = 2 };
enum { WMC_INV_DATA = 1, WMC_INV_FAILED = 2 };
struct wmc_inventory_t {
    int kind;
    int status;
    int count;
    void** records;  // zurMachine_t* or zurTemplate_t*
};

// Counters every clean-up recomputes.
struct wmc_summary_t {
    int numHosts;
    int numHostsOn;
    int numCpus;
    int numCpusOn;
    int numHvs;
    int numHvsOn;
    int numVms;
    int numVmsWithWorkinfo;
    int numVmsOn;
};

// A resource group.
enum { WMC_RG_PM = 0x1, WMC_RG_CREATE_VM = 0x2 };
struct wmc_resgroup_t {
    char* name;
    char* hvtemplate;
    int attrib;
    int type;
    link_t* templates;  // wmc_template_t*, references
    link_t* vms;        // wmc_machine_t*, references
    link_t* hosts;      // wmc_machine_t*, references
};
struct rgcb {
    wmc_resgroup_t* rg;
    hTab vmTab;    // machine id -> mcb
    hTab hostTab;  // machine id -> mcb
};

// A machine's marks kept while it is not in the machine table.
struct wmc_backlog_t {
    time_t attached;
    link_t* workinfoList;
    int pstate;
    int mflags;
    time_t latestWorkinfoFinished;
};

// What the pass reaches in parts of the module built on top of it: the
// library log-on, the inventory file and its replay, and the provisioning
// manager's answers. Any entry may be absent: log-on then uses the library
// directly with the settings' connect string, a replay fails, writing and
// deleting the file do nothing, no machine counts as held by another job's
// install and suspended VMs are left as they are.
struct wmc_resmgr_hooks_t {
    int (*logon)(void);   // 0 and logged on, or -1
    int (*logoff)(void);
    int (*replay_inventory)(wmc_inventory_batch_t* out);  // 0 or -1
    int (*write_inventory)(void);                          // 0 or -1
    int (*cleanup_inventory_file)(void);
    int (*machine_used_by_otherjob)(const char* mname);    // 1 when held
    int (*shutdown_vms_forcefully)(link_t* machines);      // 0 or -1
};
void wmc_set_resmgr_hooks(const wmc_resmgr_hooks_t* hooks);

// ---- Tables, queue and pass ----------------------------------------------

int _wmc_resmgr_init(void);
int _wmc_resmgr_fini(void);
int wmc_init_resmgr_parameters(void);
int wmc_resmgr_is_initialised(void);
// The machine-table lock (recursive); 0 or -1.
int _wmc_lock_machtab(void);
int _wmc_unlock_machtab(void);

// The daemon's timing level and clock ticks: from level 2 with ticks the
// library calls of the query log their times.
void wmc_set_query_timing(int timinglevel, int clockticks);
int wmc_query_inventory(wmc_inventory_batch_t* out);
int wmc_create_inventory(int kind, int status, int count, void** records, wmc_inventory_t** out);
int wmc_enqueue_inventory(void);
// 0 a batch, 1 nothing queued yet, -1 a failed batch.
int wmc_retrieve_inventory(wmc_inventory_batch_t* out);
// Queues a batch the caller built as the library thread would (the batch
// is taken over); status 2 queues a failed retrieval. 0 or -1.
int wmc_enqueue_inventory_batch(wmc_inventory_batch_t* batch, int status);
// Number of entries queued.
int wmc_inventory_queue_length(void);

int wmc_update_inventory_ex(int fromFile);
int wmc_update_inventory(int force);
int wmc_update_inventory_first_time(void);
int wmc_resmgr_is_QEP_available(void);
time_t wmc_get_initialTimeInventoryRetrieved(void);
int wmc_get_current_summary(wmc_summary_t* out);

// ---- Templates --------------------------------------------------------------

int _wmc_resmgr_update_templates(int count, zurTemplate_t** records);
int _wmc_resmgr_addtmpl(tcb* b);
int _wmc_add_QEPtemplate_by_name(tcb* b);
int wmc_add_template_by_name(wmc_template_t* t);
tcb* _wmc_resmgr_get_tcb(const char* tid);
link_t* _wmc_get_QEPtemplates_by_name(const char* tname);
link_t* wmc_get_templatelink_by_name(const char* name);
wmc_template_t* wmc_get_1stTemplate_by_name(const char* name);
const char* wmc_get_templateID_by_name(const char* name, const char* group);
int wmc_tmpl_has_mtype_by_name(const char* name, int mtype);
int wmc_reset_alltemplate_res_attributes(void);

// ---- Machines ---------------------------------------------------------------

int _wmc_resmgr_addmach(mcb* b, int isNew);
void _wmc_resmgr_rmmach(mcb* b);
void _wmc_resmgr_rmmach_byid(const char* machid);
mcb* _wmc_getmcbbyid(const char* machid);
wmc_machine_t* wmc_getmachinebyid(const char* machid);
mcb* wmc_getmcb_byhname(const char* host);
wmc_machine_t* wmc_getmachine_byhname(const char* host);
wmc_machine_t* wmc_get_machine_by_id_ex(const char* id, int mtype, int report);
wmc_machine_t* wmc_get_machine_by_id(const char* id, int mtype);
char* wmc_get_hname_by_machineid(const char* id);
char* wmc_get_ZUR_machineId(const char* host);
link_t* wmc_getallmachines(void);
link_t* wmc_getallvms(void);
link_t* wmc_getallhosts(void);
link_t* wmc_getalltmpl(void);

// ---- Dynamic VM names -----------------------------------------------------

const char* wmc_gen_dyn_vm_name(void);
int wmc_is_vm_created_by_dyn(const char* name, int firstPrefixOnly, long* number);
long wmc_get_dyn_vm_counter(void);
void wmc_set_dyn_vm_counter(long value);

// ---- Resource groups ------------------------------------------------------

wmc_resgroup_t* _wmc_create_resgroup(const char* name, int type, int attrib);
void _wmc_free_resgroup(wmc_resgroup_t* rg);
rgcb* _wmc_create_rgcb(const char* name, int type, int attrib);
void _wmc_free_rgcb(rgcb* b);
int _wmc_resgroup_add_type(wmc_resgroup_t* rg, int type);
int _wmc_resgroup_add_machine(rgcb* g, mcb* b);
int _wmc_resgroup_add_template(rgcb* g, wmc_template_t* t);
void wmc_print_resgroup(int level, const wmc_resgroup_t* rg);

rgcb* wmc_add_resourceGroup(const char* name, int type, int attrib);
int _wmc_resmgr_add_rg(rgcb* g);
rgcb* _wmc_resmgr_get_rg(const char* name);
void _wmc_resmgr_rm_rg(const char* name);
link_t* wmc_getallrg(void);
int wmc_can_rg_create_vm(const char* name);
char* wmc_get_hv_resgroup(const char* host);
int wmc_check_resgroup_can_createvm_by_host(const char* host);
int wmc_can_uninstall_vm_on_hypervisor(const char* vmid, const char* hypervisor);
wmc_template_t* wmc_pick_1st_template_by_name_and_resource_group(const char* name, const char* group);
const char* wmc_pick_hypervisorNameByMachineExcept(const wmc_machine_t* m);

// ---- Application and clean-up ---------------------------------------------

int _wmc_resmgr_update_hvs(int count, zurMachine_t** records);
long _wmc_resmgr_update_vms(int count, zurMachine_t** records);
void _wmc_resmgr_update_pms(int count, zurMachine_t** records);
void _wmc_resmgr_clean(int fromFile);

// ---- Transitions, provisioning state, workinfo, backlogs -----------------

int wmc_set_machine_in_transition(wmc_machine_t* m, const wmc_prov_action_t* action);
int wmc_set_machine_in_transition_by_machid(const char* id, const wmc_prov_action_t* action, int missingOk);
int wmc_set_machine_pstate(const char* id, const char* workinfo, const wmc_prov_action_t* action, int pstate,
                           int flags);
int wmc_unset_machine_pstate(const char* id, int clearBits, const char* workinfo, int flags);
int wmc_setworkinfo(const char* id, int mtype, const char* workinfo, int createPartial);
int wmc_unsetworkinfo(const char* id, int mtype, const char* workinfo, int createPartial, time_t finished);
int wmc_setworkinfo_ex(wmc_machine_t* m, const char* id, int mtype, const char* workinfo, int remove, int pstate,
                       int createPartial, time_t finished);
int wmc_addWorkinfoTo(link_t** list, const char* workinfo);
int wmc_removeWorkinfoFrom(link_t** list, const char* workinfo);
const char* wmc_get_firstWorkinfoByMachine(const wmc_machine_t* m);
link_t* get_workinfo_by_hostname(const char* host);
int wmc_bury_backlog(const char* id, int wiOp, const char* workinfo, int pstateOp, int pstate, int mflagsOp,
                     int mflags, int finishedOp, time_t finished);
int wmc_resmgr_bury_machine_pstate(const char* id, const char* workinfo, int finished, int pstate,
                                   time_t finishedTime);
int wmc_resmgr_bury_machine_mflags(const char* id, int clear, int bits);
int wmc_has_backlog_by_machid(const char* id);
wmc_backlog_t* wmc_get_backlog(const char* id);
int wmc_cleanup_backlog(void);
void wmc_dump_backlogs(void);
// Applies and drops the backlog entries of a machine entered as new.
void _wmc_restore_backlog(mcb* b);
int wmc_add_partial_machine(const char* id, int mtype);
int wmc_create_mcb_partially_byhname(const char* host, int mtype, mcb** out);
int wmc_set_host_closed(const char* host);
int wmc_unset_host_closed(const char* host);
int wmc_resmgr_set_machine_closed_by_hname(const char* host, int closed);
int wmc_need_restart_by_hname(const char* host);
int wmc_unset_need_restart_by_hname(const char* host);

// ---- Time rules the pass applies ------------------------------------------

int wmc_resmgr_is_machine_in_grace_period(const wmc_machine_t* m);
void wmc_update_host_TTL(void);
// The minimum TTL in seconds (VY_MACHINE_MIN_TTL is in minutes), -1 for
// infinite, as the settings last read give it.
long wmc_get_host_TTL(void);
// The maximum life time of a VM in minutes (VY_MACHINE_MAX_LIFETIME), -1
// for infinite.
int wmc_get_global_max_life_time(void);
int wmc_unset_machine_ineligible(mcb* b, int replaying);

// ---- Answers of the provisioning manager ----------------------------------
// The manager's answers the pass asks for (1 when another job's install
// holds the machine, through the hooks; 1 when a request holds it; both 0
// while the manager is not running); the library call shuts one VM down.

int wmc_resmgr_machine_used_by_otherjob(const char* mname);
int wmc_resmgr_shutdown_vms_forcefully(link_t* machines);
// The manager's own answers, which its module installs as the hooks.
int wmc_is_machine_used_by_otherjob(const char* mname);
int wmc_isMachineInProvisioning(const char* machid);
int wmc_shutdown_vm_forcefully(const wmc_machine_t* m);
int wmc_shutdown_vms_forcefully(link_t* machines);

// ---- Inventory snapshot ------------------------------------------------------
// The machine and template tables written back as the inventory file.

int wmc_resmgr_log_inventoryLog(void);
int wmc_fillMachineByMcb(const mcb* b, zurMachine_t** out);
int wmc_fillTemplateByTcb(const wmc_template_t* t, zurTemplate_t** out);

// ---- Prints -----------------------------------------------------------------

void wmc_dump_inventory(void);
void _wmc_resmgr_print_rgtab(int level);
void _wmc_resmgr_print_machtab(int level);
void _wmc_resmgr_print_tmpltab(int level);
