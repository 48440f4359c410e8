// list_t: named circular doubly linked list with observers and iterators.
#include "base/containers/obs_list.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/str_util.h"

// Manages circular doubly linked lists in which the list record itself serves as the ring's head,
// so first, last and empty cases share the same link operations. Single entries of a list_t go in
// and out through listInsertEntryBefore and listRemoveEntry, which relink, tell the observers and
// then adjust numEnts. Observers are themselves entries of a second list hung on the first, which
// listAllowObservers must create before listObserverAttach can succeed. Iterators are plain
// cursors that the list does not know about. Failures show in return values and the log, many also
// in listerrno, which success does not reset.
int listerrno = LIST_ERR_NOERR;

namespace {

// The cast relies on list_t starting with the same forw and back links as listEntry_t. The head is
// part of the ring but is no entry, so every walk has to stop on it.
listEntry_t* headOf(list_t* list) {
    return reinterpret_cast<listEntry_t*>(list);
}

// Null links mark an entry that was zeroed and not yet linked. A linked entry has none, since the
// ring closes through the head.
bool inNoList(const listEntry_t* e) {
    return e->forw == nullptr || e->back == nullptr;
}

// "expected a non-null ..." for a missing argument; sets listerrno when asked.
void nullArg(const char* fname, const char* what, bool setErr) {
    kx_syslog(LOG_ERR, "%s: expected a non-null %s but got a null one", fname, what);
    if (setErr)
        listerrno = LIST_ERR_BADARG;
}

// The event lives in this stack frame, so a handler must copy what it wants to keep. A null entry
// stands for a whole chain moved at once.
void notify(list_t* list, int type, listEntry_t* entry) {
    if (!list->allowObservers || list->observers == nullptr || list->observers->numEnts <= 0)
        return;
    listEvent_t event{type, entry};
    listNotifyObservers(list, &event);
}

void destroyObserverEntry(listEntry_t* e) {
    listObserverDestroy(reinterpret_cast<listObserver_t*>(e));
}

// Calls visit(entry) for every entry in the order of direction. The next
// position is taken before the visit, so the visitor may unlink its entry.
template <class Visit>
void walk(list_t* list, int direction, Visit visit) {
    if (direction == 0)
        direction = LIST_TRAVERSE_FORWARD;
    listEntry_t* head = headOf(list);
    listEntry_t* e = (direction & LIST_TRAVERSE_BACKWARD) ? list->back : list->forw;
    while (e != head) {
        listEntry_t* next = (direction & LIST_TRAVERSE_FORWARD) ? e->forw : e->back;
        if (!visit(e))
            return;
        e = next;
    }
}

// Indexed by error number in listStrError, so the order must follow the LIST_ERR_ codes.
const char* const errText[] = {
    "No Error",
    "Bad arguments",
    "Memory allocation failed",
    "Permission denied for attaching observers",
    "Last Error (no error)",
};

}  // namespace

// ---- Creation and destruction -------------------------------------------------

list_t* listCreate(const char* name) {
    static const char fname[] = "listCreate";
    auto* list = static_cast<list_t*>(calloc(1, sizeof(list_t)));
    char* copy = list != nullptr ? putstr_(name) : nullptr;
    if (copy == nullptr) {
        free(list);
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
        listerrno = LIST_ERR_NOMEM;
        return nullptr;
    }
    // An empty ring points to its own head both ways; insertion follows these links, so leaving
    // them null would crash it.
    list->forw = headOf(list);
    list->back = headOf(list);
    list->name = copy;
    return list;
}

// Clears the record without freeing anything, so a list in use would lose its entries, name and
// observers. The result has no name and accepts no observers until listAllowObservers is called.
void listInit(list_t* list) {
    if (list == nullptr)
        return;
    memset(list, 0, sizeof *list);
    list->forw = headOf(list);
    list->back = headOf(list);
}

