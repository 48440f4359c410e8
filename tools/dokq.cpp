// dokq: asks the load-information daemon one question through the client
// library and prints the answer: "ping [host]" (the name the daemon of the
// host, this host by default, answers with), "cluster" (the cluster's name)
// or "master" (the master's name, address and port). On a failure it prints
// the library's error text and exits with status 1; a wrong command line
// exits with status 2.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

#include "base/errors.h"
#include "comm/client/call_dok.h"
#include "comm/client/comm_init.h"
#include "comm/client/query_api.h"
#include "comm/names/name_service.h"
#include "comm/wire/codec.h"
#include "conf/env_file.h"

namespace {

const char kProgram[] = "dokq";

int usage() {
    fprintf(stderr, "Usage: %s ping [host] | %s cluster | %s master\n", kProgram, kProgram, kProgram);
    return 2;
}

int failed() {
    kx_perror(kProgram);
    return 1;
}

int ping(const char* host) {
    dok::commInit_();
    if (initenv_(nullptr, nullptr) < 0)
        return failed();
    if (host == nullptr && (host = kx_getmyhostname2()) == nullptr)
        return failed();
    char name[KX_HOSTNAMELEN + 1] = "";
    stringLen reply = {name, KX_HOSTNAMELEN};
    if (callDok_(DOK_PING, nullptr, nullptr, &reply, (xdrproc_t)xdr_stringLen, host, 0, nullptr) < 0)
        return failed();
    printf("%s\n", name);
    return 0;
}

int cluster() {
    const char* name = kx_getclustername();
    if (name == nullptr)
        return failed();
    printf("%s\n", name);
    return 0;
}

int master() {
    const char* name = kx_getmastername();
    if (name == nullptr)
        return failed();
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &masterInfo_.addr, addr, sizeof addr);
    printf("%s %s %d\n", name, addr, (int)ntohs(masterInfo_.portno));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "ping") == 0)
        return ping(nullptr);
    if (argc == 3 && strcmp(argv[1], "ping") == 0)
        return ping(argv[2]);
    if (argc == 2 && strcmp(argv[1], "cluster") == 0)
        return cluster();
    if (argc == 2 && strcmp(argv[1], "master") == 0)
        return master();
    return usage();
}
