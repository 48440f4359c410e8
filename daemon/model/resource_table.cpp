// The resource table: building it from the built-in resources, growing it,
// and name look-ups.
#include "daemon/model/resource_table.h"

#include <cstdlib>
#include <cstring>

#include "base/containers/bitset.h"
#include "base/log.h"
#include "base/str_util.h"
#include "daemon/runtime/fatal_exit.h"

// Holds the daemon's resource table, host types and host models in allInfo and mirrors part of
// them in shortInfo. initResTable has to run first, because doubleResTable refuses a table without
// room; a new row is then filled in place at allInfo.nRes and joined by countNewResourceRow.
// orderResourceRows regroups the rows and ends by rebuilding the short names, whose positions
// number the bits of the two bit arrays. The short record owns its resource names, but its host
// type and model names point into allInfo.
kxInfo allInfo;
shortKxInfo shortInfo;
int sizeOfResTable = 0;

namespace {

// Must be at least the number of built-in resources, since initResTable copies them in without
// checking the room.
const int kFirstRoom = 300;
// The name of the first fixed type and model slot.
const char kUnknown[] = "UNKNOWN_AUTO_DETECT";

// Grows a bit array of shortInfo from `from` to `to` words, the new words
// clear; false when memory ran out.
bool growShortBits(int** words, int from, int to) {
    // Without an old array there are no words to keep, so the clearing below has to start at word
    // 0.
    if (*words == nullptr)
        from = 0;
    auto* grown = static_cast<int*>(myrealloc(*words, (size_t)to * sizeof(int)));
    if (grown == nullptr)
        return false;
    // Growing from 1 to 2 words clears word 1 alone; a stray bit there would mark a name that
    // joins later.
    if (to > from)
        memset(grown + from, 0, (size_t)(to - from) * sizeof(int));
    *words = grown;
    return true;
}

// All three conditions must hold. A numeric row that lacks either flag falls into the second group
// of orderResourceRows instead.
bool isLoadIndex(const resItem& r) {
    return r.valueType == dok::VT_NUMERIC && (r.flags & RSRC_DYNAMIC) && (r.flags & RSRC_GLOBAL);
}

}  // namespace

// Frees the old rows first, so it can be called again to start over; pointers to earlier rows are
// then stale. The short record is left as it was.
void initResTable(void) {
    using dok::builtInRes;
    const int nBuiltIn = dok::kBuiltInResCount;
    free(allInfo.resItems);
    allInfo.resItems = static_cast<resItem*>(calloc(kFirstRoom, sizeof(resItem)));
    if (allInfo.resItems == nullptr) {
        // The code below uses the new table without another check, so it depends on dok_Exit not
        // returning.
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", "initResTable()", "malloc");
        dok_Exit("initResTable()");
    }
    sizeOfResTable = kFirstRoom;
    allInfo.numIndx = 0;
    allInfo.numUsrIndx = 0;
    for (int i = 0; i < nBuiltIn; i++) {
        dok::fillResItem(&allInfo.resItems[i], builtInRes[i]);
        if ((builtInRes[i].flags & RSRC_DYNAMIC) && builtInRes[i].valueType == dok::VT_NUMERIC)
            allInfo.numIndx++;
    }
    allInfo.nRes = nBuiltIn;
}

// Compares row by row up to nRes, so a row that was filled but not yet counted is not found.
int resNameDefined(const char* name) {
    if (name == nullptr)
        return -1;
    for (int i = 0; i < allInfo.nRes; i++) {
        if (strcmp(allInfo.resItems[i].name, name) == 0)
            return i;
    }
    return -1;
}

