// The daemon's start-up sequence, step by step in the order it runs.
#include "daemon/core/core_init.h"
#include "daemon/core/startup.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/cmdline.h"
#include "base/child_proc.h"
#include "base/daemon_util.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/mem_units.h"
#include "base/time/clock.h"
#include "base/time/date_fmt.h"
#include "base/time/dt_window.h"
#include "base/time/timing_line.h"
#include "base/toolkit.h"
#include "comm/channel/channel.h"
#include "comm/client/call_dok.h"
#include "comm/client/comm_init.h"
#include "comm/client/master_list.h"
#include "comm/client/privileges.h"
#include "comm/names/host_cache.h"
#include "comm/names/name_service.h"
#include "conf/audit.h"
#include "conf/env_file.h"
#include "conf/mode.h"
#include "conf/passwd_conf.h"
#include "daemon/core/command_line.h"
#include "daemon/core/config_step.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/core/exec_user.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/core/host_type_report.h"
#include "daemon/runtime/local_resources.h"
#include "daemon/runtime/restart_program.h"
#include "daemon/core/signals.h"
#include "daemon/core/slave_only.h"
#include "daemon/core/startup_settings.h"
#include "daemon/core/events.h"
#include "daemon/core/kservice.h"
#include "daemon/core/main_loop.h"
#include "daemon/core/periodic.h"
#include "daemon/load/host_attr_plugin.h"
#include "daemon/core/supervision.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/runtime/udp_listener.h"
#include "daemon/load/load_receipt.h"
#include "daemon/load/ncpus.h"
#include "daemon/load/static_edok.h"
#include "daemon/load/topology_tree.h"
#include "daemon/master/master_role.h"
#include "daemon/master/rvmod.h"
#include "daemon/master/conf_from_master.h"
#include "daemon/model/cluster.h"
#include "daemon/model/conf_open.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/host_node.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"

