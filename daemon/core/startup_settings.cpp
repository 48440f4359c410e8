// The settings start-up resolves from dokParams, with their clamping and the
// texts of their problems.
#include "daemon/core/startup_settings.h"

#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "base/daemon_util.h"
#include "base/log.h"
#include "base/mem_units.h"
#include "base/toolkit.h"
#include "comm/names/name_service.h"
#include "conf/env_file.h"
#include "conf/ports.h"
#include "daemon/runtime/sender_names.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/model/cluster_params.h"
#include "daemon/model/section_reading.h"
#include "liveconf/liveconf.h"
#include "resreq/strict/evaluator.h"

namespace {

// Names the start-up step in log lines. Functions that can be reached from elsewhere take a caller
// name instead.
const char kMain[] = "main";
// getLog_dest()'s answer while the daemon log goes to its file.
const int kLogToFile = 1;

// The row is a DP_ index into dokParams. The result is null when the parameter is unset, and it
// points at the table's own text, so take it again after setValue has run on that row.
const char* value(int row) {
    return dokParams[row].value;
}

bool isSet(int row) {
    return dokParams[row].value != nullptr;
}

// Stricter than isSet: a parameter given with an empty value is set but has no text. Use this one
// where an empty value should be handled like a missing one, as for the plugin or the host types.
bool hasText(int row) {
    return dokParams[row].value != nullptr && dokParams[row].value[0] != '\0';
}

bool isYes(int row) {
    return dok::paramIsYes(value(row));
}

bool equalsNoCase(int row, const char* text) {
    return value(row) != nullptr && strcasecmp(value(row), text) == 0;
}

// Null counts as a failed parse, so an unset parameter or a missing environment variable can be
// passed straight in. Callers use the number only after a true result.
bool parseInt(const char* text, int& out) {
    return text != nullptr && dok::parseNumber(text, out);
}

void setValue(int row, const char* text) {
    dok::setText(&dokParams[row].value, text);
}

// ---- Before daemonising -----------------------------------------------------

void readPerfLogInterval() {
    // An unset parameter keeps the present interval, while a negative or non-numeric one resets it
    // to 0: "30" gives 30, "-5" gives 0 and an error line.
    if (!isSet(DP_NUV_DOK_PERF_LOG_INTERVAL))
        return;
    int n = 0;
    if (parseInt(value(DP_NUV_DOK_PERF_LOG_INTERVAL), n) && n >= 0) {
        perflogInterval = n;
        return;
    }
    perflogInterval = 0;
    kx_syslog(LOG_ERR, "%s: invalid %s NUV_DOK_PERF_LOG_INTERVAL specified, reset to 0 seconds", kMain,
              value(DP_NUV_DOK_PERF_LOG_INTERVAL));
}

// The execution mode is assigned on both branches, so a rerun can turn it off again.
// disableNotDNSHost is only ever raised here; without the parameter it keeps the value it had.
void readExecutionMode() {
    if (isYes(DP_NUV_SIMPLIFIED_WEM)) {
        nuvSingleUserMode = 1;
        kx_syslog(LOG_INFO, "DOK is running in simplified workload execution mode.");
    } else {
        nuvSingleUserMode = 0;
        kx_syslog(LOG_INFO, "DOK is running in advanced workload execution mode.");
    }
    if (isYes(DP_NUV_DISABLE_UNRESOLVABLE_HOST)) {
        disableNotDNSHost = 1;
        kx_syslog(LOG_INFO, "Master DOK is running in NUV_DISABLE_UNRESOLVABLE_HOST mode. Hosts must be domain "
                            "name system (DNS) resolvable.");
    } else {
        kx_syslog(LOG_INFO, "Master DOK is not running in NUV_DISABLE_UNRESOLVABLE_HOST mode.");
    }
}

// Only warns. Neither parameter is changed, so an unknown word such as "sockets" stays in
// dokParams for whoever reads it later.
void readCpuDefinition() {
    if (!isSet(DP_NUV_DEFINE_NCPUS))
        return;
    if (isSet(DP_QAL_ENABLE_DUALCORE))
        kx_syslog(LOG_WARNING,
                  "You have set two parameters which overlap each other in functionality: NUV_DEFINE_NCPUS and "
                  "NUV_ENABLE_DUALCORE/QAL_ENABLE_DUALCORE. As a best practice, only set NUV_DEFINE_NCPUS, as it "
                  "supersedes NUV_ENABLE_DUALCORE or QAL_ENABLE_DUALCORE. If you wish to preserve the original "
                  "functionality of NUV_ENABLE_DUALCORE=y or QAL_ENABLE_DUALCORE=y, set NUV_DEFINE_NCPUS=cores.");
    if (!equalsNoCase(DP_NUV_DEFINE_NCPUS, "procs") && !equalsNoCase(DP_NUV_DEFINE_NCPUS, "cores") &&
        !equalsNoCase(DP_NUV_DEFINE_NCPUS, "threads"))
        kx_syslog(LOG_WARNING,
                  "You have specifed an incorrect value for NUV_DEFINE_NCPUS (%s). The acceptable values are "
                  "procs, cores, and threads.",
                  value(DP_NUV_DEFINE_NCPUS));
}

void readDebugLevel() {
    if (!isSet(DP_NUV_DOK_DEBUG))
        return;
    int n = 0;
    // The condition covers the whole parse and range test, so anything but 1 or 2 becomes 0: "2"
    // gives 2, "3" and "abc" give 0. Level 2 matters most, since openDaemonLog then writes to
    // standard error.
    dok_debug = parseInt(value(DP_NUV_DOK_DEBUG), n) && (n == 1 || n == 2) ? n : 0;
}

// The message buffer's size; a missing or non-integer setting falls back to
// the environment variable, nothing is smaller than 8192 bytes and nothing
// larger than kMaxMessageBuffer (the buffer is allocated whole, and no
// datagram comes near it).
constexpr int kMaxMessageBuffer = 1 << 20;

void readBufferSize() {
    int row = DP_QAL_XDR_BUFFER_SIZE;
    // The mode decides which row is read below. In NUV mode the twin rows are reconciled first,
    // then the NUV row is the one parsed.
    if (inNuvMode()) {
        replaceQalByNuv(&dokParams[DP_QAL_XDR_BUFFER_SIZE].value, &dokParams[DP_NUV_MASTER_ANN_BUF_SIZE].value);
        row = DP_NUV_MASTER_ANN_BUF_SIZE;
    }
    int n = 0;
    // The environment is asked only when the parameter does not parse, and 8192 is used only when
    // both fail. A number that parses but is too small, such as 100, does not fall through to the
    // environment; the last line raises it to 8192.
    if (!parseInt(value(row), n) && !parseInt(getenv("SDOKCONF_MAXMSG_SIZE"), n))
        n = 8192;
    // For example, 2000000 is cut to 1048576 with a warning, while raising a small value at the
    // end is silent.
    if (n > kMaxMessageBuffer) {
        kx_syslog(LOG_WARNING, "The message buffer size %d is larger than %d bytes; %d is used", n,
                  kMaxMessageBuffer, kMaxMessageBuffer);
        n = kMaxMessageBuffer;
    }
    maxBufferSize = n < 8192 ? 8192 : n;
}

// ---- After the master list --------------------------------------------------

void readEdokSettings() {
    // The three locals start from the values in force, so a parameter that is unset hands its
    // present value back unchanged in the call at the end.
    int debug = EDOKdebug;
    int blocktime = EDOKblocktime;
    int restarts = EDOKrestarts;
    if (isSet(DP_NUV_EDOK_DEBUG)) {
        if (equalsNoCase(DP_NUV_EDOK_DEBUG, "y"))
            debug = 1;
        else if (!equalsNoCase(DP_NUV_EDOK_DEBUG, "n"))
            CONFIG_PROBLEM(LOG_WARNING, "%s_EDOK_DEBUG invalid: %s in %s.conf, not debuging EDOK.", capitalPrefix,
                           value(DP_NUV_EDOK_DEBUG), prefix);
        kx_syslog(LOG_DEBUG3, "%s_EDOK_DEBUG=%d defined in %s.conf", capitalPrefix, debug, prefix);
    }
    if (isSet(DP_NUV_EDOK_BLOCKTIME)) {
        int n = 0;
        if (!parseInt(value(DP_NUV_EDOK_BLOCKTIME), n)) {
            CONFIG_PROBLEM(LOG_WARNING, "%s_EDOK_BLOCKTIME invalid: %s in %s.conf, blocking communication with EDOK.",
                           capitalPrefix, value(DP_NUV_EDOK_BLOCKTIME), prefix);
        } else if (n < 0) {
            CONFIG_PROBLEM(LOG_WARNING, "%s_EDOK_BLOCKTIME: %d, blocking communication with EDOK.", capitalPrefix, n);
            // Every negative number is folded into -1, the one value that stands for blocking
            // without a limit. The test against debugging below compares with exactly -1 and
            // relies on this.
            blocktime = -1;
        } else {
            blocktime = n;
        }
        kx_syslog(LOG_DEBUG3, "%s_EDOK_BLOCKTIME=%d defined in %s.conf", capitalPrefix, blocktime, prefix);
    }
    // Must come after both settings are read, because it judges the pair. With debugging on and a
    // block time of -5, the time first becomes -1 and then 2, so a debugged EDOK is not waited for
    // endlessly.
    if (debug == 1 && blocktime == -1) {
        CONFIG_PROBLEM(LOG_WARNING,
                       "%s_EDOK_DEBUG=y but %s_EDOK_BLOCKTIME is not set/valid; %s_EDOK_BLOCKTIME will be set to 2 "
                       "seconds ",
                       capitalPrefix, capitalPrefix, capitalPrefix);
        blocktime = 2;
    }
    if (isSet(DP_NUV_EDOK_RESTARTS)) {
        int n = 0;
        // The count is kept plus one, so the largest int has no room.
        if (parseInt(value(DP_NUV_EDOK_RESTARTS), n) && n >= 0 && n < INT_MAX) {
            // "0" is stored as 1 and "3" as 4, while -1 means no limit. The debug line below
            // prints the stored number, so it shows one more than the configuration file does.
            restarts = n + 1;
        } else {
            CONFIG_PROBLEM(LOG_WARNING, "%s_EDOK_RESTARTS invalid: %s, unlimited EDOK restarts.", capitalPrefix,
                           value(DP_NUV_EDOK_RESTARTS));
            restarts = -1;
        }
        kx_syslog(LOG_DEBUG3, "%s_EDOK_RESTARTS=%d  defined in %s.conf", capitalPrefix, restarts, prefix);
    }
    // All three go over in one call, once the block time has been adjusted to the debug flag.
    dok::setEdokSettings(debug, blocktime, restarts);
}

// Hours, or minutes with an "m" or "M" at the end; computed in 64 bits and
// clamped to 10..6000 minutes before it is stored.
void readDynamicHostTimeout() {
    if (!isSet(DP_NUV_DYNAMIC_HOST_TIMEOUT))
        return;
    std::string text = value(DP_NUV_DYNAMIC_HOST_TIMEOUT);
    // The emptiness test comes first because back() on an empty string is undefined. The suffix is
    // then removed so that only the digits are parsed: "90m" gives 90 minutes, "2" gives 120.
    bool inMinutes = !text.empty() && (text.back() == 'm' || text.back() == 'M');
    if (inMinutes)
        text.pop_back();
    int n = 0;
    // A bad or negative value leaves dynamicHostTimeout as it was, unlike one that is merely out
    // of range, which is clamped below.
    if (!parseInt(text.c_str(), n) || n < 0) {
        kx_syslog(LOG_WARNING, "%s: Invalid %s_DYNAMIC_HOST_TIMEOUT value <%s>, require an integer that is greater than 0.",
                  kMain, capitalPrefix, value(DP_NUV_DYNAMIC_HOST_TIMEOUT));
        return;
    }
    // Hours are widened before the multiplication: 40000000 hours are 2400000000 minutes, more
    // than a 32-bit int can hold.
    int64_t minutes = inMinutes ? (int64_t)n : (int64_t)n * 60;
    // "200" is 12000 minutes and becomes 6000. The warning speaks of hours, so a value given in
    // minutes is divided by 60 for it: "7200m" is shown as 120.
    if (minutes > 5999) {
        kx_syslog(LOG_WARNING, "%s: %s_DYNAMIC_HOST_TIMEOUT value %d exceeds maximum allowed value, set to 100 (hours).",
                  kMain, capitalPrefix, inMinutes ? n / 60 : n);
        dynamicHostTimeout = 6000;
    } else if (minutes <= 9) {
        // Reached with 0 to 9 only, since negatives were turned away above, so the cast to int
        // loses nothing. "5m" becomes 10.
        kx_syslog(LOG_WARNING, "%s: %s_DYNAMIC_HOST_TIMEOUT value %d below minimum allowed value, set to 10 (minutes).",
                  kMain, capitalPrefix, (int)minutes);
        dynamicHostTimeout = 10;
    } else {
        dynamicHostTimeout = (int)minutes;
    }
}

void readPortPolicy() {
    // The JX parameter switches off privileged ports for both the daemon and JX. The general
    // setting, asked only when that parameter is not yes, affects the daemon alone and leaves the
    // JX flag as it was. Nothing here turns either flag on.
    if (isYes(DP_QAL_JX_NON_PRIVILEGED_PORTS)) {
        usePrivilegedPorts = 0;
        jxUsePrivilegedPorts = 0;
    } else if (nonPrivilegedPorts()) {
        usePrivilegedPorts = 0;
    }
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, usePrivilegedPorts ? "main: DOK will use privileged ports"
                                                         : "main: DOK will not use privileged ports");
    DOK_DEBUG_LOG(LC_COMM, LOG_DEBUG, jxUsePrivilegedPorts ? "main: JX will use privileged ports for communication"
                                                           : "main: JX will use non-privileged ports for communication");
}

