// link_t: singly linked list of element pointers with a counting head.
#include "base/containers/link.h"

#include <cstdlib>

namespace {

// Keeps caller pointers in a singly linked list behind a head node that carries the count. The
// head is a real node, so an insertion changes the next link of a predecessor, which may be the
// head itself, and needs no case for an empty list. Each insertion gets its node from newNode
// before touching a link, so exhausted memory leaves the list as it was. The stack calls work at
// the front in constant time, while enqueueLink and dequeueLink walk to the end.
link_t* newNode(void* element, link_t* next) {
    auto* node = static_cast<link_t*>(malloc(sizeof(link_t)));
    if (node == nullptr)
        return nullptr;
    node->count = 0;
    node->element = element;
    node->next = next;
    return node;
}

}  // namespace

link_t* initLink(void) {
    return static_cast<link_t*>(calloc(1, sizeof(link_t)));
}

int inLink(link_t* head, void* element) {
    if (head == nullptr)
        return -1;
    link_t* node = newNode(element, head->next);
    if (node == nullptr)
        return -1;
    head->next = node;
    head->count++;
    return 0;
}

int pushLink(link_t* head, void* element) {
    return inLink(head, element);
}

void* popLink(link_t* head) {
    if (head == nullptr || head->next == nullptr)
        return nullptr;
    link_t* node = head->next;
    void* e = node->element;
    head->next = node->next;
    head->count--;
    free(node);
    return e;
}

int enqueueLink(link_t* head, void* element) {
    if (head == nullptr)
        return -1;
    link_t* last = head;
    while (last->next != nullptr)
        last = last->next;
    link_t* node = newNode(element, nullptr);
    if (node == nullptr)
        return -1;
    last->next = node;
    head->count++;
    return 0;
}

void* dequeueLink(link_t* head) {
    if (head == nullptr || head->next == nullptr)
        return nullptr;
    link_t* prev = head;
    // Stops at the node before the last, whose link must be cleared; with a single element that is
    // the head.
    while (prev->next->next != nullptr)
        prev = prev->next;
    link_t* node = prev->next;
    void* e = node->element;
    prev->next = nullptr;
    head->count--;
    free(node);
    return e;
}

int priorityLink(link_t* head, void* element, int (*compare)(void*, void*)) {
    if (head == nullptr || compare == nullptr)
        return -1;
    link_t* prev = head;
    // Going on at 0 puts an equal element behind its peers. With priorities 9, 5, 2 and a compare
    // that subtracts, a new 5 passes 9 (-4) and 5 (0) and stops before 2 (3).
    while (prev->next != nullptr && compare(element, prev->next->element) <= 0)
        prev = prev->next;
    link_t* node = newNode(element, prev->next);
    if (node == nullptr)
        return -1;
    prev->next = node;
    head->count++;
    return 0;
}

void* visitLink(link_t* head) {
    if (head == nullptr || head->next == nullptr)
        return nullptr;
    return head->next->element;
}

void* rmLink(link_t* head, void* element) {
    for (link_t* prev = head; prev->next != nullptr; prev = prev->next) {
        link_t* node = prev->next;
        if (node->element == element) {
            prev->next = node->next;
            head->count--;
            free(node);
            return element;
        }
    }
    return nullptr;
}

void* peekLink(link_t* head, void* element) {
    for (link_t* node = head->next; node != nullptr; node = node->next)
        if (node->element == element)
            return element;
    return nullptr;
}

void finLink(link_t* head) {
    if (head == nullptr)
        return;
    link_t* node = head->next;
    while (node != nullptr) {
        link_t* next = node->next;
        free(node);
        node = next;
    }
    free(head);
}

void freeLink(link_t* head, void (*freeFunc)(void*)) {
    if (head == nullptr)
        return;
    void* e;
    // The node is already unlinked and freed when its element is handed over, so freeFunc sees a
    // list without it.
    while ((e = popLink(head)) != nullptr) {
        if (freeFunc != nullptr)
            freeFunc(e);
        else
            free(e);
    }
    // popLink stops at a null element; free whatever nodes remain behind it.
    finLink(head);
}

void traverseInit(const link_t* head, linkiter_t* iter) {
    if (iter == nullptr)
        return;
    iter->pos = head != nullptr ? head->next : nullptr;
}

void* traverseLink(linkiter_t* iter) {
    if (iter == nullptr || iter->pos == nullptr)
        return nullptr;
    void* e = iter->pos->element;
    // The cursor leaves the node before the caller gets the element, so that element may be
    // removed from the list before the next call.
    iter->pos = iter->pos->next;
    return e;
}