namespace {

const char kMain[] = "main";
const int kMasterListRetryMs = 180 * 1000;
const int kTakeOverDelayMs = 6 * 1000;
const int kProtocolVersion = 26;

const char* param(int row) {
    return dokParams[row].value;
}

// ---- Parameters and log -------------------------------------------------------

// The log of a start-up failure before the daemon log is open: the log
// directory from the environment when given (it then becomes the table's
// value too), standard error at debug level 2 and, without that variable,
// in the report modes.
void openEarlyLog(const dok::CommandLine& cl) {
    bool platform = inNuvMode();
    const char* envName = platform ? "NUV_LOGDIR" : "QAL_LOGDIR";
    int dirRow = platform ? DP_NUV_LOGDIR : DP_QAL_LOGDIR;
    const char* fromEnv = getenv(envName);
    if (fromEnv != nullptr)
        dok::setText(&dokParams[dirRow].value, fromEnv);
    bool toStderr = dok_debug == 2 || (fromEnv == nullptr && (cl.hostTypeReport || cl.topologyReport));
    _kx_openlog("dok", param(dirRow), toStderr ? 1 : 0, param(platform ? DP_NUV_LOG_MASK : DP_QAL_LOG_MASK));
}

// A relative environment directory names a place under the directory the
// daemon was started in, but the daemon soon works in the temporary
// directory: its restarts (which pass the directory on with -d and in the
// environment), the programs it starts and every later look into the
// directory would take the name from there, where any user may have made
// it. It is made absolute here, against the start directory, before
// anything reads or exports it: the -d word, else the variables that name
// it. The text is otherwise kept as given (a link in it stays a link).
std::string absoluteDashD;

std::string absoluteFromStart(const dok::CommandLine& cl, const char* dir) {
    // A leading "./" or a lone "." adds nothing to the path but noise.
    std::string rest = dir;
    size_t from = 0;
    while (rest.compare(from, 2, "./") == 0) {
        from += 2;
        while (from < rest.size() && rest[from] == '/')
            from++;
    }
    rest.erase(0, from);
    if (rest == ".")
        rest.clear();
    char start[PATH_MAX];
    if (getcwd(start, sizeof start) == nullptr) {
        openEarlyLog(cl);
        kx_syslog(LOG_ERR, "%s: %s() failed, %m: the environment directory <%s> is relative to a directory that "
                           "cannot be named.", kMain, "getcwd", dir);
        dok_Exit(kMain);
    }
    std::string whole = start;
    if (!rest.empty())
        whole += (whole == "/" ? "" : "/") + rest;
    return whole;
}

void makeEnvDirAbsolute(dok::CommandLine* cl) {
    if (cl->envDir != nullptr && cl->envDir[0] != '/' && cl->envDir[0] != '\0') {
        absoluteDashD = absoluteFromStart(*cl, cl->envDir);
        cl->envDir = absoluteDashD.c_str();
    }
    for (const char* name : {"QAL_ENVDIR", "NUV_ENVDIR", "NUV_CONFDIR"}) {
        const char* dir = getenv(name);
        if (dir != nullptr && dir[0] != '/' && dir[0] != '\0')
            setenv(name, absoluteFromStart(*cl, dir).c_str(), 1);
    }
}

// A -d directory is the one the daemon reads, whatever its environment
// says: exported before the environment file is looked for (the search
// prefers the environment's directory), it is also what every program the
// daemon starts inherits.
void exportEnvDirOption(const dok::CommandLine& cl) {
    if (cl.envDir == nullptr)
        return;
    setenv("QAL_ENVDIR", cl.envDir, 1);
    // nuv.conf is looked for in NUV_ENVDIR and NUV_CONFDIR first: one the
    // environment gave gives way to -d as well.
    if (getenv("NUV_ENVDIR") != nullptr || getenv("NUV_CONFDIR") != nullptr)
        setenv("NUV_ENVDIR", cl.envDir, 1);
}

// The directory the environment file was looked for in: the one QAL_ENVDIR
// names (a -d directory is exported there first), else -d's, else /etc.
std::string envDirLookedIn(const dok::CommandLine& cl) {
    const char* asked = getenv("QAL_ENVDIR");
    if (asked != nullptr && *asked != '\0')
        return asked;
    return cl.envDir != nullptr ? cl.envDir : "/etc";
}

void readParameters(const dok::CommandLine& cl) {
    exportEnvDirOption(cl);
    if (initenv_(dokParams, cl.envDir) == 0)
        return;
    int failure = kxerrno;
    // The file initenv_ could not open, before the look-up of qal.conf's
    // path below names its own.
    const std::string unopened = confFullPath;
    const std::string dir = envDirLookedIn(cl);
    openEarlyLog(cl);
    std::string qalPath;
    if (inNuvMode() && errOfOpenQalConf != 0) {
        char* path = nullptr;
        qalPath = getQalConfPath_(cl.envDir, &path) == 0 && path != nullptr ? path : dir + "/qal.conf";
        errno = errOfOpenQalConf;
        kx_syslog(LOG_ERR, "%s: initenv_:fopen(%s) failed, %m.", kMain, qalPath.c_str());
    }
    kxerrno = failure;
    if (failure == KXE_QAL_CONF_OPEN || failure == KXE_NUV_CONF_OPEN)
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", kMain, "initenv_:fopen", unopened.c_str());
    kxerrno = failure;
    // The last line says what is missing, and where it was looked for: in
    // platform mode a missing qal.conf is passed over for nuv.conf, whose
    // name alone would hide that the file an operator wrote was not found.
    std::string why = kx_sysmsg();
    if (failure == KXE_NUV_CONF_OPEN && !qalPath.empty())
        why = "Unable to open file qal.conf (" + qalPath + ") or nuv.conf (" + unopened + ")";
    else if ((failure == KXE_QAL_CONF_OPEN || failure == KXE_NUV_CONF_OPEN) && !unopened.empty())
        why += " (" + unopened + ")";
    kx_syslog(LOG_ERR, "%s: %s(%s) failed. %s", kMain, "initenv_", dir.c_str(), why.c_str());
    dok_Exit(kMain);
}

// The environment directory for the rest of the daemon.
void settleEnvDir(const dok::CommandLine& cl) {
    bool platform = inNuvMode();
    const char* dir = cl.envDir;
    if (dir != nullptr) {
        setenv(platform ? "NUV_ENVDIR" : "QAL_ENVDIR", dir, 1);
    } else {
        dir = platform ? getenv("NUV_ENVDIR") : getenv("QAL_ENVDIR");
        if (dir == nullptr && platform)
            dir = getenv("NUV_CONFDIR");
    }
    if (dir == nullptr) {
        dir = "/etc";
        if (cl.hostTypeReport || cl.topologyReport) {
            fprintf(stderr, "Environment variable %s is not defined.\n", platform ? "NUV_ENVDIR or NUV_CONFDIR" : "QAL_ENVDIR");
            fprintf(stderr, "Reading configuration from %s/%s.conf\n", dir, prefix);
        }
    }
    dok::setText(&env_dir, dir);
    if (dok_debug > 1)
        fprintf(stderr, "Reading configuration from %s/%s.conf\n", env_dir, prefix);
}

void readCipherSettings(const dok::CommandLine& cl) {
    if (readAesConf(env_dir) == 0)
        return;
    openEarlyLog(cl);
    kx_syslog(LOG_ERR, "dok readAesConf error, exit.");
    dok_Exit(kMain);
}

// Parameters, mode and log, up to the twin copying of the daemon's table.
void openLogAndParameters(dok::CommandLine* line) {
    setNuvMode();
    setenv("QAL_DOK_API_NTRIES", "1", 1);
    makeEnvDirAbsolute(line);
    const dok::CommandLine& cl = *line;
    readParameters(cl);
    // A copy: the twin copying below may replace the row the mask came from.
    const char* chosen = dok::chooseLogMask();
    std::string maskText = chosen != nullptr ? chosen : "";
    const char* mask = chosen != nullptr ? maskText.c_str() : nullptr;
    dok::setModePrefixes();
    settleEnvDir(cl);
    dok::copyLogTwins();
    readCipherSettings(cl);
    getLogClass_(param(DP_NUV_DEBUG_DOK), param(DP_NUV_TIME_DOK));
    dok::readLogRotation();
    dok::openDaemonLog(mask);
    if (inNuvMode())
        kx_syslog(LOG_NOTICE, "%s", dok::kVersionBanner);
    // A check or a report starts no daemon: the daemon's log records no start.
    if (!dok_CheckMode)
        kx_syslog(LOG_INFO, "Dok starting...");
    if (getLasLogMsg() != nullptr)
        kx_syslog(LOG_ERR, "%s", getLasLogMsg());
    setDOKParams(inNuvMode() ? nuvEnabledPara : nuvDisabledPara);
    dok::logParameterValues(mask);
}

// ---- Daemonising ----------------------------------------------------------------

// The soft descriptor limit capped at 65535 when it is higher; true when it was.
bool capDescriptorLimit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || !dok::descriptorLimitTooHigh(rl.rlim_cur))
        return false;
    kx_syslog(LOG_INFO, "%s: The nofile limit is now in excess of 65535. This may cause performance issues with your cluster.",
              kMain);
    long old = rl.rlim_cur == RLIM_INFINITY ? -1 : (long)rl.rlim_cur;
    rl.rlim_cur = 65535;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        kx_syslog(LOG_INFO, "%s: Failed to set limit for <nofile>.", kMain);
        return false;
    }
    kx_syslog(LOG_INFO, "%s: Limit for <nofile> was changed from %ld to 65535.", kMain, old);
    return true;
}

