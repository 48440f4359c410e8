// list_t: the library's general list. A named, circular, doubly linked list
// of caller structures that begin with two link fields, with iterators,
// whole-list moves, sorting, searching, output, and observers told of every
// insertion and removal.
//
// Ownership: the list links the caller's structures without copying them and
// frees entries only in listDestroy (and owns the copies listDup makes).
// Observers and iterators belong to whoever created them, except that
// listDestroy also destroys the observers still attached to the list.
// Nothing here locks; a list, its observers and iterators are used by one
// thread at a time, and observers run synchronously on the caller's thread.
#pragma once

#include <cstdio>

// The two links that begin every structure kept in a list_t. Allocate such a
// structure zeroed: an entry whose links are null is in no list. Removal
// leaves the entry's own links as they were.
struct listEntry_t {
    listEntry_t* forw;  // next entry; the list head after the last one
    listEntry_t* back;  // previous entry; the list head before the first one
};

struct list_t;
struct listObserver_t;

// What an observer is told. entry is null when a whole list moved in or out.
enum { LIST_EVENT_INSERT = 0, LIST_EVENT_REMOVE = 1, LIST_EVENT_NULL = 2 };
struct listEvent_t {
    int type;            // LIST_EVENT_INSERT or LIST_EVENT_REMOVE
    listEntry_t* entry;  // the entry concerned
};

// Callbacks. A filter returning 0 means "this event is not for me".
typedef int (*listObserverFilter_t)(void* arg, listEvent_t* event, listObserver_t* observer);
typedef int (*listEventHandler_t)(list_t* list, void* arg, listEvent_t* event);
typedef void (*listEntryDestroy_t)(listEntry_t* entry);
typedef int (*listEntryEqual_t)(listEntry_t* entry, void* subject, int hint);
typedef int (*listEntryCompare_t)(const void* a, const void* b);  // qsort style: pointers to entry pointers
typedef void (*listEntryStore_t)(void* vector, int index, listEntry_t* entry);
typedef void (*listEntryDisplay_t)(listEntry_t* entry, FILE* fp);
typedef char* (*listEntryCat_t)(listEntry_t* entry, void* arg);  // result not freed by the list

// The list head. It begins with the same two links, so the head is the ring's
// end marker; an empty list points at itself both ways.
struct list_t {
    listEntry_t* forw;
    listEntry_t* back;
    char* name;             // heap copy, owned by the list
    int numEnts;            // number of entries (read directly by callers)
    int allowObservers;     // 0, set to 1 once by listAllowObservers
    list_t* observers;      // "Observer list" of listObserver_t, owned by the list
};

// An observer. Created detached, attached to one list at a time.
struct listObserver_t {
    listObserver_t* forw;
    listObserver_t* back;
    char* name;                    // heap copy, owned by the observer
    list_t* list;                  // the list it is attached to; null while detached
    void* arg;                     // the caller's, handed to every callback
    listObserverFilter_t filter;   // optional
    listEventHandler_t onInsert;   // optional, for LIST_EVENT_INSERT
    listEventHandler_t onRemove;   // optional, for LIST_EVENT_REMOVE
};

// An iterator; curEnt equal to the subject list's head means end of list.
// Removing the current entry leaves the iterator on a removed entry: advance
// before removing.
struct listIterator_t {
    char* name;            // heap copy, owned by the iterator
    list_t* list;          // the subject list; null while detached
    listEntry_t* curEnt;   // the current entry
};

// The older ring head: links and one int (0), no name, count or observers.
struct listHeader_t {
    listEntry_t* forw;
    listEntry_t* back;
    int spare;
};

// Error number of the last failing list operation that sets one.
enum {
    LIST_ERR_NOERR = 0,
    LIST_ERR_BADARG = 1,
    LIST_ERR_NOMEM = 2,
    LIST_ERR_PERM = 3,
    LIST_ERR_LAST = 4,
};
extern int listerrno;

// Direction of list2Vector, listDisplay and listCat: 0 counts as forward;
// bit 2 starts at the back entry instead of the front; bit 1 steps forward,
// otherwise backward.
enum { LIST_TRAVERSE_FORWARD = 1, LIST_TRAVERSE_BACKWARD = 2 };

// ---- Creation and destruction ---------------------------------------------
// A new empty list named by a copy of name (free it with listDestroy); null
// on exhausted memory (listerrno LIST_ERR_NOMEM).
list_t* listCreate(const char* name);
// Zeroes a caller-provided head and makes it empty (no name). Such a head is
// emptied with listRemoveAllEntries, never passed to listDestroy.
void listInit(list_t* list);
// Removes every entry from the front (observers told), hands each to
// destroyFunc (free() when null), destroys the attached observers when
// observers were allowed, then frees the name and the head.
void listDestroy(list_t* list, listEntryDestroy_t destroyFunc);
// Lets observers attach (once; later calls are no-ops). 0, or -1 when the
// observer list can't be created.
int listAllowObservers(list_t* list);

// ---- Access, insertion and removal -----------------------------------------
// The first or last entry; null for an empty list (or a null list, logged).
listEntry_t* listGetFrontEntry(list_t* list);
listEntry_t* listGetBackEntry(list_t* list);
// Links entry in front of successor (an entry of the list or the head itself),
// tells the observers, then counts it. 0, or -1 for a null argument.
int listInsertEntryBefore(list_t* list, listEntry_t* successor, listEntry_t* entry);
int listInsertEntryAfter(list_t* list, listEntry_t* predecessor, listEntry_t* entry);
int listInsertEntryAtFront(list_t* list, listEntry_t* entry);
int listInsertEntryAtBack(list_t* list, listEntry_t* entry);
// Unlinks the entry, tells the observers, then uncounts it; the entry is not
// freed. An entry that is in no list is ignored.
void listRemoveEntry(list_t* list, listEntry_t* entry);
// Removes the front entry until the list is empty (entries are not freed).
void listRemoveAllEntries(list_t* list);