// Takes the table from 300 to 600 rows, for example, and clears rows 300 to 599. The block may
// move, so row pointers taken before the call must be fetched again; row numbers stay valid.
int doubleResTable(const char*, int) {
    // Doubling a room of 0 would still give 0, so initResTable must have made the table before.
    if (sizeOfResTable < 1)
        return -1;
    size_t rows = (size_t)sizeOfResTable * 2;
    size_t bytes = rows * sizeof(resItem);
    auto* grown = static_cast<resItem*>(myrealloc(allInfo.resItems, bytes));
    if (grown == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed.", "doubleResTable()", "realloc", (int)bytes);
        return -1;
    }
    memset(grown + sizeOfResTable, 0, (rows - (size_t)sizeOfResTable) * sizeof(resItem));
    // The table and its room change after the allocation has succeeded, so a failure leaves both
    // as they were.
    allInfo.resItems = grown;
    sizeOfResTable = (int)rows;
    return 0;
}

// Sets just these fields; whatever else the row holds stays.
void initResItem(resItem* row) {
    if (row == nullptr)
        return;
    row->name[0] = '\0';
    row->description[0] = '\0';
    row->valueType = -1;
    row->orderType = dok::ORDER_NONE;
    row->flags = RSRC_GLOBAL;
    row->interval = 0;
}

