// Integer sets as ascending node chains with a pool of free nodes (see int_set.h).
#include "base/containers/int_set.h"

#include <cstdlib>

// Builds and combines sets of integers as chains of nodes in ascending order, recycling nodes
// through one shared free list. New nodes come from listSetAlloc, which tries the pool before the
// heap, and dropped nodes return to the pool. Insertion, union, intersection, difference and
// selection depend on the ascending order, so a chain built by hand must keep it. The combining
// calls relink the operands' own nodes, so old operand pointers must not be used afterwards. Only
// collectFreeSet gives node memory back to the heap.
listSet_t* FreeSet = nullptr;

listSet_t* listSetAlloc(int64_t value) {
    listSet_t* node = FreeSet;
    if (node) {
        FreeSet = node->next;
    } else {
        node = static_cast<listSet_t*>(calloc(1, sizeof(listSet_t)));
        if (!node)
            return nullptr;
    }
    node->value = value;
    node->next = nullptr;
    return node;
}

void listSetFree(listSet_t* set) {
    if (!set)
        return;
    // The whole chain is spliced in front of the pool, so only its last node needs a new link;
    // finding it costs a walk over the set. The nodes can be handed out again at once, so no
    // pointer into the set may be used afterwards.
    listSet_t* last = set;
    while (last->next)
        last = last->next;
    last->next = FreeSet;
    FreeSet = set;
}

// Pools one node (its successor is not touched).
static void poolNode(listSet_t* node) {
    node->next = FreeSet;
    FreeSet = node;
}

void collectFreeSet(void) {
    while (FreeSet) {
        listSet_t* next = FreeSet->next;
        free(FreeSet);
        FreeSet = next;
    }
}

int listSetMember(int64_t value, listSet_t* set) {
    for (; set; set = set->next)
        if (set->value == value)
            return 1;
    return 0;
}

int listSetEqual(listSet_t* a, listSet_t* b) {
    for (; a && b; a = a->next, b = b->next)
        if (a->value != b->value)
            return 0;
    return a == b;
}

int listSetNumEle(listSet_t* set) {
    int n = 0;
    for (; set; set = set->next)
        n++;
    return n;
}

int listSetGetEle(int n, listSet_t* set) {
    if (n < 1)
        return 0;
    for (int i = 1; set; set = set->next, i++)
        if (i == n)
            return static_cast<int>(set->value);
    return 0;
}

listSet_t* listSetInsert(int64_t value, listSet_t* set) {
    // at points at the link to change, either the local set or some node's next, so inserting in
    // front of the first node needs no special case. Inserting 3 into 1, 5 stops at the link from
    // 1 to 5.
    listSet_t** at = &set;
    while (*at && (*at)->value < value)
        at = &(*at)->next;
    if (*at && (*at)->value == value)
        return set;
    listSet_t* node = listSetAlloc(value);
    if (!node)
        return nullptr;
    node->next = *at;
    *at = node;
    return set;
}

listSet_t* listSetDel(int64_t value, listSet_t* set) {
    for (listSet_t** at = &set; *at; at = &(*at)->next) {
        if ((*at)->value == value) {
            listSet_t* gone = *at;
            *at = gone->next;
            poolNode(gone);
            break;
        }
    }
    return set;
}

listSet_t* listSetDuplicate(listSet_t* set) {
    listSet_t* head = listSetAlloc(-1);
    if (!head)
        return nullptr;
    listSet_t* tail = head;
    for (; set; set = set->next) {
        tail->next = listSetAlloc(set->value);
        if (!tail->next) {
            listSetFree(head);
            return nullptr;
        }
        tail = tail->next;
    }
    listSet_t* copy = head->next;
    poolNode(head);
    return copy;
}

