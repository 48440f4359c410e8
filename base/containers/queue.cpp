// queueLink_t: FIFO of element pointers behind a dummy node.
#include "base/containers/queue.h"

#include <cstdlib>

// An empty queue is a lone dummy node that first and tail both point to, so enqueue_queueLink
// links through tail without a special case; calloc gives the dummy its null next.
queueLink_t* init_queueLink(void) {
    auto* q = static_cast<queueLink_t*>(malloc(sizeof(queueLink_t)));
    if (q == nullptr)
        return nullptr;
    auto* dummy = static_cast<queueLinkNode_t*>(calloc(1, sizeof(queueLinkNode_t)));
    if (dummy == nullptr) {
        free(q);
        return nullptr;
    }
    q->first = dummy;
    q->tail = dummy;
    return q;
}

int enqueue_queueLink(queueLink_t* queue, void* element) {
    if (queue == nullptr || queue->tail == nullptr)
        return -1;
    auto* node = static_cast<queueLinkNode_t*>(malloc(sizeof(queueLinkNode_t)));
    if (node == nullptr)
        return -1;
    node->element = element;
    node->next = nullptr;
    queue->tail->next = node;
    queue->tail = node;
    return 0;
}

// A null result means an empty queue or a stored null element; isEmpty_queueLink beforehand tells
// them apart.
void* dequeue_queueLink(queueLink_t* queue) {
    if (queue == nullptr || queue->first == nullptr || queue->first->next == nullptr)
        return nullptr;
    queueLinkNode_t* node = queue->first->next;
    void* e = node->element;
    queue->first->next = node->next;
    // When the last node leaves, tail must return to the dummy, or the next enqueue would write
    // through freed memory.
    if (queue->tail == node)
        queue->tail = queue->first;
    free(node);
    return e;
}

// Frees the nodes, dummy and queue, but not the elements still queued, which remain the caller's.
void fin_queueLink(queueLink_t* queue) {
    if (queue == nullptr)
        return;
    if (queue->first != nullptr) {
        // Walk the nodes rather than dequeue: an element may be null.
        queueLinkNode_t* node = queue->first->next;
        while (node != nullptr) {
            queueLinkNode_t* next = node->next;
            free(node);
            node = next;
        }
        free(queue->first);
    }
    free(queue);
}

// The -1 for a null queue also tests as true, so compare with 1 or 0.
int isEmpty_queueLink(const queueLink_t* queue) {
    if (queue == nullptr || queue->first == nullptr)
        return -1;
    return queue->first->next == nullptr ? 1 : 0;
}