void daemonise() {
    chanCloseAll_();
    if (useUdpThread)
        stopUdpThread();
    bool capped = capDescriptorLimit();
    struct rlimit rl;
    // The sockets a restart handed over stay for initSock to take over. The
    // standard descriptors stay for the starter, which says there how the
    // start went; daemonize_ points the daemon's own at /dev/null.
    dok::closeDescriptorsFrom(3, dok::handedSockets());
    daemonize_(1);
    // Detaching raises the soft limit to the hard one again; the cap stays.
    if (capped && getrlimit(RLIMIT_NOFILE, &rl) == 0 && dok::descriptorLimitTooHigh(rl.rlim_cur)) {
        rl.rlim_cur = 65535;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    errno = 0;
    if (nice(-40) == -1 && errno != 0)
        kx_syslog(LOG_WARNING, "%s: %s(%d) failed, %m.", kMain, "nice", -40);
    if (initDokSock_() < 0)
        kx_syslog(LOG_WARNING, "%s: %s() failed. %s", kMain, "initDokSock_", kx_sysmsg());
}

void changeToTempDir() {
    if (dok_debug > 1 || kxTmpDir_ == nullptr)
        return;
    if (chdir(kxTmpDir_) != 0)
        kx_syslog(LOG_WARNING, "%s: %s(%s) failed, %m.", kMain, "chdir", kxTmpDir_);
}

// ---- After the master list --------------------------------------------------

void logStartupFacts(int argc, char** argv, bool droppedMasterHosts) {
    DOK_DEBUG_LOG(LC_TRACE | LC_HANG, LOG_DEBUG, "%s: logclass=%x", kMain, logclass);
    kx_syslog(LOG_NOTICE, "%s", argvmsg_(argc, argv));
    logBadQalHostNetFIlters(kMain, nullptr);
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: QAL_UNIT_FOR_LIMITS=<%d>", kMain, unifiedUnit);
    if (droppedMasterHosts)
        kx_syslog(LOG_WARNING, "Invalid or duplicated hostname in %s_MASTER_LIST. Ignoring host", capitalPrefix);
}

// The road of a master candidate, or of a host outside the master list.
void takeTheRoad(const dok::CommandLine& cl) {
    if (isMasterCandidate) {
        {
            dok::TimingLine timing("initAndConfig");
            initAndConfig(dok_CheckMode, &kernelPerm);
        }
        checkExecutionUser();
        if (myClusterPtr != nullptr && myClusterPtr->name != nullptr)
            ns_setP4RegHostsCache(myClusterPtr->name);
        return;
    }
    if (dok_CheckMode) {
        if (cl.hostTypeReport) {
            printHostTypeInfo(cl.topologyReport);
            exit(0);
        }
        if (cl.topologyReport) {
            printTopology();
            exit(0);
        }
        printf("Current host is a slave-only DOK host\n");
        fflush(stdout);
        exit(-8);
    }
    slaveOnlyInit();
}

// Ends a run that only checked the configuration or printed a report once
// the configuration step has run. With provisioning configured that step
// started the provisioning library's thread: it is stopped and joined first,
// for the exit's destructors would free what the thread is using.
[[noreturn]] void endCheckRun(int status) {
    rvmod_fini();
    exit(status);
}

void printReports(const dok::CommandLine& cl) {
    if (cl.hostTypeReport) {
        printHostTypeInfo(cl.topologyReport);
        endCheckRun(0);
    }
    if (cl.topologyReport) {
        printTopology();
        fflush(stdout);
        endCheckRun(0);
    }
}

void settleLocalHost() {
    dok::setLocalHostTopology(topHost);
    dok::setMasterRole(myHostPtr != nullptr && myHostPtr->hostNo == 0);
    if (masterMe) {
        libHostLookupTimeout = nslookupTimeout;
        if (loadDokPlugin)
            sim_init();
    } else {
        libHostLookupTimeout = -1;
    }
    dok::clearLocalInactivity();
}

// Everything between the configuration and the main loop. Whether this host
// runs yxd.
int prepareToServe() {
    if (inNuvMode()) {
        initkservice();
        if (eventinit(param(DP_NUV_LIBDIR), param(DP_NUV_EVENT_PLUGIN), param(DP_NUV_EVENT_MASK)) < 0)
            kx_syslog(LOG_ERR, "%s: failed to initialize event module", kMain);
    }
    // Before the take-over wait: a stop asked for during it (Ctrl-C, SIGTERM)
    // is then logged and ends the daemon in order once the wait is over,
    // rather than killing it silently.
    installSignalHandlers();
    if (isMasterCandidate) {
        if (masterMe) {
            dokStartSleepHook(kTakeOverDelayMs);
            initNewMaster(1);
        }
        initMiscLiStruct();
    }
    int yxdHost = isYxdHost();
    DOK_DEBUG_LOG(LC_YORBEX, LOG_DEBUG, yxdHost ? "%s: I am a yxd candidate host." : "%s: I am not a yxd candidate host.",
                  kMain);
    if (isMasterCandidate)
        doStaticEdok();
    setPeriodicTimer();
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: Daemon running (%d,%d,%d)", kMain,
                  myClusterPtr != nullptr ? myClusterPtr->clusterNo : 0, (int)ntohs(dok_port), kProtocolVersion);
    changeToTempDir();
    if (isDesktopCluster())
        logDeskopClusterParam();
    kx_CC_logEvent(1, "<%s>: Audit started successfully.", "dok");
    kx_CC_logEvent(6, "<%s>: Daemon started successfully by uid <%ld>.", "dok", (int)getuid());
    setMemAttr(topHost, getMaxMem4Top());
    initNumofCoresThreads();
    SetOomProtect(dok::debugOn(LC_TRACE) ? 1 : 0);
    // Children of the daemon lose the protection.
    pthread_atfork(nullptr, nullptr, CancelOomProtect);
    return yxdHost;
}

}  // namespace

