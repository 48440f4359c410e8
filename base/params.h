// Parameter tables shared by every program: the library's table genParams_,
// the sudoers table sudoParams_, and the process-wide values the configuration
// reader settles once. The configuration library (conf/) fills them; the base
// library only reads them.
#pragma once

#include <cstdio>

// One row of a parameter table. A table is a fixed array ended by a row whose
// name is null; rows are addressed by their index, so a table's order is part
// of its interface. The value is a heap text owned by the table, or null.
struct confParam {
    const char* name;
    char* value;
};

// Row numbers of genParams_.
enum genParamsRow {
    GP_QAL_CONFDIR = 0,
    GP_QAL_SERVERDIR = 1,
    GP_QAL_DOK_DEBUG = 2,
    GP_QAL_HUX_DEBUG = 3,
    GP_QAL_STRIP_DOMAIN = 4,
    GP_QAL_DOK_PORT = 5,
    GP_QAL_HUX_PORT = 6,
    GP_QAL_LOG_MASK = 7,
    GP_QAL_SERVER_HOSTS = 8,
    GP_QAL_AFS_CELLNAME = 9,
    GP_QAL_KRB_SERVICE = 10,
    GP_QAL_KRB_SRVTAB_FILE = 11,
    GP_QAL_AUTH = 12,
    GP_QAL_USE_HOSTEQUIV = 13,
    GP_QAL_ID_PORT = 14,
    GP_QAL_DCE_KEYFILE = 15,
    GP_QAL_DCE_PRINCIPAL = 16,
    GP_QAL_HUX_TIMEOUT = 17,
    GP_QAL_API_CONNTIMEOUT = 18,
    GP_QAL_API_RECVTIMEOUT = 19,
    GP_QAL_AM_OPTIONS = 20,
    GP_QAL_TMPDIR = 21,
    GP_QAL_LOGDIR = 22,
    GP_QAL_CLUSTER_ID = 23,
    GP_QAL_DB_HOST = 24,
    GP_QAL_EVENT_RECEIVER = 25,
    GP_QAL_EVENT_PROGRAM = 26,
    GP_QAL_SECUREDIR = 27,
    GP_QAL_DHCP_ENV = 28,
    GP_QAL_SYMBOLIC_LINK = 29,
    GP_QAL_MASTER_LIST = 30,
    GP_QAL_MLS_LOG = 31,
    GP_QAL_ULDB_DOMAIN = 32,
    GP_QAL_ENABLE_CSA = 33,
    GP_QAL_INTERACTIVE_STDERR = 34,
    GP_QAL_USER_DOMAIN = 35,
    GP_QAL_LOG_MASK_WIN = 36,
    GP_QAL_USE_PWM = 37,
    GP_QAL_JX_NON_PRIVILEGED_PORTS = 38,
    GP_QAL_GET_CONF = 39,
    GP_QAL_GETCONF_MAX = 40,
    GP_QAL_SECURE_COMM = 41,
    GP_QAL_DEBUG_DOK = 42,
    GP_QAL_TIME_DOK = 43,
    GP_QAL_RSH = 44,
    GP_QAL_STRICT_CHECKING = 45,
    GP_QAL_JX_ALLOW_ADDRESS_MAPPING = 46,
    GP_QAL_HOST_NET_FILTER = 47,
    GP_QAL_DT_CLUSTER_WINDOW = 48,
    GP_QAL_DT_CLUSTER_EVALUATE_INTERVAL = 49,
    GP_QAL_NON_PRIVILEGED_PORTS = 50,
    GP_QAL_USE_PWD_WIN = 51,
    GP_QAL_LOGDIR_USE_WIN_REG = 52,
    GP_QAL_SLURM_TMPDIR = 53,
    GP_QAL_HOST_CACHE_DISABLE = 54,
    GP_QAL_SHIFT_JIS_INPUT = 55,
    GP_NUV_CONFDIR = 56,
    GP_NUV_SERVERDIR = 57,
    GP_NUV_DOK_DEBUG = 58,
    GP_NUV_STRIP_DOMAIN = 59,
    GP_NUV_DOK_PORT = 60,
    GP_NUV_LOG_MASK = 61,
    GP_NUV_MASTER_LIST = 62,
    GP_NUV_DOK_CONNTIMEOUT = 63,
    GP_NUV_DOK_RECVTIMEOUT = 64,
    GP_NUV_TMPDIR = 65,
    GP_NUV_LOGDIR = 66,
    GP_NUV_CLUSTER_ID = 67,
    GP_NUV_GET_CONF = 68,
    GP_NUV_GETCONF_MAX = 69,
    GP_NUV_DEBUG_DOK = 70,
    GP_NUV_TIME_DOK = 71,
    GP_NUV_PREFERRED_IP_MASK = 72,
    GP_NUV_QAL_CONFDIR = 73,
    GP_NUV_QAL_ENVDIR = 74,
    GP_NUV_HOST_CACHE_DISABLE = 75,
    GP_NUV_RSH = 76,
    GP_QAL_DUALSTACK_PREFER_IPV6 = 77,
    GP_QAL_HOST_CACHE_PTTL = 78,
    GP_QAL_HOST_CACHE_NTTL = 79,
    GP_NUV_DUALSTACK_PREFER_IPV6 = 80,
    GP_NUV_HOST_CACHE_PTTL = 81,
    GP_NUV_HOST_CACHE_NTTL = 82,
    GP_QAL_LINUX_LEGACY_ACCT = 83,
    GP_NUV_DHCP_ENV = 84,
    GP_NUV_ENABLE_SUPPORT_IPV6 = 85,
    GP_QAL_ENABLE_SUPPORT_IPV6 = 86,
    GP_QAL_DT_CLUSTER_DISPATCH_WINDOW_ENH = 87,
    GP_QAL_NUV_ENVDIR = 88,
    GP_QAL_UNIT_FOR_LIMITS = 89,
    GP_SIMU_LARGE_MEMINFO_FILE = 90,
    GP_SIMU_LARGE_ZEBINFO_MULTIPLIED_BY = 91,
    GP_QAL_GETPASSWD_RETRY_COUNT = 92,
    GP_NUV_LOGDIR_USE_WIN_REG = 93,
    GP_QAL_LOAD_USER_PROFILE = 94,
    GP_QAL_IO_TIMEOUT = 95,
    GP_QAL_DOK_API_NTRIES = 96,
    GP_NUV_SIMPLIFIED_WEM = 97,
    GP_QAL_QUIB_PORT_RANGE = 98,
    GP_NUV_PREDEFINED_RESOURCES = 99,
    GP_QAL_ENABLE_NUV = 100,
    GP_QAL_STRICT_RESREQ = 101,
    GP_NUV_EXEC_PASSWORD_CIPHER = 102,
    GP_QAL_EXEC_PASSWORD_CIPHER = 103,
    GP_NUV_ENABLE_AUTO_DAEMON_SHUTDOWN = 104,
    GP_DAEMON_SHUTDOWN_DELAY = 105,
    GP_QAL_CRAY_PS_CLIENT = 106,
    GP_NUV_LOGFILE_OWNER = 107,
    GP_QAL_LOGFILE_OWNER = 108,
    GP_NUV_TMPDIR_USE_WIN_REG = 109,
    GP_QAL_TMPDIR_USE_WIN_REG = 110,
    GP_QAL_SIMULATION = 111,
    GP_QAL_JOB_PROC_CHKINTERVAL = 112,
    GP_QAL_SIMU_DISABLE_AUTODNS = 113,
    GP_KXB_UPPERCASE_DOMAIN_NAME = 114,
    GP_QAL_SAVE_OLD_FORMAT_PASSWD = 115,
    GP_QAL_PASSWD_DIR = 116,
    GP_QAL_REMOTE_COPY_CMD = 117,
    GP_QAL_ZEB_LINUX_ENHANCE = 118,
    GP_QAL_WINDOWS_HOST_TYPES = 119,
    GP_QAL_ZEB_REDHAT_LINUX_ENHANCE = 120,
    GP_QAL_REG_HOSTCACHE = 121,
    GP_KXB_SHAREDIR = 122,
    GP_QAL_NON_SHARED_SERVERS = 123,
    GP_QAL_VY_CONFDIR = 124,
    GP_QAL_VANTO_INSTALL_DIR = 125,
    GP_QAL_VY_TIMEOUT = 126,
    GP_QAL_PROCESS_TRACKING = 127,
    GP_QAL_LINUX_CGROUP_ACCT = 128,
    GP_QAL_WIN_USE_THREAD_TOKEN = 129,
    GP_QAL_GETPWNAM_RETRY = 130,
    GP_KXB_RESOURCE_ENFORCE = 131,
    GP_KXB_FANOUT_TIMEOUT_PER_LAYER = 132,
    GP_KXB_CGROUP_MEM_INCLUDE_CACHE = 133,
    GP_KXB_CGROUP_MEMSWAP_USAGE = 134,
    GP_NROWS = 135
};