void listDestroy(list_t* list, listEntryDestroy_t destroyFunc) {
    static const char fname[] = "listDestroy";
    if (list == nullptr) {
        nullArg(fname, "list", false);
        return;
    }
    while (list->forw != headOf(list)) {
        listEntry_t* e = list->forw;
        // Each entry leaves the ring before it is destroyed, so observers get the remove event
        // while its memory is still valid. That is also why the observer list goes last.
        listRemoveEntry(list, e);
        if (destroyFunc != nullptr)
            destroyFunc(e);
        else
            free(e);
    }
    // Observers still attached are destroyed with the list, so the caller must not use them
    // afterwards. The nested call goes no deeper, because the list made by listAllowObservers has
    // allowObservers 0.
    if (list->allowObservers && list->observers != nullptr)
        listDestroy(list->observers, destroyObserverEntry);
    free(list->name);
    free(list);
}

int listAllowObservers(list_t* list) {
    if (list == nullptr) {
        nullArg("listAllowObservers", "list", true);
        return -1;
    }
    if (list->allowObservers)
        return 0;
    list_t* observers = listCreate("Observer list");
    if (observers == nullptr)
        return -1;
    list->observers = observers;
    list->allowObservers = 1;
    return 0;
}

// ---- Access, insertion and removal ------------------------------------------

listEntry_t* listGetFrontEntry(list_t* list) {
    if (list == nullptr) {
        nullArg("listGetFrontEntry", "list", true);
        return nullptr;
    }
    return list->forw == headOf(list) ? nullptr : list->forw;
}

listEntry_t* listGetBackEntry(list_t* list) {
    if (list == nullptr) {
        nullArg("listGetBackEntry", "list", true);
        return nullptr;
    }
    return list->back == headOf(list) ? nullptr : list->back;
}

// successor must belong to list or be its head, and entry must be in no ring: neither is checked,
// and it is list whose count goes up.
int listInsertEntryBefore(list_t* list, listEntry_t* successor, listEntry_t* entry) {
    static const char fname[] = "listInsertEntryBefore";
    const char* missing = list == nullptr ? "list" : entry == nullptr ? "entry" : successor == nullptr ? "successor" : nullptr;
    if (missing != nullptr) {
        nullArg(fname, missing, true);
        return -1;
    }
    // entry takes its neighbours before successor->back is overwritten. With the head as successor
    // this appends: in a ring holding A, a new B gets back A and forw head, then A and the head
    // point to B.
    entry->back = successor->back;
    entry->forw = successor;
    successor->back->forw = entry;
    successor->back = entry;
    notify(list, LIST_EVENT_INSERT, entry);
    list->numEnts++;
    return 0;
}

// The successor of the last entry is the head, so this can also append. A null predecessor is
// passed on as a null successor and reported under that name.
int listInsertEntryAfter(list_t* list, listEntry_t* predecessor, listEntry_t* entry) {
    return listInsertEntryBefore(list, predecessor != nullptr ? predecessor->forw : nullptr, entry);
}

int listInsertEntryAtFront(list_t* list, listEntry_t* entry) {
    return listInsertEntryBefore(list, list != nullptr ? list->forw : nullptr, entry);
}

int listInsertEntryAtBack(list_t* list, listEntry_t* entry) {
    return listInsertEntryBefore(list, headOf(list), entry);
}

// entry must be linked in this list, since numEnts drops without a membership test. Its own links
// keep their old values, and its memory stays with the caller.
void listRemoveEntry(list_t* list, listEntry_t* entry) {
    static const char fname[] = "listRemoveEntry";
    if (list == nullptr || entry == nullptr) {
        nullArg(fname, list == nullptr ? "list" : "entry", false);
        return;
    }
    if (inNoList(entry))
        return;
    entry->back->forw = entry->forw;
    entry->forw->back = entry->back;
    notify(list, LIST_EVENT_REMOVE, entry);
    list->numEnts--;
}

