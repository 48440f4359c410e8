// Sets of non-negative integers as ascending chains of small nodes, with a
// process-wide pool of free nodes so that short-lived sets cost no allocation.
#pragma once

#include <cstdint>

// One element. A set is a pointer to its first node; NULL is the empty set.
// The combining operations consume their operands and return the new first
// node: callers always write the result back into their set variable.
typedef struct listSet {
    int64_t value;
    struct listSet* next;
} listSet_t;

// Hands out the nodes of one set from the first; one pointer, the next node.
typedef struct listSetIterator {
    listSet_t* pos;
} listSetIterator_t;

// The pool of free nodes (process-wide, unguarded: one thread uses sets at a time).
extern listSet_t* FreeSet;

// A node holding value with no successor, from the pool when it has one; NULL
// when memory is exhausted.
listSet_t* listSetAlloc(int64_t value);
// Moves the whole chain into the pool; NULL is accepted.
void listSetFree(listSet_t* set);
// Frees every pooled node and empties the pool.
void collectFreeSet(void);

// 1 when a node of set holds value, else 0.
int listSetMember(int64_t value, listSet_t* set);
// 1 when both chains hold the same values in the same order (two empty sets too).
int listSetEqual(listSet_t* a, listSet_t* b);
// Number of nodes.
int listSetNumEle(listSet_t* set);
// Value of the n-th node counting from 1; 0 when n < 1 or the set is shorter.
int listSetGetEle(int n, listSet_t* set);

// Inserts value in ascending position unless present. NULL when memory is
// exhausted; set itself is then unchanged (keep a copy of the pointer if it
// must survive that case).
listSet_t* listSetInsert(int64_t value, listSet_t* set);
// Removes the first node holding value into the pool.
listSet_t* listSetDel(int64_t value, listSet_t* set);
// A copy in new nodes; NULL for the empty set or when memory is exhausted
// (then nothing stays allocated).
listSet_t* listSetDuplicate(listSet_t* set);
// Merges both ascending chains into one, each value once (a's node is kept,
// b's duplicate is pooled); consumes both. NULL with both freed when memory
// for the working head is exhausted.
listSet_t* listSetUnion(listSet_t* a, listSet_t* b);
// The nodes of a whose values b holds; b and the dropped nodes are pooled.
listSet_t* listSetIntersect(listSet_t* a, listSet_t* b);
// The nodes of a whose values b does not hold; b and the dropped nodes are pooled.
listSet_t* listSetSub(listSet_t* a, listSet_t* b);
// The nodes with low <= value <= high; the rest is pooled (all of it, and NULL
// returned, when nothing is left, also for high < low).
listSet_t* listSetSelect(int64_t low, int64_t high, listSet_t* set);

// Iterators: create (NULL when memory is exhausted), attach to a set, detach,
// destroy (detaches and frees). Begin and GetNext hand out the next node and
// advance; NULL when the chain is exhausted. End answers NULL, the value that
// ends an iteration.
listSetIterator_t* listSetIteratorCreate(void);
void listSetIteratorAttach(listSet_t* set, listSetIterator_t* iter);
void listSetIteratorDetach(listSetIterator_t* iter);
void listSetIteratorDestroy(listSetIterator_t* iter);
listSet_t* listSetIteratorBegin(listSetIterator_t* iter);
listSet_t* listSetIteratorGetNext(listSetIterator_t* iter);
listSet_t* listSetIteratorEnd(listSetIterator_t* iter);
