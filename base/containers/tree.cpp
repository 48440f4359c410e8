// treeNode_t: ordered tree on list_t children, with walks, iterators and copy.
#include "base/containers/tree.h"

#include <cstdlib>

#include "base/log.h"

namespace {

// Keeps trees whose sibling links double as list entries: a node is cast to a listEntry_t and
// back, so forw and back must stay first in treeNode_t. Each parent's children list is a ring
// closed by the list head, which the walks, iterators and copy test for to find the end. Insertion
// links a node and then sets its parent; removal undoes both, and treeDestroy relies on that to
// take a tree apart from the leaves up. Level-order work and copying go through queues, the other
// walks through recursion.
listEntry_t* asEntry(treeNode_t* n) {
    return reinterpret_cast<listEntry_t*>(n);
}

treeNode_t* asNode(listEntry_t* e) {
    return reinterpret_cast<treeNode_t*>(e);
}

bool hasChildren(const treeNode_t* n) {
    return n->children != nullptr && n->children->numEnts > 0;
}

// Call only after hasChildren: a null list would be dereferenced, and an empty ring has no node to
// give.
treeNode_t* firstChild(const treeNode_t* n) {
    return asNode(n->children->forw);
}

// Whether n is the last child of its parent (n must have a parent).
bool isLastChild(const treeNode_t* n) {
    // The last entry's forw leads back to the list head, so it equals the list itself seen as an
    // entry.
    return n->forw == reinterpret_cast<listEntry_t*>(n->parent->children);
}

treeNode_t* leftmostLeaf(treeNode_t* n) {
    while (hasChildren(n))
        n = firstChild(n);
    return n;
}

template <class F>
void forEachChild(treeNode_t* n, F f) {
    if (n->children == nullptr)
        return;
    listEntry_t* head = reinterpret_cast<listEntry_t*>(n->children);
    // The next link is read after f returns, so f must neither unlink nor free the node it is
    // given.
    for (listEntry_t* e = head->forw; e != head; e = e->forw)
        f(asNode(e));
}

void preorder(treeNode_t* n, treeWalkFunc_t f, void* arg) {
    // Children are looked up after f has run, so children that f adds to n are walked too.
    f(n, arg);
    forEachChild(n, [&](treeNode_t* c) { preorder(c, f, arg); });
}

void postorder(treeNode_t* n, treeWalkFunc_t f, void* arg) {
    forEachChild(n, [&](treeNode_t* c) { postorder(c, f, arg); });
    f(n, arg);
}

int insertChild(treeNode_t* parent, treeNode_t* node, bool front) {
    if (parent == nullptr || node == nullptr)
        return -1;
    if (parent->children == nullptr) {
        parent->children = listCreate("");
        if (parent->children == nullptr)
            return -1;
    }
    int rc = front ? listInsertEntryAtFront(parent->children, asEntry(node))
                   : listInsertEntryAtBack(parent->children, asEntry(node));
    if (rc < 0)
        return -1;
    // Set only once the node is linked, so a failed insertion leaves its parent as it was. A list
    // created above stays, empty, and hasChildren counts it as no children.
    node->parent = parent;
    return 0;
}

void release(treeNode_t* n, treeDestroyFunc_t destroyFunc) {
    if (destroyFunc != nullptr)
        destroyFunc(n);
    else
        free(n);
}

}  // namespace

treeNode_t* treeNodeNew(void) {
    auto* n = static_cast<treeNode_t*>(calloc(1, sizeof(treeNode_t)));
    if (n == nullptr)
        kx_syslog(LOG_ERR, "%s: %s() failed.", "treeNodeNew", "calloc");
    return n;
}

int treeInsertNodeFront(treeNode_t* parent, treeNode_t* node) {
    return insertChild(parent, node, true);
}

int treeInsertNodeBack(treeNode_t* parent, treeNode_t* node) {
    return insertChild(parent, node, false);
}

