// treeNode_t: an ordered tree whose nodes are caller structures beginning with
// a treeNode_t, with three walk orders, resumable iterators and a deep copy.
//
// Ownership: a node belongs to the tree it is in; treeDestroy frees a whole
// detached subtree through the caller's destroy function. A node's children
// list is the node's own. Nothing here locks.
#pragma once

#include "base/containers/obs_list.h"
#include "base/containers/queue.h"

// The start of every tree node. Allocate nodes zeroed.
struct treeNode_t {
    listEntry_t* forw;   // sibling links: the node is an entry of its
    listEntry_t* back;   // parent's children list
    treeNode_t* parent;  // null for a root
    list_t* children;    // named "", created at the first child; null until then
};

enum { TREE_PREORDER = 0, TREE_POSTORDER = 1, TREE_LEVELORDER = 2 };

// An iterator (free it with treeIteratorDestroy).
struct treeIterator_t {
    int mode;            // TREE_PREORDER, TREE_POSTORDER or TREE_LEVELORDER
    treeNode_t* root;
    treeNode_t* current; // the node last returned; null before the first step
                         // and after a pre- or post-order iteration has ended
    queueLink_t* queue;  // level order only; owned by the iterator
};

typedef void (*treeWalkFunc_t)(treeNode_t* node, void* arg);
typedef void (*treeDestroyFunc_t)(treeNode_t* node);
// Returns a fresh zeroed-links copy of node's payload (in no tree), or null.
typedef treeNode_t* (*treeCopyFunc_t)(treeNode_t* node, void* arg);

// A zeroed bare node (free it with free() or through treeDestroy); null on
// exhausted memory (logged).
treeNode_t* treeNodeNew(void);

// Insert node as the first or last child of parent, creating the children list
// if needed. 0, or -1 for a null argument or when the list can't be created.
int treeInsertNodeFront(treeNode_t* parent, treeNode_t* node);
int treeInsertNodeBack(treeNode_t* parent, treeNode_t* node);

// Detaches node (with its subtree) from its parent: 0; 0 without change for a
// root; -1 for null or when the recorded parent has no children.
int treeRemoveNode(treeNode_t* node);

// Frees a subtree whose root has no parent: each node (children first, in
// order) goes to destroyFunc (free() when null), and every children list is
// freed. -1 (nothing freed) for null or a node that still has a parent.
int treeDestroy(treeNode_t* node, treeDestroyFunc_t destroyFunc);

// walkFunc(node, arg) for the node and all its descendants in pre-, post- or
// level order, then walkFunc(null, arg) as an end mark. The recursive walks
// issue the end mark only when started on a node without a parent; level order
// always does. Nothing happens for a null node or function.
void treeWalkPreorder(treeNode_t* node, treeWalkFunc_t walkFunc, void* arg);
void treeWalkPostorder(treeNode_t* node, treeWalkFunc_t walkFunc, void* arg);
void treeWalkLevelorder(treeNode_t* node, treeWalkFunc_t walkFunc, void* arg);

// A new iterator over the subtree of root standing before its first node; null
// for a null root, a mode above 2, or exhausted memory.
treeIterator_t* treeIteratorCreate(treeNode_t* root, int mode);
// The next node, or null at the end. After the end a pre- or post-order
// iterator starts again; a level-order one keeps answering null.
treeNode_t* treeIteratorNext(treeIterator_t* iter);
void treeIteratorDestroy(treeIterator_t* iter);

// A deep copy of the tree below root made with copyFunc(node, arg), children
// in order; the caller owns it (free with treeDestroy). Null for a null root or
// copyFunc, or when a copy fails (what was built is destroyed with destroyFunc).
treeNode_t* treeDuplicate(treeNode_t* root, treeCopyFunc_t copyFunc, treeDestroyFunc_t destroyFunc, void* arg);
