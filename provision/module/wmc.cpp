// The provisioning module's entry points and life cycle: the configuration
// step, the start and finish of its parts in order (resource manager,
// templates, provisioning manager, event log, library thread), the periodic
// pass, the library connection, the state bits and debug switching.
#include "provision/wmc.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "base/daemon_util.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/time/clock.h"
#include "provision/rv_zur.h"
#include "provision/wmc_conf.h"
#include "provision/wmc_eventlog.h"
#include "provision/wmc_evswitch.h"
#include "provision/wmc_invfile.h"
#include "provision/wmc_log.h"
#include "provision/wmc_provmgr.h"
#include "provision/wmc_records.h"
#include "provision/wmc_resmgr.h"
#include "provision/wmc_timing.h"

namespace {

// Longest work directory path, its ending null included. _wmc_gparam_check builds the path with
// snprintf, so a longer one is cut at 8191 characters rather than overrunning the buffer.
constexpr int kWorkdirBufSize = 8192;
// A log-off only drops the connection when no call came for this long.
constexpr long kLogoffIdle = 180;
// Version handed to wmc_event_init when the settings block carries none.
constexpr const char* kDefaultVersion = "1.0";

// Null and empty settings count alike as not given; nearly every test for a configured value goes
// through here.
bool hasText(const char* s) {
    return s != nullptr && *s != '\0';
}
// Passing null for a %s conversion is undefined, so the parameter dump sends its optional texts
// through this.
const char* orEmpty(const char* s) {
    return s != nullptr ? s : "";
}
// Reads the mode from the settings block at each call, so the answer only means something while
// the block is filled. Code that tears the module down has to ask before _wmc_gparam_free.
bool checkOnly() {
    return (_gparams.mode & WMC_MODE_CHECK_ONLY) != 0;
}
bool reduced() {
    return (_gparams.mode & WMC_MODE_REDUCED_INVENTORY) != 0;
}

// Releases the XML tables, the library connection of the synchronous mode and
// the settings block.
void releaseConfiguration() {
    // The settings block goes last: the test below still reads the mode and disable_asynch from
    // it. With the library thread in use the connection is not touched here.
    wmc_fini_rv_conf();
    if (!checkOnly() && _gparams.disable_asynch == 1)
        wmc_deactivate_zur();
    _wmc_gparam_free(&_gparams);
}

// What the inventory pass reaches of the parts above it.
int hookLogon() {
    // The result of wmc_logon is no use here, because it is 0 even when the library refused the
    // logon. The status bit tells whether there really is a connection.
    wmc_logon();
    return (_gparams.wmc_status & WMC_STATUS_LOGGED_ON) != 0 ? 0 : -1;
}
int hookLogoff() {
    return wmc_logoff();
}
// The batch is emptied first, so a replay that fails early leaves zero counts and null lists
// instead of what the caller's memory held before.
int hookReplay(wmc_inventory_batch_t* out) {
    *out = wmc_inventory_batch_t{};
    return wmc_replay_inventoryLog(&out->vmCount, &out->vms, &out->hvCount, &out->hvs, &out->pmCount, &out->pms,
                                   &out->templateCount, &out->templates);
}
int hookCleanup() {
    return wmc_cleanup_rv_inventory_file();
}

void installResmgrHooks() {
    // Zeroed first, so that a hook added to the structure but not set below is null rather than a
    // stray pointer.
    wmc_resmgr_hooks_t hooks = {};
    hooks.logon = hookLogon;
    hooks.logoff = hookLogoff;
    hooks.replay_inventory = hookReplay;
    hooks.write_inventory = wmc_resmgr_log_inventoryLog;
    hooks.cleanup_inventory_file = hookCleanup;
    hooks.machine_used_by_otherjob = wmc_is_machine_used_by_otherjob;
    hooks.shutdown_vms_forcefully = wmc_shutdown_vms_forcefully;
    wmc_set_resmgr_hooks(&hooks);
}

// One call of the periodic pass, timed into the host's log when its timing
// level asks for it.
template <typename F>
void timedStep(const char* name, F&& call) {
    wmcTimed(timinglevel >= 2 && clockticks > 0, WmcUsage::Process, kx_syslog, name, std::forward<F>(call));
}

// Waits until the library thread has left after a stop request, so that
// nothing it uses is released under it; then the thread is off for good.
void stopThreadAndWait() {
    wmc_fini_zurThread();
    wmc_join_zurThread();
    wmc_check_zurThreadAlive();
}

}  // namespace

