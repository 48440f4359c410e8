// The provisioning module's template and machine records and their control
// blocks: built from the library's records, joined with the configured VY
// templates, carried from one inventory pass to the next, linked VM to
// hypervisor, and printed.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "base/containers/link.h"
#include "base/containers/obs_list.h"
#include "platform/zur/zur.h"
#include "provision/wmc_conf.h"

// Template attribute bits.
enum {
    WMC_TATTR_VM = 0x1,
    WMC_TATTR_PM = 0x2,
    WMC_TATTR_RESGROUP = 0x4,
    WMC_TATTR_HOSTLIST = 0x8,
};

struct wmc_template_t {
    char* name;  // VY template name; null for a library template not yet joined
    uint32_t tattrib;
    char* tname;
    char* tid;
    char* resgroup;
    link_t* hosts;  // heap host names (nhost is hosts->count)
    int kind;
    int hypertype;
    char* ppsName;
    char* ppsArgs;
    char* description;
    int nres;
    wmc_provisionableRes_t** res;  // the array is the record's, the entries the configuration's
};

struct tcb {
    wmc_template_t* tmpl;
};

// Machine type bits.
enum {
    WMC_MTYPE_HV = 0x1,
    WMC_MTYPE_PM = 0x2,
    WMC_MTYPE_VM = 0x4,
    WMC_MTYPE_HV_AS_PM = 0x8,
};

// Module machine states.
enum {
    WMC_MSTATE_UNKNOWN = 0,
    WMC_MSTATE_ON = 1,
    WMC_MSTATE_OFF = 2,
    WMC_MSTATE_SUSPENDING = 3,
    WMC_MSTATE_SUSPEND = 4,
    WMC_MSTATE_STARTING = 5,
    WMC_MSTATE_SHUTTING_DOWN = 6,
    WMC_MSTATE_INSTALLING = 7,
    WMC_MSTATE_MIGRATING = 8,
    WMC_MSTATE_PAUSED = 9,
    WMC_MSTATE_REBOOTING = 10,
    WMC_MSTATE_MAINTENANCE = 19,
    WMC_MSTATE_PROVISIONING = 18,
    WMC_MSTATE_CHECKPOINTING = 20,
    WMC_MSTATE_RESTARTING = 21,
};

// Provisioning state bits (pstate).
enum {
    WMC_PSTATE_IN_PROVISION = 0x1,
    WMC_PSTATE_SWITCHING = 0x2,
    WMC_PSTATE_IN_GRACE = 0x4,
    WMC_PSTATE_TRANSITION = 0x8,
    WMC_PSTATE_KEEP_STATE = 0x10,
};

// Machine flags (mflags).
enum {
    TTL_EXPIRED = 0x1,
    MAX_LIFETIME_REACHED = 0x2,
    HCLOSED_BY_ADMIN = 0x4,
    INELIGIBLE_BY_THRESHOLD = 0x8,
    NEED_RESTART = 0x10,
    USED_BY_OTHER_JOB = 0x20,
};

// Control-block flags.
enum {
    WMC_MCB_STALE = 0x1,
    WMC_MCB_EXCLUDED = 0x2,
    WMC_MCB_HV_AND_PM = 0x4,
    WMC_MCB_LOST = 0x8,
    WMC_MCB_PARTIAL = 0x10,
};

struct wmc_machine_t {
    char* machid;
    char* mname;
    uint32_t type;
    uint32_t sup_type;
    int prevState;
    int state;
    int qepState;
    uint32_t pstate;
    char* hname;
    char* resgroup;
    char* templatename;
    int64_t maxmem;
    int ncpus;
    int64_t mem;
    link_t* rgList;
    link_t* workinfoList;
    char* hvid;
    char* hypertype;
    char* hyperid;
    char* destHyperid;
    char* pmid;
    int64_t lastPowerOn;
    int64_t lastPowerOff;
    int64_t createTime;
    uint32_t mflags;
    char* qepTemplate2;
    char* qepTemplateName;
    char* ppsName;
    char* ppsArgs;
    int64_t latestWorkinfoFinished;
};

struct mcb {
    listEntry_t links;
    uint32_t flags;
    wmc_machine_t* machine;
    mcb* hyper;
    link_t* vmlink;
    char* machineId;
    link_t* allvmlink;
    char* hvMachid;
    char* hname;
    int nFailed;
    time_t ineligibleSince;
};

// What the records need of the tables that hold them (the resource
// manager's): every entry may be absent, which reads as "none found".
struct wmc_record_tables_t {
    // Library template records whose tname is name, pushed onto out
    // (references).
    void (*templates_by_tname)(const char* tname, link_t* out);
    // Takes a joined template record; 0, or -1 (the caller frees it).
    int (*add_template_by_name)(wmc_template_t* t);
    // The first joined template record of a VY name.
    wmc_template_t* (*first_template_by_name)(const char* name);
    // The control block of an official host name.
    mcb* (*mcb_by_hname)(const char* hname);
    // The host name of a machine id (not a copy).
    const char* (*hname_by_machineid)(const char* machid);
    // 1 when a job other than the holder still uses the machine.
    int (*machine_used_by_otherjob)(const char* mname);
};
void wmc_set_record_tables(const wmc_record_tables_t* tables);
const wmc_record_tables_t* wmcRecordTables(void);

// Templates.
wmc_template_t* _wmc_create_template_byzur(const zurTemplate_t* zt);
tcb* _wmc_create_tcb(const zurTemplate_t* zt);
void wmc_free_template(wmc_template_t* t);
void _wmc_free_tcb(tcb* t);
int wmc_copy_template(const wmc_template_t* src, wmc_template_t** out);
int wmc_compare_template_with_name(const wmc_template_t* a, const wmc_template_t* b);
int wmc_compare_template_with_id(const wmc_template_t* a, const wmc_template_t* b);
void wmc_print_template(int level, const wmc_template_t* t);
void _wmc_print_tcb(int level, const tcb* t);
int wmc_populate_rvTemplates(void);

// Machines.
int get_wmc_mstate(const zurMachine_t* zm);
wmc_machine_t* _wmc_create_machine_byzur(const zurMachine_t* zm);
mcb* _wmc_create_mcb_ex(const zurMachine_t* zm, int skipFirstSight);
mcb* _wmc_create_mcb(const zurMachine_t* zm);
mcb* _wmc_update_mcb(mcb* old, const zurMachine_t* zm);
int wmc_is_vmonhv(const wmc_machine_t* m);
void _wmc_mach_linkvmhv(mcb* vm, mcb* hv);
int _wmc_set_machine_pmid(mcb* b, const char* id);
void _wmc_update_pmmcb(mcb* b, const zurMachine_t* zm);
void _wmc_mach_set_resgroup(mcb* b, const char* name);
void wmc_free_machine(wmc_machine_t* m);
void _wmc_free_mcb(mcb* b);
const char* wmc_get_machine_state_str(int state);
const char* wmc_get_machine_pstate_str(uint32_t pstate);
void wmc_print_machine(int level, const wmc_machine_t* m);
void _wmc_print_mcb(int level, const mcb* b);
// Logs every line of a record's print (its text under its de-duplication
// key) when at least one of them is new under its key, so that a print is
// whole or absent.
void printAllOrNothing(int level, const std::vector<std::pair<std::string, std::string>>& lines);