void listRemoveAllEntries(list_t* list) {
    if (list == nullptr) {
        nullArg("listRemoveAllEntries", "list", false);
        return;
    }
    // Goes one by one so that observers hear of each entry; the entries are not freed.
    while (list->forw != headOf(list))
        listRemoveEntry(list, list->forw);
}

// ---- Whole-list moves -------------------------------------------------------------

void listLinkTogether(list_t* list1, list_t* list2) {
    static const char fname[] = "listLinkTogether";
    if (list1 == nullptr || list2 == nullptr) {
        nullArg(fname, list1 == nullptr ? "list1" : "list2", false);
        return;
    }
    if (list2->forw == headOf(list2) || list1 == list2)
        return;
    listEntry_t* first = list2->forw;
    listEntry_t* last = list2->back;
    // Relinks only the two ends, so the cost does not depend on the length. list2 must then be
    // closed on itself, because its head still points into the moved chain.
    first->back = list1->back;
    list1->back->forw = first;
    last->forw = headOf(list1);
    list1->back = last;
    list2->forw = headOf(list2);
    list2->back = headOf(list2);
    notify(list1, LIST_EVENT_INSERT, nullptr);
    list1->numEnts += list2->numEnts;
    list2->numEnts = 0;
}

void listInsertListAfter(list_t* list1, listEntry_t* predecessor, list_t* list2) {
    static const char fname[] = "listInsertListAfter";
    const char* missing = list1 == nullptr ? "list1" : list2 == nullptr ? "list2" : predecessor == nullptr ? "pred" : nullptr;
    if (missing != nullptr) {
        nullArg(fname, missing, false);
        return;
    }
    if (list1->forw == headOf(list1)) {
        nullArg(fname, "list1 empty", false);
        return;
    }
    if (list2->forw == headOf(list2) || list1 == list2)
        return;
    listEntry_t* first = list2->forw;
    listEntry_t* last = list2->back;
    // Read before predecessor->forw changes. When predecessor is the last entry of list1 this is
    // the head, so the assignment to successor->back also updates list1->back.
    listEntry_t* successor = predecessor->forw;
    first->back = predecessor;
    predecessor->forw = first;
    last->forw = successor;
    successor->back = last;
    list2->forw = headOf(list2);
    list2->back = headOf(list2);
    notify(list1, LIST_EVENT_INSERT, nullptr);
    notify(list2, LIST_EVENT_REMOVE, nullptr);
    list1->numEnts += list2->numEnts;
    list2->numEnts = 0;
}

// ---- Searching, sorting and output ------------------------------------------

listEntry_t* listSearchEntry(list_t* list, void* subject, listEntryEqual_t equalFunc, int hint) {
    static const char fname[] = "listSearchEntry";
    const char* missing = list == nullptr ? "list" : subject == nullptr ? "subject" : equalFunc == nullptr ? "equal-op" : nullptr;
    if (missing != nullptr) {
        nullArg(fname, missing, true);
        return nullptr;
    }
    // Only an answer of exactly 1 is a match, so a comparison in the style of strcmp does not fit
    // here.
    for (listEntry_t* e = list->forw; e != headOf(list); e = e->forw)
        if (equalFunc(e, subject, hint) == 1)
            return e;
    return nullptr;
}

int listSort(list_t* list, listEntryCompare_t compareFunc) {
    if (list == nullptr || compareFunc == nullptr)
        return -1;
    if (list->numEnts <= 0 || list->forw == headOf(list))
        return 0;
    auto* entries = static_cast<listEntry_t**>(malloc(sizeof(listEntry_t*) * static_cast<size_t>(list->numEnts)));
    if (entries == nullptr)
        return -1;
    int n = 0;
    for (listEntry_t* e = list->forw; e != headOf(list) && n < list->numEnts; e = e->forw)
        entries[n++] = e;
    // qsort passes the addresses of array slots, so compareFunc gets pointers to listEntry_t
    // pointers and must dereference once to reach an entry. Entries that compare equal may end up
    // in any order.
    qsort(entries, static_cast<size_t>(n), sizeof(listEntry_t*), compareFunc);
    // The array holds the entries while the ring is emptied and rebuilt. Observers see a remove
    // and an insert event for each entry.
    listRemoveAllEntries(list);
    for (int i = 0; i < n; i++)
        listInsertEntryAtBack(list, entries[i]);
    free(entries);
    return 0;
}