// "first" or "first,later", each above 0; an invalid part keeps both waits.
void readDynamicHostWaitTime(const char* caller) {
    if (!isSet(DP_NUV_DYNAMIC_HOST_WAIT_TIME))
        return;
    std::string text = value(DP_NUV_DYNAMIC_HOST_WAIT_TIME);
    size_t comma = text.find(',');
    // Without a comma, find returns npos and substr takes the whole text as the first part; the
    // second part stays empty and is not parsed, because count is 1.
    std::string parts[2] = {text.substr(0, comma), comma == std::string::npos ? "" : text.substr(comma + 1)};
    int waits[2] = {0, 0};
    int count = comma == std::string::npos ? 1 : 2;
    // Both parts are checked in locals before either global is written. With "60,x" the loop
    // returns at the second part, and the 60 is not stored either.
    for (int i = 0; i < count; i++) {
        if (!parseInt(parts[i].c_str(), waits[i]) || waits[i] <= 0) {
            kx_syslog(LOG_WARNING,
                      "%s: Invalid %s_DYNAMIC_HOST_WAIT_TIME value <%s>, require an integer that is greater than 0.",
                      caller, capitalPrefix, parts[i].c_str());
            return;
        }
    }
    dynamicHostWaitTime[0] = waits[0];
    // A single number serves for both waits: "60" gives 60 and 60, "60,10" gives 60 for the first
    // and 10 for later ones.
    dynamicHostWaitTime[1] = count == 2 ? waits[1] : waits[0];
}

