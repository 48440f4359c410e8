// The local host's topology tree (topHost): built from the hardware-locality
// library, or as a regular tree from the processor counts when the library
// fails; its totals of sockets, cores and threads; its printed form.
#pragma once

#include <hwloc.h>

#include "base/topology.h"
#include "daemon/model/host_node.h"

// Key of the Host attribute that says whether every socket has an
// operating-system index: 2 when it has, 1 when some socket has none.
constexpr int XATTR_SOCKET_INDEX_STATE = 10;


// Builds a new tree for the local machine into *tree: from the library, else
// the regular tree of getPcts4Top's counts. 0; 1 when tree is null; -12 when
// the root cannot be allocated; the negative result of buildRegularTop when a
// child cannot be added. On a negative result *tree is null.
int initTop(xtree** tree);
// Frees a tree and everything below it (null allowed).
void destroyTop(xtree* tree);
// Frees topHost, and leaves this host's node without a tree.
void destroyTopHost(void);

// Number of nodes of the kind below the node (a node of the kind is counted
// and not searched further).
int getNodeNum(xtree* tree, int kind);
// Totals of Socket, core and PU nodes, completed by reCalcTotalPCT; null
// outputs are skipped. 0, or -1 for a null tree or when all three are 0.
int getTotalPCT(xtree* tree, int* sockets, int* cores, int* threads);
// Completes three totals: when sockets and cores are 0 but threads is not,
// sockets = cores = threads; otherwise a zero socket count becomes 1, a zero
// core count the socket count, a zero thread count the core count. 0, or -1
// when a pointer is null or all three are 0.
int reCalcTotalPCT(int* sockets, int* cores, int* threads);

// Writes topHost to standard output without its Cache and Group levels.
void printTopology(void);

// Fills root (an empty Host node) from the library's whole-system topology.
// 0, or a negative value (the root's contents freed) on failure.
int buildTopFromHwloc(xtree* root);
// Kind, index and attributes of one library object on its node.
void setTopAttrs(xtree* node, hwloc_obj_t object);
// Adds the object (and, above it, the NUMA node attached to it) below node
// and walks its children.
int addTopNodes(xtree* node, hwloc_obj_t object, int depth);
// Adds P sockets of C cores of T processing units below node; the processing
// units are numbered from *counter on. 0, or -1 when a child cannot be added.
int buildRegularTop(int P, int C, int T, int* counter, xtree* node);
// The processor counts the regular tree is built from (getPcts).
void getPcts4Top(int* procs, int* cores, int* threads);
// The memory spread over the printed tree's NUMA nodes; 0 on this platform.
unsigned long long getMaxMem4Top(void);
// Platform hook for memory attributes; nothing to do on this platform. 0.
int setMemAttr(xtree* tree, unsigned long long memory);
// Sets Node Memory of every NUMA node below the node.
void spreadNodeMemory(xtree* node, float memory);
// The first node of the kind, depth first, that sits at position among its
// parent's children; children whose kind number is above kind are not
// searched. Null when none.
xtree* findTopNode(xtree* node, int position, int kind);