// ---- Configuration ----------------------------------------------------------

void wmc_conf_dump_params(void) {
    // The connect string is left out of this dump on purpose of keeping it from the log; a new
    // field holding credentials should stay out as well.
    const wmc_gparams_t& g = _gparams;
    _wmc_syslog(LOG_DEBUG,
                "%s: lib_path <%s> qep_topdir <%s> rv_confdir <%s> logon_name <%s> wmc_workdir <%s> wmc_status <%x>  "
                "interval_updating_inventory <%d> interval_checking_prov_actions <%d> timeout <%d> "
                "timeout_zurAction <%d> timeout_provisioning_request <%d> provisioning_clean_period <%d> "
                "max_finished_requests <%d> min_switch_event_interval <%d> host_ttl <%d> host_maxLifeTime <%d> "
                "reprovision_grace_period <%d> vmsize offering <%s> host_ineligible_threshold_num_failed_requests "
                "<%d> time_period_host_ineligible_by_threshold <%d> disable_asynch <%d>",
                "wmc_conf_dump_params", orEmpty(g.lib_path), orEmpty(g.qep_topdir), orEmpty(g.rv_confdir),
                orEmpty(g.logon_name), orEmpty(g.wmc_workdir), static_cast<unsigned>(g.wmc_status),
                g.interval_updating_inventory, g.interval_checking_prov_actions, g.timeout, g.timeout_zurAction,
                g.timeout_provisioning_request, g.provisioning_clean_period, g.max_finished_requests,
                g.min_switch_event_interval, g.host_ttl, g.host_maxLifeTime, g.reprovision_grace_period,
                orEmpty(g.vmsize_offering), g.host_ineligible_threshold_num_failed_requests,
                g.time_period_host_ineligible_by_threshold, g.disable_asynch);
}

// Tests access by really opening the event file as the given user, since a look at the mode bits
// would miss cases such as a network file system's own rules. The result is 0 when the file could
// be opened and closed, otherwise -1, also for a missing directory or file name.
int _wmc_check_event_path_permission(uid_t uid, const char* dir, const char* file) {
    static const char fname[] = "_wmc_check_event_path_permission";
    if (!hasText(dir) || !hasText(file))
        return -1;
    std::string path = std::string(dir) + "/" + file;
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    // The effective user is changed for the whole process, so SIGCHLD is held back meanwhile; a
    // handler would otherwise run under the wrong user. Every path after this point has to reach
    // the restoring call at the end.
    sigprocmask(SIG_BLOCK, &block, &old);
    uid_t saved = geteuid();
    int result = 0;
    if (wmc_chuser(uid) < 0) {
        result = -1;
    } else {
        // Append mode leaves existing contents alone, but it creates the file when it is missing.
        // A successful check can therefore leave an empty event file, made under the event user.
        FILE* fp = fopen(path.c_str(), "a+");
        if (fp == nullptr) {
            _wmc_syslog(LOG_WARNING, "%s: Failed fopen(%s): %m", fname, path.c_str());
            result = -1;
        } else if (fclose(fp) != 0) {
            _wmc_syslog(LOG_ERR, "%s: Failed fclose(%s): %m", fname, path.c_str());
            result = -1;
        }
        // Only needed when the change of user worked, hence inside this branch. It comes before
        // signals are let in again.
        wmc_chuser(saved);
    }
    // Puts back the caller's mask instead of unblocking SIGCHLD, which the caller may have had
    // blocked already.
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return result;
}

