// The provisioning module's settings block, its parameter copy, the module's
// status words and the search for the XML configuration file.
#include "provision/wmc_params.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <syslog.h>
#include <fcntl.h>
#include <unistd.h>

#include "provision/wmc_log.h"
#include "provision/wmc_util.h"

// Holds the module's settings block and status words, hands out copies of the settings and looks
// for the XML configuration file. _wmc_gparam_init fills a block from the caller's parameters plus
// defaults, and wmc_get_rv_params turns the current _gparams into a separate record that its
// caller owns. The log's filter reads _gparams directly, so a change to debug, mode or the
// callbacks counts from its next line. The state is plain globals with no lock, so calls that
// change it must not overlap with readers on other threads.
wmc_gparams_t _gparams = {};
int wmc_initialized = 0;
long wmc_last_logoff = 0;

namespace {
// Status words besides the settings block.
struct ModuleStatus {
    int loaded = 0;  // bit 0x1: the library is loaded
    int state = 0;   // wmc_get_state
    char confPath[kWmcConfPathSize] = {};
};
ModuleStatus status;

char* copyText(const char* s) {
    return s != nullptr ? strdup(s) : nullptr;
}
// A copy only of a set, non-empty text.
char* copyNonEmpty(const char* s) {
    return s != nullptr && *s != '\0' ? strdup(s) : nullptr;
}
}  // namespace

// Overwrites the block without freeing what it held, so a block already in use has to go through
// _wmc_gparam_free first. The texts are copied, and the caller keeps its own; init itself must not
// be null.
void _wmc_gparam_init(wmc_gparams_t* gp, const wmc_init_params_t* init) {
    *gp = wmc_gparams_t{};
    gp->mode = init->mode;
    gp->debug = init->debug;
    gp->qep_topdir = copyText(init->qep_topdir);
    gp->rv_confdir = copyText(init->rv_confdir);
    gp->lib_path = copyText(init->lib_path);
    gp->log_callback = init->log_callback;
    gp->prov_callback = init->prov_callback;
    gp->is_workload_host = init->is_workload_host;
    gp->is_host_ok = init->is_host_ok;
    gp->mod_host_state = init->mod_host_state;
    gp->post_action = init->post_action;
    gp->is_job_alive = init->is_job_alive;
    gp->is_reqId_received_by_job = init->is_reqId_received_by_job;
    gp->get_exec_hosts = init->get_exec_hosts;
    gp->log_suppress = init->log_suppress;
    gp->update_host_resources = init->update_host_resources;
    gp->livemig_limits = init->livemig_limits;
    gp->is_ttl_expired = init->is_ttl_expired;
    gp->event_uid = init->event_uid;
    // By now debug and log_callback are set, so when gp is the module's own block the message
    // below already follows the new settings.
    if (init->version != nullptr && *init->version != '\0')
        gp->version = strdup(init->version);
    else
        _wmc_syslog(LOG_DEBUG, "%s: no version number provided", "_wmc_gparam_init");

    // Defaults that do not come from init. Settings named neither here nor above, such as
    // vm_prefix, stay null or zero from the reset at the top, and wmc_get_rv_params replaces some
    // missing texts when it copies.
    gp->interval_updating_inventory = 15;
    gp->interval_checking_prov_actions = 15;
    gp->timeout_provisioning_request = INT_MAX;
    gp->provisioning_clean_period = 1800;
    gp->max_finished_requests = 5000;
    gp->min_switch_event_interval = -1;
    gp->max_event_files = -1;
    gp->vm_uninstall_period = 1440;
    gp->host_ttl = 0;
    gp->host_maxLifeTime = -1;
    gp->host_ineligible_threshold_num_failed_requests = 5;
    gp->time_period_host_ineligible_by_threshold = 3600;
    gp->livemig_max_down_time = 0;
    gp->livemig_max_exec_time = INT_MAX;
}

void _wmc_gparam_free(wmc_gparams_t* gp) {
    // A new text field that the block owns has to be added to this list, or it leaks.
    for (char* s : {gp->lib_path, gp->qep_topdir, gp->rv_confdir, gp->vanto_virt_confdir, gp->vanto_kernel_confdir,
                    gp->wmc_workdir, gp->version, gp->vm_resource_groups, gp->vm_prefix, gp->vmsize_offering,
                    gp->logon_name, gp->vanto_install_dir, gp->connect_string})
        free(s);
    if (gp->hv_resgroups != nullptr)
        wmc_freeup_link_t(gp->hv_resgroups);
    if (gp->pm_resgroups != nullptr)
        wmc_freeup_link_t(gp->pm_resgroups);
    // Clears freed pointers, so a second call finds nothing to free. It also clears debug and the
    // callbacks: after this on _gparams, log lines go to standard error and debug lines are
    // dropped.
    memset(static_cast<void*>(gp), 0, sizeof *gp);
}

