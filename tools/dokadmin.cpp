// dokadmin: asks the daemon of one host to change its configuration files or
// its state, one request of the client library per command: "setconf <host>
// KEY=value..." sets keys of the host's environment file, "addadmins <host>
// name..." adds cluster administrators to the cluster file the host reads,
// "rmhost <name>" asks the master to remove a host (a joined one or one of the
// cluster file; never the master or a master candidate) from the cluster;
// "reconfig [host]" has the daemon start again and read its configuration
// anew, "shutdown [host]" stops it, "lock [-t seconds] [host]" locks the host
// against new work (until unlocked, or for the seconds given) and "unlock
// [host]" ends the lock (this host's daemon when no host is named). Each
// request goes over a connection to the daemon, which serves these changes
// only where the sender's address is proven, and only from a privileged
// port of a host of the cluster: run it as root (or as an administrator
// with external authentication).
// Prints "OK" when the daemon did it; on a failure "dokadmin: <kxerrno>
// <text>" and status 1 (a restart refused because the daemon's program
// cannot run names it: "dokadmin: 80 Cannot open file: <path> cannot be
// run; ..."); a wrong command line exits with status 2.
// "livehost [--host <h>] <name> [key=value...]" has the master (or the daemon
// of host h) add the host to the running cluster and to the live copy of the
// cluster file; the master takes it only from its own host, so run it there.
// It prints the new host's line as "dokq hosts" does, or "dokadmin: status
// <n>: <message>" (on one line) and status 1. While the master looks the
// new host's name up (answer 50) the tool asks again, for up to 15 s.
// "announce [-n count] <host>..." asks the master to announce itself to the
// hosts named at once (and at its next count - 1 slices), so that hosts just
// brought up learn the master without waiting for their turn in its cycle.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/daemon_util.h"
#include "base/errors.h"
#include "base/toolkit.h"
#include "base/user_identity.h"
#include "comm/client/call_dok.h"
#include "comm/client/comm_init.h"
#include "comm/client/eauth.h"
#include "comm/client/query_api.h"
#include "comm/wire/admin_msg.h"
#include "comm/wire/header.h"
#include "comm/names/name_service.h"
#include "conf/env_file.h"
#include "tools/tool_failure.h"

