// The observed list: order of insertions, iterators, observers and the
// events they see, whole-list moves, sorting, search and output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/containers/obs_list.h"

namespace {

// Tests an intrusive ring list using small heap items that each carry one letter, so that a list's
// content can be compared as a string such as "BCA". Most tests run on a fixture that owns one
// list and, once observe() is called, attaches an observer whose callbacks log event texts and
// counts into a Seen. A test then changes the list and compares the order, the count and that log.
// Where the log should show only one operation, the list is filled before observe() or the log is
// cleared first.
struct Item {
    // Must stay the first member: nameOf and catName cast a listEntry_t* straight to Item*.
    listEntry_t links;
    char name;
};

Item* item(char name) {
    // Zeroed memory gives an unlinked entry with null links. It has to come from the malloc family
    // because entries are released with free.
    auto* it = static_cast<Item*>(calloc(1, sizeof(Item)));
    it->name = name;
    return it;
}

listEntry_t* E(Item* i) {
    return &i->links;
}

char nameOf(listEntry_t* e) {
    return reinterpret_cast<Item*>(e)->name;
}

// Follows one direction of links until it meets the head again, so an empty list gives "".
// Checking both directions matters after a splice, where forw may be right while back is not.
std::string order(list_t* l, bool backward = false) {
    std::string s;
    // The list object itself is the head of the ring, so the walk compares against its address
    // instead of looking for null.
    listEntry_t* head = reinterpret_cast<listEntry_t*>(l);
    for (listEntry_t* e = backward ? l->back : l->forw; e != head; e = backward ? e->back : e->forw)
        s += nameOf(e);
    return s;
}

// What an observer saw: "+A" inserted A, "-A" removed A, "+_" a whole list
// moved in; with the list's count at the time.
struct Seen {
    std::vector<std::string> events;
    std::vector<int> counts;
    // Starts true and is only ever cleared, so one badly timed insertion event is enough to fail
    // the check.
    bool linkedWhenTold = true;
};

std::string describe(const char* sign, listEvent_t* ev) {
    return std::string(sign) + (ev->entry != nullptr ? nameOf(ev->entry) : '_');
}

int onIns(list_t* l, void* arg, listEvent_t* ev) {
    auto* s = static_cast<Seen*>(arg);
    s->events.push_back(describe("+", ev));
    s->counts.push_back(l->numEnts);
    // A whole-list event carries no entry, so null is tested first. The predecessor pointing back
    // at the entry shows that it was linked before observers were told.
    if (ev->entry != nullptr && ev->entry->back->forw != ev->entry)
        s->linkedWhenTold = false;
    return 0;
}

int onRem(list_t* l, void* arg, listEvent_t* ev) {
    auto* s = static_cast<Seen*>(arg);
    s->events.push_back(describe("-", ev));
    s->counts.push_back(l->numEnts);
    return 0;
}

// Returning 0 holds an event back from the callbacks and 1 lets it through.
int noRemovals(void*, listEvent_t* ev, listObserver_t*) {
    return ev->type == LIST_EVENT_REMOVE ? 0 : 1;
}

// gtest builds a new fixture for each test, so every test starts with an empty list, an empty log
// and no observer.
struct ObservedList : ::testing::Test {
    list_t* list = listCreate("test list");
    Seen seen;
    listObserver_t* obs = nullptr;

