// Putting the model into the shape the rest of the daemon relies on once the
// configuration files are read: the resource table ordered after the shared
// file, the shared numeric resources taken out of the load indices after the
// cluster file, and every cluster's host counts and bit maps rebuilt.
#pragma once

struct clusterNode;

// Orders the resource table load indices first, then the other Numeric rows,
// the Boolean rows and the String rows (each group in its old order), counts
// the load indices, and rebuilds shortInfo's resource names, String bits and
// model list. Exhausted memory ends the daemon.
void reCheckRes(void);

// For each resource with host instances, in the order of their records, whose
// row is Numeric and RSRC_SHARED: the row moves to the end of the resource
// table, its name joins shortInfo's names as a numeric one, and when it is
// dynamic and a user load index of the same name (any case) exists, that
// index leaves li: every host node of every cluster loses the index's load,
// raw load, busy threshold and busy bit (the later indices move down one),
// and numIndx and numUsrIndx drop by one. A shared resource is so reported
// once for its instances instead of once per host. Exhausted memory ends the
// daemon ("adjIndx()").
void adjIndx(void);

// Rebuilds the cluster's host counts, its one-word resource, type and model
// masks and its resource count from its servers and clients; the bit arrays
// are allocated when missing (resources by shortInfo.nRes, types by
// allInfo.nTypes, models by allInfo.nModels) and the hosts' bits ORed in.
// 0; -1 when memory ran out (logged).
int reCheckClusterClass(clusterNode* cluster);

namespace dok {
// Marks a type or model number in a cluster's class word and bit array (one
// bit per slot of count); a negative number marks nothing.
void markSlot(int no, int count, int* classWord, int* bits);
}  // namespace dok

// ORs source into target over count / 32 + 1 words.
void orBitmaps(int count, int* target, const int* source);

// reCheckClusterClass for every cluster (-1 at the first failure); then an
// exchange interval of exactly 15 seconds grows to 15 per started thousand
// servers of the local cluster.
int reCheckClass(void);