// Settles the work directory and sees that it can be used. A configured directory wins; otherwise
// it is derived from the shared directory and the cluster name, so "/share" and "c1" give
// "/share/c1/vy". Returns 0 or -1, and each -1 after the path is settled also marks the
// configuration as having a warning.
int _wmc_gparam_check(wmc_gparams_t* gp, const wmc_init_params_t* init) {
    static const char fname[] = "_wmc_gparam_check";
    char dir[kWorkdirBufSize];
    dir[0] = '\0';
    if (hasText(gp->wmc_workdir)) {
        snprintf(dir, sizeof dir, "%s", gp->wmc_workdir);
    } else if (init != nullptr && hasText(init->shared_dir) && hasText(init->cluster_name)) {
        snprintf(dir, sizeof dir, "%s%s%s%s%s", init->shared_dir, "/", init->cluster_name, "/", "vy");
        // The derived path is stored in the settings block as a heap copy, because wmc_init_log
        // and later users read it from there. The copy is made before the old value is freed, so a
        // failed strdup leaves the block as it was.
        char* copy = strdup(dir);
        if (copy == nullptr)
            return -1;
        free(gp->wmc_workdir);
        gp->wmc_workdir = copy;
    }
    // No directory at all is no error at this point, though wmc_init_log will refuse to go on
    // without one. The reduced mode leaves here with the path stored but the file system
    // untouched.
    if (dir[0] == '\0' || (gp->mode & WMC_MODE_REDUCED_INVENTORY) != 0)
        return 0;
    int result = 0;
    struct stat st;
    uid_t eventUid = static_cast<uid_t>(gp->event_uid);
    if (stat(dir, &st) != 0) {
        // Only a path that does not exist is a case for creating it. Other errors, such as a
        // parent that may not be searched, are reported as they are.
        if (errno != ENOENT) {
            _wmc_syslog(LOG_ERR, "%s: failed stat(%s): %m", fname, dir);
            result = -1;
        } else if ((gp->mode & WMC_MODE_CHECK_ONLY) != 0) {
            // A check must not change the disk, so the missing directory is only warned about and
            // the result stays 0.
            _wmc_syslog(LOG_WARNING, "%s: %s <%s> does not exist", fname, "VY_WORKDIR", dir);
            wmc_set_conf_has_warning(1);
        } else {
            // Created as the event user, so that this user owns the directory and can write the
            // event file in it.
            int previous = wmc_chuser(eventUid);
            // The umask of 022 turns the requested 0777 into 0755, whatever mask the process runs
            // with. mkdir makes only the last part of the path, so the parent has to exist.
            mode_t mask = umask(022);
            int rc = mkdir(dir, 0777);
            // Kept because changing the user back may overwrite errno, which the %m of the message
            // below prints.
            int err = errno;
            umask(mask);
            if (previous >= 0)
                wmc_chuser(static_cast<uid_t>(previous));
            if (rc != 0) {
                errno = err;
                _wmc_syslog(LOG_ERR, "%s: failed mkdir(%s): %m", fname, dir);
                result = -1;
            }
        }
    } else if (S_ISDIR(st.st_mode)) {
        if (_wmc_check_event_path_permission(eventUid, dir, wmc_event_get_filename()) < 0) {
            _wmc_syslog(LOG_ERR, "%s: do not have permission to access the specified workdir <%s>", fname, dir);
            result = -1;
        }
    } else {
        _wmc_syslog(LOG_ERR, "%s: %s is not a directory; ignored", fname, dir);
        result = -1;
    }
    if (result < 0)
        wmc_set_conf_has_warning(1);
    return result;
}

