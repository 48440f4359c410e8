// Building, counting and printing the local host's topology tree.
#include "daemon/load/topology_tree.h"

#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/log.h"
#include "base/log_mask.h"
#include "base/mem_units.h"
#include "daemon/runtime/debug_log.h"
#include "daemon/load/cpu_detect.h"
#include "daemon/load/hwloc_source.h"
#include "daemon/load/ncpus.h"
#include "daemon/model/host_table.h"

namespace {

// Turns the library's object tree into an xtree whose nodes carry a kind, an index and figures, or
// makes an even tree from counts when that fails. initTop allocates the root and buildTopFromHwloc
// passes it to the recursive addTopNodes, which has setTopAttrs fill the nodes. Only when that
// result is not 0 does buildRegularTop run, on the same root. walkHost is shared state that is set
// for the length of one walk, so two walks must not overlap. Counting, searching and printing work
// on a finished tree.
constexpr unsigned kNoOsIndexAbove = 0x7ffffffe;
constexpr int kAllocFailed = -12;

// The Host node of the walk in progress, which a socket without an
// operating-system index marks.
xtree* walkHost = nullptr;

// All cache levels share one kind, so the level survives only as an attribute. A type without a
// counterpart gives 0, and addTopNodes still adds a node for it unless it is a Misc object.
int kindOf(hwloc_obj_type_t type) {
    switch (type) {
    case HWLOC_OBJ_MACHINE:
        return XTREE_HOST;
    case HWLOC_OBJ_NUMANODE:
        return XTREE_NUMA;
    case HWLOC_OBJ_PACKAGE:
        return XTREE_SOCKET;
    case HWLOC_OBJ_CORE:
        return XTREE_CORE;
    case HWLOC_OBJ_PU:
        return XTREE_PU;
    case HWLOC_OBJ_GROUP:
        return XTREE_GROUP;
    default:
        return hwloc_obj_type_is_cache(type) ? XTREE_CACHE : 0;
    }
}

const char* typeName(hwloc_obj_type_t type) {
    switch (type) {
    case HWLOC_OBJ_MACHINE:
        return "HWLOC_OBJ_MACHINE";
    case HWLOC_OBJ_NUMANODE:
        return "HWLOC_OBJ_NODE";
    case HWLOC_OBJ_PACKAGE:
        return "HWLOC_OBJ_SOCKET";
    case HWLOC_OBJ_CORE:
        return "HWLOC_OBJ_CORE";
    case HWLOC_OBJ_PU:
        return "HWLOC_OBJ_PU";
    default:
        return hwloc_obj_type_is_cache(type) ? "HWLOC_OBJ_CACHE" : "UNKNOWN";
    }
}

// Memory of an object in the unit of limits when one is set, else in MiB.
double nodeMemory(hwloc_uint64_t bytes) {
    if (unifiedUnit > 0) {
        // The amount is passed on as a signed number, so a byte count above INT64_MAX is cut to
        // that limit first instead of turning negative.
        int64_t amount = bytes > static_cast<hwloc_uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
        return static_cast<double>(convUnifiedUnit(amount, unifiedUnit));
    }
    return static_cast<double>(bytes >> 20);
}

// The NUMA nodes the library attached to the object as its memory.
std::vector<hwloc_obj_t> numaChildren(hwloc_obj_t object) {
    std::vector<hwloc_obj_t> nodes;
    // NUMA nodes hang in the memory child list, apart from the first_child list that addTopNodes
    // walks, so without this loop they would be missing from the tree.
    for (hwloc_obj_t m = object->memory_first_child; m != nullptr; m = m->next_sibling) {
        if (m->type == HWLOC_OBJ_NUMANODE)
            nodes.push_back(m);
    }
    return nodes;
}

// A new child of parent filled from the object; its status in *rc.
xtree* addObjectNode(xtree* parent, hwloc_obj_t object, int depth, int* rc) {
    xtree* child = nullptr;
    *rc = xtree_new_child(parent, &child);
    if (*rc < 0)
        return nullptr;
    if (object->type == HWLOC_OBJ_NUMANODE)
        DOK_DEBUG_LOG_FLAG(LC2_TOPOLOGY, LOG_DEBUG2, "%s: %s, depth %d", "addTopNodes", typeName(object->type), depth);
    setTopAttrs(child, object);
    return child;
}

}  // namespace

