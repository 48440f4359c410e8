// A host outside the master list asking to join the cluster (see join.h).
#include "daemon/membership/join.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "base/daemon_util.h"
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

// Joins sent to one candidate in one call: the first, and the ones that
// carry the token its answer asked for.
constexpr int kProofRounds = 3;
// While the master looks this host's name up (DOKE_NAME_PENDING) the join
// goes again after a pause, first short (a name server that answers at
// once has answered by then), then up to a second, for at most this long:
// beyond the master's default look-up deadline of 5 s.
constexpr int kFirstNamePauseMs = 50;
constexpr int kLongestNamePauseMs = 1000;
constexpr int kNameWaitMs = 8000;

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

// What a candidate's refusal means for this host, by the error its reply
// code became; null for a failure that is no refusal (no answer, no daemon)
// and for the candidate that is not the master.
const char* refusalMeaning(int err) {
    switch (err) {
    case KXE_DOK_DENIED:
        return "this host may not join from its address and port: the address must lie in QAL_HOST_ADDR_RANGE and "
               "the request leave a privileged port (the daemon runs as root) or the daemon port";
    case KXE_ADD_HOST_DENIED:
        return "the cluster file sets no QAL_HOST_ADDR_RANGE: no host joins";
    case KXE_BAD_ARGUMENTS:
        return "the master refused this host's name or local resources (the name must be a plain host name; "
               "see QAL_LOCAL_RESOURCES)";
    case KXE_UNKNOWN_HOST:
        return "the master's name service does not resolve this host's name to the address it asked from, or that "
               "address or name is another host's";
    case KXE_NO_SPACE:
        return "the cluster has as many dynamic hosts as the master's QAL_DOK_DYNAMIC_HOSTS_MAX allows";
    case KXE_FILE_OPEN:
        return "the master could not record this host in its host cache or cluster file; see the master's log";
    case KXE_DOK_NO_MEMORY:
        return "the master ran out of memory";
    case KXE_NAME_PENDING:
        return "the master's name server has not answered for this host's name yet (it asks off its main loop, "
               "within its look-up deadline); this host asks again later";
    default:
        return nullptr;
    }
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
    // A first join carries an empty proof; the master answers it with a
    // token that only this address receives, and the join goes again with
    // it. From a privileged port: the master takes joins only from there or
    // from the daemon port, which no ordinary user holds while a daemon
    // runs. The client keeps that port from one call to the next, and the
    // token is the port's too: a port that changed gets a new token.
    std::string proof;
    int rc = -1;
    int pause = kFirstNamePauseMs;
    int waited = 0;
    for (int round = 0; round < kProofRounds;) {
        qalAddHost body = {name.data(), numVar, names, values, proof.data()};
        qalJoinProof answer{};
        NUVHeader replyHdr;
        replyHdr.opCode = 0;
        rc = callDok_(DOK_ADD_HOST, &body, (xdrproc_t)xdr_qalAddHost, &answer, (xdrproc_t)xdr_qalJoinProof,
                      candidate, CALL_DOK_PPORT, &replyHdr);
        const bool asked = rc != 0 && replyHdr.opCode == DOKE_PROVE_ADDRESS && answer.token != nullptr;
        if (asked)
            proof = answer.token;
        xdr_qalfree((xdrproc_t)xdr_qalJoinProof, &answer, &replyHdr);
        if (rc != 0 && kxerrno == KXE_NAME_PENDING && waited < kNameWaitMs) {
            // The same join again once the master had time to look the
            // name up; its token still holds.
            millisleep_(pause);
            waited += pause;
            pause = std::min(pause * 2, kLongestNamePauseMs);
            continue;
        }
        if (!asked)
            break;
        if (++round == kProofRounds)
            kx_syslog(LOG_WARNING,
                      "%s: master host %s asked %d times for the proof of this host's address: the joins carrying its "
                      "token did not reach it from the port the token was given for",
                      kFname, candidate, kProofRounds);
    }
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
        // Why, on this host too: a host that waits for ever without a word
        // leaves its operator nothing to go on.
        if (const char* meaning = refusalMeaning(kxerrno))
            kx_syslog(LOG_WARNING, "%s: master host %s refused to admit %s (%s): %s", kFname, candidate, me.c_str(),
                      kx_sysmsg(), meaning);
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

void dok::logJoinPlan(const char* fname, int maxTries) {
    std::string candidates;
    for (int i = 0; masterCandNames != nullptr && i < masterCandCount; i++)
        if (masterCandNames[i] != nullptr)
            candidates += (candidates.empty() ? "" : " ") + std::string(masterCandNames[i]);
    const char* prefix = nuvEnabled ? "NUV" : "QAL";
    if (dynamicHostWaitTime[0] == INT_MAX) {
        kx_syslog(LOG_WARNING,
                  "%s: waiting for the master's announcement; %s_DYNAMIC_HOST_WAIT_TIME is not set, so this host "
                  "never asks the master candidates (%s) to admit it: a host the cluster file does not list waits for "
                  "ever",
                  fname, prefix, candidates.c_str());
        return;
    }
    kx_syslog(LOG_INFO,
              "%s: waiting for the master's announcement; a host the cluster file does not list asks the master "
              "candidates (%s) to admit it %d seconds after its start, then every %d seconds, %d times at most",
              fname, candidates.c_str(), dynamicHostWaitTime[0], dynamicHostWaitTime[1], maxTries);
}

int dok::addDynamicHostCalls(void) {
    return calls;
}

void dok::resetJoinState(void) {
    calls = 0;
    startShutdownDok = 0;
}
