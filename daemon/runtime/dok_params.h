// The daemon's own parameter table dokParams, the twin copying of its QAL_ and
// NUV_ keys, and the daemon's view of the operating mode.
#pragma once

#include "base/params.h"

// The keys of dokParams in row order. The table and its row enum are both made
// from this one list, so a row's number is its position here.
#define DOK_PARAM_KEYS(X) \
    X(QAL_CONFDIR) \
    X(QAL_DOK_DEBUG) \
    X(QAL_SERVERDIR) \
    X(QAL_LOGDIR) \
    X(QAL_DOK_PORT) \
    X(QAL_HUX_PORT) \
    X(QAL_DEBUG_DOK) \
    X(QAL_TIME_DOK) \
    X(QAL_LOG_MASK) \
    X(QAL_CONF_RETRY_MAX) \
    X(QAL_CONF_RETRY_INT) \
    X(QAL_REMOTE_IDLE) \
    X(QAL_DOK_PLUGINDIR) \
    X(QAL_DOK_RCVBUF) \
    X(QAL_CROSS_UNIX_NT) \
    X(QAL_CLUSTER_ID) \
    X(QAL_DOK_IGNORE_CHECKSUM) \
    X(QAL_MASTER_LIST) \
    X(QAL_REJECT_NONQALHOST) \
    X(QAL_DOK_KSTAT_RETRY) \
    X(QAL_DOK_JACKUP_BUSY) \
    X(QAL_JX_NON_PRIVILEGED_PORTS) \
    X(QAL_ENVDIR) \
    X(QAL_ENABLE_EXTSCHEDULER) \
    X(QAL_RQ_COMPATIBILITY) \
    X(QAL_STATIC_CPUNUM) \
    X(QAL_LOCAL_RESOURCES) \
    X(QAL_DYNAMIC_HOST_TIMEOUT) \
    X(QAL_DYNAMIC_HOST_UPDATE_CLUSTER_FILE) \
    X(QAL_KEEP_RMSCONN) \
    X(QAL_JX_ALLOW_ADDRESS_MAPPING) \
    X(QAL_DIST_NCPU_THRESHOLD) \
    X(QAL_DIST_NCPU_INCREMENT) \
    X(QAL_DIST_NCPU_INCR_CYCLES) \
    X(QAL_DIST_NCPU_COND) \
    X(QAL_DIST_WORKDIR) \
    X(QAL_DIST_LOCK_RETRYPERIOD) \
    X(QAL_DIST_LOCK_VALIDPERIOD) \
    X(QAL_LIBDIR) \
    X(QAL_DIST_DBNAME) \
    X(QAL_DIST_DBHOST) \
    X(QAL_YORBEX_HOSTS) \
    X(QAL_DYNAMIC_HOST_WAIT_TIME) \
    X(QAL_EDOK_DEBUG) \
    X(QAL_EDOK_BLOCKTIME) \
    X(QAL_EDOK_RESTARTS) \
    X(QAL_HPC_NCPU_INCREMENT) \
    X(QAL_HPC_NCPU_INCR_CYCLES) \
    X(QAL_HPC_NCPU_THRESHOLD) \
    X(QAL_HPC_NCPU_COND) \
    X(QAL_SLURM_PARTITIONS) \
    X(QAL_SLURM_BINDIR) \
    X(QAL_EDOK_DIR) \
    X(KXB_RMS_DBSERVERS_LIST) \
    X(QAL_ENABLE_DUALCORE) \
    X(KXB_MAILPROG) \
    X(KXB_MAILTO) \
    X(KXB_MAILSERVER) \
    X(KXB_SMTP_SERVER) \
    X(QAL_CRAYXT3_NCPU_INCREMENT) \
    X(QAL_CRAYXT3_NCPU_INCR_CYCLES) \
    X(QAL_CRAYXT3_LOCK_RETRYPERIOD) \
    X(QAL_CRAYXT3_LOCK_VALIDPERIOD) \
    X(KXB_SHAREDIR) \
    X(QAL_HUX_ACTIVE_TIME) \
    X(QAL_HPC_EXTENSIONS) \
    X(NUV_DISABLE_AUTOSTART) \
    X(NUV_CONFDIR) \
    X(NUV_GET_CONF) \
    X(NUV_MASTER_LIST) \
    X(NUV_LOGDIR) \
    X(NUV_DOK_PORT) \
    X(NUV_DOK_DEBUG) \
    X(NUV_DEBUG_DOK) \
    X(NUV_TIME_DOK) \
    X(NUV_LOG_MASK) \
    X(NUV_CONF_RETRY_INT) \
    X(NUV_CONF_RETRY_MAX) \
    X(NUV_LOCAL_RESOURCES) \
    X(NUV_DYNAMIC_HOST_WAIT_TIME) \
    X(NUV_EDOK_DEBUG) \
    X(NUV_EDOK_BLOCKTIME) \
    X(NUV_EDOK_RESTARTS) \
    X(NUV_SERVERDIR) \
    X(NUV_DYNAMIC_HOST_TIMEOUT) \
    X(NUV_DYNAMIC_HOST_UPDATE_CLUSTER_FILE) \
    X(NUV_CLUSTER_ID) \
    X(QAL_GET_CONF) \
    X(NUV_WORKDIR) \
    X(NUV_LIBDIR) \
    X(NUV_ENABLE_DUALCORE) \
    X(NUV_EVENT_PLUGIN) \
    X(NUV_EVENT_MASK) \
    X(NUV_QAL_CONFDIR) \
    X(NUV_JX_ALLOW_ADDRESS_MAPPING) \
    X(NUV_DOK_IGNORE_CHECKSUM) \
    X(NUV_QAL_ENVDIR) \
    X(NUV_EDOK_DIR) \
    X(QAL_MASTER_NSLOOKUP_TIMEOUT) \
    X(NUV_DAEMON_WRAP) \
    X(QAL_RQL_CONSIDER_DUALCORE) \
    X(QAL_MAX_TRY_ADD_HOST) \
    X(NUV_DAEMONS_CPUS) \
    X(NUV_DEFINE_NCPUS) \
    X(NUV_SLAVE_CTRL_REMOTE_HOST) \
    X(NUV_SIMPLIFIED_WEM) \
    X(NUV_PREDEFINED_RESOURCES) \
    X(QAL_USER_DOMAIN) \
    X(NUV_DISABLE_UNRESOLVABLE_HOST) \
    X(QAL_NUV_ENVDIR) \
    X(QAL_SERVER_HOSTS) \
    X(QAL_STRICT_RESREQ) \
    X(NUV_ENABLE_AUTO_DAEMON_SHUTDOWN) \
    X(DAEMON_SHUTDOWN_DELAY) \
    X(QAL_CRASH_LOG) \
    X(KXB_ZARL_WORKDIR) \
    X(QAL_CRAY_LARGE_MEM_FRONT_NODES) \
    X(NUV_ESDOK_TIMEOUT) \
    X(QAL_PASSWD_DIR) \
    X(QAL_LIVE_CONFDIR) \
    X(QAL_LIVE_CONF_THREAD) \
    X(NUV_EDOK_RUNACTIVESESSION) \
    X(NUV_DOK_PERF_LOG_INTERVAL) \
    X(QAL_USE_SLAVE_PLUGIN) \
    X(QAL_DYNAMIC_HOST_KEEP) \
    X(QAL_WINDOWS_HOST_TYPES) \
    X(QAL_TELQ) \
    X(QAL_LOG_MASK_DOK) \
    X(QAL_DOK_UDP_QUEUE) \
    X(QAL_RV_HYPERVISOR_GROUPS) \
    X(QAL_RV_PM_GROUPS) \
    X(QAL_RV_UPDATE_INTERVAL) \
    X(QAL_RV_HYBRID_HOSTTYPES) \
    X(NUV_DOK_NETWORK_UNAVAIL_RETRY) \
    X(NUV_LOG_MAX_SIZE) \
    X(NUV_LOG_MAX_ROTATE) \
    X(NUV_GPU_ENABLED) \
    X(NUV_GPU_MAX_TRY) \
    X(QAL_MASTER_HOST_INACTIVE_NUM) \
    X(QAL_DOKSIM_PLUGIN) \
    X(KXB_ZARL_PORT) \
    X(KXB_ZARL_TIMEOUT) \
    X(QAL_CRAYLINUX_FRONT_NODES) \
    X(QAL_CRAYLINUX_FRONT_NODES_POLL_INTERVAL) \
    X(NUV_CGROUP_UPDATE_INTERVAL) \
    X(QAL_XDR_BUFFER_SIZE) \
    X(QAL_SPECIAL_DNS_ENV) \
    X(QAL_YV_NETWORK_NUM) \
    X(QAL_YV_NETWORK_UPDATE_INTERVAL) \
    X(NUV_MASTER_ANN_BUF_SIZE) \
    X(NUV_DOK_NO_SDOK_CONF_FOR_UNREACH_HOST) \
    X(NUV_DOK_ENABLE_UNBLOCK_ANNOUNCEMENT) \
    X(QAL_DOK_TCP_PEER_CONNS) \
    X(QAL_DOK_TCP_IDLE_TIMEOUT) \
    X(QAL_DOK_QUERY_CHILDREN) \
    X(QAL_DOK_REG_HOSTS_MAX) \
    X(QAL_DOK_DYNAMIC_HOSTS_MAX) \
    X(QAL_DOK_TCP_MSG_TIMEOUT) \
    X(QAL_DOK_TCP_BUFFER_MB) \
    X(QAL_DOK_UDP_QUEUE_LENGTH) \
    X(QAL_DOK_TCP_PEER_REPLY_KB) \
    X(QAL_DOK_SNDBUF) \
    X(QAL_DOK_ROUND_QUEUE)

