// Topology trees (xtree) built by hand in tests: an owning pointer that
// frees the whole tree, and new nodes of a kind and index.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "base/topology.h"

namespace dok::test {

struct TreeDeleter {
    void operator()(xtree* t) const { xtree_destroy(t); }
};
// Owns a tree from its root.
using Tree = std::unique_ptr<xtree, TreeDeleter>;

// A new root node of the kind and index.
inline Tree newTree(int kind, int index = 0) {
    auto* t = static_cast<xtree*>(calloc(1, sizeof(xtree)));
    xtree_init(t);
    t->type = kind;
    t->index = index;
    return Tree(t);
}

// A new last child of parent with the kind and index (null, with a failed
// expectation, when it cannot be added).
inline xtree* addNode(xtree* parent, int kind, int index = 0) {
    xtree* child = nullptr;
    EXPECT_EQ(xtree_new_child(parent, &child), 0);
    if (child != nullptr) {
        child->type = kind;
        child->index = index;
    }
    return child;
}

}  // namespace dok::test
