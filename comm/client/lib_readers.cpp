// The client library's readers of the cluster files (see lib_readers.h).
#include "comm/client/lib_readers.h"

#include "comm/client/comm_init.h"

// Entry points that run commInit_ and then pass their arguments unchanged to the dok::lib readers;
// kx_readcluster gets its initialisation by going through kx_readcluster_ex.
clusterConf* kx_readcluster_ex(const char* path, kxInfo* info, int checkAdmins) {
    dok::commInit_();
    return dok::lib::readClusterFile(path, info, checkAdmins);
}

clusterConf* kx_readcluster(const char* path, kxInfo* info) {
    return kx_readcluster_ex(path, info, 1);
}

char* getmyclustername(char** clusters, int numClusters, kxInfo* info) {
    dok::commInit_();
    return dok::lib::myClusterName(clusters, numClusters, info);
}
