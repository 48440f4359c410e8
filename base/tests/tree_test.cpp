// The generic tree: walks, iterators, removal, destruction and copying.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/containers/tree.h"

namespace {

// Builds small trees of named nodes and compares the order in which the tree functions visit them
// with strings written out by hand. The fixture makes five fresh nodes for each test and destroys
// from R downwards afterwards. record() serves as the walk callback and is also fed by iterate(),
// so walks and iterators are checked in one notation. The counters for destroying and copying are
// shared by all tests, so a test resets them before it counts.
struct Node {
    // Must stay the first member: nameOf() casts its address back to the whole Node, and
    // countingDestroy() passes it to free().
    treeNode_t tn;
    char name[4];
};

// calloc leaves the links null, so a new node can be inserted or walked without further setup.
Node* node(const char* name) {
    auto* n = static_cast<Node*>(calloc(1, sizeof(Node)));
    snprintf(n->name, sizeof n->name, "%s", name);
    return n;
}

treeNode_t* T(Node* n) {
    return &n->tn;
}

const char* nameOf(treeNode_t* t) {
    return reinterpret_cast<Node*>(t)->name;
}

// Visited names joined by blanks; the end mark shows as "$".
void record(treeNode_t* t, void* arg) {
    auto* s = static_cast<std::string*>(arg);
    // The blank goes before every entry but the first, so R, A and the end mark read "R A $".
    if (!s->empty())
        *s += ' ';
    *s += t != nullptr ? nameOf(t) : "$";
}

int destroyed = 0;
void countingDestroy(treeNode_t* t) {
    destroyed++;
    free(t);
}

// R with children A (children A1, A2) and B.
struct Tree : ::testing::Test {
    Node* r = node("R");
    Node* a = node("A");
    Node* a1 = node("A1");
    Node* a2 = node("A2");
    Node* b = node("B");
    void SetUp() override {
        // B goes in before A, and A2 before A1, so the right order comes out only if front and
        // back insertion differ as they should.
        ASSERT_EQ(treeInsertNodeBack(T(r), T(b)), 0);
        ASSERT_EQ(treeInsertNodeFront(T(r), T(a)), 0);
        ASSERT_EQ(treeInsertNodeBack(T(a), T(a2)), 0);
        ASSERT_EQ(treeInsertNodeFront(T(a), T(a1)), 0);
    }
    // Reaches only what still hangs below R; a test that removes a node must destroy it itself.
    void TearDown() override {
        EXPECT_EQ(treeDestroy(T(r), nullptr), 0);
    }
    // steps counts null steps too, so asking for more steps than there are nodes shows what
    // follows the end.
    std::string iterate(treeNode_t* root, int mode, int steps) {
        treeIterator_t* it = treeIteratorCreate(root, mode);
        std::string s;
        for (int i = 0; i < steps; i++)
            record(treeIteratorNext(it), &s);
        treeIteratorDestroy(it);
        return s;
    }
};

TEST_F(Tree, WalksInThreeOrdersEndWithTheMark) {
    std::string pre, post, level;
    treeWalkPreorder(T(r), record, &pre);
    treeWalkPostorder(T(r), record, &post);
    treeWalkLevelorder(T(r), record, &level);
    EXPECT_EQ(pre, "R A A1 A2 B $");
    EXPECT_EQ(post, "A1 A2 A B R $");
    EXPECT_EQ(level, "R A B A1 A2 $");
}

TEST_F(Tree, WalksStartedBelowTheRoot) {
    std::string pre, post, level;
    treeWalkPreorder(T(a), record, &pre);
    treeWalkPostorder(T(a), record, &post);
    treeWalkLevelorder(T(a), record, &level);
    EXPECT_EQ(pre, "A A1 A2");     // a node with a parent issues no end mark
    EXPECT_EQ(post, "A1 A2 A");
    EXPECT_EQ(level, "A A1 A2 $");  // level order always does
    std::string none;
    // A null root or a null callback makes the walk do nothing, not even issue the end mark.
    treeWalkPreorder(nullptr, record, &none);
    treeWalkLevelorder(T(r), nullptr, &none);
    EXPECT_EQ(none, "");
}

TEST_F(Tree, IteratorsFollowTheWalkOrdersAndTheirEnds) {
    // "$" stands for a null step.
    EXPECT_EQ(iterate(T(r), TREE_PREORDER, 7), "R A A1 A2 B $ R");
    // Five nodes, a null on the sixth step, and the seventh starts over at A1.
    EXPECT_EQ(iterate(T(r), TREE_POSTORDER, 7), "A1 A2 A B R $ A1");
    // Unlike the other two orders, level order does not start over but stays at null.
    EXPECT_EQ(iterate(T(r), TREE_LEVELORDER, 8), "R A B A1 A2 $ $ $");
    EXPECT_EQ(iterate(T(a), TREE_PREORDER, 4), "A A1 A2 $");
    EXPECT_EQ(iterate(T(a), TREE_POSTORDER, 4), "A1 A2 A $");
    EXPECT_EQ(iterate(T(a), TREE_LEVELORDER, 4), "A A1 A2 $");
    EXPECT_EQ(treeIteratorCreate(T(r), 3), nullptr);
    EXPECT_EQ(treeIteratorCreate(nullptr, 0), nullptr);
    EXPECT_EQ(treeIteratorNext(nullptr), nullptr);
}

TEST(TreeSingle, ARootAlone) {
    Node* solo = node("S");
    std::string walked;
    treeWalkPreorder(T(solo), record, &walked);
    EXPECT_EQ(walked, "S $");
    for (int mode : {TREE_PREORDER, TREE_POSTORDER, TREE_LEVELORDER}) {
        treeIterator_t* it = treeIteratorCreate(T(solo), mode);
        EXPECT_EQ(treeIteratorNext(it), T(solo)) << mode;
        EXPECT_EQ(treeIteratorNext(it), nullptr) << mode;
        treeIteratorDestroy(it);
    }
    EXPECT_EQ(treeRemoveNode(T(solo)), 0);  // a root: no change
    EXPECT_EQ(treeDestroy(T(solo), nullptr), 0);
}

TEST_F(Tree, DestroyNeedsADetachedNode) {
    destroyed = 0;
    // A still has a parent, so the call is refused before the callback runs for any node.
    EXPECT_EQ(treeDestroy(T(a), countingDestroy), -1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(treeRemoveNode(T(a)), 0);
    EXPECT_EQ(T(a)->parent, nullptr);
    EXPECT_EQ(T(r)->children->numEnts, 1);
    EXPECT_EQ(treeDestroy(T(a), countingDestroy), 0);
    // A was detached with its subtree, so A, A1 and A2 are counted.
    EXPECT_EQ(destroyed, 3);
    std::string pre;
    treeWalkPreorder(T(r), record, &pre);
    EXPECT_EQ(pre, "R B $");
    EXPECT_EQ(treeDestroy(nullptr, nullptr), -1);
    EXPECT_EQ(treeRemoveNode(nullptr), -1);
}

TEST_F(Tree, RemovingTheOnlyChildLeavesAnEmptyChildrenList) {
    EXPECT_EQ(treeRemoveNode(T(b)), 0);
    treeDestroy(T(b), nullptr);
    EXPECT_EQ(treeRemoveNode(T(a)), 0);
    // The emptied list stays allocated, so a non-null children pointer does not prove that a node
    // has children; numEnts does.
    ASSERT_NE(T(r)->children, nullptr);
    EXPECT_EQ(T(r)->children->numEnts, 0);
    EXPECT_EQ(iterate(T(r), TREE_PREORDER, 2), "R $");  // counts as childless
    EXPECT_EQ(iterate(T(r), TREE_POSTORDER, 2), "R $");
    treeDestroy(T(a), nullptr);
    EXPECT_EQ(treeInsertNodeBack(nullptr, T(b)), -1);
    EXPECT_EQ(treeInsertNodeFront(T(r), nullptr), -1);
}

int copies = 0;
// 0 means never fail, because copies is already 1 at the first comparison.
int failOnCall = 0;

// Copies only the name; linking the new node is left to treeDuplicate. The counter behind arg
// rises on success alone, while copies counts the failing call too.
treeNode_t* copyNode(treeNode_t* t, void* arg) {
    copies++;
    if (copies == failOnCall)
        return nullptr;
    Node* n = node(nameOf(t));
    *static_cast<int*>(arg) += 1;
    return T(n);
}

TEST_F(Tree, DuplicateCopiesShapeAndOrder) {
    copies = 0;
    failOnCall = 0;
    int made = 0;
    treeNode_t* copy = treeDuplicate(T(r), copyNode, nullptr, &made);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(made, 5);
    EXPECT_NE(copy, T(r));
    std::string pre, post;
    treeWalkPreorder(copy, record, &pre);
    treeWalkPostorder(copy, record, &post);
    EXPECT_EQ(pre, "R A A1 A2 B $");
    EXPECT_EQ(post, "A1 A2 A B R $");
    // Copy and original are destroyed separately, here and in TearDown, so they must share no
    // node.
    EXPECT_EQ(treeDestroy(copy, nullptr), 0);
    EXPECT_EQ(treeDuplicate(nullptr, copyNode, nullptr, &made), nullptr);
    EXPECT_EQ(treeDuplicate(T(r), nullptr, nullptr, &made), nullptr);
}

TEST_F(Tree, DuplicateThatFailsDestroysWhatItBuilt) {
    copies = 0;
    // Calls one and two make nodes and the third returns null, hence two made and the same two
    // destroyed.
    failOnCall = 3;
    destroyed = 0;
    int made = 0;
    EXPECT_EQ(treeDuplicate(T(r), copyNode, countingDestroy, &made), nullptr);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(destroyed, 2);
    failOnCall = 0;
}

}  // namespace
