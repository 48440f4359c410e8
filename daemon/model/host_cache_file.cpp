// Stand-ins of the host cache file's reader and writer.
#include "daemon/model/host_cache_file.h"

#include "base/containers/link.h"
#include "base/stand_in_note.h"

link_t* hostCacheNamesToRemove = nullptr;

int readHostCache(clusterNode* cluster, int flag) {
    (void)cluster, (void)flag;
    dok::noteStandInCall("hostcache", "readHostCache");
    return 0;
}

void removeHostFromCacheFile(const char* hostName) {
    dok::noteStandInCall("hostcache", hostName != nullptr ? hostName : "");
}