bool dok::readMasterList(void) {
    for (;;) {
        if (initMasterList_() == 0)
            return kxerrno == KXE_DOK_IGNORED;
        int failure = kxerrno;
        if (failure == KXE_TOO_FEW_HOSTS) {
            kx_syslog(LOG_ERR, "There is no valid host in %s_MASTER_LIST", capitalPrefix);
            if (paramIsYes(param(DP_NUV_DOK_NETWORK_UNAVAIL_RETRY))) {
                dokStartSleepHook(kMasterListRetryMs);
                continue;
            }
        } else if (failure == KXE_NO_MEMORY) {
            errno = ENOMEM;
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kMain, "malloc");
        }
        dok_Exit("initMasterList");
    }
}

void dok::checkConfFromMaster(void) {
    const char* getConf = param(DP_NUV_GET_CONF);
    if (getConf == nullptr || strcasecmp(getConf, "DOK") != 0)
        return;
    if (isMasterCandidate) {
        kx_syslog(LOG_ERR, "Master candidate can not set %s_GETCONF=DOK.", capitalPrefix);
        dok_Exit("initMasterList");
    }
    if (param(DP_NUV_DOK_PORT) == nullptr) {
        kx_syslog(LOG_ERR, "dok port is not defined.");
        dok_Exit(kMain);
    }
    if (checkDokPort(param(DP_NUV_DOK_PORT), kMain) == 0)
        dok_Exit(kMain);
    if (getenv("RECONFIG_CHECK") == nullptr)
        waitmasterann();
}

