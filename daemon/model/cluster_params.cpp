// The cluster file's Parameters section: KEY = value lines that set the
// daemon's timing values, the cache interval of every cluster, the floating
// clients, the range of dynamic hosts and the external load programs'
// settings, each checked before it is applied.
#include "daemon/model/cluster_params.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <strings.h>

#include "base/addr_range.h"
#include "base/lines.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/str_util.h"
#include "base/toolkit.h"
#include "comm/wire/announce_msg.h"
#include "conf/cluster_section_keys.h"
#include "conf/env_file.h"
#include "conf/section.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/dynamic_host_range.h"
#include "daemon/model/cluster.h"
#include "daemon/model/float_clients.h"

namespace {

// The values of a process whose cluster file sets none of them.
struct ParamDefaults {
    float exchIntvl = 15.0f;
    float sampleIntvl = 5.0f;
    int probeTimeout = 2;
    short hostInactivityLimit = 5;
    short masterInactivityLimit = 2;
    short retryLimit = 2;
    short keepTime = 2;
    int huxInactivityLimit = 9;
    int edokRepeatIntvl = 12;
    int EDOKdebug = 0;
    int EDOKblocktime = -1;
    int EDOKrestarts = -1;
};
constexpr ParamDefaults kDefaults{};

}  // namespace

float exchIntvl = kDefaults.exchIntvl;
float sampleIntvl = kDefaults.sampleIntvl;
int probeTimeout = kDefaults.probeTimeout;
short hostInactivityLimit = kDefaults.hostInactivityLimit;
short masterInactivityLimit = kDefaults.masterInactivityLimit;
short retryLimit = kDefaults.retryLimit;
short keepTime = kDefaults.keepTime;
int huxInactivityLimit = kDefaults.huxInactivityLimit;
int edokRepeatIntvl = kDefaults.edokRepeatIntvl;
int EDOKdebug = kDefaults.EDOKdebug;
int EDOKblocktime = kDefaults.EDOKblocktime;
int EDOKrestarts = kDefaults.EDOKrestarts;

namespace {

const char kFname[] = "doclparams";
const char kSection[] = "parameters";

// The exchange interval below which the remote-execution server's
// inactivity limit follows it, and the seconds that limit stands for.
const double kHuxInterval = 15.0;
const double kHuxSeconds = 180.0;

// The QAL_ and NUV_ spellings of the same keyword, QAL_ first.
const int kAliasPairs[][2] = {
    {CP_QAL_EDOK_DEBUG, CP_NUV_EDOK_DEBUG},
    {CP_QAL_EDOK_BLOCKTIME, CP_NUV_EDOK_BLOCKTIME},
    {CP_QAL_EDOK_RESTARTS, CP_NUV_EDOK_RESTARTS},
    {CP_QAL_HOST_ADDR_RANGE, CP_NUV_HOST_ADDR_RANGE},
};

// A number text as isanumber_ accepts it, or nothing.
std::optional<double> numberOf(const char* text) {
    if (!isanumber_(text))
        return std::nullopt;
    return atof(text);
}

// An integer text as isint_ accepts it within [low, high], or nothing.
std::optional<int> integerOf(const char* text, long low = INT_MIN, long high = INT_MAX) {
    if (!isint_(text))
        return std::nullopt;
    long v = atol(text);
    if (v < low || v > high)
        return std::nullopt;
    return (int)v;
}

// One reading of the section: its key table, where the reader stands, and
// whether a value was rejected.
struct ParamSection {
    FILE* fp;
    const char* file;
    int* lineNum;
    dok::ClusterParamKeys keys = dok::clusterParamKeys();
    bool failed = false;

    ParamSection(FILE* f, const char* name, int* line) : fp(f), file(name), lineNum(line) {}
    ~ParamSection() {
        // A keyword section's values are tied to no column: free every one.
        for (keyList& k : keys) {
            free(k.val);
            k.val = nullptr;
        }
    }
    ParamSection(const ParamSection&) = delete;
    ParamSection& operator=(const ParamSection&) = delete;

