// The string-keyed hash table: bucket counts, growth, hashing, lookup and
// walk order, removal while walking, freeing and duplication.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/containers/hash_table.h"

namespace {

// A table freed (data included) when the test ends.
struct Table {
    hTab tab{};
    explicit Table(int request = 0) { h_initTab_(&tab, request); }
    ~Table() { h_freeTab_(&tab, nullptr); }
    hEnt* add(const std::string& key, int* isNew = nullptr) { return h_addEnt_(&tab, key.c_str(), isNew); }
    std::vector<std::string> walk() {
        std::vector<std::string> keys;
        hTabIter it;
        for (hEnt* e = h_firstEnt_(&tab, &it); e != nullptr; e = h_nextEnt_(&it))
            keys.emplace_back(e->keyname);
        return keys;
    }
    int bucketOf(const hEnt* e) {
        for (int i = 0; i < tab.size; i++)
            for (hBucket* p = tab.slotPtr[i].forw; p != &tab.slotPtr[i]; p = p->forw)
                if (p == reinterpret_cast<const hBucket*>(e))
                    return i;
        return -1;
    }
};

TEST(HashTable, BucketCountsComeFromThePrimeTable) {
    struct Case {
        int request, size;
    } cases[] = {
        {0, 17}, {-5, 17}, {16, 17}, {17, 17}, {18, 37}, {700, 1361}, {10240, 10949},
    };
    for (const Case& c : cases) {
        Table t(c.request);
        EXPECT_EQ(t.tab.size, c.size) << c.request;
        EXPECT_EQ(t.tab.numEnts, 0);
        EXPECT_TRUE(h_TabEmpty_(&t.tab));
    }
}

TEST(HashTable, HashUsesSignedBytesAndShiftsBySevenBits) {
    Table t;  // 17 buckets
    struct Case {
        std::string key;
        int bucket;
    } cases[] = {
        {"A", 65 % 17},
        {"\xff", static_cast<int>(4294967295u % 17)},
        {"", 0},
        // "AB": (65 mod 17) * 128 + 66 = 14 * 128 + 66 = 1858, mod 17 = 5
        {"AB", 1858 % 17},
        // 0x80 counts as -128: (65 mod 17) * 128 - 128 = 1664 mod 17
        {"A\x80", 1664 % 17},
    };
    for (const Case& c : cases) {
        hEnt* e = t.add(c.key);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(t.bucketOf(e), c.bucket) << c.key;
    }
}

TEST(HashTable, GrowsWhenEntriesReachOneAndAHalfTimesTheBuckets) {
    Table t;
    // "al" and "fa" share a bucket both at 17 (12) and at 37 buckets (18).
    t.add("al");
    t.add("fa");
    EXPECT_EQ(t.walk()[0], "fa");  // newest first within a bucket
    for (int i = 0; i < 24; i++)
        t.add("k" + std::to_string(i));
    EXPECT_EQ(t.tab.size, 17);  // 25 < 25.5 before the 26th
    EXPECT_EQ(t.tab.numEnts, 26);
    t.add("k24");               // 26 >= 25.5: grows first
    EXPECT_EQ(t.tab.size, 37);
    EXPECT_EQ(t.tab.numEnts, 27);
    EXPECT_EQ(t.bucketOf(h_getEnt_(&t.tab, "al")), 18);
    // Growing moves each old bucket newest first to the tail of its new
    // bucket, so colliding entries change places.
    std::vector<std::string> keys = t.walk();
    auto pos = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
    EXPECT_EQ(pos("fa"), pos("al") + 1);
    EXPECT_EQ(keys.size(), 27u);
    for (const std::string& k : keys)
        EXPECT_NE(h_getEnt_(&t.tab, k.c_str()), nullptr) << k;
}

TEST(HashTable, ExistingKeyKeepsItsEntryAndData) {
    Table t;
    int isNew = -1;
    hEnt* e = t.add("key", &isNew);
    EXPECT_EQ(isNew, 1);
    EXPECT_EQ(e->hData, nullptr);
    e->hData = strdup("payload");
    hEnt* again = t.add("key", &isNew);
    EXPECT_EQ(isNew, 0);
    EXPECT_EQ(again, e);
    EXPECT_STREQ(static_cast<char*>(again->hData), "payload");
    EXPECT_EQ(t.tab.numEnts, 1);
    EXPECT_EQ(h_getEnt_(&t.tab, "KEY"), nullptr);  // case counts
    EXPECT_EQ(t.add("other", nullptr)->hData, nullptr);  // a null flag pointer is fine
}

TEST(HashTable, GetOnAFreshOrFreedTableFindsNothing) {
    Table t;
    EXPECT_EQ(h_getEnt_(&t.tab, "x"), nullptr);
    hTab freed{};
    h_initTab_(&freed, 0);
    h_addEnt_(&freed, "x", nullptr);
    h_freeTab_(&freed, nullptr);
    EXPECT_EQ(freed.slotPtr, nullptr);
    EXPECT_EQ(freed.size, 17);
    EXPECT_EQ(h_getEnt_(&freed, "x"), nullptr);
    hTabIter it;
    EXPECT_EQ(h_firstEnt_(&freed, &it), nullptr);
    // A freed table can be filled again.
    ASSERT_NE(h_addEnt_(&freed, "y", nullptr), nullptr);
    EXPECT_NE(h_getEnt_(&freed, "y"), nullptr);
    h_freeTab_(&freed, nullptr);
}

TEST(HashTable, WalkGoesByBucketThenNewestFirst) {
    Table t;
    // "A" (65) and "R" (82) share bucket 14 of 17; "B" is in bucket 15.
    t.add("A");
    t.add("B");
    t.add("R");
    EXPECT_EQ(t.walk(), (std::vector<std::string>{"R", "A", "B"}));
}

TEST(HashTable, LookupFindsTheNewestEqualKeyFirst) {
    // Keys are unique through h_addEnt_; linking a second entry by hand shows
    // which end of the bucket a lookup starts from.
    Table t;
    hEnt* older = t.add("A");
    auto* twin = static_cast<hEnt*>(calloc(1, sizeof(hEnt)));
    twin->keyname = strdup("A");
    insList_(reinterpret_cast<hBucket*>(twin), &t.tab.slotPtr[65 % 17]);
    t.tab.numEnts++;
    EXPECT_EQ(h_getEnt_(&t.tab, "A"), twin);
    h_rmEnt_(&t.tab, twin);
    EXPECT_EQ(h_getEnt_(&t.tab, "A"), older);
}

TEST(HashTable, RemovingTheEntryJustReturnedKeepsTheWalkWhole) {
    for (bool withData : {false, true}) {
        Table t;
        for (int i = 0; i < 60; i++) {  // enough to grow and to share buckets
            hEnt* e = t.add("n" + std::to_string(i));
            if (withData)
                e->hData = malloc(4);
        }
        std::vector<std::string> before = t.walk();
        std::vector<std::string> visited;
        hTabIter it;
        int n = 0;
        for (hEnt* e = h_firstEnt_(&t.tab, &it); e != nullptr; e = h_nextEnt_(&it)) {
            visited.emplace_back(e->keyname);
            if (n++ % 2 == 0) {
                if (withData)
                    h_delEnt_(&t.tab, e);
                else
                    h_rmEnt_(&t.tab, e);
            }
        }
        EXPECT_EQ(visited, before);
        EXPECT_EQ(t.tab.numEnts, 30);
        EXPECT_EQ(t.walk().size(), 30u);
    }
}

int freeCalls = 0;
void countingFree(void* p) {
    freeCalls++;
    free(p);
}

TEST(HashTable, FreeVariantsDifferInWhoOwnsTheData) {
    hTab t{};
    h_initTab_(&t, 0);
    h_addEnt_(&t, "a", nullptr)->hData = malloc(1);
    h_addEnt_(&t, "b", nullptr)->hData = malloc(1);
    h_addEnt_(&t, "c", nullptr);  // null data is skipped
    freeCalls = 0;
    h_freeTab_(&t, countingFree);
    EXPECT_EQ(freeCalls, 2);
    EXPECT_EQ(t.slotPtr, nullptr);
    EXPECT_EQ(t.numEnts, 0);
    EXPECT_EQ(t.size, 17);
    h_freeTab_(&t, countingFree);  // already freed: ignored
    h_freeTab_(nullptr, countingFree);
    EXPECT_EQ(freeCalls, 2);

    // References owned elsewhere survive h_freeRefTab_.
    char shared[] = "shared";
    h_initTab_(&t, 0);
    h_addEnt_(&t, "a", nullptr)->hData = shared;
    h_addEnt_(&t, "b", nullptr)->hData = shared;
    EXPECT_EQ(h_freeRefTab_(&t), &t);
    EXPECT_EQ(t.slotPtr, nullptr);
    EXPECT_EQ(t.size, 0);
    EXPECT_STREQ(shared, "shared");
}

TEST(HashTable, SingleListTableKeepsInsertionOrderAndNeverGrows) {
    hTab t{};
    h_initTab_(&t, 0);
    h_addEnt_(&t, "early", nullptr);  // placed by hash before the switch
    for (int i = 0; i < 40; i++)
        lh_addEnt_(&t, ("x" + std::to_string(i)).c_str(), nullptr);
    EXPECT_EQ(t.size, 1);
    EXPECT_EQ(t.numEnts, 41);
    EXPECT_NE(h_getEnt_(&t, "early"), nullptr);
    int isNew = -1;
    EXPECT_EQ(lh_addEnt_(&t, "x3", &isNew), h_getEnt_(&t, "x3"));
    EXPECT_EQ(isNew, 0);
    // One bucket walked newest first: reverse insertion order.
    hTabIter it;
    hEnt* e = h_firstEnt_(&t, &it);
    EXPECT_STREQ(e->keyname, "x39");
    h_freeTab_(&t, nullptr);
}

void* copyText(void* p) {
    return strdup(static_cast<char*>(p));
}

TEST(HashTable, DuplicationCopiesOrSharesData) {
    Table src;
    src.add("a")->hData = strdup("A");
    src.add("b")->hData = strdup("B");

    hTab* fresh = nullptr;
    h_dupTab_(&fresh, &src.tab, copyText);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->size, 17);
    EXPECT_EQ(fresh->numEnts, 2);
    void* a = h_getEnt_(fresh, "a")->hData;
    EXPECT_NE(a, h_getEnt_(&src.tab, "a")->hData);
    EXPECT_STREQ(static_cast<char*>(a), "A");
    h_freeTab_(fresh, nullptr);
    free(fresh);