int treeRemoveNode(treeNode_t* node) {
    if (node == nullptr)
        return -1;
    if (node->parent == nullptr)
        return 0;
    if (!hasChildren(node->parent))
        return -1;
    listRemoveEntry(node->parent->children, asEntry(node));
    // Clearing the parent makes the node a root, which treeDestroy demands.
    node->parent = nullptr;
    return 0;
}

int treeDestroy(treeNode_t* node, treeDestroyFunc_t destroyFunc) {
    if (node == nullptr || node->parent != nullptr)
        return -1;
    while (hasChildren(node)) {
        treeNode_t* child = firstChild(node);
        // Detach first: the recursive call refuses a node that still has a parent, and the loop
        // needs the list to shrink.
        treeRemoveNode(child);
        treeDestroy(child, destroyFunc);
    }
    if (node->children != nullptr) {
        listDestroy(node->children, nullptr);
        node->children = nullptr;
    }
    release(node, destroyFunc);
    return 0;
}

void treeWalkPreorder(treeNode_t* node, treeWalkFunc_t walkFunc, void* arg) {
    if (node == nullptr || walkFunc == nullptr)
        return;
    preorder(node, walkFunc, arg);
    // The start node is read again after the walk, so walkFunc must not free it, not even in
    // post-order.
    if (node->parent == nullptr)
        walkFunc(nullptr, arg);
}

void treeWalkPostorder(treeNode_t* node, treeWalkFunc_t walkFunc, void* arg) {
    if (node == nullptr || walkFunc == nullptr)
        return;
    postorder(node, walkFunc, arg);
    if (node->parent == nullptr)
        walkFunc(nullptr, arg);
}

void treeWalkLevelorder(treeNode_t* node, treeWalkFunc_t walkFunc, void* arg) {
    static const char fname[] = "treeWalkLevelorder";
    if (node == nullptr || walkFunc == nullptr)
        return;
    // A lone node needs no queue, so this case works without allocating.
    if (!hasChildren(node)) {
        walkFunc(node, arg);
        walkFunc(nullptr, arg);
        return;
    }
    queueLink_t* queue = init_queueLink();
    if (queue == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "init_queueLink");
        return;
    }
    enqueue_queueLink(queue, node);
    // With root A, children B and C, and D below B, the queue holds A, then B C, then C D, then D,
    // which gives the order A B C D.
    while (auto* n = static_cast<treeNode_t*>(dequeue_queueLink(queue))) {
        forEachChild(n, [&](treeNode_t* c) {
            if (enqueue_queueLink(queue, c) < 0)
                kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "enqueue_queueLink");
        });
        // The children are already queued, so the walk does not read n again after this call.
        walkFunc(n, arg);
    }
    walkFunc(nullptr, arg);
    fin_queueLink(queue);
}

treeIterator_t* treeIteratorCreate(treeNode_t* root, int mode) {
    static const char fname[] = "treeIteratorCreate";
    if (root == nullptr || mode < TREE_PREORDER || mode > TREE_LEVELORDER)
        return nullptr;
    auto* iter = static_cast<treeIterator_t*>(calloc(1, sizeof(treeIterator_t)));
    if (iter == nullptr)
        return nullptr;
    iter->mode = mode;
    iter->root = root;
    // The other modes keep the null queue from calloc, which fin_queueLink ignores.
    if (mode == TREE_LEVELORDER) {
        iter->queue = init_queueLink();
        if (iter->queue == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed.", fname, "init_queueLink");
            free(iter);
            return nullptr;
        }
    }
    return iter;
}

