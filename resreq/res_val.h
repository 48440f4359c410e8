// The parsed resource requirement (resVal) and its life cycle: clearing,
// defaults, freeing, the rusage reset and the iterator over the records a
// requirement container holds.
//
// Ownership: every pointer of a resVal marked owned is released by
// freeResVal, which nulls it, so freeing twice is harmless. A record goes
// initResVal -> parseResReq -> use -> freeResVal; another initResVal is
// needed before it is used again.
#pragma once

#include "comm/wire/query_msg.h"

struct link_t;

// One ptile entry: a host type, a host model, or the digits of the default.
struct ptileEntry {
    char* name;   // owned
    int value;    // processors per host
};

// A multi-phase memory reservation.
struct rusagePhase {
    int resIndex;     // resource row; 0 while no phase list is held
    int count;
    float* values;    // count amounts
    int* durations;   // count seconds, MAXINT = none
    float* decays;    // count decays, 2^31 = none
};

// One entry of the compute-unit section.
struct cuResReq {
    char* typeStr;      // owned; null when no type was given
    int type;           // 1 in the entry of an empty cu section
    int pref;           // 0 config, 1 maxavail, 2 minavail
    int maxcus;         // 0 when not given
    int options;        // 0x1 balance, 0x2 excl, 0x4 no type given
    int usablecuslots;  // 0 when not given
};

// The affinity section.
struct affinityResReq {
    int subtaskPu;
    int amount;
    int same;
    int exclusivePu;
    int exclusiveScope;
    int numSubtask;
    int cpubind;
    int membind;
    int distribution;
    int packPu;
    int packAmount;
};

// Missing values: 2^31 in float fields, MAXINT in int fields.
struct resVal {
    char* selectStr;          // owned: translated selection
    int numOrder;
    int order[11];            // row + 1, or -(row + 1) reversed
    int orderBang;
    int orderBangDynamic;
    int rusageIndexMask;      // built-in indices (rows < 32) with a reservation
    float* values;            // owned, one per resource
    int numIndices;
    int* indices;             // owned, one per load index
    int* rusageBitmap;        // owned, numRes / 32 + 1 words
    int duration;
    float decay;
    float threshold;
    int numHosts;
    int maxNumHosts;
    int numClusters;
    int maxNumClusters;
    int pTile;
    int options;
    int selectStrSize;
    char** xorExprs;          // owned, null-terminated
    int numSame;
    char** same;              // owned
    int numRusageItems;
    int* itemDuration;        // owned, per item
    float* itemDecay;         // owned, per item
    float* itemThreshold;     // owned, per item
    char* itemOfRes;          // owned, one byte per resource
    int numPtileEntries;
    ptileEntry* ptileEntries; // owned, sorted by name
    link_t* siblings;         // owned list of heap resVal ("||" rusage blocks)
    int orderGiven;
    int minslots;
    int maxslots;
    int numCu;
    cuResReq* cu;             // owned
    int numPhases;
    rusagePhase* phase;       // owned
    int numRes;
    affinityResReq* affinity; // owned
};

// Option bits of resVal.options.
enum {
    RV_SELECT = 0x1,
    RV_ORDER = 0x2,
    RV_RUSAGE = 0x4,
    RV_FILTER = 0x8,
    RV_SPAN = 0x40,
    RV_XOR = 0x80,
    RV_SAME = 0x100,
    RV_PTILE_TYPE = 0x200,
    RV_PTILE_MODEL = 0x400,
    RV_PTILE_BANG = 0x800,
    RV_CU = 0x8000,
    RV_MULTIPHASE = 0x10000,
};

// Flag bits of parseResReq.
enum {
    PR_SELECT = 0x1,
    PR_ORDER = 0x2,
    PR_RUSAGE = 0x4,
    PR_FILTER = 0x8,
    PR_LOCAL_TYPE = 0x10,
    PR_NO_DEFAULT_RUSAGE = 0x20,
    PR_SPAN = 0x40,
    PR_XOR = 0x80,
    PR_SAME = 0x100,
    PR_STRICT = 0x2000,
    PR_COMPOUND = 0x4000,
    PR_CU = 0x8000,
    PR_MULTIPHASE = 0x10000,
    PR_AFFINITY = 0x20000,
};

// An order text parsed into every default (null: none; nothing sets it).
extern char* default_resreq_order;

// Clears a record before its first use (null is ignored): every field zero,
// siblings a new empty list.
void initResVal(resVal* val);
// Installs the defaults; 0, or -5 (kxerrno KXE_NO_MEMORY, message "Memory
// allocation fail") with the record kept for freeResVal.
int setResValDefaults(resVal* val, const kxInfo* info, int flags);
// Releases what the record owns (null is ignored) and nulls each pointer.
void freeResVal(resVal* val);
// Puts the rusage part of a filled record back to its defaults; nothing for
// a null record or table.
void clearRusageReq(resVal* val, const kxInfo* info, int flags);
// True when the text is not null and holds "(".
int checkMultiPhaseResReq(const char* text);


// Takes every resVal off the list, releases it with freeResVal and frees it,
// then frees the list head; null is ignored.
void freeResSibling(link_t* list);

// Visits the resVal records of a requirement container (kxResVal): a simple
// one's record and then its siblings, or a tree's resource-term records in
// pre-order. Null for a null container or no memory; the next record is null
// at the end; freeing clears the caller's pointer.
struct kxResVal;
struct resValIterator;
resValIterator* newResValIterator(kxResVal* container);
resVal* nextIteratedResVal(resValIterator* iterator);
void freeResValIterator(resValIterator** iterator);
