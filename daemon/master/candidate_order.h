// The ordering of a decision query's candidates: a cascade of stable sorts,
// one per order key of the requirement from the last key to the first, each
// but the last cutting the tail that lies too far from the best host; hosts
// in a good state before the others, hosts named in the request favoured, and
// the requesting host taking the last chosen place when it is nearly as good.
//
// Main thread (or the forked child of one TCP client), one request at a time:
// the sort context and the preferred marks (hostNode.placeMark) are module
// state that the next ordering overwrites.
#pragma once

#include "resreq/res_val.h"

struct hostNode;

// Pass flags of sortAndCut.
enum {
    ORDER_PASS_CUT = 0x1,         // cut the tail after sorting
    ORDER_PASS_FINAL = 0x2,       // sort without cutting
    ORDER_PASS_FIXED = 0x4,       // no preference penalty; direction from ORDER_PASS_DESCENDING
    ORDER_PASS_DESCENDING = 0x8,  // with ORDER_PASS_FIXED: largest first
};

// Orders positions 0 .. count-1 of candidates by the requirement's order keys
// and narrows them toward want hosts; placeMode 1 for placement (whose slot
// estimates in hostNode.capacity may undo a cut), 0 for the load query;
// relaxed is the request's DEC_DAEMONS_IGNORED, options its option word. The
// number of leading candidates kept. When the requester (fromHostPtr) is not
// among them and is, on every key, no worse than the last of them by more
// than the margin, it takes that last place.
int orderCandidates(resVal* val, int want, int numPrefs, char** preferredHosts, int count, int placeMode,
                    int relaxed, int options);

// Marks (hostNode.placeMark 1) each of the first count candidates that one of
// the request's names 0 .. numPrefs-1 names (by short name, then
// hostMatchesName), clearing the mark of the others. How many are marked.
int findNPref(int count, int numPrefs, char** preferredHosts);

// One pass on the order key key (row + 1; negative: reversed): sorts the
// first count candidates stably and, with ORDER_PASS_CUT and without
// ORDER_PASS_FINAL, cuts the list before the first of its last
// ceil((count - want) / d) hosts (d 5 for r15s, r1m, r15m and ls, else 8)
// whose value lies tol or more from the first host's. The new count.
int sortAndCut(int key, int count, int nPref, int want, char pass, int relaxed, float tol, int options);

// The comparator of the current pass: negative when a goes first. The status
// decides first (unless DEC_DESKTOP on a desktop cluster), then the value.
int compareCandidates(hostNode* a, hostNode* b);

// By status word 0: -1 a first, 1 b first, 0 when the values decide. Every
// rule that puts b first is tried before those that put a first. The
// requester's busy bit of the idle-time index is cleared in its node first.
int compareStatus(hostNode* a, hostNode* b, int relaxed);

// By value on row idx (with the preference penalties unless pass has
// ORDER_PASS_FIXED or idx is no load index): 1 when a goes second, else -1;
// equal values keep a first.
int compareValue(hostNode* a, hostNode* b, int idx, int ascending, int pass, int relaxed, float unit, int options);

// The penalties of a and b on load index idx: 0 for a preferred host, else
// its load value times unit, negated for an index that is not increasing.
void preferencePenalty(hostNode* a, hostNode* b, int idx, float* penA, float* penB, float unit);

// A host's value on row idx: the run queues raw, normalised
// (DEC_NORMALISED_RQ) or effective (DEC_EFFECTIVE_RQ: value x CPU factor - 1,
// at least 0); another load index its load value; any other row
// staticIndexValue. A load index beyond the host's own count reads 2^31.
float indexValue(hostNode* host, int idx, int options);

// A host's value on a row after the load indices: ncpus, ndisks, maxmem,
// maxswp, maxtmp, cpuf, rexpri, nprocs, ncores, nthreads from its static
// record; any other row the value of the host's instance of that resource
// (atof), -2147483648.0 when it has none.
float staticIndexValue(hostNode* host, int idx);

// The sum of the slots (hostNode.capacity) of the first count candidates,
// empty positions skipped.
int countSlots(int count);

namespace dok {

// The sort context of one pass.
struct CompareState {
    int idx = 0;          // resource row of the key
    int ascending = 1;    // 1: smaller values first
    int pass = 0;         // ORDER_PASS_* flags
    int relaxed = 0;      // DEC_DAEMONS_IGNORED
    float unit = 0.0f;    // preference penalty per unit of load
    int options = 0;      // the request's options
};

// Stores the context compareCandidates reads.
void setCompareState(const CompareState& state);

// Sorts the first count candidates with the comparator's status rules
// first, then by scores[i] (the score of the candidate at position i before
// the sort), largest first, without penalties or cut; stable. A failed
// allocation is logged and leaves the order as it was.
void sortByScore(int count, const float* scores, int relaxed, int options);

}  // namespace dok