    const char* val(int row) const { return keys[(size_t)row].val; }

    // Logs "Invalid <what> in section parameters: <value>. <tail>" and marks
    // the section failed.
    void invalid(const char* what, const char* value, const char* tail = "Ignoring.") {
        kx_syslog(LOG_ERR, "%s: %s(%d): Invalid %s in section parameters: %s. %s", kFname, file, *lineNum, what,
                  value, tail);
        failed = true;
    }
    // A warning of the external load programs' keywords, which marks the
    // section failed.
    void edokWarning(const char* text) {
        kx_syslog(LOG_WARNING, "%s", text);
        failed = true;
    }
};

// Makes each QAL_/NUV_ pair hold one value: the NUV_ spelling wins in
// platform-layer mode, the QAL_ one in plain mode.
void resolveAliases(ParamSection& s) {
    for (const auto& pair : kAliasPairs) {
        char** qal = &s.keys[(size_t)pair[0]].val;
        char** nuv = &s.keys[(size_t)pair[1]].val;
        int rc = nuvEnabled ? replaceQalByNuv(qal, nuv) : replaceQalByNuv(nuv, qal);
        if (rc < 0)
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kFname, "malloc");
    }
}

void takeExchangeInterval(ParamSection& s) {
    const char* v = s.val(CP_EXINTERVAL);
    if (v == nullptr)
        return;
    // The limit is computed from the interval as written, in double, so that
    // 0.001 gives 180000 and not one less through the float's rounding.
    double interval = exchIntvl;
    std::optional<double> n = numberOf(v);
    if (n && *n >= 0.001) {
        exchIntvl = (float)*n;
        interval = *n;
    } else {
        s.invalid("exchange interval", v);
    }
    huxInactivityLimit = dok::huxLimitFor(interval);
}

// EDOKARGS becomes the local cluster's arguments; false when the copy
// could not be made, which ends the section.
bool takeEdokArgs(ParamSection& s) {
    const char* v = s.val(CP_EDOKARGS);
    if (v == nullptr || myClusterPtr == nullptr)
        return true;
    if (!dok::setText(&myClusterPtr->edokArgs, v)) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", kFname, "malloc", v);
        return false;
    }
    return true;
}

// One of the 16-bit limits: an integer from low to SHRT_MAX (a larger one
// would wrap to a negative limit).
void takeShortLimit(ParamSection& s, int row, short* target, int low, const char* what) {
    const char* v = s.val(row);
    if (v == nullptr)
        return;
    if (std::optional<int> n = integerOf(v, low, SHRT_MAX))
        *target = (short)*n;
    else
        s.invalid(what, v);
}

void takeTimings(ParamSection& s) {
    if (const char* v = s.val(CP_PROBE_TIMEOUT)) {
        if (std::optional<int> n = integerOf(v, 0))
            probeTimeout = *n;
        else
            s.invalid("probe timeout value", v);
    }
    if (const char* v = s.val(CP_EDOK_POLL_INTERVAL)) {
        std::optional<double> n = numberOf(v);
        if (n && *n >= 0.001 && *n <= 5.0)
            sampleIntvl = (float)*n;
        else
            s.invalid("sample interval", v, "Must be between 0.001 and 5. Ignoring.");
    }
    takeShortLimit(s, CP_HOST_INACTIVITY_LIMIT, &hostInactivityLimit, 2, "host inactivity limit");
    takeShortLimit(s, CP_MASTER_INACTIVITY_LIMIT, &masterInactivityLimit, 0, "master inactivity limit");
    takeShortLimit(s, CP_RETRY_LIMIT, &retryLimit, 0, "retry limit");
    takeShortLimit(s, CP_ADJUST_DURATION, &keepTime, 0, "load adjust duration");
}

