// dokadmin: asks the daemon of one host to change its configuration files,
// one request of the client library per command: "setconf <host> KEY=value..."
// sets keys of the host's environment file, "addadmins <host> name..." adds
// cluster administrators to the cluster file the host reads, "rmhost <name>"
// asks the master to remove a dynamic host from the cluster. The daemon
// serves these only from a privileged port of a host of the cluster, so run it
// as root. Prints "OK" when the daemon did it; on a failure "dokadmin:
// <kxerrno> <text>" and status 1; a wrong command line exits with status 2.
// "livehost [--host <h>] <name> [key=value...]" has the master (or the daemon
// of host h) add the host to the running cluster and to the live copy of the
// cluster file; the master takes it only from its own host, so run it there.
// It prints the new host's line as "dokq hosts" does, or "dokadmin: status
// <n>: <message>" (on one line) and status 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/errors.h"
#include "comm/client/call_dok.h"
#include "comm/client/comm_init.h"
#include "comm/client/eauth.h"
#include "comm/client/query_api.h"
#include "comm/wire/admin_msg.h"
#include "comm/wire/header.h"
#include "conf/env_file.h"

namespace {

const char kProgram[] = "dokadmin";

int usage() {
    fprintf(stderr,
            "Usage: %s setconf <host> KEY=value... | addadmins <host> name...\n"
            "       | rmhost <name> | livehost [--host <h>] <name> [key=value...]\n"
            "  setconf    sets the keys in the environment file of the host's daemon\n"
            "  addadmins  adds the names to the administrators of the cluster file\n"
            "  rmhost     asks the master to remove the dynamic host from the cluster\n"
            "  livehost   adds a host to the running cluster and to its live cluster file\n",
            kProgram);
    return 2;
}

int failed() {
    fprintf(stderr, "%s: %d %s\n", kProgram, kxerrno, kx_sysmsg());
    return 1;
}

bool ready() {
    dok::commInit_();
    return initenv_(nullptr, nullptr) >= 0;
}

// Sends the request from a privileged port (as root) to the host's daemon.
int send(int code, void* body, xdrproc_t codec, const char* host) {
    if (!ready())
        return failed();
    if (callDok_(code, body, codec, nullptr, nullptr, host, CALL_DOK_PPORT, nullptr) < 0)
        return failed();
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

// The removal goes to the master, which keeps the cluster's records and
// tells the other candidates; it carries the caller's authentication block
// before the name.
int rmhost(const char* name) {
    if (!ready())
        return failed();
    const char* master = kx_getmastername();
    if (master == nullptr)
        return failed();
    const std::string masterName = master;
    std::string copy = name;
    qalRemoveHost body{copy.data()};
    return send(DOK_DYN_REMOVE_HOST, &body, (xdrproc_t)xdr_qalRemoveHost_auth, masterName.c_str());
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

// The host's line as "dokq hosts" prints it.
int printHostLine(const char* name) {
    char* names[] = {const_cast<char*>(name)};
    int n = 0;
    hostInfo* records = kx_gethostinfo(nullptr, &n, names, 1, 0);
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
    if (target == nullptr && (target = kx_getmastername()) == nullptr)
        return failed();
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
    int len = cmdCallDOK_(target, buf.data(), (int)xdr_getpos(&xdrs), &reply, &rhdr, CALL_DOK_PPORT);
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
        fprintf(stderr, "%s: status %d: %s\n", kProgram, answer.status, oneLine(answer.errMsg).c_str());
        rc = 1;
    } else {
        std::string created = answer.hostInfo != nullptr && answer.hostInfo->nHost > 0
                                  ? answer.hostInfo->hostMatrix[0].hostName
                                  : name;
        rc = printHostLine(created.c_str());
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
    return usage();
}