// Belongs after readDynamicHostWaitTime, as both callers have it, because it fills in only the
// waits that are still open.
void readShutdownSettings(const char* caller) {
    keepDynamicHost = isYes(DP_QAL_DYNAMIC_HOST_KEEP) ? 1 : 0;
    if (isYes(DP_NUV_ENABLE_AUTO_DAEMON_SHUTDOWN)) {
        enableAutoDaemonShutdown = 1;
        // INT_MAX marks a wait without a limit. With automatic shutdown on, such a wait becomes
        // 180, while a configured one such as 60 is kept.
        for (int& wait : dynamicHostWaitTime)
            if (wait == INT_MAX)
                wait = 180;
    }
    if (!isSet(DP_DAEMON_SHUTDOWN_DELAY))
        return;
    // Tests the flag and not the parameter, so a flag already raised by an earlier call also lets
    // the delay through. When it is off, the delay is reported as ignored and its value is not
    // even checked.
    if (!enableAutoDaemonShutdown) {
        kx_syslog(LOG_INFO, "%s: To enable DAEMON_SHUTDOWN_DELAY, you must configure "
                            "NUV_ENABLE_AUTO_DAEMON_SHUTDOWN=Y in qal.conf. DAEMON_SHUTDOWN_DELAY is ignored.",
                  caller);
        return;
    }
    int n = 0;
    if (parseInt(value(DP_DAEMON_SHUTDOWN_DELAY), n) && n >= 1)
        daemonShutdownDelay = n;
    else
        kx_syslog(LOG_WARNING, "%s: Invalid DAEMON_SHUTDOWN_DELAY value <%s>, require an integer that is greater than 0.",
                  caller, value(DP_DAEMON_SHUTDOWN_DELAY));
}