void takeClusterSettings(ParamSection& s) {
    if (const char* v = s.val(CP_CLUSTER_CACHE_INTERVAL)) {
        if (std::optional<int> n = integerOf(v, 0)) {
            for (clusterNode* c = targetClusterList; c != nullptr; c = c->next)
                c->cacheInterval = *n;
        } else {
            s.invalid("intercluster cache interval", v);
        }
    }
    if (const char* v = s.val(CP_FLOAT_CLIENTS)) {
        if (std::optional<int> n = integerOf(v, 0))
            setFloatClientMax(*n);
        else
            s.invalid("number of floating clients", v);
    }
    if (const char* v = s.val(CP_FLOAT_CLIENTS_ADDR_RANGE)) {
        if (validateAddrRange(v)) {
            setFloatClientAddrRange(v);
        } else {
            kx_syslog(LOG_ERR, "%s: %s(%d): Invalid address range in section parameters: <%s>.", kFname, s.file,
                      *s.lineNum, v);
            s.failed = true;
            setFloatClientAddrRange("");
        }
    }
}

// The three NUV_EDOK_ settings; the environment file's value of a key, which
// start-up has applied, wins over the section's.
void takeEdokSettings(ParamSection& s) {
    char text[512];
    const char* debug = s.val(CP_NUV_EDOK_DEBUG);
    if (dokParams[DP_NUV_EDOK_DEBUG].value == nullptr && debug != nullptr) {
        if (strcasecmp(debug, "y") == 0) {
            EDOKdebug = 1;
        } else if (strcasecmp(debug, "n") != 0) {
            snprintf(text, sizeof text, "NUV_EDOK_DEBUG invalid: %s, not debuging EDOK.", debug);
            s.edokWarning(text);
        }
    }
    if (dokParams[DP_NUV_EDOK_BLOCKTIME].value == nullptr) {
        EDOKblocktime = 4;
        if (const char* v = s.val(CP_NUV_EDOK_BLOCKTIME)) {
            if (std::optional<int> n = integerOf(v)) {
                EDOKblocktime = *n;
                if (*n < 0) {
                    snprintf(text, sizeof text, "NUV_EDOK_BLOCKTIME: %d, blocking communication with EDOK.", *n);
                    s.edokWarning(text);
                    EDOKblocktime = -1;
                }
            } else {
                snprintf(text, sizeof text, "NUV_EDOK_BLOCKTIME invalid: %s, blocking communication with EDOK.", v);
                s.edokWarning(text);
            }
        }
    }
    if (EDOKdebug && EDOKblocktime == -1) {
        kx_syslog(LOG_INFO, "NUV_EDOK_DEBUG=y but NUV_EDOK_BLOCKTIME is not set/valid; NUV_EDOK_BLOCKTIME will be set "
                            "to 2 seconds ");
        EDOKblocktime = 2;
        s.failed = true;
    }
    const char* restarts = s.val(CP_NUV_EDOK_RESTARTS);
    if (dokParams[DP_NUV_EDOK_RESTARTS].value == nullptr && restarts != nullptr) {
        // The count is kept plus one, so the largest int has no place.
        if (std::optional<int> n = integerOf(restarts, 0, INT_MAX - 1)) {
            EDOKrestarts = *n + 1;
        } else {
            snprintf(text, sizeof text, "NUV_EDOK_RESTARTS invalid: %s, unlimited EDOK restarts.", restarts);
            s.edokWarning(text);
            EDOKrestarts = -1;
        }
    }
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG3, "NUV_EDOK_*: DEBUG=%d, BLOCKTIME=%d, RESTARTS=%d", EDOKdebug, EDOKblocktime,
                  EDOKrestarts);
}

void takeDynamicHostRange(ParamSection& s) {
    const char* v = s.val(CP_NUV_HOST_ADDR_RANGE);
    if (v == nullptr)
        return;
    if (validateAddrRange(v)) {
        setDynamicHostAddrRange(v);
        return;
    }
    kx_syslog(LOG_ERR, "%s: %s(%d): Invalid address range in section parameters: <%s>.", kFname, s.file, *s.lineNum,
              v);
    s.failed = true;
    setDynamicHostAddrRange("");
}