namespace {

const char kProgram[] = "dokadmin";

// How long livehost asks again while the master looks a name up, and its
// first pause (doubled up to a second), in milliseconds.
constexpr int kNameWaitMs = 15000;
constexpr int kFirstNamePauseMs = 100;

int usage() {
    fprintf(stderr,
            "Usage: %s setconf <host> KEY=value... | addadmins <host> name...\n"
            "       | rmhost <name> | livehost [--host <h>] <name> [key=value...]\n"
            "       | reconfig [host] | shutdown [host] | lock [-t seconds] [host] | unlock [host]\n"
            "       | announce [-n count] <host>...\n"
            "  setconf    sets the keys in the environment file of the host's daemon\n"
            "  addadmins  adds the names to the administrators of the cluster file\n"
            "  rmhost     asks the master to remove the host (not a master candidate) from the cluster\n"
            "  livehost   adds a host to the running cluster and to its live cluster file\n"
            "  reconfig   has the host's daemon start again, reading its configuration anew\n"
            "  shutdown   stops the host's daemon\n"
            "  lock       locks the host against new work, until unlocked or for the seconds given\n"
            "  unlock     ends the host's lock\n"
            "  announce   has the master announce itself to the hosts now, and count - 1 times more\n"
            "  (reconfig, shutdown, lock and unlock ask this host's daemon when no host is named)\n",
            kProgram);
    return 2;
}

int failed() {
    return dok::reportToolFailure(kProgram);
}

bool ready() {
    dok::commInit_();
    return initenv_(nullptr, nullptr) >= 0;
}

// The failure line of a restart the daemon refused because the program it
// would run cannot run: that program, why (an older daemon does not say),
// and that the daemon runs on. The texts come from whoever answered on the
// daemon's port: a control character reaches the terminal as '?'.
int restartRefused(qalRestartRefusal* refusal) {
    auto printable = [](const char* text) {
        std::string out = text != nullptr ? text : "";
        for (char& c : out)
            if ((unsigned char)c < 0x20 || c == 0x7f)
                c = '?';
        return out;
    };
    const std::string why = refusal->why != nullptr && refusal->why[0] != '\0' ? ": " + printable(refusal->why) : "";
    fprintf(stderr, "%s: %d %s: %s cannot be run%s; the daemon runs on as it was\n", kProgram, kxerrno, kx_sysmsg(),
            printable(refusal->program).c_str(), why.c_str());
    free(refusal->program);
    free(refusal->why);
    refusal->program = refusal->why = nullptr;
    return 1;
}

// Sends the request over a connection from a privileged port (as root) to
// the host's daemon. With refusal (a restart), a refusal naming the program
// that cannot run is decoded there and printed.
int send(int code, void* body, xdrproc_t codec, const char* host, qalRestartRefusal* refusal = nullptr) {
    if (!ready())
        return failed();
    if (callDok_(code, body, codec, refusal, refusal != nullptr ? (xdrproc_t)xdr_qalRestartRefusal : nullptr, host,
                 CALL_DOK_TCP | CALL_DOK_PPORT, nullptr) < 0)
        return refusal != nullptr && refusal->program != nullptr ? restartRefused(refusal) : failed();
    printf("OK\n");
    return 0;
}

int setconf(const char* host, char** words, int n) {
    std::vector<std::string> keys, values;
    for (int i = 0; i < n; i++) {
        const char* eq = strchr(words[i], '=');
        if (eq == nullptr || eq == words[i])
            return usage();
        keys.emplace_back(words[i], (size_t)(eq - words[i]));
        values.emplace_back(eq + 1);
    }
    std::vector<char*> k, v;
    for (int i = 0; i < n; i++) {
        k.push_back(keys[(size_t)i].data());
        v.push_back(values[(size_t)i].data());
    }
    qalUpdConf body{n, k.data(), v.data()};
    return send(DOK_UPDATE_CONF, &body, (xdrproc_t)xdr_qalUpdConf, host);
}

int addadmins(const char* host, char** names, int n) {
    qalUpdAdmins body{n, names};
    return send(DOK_UPDATE_ADMINS, &body, (xdrproc_t)xdr_qalUpdAdmins, host);
}

// Sends a request that only the master serves to the master.
int sendToMaster(int code, void* body, xdrproc_t codec) {
    if (!ready())
        return failed();
    const char* master = kx_getmastername();
    if (master == nullptr)
        return failed();
    const std::string masterName = master;
    return send(code, body, codec, masterName.c_str());
}

// The removal goes to the master, which keeps the cluster's records and
// tells the other candidates; it carries the caller's authentication block
// before the name.
int rmhost(const char* name) {
    std::string copy = name;
    qalRemoveHost body{copy.data()};
    return sendToMaster(DOK_DYN_REMOVE_HOST, &body, (xdrproc_t)xdr_qalRemoveHost_auth);
}

// "announce [-n count] <host>...": the caller's authentication block, then
// the names and the number of announcements each host is owed. The master
// passes over a name that is not one of its hosts, and its own.
int announce(char** words, int n) {
    int count = 1;
    int i = 0;
    if (n >= 2 && strcmp(words[0], "-n") == 0) {
        if (!dok::parseNumber(words[1], count) || count < 1) {
            fprintf(stderr, "%s: the number of announcements must be 1 or more: %s\n", kProgram, words[1]);
            return usage();
        }
        i = 2;
    }
    if (i >= n)
        return usage();
    for (int k = i; k < n; k++) {
        if (words[k][0] == '-')
            return usage();
    }
    dokHostAnnReq body{};
    body.numHosts = n - i;
    body.hostNames = words + i;
    body.option = count;
    return sendToMaster(DOK_ANNOUNCE_HOSTS, &body, (xdrproc_t)xdr_dokHostAnnReq_auth);
}

// Reads the environment and names the host a control command goes to: the
// one named, else this host. False (kxerrno set, or 0 left for the failure
// line to explain when this host's own name is unknown) when it cannot.
bool controlTarget(const char* named, std::string* target) {
    if (!ready())
        return false;
    const char* host = named != nullptr ? named : kx_getmyhostname2();
    if (host == nullptr)
        return false;
    *target = host;
    return true;
}

// Reconfiguration (request 50) or shutdown (53): the body is the caller's
// authentication block.
int control(int code, const char* named) {
    std::string target;
    if (!controlTarget(named, &target))
        return failed();
    int none = 0;
    qalRestartRefusal refusal{};
    return send(code, &none, (xdrproc_t)xdr_callerAuth, target.c_str(), code == DOK_REBOOT ? &refusal : nullptr);
}

// Request 51: the lock (op 1, for the seconds given; until unlocked, as far
// as the daemon's clock reaches, without) or its end (op 0), claimed by the
// caller's user, which the privileged port proves.
int lockOrUnlock(bool lock, long seconds, const char* named) {
    std::string target;
    if (!controlTarget(named, &target))
        return failed();
    dokLock body{};
    body.uid = (int)getuid();
    body.op = lock ? 1 : 0;
    body.time = lock ? (time_t)seconds : 0;
    if (getQALUserByUid_(getuid(), body.userName, (int)sizeof body.userName) != 0) {
        kxerrno = KXE_BAD_USER;
        return failed();
    }
    return send(DOK_LOCK_HOST, &body, (xdrproc_t)xdr_dokLock, target.c_str());
}

// "lock [-t seconds] [host]".
int lock(char** words, int n) {
    long seconds = INT_MAX;
    int i = 0;
    if (n >= 2 && strcmp(words[0], "-t") == 0) {
        int value = 0;
        if (!dok::parseNumber(words[1], value) || value < 1) {
            fprintf(stderr, "%s: the lock's seconds must be a number of 1 or more: %s\n", kProgram, words[1]);
            return usage();
        }
        seconds = value;
        i = 2;
    }
    if (n - i > 1 || (n - i == 1 && words[i][0] == '-'))
        return usage();
    return lockOrUnlock(true, seconds, i < n ? words[i] : nullptr);
}

// The message of a refusal on one line: every line break becomes a blank.
std::string oneLine(const char* text) {
    std::string line = text != nullptr ? text : "";
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    return line;
}

// The line of the host the answer describes, as "dokq hosts" prints it.
// The answer of the request that made the host says what the master made:
// asking again could meet a daemon that does not know the host yet, and
// report a change that was made as a failure.
int printHostLine(hostInfoReply* described) {
    int n = 0;
    hostInfo* records = kx_hostinfoOfReply(described, &n);
    if (records == nullptr || n < 1)
        return failed();
    const hostInfo& h = records[0];
    std::string resources;
    for (int i = 0; i < h.nRes; i++)
        resources += (i > 0 ? "," : "") + std::string(h.resources[i]);
    printf("%s %s %s %g %d %d %d %d %d %d %d %s %s %s\n", h.hostName, h.hostType, h.hostModel, (double)h.cpuFactor,
           h.maxCpus, h.maxMem, h.maxSwap, h.maxTmp, h.nDisks, (int)h.isServer, h.statusWord,
           h.tree != nullptr ? "yes" : "no", h.addrText[0] != '\0' ? h.addrText : "-",
           resources.empty() ? "-" : resources.c_str());
    free4hostinfo();
    return 0;
}

// Request 35: create the host over TCP with the caller's credential.
int livehost(char** words, int n) {
    const char* target = nullptr;
    int i = 0;
    if (n >= 2 && strcmp(words[0], "--host") == 0) {
        target = words[1];
        i = 2;
    }
    if (i >= n || strchr(words[i], '=') != nullptr)
        return usage();
    const char* name = words[i++];
    std::vector<std::string> keys, values;
    size_t bytes = 0;
    for (; i < n; i++) {
        const char* eq = strchr(words[i], '=');
        if (eq == nullptr || eq == words[i])
            return usage();
        keys.emplace_back(words[i], (size_t)(eq - words[i]));
        values.emplace_back(eq + 1);
        bytes += strlen(words[i]) + 16;
    }
    if (!ready())
        return failed();
    const bool chosen = target != nullptr;
    if (target == nullptr && (target = kx_getmastername()) == nullptr)
        return failed();
    const std::string masterName = target;
    std::vector<char*> k, v;
    for (size_t j = 0; j < keys.size(); j++) {
        k.push_back(keys[j].data());
        v.push_back(values[j].data());
    }
    qalLiveConf body{3, 2, const_cast<char*>(name), (int)k.size(), k.data(), v.data()};
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = DOK_LIVE_CONF;
    hdr.refCode = (uint16_t)getRefNum_();
    hdr.version = NUV_XDR_VERSION;
    // Room for the credential and every pair, however long.
    std::vector<char> buf(16384 + strlen(name) + bytes);
    XDR xdrs;
    xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    if (!xdr_encodeMsg_NUV(&xdrs, &body, &hdr, (xdrproc_t)xdr_qalLiveConf_auth, 0, nullptr)) {
        kxerrno = KXE_XDR_ERROR;
        return failed();
    }
    char* reply = nullptr;
    NUVHeader rhdr;
    int len = -1;
    // While the master looks the new host's name up it answers
    // DOKE_NAME_PENDING: the request goes again after a pause, for as long
    // as a look-up may take with the master's default deadline and more,
    // counted by the clock: on a busy master the requests take time too.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kNameWaitMs);
    for (int pause = kFirstNamePauseMs;; pause = std::min(2 * pause, 1000)) {
        len = cmdCallDOK_(target, buf.data(), (int)xdr_getpos(&xdrs), &reply, &rhdr, CALL_DOK_PPORT);
        if (len < 0 || rhdr.opCode != DOKE_NAME_PENDING || std::chrono::steady_clock::now() >= until)
            break;
        free(reply);
        reply = nullptr;
        millisleep_(pause);
    }
    xdr_destroy(&xdrs);
    if (len < 0)
        return failed();
    if (rhdr.opCode != DOKE_OK) {
        free(reply);
        err_return_(rhdr.opCode);
        return failed();
    }
    liveHostReplay answer{};
    XDR in;
    xdrmem_create(&in, reply != nullptr ? reply : buf.data(), reply != nullptr ? (u_int)len : 0, XDR_DECODE);
    bool decoded = xdr_liveHostReplay(&in, &answer, &rhdr);
    xdr_destroy(&in);
    free(reply);
    if (!decoded) {
        kxerrno = KXE_XDR_ERROR;
        return failed();
    }
    int rc = 0;
    if (answer.status != 0) {
        std::string message = oneLine(answer.errMsg);
        // The master refuses a request from any host but its own in the
        // same words as one from a user who may not administer: name the
        // host it must come from.
        const char* me = kx_getmyhostname2();
        if (!chosen && message == "Permission denied" && me != nullptr && !sameHost_(me, masterName.c_str()))
            message += ": run livehost on the master host, " + masterName + " (this host is " + me + ")";
        fprintf(stderr, "%s: status %d: %s\n", kProgram, answer.status, message.c_str());
        rc = 1;
    } else {
        rc = printHostLine(answer.hostInfo);
    }
    xdr_qalfree((xdrproc_t)xdr_liveHostReplay, &answer, &rhdr);
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && strcmp(argv[1], "setconf") == 0)
        return setconf(argv[2], argv + 3, argc - 3);
    if (argc >= 4 && strcmp(argv[1], "addadmins") == 0)
        return addadmins(argv[2], argv + 3, argc - 3);
    if (argc == 3 && strcmp(argv[1], "rmhost") == 0)
        return rmhost(argv[2]);
    if (argc >= 3 && strcmp(argv[1], "livehost") == 0)
        return livehost(argv + 2, argc - 2);
    if (argc <= 3 && argc >= 2) {
        const char* host = argc == 3 ? argv[2] : nullptr;
        if (host != nullptr && host[0] == '-')
            return usage();
        if (strcmp(argv[1], "reconfig") == 0)
            return control(DOK_REBOOT, host);
        if (strcmp(argv[1], "shutdown") == 0)
            return control(DOK_SHUTDOWN, host);
        if (strcmp(argv[1], "unlock") == 0)
            return lockOrUnlock(false, 0, host);
    }
    if (argc >= 2 && strcmp(argv[1], "lock") == 0)
        return lock(argv + 2, argc - 2);
    if (argc >= 2 && strcmp(argv[1], "announce") == 0)
        return announce(argv + 2, argc - 2);
    return usage();
}