void list2Vector(list_t* list, int direction, void* vector, listEntryStore_t storeFunc) {
    static const char fname[] = "list2Vector";
    if (list == nullptr) {
        nullArg(fname, "list", true);
        return;
    }
    // A null vector is allowed with a storeFunc, which gets it unchanged; without one, vector must
    // have room for one pointer per entry.
    if (vector == nullptr && storeFunc == nullptr) {
        nullArg(fname, "vector", true);
        return;
    }
    int index = 0;
    walk(list, direction, [&](listEntry_t* e) {
        if (storeFunc != nullptr)
            storeFunc(vector, index, e);
        else
            static_cast<listEntry_t**>(vector)[index] = e;
        index++;
        return true;
    });
}

void listDisplay(list_t* list, int direction, listEntryDisplay_t displayFunc, FILE* fp) {
    static const char fname[] = "listDisplay";
    if (list == nullptr || displayFunc == nullptr) {
        nullArg(fname, list == nullptr ? "list" : "displayFunc", false);
        return;
    }
    walk(list, direction, [&](listEntry_t* e) {
        displayFunc(e, fp);
        return true;
    });
}

void listCat(list_t* list, int direction, char* buf, int size, listEntryCat_t catFunc, void* arg) {
    static const char fname[] = "listCat";
    if (list == nullptr || catFunc == nullptr) {
        nullArg(fname, list == nullptr ? "list" : "catFunc", false);
        return;
    }
    if (buf == nullptr || size < 1)
        return;
    buf[0] = '\0';
    size_t len = 0;
    // One byte is reserved for the terminator. With size 8 the limit is 7: "abc" and "de" give
    // length 5, then "xyz" would make 8, so the walk ends with "abcde" in the buffer.
    const size_t limit = static_cast<size_t>(size) - 1;
    walk(list, direction, [&](listEntry_t* e) {
        const char* s = catFunc(e, arg);
        if (s == nullptr) {
            kx_syslog(LOG_ERR, "%s: catFunc returned NULL string", fname);
            return true;
        }
        size_t add = strlen(s);
        if (len + add > limit) {
            kx_syslog(LOG_ERR, "%s: the provided buffer is not big enough", fname);
            return false;
        }
        memcpy(buf + len, s, add + 1);
        len += add;
        return true;
    });
}

void listDump(list_t* list) {
    static const char fname[] = "listDump";
    if (list == nullptr)
        return;
    const bool trace = dok::debugOn(LC_TRACE);
    const char* name = list->name != nullptr ? list->name : "";
    if (trace)
        kx_syslog(LOG_DEBUG, "%s: Attaching iterator to the list <%s> numEnts=%d", fname, name, list->numEnts);
    for (listEntry_t* e = list->forw; e != headOf(list); e = e->forw)
        if (trace)
            kx_syslog(LOG_DEBUG, "%s: Entry=<%p> is in list=<%s>", fname, static_cast<void*>(e), name);
}

