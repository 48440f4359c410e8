// The requirement container and its tree: creation, freeing, names and
// printing; the iterator over the resVal records a container holds and the
// threshold test over them.
#include <cstdio>

#include "base/containers/link.h"
#include "resreq/res_terms.h"
#include "resreq/resreq_internal.h"
#include "resreq/rusage.h"
#include "resreq/syntax_msg.h"

// Manages a requirement container whose content is either one resVal with siblings (flag 0x1 set)
// or a tree of rtreeNode. Freeing, printing and iterating each test that flag first, because it
// alone says what type content points to. The iterator hides the difference: nextIteratedResVal
// yields resVal records from both forms, and the threshold test at the end is built on it. An
// iterator borrows its container, which must outlive it, and is released with freeResValIterator.
struct resValIterator {
    kxResVal* container;
    // Set by the first call of nextIteratedResVal. In a simple container it means the record
    // itself was handed out; in a tree, that a node was visited.
    bool started;
    linkiter_t siblings;         // simple container
    treeIterator_t* tree;        // tree container
};

namespace {

int childCount(const rtreeNode* node) {
    return node->node.children != nullptr ? node->node.children->numEnts : 0;
}

// The cast, like the others between the two node types here, needs the embedded treeNode_t to stay
// at the very start of rtreeNode.
void destroyNode(treeNode_t* node) {
    rtree_freenode_resval(reinterpret_cast<rtreeNode*>(node));
}

// Carries the arguments of printNewResVal through the single context pointer of the tree walk.
struct PrintContext {
    int level;
    int what;
    const kxInfo* info;
};

// The threshold a record's reservation of row is measured against.
float thresholdFor(const resVal* v, int row) {
    if (v->numRusageItems > 0 && v->itemOfRes != nullptr && v->itemThreshold != nullptr) {
        // Read as unsigned, so a byte of 255 is item 255 and not -1. With two items, byte 1
        // selects itemThreshold[1], while 255 is out of range and falls back to the record's own
        // threshold.
        int item = (unsigned char)v->itemOfRes[row];
        if (item < v->numRusageItems)
            return v->itemThreshold[item];
    }
    return v->threshold;
}

// The first reserved resource that has an order decides alone; later ones are not looked at.
// Resources without an order are skipped, and a record where none decides passes. A record
// threshold of RR_NONE passes at once, before item thresholds are consulted.
bool passesThreshold(const resVal* v, const kxInfo* info) {
    if (v->threshold == dok::RR_NONE || v->rusageBitmap == nullptr || v->values == nullptr)
        return true;
    for (int r = 0; r < info->nRes && r < v->numRes; r++) {
        if (!dok::testBit(v->rusageBitmap, r))
            continue;
        int order = info->resItems[r].orderType;
        if (order == dok::ORDER_INCREASING)
            return true;
        if (order == dok::ORDER_NONE)
            continue;
        // With a threshold of 80, a reservation of 50 passes and one of 100 fails.
        if (v->values[r] <= thresholdFor(v, r))
            return true;
        return false;
    }
    return true;
}

}  // namespace

kxResVal* newKxResVal(void) {
    // The zeroed flags make a new container an empty tree, which freeing and iterating both
    // accept.
    auto* c = static_cast<kxResVal*>(calloc(1, sizeof(kxResVal)));
    if (c == nullptr)
        kx_syslog(LOG_ERR, "%s: %s() failed.", "newKxResVal", "calloc");
    return c;
}

void freeNewResReq(kxResVal** container) {
    if (container == nullptr || *container == nullptr)
        return;
    kxResVal* c = *container;
    if (c->flags & 0x1) {
        auto* v = static_cast<resVal*>(c->content);
        // freeResVal releases what the record holds, and the record itself needs the separate
        // free.
        freeResVal(v);
        free(v);
    } else if (c->content != nullptr) {
        treeDestroy(static_cast<treeNode_t*>(c->content), destroyNode);
    }
    free(c);
    *container = nullptr;
}

// On success the node owns content, which must come from the heap because rtree_freenode_resval
// frees it. On a null return it still belongs to the caller.
rtreeNode* rtree_newnode(int type, resVal* content) {
    if (type < RTREE_ALTERNATIVE || type > RTREE_SIMPLE)
        return nullptr;
    auto* n = static_cast<rtreeNode*>(calloc(1, sizeof(rtreeNode)));
    if (n == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "rtree_newnode", "calloc");
        return nullptr;
    }
    n->type = type;
    n->content = content;
    return n;
}

// Children are not followed: in freeNewResReq treeDestroy does the walk and calls this through
// destroyNode.
void rtree_freenode_resval(rtreeNode* node) {
    if (node == nullptr)
        return;
    if (node->content != nullptr) {
        freeResVal(node->content);
        free(node->content);
    }
    free(node);
}