    void observe(listObserverFilter_t filter = nullptr) {
        // Permission has to come before the attach, which otherwise fails with LIST_ERR_PERM.
        ASSERT_EQ(listAllowObservers(list), 0);
        // The event types and callbacks are passed in pairs, and LIST_EVENT_NULL marks the end of
        // them.
        obs = listObserverCreate("watcher", &seen, filter, LIST_EVENT_INSERT, onIns, LIST_EVENT_REMOVE, onRem,
                                 LIST_EVENT_NULL);
        ASSERT_NE(obs, nullptr);
        ASSERT_EQ(listObserverAttach(obs, list), 0);
    }
    // Entries still linked at this point are freed with the list, so a test must not leave an Item
    // from its stack in it.
    void TearDown() override { listDestroy(list, nullptr); }  // also destroys attached observers
};

TEST_F(ObservedList, NewListIsEmpty) {
    EXPECT_STREQ(list->name, "test list");
    EXPECT_EQ(list->numEnts, 0);
    EXPECT_EQ(listGetFrontEntry(list), nullptr);
    EXPECT_EQ(listGetBackEntry(list), nullptr);
    listIterator_t* it = listIteratorCreate("it");
    ASSERT_EQ(listIteratorAttach(it, list), 0);
    EXPECT_EQ(listIteratorIsEndOfList(it), 1);
    EXPECT_EQ(listIteratorGetCurEntry(it), nullptr);
    listIteratorDestroy(it);
}

TEST_F(ObservedList, InsertionPositionsAndIteratorsBothWays) {
    Item* a = item('A');
    Item* b = item('B');
    Item* c = item('C');
    listInsertEntryAtBack(list, E(a));
    listInsertEntryAtFront(list, E(b));
    // B in front of A gives "BA", and C after B makes it "BCA".
    listInsertEntryAfter(list, E(b), E(c));
    EXPECT_EQ(order(list), "BCA");
    EXPECT_EQ(list->numEnts, 3);
    EXPECT_EQ(listGetFrontEntry(list), E(b));
    EXPECT_EQ(listGetBackEntry(list), E(a));

    listIterator_t* it = listIteratorCreate("it");
    listIteratorAttach(it, list);
    EXPECT_EQ(listIteratorGetSubjectList(it), list);
    std::string fwd;
    // listIteratorNext stores the new current entry in e, and stores null on reaching the head,
    // which ends the loop.
    for (listEntry_t* e = listIteratorGetCurEntry(it); e != nullptr; listIteratorNext(it, &e))
        fwd += nameOf(e);
    EXPECT_EQ(fwd, "BCA");
    EXPECT_EQ(listIteratorIsEndOfList(it), 1);
    std::string back;
    listEntry_t* e = nullptr;
    // The forward loop left the iterator on the head, so the first step back lands on A, the last
    // entry.
    for (listIteratorPrev(it, &e); e != nullptr; listIteratorPrev(it, &e))
        back += nameOf(e);
    EXPECT_EQ(back, "ACB");
    listIteratorNext(it, &e);  // the ring has no hard end
    EXPECT_EQ(e, E(b));

    listIteratorDetach(it);
    EXPECT_EQ(listIteratorGetSubjectList(it), nullptr);
    EXPECT_EQ(listIteratorIsEndOfList(it), 1);
    listIteratorDestroy(it);

    // A is still linked here. A refused call must leave it alone, which the unchanged count of 3
    // confirms.
    EXPECT_EQ(listInsertEntryBefore(list, nullptr, E(a)), -1);
    EXPECT_EQ(listerrno, LIST_ERR_BADARG);
    EXPECT_EQ(listInsertEntryAtBack(nullptr, E(a)), -1);
    EXPECT_EQ(list->numEnts, 3);
}

TEST_F(ObservedList, ListsWithoutObserversCallNothing) {
    Item* a = item('A');
    listInsertEntryAtBack(list, E(a));
    listAllowObservers(list);  // allowed, none attached
    listInsertEntryAtBack(list, E(item('B')));
    listRemoveEntry(list, E(a));
    // Removal only unlinks the entry; the memory remains the caller's to free.
    free(a);
    EXPECT_TRUE(seen.events.empty());
}

TEST_F(ObservedList, ObserversSeeEveryInsertionAndRemovalBeforeTheCountChanges) {
    observe();
    Item* a = item('A');
    Item* b = item('B');
    listInsertEntryAtBack(list, E(a));
    listInsertEntryAtBack(list, E(b));
    listRemoveEntry(list, E(a));
    EXPECT_EQ(seen.events, (std::vector<std::string>{"+A", "+B", "-A"}));
    // A is announced at count 0, B at 1, and the removal of A while the count is still 2.
    EXPECT_EQ(seen.counts, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(seen.linkedWhenTold);
    EXPECT_EQ(list->numEnts, 1);
    free(a);

    // listDestroy tells of each removal, then frees the entry.
    seen.events.clear();
    list_t* other = listCreate("other");
    listAllowObservers(other);
    listObserverAttach(obs, other);  // moves the observer over
    EXPECT_EQ(obs->list, other);
    EXPECT_EQ(list->observers->numEnts, 0);
    listInsertEntryAtBack(other, E(item('X')));
    listDestroy(other, nullptr);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"+X", "-X"}));
    obs = nullptr;  // destroyed with other
}