// The caller owns the result and releases it in two steps, wmc_free_rv_params for the texts and
// free for the record. Optional texts stay null when unset or empty, while vm_prefix, logon_name,
// vanto_install_dir and connect_string are never null in a returned copy.
wmc_rv_params_t* wmc_get_rv_params(void) {
    auto* p = static_cast<wmc_rv_params_t*>(calloc(1, sizeof(wmc_rv_params_t)));
    if (p == nullptr) {
        _wmc_syslog(LOG_ERR, "%s: failed calloc()", "wmc_get_rv_params");
        return nullptr;
    }
    const wmc_gparams_t& g = _gparams;
    p->vm_resource_groups = copyNonEmpty(g.vm_resource_groups);
    p->vm_prefix = strdup(g.vm_prefix != nullptr && *g.vm_prefix != '\0' ? g.vm_prefix : kWmcDefaultVmPrefix);
    p->vm_uninstall_period = g.vm_uninstall_period;
    p->host_ttl = g.host_ttl;
    p->host_maxLifeTime = g.host_maxLifeTime;
    p->timeout_provisioning_request = g.timeout_provisioning_request;
    p->postaction_per_step = g.postaction_per_step;
    p->interval_updating_inventory = g.interval_updating_inventory;
    p->interval_checking_prov_actions = g.interval_checking_prov_actions;
    p->provisioning_clean_period = g.provisioning_clean_period;
    p->max_finished_requests = g.max_finished_requests;
    p->wmc_workdir = copyNonEmpty(g.wmc_workdir);
    p->max_event_files = g.max_event_files;
    p->min_switch_event_interval = g.min_switch_event_interval;
    p->uninstall_vm_with_poweroff = g.uninstall_vm_with_poweroff;
    p->reprovision_grace_period = g.reprovision_grace_period;
    p->vmsize_offering = copyNonEmpty(g.vmsize_offering);
    p->disable_bulk_query = g.disable_bulk_query;
    p->logon_name = strdup(g.logon_name != nullptr ? g.logon_name : "");
    p->host_ineligible_threshold_num_failed_requests = g.host_ineligible_threshold_num_failed_requests;
    p->time_period_host_ineligible_by_threshold = g.time_period_host_ineligible_by_threshold;
    p->vanto_install_dir = strdup(g.vanto_install_dir != nullptr ? g.vanto_install_dir : "");
    p->livemig_max_down_time = g.livemig_max_down_time;
    p->livemig_max_exec_time = g.livemig_max_exec_time;
    p->connect_string = strdup(g.connect_string != nullptr ? g.connect_string : "");
    // A copy that lost a text it must hold is no copy.
    if (p->vm_prefix == nullptr || p->logon_name == nullptr || p->vanto_install_dir == nullptr ||
        p->connect_string == nullptr ||
        (p->vm_resource_groups == nullptr && g.vm_resource_groups != nullptr && *g.vm_resource_groups != '\0') ||
        (p->wmc_workdir == nullptr && g.wmc_workdir != nullptr && *g.wmc_workdir != '\0') ||
        (p->vmsize_offering == nullptr && g.vmsize_offering != nullptr && *g.vmsize_offering != '\0')) {
        // For an optional text null can mean unset or out of memory, which is why the test above
        // looks at the source again. The copy has to go as a whole, texts first.
        wmc_free_rv_params(p);
        free(p);
        _wmc_syslog(LOG_ERR, "%s: failed calloc()", "wmc_get_rv_params");
        return nullptr;
    }
    return p;
}

void wmc_free_rv_params(wmc_rv_params_t* p) {
    if (p == nullptr)
        return;
    for (char** s : {&p->vm_resource_groups, &p->vm_prefix, &p->wmc_workdir, &p->vmsize_offering, &p->logon_name,
                     &p->vanto_install_dir, &p->connect_string}) {
        free(*s);
        *s = nullptr;
    }
}

int _wmc_isready(void) {
    return status.loaded & 0x1;
}
void _wmc_set_ready(void) {
    status.loaded |= 0x1;
}

int wmc_get_state(void) {
    return status.state;
}
int wmc_unset_state(int bits) {
    // With a state of 0x5 and bits of 0x1 the result is 0x4; bits that were not set stay clear.
    status.state &= ~bits;
    return 0;
}
void _wmc_or_state(int bits) {
    status.state |= bits;
}

// Returns 0 and remembers the path when the file exists and, if readable is set, can be read. The
// directory "/conf" and the cluster "c1" give "/conf/vy_conf.c1.xml".
int wmc_check_rv_conf_file(const char* confDir, const char* clusterName, int readable) {
    static const char fname[] = "wmc_check_rv_conf_file";
    // Forgets the earlier path first, so after a failed check wmc_conf_get_rv_conf_file_path
    // returns null and not an old file.
    status.confPath[0] = '\0';
    if (confDir == nullptr || *confDir == '\0' || clusterName == nullptr || *clusterName == '\0')
        return -1;
    char path[kWmcConfPathSize];
    int n = snprintf(path, sizeof path, "%s%s%s.%s.xml", confDir, "/", "vy_conf", clusterName);
    // A path that does not fit is not the file: refuse it rather than test
    // a cut one.
    if (n < 0 || n >= static_cast<int>(sizeof path)) {
        _wmc_syslog(LOG_DEBUG, "%s: %s does not exist", fname, path);
        return -1;
    }
    if (access(path, F_OK) != 0) {
        _wmc_syslog(LOG_DEBUG, "%s: %s does not exist", fname, path);
        return -1;
    }
    // AT_EACCESS tests with the effective user, the one wmc_chuser switches; plain access would
    // test the real user.
    if (readable && faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0) {
        _wmc_syslog(LOG_INFO, "%s: %s not accessible", fname, path);
        return -1;
    }
    // n leaves out the terminator, so one more byte is copied. It fits, since both buffers have
    // the same size and longer paths were refused.
    memcpy(status.confPath, path, static_cast<size_t>(n) + 1);
    return 0;
}

// Points into the status record, so the text changes with the next wmc_check_rv_conf_file or
// reset.
const char* wmc_conf_get_rv_conf_file_path(void) {
    return status.confPath[0] != '\0' ? status.confPath : nullptr;
}

// Leaves the log's de-duplication alone, which has its own wmc_syslog_reset.
void _wmc_params_reset(void) {
    _wmc_gparam_free(&_gparams);
    status = ModuleStatus{};
    wmc_initialized = 0;
    wmc_last_logoff = 0;
}