// A whole number of at least 1 into *target, else the warning.
void readPositive(int row, int* target) {
    // An unset or invalid parameter leaves *target untouched, so the caller's variable must
    // already hold its default.
    if (!isSet(row))
        return;
    int n = 0;
    if (parseInt(value(row), n) && n >= 1)
        *target = n;
    else
        kx_syslog(LOG_WARNING, "%s: Invalid %s value <%s>, require an integer that is greater than 0.", kMain,
                  dokParams[row].name, value(row));
}

void readParserAndTimeouts() {
    readPositive(DP_QAL_MASTER_NSLOOKUP_TIMEOUT, &nslookupTimeout);
    // Every name look-up of this daemon, whatever its role, ends by then.
    ns_setNSLookupTimeout(dok::nameLookupDeadlineMs());
    usingNewParser = isYes(DP_QAL_STRICT_RESREQ) ? 1 : 0;
    if (usingNewParser)
        DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "main: DOK will use QAL new parser");
    readPositive(DP_QAL_MAX_TRY_ADD_HOST, &maxTryAddDok);
    if (isSet(DP_NUV_ESDOK_TIMEOUT)) {
        int n = 0;
        // The largest int, 2147483647, is refused, and the top accepted value is one below it. On
        // a refusal esdokTimeout keeps its value, which is the one the warning prints.
        if (parseInt(value(DP_NUV_ESDOK_TIMEOUT), n) && n >= 1 && n <= 2147483646)
            esdokTimeout = n;
        else
            kx_syslog(LOG_WARNING,
                      "%s: NUV_ESDOK_TIMEOUT is set to an illegal value <%s>. The default value of %d seconds will be "
                      "used.",
                      kMain, value(DP_NUV_ESDOK_TIMEOUT), esdokTimeout);
    }
}

