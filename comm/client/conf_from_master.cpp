// Fetching the master's environment file over the daemon protocol and filling
// the empty parameter rows from it.
#include "comm/client/conf_from_master.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "base/daemon_util.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/str_util.h"
#include "comm/wire/admin_msg.h"
#include "comm/client/call_dok.h"
#include "comm/wire/codec.h"
#include "conf/env_file.h"
#include "base/lines.h"
#include "conf/mode.h"

int callDokAllowed = 1;
int getdokconfTries = 90;
int masterNuvEnabled = 1;
int (*getConfSleepHook)(int ms) = millisleep_;

namespace {

constexpr int kRetryIntervalMs = 10000;

bool hasValue(int row) {
    const char* v = genParams_[row].value;
    return v != nullptr && *v != '\0';
}

// The error of a fetch that had nobody to ask or got no answer.
int noMasterError() {
    return isNuvMode() ? KXE_MASTER_LIST_CONF : KXE_SERVER_HOSTS_CONF;
}

// One request for the file; the reply's text is moved into text. The text
// comes over the TCP leg: a datagram's only proofs are its source address and
// a reference number, and a blind sender could feed this host its program
// directories; the connection's handshake defeats that.
int fetchOnce(const char* fileName, std::string* text, bool* gotText) {
    qalConfFile request;
    memset(&request, 0, sizeof request);
    snprintf(request.fileName, sizeof request.fileName, "%s", fileName);
    qalConfFile reply;
    memset(&reply, 0, sizeof reply);
    int rc = callDok_(DOK_GET_CONF, &request, (xdrproc_t)xdr_qalConfFile, &reply,
                      (xdrproc_t)xdr_qalConfFile, nullptr, CALL_DOK_TCP, nullptr);
    if (rc == 0) {
        *gotText = reply.contents != nullptr && reply.length > 0;
        if (*gotText)
            *text = reply.contents;
    }
    // Whatever was decoded, the further texts included, is not used.
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    xdr_qalfree((xdrproc_t)xdr_qalConfFile, &reply, &hdr);
    return rc;
}

}  // namespace

int setCalldok(int allowed) {
    callDokAllowed = allowed;
    return callDokAllowed;
}

int getConfFromDok(void) {
    dok::copyTwinParamByMode(GP_QAL_GET_CONF, GP_NUV_GET_CONF);
    const char* v = genParams_[GP_NUV_GET_CONF].value;
    return v != nullptr && strcasecmp(v, "dok") == 0 && callDokAllowed ? 1 : 0;
}

int readdokconfenv(confParam* t1, confParam* t2, const char*) {
    static const char fname[] = "readdokconfenv";
    if (!hasValue(GP_QAL_MASTER_LIST) && !hasValue(GP_NUV_MASTER_LIST) && !hasValue(GP_QAL_SERVER_HOSTS)) {
        kxerrno = noMasterError();
        return -1;
    }
    const char* fileName = nuvEnabled ? "nuv.conf" : "qal.conf";
    std::string text;
    bool gotText = false;
    int rc = fetchOnce(fileName, &text, &gotText);

    dok::copyTwinParamByMode(GP_QAL_GETCONF_MAX, GP_NUV_GETCONF_MAX);
    const char* max = genParams_[GP_NUV_GETCONF_MAX].value;
    if (max != nullptr && isint_(max) && atoi(max) > 0)
        getdokconfTries = atoi(max);
    for (int left = getdokconfTries; rc != 0 && left > 0; left--) {
        if (dok::debugOn(LC_TRACE | LC_COMM))
            kx_syslog(LOG_DEBUG, "%s: fails to get conf from master: retry in 10 seconds", fname);
        getConfSleepHook(kRetryIntervalMs);
        rc = fetchOnce(fileName, &text, &gotText);
    }
    if (rc != 0) {
        kxerrno = noMasterError();
        return -1;
    }
    if (!gotText) {
        kxerrno = KXE_INTERNAL;
        return -1;
    }

    // The master's lines obey the syntax of a local environment file. What
    // this host set itself stays; the master only fills the gaps.
    char* cursor = text.data();
    auto nextLine = [&cursor](int* lineNum) { return getBufNextLineC_(&cursor, lineNum, 1); };
    auto noteNuv = [](const char* key, const char* value) {
        if (strcmp(key, "QAL_ENABLE_NUV") == 0 && strcasecmp(value, "n") == 0)
            masterNuvEnabled = 0;
    };
    if (dok::storeConfLines(nextLine, t1, t2, nullptr, 0, noteNuv) < 0)
        return -1;
    if (nuvEnabled != masterNuvEnabled) {
        kx_syslog(LOG_ERR,
                  "readdokconfenv(): The administrator has %s NUV for this cluster. You cannot %s NUV "
                  "on a compute host only. Modify QAL_ENABLE_NUV in qal.conf on this host to match "
                  "what is set on the master host for this cluster (QAL_ENABLE_NUV=%s).",
                  masterNuvEnabled ? "enabled" : "disabled", nuvEnabled ? "enable" : "disable",
                  masterNuvEnabled ? "Y" : "N");
        kxerrno = KXE_BAD_ENVIRONMENT;
        return -1;
    }
    return 0;
}

void dok::resetConfFromMaster(void) {
    callDokAllowed = 1;
    getdokconfTries = 90;
    masterNuvEnabled = 1;
    getConfSleepHook = millisleep_;
}

// Hosts without configuration files of their own: the rows their files left
// empty are filled from the master's environment file. The daemon log is
// opened first, so that the attempts are logged.
int dok::takeConfFromMaster_(confParam* t1, confParam* t2) {
    if (!getConfFromDok() || !hasValue(GP_QAL_SERVER_HOSTS))
        return 0;
    bool nuv = isNuvMode() != 0;
    const char* envLogDir = getenv(nuv ? "NUV_LOGDIR" : "QAL_LOGDIR");
    if (dok::copyTwinParamByMode(GP_QAL_DEBUG_DOK, GP_NUV_DEBUG_DOK) < 0 ||
        dok::copyTwinParamByMode(GP_QAL_TIME_DOK, GP_NUV_TIME_DOK) < 0 ||
        dok::copyTwinParamByMode(GP_QAL_DOK_DEBUG, GP_NUV_DOK_DEBUG) < 0)
        return -1;
    getLogClass_(genParams_[GP_NUV_DEBUG_DOK].value, genParams_[GP_NUV_TIME_DOK].value);
    char*& logDir = genParams_[nuv ? GP_NUV_LOGDIR : GP_QAL_LOGDIR].value;
    int toStderr = 1;
    if (envLogDir != nullptr) {
        if (dok::replaceParamValue(&logDir, envLogDir) < 0)
            return -1;
        const char* debug = genParams_[GP_NUV_DOK_DEBUG].value;
        toStderr = debug != nullptr && strcmp(debug, "2") == 0 ? 1 : 0;
    }
    _kx_openlog("dok", logDir, toStderr, genParams_[nuv ? GP_NUV_LOG_MASK : GP_QAL_LOG_MASK].value);
    return readdokconfenv(t1, t2, nullptr);
}