// The copy is shallow: pointers inside an entry are shared with the original. entrySize must not
// exceed the real size of any entry, as that many bytes are read from each.
list_t* listDup(list_t* list, int entrySize) {
    static const char fname[] = "listDup";
    if (list == nullptr) {
        kx_syslog(LOG_ERR, "%s: expect a non-NULL list but get a NULL one", fname);
        listerrno = LIST_ERR_BADARG;
        return nullptr;
    }
    list_t* copy = listCreate(list->name);
    if (copy == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %s.", fname, "listCreate", listStrError(listerrno));
        return nullptr;
    }
    // Room for the links at least, whatever size the caller names.
    const size_t bytes = entrySize > 0 ? static_cast<size_t>(entrySize) : 0;
    const size_t alloc = bytes < sizeof(listEntry_t) ? sizeof(listEntry_t) : bytes;
    for (listEntry_t* e = list->forw; e != headOf(list); e = e->forw) {
        auto* dup = static_cast<listEntry_t*>(calloc(1, alloc));
        if (dup == nullptr) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
            listDestroy(copy, nullptr);
            listerrno = LIST_ERR_NOMEM;
            return nullptr;
        }
        // This also copies links into the source ring, which listInsertEntryAtBack replaces before
        // they are followed.
        memcpy(dup, e, bytes);
        listInsertEntryAtBack(copy, dup);
    }
    return copy;
}

// ---- Observers --------------------------------------------------------------------

listObserver_t* listObserverCreate(const char* name, void* arg, listObserverFilter_t filter, ...) {
    static const char fname[] = "listObserverCreate";
    auto* obs = static_cast<listObserver_t*>(calloc(1, sizeof(listObserver_t)));
    char* copy = obs != nullptr ? putstr_(name) : nullptr;
    if (copy == nullptr) {
        free(obs);
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
        listerrno = LIST_ERR_NOMEM;
        return nullptr;
    }
    obs->name = copy;
    obs->arg = arg;
    obs->filter = filter;
    va_list ap;
    va_start(ap, filter);
    for (;;) {
        int type = va_arg(ap, int);
        if (type == LIST_EVENT_NULL)
            break;
        listEventHandler_t handler = va_arg(ap, listEventHandler_t);
        if (type == LIST_EVENT_INSERT) {
            obs->onInsert = handler;
        } else if (type == LIST_EVENT_REMOVE) {
            obs->onRemove = handler;
        } else {
            va_end(ap);
            kx_syslog(LOG_ERR, "%s: invalid event ID (%d) from the invoker", fname, type);
            listerrno = LIST_ERR_BADARG;
            free(obs->name);
            free(obs);
            return nullptr;
        }
    }
    va_end(ap);
    return obs;
}

// Does not unlink: an attached observer must first go through listObserverDetach, or the ring
// would keep a pointer to freed memory.
void listObserverDestroy(listObserver_t* observer) {
    if (observer == nullptr) {
        nullArg("listObserverDestroy", "observer", false);
        return;
    }
    free(observer->name);
    free(observer);
}

int listObserverAttach(listObserver_t* observer, list_t* list) {
    static const char fname[] = "listObserverAttach";
    if (observer == nullptr || list == nullptr) {
        nullArg(fname, observer == nullptr ? "observer" : "list", true);
        return -1;
    }
    if (!list->allowObservers || list->observers == nullptr) {
        kx_syslog(LOG_ERR, "%s: list does not accept observers: \"%s\"", fname, list->name != nullptr ? list->name : "");
        listerrno = LIST_ERR_PERM;
        return -1;
    }
    // One list at a time: linking it into a second observer ring would break the first.
    if (observer->list != nullptr)
        listObserverDetach(observer, observer->list);
    if (listInsertEntryAtBack(list->observers, reinterpret_cast<listEntry_t*>(observer)) < 0)
        return -1;
    observer->list = list;
    return 0;
}

void listObserverDetach(listObserver_t* observer, list_t* list) {
    static const char fname[] = "listObserverDetach";
    if (observer == nullptr || list == nullptr) {
        nullArg(fname, observer == nullptr ? "observer" : "list", false);
        return;
    }
    // The ring comes from observer->list; the list argument is only tested for null.
    if (observer->list != nullptr && observer->list->observers != nullptr)
        listRemoveEntry(observer->list->observers, reinterpret_cast<listEntry_t*>(observer));
    // Marks the observer as unattached, so a repeated detach does nothing and a later attach has
    // no old ring to leave.
    observer->list = nullptr;
}