TEST_F(ObservedList, FilterKeepsRemovalsAway) {
    observe(noRemovals);
    Item* a = item('A');
    listInsertEntryAtBack(list, E(a));
    listRemoveEntry(list, E(a));
    free(a);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"+A"}));
}

TEST_F(ObservedList, DetachingTellsNobodyAndLeavesTheCount) {
    observe();
    listInsertEntryAtBack(list, E(item('A')));
    seen.events.clear();
    listObserverDetach(obs, list);
    EXPECT_EQ(obs->list, nullptr);
    EXPECT_EQ(list->numEnts, 1);
    EXPECT_EQ(list->observers->numEnts, 0);
    listInsertEntryAtBack(list, E(item('B')));
    EXPECT_TRUE(seen.events.empty());
    // A detached observer no longer goes down with the list, so the test has to destroy it.
    listObserverDestroy(obs);
}

TEST_F(ObservedList, ObserverCreationAndAttachErrors) {
    Seen s;
    listerrno = 0;
    // 7 is no event type. One bad type spoils the whole call, even after a valid pair.
    EXPECT_EQ(listObserverCreate("bad", &s, nullptr, LIST_EVENT_INSERT, onIns, 7, onRem, LIST_EVENT_NULL), nullptr);
    EXPECT_EQ(listerrno, LIST_ERR_BADARG);

    listObserver_t* only = listObserverCreate("rm", &s, nullptr, LIST_EVENT_REMOVE, onRem, LIST_EVENT_NULL);
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(only->onInsert, nullptr);
    EXPECT_EQ(only->onRemove, onRem);
    EXPECT_EQ(only->list, nullptr);

    listerrno = 0;
    // This has to run before observe() below, which would allow observers on the list.
    EXPECT_EQ(listObserverAttach(only, list), -1);  // observers not allowed
    EXPECT_EQ(listerrno, LIST_ERR_PERM);
    EXPECT_EQ(listObserverAttach(nullptr, list), -1);
    EXPECT_EQ(listerrno, LIST_ERR_BADARG);
    // The failed attaches left the observer with the test.
    listObserverDestroy(only);

    listEvent_t bogus{5, nullptr};
    observe();
    EXPECT_EQ(listNotifyObservers(list, &bogus), -1);
    EXPECT_EQ(listNotifyObservers(list, nullptr), -1);
}

TEST_F(ObservedList, RemovingAnEntryThatIsInNoListChangesNothing) {
    observe();
    // Null links are what mark an entry as being in no list.
    Item loose{};
    listRemoveEntry(list, &loose.links);
    EXPECT_EQ(list->numEnts, 0);
    EXPECT_TRUE(seen.events.empty());
}

TEST_F(ObservedList, LinkTogetherMovesEverythingWithOneEvent) {
    observe();
    list_t* second = listCreate("second");
    listLinkTogether(list, second);  // empty second: nothing, nobody told
    EXPECT_TRUE(seen.events.empty());
    for (char c : {'X', 'Y', 'Z'})
        listInsertEntryAtBack(second, E(item(c)));
    listLinkTogether(list, second);
    EXPECT_EQ(order(list), "XYZ");
    EXPECT_EQ(order(list, true), "ZYX");
    EXPECT_EQ(list->numEnts, 3);
    EXPECT_EQ(second->numEnts, 0);
    EXPECT_EQ(listGetFrontEntry(second), nullptr);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"+_"}));
    // The single event comes before the count goes from 0 to 3.
    EXPECT_EQ(seen.counts, (std::vector<int>{0}));
    listDestroy(second, nullptr);
}

TEST_F(ObservedList, InsertListAfterAPredecessor) {
    list_t* second = listCreate("second");
    listInsertEntryAtBack(second, E(item('X')));
    // The head is passed as the predecessor. With no entry in the target, the call does nothing
    // and X stays in second.
    listInsertListAfter(list, reinterpret_cast<listEntry_t*>(list), second);  // list1 empty: refused
    EXPECT_EQ(second->numEnts, 1);
    EXPECT_EQ(list->numEnts, 0);

    Item* a = item('A');
    listInsertEntryAtBack(list, E(a));
    listInsertEntryAtBack(list, E(item('B')));
    listInsertEntryAtBack(second, E(item('Y')));
    observe();
    // Must outlive o2, which writes to it until second is destroyed at the end of the test.
    Seen secondSeen;
    listAllowObservers(second);
    listObserver_t* o2 = listObserverCreate("o2", &secondSeen, nullptr, LIST_EVENT_INSERT, onIns, LIST_EVENT_REMOVE,
                                            onRem, LIST_EVENT_NULL);
    listObserverAttach(o2, second);
    // X and Y land between A and B, so the count is 2 + 2 = 4. The target's observer sees one "+_"
    // and the source's one "-_".
    listInsertListAfter(list, E(a), second);
    EXPECT_EQ(order(list), "AXYB");
    EXPECT_EQ(order(list, true), "BYXA");
    EXPECT_EQ(list->numEnts, 4);
    EXPECT_EQ(second->numEnts, 0);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"+_"}));
    EXPECT_EQ(secondSeen.events, (std::vector<std::string>{"-_"}));
    listDestroy(second, nullptr);
}