namespace dok {

void freeShortResNames(void) {
    if (shortInfo.resName != nullptr) {
        // The names are separate heap copies, so they go before the list that points to them.
        for (int i = 0; i < shortInfo.nRes; i++)
            free(shortInfo.resName[i]);
    }
    free(shortInfo.resName);
    free(shortInfo.stringResBitMaps);
    free(shortInfo.numericResBitMaps);
    shortInfo.resName = nullptr;
    shortInfo.stringResBitMaps = nullptr;
    shortInfo.numericResBitMaps = nullptr;
    shortInfo.nRes = 0;
}

// The new name takes position n, and the same number is its bit in both arrays. nRes rises as the
// last step, so a failure on the way leaves the visible names unchanged.
bool appendShortNumericName(const char* name) {
    const int n = shortInfo.nRes;
    // Both word counts follow n / 32 + 1, as in buildShortResNames. With n = 31 that is 1 word now
    // and 2 after the append, so the arrays grow when the 32nd name joins; with n = 30 both are 1.
    const int words = n / 32 + 1;
    const int grownWords = (n + 1) / 32 + 1;
    // One more name and the terminating null the list keeps.
    auto* names = static_cast<char**>(myrealloc(shortInfo.resName, ((size_t)n + 2) * sizeof(char*)));
    if (names == nullptr)
        return false;
    shortInfo.resName = names;
    names[n] = nullptr;
    names[n + 1] = nullptr;
    char* copy = putstr_(name);
    // A missing array also counts as no room, so that growShortBits creates it even when the word
    // count stays the same.
    bool room = grownWords == words && shortInfo.stringResBitMaps != nullptr && shortInfo.numericResBitMaps != nullptr;
    if (copy == nullptr || (!room && (!growShortBits(&shortInfo.stringResBitMaps, words, grownWords) ||
                                      !growShortBits(&shortInfo.numericResBitMaps, words, grownWords)))) {
        free(copy);
        return false;
    }
    names[n] = copy;
    setWordBit(shortInfo.numericResBitMaps, n);
    shortInfo.nRes = n + 1;
    return true;
}

// Starts by dropping all short names, including those added by appendShortNumericName, since
// numeric rows are not taken up again here.
bool buildShortResNames(void) {
    freeShortResNames();
    const int n = allInfo.nRes;
    // Sized for all table rows although some are skipped below, so no growth is needed in the
    // loop.
    size_t words = (size_t)n / 32 + 1;
    shortInfo.resName = static_cast<char**>(calloc((size_t)n + 1, sizeof(char*)));
    shortInfo.stringResBitMaps = static_cast<int*>(calloc(words, sizeof(int)));
    shortInfo.numericResBitMaps = static_cast<int*>(calloc(words, sizeof(int)));
    if (shortInfo.resName == nullptr || shortInfo.stringResBitMaps == nullptr || shortInfo.numericResBitMaps == nullptr)
        return false;
    for (int i = 0; i < n; i++) {
        const resItem& r = allInfo.resItems[i];
        if ((r.flags & RSRC_BUILTIN) || (r.valueType != VT_BOOLEAN && r.valueType != VT_STRING))
            continue;
        // The position counts the names taken so far, not the table row: if rows 0 to 22 are
        // skipped, row 23 gets position 0.
        int pos = shortInfo.nRes;
        if ((shortInfo.resName[pos] = putstr_(r.name)) == nullptr)
            return false;
        shortInfo.nRes++;
        // A Boolean name gets no bit in either array, which is what tells it from a String or
        // numeric one.
        if (r.valueType == VT_STRING)
            shortInfo.stringResBitMaps[pos / 32] |= 1 << (pos % 32);
    }
    return true;
}

void freeResTable(void) {
    free(allInfo.resItems);
    freeShortResNames();
    // Clearing both records together also drops the short record's pointers to host type and model
    // names inside allInfo.
    memset(&allInfo, 0, sizeof allInfo);
    memset(&shortInfo, 0, sizeof shortInfo);
    sizeOfResTable = 0;
}

// The caller makes sure of the room, with doubleResTable if needed, before it fills the row.
void countNewResourceRow(void) {
    allInfo.nRes++;
}

// With 5 rows and row 1, rows 2 to 4 move up to 1 to 3 and the old row 1 becomes row 4. Row
// numbers held from before are then off for the moved rows.
void moveResourceRowToEnd(int row) {
    // Copied out first, because the move overwrites this row.
    const resItem item = allInfo.resItems[row];
    memmove(&allInfo.resItems[row], &allInfo.resItems[row + 1], (size_t)(allInfo.nRes - row - 1) * sizeof(resItem));
    allInfo.resItems[allInfo.nRes - 1] = item;
}

void setResourceFlags(int row, int bits) {
    allInfo.resItems[row].flags |= bits;
}

void clearResourceFlags(int row, int bits) {
    allInfo.resItems[row].flags &= ~bits;
}

// Sets the counts alone; the rows must already be in the table.
void takeResourceCounts(int nRes, int numIndx, int numUsrIndx) {
    allInfo.nRes = nRes;
    allInfo.numIndx = numIndx;
    allInfo.numUsrIndx = numUsrIndx;
}

void countUserLoadIndex(void) {
    allInfo.numUsrIndx++;
    allInfo.numIndx++;
}

void uncountUserLoadIndex(void) {
    allInfo.numIndx--;
    allInfo.numUsrIndx--;
}

void countHostOfModel(int modelNo) {
    if (modelNo >= 0 && modelNo < KX_MAXMODELS)
        allInfo.modelCounts[modelNo]++;
}

// Resets counts, not names. The zero counts make prepareTypeSlots and prepareModelSlots start
// again at 2.
void forgetHostTypesAndModels(void) {
    allInfo.nTypes = 0;
    allInfo.nModels = 0;
    shortInfo.nTypes = 0;
    shortInfo.nModels = 0;
}

// Call prepareTypeSlots before the first row, otherwise the name lands in slot 0, which belongs to
// a fixed type.
void addHostTypeRow(const char* name) {
    int slot = allInfo.nTypes++;
    mystrncpy(allInfo.hostTypes[slot], name, sizeof allInfo.hostTypes[slot]);
    // Stores a pointer to the name in allInfo, not a copy.
    shortInfo.hostTypes[shortInfo.nTypes++] = allInfo.hostTypes[slot];
}

void addHostModelRow(const char* name, const char* arch, float cpuFactor) {
    int slot = allInfo.nModels++;
    mystrncpy(allInfo.hostModels[slot], name, sizeof allInfo.hostModels[slot]);
    mystrncpy(allInfo.hostArchs[slot], arch, sizeof allInfo.hostArchs[slot]);
    allInfo.cpuFactor[slot] = cpuFactor;
    // The short record gets the name here; copyModelsToShortInfo carries the factors over.
    shortInfo.hostModels[shortInfo.nModels++] = allInfo.hostModels[slot];
}

// Call it after prepareModelSlots, which writes slot 1 back to its fixed architecture and factor
// 1.0.
void setDefaultModelRow(const char* arch, float cpuFactor) {
    mystrncpy(allInfo.hostArchs[1], arch, sizeof allInfo.hostArchs[1]);
    allInfo.cpuFactor[1] = cpuFactor;
}

void prepareTypeSlots(void) {
    if (allInfo.nTypes < 1)
        allInfo.nTypes = 2;
    if (shortInfo.nTypes < 1)
        shortInfo.nTypes = 2;
    mystrncpy(allInfo.hostTypes[0], kUnknown, sizeof allInfo.hostTypes[0]);
    mystrncpy(allInfo.hostTypes[1], dok::kDefaultSlotName, sizeof allInfo.hostTypes[1]);
    shortInfo.hostTypes[0] = allInfo.hostTypes[0];
    shortInfo.hostTypes[1] = allInfo.hostTypes[1];
}

void prepareModelSlots(void) {
    // Host counts are cleared when the model table starts anew; a later call keeps them and the
    // added rows, and rewrites slots 0 and 1.
    if (allInfo.nModels < 1) {
        memset(allInfo.modelCounts, 0, sizeof allInfo.modelCounts);
        allInfo.nModels = 2;
    }
    if (shortInfo.nModels < 1)
        shortInfo.nModels = 2;
    const char* fixed[2] = {kUnknown, kDefaultSlotName};
    for (int i = 0; i < 2; i++) {
        mystrncpy(allInfo.hostModels[i], fixed[i], sizeof allInfo.hostModels[i]);
        mystrncpy(allInfo.hostArchs[i], fixed[i], sizeof allInfo.hostArchs[i]);
        allInfo.cpuFactor[i] = 1.0f;
        shortInfo.hostModels[i] = allInfo.hostModels[i];
    }
}

void resetModelFactors(void) {
    for (int i = 0; i < KX_MAXMODELS; i++) {
        allInfo.cpuFactor[i] = 1.0f;
        allInfo.modelCounts[i] = 0;
    }
}

void copyModelsToShortInfo(void) {
    shortInfo.nModels = allInfo.nModels;
    for (int i = 0; i < allInfo.nModels && i < KX_MAXMODELS; i++) {
        shortInfo.hostModels[i] = allInfo.hostModels[i];
        shortInfo.cpuFactor[i] = allInfo.cpuFactor[i];
    }
}

// Copies the rows group by group into a new table, keeping their relative order within a group.
// Row numbers and row pointers from before the call no longer hold.
bool orderResourceRows(void) {
    int n = allInfo.nRes;
    allInfo.numIndx = 0;
    // Room for at least sizeOfResTable rows, so that value stays true for the new table without
    // being changed.
    auto* ordered = static_cast<resItem*>(calloc((size_t)(sizeOfResTable > n ? sizeOfResTable : n) + 1,
                                                 sizeof(resItem)));
    if (ordered == nullptr)
        return false;
    int next = 0;
    auto pass = [&](auto belongs) {
        for (int i = 0; i < n; i++) {
            if (belongs(allInfo.resItems[i]))
                ordered[next++] = allInfo.resItems[i];
        }
    };
    // The four conditions exclude each other, so no row is copied twice.
    pass([](const resItem& r) { return isLoadIndex(r); });
    pass([](const resItem& r) { return r.valueType == VT_NUMERIC && !isLoadIndex(r); });
    pass([](const resItem& r) { return r.valueType == VT_BOOLEAN; });
    pass([](const resItem& r) { return r.valueType == VT_STRING; });
    free(allInfo.resItems);
    allInfo.resItems = ordered;
    // Rows of no known type have no place in the ordered table.
    allInfo.nRes = next;
    for (int i = 0; i < next; i++) {
        if (isLoadIndex(ordered[i]))
            allInfo.numIndx++;
    }
    // The short names follow row order, so they have to be rebuilt after the rows have moved.
    return buildShortResNames();
}

}  // namespace dok