int listNotifyObservers(list_t* list, listEvent_t* event) {
    static const char fname[] = "listNotifyObservers";
    if (list == nullptr || event == nullptr) {
        nullArg(fname, list == nullptr ? "list" : "event", true);
        return -1;
    }
    if (list->observers == nullptr)
        return 0;
    listEntry_t* head = headOf(list->observers);
    for (listEntry_t* e = head->forw; e != head;) {
        // A handler must not detach or destroy the observer after its own, since next already
        // points to it.
        listEntry_t* next = e->forw;  // a handler may detach its own observer
        auto* obs = reinterpret_cast<listObserver_t*>(e);
        if (dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG3, "%s: Notifying observer \"%s\" of the event <%d>", fname, obs->name, event->type);
        e = next;
        // A filter answer of 0 hides the event from this observer only; without a filter
        // everything passes.
        if (obs->filter != nullptr && obs->filter(obs->arg, event, obs) == 0)
            continue;
        if (event->type == LIST_EVENT_INSERT) {
            if (obs->onInsert != nullptr)
                obs->onInsert(list, obs->arg, event);
        } else if (event->type == LIST_EVENT_REMOVE) {
            if (obs->onRemove != nullptr)
                obs->onRemove(list, obs->arg, event);
        } else {
            kx_syslog(LOG_ERR, "%s: invalide event type (%d)", fname, event->type);
            listerrno = LIST_ERR_BADARG;
            return -1;
        }
    }
    return 0;
}

// ---- Iterators ------------------------------------------------------------------------

listIterator_t* listIteratorCreate(const char* name) {
    static const char fname[] = "listIteratorCreate";
    auto* iter = static_cast<listIterator_t*>(calloc(1, sizeof(listIterator_t)));
    char* copy = iter != nullptr ? putstr_(name) : nullptr;
    if (copy == nullptr) {
        free(iter);
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "calloc");
        listerrno = LIST_ERR_NOMEM;
        return nullptr;
    }
    iter->name = copy;
    return iter;
}

void listIteratorDestroy(listIterator_t* iter) {
    if (iter == nullptr) {
        nullArg("listIteratorDestroy", "iterator", false);
        return;
    }
    free(iter->name);
    free(iter);
}

int listIteratorAttach(listIterator_t* iter, list_t* list) {
    if (iter == nullptr || list == nullptr) {
        nullArg("listIteratorAttach", iter == nullptr ? "iterator" : "list", true);
        return -1;
    }
    iter->list = list;
    // The current entry is now the first one, or the head when the list is empty. The list keeps
    // no record of its iterators, so move the iterator off an entry before removing that entry.
    iter->curEnt = list->forw;
    return 0;
}

void listIteratorDetach(listIterator_t* iter) {
    if (iter == nullptr) {
        nullArg("listIteratorDetach", "iterator", false);
        return;
    }
    iter->list = nullptr;
    iter->curEnt = nullptr;
}

list_t* listIteratorGetSubjectList(listIterator_t* iter) {
    if (iter == nullptr) {
        nullArg("listIteratorGetSubjectList", "iterator", true);
        return nullptr;
    }
    return iter->list;
}

listEntry_t* listIteratorGetCurEntry(listIterator_t* iter) {
    if (iter == nullptr) {
        nullArg("listIteratorGetCurEntry", "iterator", true);
        return nullptr;
    }
    if (iter->list == nullptr || iter->curEnt == headOf(iter->list))
        return nullptr;
    return iter->curEnt;
}