// The sort hands over pointers to array elements that are themselves entry pointers, hence the
// double indirection. Subtracting a from b gives descending order: for B and D the result is 'D' -
// 'B' = 2, so D goes first.
int byNameDesc(const void* a, const void* b) {
    return nameOf(*static_cast<listEntry_t* const*>(b)) - nameOf(*static_cast<listEntry_t* const*>(a));
}

TEST_F(ObservedList, SortRemovesAndReinsertsEveryEntry) {
    for (char c : {'B', 'D', 'A', 'C'})
        listInsertEntryAtBack(list, E(item(c)));
    observe();
    EXPECT_EQ(listSort(list, byNameDesc), 0);
    EXPECT_EQ(order(list), "DCBA");
    EXPECT_EQ(list->numEnts, 4);
    // Removals come in the old order B, D, A, C, then insertions in the sorted order.
    EXPECT_EQ(seen.events, (std::vector<std::string>{"-B", "-D", "-A", "-C", "+D", "+C", "+B", "+A"}));
    EXPECT_EQ(listSort(nullptr, byNameDesc), -1);
    EXPECT_EQ(listSort(list, nullptr), -1);
    list_t* empty = listCreate("empty");
    EXPECT_EQ(listSort(empty, byNameDesc), 0);
    listDestroy(empty, nullptr);
}

// Returns the hint itself on a match, so the caller of the search chooses what a match returns.
int equalName(listEntry_t* e, void* subject, int hint) {
    return nameOf(e) == *static_cast<char*>(subject) ? hint : 0;
}

TEST_F(ObservedList, SearchNeedsExactlyOne) {
    for (char c : {'A', 'B', 'B'})
        listInsertEntryAtBack(list, E(item(c)));
    char want = 'B';
    listEntry_t* found = listSearchEntry(list, &want, equalName, 1);
    EXPECT_EQ(found, list->forw->forw);  // the first B
    // Both B entries now return 2, and only a result of exactly 1 counts as found.
    EXPECT_EQ(listSearchEntry(list, &want, equalName, 2), nullptr);
    listerrno = 0;
    EXPECT_EQ(listSearchEntry(list, nullptr, equalName, 1), nullptr);
    EXPECT_EQ(listerrno, LIST_ERR_BADARG);
}

char* catName(listEntry_t* e, void*) {
    return reinterpret_cast<Item*>(e)->name == 'N' ? nullptr : const_cast<char*>(reinterpret_cast<Item*>(e)->name == 'A' ? "aa" : "bb");
}

TEST_F(ObservedList, CatStopsBeforeTheBufferOverflows) {
    listInsertEntryAtBack(list, E(item('A')));
    listInsertEntryAtBack(list, E(item('N')));  // a null text is skipped
    listInsertEntryAtBack(list, E(item('B')));
    // The size includes the terminating zero: "aabb" needs 5. With 4, "bb" is left out whole
    // instead of being cut to "b", and with 1 only the terminator fits. Direction 0 gives the same
    // result as forward.
    struct Case {
        int size, direction;
        const char* want;
    } cases[] = {
        {5, LIST_TRAVERSE_FORWARD, "aabb"},
        {4, LIST_TRAVERSE_FORWARD, "aa"},
        {5, 0, "aabb"},
        {5, LIST_TRAVERSE_BACKWARD, "bbaa"},
        {1, LIST_TRAVERSE_FORWARD, ""},
    };
    for (const Case& c : cases) {
        // Four guard bytes follow the size that listCat is told about; the first of them must
        // still be '#' afterwards.
        std::vector<char> buf(static_cast<size_t>(c.size) + 4, '#');
        listCat(list, c.direction, buf.data(), c.size, catName, nullptr);
        EXPECT_STREQ(buf.data(), c.want) << c.size;
        EXPECT_EQ(buf[static_cast<size_t>(c.size)], '#') << c.size;
    }
}