treeNode_t* treeIteratorNext(treeIterator_t* iter) {
    if (iter == nullptr || iter->root == nullptr)
        return nullptr;
    treeNode_t* root = iter->root;
    treeNode_t* c = iter->current;
    switch (iter->mode) {
    case TREE_PREORDER:
        if (c == nullptr)
            return iter->current = root;
        if (hasChildren(c))
            return iter->current = firstChild(c);
        // Climbs past finished subtrees but never above root, so iterating a subtree does not leak
        // into its siblings. For A with children B and C, and D below B, the step after D climbs
        // to B and goes on to C.
        while (c != root && c->parent != nullptr && isLastChild(c))
            c = c->parent;
        // Clearing current marks the end and also makes the next call start over at root.
        if (c == root || c->parent == nullptr)
            return iter->current = nullptr;
        return iter->current = asNode(c->forw);
    case TREE_POSTORDER:
        if (c == nullptr)
            return iter->current = leftmostLeaf(root);
        // Post-order returns root last, so nothing follows it.
        if (c == root || c->parent == nullptr)
            return iter->current = nullptr;
        if (isLastChild(c))
            return iter->current = c->parent;
        // A sibling's subtree starts at its deepest first descendant. With A, B, C and D as above,
        // the order is D, B, C, A.
        return iter->current = leftmostLeaf(asNode(c->forw));
    case TREE_LEVELORDER: {
        // Seeds the queue on the first step only. At the end current keeps the last node, so an
        // exhausted iterator isn't seeded again.
        if (c == nullptr && isEmpty_queueLink(iter->queue) == 1)
            enqueue_queueLink(iter->queue, root);
        auto* n = static_cast<treeNode_t*>(dequeue_queueLink(iter->queue));
        if (n == nullptr)
            return nullptr;
        forEachChild(n, [&](treeNode_t* child) { enqueue_queueLink(iter->queue, child); });
        return iter->current = n;
    }
    default:
        return nullptr;
    }
}

void treeIteratorDestroy(treeIterator_t* iter) {
    if (iter == nullptr)
        return;
    fin_queueLink(iter->queue);
    free(iter);
}

treeNode_t* treeDuplicate(treeNode_t* root, treeCopyFunc_t copyFunc, treeDestroyFunc_t destroyFunc, void* arg) {
    if (root == nullptr || copyFunc == nullptr)
        return nullptr;
    treeNode_t* copyRoot = copyFunc(root, arg);
    if (copyRoot == nullptr || !hasChildren(root))
        return copyRoot;
    // The two queues move in step: a source node and its copy hold the same position, so each
    // dequeued pair belongs together.
    queueLink_t* sources = init_queueLink();
    queueLink_t* copies = init_queueLink();
    bool ok = sources != nullptr && copies != nullptr && enqueue_queueLink(sources, root) == 0 &&
              enqueue_queueLink(copies, copyRoot) == 0;
    while (ok) {
        auto* src = static_cast<treeNode_t*>(dequeue_queueLink(sources));
        if (src == nullptr)
            break;
        auto* dst = static_cast<treeNode_t*>(dequeue_queueLink(copies));
        forEachChild(src, [&](treeNode_t* child) {
            // forEachChild can't be stopped early, so the remaining children are skipped after a
            // failure.
            if (!ok)
                return;
            treeNode_t* dup = copyFunc(child, arg);
            if (dup == nullptr) {
                ok = false;
                return;
            }
            if (treeInsertNodeBack(dst, dup) < 0) {
                // This copy is not linked into the new tree, so the treeDestroy below would not
                // reach it.
                release(dup, destroyFunc);
                ok = false;
                return;
            }
            // Leaves are complete once inserted, so only nodes with children are queued.
            if (hasChildren(child))
                ok = enqueue_queueLink(sources, child) == 0 && enqueue_queueLink(copies, dup) == 0;
        });
    }
    // Either queue may be null here if its creation failed.
    fin_queueLink(sources);
    fin_queueLink(copies);
    if (!ok) {
        // Copies are linked as soon as they are made, so destroying the root frees everything
        // built so far.
        treeDestroy(copyRoot, destroyFunc);
        return nullptr;
    }
    return copyRoot;
}
