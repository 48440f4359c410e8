// Stand-ins of the host cache file's reader and writer.
#include "daemon/model/host_cache_file.h"

#include "base/containers/link.h"

link_t* hostCacheNamesToRemove = nullptr;

namespace {

std::vector<std::string>& calls() {
    static std::vector<std::string> kept;
    return kept;
}

}  // namespace

int readHostCache(clusterNode* cluster, int flag) {
    (void)cluster, (void)flag;
    calls().emplace_back("readHostCache");
    return 0;
}

void removeHostFromCacheFile(const char* hostName) {
    calls().emplace_back(hostName != nullptr ? hostName : "");
}

const std::vector<std::string>& dok::hostCacheCalls(void) {
    return calls();
}

void dok::clearHostCacheCalls(void) {
    calls().clear();
}
