// A program that uses the client library's readers as its documented use
// goes, and nothing else: initenv_, then getmyclustername and
// kx_readcluster. Usage: lib_readers_probe <cluster file> <cluster>...
// Prints the cluster getmyclustername chose ("none" for none), then the host
// names the cluster file gave, one a line, or "refused <kxerrno>".
#include <cstdio>

#include "base/errors.h"
#include "comm/client/lib_readers.h"
#include "conf/env_file.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: lib_readers_probe <cluster file> <cluster>...\n");
        return 2;
    }
    if (initenv_(nullptr, nullptr) < 0) {
        fprintf(stderr, "initenv_ failed: %d\n", kxerrno);
        return 1;
    }
    kxInfo info{};
    const char* mine = getmyclustername(argv + 2, argc - 2, &info);
    printf("%s\n", mine != nullptr ? mine : "none");
    clusterConf* read = kx_readcluster(argv[1], &info);
    if (read == nullptr) {
        printf("refused %d\n", kxerrno);
        return 0;
    }
    for (int i = 0; i < read->numHosts; i++)
        printf("%s\n", read->hosts[i].hostName);
    return 0;
}
