// Port policy of client sockets and the configured daemon port.
#include "conf/ports.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "base/errors.h"
#include "base/log.h"
#include "base/params.h"
#include "base/str_util.h"
#include "conf/env_file.h"

// Decides from genParams_ and a few process-wide flags which kind of port client sockets bind and
// which port the daemon is reached on. The port decision and the daemon port are each kept after
// the first usable answer, so later parameter changes no longer show until resetPortPolicy runs.
// The two setters only raise flags; the matching queries combine them with the real user id at
// each call.
int nonPriPortsCache = -1;
uint16_t dokPortCache = 0;
int kxadminCalled = 0;
int enforcePPortFlag = 0;

namespace {

bool isYesNo(const char* v, const char* answer) {
    return v != nullptr && strcasecmp(v, answer) == 0;
}

// The policy as the parameters give it now.
int decideNonPrivileged() {
    static const char fname[] = "nonPrivilegedPorts()";
    const char* nonPriv = "%s: QAL will use non-privileged ports to communicate";
    // Tested first, so a "Y" here wins even when QAL_NON_PRIVILEGED_PORTS is "N".
    if (isYesNo(genParams_[GP_NUV_SIMPLIFIED_WEM].value, "Y")) {
        if (dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG, nonPriv, fname);
        return 1;
    }
    const char* v = genParams_[GP_QAL_NON_PRIVILEGED_PORTS].value;
    if (v == nullptr || *v == '\0')
        return 1;
    if (isYesNo(v, "Y")) {
        if (dok::debugOn(LC_COMM))
            kx_syslog(LOG_DEBUG, nonPriv, fname);
        return 1;
    }
    if (isYesNo(v, "N")) {
        if (dok::debugOn(LC_COMM))
            kx_syslog(LOG_DEBUG, "%s: QAL will use privileged ports to communicate", fname);
        return 0;
    }
    // Only the single letters count: "yes" or "0" ends up here and gets the same answer as an
    // unset parameter.
    kx_syslog(LOG_WARNING, "%s: QAL_NON_PRIVILEGED_PORTS has invalid value.", fname);
    return 1;
}

}  // namespace

int nonPrivilegedPorts(void) {
    // 0 is a real answer (privileged ports), so only a negative value means undecided.
    if (nonPriPortsCache >= 0)
        return nonPriPortsCache;
    int answer = decideNonPrivileged();
    // Decided for good only once the parameters have been read.
    if (confInitDone)
        nonPriPortsCache = answer;
    return answer;
}

void setKxadminUsed(void) {
    kxadminCalled = 1;
}

int overrideNonPriPortsSetting(void) {
    return kxadminCalled && getuid() == 0 ? 1 : 0;
}

void setEnforcePPort(void) {
    enforcePPortFlag = 1;
}

int enforcePPort(void) {
    return enforcePPortFlag && getuid() == 0 ? 1 : 0;
}

uint16_t getDokPort(void) {
    if (nuvEnabled)
        replaceQalByNuv(&genParams_[GP_QAL_DOK_PORT].value, &genParams_[GP_NUV_DOK_PORT].value);
    else
        replaceQalByNuv(&genParams_[GP_NUV_DOK_PORT].value, &genParams_[GP_QAL_DOK_PORT].value);
    const char* v = genParams_[GP_NUV_DOK_PORT].value;
    // Once a port is cached the text is not looked at again, so setGenParamsDokPort has to come
    // before the first successful call.
    if (dokPortCache == 0 && v != nullptr && isint_(v)) {
        // A value outside the port range is not a port: it stays unconfigured
        // rather than wrapping round to some other port.
        long port = strtol(v, nullptr, 10);
        if (port > 0 && port <= 65535)
            dokPortCache = htons(static_cast<uint16_t>(port));
    }
    return dokPortCache;
}

char* setGenParamsDokPort(const char* port) {
    char** slot = &genParams_[GP_NUV_DOK_PORT].value;
    // The returned pointer is the parameter's own string, so the caller must not free it.
    return dok::replaceParamValue(slot, port) < 0 ? nullptr : *slot;
}

void dok::resetPortPolicy(void) {
    nonPriPortsCache = -1;
    dokPortCache = 0;
    kxadminCalled = 0;
    enforcePPortFlag = 0;
}