void setTopAttrs(xtree* node, hwloc_obj_t object) {
    node->type = kindOf(object->type);
    node->index = static_cast<int>(object->os_index);
    DOK_DEBUG_LOG_FLAG(LC2_TOPOLOGY, LOG_DEBUG2, "%s: %s, id %d", "setTopAttrs", typeName(object->type), node->index);
    switch (object->type) {
    case HWLOC_OBJ_MACHINE:
        // The machine is the first object of a walk, so the Host is known before any package is
        // reached. The state starts at 2 here, and a package without an index later records 1 on
        // this node.
        walkHost = node;
        xtree_new_attr(node, XATTR_SOCKET_INDEX_STATE, XDATA_INT, 2);
        xtree_new_attr(node, XATTR_BIND_ENABLE, XDATA_INT, 1);
        xtree_new_attr(node, XATTR_NODE_MEMORY, XDATA_FLOAT, nodeMemory(object->total_memory));
        break;
    case HWLOC_OBJ_NUMANODE:
        xtree_new_attr(node, XATTR_NODE_MEMORY, XDATA_FLOAT, nodeMemory(object->total_memory));
        break;
    case HWLOC_OBJ_PACKAGE:
        // An os_index of 0x7fffffff or more counts as none, which takes in the library's unknown
        // index with all bits set. The null test covers a call made outside a walk, when there is
        // no Host to mark.
        if (object->os_index > kNoOsIndexAbove && walkHost != nullptr)
            xtree_new_attr(walkHost, XATTR_SOCKET_INDEX_STATE, XDATA_INT, 1);
        break;
    default:
        if (hwloc_obj_type_is_cache(object->type) && object->attr != nullptr) {
            hwloc_uint64_t size = object->attr->cache.size;
            xtree_new_attr(node, XATTR_CACHE_SIZE, XDATA_INT, size > INT_MAX ? INT_MAX : static_cast<int>(size));
            xtree_new_attr(node, XATTR_CACHE_LEVEL, XDATA_INT, static_cast<int>(object->attr->cache.depth));
        }
        break;
    }
}

// The library attaches NUMA nodes to an object as its memory; the tree puts
// such a node above the object (Host > NUMA > Socket), or, for the machine
// itself, between the Host and its children. Further NUMA nodes of the same
// object, memory without processors of their own, become leaf NUMA nodes
// beside it.
int addTopNodes(xtree* node, hwloc_obj_t object, int depth) {
    DOK_DEBUG_LOG_FLAG(LC2_TOPOLOGY, LOG_DEBUG2, "%s: %s, depth %d", "addTopNodes", typeName(object->type), depth);
    int rc = 0;
    xtree* current = node;
    std::vector<hwloc_obj_t> numa = numaChildren(object);
    if (object->type == HWLOC_OBJ_MACHINE) {
        setTopAttrs(node, object);
        if (!numa.empty() && (current = addObjectNode(node, numa[0], depth, &rc)) == nullptr)
            return rc;
    } else if (object->type != HWLOC_OBJ_MISC) {
        // A package with NUMA nodes 0 and 1 below the Host becomes Host > NUMA 0 > Socket, and the
        // loop further down puts NUMA 1 directly under the Host. A Misc object takes neither
        // branch: it gets no node, and current stays at node.
        xtree* parent = node;
        if (!numa.empty() && (parent = addObjectNode(node, numa[0], depth, &rc)) == nullptr)
            return rc;
        if ((current = addObjectNode(parent, object, depth, &rc)) == nullptr)
            return rc;
    }
    for (size_t i = 1; i < numa.size(); i++) {
        if (addObjectNode(node, numa[i], depth, &rc) == nullptr)
            return rc;
    }
    for (hwloc_obj_t child = object->first_child; child != nullptr; child = child->next_sibling) {
        // The depth only feeds the debug lines. A negative result ends the whole walk and leaves
        // the nodes added so far for buildTopFromHwloc to free.
        rc = addTopNodes(current, child, depth + 1);
        if (rc < 0)
            return rc;
    }
    return 0;
}

int buildTopFromHwloc(xtree* root) {
    dok::HwlocTopology topology = dok::loadWholeSystemTopology();
    if (!topology)
        return -1;
    walkHost = nullptr;
    // The library's root object is the machine, so this fills the given root instead of adding a
    // child to it. The nodes take copies of the figures and keep no pointer to a library object.
    int rc = addTopNodes(root, hwloc_get_root_obj(topology.get()), 0);
    walkHost = nullptr;
    if (rc < 0)
        xtree_fini(root);
    return rc;
}

// Socket and core indexes restart at 0 under each parent, while processing units count on across
// the whole tree. With P, C and T all 2 and a counter of 0, the second unit of the first core of
// socket 1 gets 5, and the counter ends at 8. On failure the part already built stays below node,
// and initTop destroys it.
int buildRegularTop(int P, int C, int T, int* counter, xtree* node) {
    for (int p = 0; p < P; p++) {
        xtree* socket = nullptr;
        if (xtree_new_child(node, &socket) != 0)
            return -1;
        socket->type = XTREE_SOCKET;
        socket->index = p;
        for (int c = 0; c < C; c++) {
            xtree* core = nullptr;
            if (xtree_new_child(socket, &core) != 0)
                return -1;
            core->type = XTREE_CORE;
            core->index = c;
            for (int t = 0; t < T; t++) {
                xtree* pu = nullptr;
                if (xtree_new_child(core, &pu) != 0)
                    return -1;
                pu->type = XTREE_PU;
                pu->index = (*counter)++;
            }
        }
    }
    return 0;
}

