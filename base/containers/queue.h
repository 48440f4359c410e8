// queueLink_t: a first-in first-out queue of element pointers with
// constant-time operations at both ends.
#pragma once

// A node: the caller's element and the following node.
struct queueLinkNode_t {
    void* element;
    queueLinkNode_t* next;
};

// The queue owns its head and nodes (a dummy node in front), never the
// elements. Elements are never null: null is how dequeue says "empty".
struct queueLink_t {
    queueLinkNode_t* first;  // the dummy; its next is the oldest element's node
    queueLinkNode_t* tail;   // the newest element's node; the dummy while empty
};

// A new empty queue (free it with fin_queueLink); null when memory is
// exhausted, with nothing left allocated.
queueLink_t* init_queueLink(void);
// Appends the element; 0, or -1 for a null queue, a queue without a tail, or
// exhausted memory.
int enqueue_queueLink(queueLink_t* queue, void* element);
// Removes and returns the oldest element; null for a null queue, a queue
// without a dummy, or an empty queue.
void* dequeue_queueLink(queueLink_t* queue);
// Dequeues until empty (the elements are not freed), then frees the dummy and
// the head. Null is ignored.
void fin_queueLink(queueLink_t* queue);
// 1 when empty, 0 when not, -1 for a null queue or a queue without a dummy.
int isEmpty_queueLink(const queueLink_t* queue);