// Fills the settings block from init and the configuration file. Returns 0, -2 when
// wmc_check_rv_conf_file turns the file down, and -1 for other failures; callers keep quiet about
// -2. init is read without a test and must not be null.
int wmc_init_conf(wmc_init_params_t* init) {
    static const char fname[] = "wmc_init_conf";
    _wmc_gparam_init(&_gparams, init);
    int result = 0;
    if (!hasText(init->rv_confdir)) {
        _wmc_syslog(LOG_WARNING, "%s: VY_CONFDIR not given", fname);
        result = -1;
    } else if (!hasText(init->cluster_name)) {
        _wmc_syslog(LOG_WARNING, "%s: cluster_name not given", fname);
        result = -1;
    } else if (wmc_check_rv_conf_file(init->rv_confdir, init->cluster_name, 1) < 0) {
        result = -2;
    } else {
        // The resource table is there only while the configuration is parsed: it is set up just
        // before and dropped right after, whether or not parsing worked.
        if (init->resource_table != nullptr)
            wmc_initProvisionableResTab(init->resource_table);
        int rc = wmc_init_rv_conf(wmc_conf_get_rv_conf_file_path(), &_gparams);
        wmc_finiProvisionableResTab();
        if (rc < 0) {
            _wmc_syslog(LOG_ERR, "%s: failed wmc_init_rv_conf()", "wmc_verify_rv_conf_file");
            _wmc_syslog(LOG_INFO, "%s: failed wmc_verify_rv_conf_file()", fname);
            result = -1;
        }
    }
    // A check-only run ends with the parsed configuration; the parameters of the running parts and
    // the work directory are not looked at.
    if (result == 0 && !checkOnly()) {
        // The event-switch parameters come with event-file switching.
        wmc_init_provision_parameters();
        wmc_conf_dump_params();
        if (wmc_init_resmgr_parameters() < 0) {
            _wmc_syslog(LOG_ERR, "%s: failed wmc_init_resmgr_parameters()", fname);
            result = -1;
        } else if (_wmc_gparam_check(&_gparams, init) < 0) {
            // Matters only on reconfiguration. During wmc_init the module does not count as
            // initialized yet and the call returns at once.
            wmc_fini();
            result = -1;
        } else {
            _wmc_syslog(LOG_DEBUG, "%s: initialized successfully", fname);
        }
    }
    // wmc_config frees the block again after a failure, so _wmc_gparam_free has to cope with a
    // block it has already emptied.
    if (result < 0)
        _wmc_gparam_free(&_gparams);
    return result;
}

// Loads the settings, for a first start (flag 1) or a reconfiguration (flag 0). With flag 0 and no
// running module it turns to wmc_init, which calls back with flag 1, so the two cannot call each
// other endlessly.
int wmc_config(wmc_init_params_t* init, int flag) {
    static const char fname[] = "wmc_config";
    _wmc_syslog(LOG_DEBUG, "%s: entering ...", fname);
    if (flag == 0 && !wmc_initialized)
        return wmc_init(init);
    if (init == nullptr)
        return -1;
    if (wmc_initialized)
        releaseConfiguration();
    // The old settings are gone by now, so a failure from here on cannot fall back to them.
    int result = wmc_init_conf(init);
    // In the synchronous mode no library thread will load the library and log on, so it is done
    // here. A logon the library refuses does not fail this step, since wmc_logon still returns 0.
    if (result == 0 && !checkOnly() && _gparams.disable_asynch == 1 && !wmc_is_zurThread_enabled() &&
        wmc_activate_zur() < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_activate_zur)", fname);
        result = -1;
    } else if (result < 0 && result != -2) {
        _wmc_syslog(LOG_DEBUG, "%s: failed wmc_init_conf()", fname);
    }
    if (result < 0)
        _wmc_gparam_free(&_gparams);
    return result;
}

// Needs the settings block filled. The file is named and its user set first; the reduced mode
// stops there, without switch settings and without opening the file for append.
int wmc_init_log(void) {
    const char* version = hasText(_gparams.version) ? _gparams.version : kDefaultVersion;
    if (!hasText(_gparams.wmc_workdir) || wmc_event_init(version, _gparams.wmc_workdir, wmc_event_get_filename()) < 0)
        return -1;
    wmc_event_set_user(geteuid(), static_cast<uid_t>(_gparams.event_uid));
    if (reduced())
        return 0;
    wmc_init_event_parameters();
    wmc_event_switch_setting(_gparams.max_event_files, _gparams.min_switch_event_interval,
                             wmc_provisioning_max_requests_finished);
    if (wmc_event_open_append(1) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_event_open_append()", "wmc_init_log");
        return -1;
    }
    return 0;
}

// ---- Entry points -----------------------------------------------------------

