// The provisioning library as the module reaches it: loaded at run time into
// a routine table, and called through one wrapper per routine that checks
// that the routine is there and its arguments are, and hands it the
// connection handle.
#pragma once

#include "platform/zur/zur.h"

// The log function handed to rv_init_zur (the module passes _wmc_syslog).
typedef void (*rv_log_t)(int level, const char* fmt, ...);

// The routine table: one per process, created at the first load and freed at
// unload. A slot is null when its routine was not found.
struct zurClient_t {
    char* libPath;
    void* handle;
    zur_Logon_t Logon;
    zur_Logoff_t Logoff;
    zur_GetMachines_t GetHypervisors;
    zur_GetMachines_t GetPMs;
    zur_GetMachines_t GetVMs;
    zur_GetVM_t GetVM;
    zur_PowerOnVMOnAHost_t PowerOnVMOnAHost;
    zur_VMAction_t ShutdownVM;
    zur_VMAction_t ForceShutdownVM;
    zur_VMAction_t SaveVM;
    zur_VMHostAction_t RestoreVMOnAHost;
    zur_CheckAction_t CheckAction;
    zur_InstallVM_t InstallVM;
    zur_VMAction_t UnInstallVM;
    zur_GetTemplates_t GetTemplates;
    zur_Geterrno_t Geterrno;
    zur_errmsg_t errmsg;
    zur_freeupMachine_t freeupMachine;
    zur_freeupAction_t freeupAction;
    zur_freeupConnectionInfo_t freeupConnectionInfo;
    zur_freeupTemplate_t freeupTemplate;
    zur_SwitchPM_t SwitchPM;
    zur_VMAction_t PowerOnPM;
    zur_VMHostAction_t MoveVM;
    zur_GetActions_t GetActions;
    zur_MigrateVM_t MigrateVM;
    zur_SnapShot_t TakeSnapShot4VM;
    zur_SnapShot_t RevertSnapShot4VM;
    zur_DeleteSnapShot_t DeleteSnapShot4VM;
};

extern zurClient_t* zurClient;

// Loads "<dir>/libzur.so" (lazy binding, through the checked loader) and
// looks its 29 routines up; a missing routine only leaves its slot empty. 0,
// or -1 (no directory or hook, no library file, load failure, no memory).
// The time-out is not used.
int rv_init_zur(const char* libDir, int timeout, rv_log_t log);
// Releases the connection, closes the library and frees the table; -1 when
// no library was loaded.
int rv_fini_zur(void);
// The routine, or null (logged "<name>: failed to load routine <routine>").
void* loadInterface(void* handle, const char* routine);

// A connect string as it may be logged: its part before the first "::"
// followed by "::..." (the rest can carry credentials).
const char* rv_connect_for_log(const char* connect, char* buf, int size);

// Wrappers: -1 (null for rv_get_errmsg) when the library or the routine is
// missing or a required argument is missing or empty, else the routine's own
// result. Action wrappers hand the library's action out through the last
// argument.
int rv_logon(const char* connect);
int rv_logoff(void);
int rv_get_hypervisors(int* count, zurMachine_t*** machines);
int rv_get_pms(int* count, zurMachine_t*** machines);
int rv_get_vms(int* count, zurMachine_t*** machines);
int rv_get_templates(int* count, zurTemplate_t*** templates);
int rv_get_actions(int* count, zurAction_t*** actions);
int rv_get_vm(const char* id, zurMachine_t** vm);
int rv_poweron_vm(const char* vm, const char* host, long mem, int vcpus, zurAction_t** action);
// Flags bit 0x1 shuts the VM down forcefully.
int rv_shutdown_vm(const char* vm, int flags, zurAction_t** action);
int rv_save_vm(const char* vm, zurAction_t** action);
int rv_restore_vm(const char* vm, const char* host, zurAction_t** action);
int rv_install_vm(const char* templ, const char* vm, const char* hypervisor, int flag, const char* script,
                  const char* scriptArgs, zurAction_t** action);
int rv_uninstall_vm(const char* vm, zurAction_t** action);
int rv_switch_pm(const char* machine, const char* templ, const char* script, const char* scriptArgs,
                 zurAction_t** action);
int rv_poweron_pm(const char* machine, zurAction_t** action);
int rv_move_vm(const char* vm, const char* host, zurAction_t** action);
int rv_live_migrate_vm(const char* vm, const char* hypervisor, int live, int limit1, int limit2,
                       zurAction_t** action);
int rv_snapshot_vm(const char* vm, const char* file, const char* host, zurAction_t** action);
int rv_restart_vm(const char* vm, const char* file, const char* host, zurAction_t** action);
int rv_delete_checkpoint(const char* vm, const char* file, zurAction_t** action);
int rv_check_action(zurAction_t* action);
int rv_get_errno(void);
const char* rv_get_errmsg(void);
// Nothing happens for a null address or record.
int rv_freeup_machine(zurMachine_t** machine);
int rv_freeup_action(zurAction_t** action);
int rv_freeup_template(zurTemplate_t** templ);

// A new action record for the id, refreshed by the library; -1 (nothing
// handed out) without an id, out-pointer or memory, or when the library
// does not know it.
int rv_check_action_by_id(const char* id, zurAction_t** action);
// Release every record of the array, then the array; the count.
int rv_freeup_machines(int count, zurMachine_t** machines);
int rv_freeup_templates(int count, zurTemplate_t** templates);