// Row numbers of sudoParams_.
enum sudoParamsRow {
    SP_QAL_STARTUP_USERS = 0,
    SP_QAL_STARTUP_PATH = 1,
    SP_KXB_PRE_POST_EXEC_USER = 2,
    SP_QAL_EEXEC_USER = 3,
    SP_QAL_EAUTH_USER = 4,
    SP_QAL_EAUTH_KEY = 5,
    SP_QAL_LOAD_PLUGINS = 6,
    SP_KXB_PRE_POST_EXEC_LABEL = 7,
    SP_NUV_STARTUP_USERS = 8,
    SP_NUV_STARTUP_PATH = 9,
    SP_QAL_AUDIT_ENABLE = 10,
    SP_QAL_AUDIT_DIR = 11,
    SP_QAL_NUV_ADMIN_USER = 12,
    SP_QAL_NUV_ADMIN_PASSWD = 13,
    SP_NUV_STARTUP_ALTERNATE_PATHS = 14,
    SP_NROWS = 15
};

extern confParam genParams_[];
extern confParam sudoParams_[];

// 1 while the platform layer is enabled (the NUV_ keys win); only ever goes
// from 1 to 0.
extern int nuvEnabled;
// The temporary directory chosen by the configuration reader; null until it
// has run (the log then has no temporary directory to fall back to).
extern char* kxTmpDir_;
// Path of the environment file that could not be opened (at most 255 characters).
extern char confFullPath[256];

namespace dok {
// Frees every value of a table and leaves each null.
void clearParamValues(confParam* table);
}  // namespace dok