listSet_t* listSetUnion(listSet_t* a, listSet_t* b) {
    listSet_t* head = listSetAlloc(-1);
    if (!head) {
        listSetFree(a);
        listSetFree(b);
        return nullptr;
    }
    listSet_t* tail = head;
    while (a && b) {
        // With 1, 3 in a and 1, 2 in b, b's 1 is pooled, a's 1 is linked, then 2, and the rest of
        // a (3) is attached in one step after the loop.
        if (b->value < a->value) {
            tail->next = b;
            b = b->next;
        } else {
            if (a->value == b->value) {
                // One value, one node: the result stays a set.
                listSet_t* dup = b;
                // b has to move on before poolNode overwrites the node's next.
                b = b->next;
                poolNode(dup);
            }
            tail->next = a;
            a = a->next;
        }
        tail = tail->next;
    }
    tail->next = a ? a : b;
    listSet_t* result = head->next;
    poolNode(head);
    return result;
}

// Keeps the nodes of a for which keep(a's value, b holds it) says so, in one
// walk of both ascending chains; negative values never survive. Pools b and
// every node dropped from a.
template <bool WantMember>
static listSet_t* filterBy(listSet_t* a, listSet_t* b) {
    listSet_t* result = nullptr;
    listSet_t** tail = &result;
    listSet_t* bp = b;
    while (a) {
        listSet_t* node = a;
        a = a->next;
        // bp never moves back: a's values ascend, so what is too small for this node is too small
        // for the later ones. For a = 1, 3, 5 and b = 3, 4 the intersection keeps 3 and the
        // difference keeps 1 and 5.
        while (bp && bp->value < node->value)
            bp = bp->next;
        bool inB = bp && bp->value == node->value;
        if (inB == WantMember && node->value >= 0) {
            *tail = node;
            tail = &node->next;
        } else {
            poolNode(node);
        }
    }
    *tail = nullptr;
    listSetFree(b);
    return result;
}

listSet_t* listSetIntersect(listSet_t* a, listSet_t* b) {
    return filterBy<true>(a, b);
}

listSet_t* listSetSub(listSet_t* a, listSet_t* b) {
    return filterBy<false>(a, b);
}

listSet_t* listSetSelect(int64_t low, int64_t high, listSet_t* set) {
    if (high < low) {
        listSetFree(set);
        return nullptr;
    }
    // Drop the part below low.
    while (set && set->value < low) {
        listSet_t* gone = set;
        set = set->next;
        poolNode(gone);
    }
    // Cut after the last node not above high.
    listSet_t* last = nullptr;
    // For 1, 4, 6, 9 with the range 4 to 7, the 1 is already pooled, last stops at 6 and the 9 is
    // cut off.
    for (listSet_t* p = set; p && p->value <= high; p = p->next)
        last = p;
    if (!last) {
        listSetFree(set);
        return nullptr;
    }
    listSetFree(last->next);
    last->next = nullptr;
    return set;
}

listSetIterator_t* listSetIteratorCreate(void) {
    return static_cast<listSetIterator_t*>(calloc(1, sizeof(listSetIterator_t)));
}

void listSetIteratorAttach(listSet_t* set, listSetIterator_t* iter) {
    if (iter)
        iter->pos = set;
}

void listSetIteratorDetach(listSetIterator_t* iter) {
    if (iter)
        iter->pos = nullptr;
}

void listSetIteratorDestroy(listSetIterator_t* iter) {
    listSetIteratorDetach(iter);
    free(iter);
}

listSet_t* listSetIteratorGetNext(listSetIterator_t* iter) {
    if (!iter || !iter->pos)
        return nullptr;
    listSet_t* node = iter->pos;
    // Advancing before returning lets the caller pool the returned node; the node now in pos must
    // stay in its set.
    iter->pos = node->next;
    return node;
}

// Does not rewind: it continues from the current position, so a restart needs another
// listSetIteratorAttach.
listSet_t* listSetIteratorBegin(listSetIterator_t* iter) {
    return listSetIteratorGetNext(iter);
}

listSet_t* listSetIteratorEnd(listSetIterator_t*) {
    return nullptr;
}