// Row numbers of dokParams: DP_<KEY>.
enum dokParamsRow {
#define DOK_PARAM_ROW(key) DP_##key,
    DOK_PARAM_KEYS(DOK_PARAM_ROW)
#undef DOK_PARAM_ROW
    DP_NROWS
};

// The daemon's table, ended by a row whose name is null. Values are heap texts
// owned by the table, null until initenv_ or a later copy gives them one.
extern confParam dokParams[DP_NROWS + 1];

// Pairs of rows of dokParams (first, second; the second wins), ended by
// {-1, -1}: the keys copied in platform mode, and those copied in plain mode.
extern const int nuvEnabledPara[][2];
extern const int nuvDisabledPara[][2];

// Makes each pair agree, the second key winning (replaceQalByNuv). In platform
// mode two different values are first logged as a warning. A null table does
// nothing; a copy that runs out of memory leaves the receiving row empty.
void setDOKParams(const int (*pairs)[2]);

// True in platform mode: nuvEnabled and the daemon's platform-mode flag, which
// only checkNuvMode changes (the daemon never calls it).
int inNuvMode(void);

// Sets the platform-mode flag from the process environment and returns the
// directory found there: NUV_ENVDIR, else NUV_CONFDIR (flag 1), else QAL_ENVDIR
// (flag 0), else null (flag 1).
char* checkNuvMode(void);

namespace dok {
// Frees every value of dokParams and puts the platform-mode flag back to 1, as
// in a new process. For tests.
void resetDokParams(void);
}  // namespace dok
