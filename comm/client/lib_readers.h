// The client library's readers of the cluster files, for programs that do not
// run the daemon. Each runs the library's init (commInit_) first, so that a
// program that calls initenv_ and then a reader gets the name service's
// answers whatever else it ran before: host names taken to their official
// names (one that does not resolve refused), and the local host the one
// VIRTUAL_HOSTNAME names when set.
#pragma once

#include "conf/cluster_reader.h"
#include "conf/my_cluster_name.h"

// The cluster file at path read with the resource information info (what
// kx_readshared filled); dok::lib::readClusterFile (conf/cluster_reader.h)
// says what is read and what fails.
clusterConf* kx_readcluster_ex(const char* path, kxInfo* info, int checkAdmins);
// kx_readcluster_ex with checkAdmins 1.
clusterConf* kx_readcluster(const char* path, kxInfo* info);

// The first of the clusters whose cluster file lists this host; see
// dok::lib::myClusterName (conf/my_cluster_name.h).
char* getmyclustername(char** clusters, int numClusters, kxInfo* info);