int listIteratorSetCurEntry(listIterator_t* iter, listEntry_t* entry, int check) {
    static const char fname[] = "listIteratorSetCurEntry";
    if (iter == nullptr || entry == nullptr) {
        nullArg(fname, iter == nullptr ? "iterator" : "entry", true);
        return -1;
    }
    // The check walks the list; without it the caller vouches that entry belongs there. A failed
    // check leaves the position alone.
    if (check) {
        bool found = false;
        if (iter->list != nullptr)
            for (listEntry_t* e = iter->list->forw; e != headOf(iter->list) && !found; e = e->forw)
                found = e == entry;
        if (!found) {
            const char* name = iter->list != nullptr && iter->list->name != nullptr ? iter->list->name : "";
            kx_syslog(LOG_ERR, "%s: failed to find the entry in list: %s", fname, name);
            listerrno = LIST_ERR_BADARG;
            return -1;
        }
    }
    iter->curEnt = entry;
    return 0;
}

namespace {

// Moves first and then reports, so the entry that is current after an attach is read with
// listIteratorGetCurEntry, not with the first step. For A, B: a step forward gives B, the next
// gives null on the head, and one more wraps round to A; a backward step from the head gives B.
void step(listIterator_t* iter, listEntry_t** entry, bool forward, const char* fname) {
    if (iter == nullptr) {
        nullArg(fname, "iterator", true);
        if (entry != nullptr)
            *entry = nullptr;
        return;
    }
    listEntry_t* next = nullptr;
    if (iter->list != nullptr && iter->curEnt != nullptr) {
        iter->curEnt = forward ? iter->curEnt->forw : iter->curEnt->back;
        if (iter->curEnt != headOf(iter->list))
            next = iter->curEnt;
    }
    if (entry != nullptr)
        *entry = next;
}

}  // namespace

void listIteratorNext(listIterator_t* iter, listEntry_t** entry) {
    step(iter, entry, true, "listIteratorNext");
}

void listIteratorPrev(listIterator_t* iter, listEntry_t** entry) {
    step(iter, entry, false, "listIteratorPrev");
}

// Null and detached iterators count as being at the end, so a loop on this test stops. To visit
// everything, test, read the current entry, then step.
int listIteratorIsEndOfList(listIterator_t* iter) {
    if (iter == nullptr) {
        nullArg("listIteratorIsEndOfList", "iterator", true);
        return 1;
    }
    if (iter->list == nullptr || iter->curEnt == nullptr)
        return 1;
    return iter->curEnt == headOf(iter->list) ? 1 : 0;
}

// ---- Errors and the older ring --------------------------------------------------

const char* listStrError(int errnum) {
    // Shared by all calls: the next unknown number overwrites the text.
    static char unknown[64];
    if (errnum >= 0 && errnum <= LIST_ERR_LAST)
        return errText[errnum];
    snprintf(unknown, sizeof unknown, "Unknown error number %d", errnum);
    return unknown;
}

void listPError(const char* prefix) {
    if (prefix != nullptr)
        fprintf(stderr, "%s: ", prefix);
    // Success does not clear listerrno, so the text is meaningful only right after a failed call
    // that sets it.
    fprintf(stderr, "%s\n", listStrError(listerrno));
}

// Appends with bare link changes: no null check, no count, no observers. head may be a
// listHeader_t cast to an entry, whose self-links make the first insertion work.
void inList(listEntry_t* head, listEntry_t* entry) {
    entry->forw = head;
    entry->back = head->back;
    head->back->forw = entry;
    head->back = entry;
}

// entry must be linked in a ring; its own links are not cleared, so it needs a new inList before
// it is taken off again.
void offList(listEntry_t* entry) {
    entry->back->forw = entry->forw;
    entry->forw->back = entry->back;
}

listHeader_t* mkListHeader(void) {
    auto* h = static_cast<listHeader_t*>(malloc(sizeof(listHeader_t)));
    if (h == nullptr)
        return nullptr;
    h->forw = reinterpret_cast<listEntry_t*>(h);
    h->back = reinterpret_cast<listEntry_t*>(h);
    h->spare = 0;
    return h;
}