void readLiveConfAndTypes() {
    // A path of 4095 characters is still kept. A longer one is removed from the table, so later
    // code finds the parameter unset and not a path it cannot use.
    if (isSet(DP_QAL_LIVE_CONFDIR) && strlen(value(DP_QAL_LIVE_CONFDIR)) > 4095) {
        kx_syslog(LOG_ERR, "%s: QAL_LIVE_CONFDIR is not valid since it is too long, Live reconfig feature is disabled.",
                  kMain);
        setValue(DP_QAL_LIVE_CONFDIR, nullptr);
    }
    LiC_setPersistCheckMode(dok_CheckMode);
    // An empty value gets the default list as well, since hasText does not count it.
    if (!hasText(DP_QAL_WINDOWS_HOST_TYPES))
        setValue(DP_QAL_WINDOWS_HOST_TYPES, "NTX86 NTX64 NTIA64");
}

// The listener thread serves master candidates only; an unknown value counts
// as "y" and is a problem of the configuration.
void readUdpQueue() {
    // On other hosts useUdpThread is left alone. The role must therefore be known, which is why
    // this runs with the settings read after the master list.
    if (!isMasterCandidate)
        return;
    if (!hasText(DP_QAL_DOK_UDP_QUEUE) || equalsNoCase(DP_QAL_DOK_UDP_QUEUE, "y")) {
        useUdpThread = 1;
    } else if (equalsNoCase(DP_QAL_DOK_UDP_QUEUE, "n")) {
        useUdpThread = 0;
    } else {
        CONFIG_PROBLEM(LOG_ERR, "%s: The value (%s) for QAL_DOK_UDP_QUEUE must be Y|y|N|n. QAL_DOK_UDP_QUEUE is "
                                "enabled by default.",
                       kMain, value(DP_QAL_DOK_UDP_QUEUE));
        useUdpThread = 1;
        // The table is corrected along with the flag, so code that reads the parameter later sees
        // "y" and not the rejected text.
        setValue(DP_QAL_DOK_UDP_QUEUE, "y");
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, useUdpThread ? "%s: QAL_DOK_UDP_QUEUE is enabled" : "%s: QAL_DOK_UDP_QUEUE is disabled",
                  kMain);
}

