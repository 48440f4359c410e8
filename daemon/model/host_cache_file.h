// The host cache file of dynamic hosts, as the cluster-file reader uses it:
// reading the cached hosts back at start-up, and the names the reader found
// that must leave the file.
//
// Stand-in until dynamic membership is built: nothing is read and nothing is
// rewritten; the names asked to leave the file are told to a test.
#pragma once

#include <string>
#include <vector>

struct clusterNode;
struct link_t;

// Names (heap texts) of hosts that must leave the host cache file, collected
// by readHostCache; readCluster removes them and frees the names and the list
// (null when none were collected).
extern link_t* hostCacheNamesToRemove;

// Reads the host cache file into the cluster's host lists (flag 0 at
// start-up). Here it adds nothing. 0.
int readHostCache(clusterNode* cluster, int flag);

// Deletes the host's line from the host cache file. Here it tells a test of the name.
void removeHostFromCacheFile(const char* hostName);
