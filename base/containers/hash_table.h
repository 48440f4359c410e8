// The general string-keyed hash table hTab: chained buckets of circular
// doubly linked lists, prime bucket counts that grow when the table gets dense.
#pragma once

// A bucket list head, and the link primitives of every bucket list. An empty
// head points to itself both ways.
struct hBucket {
    hBucket* forw;
    hBucket* back;
};

// One entry. It begins with its bucket links, so it can be linked like a head.
// The entry owns its key copy; the data pointer belongs to the caller (some
// callers store an integer in it).
struct hEnt {
    hBucket* forw;
    hBucket* back;
    void* hData;    // null for a new entry
    char* keyname;  // copy of the key (behind the entry in its block), freed with the entry
};

// The table. A table whose slotPtr is null is freed or was never initialised.
// The table owns its bucket array and entries, never the data.
struct hTab {
    hBucket* slotPtr;  // size bucket heads
    int numEnts;       // number of entries
    int size;          // number of buckets, one of the primes below
};

// Caller storage for one walk (h_firstEnt_ / h_nextEnt_).
struct hTabIter {
    hTab* tab;
    int nextIndex;     // next bucket index to look at
    hBucket* next;     // entry to return next, or the head of its bucket
    hBucket* bucket;   // head of the bucket being walked
};

// Bucket-list primitives.
// Makes the head empty; null is ignored.
void initList_(hBucket* head);
// Links entry at the tail of head's list (just before head); ignored when
// either is null or they are the same.
void insList_(hBucket* entry, hBucket* head);
// Unlinks entry (its own links are left as they were); ignored for null or an
// entry whose back link is itself.
void remList_(hBucket* entry);

// Prepares an empty table with the first prime bucket count not below the
// request (a request below 1 counts as 16, giving 17). Any earlier contents are
// forgotten, not freed. On exhausted memory slotPtr stays null and kxerrno is
// KXE_NO_MEMORY.
void h_initTab_(hTab* tab, int requestedSize);

// The entry whose key equals key (case counts), or null.
hEnt* h_getEnt_(hTab* tab, const char* key);

// The entry of key, added with null data when absent (the table may grow
// first). *isNew (when isNew is not null) is 1 for a new entry, 0 for an
// existing one. Null when memory runs out (kxerrno KXE_NO_MEMORY). The entry
// stays owned by the table; the caller sets hData.
hEnt* h_addEnt_(hTab* tab, const char* key, int* isNew);

// h_addEnt_ for a table kept as one list in insertion order: the bucket count
// is first forced to 1 (entries already present are kept) and never grows.
hEnt* lh_addEnt_(hTab* tab, const char* key, int* isNew);

// Unlinks the entry and frees it and its key, not its data. Null is ignored.
// The entry must belong to tab.
void h_rmEnt_(hTab* tab, hEnt* ent);
// The same as h_rmEnt_.
void h_delRef_(hTab* tab, hEnt* ent);
// Unlinks the entry and frees its key, its data (with free(), when not null)
// and the entry. Null is ignored.
void h_delEnt_(hTab* tab, hEnt* ent);

// Starts a walk: buckets in index order, each bucket from its newest entry to
// its oldest. Null when the table is empty or has no buckets. The entry just
// returned may be removed before the next call; adding entries during a walk
// is not allowed (the table may grow).
hEnt* h_firstEnt_(hTab* tab, hTabIter* iter);
// The next entry of the walk, null at the end.
hEnt* h_nextEnt_(hTabIter* iter);

// 1 when the table has no entries, else 0.
int h_TabEmpty_(hTab* tab);

// Frees every entry, its key and its non-null data (through freeFunc when
// given, else free()), then the bucket array; numEnts 0, slotPtr null, size
// kept. A null table or bucket array is ignored. The hTab record itself is the
// caller's.
void h_freeTab_(hTab* tab, void (*freeFunc)(void*));
// h_freeTab_ with free() for the data.
void h_delTab_(hTab* tab);
// Frees every entry and its key but never the data (references owned
// elsewhere), then the bucket array; numEnts 0, size 0. Returns tab.
hTab* h_freeRefTab_(hTab* tab);

// Copies every entry of src, in walk order, into *dest (a new heap table of 17
// buckets when *dest is null; the caller then frees it with h_freeTab_ and
// free()). Data that a copied key already held in *dest is freed with free().
// The copy's data is copyFunc(source data), or the same pointer when copyFunc is
// null (then the two tables share the data and only one may free it). Nothing
// happens for a null src or dest, or when *dest is src.
void h_dupTab_(hTab** dest, hTab* src, void* (*copyFunc)(void*));