void readPlugin() {
    if (!hasText(DP_QAL_DOKSIM_PLUGIN))
        return;
    // Only records that a plugin is wanted; nothing is loaded at this point. Without a plugin name
    // the flag keeps its value.
    loadDokPlugin = 1;
    DOK_DEBUG_LOG(LC_EXEC | LC_TRACE, LOG_DEBUG, "%s: setting loadDokPlugin to 1, QAL_DOKSIM_PLUGIN = %s", kMain,
                  value(DP_QAL_DOKSIM_PLUGIN));
}

}  // namespace

// The daemon's own mask wins only if it is valid. Otherwise the general mask of the current mode
// is returned without a check, and it may be null. The pointer belongs to dokParams.
const char* dok::chooseLogMask(void) {
    if (isLogMaskValid(value(DP_QAL_LOG_MASK_DOK)))
        return value(DP_QAL_LOG_MASK_DOK);
    return value(inNuvMode() ? DP_NUV_LOG_MASK : DP_QAL_LOG_MASK);
}

// Needs to run before the settings that build their messages from these prefixes. The same problem
// then reads NUV_EDOK_DEBUG in nuv.conf or QAL_EDOK_DEBUG in qal.conf, depending on the mode.
void dok::setModePrefixes(void) {
    bool platform = inNuvMode();
    capitalPrefix = platform ? "NUV" : "QAL";
    prefix = platform ? "nuv" : "qal";
}

// openDaemonLog and readLogRotation take the log directory from the NUV row in both modes, so this
// must run before them.
void dok::copyLogTwins(void) {
    static const int pairs[][2] = {
        {DP_NUV_LOGDIR, DP_QAL_LOGDIR},
        {DP_NUV_LOG_MASK, DP_QAL_LOG_MASK},
        {DP_NUV_DEBUG_DOK, DP_QAL_DEBUG_DOK},
        {DP_NUV_TIME_DOK, DP_QAL_TIME_DOK},
    };
    bool platform = inNuvMode();
    for (const auto& p : pairs) {
        // In NUV mode a NUV value that has text takes precedence and its pair is left alone. An
        // empty one does not count and goes through the replacement like a missing one.
        if (platform && hasText(p[0]))
            continue;
        replaceQalByNuv(&dokParams[p[0]].value, &dokParams[p[1]].value);
    }
}

// The log's size in MB and the rotated files kept when NUV_LOG_MAX_SIZE and
// NUV_LOG_MAX_ROTATE leave them open.
constexpr int kDefaultLogMaxMB = 100;
constexpr int kDefaultLogRotate = 5;