// ---- Whole-list moves (constant time) ------------------------------------
// Moves every entry of list2, in order, to the back of list1; list2 is left
// empty. list1's observers get one insert event with a null entry. Nothing
// happens when list2 is empty.
void listLinkTogether(list_t* list1, list_t* list2);
// Moves every entry of list2, in order, to follow predecessor in list1; list1's
// observers get an insert event, then list2's a remove event (null entries).
// Nothing happens when list2 is empty; an empty list1 is refused (logged).
void listInsertListAfter(list_t* list1, listEntry_t* predecessor, list_t* list2);

// ---- Searching, sorting and output ---------------------------------------
// The first entry, front to back, for which equalFunc(entry, subject, hint)
// returns exactly 1; null when none does.
listEntry_t* listSearchEntry(list_t* list, void* subject, listEntryEqual_t equalFunc, int hint);
// Sorts with qsort (the order of equal entries is not kept); observers see
// every entry removed and re-inserted. 0, or -1 for null arguments or when the
// entry array can't be had (the list is then unchanged).
int listSort(list_t* list, listEntryCompare_t compareFunc);
// storeFunc(vector, index, entry) for every entry in the direction's order, or
// ((listEntry_t**)vector)[index] = entry when storeFunc is null. The caller
// sizes the vector (numEnts pointers).
void list2Vector(list_t* list, int direction, void* vector, listEntryStore_t storeFunc);
// displayFunc(entry, fp) for every entry in the direction's order.
void listDisplay(list_t* list, int direction, listEntryDisplay_t displayFunc, FILE* fp);
// Empties buf, then appends catFunc(entry, arg) for every entry in the
// direction's order; stops (logged) when the next text would not fit, so buf
// holds at most size-1 characters and its zero. Null texts are skipped (logged).
void listCat(list_t* list, int direction, char* buf, int size, listEntryCat_t catFunc, void* arg);
// With debug class LC_TRACE, logs the list's entries.
void listDump(list_t* list);
// A new list with the same name holding heap copies of entrySize bytes of
// every entry, in order (free it with listDestroy). Observers are not copied.
// Null on a null list or exhausted memory (nothing is left allocated).
list_t* listDup(list_t* list, int entrySize);

// ---- Observers -----------------------------------------------------------
// A new detached observer (free it with listObserverDestroy once detached). The
// remaining arguments are pairs (int event type, listEventHandler_t handler):
// LIST_EVENT_INSERT sets onInsert, LIST_EVENT_REMOVE sets onRemove;
// LIST_EVENT_NULL ends the pairs. Null on exhausted memory (LIST_ERR_NOMEM) or
// any other type (LIST_ERR_BADARG).
listObserver_t* listObserverCreate(const char* name, void* arg, listObserverFilter_t filter, ...);
// Frees the observer's name and record; it does not detach.
void listObserverDestroy(listObserver_t* observer);
// Appends the observer to the list's observers. 0, or -1 for a null argument
// (LIST_ERR_BADARG) or a list that does not allow observers (LIST_ERR_PERM).
int listObserverAttach(listObserver_t* observer, list_t* list);
// Removes the observer from the observers of the list it is attached to and
// clears its list field.
void listObserverDetach(listObserver_t* observer, list_t* list);
// Tells every observer of the list about the event. 0, or -1 (LIST_ERR_BADARG)
// for null arguments or an unknown event type.
int listNotifyObservers(list_t* list, listEvent_t* event);

// ---- Iterators -------------------------------------------------------------
// A new detached iterator (free it with listIteratorDestroy); null on
// exhausted memory (LIST_ERR_NOMEM).
listIterator_t* listIteratorCreate(const char* name);
void listIteratorDestroy(listIterator_t* iter);
// Subject = list, current = its front entry (the head when empty). 0 or -1.
int listIteratorAttach(listIterator_t* iter, list_t* list);
void listIteratorDetach(listIterator_t* iter);
list_t* listIteratorGetSubjectList(listIterator_t* iter);
// The current entry, null at the head.
listEntry_t* listIteratorGetCurEntry(listIterator_t* iter);
// Makes entry current. With check, the entry must be found in the subject
// list, else -1 (position kept, logged). 0 otherwise.
int listIteratorSetCurEntry(listIterator_t* iter, listEntry_t* entry, int check);
// Steps forward or back and stores the new current entry (null at the head)
// in *entry. Stepping on from the head reaches the first (or last) entry.
void listIteratorNext(listIterator_t* iter, listEntry_t** entry);
void listIteratorPrev(listIterator_t* iter, listEntry_t** entry);
// 1 when the current position is the head (or iter is null), else 0.
int listIteratorIsEndOfList(listIterator_t* iter);

// ---- Errors and the older ring -------------------------------------------
// The text of a list error number; outside 0-4 a static "Unknown error number
// %d" text the next such call overwrites.
const char* listStrError(int errnum);
// Writes "prefix: " (when prefix is not null), the text of listerrno and a
// newline to standard error.
void listPError(const char* prefix);
// Links entry in front of head, without count, checks or observers.
void inList(listEntry_t* head, listEntry_t* entry);
// Links the entry's neighbours to each other, without count, checks or observers.
void offList(listEntry_t* entry);
// A new empty ring head (freed by the caller with free()); null on exhausted memory.
listHeader_t* mkListHeader(void);
