// link_t lists, queueLink_t queues and qal_Vector arrays.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/containers/link.h"
#include "base/containers/queue.h"
#include "base/containers/vector.h"

namespace {

// Exercises the lists, queues and growing arrays through their plain function calls, including
// empty containers, null handles and indexes out of range. The four one-letter texts are shared
// elements: the lists and queues hand back the same addresses, and joining the letters spells the
// order in which elements come out. Each test creates its own container and releases it at the
// end. Array calls that may grow take the address of the handle, because growing can move the
// elements.
char A[] = "A", B[] = "B", C[] = "C", D[] = "D";

std::string contents(const link_t* head) {
    std::string s;
    linkiter_t it;
    // The iterator has to be set up before the first step. The walk removes nothing and ends at
    // the first null.
    traverseInit(head, &it);
    while (void* e = traverseLink(&it))
        s += static_cast<char*>(e);
    return s;
}

TEST(Link, EmptyListAnswersNone) {
    link_t* l = initLink();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(popLink(l), nullptr);
    EXPECT_EQ(dequeueLink(l), nullptr);
    EXPECT_EQ(visitLink(l), nullptr);
    EXPECT_EQ(l->count, 0);
    EXPECT_EQ(popLink(nullptr), nullptr);
    EXPECT_EQ(inLink(nullptr, A), -1);
    EXPECT_EQ(enqueueLink(nullptr, A), -1);
    linkiter_t it;
    // Setting up on a null list still leaves a usable iterator, one that ends at once.
    traverseInit(nullptr, &it);
    EXPECT_EQ(traverseLink(&it), nullptr);
    EXPECT_EQ(traverseLink(nullptr), nullptr);
    finLink(l);
    finLink(nullptr);
    freeLink(nullptr, nullptr);
}

TEST(Link, StackAndQueueOrders) {
    link_t* l = initLink();
    pushLink(l, A);
    pushLink(l, B);
    pushLink(l, C);
    EXPECT_EQ(l->count, 3);
    std::string fifo;
    // Dequeuing takes the oldest element, whereas popLink below takes the newest. An emptied list
    // can be filled again, as the next lines do.
    while (void* e = dequeueLink(l))
        fifo += static_cast<char*>(e);
    EXPECT_EQ(fifo, "ABC");

    inLink(l, A);
    inLink(l, B);
    inLink(l, C);
    // Shows the element popLink would take next, without removing it.
    EXPECT_EQ(visitLink(l), C);
    std::string lifo;
    while (void* e = popLink(l))
        lifo += static_cast<char*>(e);
    EXPECT_EQ(lifo, "CBA");
    EXPECT_EQ(l->count, 0);

    enqueueLink(l, A);
    enqueueLink(l, B);
    EXPECT_EQ(contents(l), "AB");
    finLink(l);
}

int alwaysEqual(void*, void*) {
    return 0;
}
// The sign of the difference decides: the larger letter goes nearer the front, so B, D, A, B, C
// ends as DCBBA.
int byRankDescending(void* a, void* b) {
    return *static_cast<char*>(a) - *static_cast<char*>(b);
}

TEST(Link, PriorityInsertion) {
    link_t* l = initLink();
    EXPECT_EQ(priorityLink(l, A, alwaysEqual), 0);
    EXPECT_EQ(contents(l), "A");
    priorityLink(l, B, alwaysEqual);
    priorityLink(l, C, alwaysEqual);
    EXPECT_EQ(contents(l), "ABC");  // equals keep insertion order
    finLink(l);

    l = initLink();
    // Same letter at another address, so the pointer comparison below can tell which of the two
    // equals comes first.
    char b2[] = "B";
    for (char* e : {B, D, A, b2, C})
        priorityLink(l, e, byRankDescending);
    EXPECT_EQ(contents(l), "DCBBA");
    // The handle is itself a node without an element, so three steps from it reach the third
    // element, after D and C.
    EXPECT_EQ(l->next->next->next->element, B);  // the earlier B stays first
    EXPECT_EQ(l->count, 5);
    finLink(l);
}

TEST(Link, RemoveAndPeekByPointer) {
    link_t* l = initLink();
    enqueueLink(l, A);
    enqueueLink(l, B);
    // The same pointer may be in a list twice; removal then takes one entry per call.
    enqueueLink(l, A);
    EXPECT_EQ(peekLink(l, B), B);
    EXPECT_EQ(peekLink(l, C), nullptr);
    EXPECT_EQ(rmLink(l, A), A);
    EXPECT_EQ(contents(l), "BA");  // only the first occurrence
    EXPECT_EQ(l->count, 2);
    EXPECT_EQ(rmLink(l, C), nullptr);
    EXPECT_EQ(l->count, 2);
    finLink(l);
}

int freed = 0;
void countFree(void* p) {
    freed++;
    free(p);
}

TEST(Link, FreeLinkHandsEveryElementToTheFunction) {
    link_t* l = initLink();
    // These elements must come from malloc, since both ways of releasing them below end in free.
    for (int i = 0; i < 3; i++)
        inLink(l, malloc(8));
    freed = 0;
    freeLink(l, countFree);
    EXPECT_EQ(freed, 3);

    l = initLink();
    inLink(l, malloc(8));
    freeLink(l, nullptr);  // the system free
}

TEST(QueueLink, EmptiesAndRefills) {
    queueLink_t* q = init_queueLink();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(isEmpty_queueLink(q), 1);
    EXPECT_EQ(dequeue_queueLink(q), nullptr);
    ASSERT_EQ(enqueue_queueLink(q, A), 0);
    EXPECT_EQ(isEmpty_queueLink(q), 0);
    EXPECT_EQ(dequeue_queueLink(q), A);
    EXPECT_EQ(isEmpty_queueLink(q), 1);
    // Were the tail left on the node just released, the next enqueue would attach to freed memory
    // and the queue would look empty.
    EXPECT_EQ(q->tail, q->first);  // the tail is the dummy again
    enqueue_queueLink(q, B);
    EXPECT_EQ(isEmpty_queueLink(q), 0);
    EXPECT_EQ(dequeue_queueLink(q), B);
    EXPECT_EQ(isEmpty_queueLink(q), 1);

    for (char* e : {A, B, C})
        enqueue_queueLink(q, e);
    EXPECT_EQ(dequeue_queueLink(q), A);
    EXPECT_EQ(dequeue_queueLink(q), B);
    // Adding while C is still waiting must not disturb its turn: C leaves before D.
    enqueue_queueLink(q, D);
    EXPECT_EQ(dequeue_queueLink(q), C);
    EXPECT_EQ(dequeue_queueLink(q), D);
    enqueue_queueLink(q, A);
    fin_queueLink(q);  // frees the pending node, not the element

    EXPECT_EQ(isEmpty_queueLink(nullptr), -1);
    EXPECT_EQ(enqueue_queueLink(nullptr, A), -1);
    EXPECT_EQ(dequeue_queueLink(nullptr), nullptr);
    fin_queueLink(nullptr);
}

// The header block just before the elements: capacity, count, element size.
int header(const void* v, int field) {
    // The handle points at the first element, so the header lies one qalVectorHeader before it.
    const qalVectorHeader* h = static_cast<const qalVectorHeader*>(v) - 1;
    return field == 0 ? h->capacity : field == 1 ? h->count : h->elementSize;
}

TEST(Vector, HeaderSitsBeforeTheElementsAndGrowthDoubles) {
    void* v = qal_Vector(sizeof(int));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(header(v, 0), 10);  // capacity
    EXPECT_EQ(header(v, 1), 0);   // count
    EXPECT_EQ(header(v, 2), static_cast<int>(sizeof(int)));
    // The header must not spoil the alignment of what follows, or stored pointers would be
    // misaligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % alignof(void*), 0u);
    // The element is copied from the given address, and the new count is returned. The tenth push
    // fills the capacity without growing it.
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(qal_Vector_pushback(&v, &i), i + 1);
    EXPECT_EQ(header(v, 0), 10);
    int eleven = 10;
    EXPECT_EQ(qal_Vector_pushback(&v, &eleven), 11);
    EXPECT_EQ(header(v, 0), 20);
    for (int i = 0; i < 11; i++)
        EXPECT_EQ(static_cast<int*>(v)[i], i);
    // Ten more make 21, one past the capacity of 20, so it doubles again to 40.
    for (int i = 0; i < 10; i++)
        qal_Vector_pushback(&v, &i);
    EXPECT_EQ(header(v, 0), 40);
    EXPECT_EQ(qal_Vector_size(v), 21);
    qal_Vector_free(v);
}

TEST(Vector, InsertAndDeleteShiftTheElements) {
    void* v = qal_Vector(sizeof(char*));
    EXPECT_EQ(qal_Vector_pushback_p(&v, A), 1);
    EXPECT_EQ(qal_Vector_pushback_p(&v, B), 2);
    EXPECT_EQ(qal_Vector_insert_p(&v, D, 0), 3);
    // Stays valid over the deletions, which take the handle by value and cannot move the block.
    // After the next insertion the elements are read through v again.
    auto** e = static_cast<char**>(v);
    EXPECT_EQ(e[0], D);
    EXPECT_EQ(e[1], A);
    EXPECT_EQ(e[2], B);
    EXPECT_EQ(qal_Vector_delete(v, 1), 2);
    EXPECT_EQ(e[0], D);
    EXPECT_EQ(e[1], B);
    // With two elements left, index 2 is out of range for deleting but is the append position for
    // inserting.
    EXPECT_EQ(qal_Vector_delete(v, 2), -1);
    EXPECT_EQ(qal_Vector_delete(v, -1), -1);

    EXPECT_EQ(qal_Vector_insert_p(&v, C, 2), 3);  // at count: appends
    EXPECT_EQ(static_cast<char**>(v)[2], C);
    EXPECT_EQ(qal_Vector_insert_p(&v, C, 4), -1);
    EXPECT_EQ(qal_Vector_insert_p(&v, C, -1), -1);
    EXPECT_EQ(qal_Vector_size(v), 3);
    EXPECT_EQ(qal_Vector_free(v), 0);
    EXPECT_EQ(qal_Vector_free(nullptr), 0);
}

TEST(Vector, StructElementsAndBadSizes) {
    struct Pair {
        int a;
        double b;
    };
    void* v = qal_Vector(sizeof(Pair));
    // Inserting at the front 25 times shifts all earlier elements each time and grows the array at
    // 10 and at 20. The newest is first, so p[1] holds 23 and 11.5.
    for (int i = 0; i < 25; i++) {
        Pair p{i, i * 0.5};
        qal_Vector_insert(&v, &p, 0);
    }
    auto* p = static_cast<Pair*>(v);
    EXPECT_EQ(p[0].a, 24);
    EXPECT_EQ(p[24].a, 0);
    EXPECT_DOUBLE_EQ(p[1].b, 11.5);
    // A pointer store into a vector of larger elements would read past the
    // pointer: refused.
    EXPECT_EQ(qal_Vector_pushback_p(&v, A), -1);
    qal_Vector_free(v);
    EXPECT_EQ(qal_Vector(0), nullptr);
}

}  // namespace
