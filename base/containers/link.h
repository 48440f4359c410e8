// link_t: a singly linked list of element pointers whose head keeps the count;
// it serves as stack, queue, ordered list and pointer set.
#pragma once

// One record type serves as list head and as node. The list never owns the
// elements; nodes and the head are the list's. Elements are never null: null
// is how the operations below say "none".
struct link_t {
    int count;         // number of elements; kept in the head only (0 in nodes)
    void* element;     // the caller's element; null in the head
    link_t* next;      // head: the first node; node: the following one; null at the end
};

// Traversal cursor: the next node to visit (null when the traversal is over).
// It must not outlive a removal of the node under it.
struct linkiter_t {
    link_t* pos;
};

// A new empty head (free it with finLink or freeLink); null when memory is
// exhausted.
link_t* initLink(void);

// Inserts the element at the front; 0, or -1 for a null head or exhausted memory.
int inLink(link_t* head, void* element);
// The same as inLink.
int pushLink(link_t* head, void* element);
// Removes the front node and returns its element; null for a null or empty list.
void* popLink(link_t* head);
// Appends the element after the last node (walks the list); 0 or -1 as inLink.
int enqueueLink(link_t* head, void* element);
// Removes the last node (walks the list) and returns its element; null for a
// null or empty list. pushLink + dequeueLink make a first-in first-out queue.
void* dequeueLink(link_t* head);
// Inserts in front of the first node whose element e gives
// compare(element, e) > 0, else at the end: with a compare that answers
// positive when its first argument ranks higher the list stays in descending
// rank, equal elements in insertion order. 0 or -1 as inLink (list unchanged).
int priorityLink(link_t* head, void* element, int (*compare)(void* newElement, void* listed));
// The front element without removing it; null for a null or empty list.
void* visitLink(link_t* head);
// Removes the first node holding exactly this pointer and returns it; null when
// none holds it. head must not be null.
void* rmLink(link_t* head, void* element);
// The element when some node holds exactly this pointer, else null; nothing
// changes. head must not be null.
void* peekLink(link_t* head, void* element);

// Frees every node and the head; the elements are left alone. Null is ignored.
void finLink(link_t* head);
// Pops every element, hands it to freeFunc (free() when null), then frees the
// head. Null is ignored.
void freeLink(link_t* head, void (*freeFunc)(void*));

// Sets the cursor on the first node; a null head gives an empty cursor.
void traverseInit(const link_t* head, linkiter_t* iter);
// The element under the cursor, advancing it; null at the end or for a null cursor.
void* traverseLink(linkiter_t* iter);