TEST_F(ObservedList, VectorFromEitherEnd) {
    for (char c : {'A', 'B', 'C'})
        listInsertEntryAtBack(list, E(item(c)));
    // list2Vector is given no array size, so there must be room for every entry.
    listEntry_t* v[3] = {};
    list2Vector(list, LIST_TRAVERSE_BACKWARD, v, nullptr);
    EXPECT_EQ(std::string() + nameOf(v[0]) + nameOf(v[1]) + nameOf(v[2]), "CBA");
    list2Vector(list, LIST_TRAVERSE_FORWARD, v, nullptr);
    EXPECT_EQ(nameOf(v[0]), 'A');
}

TEST_F(ObservedList, IteratorSetCurrentWithAndWithoutCheck) {
    Item* a = item('A');
    Item* b = item('B');
    listInsertEntryAtBack(list, E(a));
    listInsertEntryAtBack(list, E(b));
    Item stranger{};
    listIterator_t* it = listIteratorCreate("it");
    listIteratorAttach(it, list);
    EXPECT_EQ(listIteratorSetCurEntry(it, E(b), 1), 0);
    EXPECT_EQ(listIteratorGetCurEntry(it), E(b));
    listerrno = 0;
    EXPECT_EQ(listIteratorSetCurEntry(it, &stranger.links, 1), -1);
    EXPECT_EQ(listerrno, LIST_ERR_BADARG);
    EXPECT_EQ(listIteratorGetCurEntry(it), E(b));
    // With the check argument 0, an entry from outside the list is accepted as it is.
    EXPECT_EQ(listIteratorSetCurEntry(it, &stranger.links, 0), 0);
    EXPECT_EQ(listIteratorGetCurEntry(it), &stranger.links);
    listIteratorDestroy(it);

    // Starts non-null so that the null seen below must have been written by the call.
    listEntry_t* out = E(a);
    listIteratorNext(nullptr, &out);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(listIteratorIsEndOfList(nullptr), 1);
}

TEST_F(ObservedList, DupCopiesEntriesInOrder) {
    for (char c : {'A', 'B'})
        listInsertEntryAtBack(list, E(item(c)));
    observe();
    // The size must cover the whole Item; with the size of the links alone, the names would not be
    // copied.
    list_t* copy = listDup(list, sizeof(Item));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->name, "test list");
    EXPECT_EQ(order(copy), "AB");
    EXPECT_EQ(copy->numEnts, 2);
    // The copy has entries of its own, so each list can be destroyed without touching the other.
    EXPECT_NE(copy->forw, list->forw);
    // Permission for observers is not carried over, although the source list has it.
    EXPECT_EQ(copy->allowObservers, 0);
    listDestroy(copy, nullptr);
    EXPECT_EQ(listDup(nullptr, sizeof(Item)), nullptr);
}

TEST(ListErrors, TextsAndTheOlderRing) {
    struct Case {
        int n;
        const char* text;
    } cases[] = {
        {0, "No Error"},
        {3, "Permission denied for attaching observers"},
        {4, "Last Error (no error)"},
        {5, "Unknown error number 5"},
        {-1, "Unknown error number -1"},
    };
    // 4 is the last number with a text of its own; 5 and -1 lie on either side of the range and
    // are printed as unknown.
    for (const Case& c : cases)
        EXPECT_STREQ(listStrError(c.n), c.text);

    listHeader_t* h = mkListHeader();
    ASSERT_NE(h, nullptr);
    listEntry_t* head = reinterpret_cast<listEntry_t*>(h);
    // An empty ring points at itself, not at null.
    EXPECT_EQ(h->forw, head);
    EXPECT_EQ(h->spare, 0);
    listEntry_t a{}, b{};
    // Inserting at the head adds at the back of the ring: after a and then b, forw is a and back
    // is b.
    inList(head, &a);
    inList(head, &b);
    EXPECT_EQ(h->forw, &a);
    EXPECT_EQ(h->back, &b);
    offList(&a);
    EXPECT_EQ(h->forw, &b);
    // Only the header is on the heap; a and b live on the stack.
    free(h);
}

}  // namespace
