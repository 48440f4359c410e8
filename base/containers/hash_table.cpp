// The general string-keyed hash table. The hash, the growth rule and the
// order of entries within a bucket decide walk order, which callers see.
#include "base/containers/hash_table.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/errors.h"

namespace {

const int primes[] = {
    17,        37,        79,        163,       331,        673,        1361,
    2729,      5471,      10949,     21911,     43853,      87719,      175447,
    350899,    701819,    1403641,   2807303,   5614657,    11229331,   22458671,
    44917381,  89834777,  179669557, 359339171, 718678369,  1437356741, 2147483647,
};

int primeNotBelow(long long request) {
    if (request < 1)
        request = 16;
    for (int p : primes)
        if (p >= request)
            return p;
    return primes[std::size(primes) - 1];
}

// Bucket index of a key: h = (h * 128 + c) mod 2^32 mod size per byte, with
// bytes 0x80-0xff counting as -128..-1. Every datagram's sender and most
// requests are looked up by a key of a dozen bytes or more, so the remainder
// per byte is taken by multiplication with the size's inverse, which gives
// the same remainder for every 32-bit value, instead of a division per byte.
unsigned hashKey(const char* key, int size) {
    uint32_t h = 0;
    const uint32_t n = static_cast<uint32_t>(size);
    const uint64_t inverse = UINT64_MAX / n + 1;
    for (const char* p = key; *p != '\0'; p++) {
        auto c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
        const uint32_t v = h * 128u + c;
        h = static_cast<uint32_t>((static_cast<unsigned __int128>(inverse * v) * n) >> 64);
    }
    return h;
}

hBucket* asLink(hEnt* ent) {
    return reinterpret_cast<hBucket*>(ent);
}

hEnt* asEnt(hBucket* link) {
    return reinterpret_cast<hEnt*>(link);
}

bool emptyBucket(const hBucket* head) {
    return head->forw == head;
}

// Newest entries sit at the tail, and lookups see them first.
hEnt* findInBucket(hBucket* head, const char* key) {
    for (hBucket* p = head->back; p != head; p = p->back)
        if (strcmp(asEnt(p)->keyname, key) == 0)
            return asEnt(p);
    return nullptr;
}

hBucket* allocBuckets(int n) {
    auto* heads = static_cast<hBucket*>(malloc(sizeof(hBucket) * static_cast<size_t>(n)));
    if (heads == nullptr)
        return nullptr;
    for (int i = 0; i < n; i++)
        initList_(&heads[i]);
    return heads;
}

// Moves every entry into a bigger bucket array: each old bucket in index order,
// newest entry first, each appended at the tail of its new bucket. When the new
// array cannot be had the table keeps its buckets (longer chains, nothing lost).
void growTable(hTab* tab) {
    int oldSize = tab->size;
    int newSize = primeNotBelow(2LL * oldSize);
    if (newSize == oldSize)
        return;
    hBucket* fresh = allocBuckets(newSize);
    if (fresh == nullptr)
        return;
    hBucket* old = tab->slotPtr;
    tab->slotPtr = fresh;
    tab->size = newSize;
    tab->numEnts = 0;
    for (int i = 0; i < oldSize; i++) {
        hBucket* head = &old[i];
        while (!emptyBucket(head)) {
            hBucket* e = head->back;
            remList_(e);
            insList_(e, &fresh[hashKey(asEnt(e)->keyname, newSize)]);
            tab->numEnts++;
        }
    }
    free(old);
}

// The key of an entry the table made sits right behind the entry, in the same
// block: a look-up then reads one block where it would read two. An entry
// linked in by hand may own a key of its own.
char* inlineKey(hEnt* ent) {
    return reinterpret_cast<char*>(ent + 1);
}

void freeEntry(hEnt* ent) {
    if (ent->keyname != inlineKey(ent))
        free(ent->keyname);
    free(ent);
}

void unlinkAndFree(hTab* tab, hEnt* ent) {
    remList_(asLink(ent));
    freeEntry(ent);
    tab->numEnts--;
}

hEnt* addEntry(hTab* tab, const char* key, int* isNew, bool mayGrow) {
    if (tab->slotPtr == nullptr) {
        // A freed table is usable again, as an initialised one would be.
        h_initTab_(tab, tab->size);
        if (tab->slotPtr == nullptr)
            return nullptr;
    }
    unsigned idx = hashKey(key, tab->size);
    hEnt* ent = findInBucket(&tab->slotPtr[idx], key);
    if (ent != nullptr) {
        if (isNew != nullptr)
            *isNew = 0;
        return ent;
    }
    if (mayGrow && static_cast<double>(tab->numEnts) >= 1.5 * static_cast<double>(tab->size)) {
        growTable(tab);
        idx = hashKey(key, tab->size);
    }
    const size_t keySize = strlen(key) + 1;
    ent = static_cast<hEnt*>(malloc(sizeof(hEnt) + keySize));
    if (ent == nullptr) {
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    ent->keyname = inlineKey(ent);
    memcpy(ent->keyname, key, keySize);
    ent->hData = nullptr;
    insList_(asLink(ent), &tab->slotPtr[idx]);
    tab->numEnts++;
    if (isNew != nullptr)
        *isNew = 1;
    return ent;
}

}  // namespace

void initList_(hBucket* head) {
    if (head == nullptr)
        return;
    head->forw = head;
    head->back = head;
}

void insList_(hBucket* entry, hBucket* head) {
    if (entry == nullptr || head == nullptr || entry == head)
        return;
    entry->back = head->back;
    entry->forw = head;
    head->back->forw = entry;
    head->back = entry;
}

void remList_(hBucket* entry) {
    if (entry == nullptr || entry->back == entry)
        return;
    entry->back->forw = entry->forw;
    entry->forw->back = entry->back;
}

void h_initTab_(hTab* tab, int requestedSize) {
    if (tab == nullptr)
        return;
    int size = primeNotBelow(requestedSize);
    tab->numEnts = 0;
    tab->size = size;
    tab->slotPtr = allocBuckets(size);
    if (tab->slotPtr == nullptr)
        kxerrno = KXE_NO_MEMORY;
}

hEnt* h_getEnt_(hTab* tab, const char* key) {
    if (tab == nullptr || key == nullptr || tab->numEnts == 0 || tab->slotPtr == nullptr)
        return nullptr;
    return findInBucket(&tab->slotPtr[hashKey(key, tab->size)], key);
}

hEnt* h_addEnt_(hTab* tab, const char* key, int* isNew) {
    if (tab == nullptr || key == nullptr)
        return nullptr;
    return addEntry(tab, key, isNew, true);
}

hEnt* lh_addEnt_(hTab* tab, const char* key, int* isNew) {
    if (tab == nullptr || key == nullptr)
        return nullptr;
    if (tab->slotPtr != nullptr && tab->size > 1) {
        // Gather entries already present into bucket 0, so shrinking the
        // count loses none of them.
        for (int i = 1; i < tab->size; i++) {
            hBucket* head = &tab->slotPtr[i];
            while (!emptyBucket(head)) {
                hBucket* e = head->back;
                remList_(e);
                insList_(e, &tab->slotPtr[0]);
            }
        }
        tab->size = 1;
    }
    return addEntry(tab, key, isNew, false);
}

void h_rmEnt_(hTab* tab, hEnt* ent) {
    if (tab == nullptr || ent == nullptr)
        return;
    unlinkAndFree(tab, ent);
}

void h_delRef_(hTab* tab, hEnt* ent) {
    h_rmEnt_(tab, ent);
}

void h_delEnt_(hTab* tab, hEnt* ent) {
    if (tab == nullptr || ent == nullptr)
        return;
    free(ent->hData);
    unlinkAndFree(tab, ent);
}

hEnt* h_firstEnt_(hTab* tab, hTabIter* iter) {
    if (tab == nullptr || iter == nullptr || tab->slotPtr == nullptr || tab->numEnts == 0)
        return nullptr;
    iter->tab = tab;
    iter->nextIndex = 0;
    iter->next = nullptr;
    iter->bucket = nullptr;
    return h_nextEnt_(iter);
}

hEnt* h_nextEnt_(hTabIter* iter) {
    if (iter == nullptr || iter->tab == nullptr || iter->tab->slotPtr == nullptr)
        return nullptr;
    hTab* tab = iter->tab;
    while (iter->next == nullptr || iter->next == iter->bucket) {
        if (iter->nextIndex >= tab->size)
            return nullptr;
        hBucket* head = &tab->slotPtr[iter->nextIndex++];
        if (!emptyBucket(head)) {
            iter->bucket = head;
            iter->next = head->back;
        }
    }
    hBucket* ent = iter->next;
    iter->next = ent->back;
    return asEnt(ent);
}

int h_TabEmpty_(hTab* tab) {
    return tab == nullptr || tab->numEnts == 0 ? 1 : 0;
}

namespace {

void freeEntries(hTab* tab, bool freeData, void (*freeFunc)(void*)) {
    for (int i = 0; i < tab->size; i++) {
        hBucket* head = &tab->slotPtr[i];
        while (!emptyBucket(head)) {
            hEnt* ent = asEnt(head->back);
            remList_(head->back);
            if (freeData && ent->hData != nullptr) {
                if (freeFunc != nullptr)
                    freeFunc(ent->hData);
                else
                    free(ent->hData);
            }
            freeEntry(ent);
        }
    }
    free(tab->slotPtr);
    tab->slotPtr = nullptr;
    tab->numEnts = 0;
}

}  // namespace

void h_freeTab_(hTab* tab, void (*freeFunc)(void*)) {
    if (tab == nullptr || tab->slotPtr == nullptr)
        return;
    freeEntries(tab, true, freeFunc);
}

void h_delTab_(hTab* tab) {
    h_freeTab_(tab, nullptr);
}

hTab* h_freeRefTab_(hTab* tab) {
    if (tab == nullptr || tab->slotPtr == nullptr)
        return tab;
    freeEntries(tab, false, nullptr);
    tab->size = 0;
    return tab;
}

void h_dupTab_(hTab** dest, hTab* src, void* (*copyFunc)(void*)) {
    if (dest == nullptr || src == nullptr || *dest == src)
        return;
    if (*dest == nullptr) {
        auto* fresh = static_cast<hTab*>(calloc(1, sizeof(hTab)));
        if (fresh == nullptr) {
            kxerrno = KXE_NO_MEMORY;
            return;
        }
        h_initTab_(fresh, 0);
        *dest = fresh;
    }
    hTabIter iter;
    for (hEnt* s = h_firstEnt_(src, &iter); s != nullptr; s = h_nextEnt_(&iter)) {
        int isNew = 0;
        hEnt* d = h_addEnt_(*dest, s->keyname, &isNew);
        if (d == nullptr)
            continue;
        if (!isNew && d->hData != nullptr) {
            free(d->hData);
            d->hData = nullptr;
        }
        d->hData = copyFunc != nullptr ? copyFunc(s->hData) : s->hData;
    }
}
