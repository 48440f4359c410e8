// The provisioning module's settings: the init record its host program hands
// over, the one process-wide settings block copied from it (and later filled
// from the XML configuration), the parameter copy the host program may ask
// for, the module-wide status words and the location of the configuration
// file.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "base/containers/link.h"

// Mode bits of the init record and the settings block.
enum {
    WMC_MODE_REDUCED_INVENTORY = 0x1,
    WMC_MODE_CHECK_ONLY = 0x2,
    WMC_MODE_LOG_IN_CHECK_ONLY = 0x4,
};
// wmc_status bits.
enum { WMC_STATUS_LOGGED_ON = 0x2 };
// Module state word bits (wmc_get_state).
enum {
    WMC_STATE_INVENTORY_RETRIEVED = 0x1,
    WMC_STATE_FREEZE_EVENTS = 0x10,
    WMC_STATE_SHUTDOWN = 0x20,
};

// Default VM name prefix when none is configured.
inline constexpr const char* kWmcDefaultVmPrefix = "_vm_qal_dyn_";
// Size of the buffer the configuration file's path is built in.
inline constexpr int kWmcConfPathSize = 8192;

struct kxInfo;

typedef void (*wmc_log_callback_t)(int level, const char* fmt, va_list ap);

// Filled by the host program and read once by the module's init; the module
// copies what it keeps. Any callback may be absent.
struct wmc_init_params_t {
    char* lib_path;
    char* qep_topdir;
    char* rv_confdir;
    wmc_log_callback_t log_callback;
    int debug;
    int mode;
    int (*prov_callback)(int64_t reqID, void* result);
    int (*is_workload_host)(const char* host);
    int (*is_host_ok)(const char* host);
    int (*mod_host_state)(const char* host, int type, int state, int prevState);
    int (*post_action)(link_t* postActions);
    char* version;
    int (*is_job_alive)(const char* workinfo);
    int (*is_reqId_received_by_job)(const char* workinfo, int64_t reqID);
    int (*get_exec_hosts)(const char* workinfo, int* count, char*** hosts);
    int (*log_suppress)(void);
    void (*livemig_limits)(const char* workinfo, int kind, int* limit);
    int event_uid;
    char* shared_dir;
    char* cluster_name;
    kxInfo* resource_table;
    int (*update_host_resources)(void* machine, void* oldTemplate, void* newTemplate);
    int (*is_ttl_expired)(link_t* workinfos);
};

// The one settings block. It owns its strings and lists.
struct wmc_gparams_t {
    char* lib_path;
    char* qep_topdir;
    char* rv_confdir;
    char* vanto_virt_confdir;
    char* vanto_kernel_confdir;
    int debug;
    int mode;
    int (*prov_callback)(int64_t reqID, void* result);
    int (*is_workload_host)(const char* host);
    int (*is_host_ok)(const char* host);
    int (*mod_host_state)(const char* host, int type, int state, int prevState);
    int (*post_action)(link_t* postActions);
    int postaction_per_step;
    wmc_log_callback_t log_callback;
    int wmc_status;
    link_t* hv_resgroups;  // heap names; empty accepts every group
    link_t* pm_resgroups;
    int interval_updating_inventory;
    int interval_checking_prov_actions;
    int timeout;
    int timeout_zurAction;
    int timeout_provisioning_request;
    int provisioning_clean_period;
    int max_finished_requests;
    int min_switch_event_interval;
    char* wmc_workdir;
    int max_event_files;
    char* version;
    int (*is_job_alive)(const char* workinfo);
    int (*is_reqId_received_by_job)(const char* workinfo, int64_t reqID);
    int (*get_exec_hosts)(const char* workinfo, int* count, char*** hosts);
    int (*log_suppress)(void);
    int event_uid;
    char* vm_resource_groups;
    char* vm_prefix;
    int vm_uninstall_period;
    int host_ttl;
    int host_maxLifeTime;
    int uninstall_vm_with_poweroff;
    int reprovision_grace_period;
    char* vmsize_offering;
    int disable_bulk_query;
    char* logon_name;
    int host_ineligible_threshold_num_failed_requests;
    int time_period_host_ineligible_by_threshold;
    char* vanto_install_dir;
    int disable_asynch;
    int (*update_host_resources)(void* machine, void* oldTemplate, void* newTemplate);
    void (*livemig_limits)(const char* workinfo, int kind, int* limit);
    int livemig_max_down_time;
    int livemig_max_exec_time;
    int (*is_ttl_expired)(link_t* workinfos);
    char* connect_string;
};

// The copy of the settings the host program asks for.
struct wmc_rv_params_t {
    char* vm_resource_groups;
    char* vm_prefix;
    int vm_uninstall_period;
    int host_ttl;
    int host_maxLifeTime;
    int timeout_provisioning_request;
    int postaction_per_step;
    int interval_updating_inventory;
    int interval_checking_prov_actions;
    int provisioning_clean_period;
    int max_finished_requests;
    char* wmc_workdir;
    int max_event_files;
    int min_switch_event_interval;
    int uninstall_vm_with_poweroff;
    int reprovision_grace_period;
    char* vmsize_offering;
    int disable_bulk_query;
    char* logon_name;
    int host_ineligible_threshold_num_failed_requests;
    int time_period_host_ineligible_by_threshold;
    char* vanto_install_dir;
    int livemig_max_down_time;
    int livemig_max_exec_time;
    char* connect_string;
};

// The settings block every part of the module reads.
extern wmc_gparams_t _gparams;
// Set at the end of a successful init, cleared by fini.
extern int wmc_initialized;
// Time of the previous logoff (0 before the first).
extern long wmc_last_logoff;

// Copies the init record into the block (zeroed first) and sets every
// initial value.
void _wmc_gparam_init(wmc_gparams_t* gp, const wmc_init_params_t* init);
// Frees every string and both lists of the block and zeroes it.
void _wmc_gparam_free(wmc_gparams_t* gp);
// The settings block, the status words and the init flags as in a new
// process.
void _wmc_params_reset(void);

// A heap copy of the settings for the host program (null without memory);
// release it with wmc_free_rv_params, then free it.
wmc_rv_params_t* wmc_get_rv_params(void);
// Frees the copy's strings (not the record) and clears them.
void wmc_free_rv_params(wmc_rv_params_t* params);

// The library-loaded bit; _wmc_set_ready sets it (it is never cleared).
int _wmc_isready(void);
void _wmc_set_ready(void);

// The module state word; wmc_unset_state clears bits and answers 0.
int wmc_get_state(void);
int wmc_unset_state(int bits);
// Sets bits in the state word with no further action (the entry points that
// act on bits are the module's lifecycle).
void _wmc_or_state(int bits);

// Finds "<dir>/vy_conf.<cluster>.xml": 0 and remembered, or -1 (empty
// arguments, missing file, or not readable when readable is asked for).
int wmc_check_rv_conf_file(const char* confDir, const char* clusterName, int readable);
// The path found by wmc_check_rv_conf_file, or null before it was found.
const char* wmc_conf_get_rv_conf_file_path(void);
