// Fuzz target: the host cache reader. Any file text is read in both modes
// into a model of the built-in resources; no input may crash the reader or
// leave a host whose name is longer than a host name may be.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/seams.h"
#include "comm/net/resolver_hook.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/host_table.h"
#include "daemon/model/load_index.h"
#include "daemon/model/post_read.h"
#include "daemon/model/resource_table.h"
#include "daemon/runtime/dok_params.h"

namespace {

// No name resolves, so no input waits for DNS.
int noAddr(const char*, const char*, const struct addrinfo*, struct addrinfo**) {
    return EAI_NONAME;
}
int noName(const struct sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int) {
    return EAI_NONAME;
}
const nsResolver kNoResolver = {noAddr, freeaddrinfo, noName};

std::string cachePath;
clusterNode* local = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nsResolverHook = &kNoResolver;
    char dir[] = "/tmp/dok_fuzz_hostcache_XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    mkdir((std::string(dir) + "/dok").c_str(), 0700);
    cachePath = std::string(dir) + "/dok/hostcache";
    dokParams[DP_NUV_WORKDIR].value = strdup(dir);
    initLiStruct();
    initResTable();
    reCheckRes();
    local = addCluster("local", nullptr, "f", 1);
    myClusterPtr = local;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* fp = fopen(cachePath.c_str(), "w");
    if (fp == nullptr)
        abort();
    fwrite(data, 1, size, fp);
    fclose(fp);
    for (int mode : {0, 1}) {
        readHostCache(local, mode);
        for (hostNode* h = local->servers; h != nullptr; h = h->next) {
            if (strlen(h->name) > 63)
                abort();
        }
        dok::freeClusterHosts(local);
        local->numServers = 0;
    }
    return 0;
}