void dok::finishCheck(void) {
    if (dok_CheckError == -2) {
        kx_syslog(LOG_WARNING, "Checking Done. Warning(s)/error(s) found.");
        endCheckRun(-2);
    }
    kx_syslog(LOG_INFO, "Checking Done.");
    endCheckRun(0);
}

void dok::dokMain(int argc, char** argv) {
    // Until its log is usable, a start that fails says why where it was
    // started, whatever log the failure finds open.
    dok::echoErrorsOnStandardError(true);
    // First: no program the daemon starts sees the variables.
    dok::takeHandedSockets();
    dok::takeRestartedFor();
    dok::takeProgramName(argv[0]);
    initDaemonFloors();
    notePerfLogStart();
    setServiceStarting_();
    if (!setServiceRunning_()) {
        _kx_openlog("dok", nullptr, 0, nullptr);
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kMain, "setServiceRunning");
        dok_Exit(kMain);
    }
    kernelPerm = 0;
    saveDaemonDir_(argv[0]);
    dok::commInit_();
    setDokMode(1);
    _i18n_init();

    CommandLine cl = parseCommandLine(argc, argv);
    // In the foreground nothing detaches the daemon from whoever started it:
    // descriptors it was handed (a user's files or sockets) would stay open in
    // a root process and pass to its children. The sockets a restart handed
    // over are the daemon's own, and stay.
    if (cl.foreground)
        dok::closeDescriptorsFrom(3, dok::handedSockets());
    if (cl.check) {
        fputs("\n", stderr);
        printVersion();
    }
    if (cl.outcome == CommandLine::kVersion) {
        printVersion();
        // At once: a restart's check runs the daemon so, and waits for this
        // end; nothing the exit would run (a sanitizer's leak scan among
        // them) belongs to it.
        fflush(stderr);
        _exit(0);
    }
    if (cl.outcome == CommandLine::kUsage)
        usage(argv[0]);
    applyCommandLine(cl);
    bool report = cl.hostTypeReport || cl.topologyReport;

    openLogAndParameters(&cl);
    readEarlySettings(cl.debugLevel >= 0);
    char* msgBuf = static_cast<char*>(calloc((size_t)maxBufferSize, 1));
    if (msgBuf == nullptr) {
        fprintf(stderr, "%s: %s(%d) failed, %s.\n", kMain, "calloc", maxBufferSize, strerror(errno));
        exit(1);
    }
    if (!cl.foreground && !report && dok_debug <= 1)
        daemonise();
    // From here on the process is the daemon's, its log open: a crash during
    // the rest of the start (the wait for the master's configuration among
    // it) leaves its crash log. A check or a report is no daemon.
    if (!dok_CheckMode)
        installCrashHandler();

    if (!checkHarvestConflict()) {
        kx_syslog(LOG_ERR, "conflict configuration for harvesting, only one harvesting type can be configured for "
                           "the host, exit.");
        free(msgBuf);
        dok_Exit(kMain);
    }
    if (param(DP_NUV_MASTER_LIST) == nullptr) {
        kx_syslog(LOG_ERR, "%s_MASTER_LIST is missing.", capitalPrefix);
        dok_Exit(kMain);
    }
    ns_logIPv6Options();
    umask(022);
    bool dropped = readMasterList();
    isMasterCandidate = getIsMasterCandidate_();
    dok::setMasterCandidateCount(getNumMasterCandidates_());
    readLocalConfs(nullptr);
    dokStartTime = kx_time();
    checkConfFromMaster();
    changeToTempDir();

    readLateSettings();
    logStartupFacts(argc, argv, dropped);
    qalHpcExt = getQALHPCExtensions_(param(DP_QAL_HPC_EXTENSIONS));
    isMasterCandidate = getIsMasterCandidate_();
    dok::setMasterCandidateCount(getNumMasterCandidates_());
    initTop(&topHost);
    readYVNetworkSettings();

    takeTheRoad(cl);
    printReports(cl);
    // A rewrite killed half-way left its temporary beside the file.
    if (!dok_CheckMode)
        dok::removeStaleHostTemps(env_dir);
    settleLocalHost();
    if (isMasterCandidate && dok_CheckMode)
        finishCheck();
    // Configured and holding its port: a detached start ends here with
    // status 0, before the master-to-be's take-over wait; the datagrams that
    // come meanwhile wait for the main loop.
    dok::tellStarterReady();
    int yxdHost = prepareToServe();
    enterMainLoop(argc, argv, yxdHost, msgBuf);
}

int load_objects(void) {
    return 0;
}