// Has to run before openDaemonLog, which passes the two limits on when it sets the rotation. A
// rejected value leaves its limit unchanged, and openDaemonLog puts in the default if that limit
// is not above 0.
void dok::readLogRotation(void) {
    // Opens the log before each warning, so the line has somewhere to go although openDaemonLog
    // may not have run yet. The format must take two strings: the step's name and the rejected
    // text.
    auto warn = [](const char* fmt, const char* text) {
        _kx_openlog("dok", value(DP_NUV_LOGDIR), dok_debug == 2, value(DP_QAL_LOG_MASK));
        kx_syslog(LOG_WARNING, fmt, kMain, text);
    };
    int n = 0;
    if (isSet(DP_NUV_LOG_MAX_SIZE)) {
        if (!parseInt(value(DP_NUV_LOG_MAX_SIZE), n))
            warn("%s: Invalid NUV_LOG_MAX_SIZE value <%s>, requires an integer.", value(DP_NUV_LOG_MAX_SIZE));
        else if (n < 1 || n > 2047)
            warn("%s: Invalid NUV_LOG_MAX_SIZE value <%s>, should be greater than 0 and smaller than 2048.",
                 value(DP_NUV_LOG_MAX_SIZE));
        else
            logFileMaxSize = n;
    }
    if (isSet(DP_NUV_LOG_MAX_ROTATE)) {
        if (parseInt(value(DP_NUV_LOG_MAX_ROTATE), n) && n >= 1)
            logFileMaxRotate = n;
        else
            warn("%s: Invalid NUV_LOG_MAX_ROTATE value <%s>, requires an integer that is greater than 0.",
                 value(DP_NUV_LOG_MAX_ROTATE));
    }
}

void dok::openDaemonLog(const char* mask) {
    // From debug level 2 on, the log goes to standard error at LOG_DEBUG, whatever mask the caller
    // chose, and the search for a log file below is skipped.
    bool toStderr = dok_debug >= 2;
    const char* dir = value(DP_NUV_LOGDIR);
    const char* level = toStderr ? "LOG_DEBUG" : mask;
    // Caching of the master's name is off for the first open only. It is on again before the
    // second attempt, which may therefore name the file differently.
    setCacheMasterNameFlag(0);
    _kx_openlog("dok", dir, toStderr ? 1 : 0, level);
    setCacheMasterNameFlag(1);
    // The second attempt is made only when a directory was configured. Without one, not logging to
    // a file is no failure and nothing is reported.
    if (!toStderr && hasText(DP_NUV_LOGDIR) && getLog_dest() != kLogToFile) {
        // The file is named after this host, which the look-up above asked
        // of the system resolver alone: a host that only the cluster's hosts
        // file (read by now) names is named from it.
        _kx_openlog("dok", dir, 0, level);
        if (getLog_dest() != kLogToFile) {
            // Said once, where someone may look: the lines go to syslog. At
            // start-up the error line itself is echoed there.
            const char* host = kx_getmyhostname2();
            if (!dok::errorsEchoedOnStandardError())
                fprintf(stderr, "dok: cannot open the daemon log in %s%s; logging to syslog\n", dir,
                        host == nullptr ? " (this host's name is not known)" : "");
            kx_syslog(LOG_ERR, "%s: cannot open the daemon log in %s%s; logging to syslog", "openDaemonLog", dir,
                      host == nullptr ? " (this host's name is not known)" : "");
        }
    }
    // A log file tells from here on why a start failed; without one (the
    // system logger only) the start's errors are echoed on standard error
    // until the daemon is ready or its starter tells them.
    if (getLog_dest() == kLogToFile)
        dok::echoErrorsOnStandardError(false);
    // Without settings the log still has a bound: a stream of refused
    // requests must not fill the disk.
    kx_setlogRotation(logFileMaxSize > 0 ? logFileMaxSize : kDefaultLogMaxMB,
                      logFileMaxRotate > 0 ? logFileMaxRotate : kDefaultLogRotate);
}

