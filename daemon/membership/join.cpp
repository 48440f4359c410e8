// A host outside the master list asking to join the cluster (see join.h).
#include "daemon/membership/join.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/errors.h"
#include "base/log.h"
#include "base/params.h"
#include "base/time/clock.h"
#include "comm/client/call_dok.h"
#include "comm/client/master_list.h"
#include "comm/names/name_service.h"
#include "comm/wire/admin_msg.h"
#include "daemon/runtime/daemon_sockets.h"
#include "daemon/runtime/fatal_exit.h"
#include "daemon/runtime/local_resources.h"
#include "daemon/runtime/startup_values.h"

time_t startShutdownDok = 0;

namespace {

const char kFname[] = "addDynamicHost";

int calls = 0;

// The local resource pairs, freed with the object.
struct Pairs {
    int count = 0;
    char** keys = nullptr;
    char** values = nullptr;
    ~Pairs() {
        for (int i = 0; i < count; i++) {
            free(keys != nullptr ? keys[i] : nullptr);
            free(values != nullptr ? values[i] : nullptr);
        }
        free(keys);
        free(values);
    }
};

// The candidate's numeric address, or empty when its name does not resolve.
std::string addressOf(const char* name) {
    dok::UniqueAddrinfo list(ns_getAddrinfoByName_(name));
    if (list == nullptr)
        return "";
    char text[INET6_ADDRSTRLEN] = "";
    const struct addrinfo* a = list.get();
    const void* raw = a->ai_family == AF_INET6
                          ? (const void*)&reinterpret_cast<const struct sockaddr_in6*>(a->ai_addr)->sin6_addr
                          : (const void*)&reinterpret_cast<const struct sockaddr_in*>(a->ai_addr)->sin_addr;
    return inet_ntop(a->ai_family, raw, text, sizeof text) != nullptr ? text : "";
}

// The master refused this host outright: the daemon ends, or with automatic
// shutdown the shutdown begins (once).
void refusedOutright(const char* me) {
    if (!enableAutoDaemonShutdown)
        dok_Exit(kFname);
    if (startShutdownDok == 0) {
        startShutdownDok = kx_time();
        kx_syslog(LOG_INFO, "%s: <%s> must be a QAL server to join the cluster; DOK is exiting ...", kFname, me);
    }
}

}  // namespace

int sendAddDynamicHostReq(const char* candidate, const char* portText, const char* hostName, int numVar,
                          char** names, char** values) {
    if (candidate == nullptr || *candidate == '\0' || portText == nullptr || *portText == '\0' ||
        hostName == nullptr || *hostName == '\0' || numVar < 1 || names == nullptr || values == nullptr)
        return -1;
    for (int i = 0; i < numVar; i++)
        if (names[i] == nullptr || values[i] == nullptr)
            return -1;
    std::string name = hostName;
    qalAddHost body = {name.data(), numVar, names, values};
    const int rc = callDok_(DOK_ADD_HOST, &body, (xdrproc_t)xdr_qalAddHost, nullptr, nullptr, candidate, 0, nullptr);
    if (rc != 0 && kxerrno == KXE_UNRESOLVABLE_HOST)
        kx_syslog(LOG_WARNING,
                  "%s: The name of dynamical host <%s> cannot be resolved by master DOK. "
                  "NUV_DISABLE_UNRESOLVABLE_HOST mode is configured so the host has not been added at this time. "
                  "The system will keep trying to join cluster.",
                  kFname, hostName);
    return rc;
}

int addDynamicHost(void) {
    calls++;
    if (masterCandNames == nullptr || masterCandCount <= 0) {
        errno = EINVAL;
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kFname, nuvEnabled ? "NULL NUV_MASTER_LIST" : "NULL QAL_MASTER_LIST");
        return -1;
    }
    const char* self = kx_getmyhostname2();
    const std::string me = self != nullptr ? self : "";
    Pairs pairs;
    if (me.empty() || parseLocalResources(&pairs.count, &pairs.keys, &pairs.values) < 0)
        return -1;
    const std::string port = std::to_string(ntohs(dok_port));
    for (int i = 0; i < masterCandCount; i++) {
        const char* candidate = masterCandNames[i];
        if (candidate == nullptr)
            continue;
        kxerrno = 0;
        if (sendAddDynamicHostReq(candidate, port.c_str(), me.c_str(), pairs.count, pairs.keys, pairs.values) == 0)
            return 0;
        switch (kxerrno) {
        case KXE_DOK_DENIED:
            kx_syslog(LOG_ERR, "%s: outside of defined NUV_HOST_ADDR_RANGE range - add request rejected by master dok. Exiting",
                      me.c_str());
            refusedOutright(me.c_str());
            continue;
        case KXE_ADD_HOST_DENIED:
            kx_syslog(LOG_ERR, "%s: Dynamic add Host request disabled by Master DOK", me.c_str());
            refusedOutright(me.c_str());
            continue;
        default:
            break;
        }
        const std::string address = addressOf(candidate);
        if (!address.empty())
            kx_syslog(LOG_INFO, "%s: Failed to add host %s to the cluster; master host %s (%s):%s.", kFname,
                      me.c_str(), candidate, address.c_str(), port.c_str());
        else
            kx_syslog(LOG_INFO,
                      "%s: Failed to add host %s to the cluster; master host %s:%s. Cannot get the IP address of the "
                      "master host.",
                      kFname, me.c_str(), candidate, port.c_str());
    }
    return -1;
}

int dok::addDynamicHostCalls(void) {
    return calls;
}

void dok::resetJoinState(void) {
    calls = 0;
    startShutdownDok = 0;
}
