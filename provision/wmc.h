// The provisioning module as its host program sees it: init, reconfigure,
// finish, the periodic pass, debug switching and the state bits; the library
// log-on and log-off; the library thread that does the slow library calls
// off the host's main thread; and the inventory snapshot that turns the
// tables back into library records for the inventory file.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "platform/zur/zur.h"
#include "provision/wmc_params.h"

// ---- Entry points ---------------------------------------------------------

// 0; -2 when the XML configuration file is missing or unreadable (nothing
// logged: the module is simply not configured); -1 on any other failure.
int wmc_init(wmc_init_params_t* init);
// Re-reads the configuration in place, keeping the running parts, and
// restarts the library thread; wmc_init on a module not initialised.
int wmc_reconfig(wmc_init_params_t* init);
void wmc_fini(void);
// The inventory pass, then the library thread's liveness check.
void wmc_periodic(void);
// -1 without a record, configuration directory or cluster name; 1 when the
// cluster's configuration file exists, else 0.
int wmc_rv_enabled(wmc_init_params_t* init);
void wmc_setdebug_on(void);
void wmc_setdebug_off(void);
// ORs bits into the state word: 0x10 writes the inventory file, 0x20
// finishes the module. 0.
int wmc_set_state(int bits);

// ---- The library connection -------------------------------------------------

int wmc_logon(void);
int wmc_logoff(void);
int wmc_activate_zur(void);
int wmc_deactivate_zur(void);
int wmc_init_zurlib(void);

// Internal steps, reachable for tests.
int wmc_config(wmc_init_params_t* init, int flag);
int wmc_init_conf(wmc_init_params_t* init);
int _wmc_gparam_check(wmc_gparams_t* gp, const wmc_init_params_t* init);
int _wmc_check_event_path_permission(uid_t uid, const char* dir, const char* file);
int wmc_init_log(void);
void wmc_conf_dump_params(void);

// ---- Library thread -----------------------------------------------------------

// Control word values.
enum { WMC_THREAD_NONE = -1, WMC_THREAD_RUNNING = 0, WMC_THREAD_STOP = 1, WMC_THREAD_RESTART = 2 };
// Largest stack the thread is given.
inline constexpr size_t kWmcThreadStackMax = 0x80000;

int _wmc_init_zurThread_lock(void);
int wmc_init_zurThread(void);
int wmc_fini_zurThread(void);
// Waits until the thread asked to stop (wmc_fini_zurThread) has left, and
// joins it; nothing when none was started or it was joined already.
void wmc_join_zurThread(void);
int wmc_restart_zurThread(void);
void wmc_check_zurThreadAlive(void);
int wmc_is_zurThread_enabled(void);
// The control word, and whether a thread body is running now (it clears its
// flag as its last action). For tests and the probe.
int wmc_zurThread_control(void);
int wmc_zurThread_alive(void);
// The number of turns the thread bodies have begun since the process
// started; a test waits for it to move instead of for time.
long wmc_zurThread_turns(void);
// The control record as in a new process, unless a thread body runs (its
// starter stops it).
void wmc_zurThread_reset(void);