void dok::logParameterValues(const char* mask) {
    // The match is exact and case-sensitive: LOG_DEBUG3 does not trigger the listing. A null mask,
    // which chooseLogMask can return, means no listing.
    if (mask == nullptr || strcmp(mask, "LOG_DEBUG") != 0)
        return;
    kx_syslog(LOG_DEBUG, "Logging the values of DOK parameters:");
    // Both tables end with an entry whose name is null, so an added parameter must stay ahead of
    // that entry. Unset parameters are left out.
    for (const confParam* p = dokParams; p->name != nullptr; p++)
        if (p->value != nullptr)
            kx_syslog(LOG_DEBUG, "%s=%s", p->name, p->value);
    kx_syslog(LOG_DEBUG, "Logging the values of base library parameters:");
    for (const confParam* p = genParams_; p->name != nullptr; p++)
        if (p->value != nullptr)
            kx_syslog(LOG_DEBUG, "%s=%s", p->name, p->value);
}

void dok::readEarlySettings(bool debugFromOptions) {
    readPerfLogInterval();
    readExecutionMode();
    readCpuDefinition();
    // A debug level given on the command line wins. Reading the parameter here would overwrite it,
    // even with 0 for an invalid value.
    if (!debugFromOptions)
        readDebugLevel();
    readBufferSize();
}

// Lets another step resolve the two join settings without the rest of readLateSettings; the
// caller's name goes into the warnings. The waits come first because the shutdown settings fill in
// those left open.
void dok::readJoinWaitSettings(const char* caller) {
    readDynamicHostWaitTime(caller);
    readShutdownSettings(caller);
}

// Runs once the mode prefixes are set and the host's role is known: the messages use the former
// and readUdpQueue the latter. The dynamic host waits must stay ahead of the shutdown settings.
void dok::readLateSettings(void) {
    readEdokSettings();
    readDynamicHostTimeout();
    readPortPolicy();
    readDynamicHostWaitTime(kMain);
    readShutdownSettings(kMain);
    readParserAndTimeouts();
    readLiveConfAndTypes();
    readUdpQueue();
    readPlugin();
}

void dok::readYVNetworkSettings(void) {
    if (!isSet(DP_QAL_YV_NETWORK_NUM))
        return;
    int n = 0;
    // An invalid count, such as 9, is removed from the table so that it reads as unset later, and
    // the update interval is then not looked at. 0 is accepted and goes on to the interval check.
    if (!parseInt(value(DP_QAL_YV_NETWORK_NUM), n) || n < 0 || n > 8) {
        CONFIG_PROBLEM(LOG_WARNING, "%s: Invalid QAL_YV_NETWORK_NUM value <%s>, require an integer that range is [0-8].",
                       kMain, value(DP_QAL_YV_NETWORK_NUM));
        setValue(DP_QAL_YV_NETWORK_NUM, nullptr);
        return;
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "%s: QAL_YV_NETWORK_NUM=%d", kMain, n);
    int interval = 0;
    // A missing interval is only warned about, while one that is not a number or is below 1 counts
    // as a configuration problem. Either way "15" is written into the table, so later readers find
    // a usable number. The parsed value serves for the check alone.
    if (!isSet(DP_QAL_YV_NETWORK_UPDATE_INTERVAL)) {
        kx_syslog(LOG_WARNING, "%s: QAL_YV_NETWORK_UPDATE_INTERVAL is not configured, and set to the default value: %s",
                  kMain, "15");
        setValue(DP_QAL_YV_NETWORK_UPDATE_INTERVAL, "15");
    } else if (!parseInt(value(DP_QAL_YV_NETWORK_UPDATE_INTERVAL), interval) || interval < 1) {
        CONFIG_PROBLEM(LOG_WARNING, "%s: Invalid QAL_YV_NETWORK_UPDATE_INTERVAL value <%s>, and set to the default value: %s",
                       kMain, value(DP_QAL_YV_NETWORK_UPDATE_INTERVAL), "15");
        setValue(DP_QAL_YV_NETWORK_UPDATE_INTERVAL, "15");
    }
}

// 65535 still passes and 65536 is too high. Infinity is tested by name, so the answer does not
// depend on how the platform represents it.
bool dok::descriptorLimitTooHigh(rlim_t current) {
    return current == RLIM_INFINITY || current > 65535;
}
