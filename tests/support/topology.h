// Topology trees built by hand for tests: an owner that destroys a whole
// tree, a new root, a child added under a node, and a tree's shape as text.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/topology.h"

namespace dok::test {

struct TreeDeleter {
    void operator()(xtree* t) const { xtree_destroy(t); }
};
// Owns a tree made on the heap and destroys it, children and all.
using Tree = std::unique_ptr<xtree, TreeDeleter>;

// A new tree of one node of the type and index.
inline Tree treeNode(int type, int index = 0) {
    auto* t = static_cast<xtree*>(malloc(sizeof(xtree)));
    xtree_init(t);
    t->type = type;
    t->index = index;
    return Tree(t);
}

// A child of the type and index added under parent; the parent owns it.
inline xtree* addNode(xtree* parent, int type, int index = 0) {
    xtree* c = nullptr;
    EXPECT_EQ(xtree_new_child(parent, &c), 0);
    if (c == nullptr)
        return nullptr;
    c->type = type;
    c->index = index;
    return c;
}

// "Host0(NUMA0(core1(PU2 PU3)))": names and indices, children in brackets.
// With cacheLevels a Cache reads "Cache" and its level ("CacheL2") instead.
inline std::string treeShape(xtree* t, bool cacheLevels = false) {
    std::string s = xtree_objType2Name(t->type);
    if (cacheLevels && t->type == XTREE_CACHE) {
        xattr* level = xtree_get_attr(t, XATTR_CACHE_LEVEL);
        s += "L" + std::to_string(level != nullptr ? level->data.v.i : 0);
    } else {
        s += std::to_string(t->index);
    }
    if (t->children.count == 0)
        return s;
    s += "(";
    for (int i = 0; i < t->children.count; i++) {
        if (i > 0)
            s += " ";
        s += treeShape(xtree_nth_child(t, i), cacheLevels);
    }
    return s + ")";
}

}  // namespace dok::test