    // Into an existing table: an existing key's old data is freed and replaced;
    // without a copy function the data is shared.
    Table dest;
    dest.add("a")->hData = strdup("old");
    dest.add("z");
    hTab* d = &dest.tab;
    h_dupTab_(&d, &src.tab, nullptr);
    EXPECT_EQ(dest.tab.numEnts, 3);
    EXPECT_EQ(h_getEnt_(&dest.tab, "a")->hData, h_getEnt_(&src.tab, "a")->hData);
    // Shared: clear dest's references before both tables free their data.
    h_freeRefTab_(&dest.tab);

    h_dupTab_(nullptr, &src.tab, nullptr);
    h_dupTab_(&d, nullptr, nullptr);
}

TEST(HashTable, BucketListPrimitivesIgnoreBadArguments) {
    hBucket head, a, b;
    initList_(&head);
    insList_(&a, &head);
    insList_(&b, &head);
    insList_(&head, &head);
    insList_(nullptr, &head);
    EXPECT_EQ(head.forw, &a);
    EXPECT_EQ(head.back, &b);
    remList_(&a);
    EXPECT_EQ(head.forw, &b);
    hBucket lone;
    initList_(&lone);
    remList_(&lone);  // back link is itself: ignored
    EXPECT_EQ(lone.forw, &lone);
    remList_(nullptr);
    initList_(nullptr);
}

}  // namespace