void takeRepeatInterval(ParamSection& s) {
    const char* v = s.val(CP_EDOK_REPEAT_INTERVAL);
    if (v == nullptr)
        return;
    if (std::optional<int> n = integerOf(v, 0))
        edokRepeatIntvl = *n;
    else
        s.invalid("edok repeat interval", v, "Must be a positive integer. Ignoring...");
}

}  // namespace

int doclparams(FILE* fp, const char* fileName, int* lineNum) {
    if (fp == nullptr || lineNum == nullptr)
        return -1;
    ParamSection s(fp, fileName, lineNum);
    char* line = getNextLineC_(fp, lineNum, 1);
    if (line == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", kFname, fileName, *lineNum, kSection);
        return -1;
    }
    if (isSectionEnd(line, fileName, lineNum, kSection))
        return 0;
    if (strchr(line, '=') == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%d): vertical section not supported, ignoring section", kFname, fileName,
                  *lineNum);
        doSkipSection(fp, lineNum, fileName, kSection);
        return -1;
    }
    if (readHvalues(s.keys.data(), line, fp, fileName, lineNum, 0, kSection) < 0)
        return -1;
    resolveAliases(s);

    takeExchangeInterval(s);
    if (!takeEdokArgs(s))
        return -1;
    takeTimings(s);
    takeClusterSettings(s);
    takeEdokSettings(s);
    takeDynamicHostRange(s);
    takeRepeatInterval(s);

    if (exchIntvl < sampleIntvl) {
        kx_syslog(LOG_ERR,
                  "%s: Exchange interval must be greater than or equal to sampling interval. Setting exchange and "
                  "sample interval to %f.",
                  kFname, sampleIntvl);
        exchIntvl = sampleIntvl;
        s.failed = true;
    }
    return s.failed ? -1 : 0;
}

namespace dok {

int huxLimitFor(double interval) {
    if (interval > 0.0 && interval < kHuxInterval)
        return (int)(kHuxSeconds / interval);
    return kDefaults.huxInactivityLimit;
}

void setExchangeInterval(float seconds) {
    exchIntvl = seconds;
    huxInactivityLimit = huxLimitFor(seconds);
}

void setSampleInterval(float seconds) {
    sampleIntvl = seconds;
}

void setEdokSettings(int debug, int blocktime, int restarts) {
    EDOKdebug = debug;
    EDOKblocktime = blocktime;
    EDOKrestarts = restarts;
}

void useEdokRestart(void) {
    if (EDOKrestarts > 0)
        EDOKrestarts--;
}

void takeMasterEdokSettings(const minSDokConfData& data) {
    setEdokSettings(data.EDOKdebug, data.EDOKblocktime, data.EDOKrestarts);
}

void takeMasterTimings(const minSDokConfData& data) {
    setExchangeInterval(data.exchIntvl);
    sampleIntvl = data.sampleIntvl;
    hostInactivityLimit = data.hostInactivityLimit;
    masterInactivityLimit = data.masterInactivityLimit;
    retryLimit = data.retryLimit;
    keepTime = data.keepTime;
}

void resetClusterParams(void) {
    exchIntvl = kDefaults.exchIntvl;
    sampleIntvl = kDefaults.sampleIntvl;
    probeTimeout = kDefaults.probeTimeout;
    hostInactivityLimit = kDefaults.hostInactivityLimit;
    masterInactivityLimit = kDefaults.masterInactivityLimit;
    retryLimit = kDefaults.retryLimit;
    keepTime = kDefaults.keepTime;
    huxInactivityLimit = kDefaults.huxInactivityLimit;
    edokRepeatIntvl = kDefaults.edokRepeatIntvl;
    EDOKdebug = kDefaults.EDOKdebug;
    EDOKblocktime = kDefaults.EDOKblocktime;
    EDOKrestarts = kDefaults.EDOKrestarts;
}

}  // namespace dok
