// dokadmin: asks the daemon of one host to change its configuration files,
// one request of the client library per command: "setconf <host> KEY=value..."
// sets keys of the host's environment file, "addadmins <host> name..." adds
// cluster administrators to the cluster file the host reads, "rmhost <name>"
// asks the master to remove a dynamic host from the cluster. The daemon
// serves these only from a privileged port of a host of the cluster, so run it
// as root. Prints "OK" when the daemon did it; on a failure "dokadmin:
// <kxerrno> <text>" and status 1; a wrong command line exits with status 2.
#include <cstdio>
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
            "  setconf    sets the keys in the environment file of the host's daemon\n"
            "  addadmins  adds the names to the administrators of the cluster file\n"
            "Usage: %s rmhost <name>\n"
            "  rmhost     asks the master to remove the dynamic host from the cluster\n",
            kProgram,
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

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && strcmp(argv[1], "setconf") == 0)
        return setconf(argv[2], argv + 3, argc - 3);
    if (argc >= 4 && strcmp(argv[1], "addadmins") == 0)
        return addadmins(argv[2], argv + 3, argc - 3);
    if (argc == 3 && strcmp(argv[1], "rmhost") == 0)
        return rmhost(argv[2]);
    return usage();
}