void getPcts4Top(int* procs, int* cores, int* threads) {
    getPcts(procs, cores, threads);
}

int initTop(xtree** tree) {
    if (tree == nullptr)
        return 1;
    auto* root = static_cast<xtree*>(calloc(1, sizeof(xtree)));
    if (root == nullptr) {
        *tree = nullptr;
        return kAllocFailed;
    }
    xtree_init(root);
    root->type = XTREE_HOST;
    *tree = root;
    if (buildTopFromHwloc(root) == 0)
        return 0;
    xtree_fini(root);
    // The root is reused for the regular tree, so the pointer already stored in *tree stays valid.
    // The library's failure is not reported: the result can still be 0.
    xtree_init(root);
    root->type = XTREE_HOST;
    int P = 1, C = 1, T = 1;
    getPcts4Top(&P, &C, &T);
    int counter = 0;
    int rc = buildRegularTop(P, C, T, &counter, root);
    if (rc < 0) {
        xtree_destroy(root);
        *tree = nullptr;
        return rc;
    }
    return 0;
}

void destroyTop(xtree* tree) {
    xtree_destroy(tree);
}

void destroyTopHost(void) {
    // The host node's reference goes before the tree is freed, so that it is not left pointing at
    // freed memory.
    dok::setLocalHostTopology(nullptr);
    xtree_destroy(topHost);
    topHost = nullptr;
}

int getNodeNum(xtree* tree, int kind) {
    return xtree_getNodeAmt(tree, kind);
}

// The order of the steps matters, because cores are filled from sockets before threads are filled
// from cores. Sockets, cores and threads of 0, 0, 8 become 8, 8, 8; 0, 4, 0 become 1, 4, 4; and 2,
// 0, 0 become 2, 2, 2.
int reCalcTotalPCT(int* sockets, int* cores, int* threads) {
    if (sockets == nullptr || cores == nullptr || threads == nullptr)
        return -1;
    if (*sockets == 0 && *cores == 0 && *threads == 0)
        return -1;
    if (*sockets == 0 && *cores == 0) {
        *sockets = *cores = *threads;
        return 0;
    }
    if (*sockets == 0)
        *sockets = 1;
    if (*cores == 0)
        *cores = *sockets;
    if (*threads == 0)
        *threads = *cores;
    return 0;
}

int getTotalPCT(xtree* tree, int* sockets, int* cores, int* threads) {
    if (tree == nullptr)
        return -1;
    // Locals are used because reCalcTotalPCT refuses null pointers, which are allowed as outputs
    // here. They also keep the outputs untouched when the result is -1.
    int s = getNodeNum(tree, XTREE_SOCKET);
    int c = getNodeNum(tree, XTREE_CORE);
    int t = getNodeNum(tree, XTREE_PU);
    if (reCalcTotalPCT(&s, &c, &t) != 0)
        return -1;
    if (sockets != nullptr)
        *sockets = s;
    if (cores != nullptr)
        *cores = c;
    if (threads != nullptr)
        *threads = t;
    return 0;
}

unsigned long long getMaxMem4Top(void) {
    return 0;
}

int setMemAttr(xtree* tree, unsigned long long memory) {
    (void)tree, (void)memory;
    return 0;
}

void spreadNodeMemory(xtree* node, float memory) {
    if (node == nullptr)
        return;
    for (int i = 0; i < node->children.count; i++) {
        xtree* child = xtree_nth_child(node, i);
        if (child->type == XTREE_NUMA)
            xtree_new_attr(child, XATTR_NODE_MEMORY, XDATA_FLOAT, static_cast<double>(memory));
        spreadNodeMemory(child, memory);
    }
}

// The position counts all children of a parent, whatever their kind. With cores directly under
// sockets, asking for a core at position 1 gives the second core of the first socket that has two;
// a core at position 0 does not match and is searched itself before the loop moves on.
xtree* findTopNode(xtree* node, int position, int kind) {
    if (node == nullptr)
        return nullptr;
    for (int i = 0; i < node->children.count; i++) {
        xtree* child = xtree_nth_child(node, i);
        if (child->type > kind)
            continue;
        if (child->type == kind && i == position)
            return child;
        xtree* found = findTopNode(child, position, kind);
        if (found != nullptr)
            return found;
    }
    return nullptr;
}

void printTopology(void) {
    // The filtered tree is separate from topHost, so spreading memory over it leaves topHost as it
    // was, and it has to be destroyed at the end of this function.
    xtree* shown = xtree_filter(topHost);
    if (shown == nullptr)
        return;
    unsigned long long memory = getMaxMem4Top();
    if (memory > 0)
        spreadNodeMemory(shown, static_cast<float>(memory));
    xtree_print_opt options = {};
    options.unit = unifiedUnit > 0 ? unifiedUnit : 0;
    xtree_print(shown, 0, &options);
    fflush(stdout);
    xtree_destroy(shown);
}