int wmc_init(wmc_init_params_t* init) {
    // Starts the whole module. One that is already running is finished first, so a second call is
    // a full restart. The result of wmc_config is passed on unchanged, which lets the caller tell
    // -2 from -1.
    static const char fname[] = "wmc_init";
    if (init == nullptr)
        return -1;
    if (wmc_initialized)
        wmc_fini();
    int rc = wmc_config(init, 1);
    if (rc < 0) {
        if (rc != -2)
            _wmc_syslog(LOG_DEBUG, "%s: failed wmc_config()", fname);
        return rc;
    }
    if (!checkOnly()) {
        _wmc_init_zurThread_lock();
        wmc_set_query_timing(timinglevel, clockticks);
        if (_wmc_resmgr_init() < 0)
            return -1;
        installResmgrHooks();
        wmc_populate_rvTemplates();
        if (!reduced() && wmc_provmgr_init() < 0) {
            _wmc_syslog(LOG_ERR, "%s: failed wmc_provmgr_init()", fname);
            return -1;
        }
        if (wmc_init_log() < 0) {
            _wmc_syslog(LOG_ERR, "%s: failed wmc_init_log()", fname);
            return -1;
        }
        // The thread comes last, when the lock, the managers, the hooks and the event log it may
        // meet are all in place.
        wmc_init_zurThread();
    }
    // Also set after a check-only run, so that wmc_fini later releases the configuration; the
    // parts skipped above are skipped there too.
    wmc_initialized = 1;
    return 0;
}

int wmc_reconfig(wmc_init_params_t* init) {
    _wmc_syslog(LOG_DEBUG, "%s: entering ...", "wmc_reconfig");
    // A module not running is started whole; restarting the thread it just
    // started would only cost the thread's first inventory.
    const bool running = wmc_initialized != 0;
    // The library thread logs through the settings block, which the
    // configuration step releases: it leaves first (however long its
    // library call takes) and starts again on the new settings.
    if (running && init != nullptr)
        stopThreadAndWait();
    // With a null init nothing was stopped above and this returns -1 without touching the running
    // module. While the module runs, neither wmc_provmgr_init nor wmc_init_log is repeated, so the
    // requests held by the manager outlive the change of settings.
    int rc = wmc_config(init, 0);
    if (rc == 0 && running && wmc_initialized) {
        wmc_populate_rvTemplates();
        wmc_restart_zurThread();
    }
    return rc;
}

void wmc_fini(void) {
    if (!wmc_initialized)
        return;
    if (!checkOnly()) {
        stopThreadAndWait();
        // A switch under way asks the manager which requests it still
        // holds: it is completed while they are all there, or a restart
        // would put a file without them in place of the live one.
        if (!reduced())
            wmc_event_switch_wait();
        _wmc_resmgr_fini();
        if (!reduced())
            wmc_provmgr_fini();
    }
    // The settings block is released after everything else, because checkOnly and reduced read the
    // mode from it up to that point.
    wmc_event_fini(1);
    releaseConfiguration();
    wmc_initialized = 0;
}

void wmc_periodic(void) {
    if (!wmc_initialized)
        return;
    // The inventory comes first, so that the steps after it judge machines by the latest states.
    // The life time and idle checks hand in their requests after the request check, which
    // therefore meets them in the next pass at the earliest.
    timedStep("wmc_update_inventory", [] { wmc_update_inventory(0); });
    if (!reduced()) {
        timedStep("wmc_check_provision_requests", [] { wmc_check_provision_requests(); });
        timedStep("wmc_machine_maxlifetime_check", [] { wmc_machine_maxlifetime_check(); });
        timedStep("wmc_garbage_collection", [] { wmc_garbage_collection(); });
    }
    timedStep("wmc_check_zurThreadAlive", [] { wmc_check_zurThreadAlive(); });
}

// Has three answers: 1 when the configuration file passes, 0 when it does not, -1 when the
// directory or cluster name is missing. Callers should compare with 1, since -1 counts as true in
// a plain test.
int wmc_rv_enabled(wmc_init_params_t* init) {
    if (init == nullptr || !hasText(init->rv_confdir) || !hasText(init->cluster_name))
        return -1;
    // A running module keeps the settings its configuration gave it.
    if (!wmc_initialized) {
        _wmc_gparam_free(&_gparams);
        _wmc_gparam_init(&_gparams, init);
    }
    return wmc_check_rv_conf_file(init->rv_confdir, init->cluster_name, 0) == 0 ? 1 : 0;
}

void wmc_setdebug_on(void) {
    _gparams.debug = 1;
    wmc_init_debug_mode();
}

void wmc_setdebug_off(void) {
    _gparams.debug = 0;
    wmc_init_debug_mode();
}

