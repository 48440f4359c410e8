// Integer sets: ordering, the set operations, the node pool and iterators.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "base/containers/int_set.h"

namespace {

// Builds small integer sets as ascending linked lists, runs the set operations on them and checks
// both the values and where the nodes end up. make() inserts values one by one, values() reads a
// chain back, and poolSize() counts the nodes waiting in the global FreeSet. Operations may change
// the head or use up their operands, so a test goes on with the returned pointer. The pool
// outlives a test, which is why the fixture empties it afterwards.
listSet_t* make(std::initializer_list<int64_t> values) {
    listSet_t* s = nullptr;
    for (int64_t v : values)
        s = listSetInsert(v, s);
    return s;
}

std::vector<int64_t> values(listSet_t* s) {
    std::vector<int64_t> out;
    for (; s; s = s->next)
        out.push_back(s->value);
    return out;
}

int poolSize() {
    int n = 0;
    for (listSet_t* p = FreeSet; p; p = p->next)
        n++;
    return n;
}

class IntSet : public ::testing::Test {
protected:
    void TearDown() override { collectFreeSet(); }
};

TEST_F(IntSet, InsertKeepsAscendingDistinctValues) {
    listSet_t* s = make({5, 3, 9, 3});
    EXPECT_EQ(values(s), (std::vector<int64_t>{3, 5, 9}));
    EXPECT_EQ(listSetNumEle(s), 3);
    EXPECT_EQ(listSetMember(5, s), 1);
    EXPECT_EQ(listSetMember(4, s), 0);

    // Positions count from 1. A position outside the set gives 0, which a caller cannot tell from
    // a stored 0.
    struct Case {
        int n, want;
    } cases[] = {{1, 3}, {3, 9}, {4, 0}, {0, 0}, {-1, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(listSetGetEle(c.n, s), c.want) << c.n;

    listSet_t* copy = listSetDuplicate(s);
    EXPECT_EQ(listSetEqual(s, copy), 1);
    EXPECT_NE(copy, s);
    EXPECT_EQ(listSetEqual(nullptr, nullptr), 1);
    EXPECT_EQ(listSetEqual(s, nullptr), 0);
    EXPECT_EQ(listSetDuplicate(nullptr), nullptr);

    // Deleting the first value makes the second node the head, so the result must replace s.
    // Deleting the absent 7 changes nothing.
    listSet_t* second = s->next;
    s = listSetDel(3, s);
    EXPECT_EQ(s, second);
    EXPECT_EQ(values(s), (std::vector<int64_t>{5, 9}));
    s = listSetDel(7, s);
    EXPECT_EQ(values(s), (std::vector<int64_t>{5, 9}));
    EXPECT_EQ(listSetDel(1, nullptr), nullptr);
    listSetFree(s);
    listSetFree(copy);
}

TEST_F(IntSet, CombiningConsumesOperands) {
    struct Case {
        const char* what;
        std::initializer_list<int64_t> a, b, want;
        listSet_t* (*op)(listSet_t*, listSet_t*);
    } cases[] = {
        // A value both sets hold is kept once.
        {"union", {1, 2}, {2, 3}, {1, 2, 3}, listSetUnion},
        {"union with empty", {}, {4, 8}, {4, 8}, listSetUnion},
        {"intersect", {1, 2, 5, 7}, {2, 3, 7}, {2, 7}, listSetIntersect},
        {"intersect with empty", {1, 2}, {}, {}, listSetIntersect},
        {"intersect disjoint", {1, 3}, {2, 4}, {}, listSetIntersect},
        {"sub", {1, 2, 5}, {1, 5}, {2}, listSetSub},
        {"sub from empty", {}, {1, 5}, {}, listSetSub},
        {"sub of empty", {1, 5}, {}, {1, 5}, listSetSub},
    };
    for (const Case& c : cases) {
        listSet_t* a = make(c.a);
        listSet_t* b = make(c.b);
        size_t nodes = c.a.size() + c.b.size();
        // Emptied after the operands are built, so that the pool afterwards holds only what the
        // operation itself put there.
        collectFreeSet();
        listSet_t* r = c.op(a, b);
        EXPECT_EQ(values(r), std::vector<int64_t>(c.want)) << c.what;
        // Every node is either in the result or back in the pool.
        EXPECT_EQ(static_cast<size_t>(listSetNumEle(r) + poolSize()), nodes + (c.op == listSetUnion ? 1 : 0))
            << c.what;
        listSetFree(r);
    }
}

TEST_F(IntSet, NegativeValuesDropOutOfIntersectAndSub) {
    // The -1 is linked in by hand ahead of 2 and 4. It is not in the second set, yet the result is
    // {2} alone.
    listSet_t* a = listSetAlloc(-1);
    a->next = make({2, 4});
    a = listSetSub(a, make({4}));
    EXPECT_EQ(values(a), (std::vector<int64_t>{2}));
    listSetFree(a);
}

// Both ends belong to the range, so 10 to 10 keeps the 10, and a low end above the high end
// selects nothing. The set is handed over to the call, and only the result is freed.
TEST_F(IntSet, SelectKeepsTheClosedRange) {
    struct Case {
        int64_t low, high;
        std::initializer_list<int64_t> set, want;
    } cases[] = {
        {2, 5, {1, 2, 4, 6}, {2, 4}},
        {5, 8, {1, 10}, {}},
        {3, 1, {1, 2, 3}, {}},
        {0, 100, {1, 10}, {1, 10}},
        {10, 10, {1, 10}, {10}},
    };
    for (const Case& c : cases) {
        listSet_t* r = listSetSelect(c.low, c.high, make(c.set));
        EXPECT_EQ(values(r), std::vector<int64_t>(c.want)) << c.low << "-" << c.high;
        listSetFree(r);
    }
}

TEST_F(IntSet, FreedNodesAreReused) {
    collectFreeSet();
    listSet_t* s = make({1, 2, 3});
    // The addresses are noted before the set is freed, because the pool links its nodes through
    // the same next field.
    std::vector<listSet_t*> nodes;
    for (listSet_t* p = s; p; p = p->next)
        nodes.push_back(p);
    listSetFree(s);
    EXPECT_EQ(poolSize(), 3);
    // Each allocation must return one of the three noted nodes, with its value set and its next
    // link cleared. Using listSetFree here would refill the pool, and the final count of 0 would
    // not be reached.
    for (int i = 0; i < 3; i++) {
        listSet_t* n = listSetAlloc(42);
        EXPECT_NE(std::find(nodes.begin(), nodes.end(), n), nodes.end());
        EXPECT_EQ(n->value, 42);
        EXPECT_EQ(n->next, nullptr);
        free(n);  // outside the pool now: give it back to the system
    }
    EXPECT_EQ(poolSize(), 0);
}

TEST_F(IntSet, IteratorsWalkTheChain) {
    listSetIterator_t* it = listSetIteratorCreate();
    ASSERT_NE(it, nullptr);
    // With an empty set, begin equals end, so the usual loop would run zero times.
    listSetIteratorAttach(nullptr, it);
    EXPECT_EQ(listSetIteratorBegin(it), listSetIteratorEnd(it));

    listSet_t* s = make({4, 2, 8});
    listSetIteratorAttach(s, it);
    std::vector<int64_t> seen;
    for (listSet_t* n = listSetIteratorBegin(it); n != listSetIteratorEnd(it); n = listSetIteratorGetNext(it))
        seen.push_back(n->value);
    EXPECT_EQ(seen, (std::vector<int64_t>{2, 4, 8}));

    // The walk above has run to its end, so the set is attached again before the detach is tested.
    // The iterator does not own the chain, which is freed separately below.
    listSetIteratorAttach(s, it);
    listSetIteratorDetach(it);
    EXPECT_EQ(listSetIteratorGetNext(it), nullptr);
    listSetIteratorDestroy(it);
    listSetFree(s);
}

}  // namespace
