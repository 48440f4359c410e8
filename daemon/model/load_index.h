// The load-index table li: one row per load index, the eleven built-in indices
// first and the user-defined ones after them, with the tuning values the load
// exchange and placement read; and extraload, the transferred jobs' extra load.
#pragma once

#include <cstddef>

#include "conf/builtin_res.h"

// One load index. Row number = load-index number everywhere in the daemon.
struct liStruct {
    char* name;              // built-in rows: constant upper-case names; user rows: heap copies
    char increasing;         // 1: larger values mean more load
    float replaceMargin[2];  // [0] against an ordinary candidate, [1] a preferred one
    float jobLoad[2];        // [0] load per transferred job, [1] bound of a usage adjustment
    float lastSent;          // value in the last load vector sent
    float sendThreshold;     // a larger change forces a load vector out
    float orderTolerance;    // cut-off distance from the best host when sorting
    float busyThreshold;     // the local host's threshold, copied from its node
    float value;             // latest local value
};

// The table and its capacity in rows (16 when first created). The count of
// rows in use is allInfo.numIndx.
extern liStruct* li;
extern int li_len;
// One float per load index (allInfo.numIndx), made by initMiscLiStruct.
extern float* extraload;

// Creates the table when it does not exist (16 zeroed rows) and writes the
// names, directions and tuning values of the eleven built-in rows; busy
// thresholds, values and user rows are kept. Logs and returns without a table
// when the first allocation fails.
void initLiStruct(void);

// Once the configuration is complete: extraload gets allInfo.numIndx zeros, li
// is cut or grown to exactly allInfo.numIndx rows (li_len with it), and user
// rows get their tuning values. A failed resize is logged and changes nothing.
void initMiscLiStruct(void);

namespace dok {

// The built-in load indices, in index order.
enum LoadIndexNo { R15S = 0, R1M, R15M, UT, PG, IO, LS, IT, TMP, SWP, MEM };

// Stores a new user load index at row 11 + allInfo.numUsrIndx with a heap copy
// of the name and the direction, doubling li first when the row would reach its
// last slot; numUsrIndx and numIndx grow by one. 0; -1 when memory ran out,
// with *failedBytes (when given) the size of the allocation that failed: the
// grown table, or 40 for the name. Nothing changes on failure.
int addUserLoadIndex(const char* name, bool increasing, size_t* failedBytes);

// Frees the table (user names included) and extraload, as in a new process.
void freeLoadIndexTable(void);

// A host outside the master list takes the master's indices: li cut or grown
// to exactly allInfo.numIndx rows, rows beyond that losing their names, and
// each user row named and directed by the resource row of its number. Nothing
// to do without user indices. False when memory ran out (logged under fname).
bool takeUserIndicesFromTable(const char* fname);

// The changes other modules make to a row in use.
// Its direction, redefined by the configuration.
void setIndexDirection(int row, bool increasing);
// The local host's latest value and its busy threshold.
void setLocalIndexValue(int row, float value);
void setLocalBusyThreshold(int row, float threshold);
// The change that forces a load vector out.
void setSendThreshold(int row, float threshold);
// The value a load vector just carried: later changes are judged against it.
void noteIndexSent(int row, float value);

}  // namespace dok