int wmc_set_state(int bits) {
    // Bits are only added here, never taken away. Freezing is handled before shutdown, so with
    // both bits given the inventory is still written while the managers and settings exist. A
    // failed write is logged and the result remains 0.
    _wmc_or_state(bits);
    if ((bits & WMC_STATE_FREEZE_EVENTS) != 0)
        wmc_event_disable_switch_events();
    if ((bits & WMC_STATE_FREEZE_EVENTS) != 0 && wmc_resmgr_log_inventoryLog() < 0)
        _wmc_syslog(LOG_ERR, "%s: failed wmc_resmgr_log_inventoryLog()", "wmc_set_state");
    if ((bits & WMC_STATE_SHUTDOWN) != 0) {
        // Asks the thread to stop even when wmc_fini then returns at once because the module is
        // not initialized.
        wmc_fini_zurThread();
        wmc_fini();
    }
    return 0;
}

// ---- The library connection -------------------------------------------------

int wmc_init_zurlib(void) {
    static const char fname[] = "wmc_init_zurlib";
    if (_wmc_isready()) {
        _wmc_syslog(LOG_DEBUG, "%s: Quelt zur share library already loaded", fname);
        return 0;
    }
    if (!hasText(_gparams.lib_path))
        return -1;
    if (rv_init_zur(_gparams.lib_path, _gparams.timeout, _wmc_syslog) < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed to load Quelt zur share library from directory %s", fname,
                    _gparams.lib_path);
        return -1;
    }
    // Set only after a successful load, so a failed attempt can be repeated by calling again.
    _wmc_set_ready();
    _wmc_syslog(LOG_DEBUG, "%s: loaded successfully Quelt zur share library from directory %s", fname,
                _gparams.lib_path);
    return 0;
}

int wmc_logon(void) {
    static const char fname[] = "wmc_logon";
    if ((_gparams.wmc_status & WMC_STATUS_LOGGED_ON) != 0)
        return 0;
    // The library is loaded from here only in the synchronous mode with the thread off. Otherwise
    // a library that is not ready yet makes the logon fail with -1 below.
    if (!_wmc_isready() && _gparams.disable_asynch == 1 && !wmc_is_zurThread_enabled() && wmc_init_zurlib() < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_init_zurlib()", fname);
        return -1;
    }
    if (!_wmc_isready() || !hasText(_gparams.connect_string))
        return -1;
    char shown[256];
    // Log lines use this form of the connect string, never the string itself.
    rv_connect_for_log(_gparams.connect_string, shown, sizeof shown);
    if (rv_logon(_gparams.connect_string) == 0) {
        _gparams.wmc_status |= WMC_STATUS_LOGGED_ON;
        _wmc_syslog(LOG_DEBUG, "%s: done successfully (%s)", fname, shown);
    } else {
        _wmc_syslog(LOG_DEBUG, "%s: failed rv_logon(%s)", fname, shown);
    }
    // Reached after a refused logon too. Whoever needs the connection has to test
    // WMC_STATUS_LOGGED_ON, as hookLogon does.
    return 0;
}

int wmc_logoff(void) {
    if ((_gparams.wmc_status & WMC_STATUS_LOGGED_ON) == 0)
        return 0;
    long now = static_cast<long>(kx_time());
    // The time is measured between calls of this function. The first call only notes the time.
    // With calls at 1000, 1100 and 1300, the second keeps the connection (100 seconds) and the
    // third drops it (200, above 180); a gap of exactly 180 still keeps it.
    if (wmc_last_logoff != 0 && now - wmc_last_logoff > kLogoffIdle) {
        _gparams.wmc_status &= ~WMC_STATUS_LOGGED_ON;
        rv_logoff();
    }
    wmc_last_logoff = now;
    return 0;
}

int wmc_activate_zur(void) {
    if (wmc_init_zurlib() < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_init_zurlib()", "wmc_activate_zur");
        return -1;
    }
    if (wmc_logon() < 0) {
        _wmc_syslog(LOG_ERR, "%s: failed wmc_logon()", "wmc_activate_zur");
        return -1;
    }
    return 0;
}

int wmc_deactivate_zur(void) {
    // Clears all status bits, not just the logged-on one.
    _gparams.wmc_status = 0;
    return rv_logoff();
}