const char* rtree_type2str(int type) {
    // Indexed by node type, so the order has to follow the RTREE_ constants.
    static const char* const names[] = {"||", "+", "rsrc", "simple"};
    return type >= 0 && type <= 3 ? names[type] : "unknown";
}

void rtree_printnode(const rtreeNode* node, const char* label) {
    if (node == nullptr)
        return;
    kx_syslog(LOG_DEBUG, "%s: %s type %s nchilds %d content 0x%lx", "rtree_printnode", label != nullptr ? label : "",
              rtree_type2str(node->type), childCount(node), (unsigned long)(uintptr_t)node->content);
}

void printNewResVal(int level, kxResVal* container, const kxInfo* info, int what) {
    if (container == nullptr) {
        kx_syslog(level, "Empty ResReq.");
        return;
    }
    if (container->flags & 0x1) {
        kx_syslog(level, "%s: Simple ResReq:", "printNewResVal");
        printResVal(level, static_cast<resVal*>(container->content), info, what);
        return;
    }
    kx_syslog(level, "%s: Advanced ResReq (tree node in pre-order):", "printNewResVal");
    PrintContext ctx{level, what, info};
    treeWalkPreorder(static_cast<treeNode_t*>(container->content), printRTreeNode_resval, &ctx);
}

// context must point to a PrintContext, as set up by printNewResVal.
void printRTreeNode_resval(treeNode_t* tnode, void* context) {
    if (tnode == nullptr || context == nullptr)
        return;
    auto* node = reinterpret_cast<rtreeNode*>(tnode);
    auto* ctx = static_cast<PrintContext*>(context);
    kx_syslog(ctx->level, "%s: Node type: (%s) Children#: %d Content addr: 0x%lx", "printRTreeNode_resval",
              rtree_type2str(node->type), childCount(node), (unsigned long)(uintptr_t)node->content);
    if (node->content != nullptr)
        printResVal(ctx->level, node->content, ctx->info, ctx->what);
    else
        kx_syslog(ctx->level, "%s: empty tndata", "printRTreeNode_resval");
}

resValIterator* newResValIterator(kxResVal* container) {
    if (container == nullptr)
        return nullptr;
    auto* it = static_cast<resValIterator*>(calloc(1, sizeof(resValIterator)));
    if (it == nullptr)
        return nullptr;
    it->container = container;
    // An empty tree container gets no tree iterator, and the first call for a record then returns
    // null.
    if (!(container->flags & 0x1) && container->content != nullptr) {
        it->tree = treeIteratorCreate(static_cast<treeNode_t*>(container->content), TREE_PREORDER);
        if (it->tree == nullptr) {
            free(it);
            return nullptr;
        }
    }
    return it;
}

resVal* nextIteratedResVal(resValIterator* it) {
    if (it == nullptr || it->container == nullptr)
        return nullptr;
    if (it->container->flags & 0x1) {
        auto* v = static_cast<resVal*>(it->container->content);
        if (!it->started) {
            it->started = true;
            // The sibling list is set up while the record itself is returned, so later calls can
            // go straight to traverseLink.
            traverseInit(v != nullptr ? v->siblings : nullptr, &it->siblings);
            return v;
        }
        return static_cast<resVal*>(traverseLink(&it->siblings));
    }
    while (it->tree != nullptr) {
        auto* node = reinterpret_cast<rtreeNode*>(treeIteratorNext(it->tree));
        // The walk is in pre-order and begins at the root, so meeting the root again means it has
        // come round and must end.
        if (node == nullptr || (it->started && node == reinterpret_cast<rtreeNode*>(it->container->content)))
            break;
        // Set before the type test, so that a root which is skipped still counts as visited.
        it->started = true;
        if (node->type == RTREE_RSRC && node->content != nullptr)
            return node->content;
    }
    return nullptr;
}

void freeResValIterator(resValIterator** it) {
    if (it == nullptr || *it == nullptr)
        return;
    if ((*it)->tree != nullptr)
        treeIteratorDestroy((*it)->tree);
    free(*it);
    *it = nullptr;
}

// One passing record is enough: if the first fails and the second passes, the result is 1 and the
// rest are not read. Null arguments, a failed iterator and a container without records also give
// 1, so 0 means that at least one record was tested and none passed.
int isThresholdMatchResourceValue4kxResVal(kxResVal* container, const kxInfo* info) {
    if (container == nullptr || info == nullptr)
        return 1;
    resValIterator* it = newResValIterator(container);
    if (it == nullptr)
        return 1;
    bool any = false;
    bool pass = false;
    while (resVal* v = nextIteratedResVal(it)) {
        any = true;
        if (passesThreshold(v, info)) {
            pass = true;
            break;
        }
    }
    freeResValIterator(&it);
    return !any || pass;
}
