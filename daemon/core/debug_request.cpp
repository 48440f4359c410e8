// The debug request and the log reopening (see debug_request.h). The log's
// settings change inside the logging facility's critical section, so that a
// logging thread never sees a half-changed log.
#include "daemon/core/debug_request.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "base/errors.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/toolkit.h"
#include "comm/names/name_service.h"
#include "comm/wire/codec.h"
#include "conf/env_file.h"
#include "daemon/model/authorise.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/runtime/refusal_lines.h"
#include "provision/wmc.h"
#include "daemon/runtime/reply.h"
#include "daemon/runtime/request_handlers.h"
#include "daemon/core/startup_settings.h"
#include "daemon/runtime/startup_values.h"

namespace {

constexpr size_t kMaxLogFileName = 40;
constexpr size_t kMaxLogDir = 4096;
constexpr int kDebugSettings = 5;
constexpr int kReopen = 1;

char** row(int r) {
    return &dokParams[r].value;
}

const char* text(int r) {
    return dokParams[r].value != nullptr ? dokParams[r].value : "";
}

// The mask key a debug request changes and reopens with.
int maskRow(void) {
    return isLogMaskValid(dokParams[DP_QAL_LOG_MASK_DOK].value) ? DP_QAL_LOG_MASK_DOK : DP_NUV_LOG_MASK;
}

void provisionDebugSwitch(void) {
    if (logclassFlag(LC2_VY))
        wmc_setdebug_on();
    else
        wmc_setdebug_off();
}

void reopenLog(const std::string& file, const std::string& dir) {
    kx_closelog();
    // The daemon's own log keeps its name when the request names none.
    _kx_openlog(file.empty() ? "dok" : file.c_str(), dir.c_str(), dok_debug > 1 ? 1 : 0,
                dokParams[maskRow()].value);
}

bool hasDotDot(const std::string& dir) {
    size_t start = 0;
    while (start <= dir.size()) {
        size_t end = dir.find('/', start);
        if (end == std::string::npos)
            end = dir.size();
        if (dir.compare(start, end - start, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

void applyDebugSettings(const debugReq& req, const std::string& file, const std::string& dir) {
    _putMaskLevel(req.level, row(maskRow()));
    if (req.logClass >= 0) {
        logclass = req.logClass;
        ns_setLogClass(logclass);
        putLogClass(logclass, row(DP_NUV_DEBUG_DOK));
        getLogClass_(dokParams[DP_NUV_DEBUG_DOK].value, dokParams[DP_NUV_TIME_DOK].value);
    }
    if (req.classNames != nullptr && *req.classNames != '\0') {
        getLogClass_(req.classNames, dokParams[DP_NUV_TIME_DOK].value);
        dok::setText(row(DP_NUV_DEBUG_DOK), req.classNames);
    }
    if (req.level >= 0 || !file.empty()) {
        reopenLog(file, dir);
        provisionDebugSwitch();
    }
}

void applyTimingSettings(const debugReq& req, const std::string& file, const std::string& dir) {
    if (req.level >= 0) {
        timinglevel = req.level;
        putTimeLevel(req.level, row(DP_NUV_TIME_DOK));
    }
    if (!file.empty())
        reopenLog(file, dir);
}

// The plain keys follow the platform keys where these have a value.
void alignLogKeys(void) {
    static const int pairs[][2] = {
        {DP_QAL_LOGDIR, DP_NUV_LOGDIR},
        {DP_QAL_LOG_MASK, DP_NUV_LOG_MASK},
        {DP_QAL_DEBUG_DOK, DP_NUV_DEBUG_DOK},
        {DP_QAL_TIME_DOK, DP_NUV_TIME_DOK},
    };
    for (const auto& p : pairs)
        replaceQalByNuv(row(p[0]), row(p[1]));
}

// Serves a decoded request; the reply code.
int serveDebugRequest(const debugReq& req, struct sockaddr_storage* from) {
    static const char fname[] = "dokDebugReq";
    const char* name = req.filename != nullptr ? req.filename : "";
    DOK_DEBUG_LOG(LC_TRACE, LOG_DEBUG, "New debug data is: class=%x, level=%d, options=%d,filename=%s \n",
                  req.logClass, req.level, req.options, name);
    std::string dir, file, reason;
    const char* logDir = text(DP_NUV_LOGDIR);
    bool split = *name == '\0' || dok::splitLogFileName(name, logDir, &dir, &file, &reason);
    // The request picks the file's name, never its place: the root daemon
    // would otherwise create files of chosen text in any directory.
    if (split && *name != '\0' && dir != (logDir != nullptr ? logDir : "")) {
        reason = "the log directory cannot be changed";
        split = false;
    }
    if (!split) {
        if (dok::refusalLogged(from, "log file name", fname))
            kx_syslog(LOG_WARNING, "%s: log file name <%s> from %s refused: %s", fname,
                      dok::loggableText(name).c_str(), dok::peerText(from).c_str(), reason.c_str());
        return DOKE_BAD_DATA;
    }
    if (*name == '\0')
        dir = logDir != nullptr ? logDir : "";
    if (req.options == kReopen)
        doReopen();
    else if (req.op == kDebugSettings)
        applyDebugSettings(req, file, dir);
    else
        applyTimingSettings(req, file, dir);
    alignLogKeys();
    return DOKE_OK;
}

}  // namespace

bool dok::splitLogFileName(const std::string& name, const char* defaultDir, std::string* dir, std::string* file,
                           std::string* reason) {
    size_t sep = name.rfind('/');
    if (sep == std::string::npos)
        sep = name.rfind('\\');
    if (sep == std::string::npos) {
        *dir = defaultDir != nullptr ? defaultDir : "";
        *file = name;
    } else {
        *dir = sep == 0 ? "/" : name.substr(0, sep);
        *file = name.substr(sep + 1);
        struct stat st;
        if (dir->front() != '/')
            *reason = "the directory is not an absolute path";
        else if (dir->size() > kMaxLogDir)
            *reason = "the directory is too long";
        else if (hasDotDot(*dir))
            *reason = "the directory holds \"..\"";
        else if (stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            *reason = "the directory does not exist";
        if (!reason->empty())
            return false;
    }
    if (file->empty() || *file == "." || *file == "..")
        *reason = "no file name";
    else if (file->size() > kMaxLogFileName)
        *reason = "the file name is too long";
    else if (file->find_first_of("/\\") != std::string::npos)
        *reason = "the file name holds a separator";
    return reason->empty();
}

void dokDebugReq(XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr) {
    static const char fname[] = "dokDebugReq";
    int code = DOKE_OK;
    {
        dok::CritSectLock cs(&sysLogCs);
        // Logging can be turned up and redirected by this request: only root
        // of a host may ask, in every mode and whatever the port policy.
        if (!dok::senderIs(dok::Standing::Root, from)) {
            if (dok::refusalLogged(from, "port", fname))
                kx_syslog(LOG_WARNING, "The current dok port is not correct.");
            code = DOKE_DENIED;
        } else {
            debugReq req;
            memset(&req, 0, sizeof req);
            if (!xdr_debugReq(xdrs, &req, hdr))
                code = DOKE_BAD_DATA;
            else
                code = serveDebugRequest(req, from);
            xdr_qalfree((xdrproc_t)xdr_debugReq, &req, hdr);
        }
    }
    dok::replyHeaderOnly(fname, hdr, code, from, 64);
}

void doReopen(void) {
    static const char fname[] = "doReopen()";
    dok::clearParamValues(dokParams);
    if (initenv_(dokParams, env_dir) != 0) {
        const char* dir = getenv(nuvEnabled ? "NUV_LOGDIR" : "QAL_LOGDIR");
        const char* mask = getenv(nuvEnabled ? "NUV_LOG_MASK" : "QAL_LOG_MASK");
        _kx_openlog("dok", dir, dok_debug == 2 ? 1 : 0, mask);
        kx_syslog(LOG_ERR, "%s: %s(%s) failed. %s", fname, "kx_openlog", dir != nullptr ? dir : "", kx_sysmsg());
        dok_Exit(fname);
    }
    dok::copyLogTwins();
    getLogClass_(dokParams[DP_NUV_DEBUG_DOK].value, dokParams[DP_NUV_TIME_DOK].value);
    kx_closelog();
    dok::openDaemonLog(dok::chooseLogMask());
    provisionDebugSwitch();
    DOK_DEBUG_LOG(0x404, LOG_DEBUG, "doReopen: logclass=%x", logclass);
    setDOKParams(inNuvMode() ? nuvEnabledPara : nuvDisabledPara);
}
