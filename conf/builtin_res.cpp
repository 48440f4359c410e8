// The built-in resource rows, the built-in external resources with their
// enabled flags, and the small readers of resource definitions.
#include "conf/builtin_res.h"

#include <cctype>
#include <charconv>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "base/str_util.h"

namespace {

using dok::BuiltInRes;
using dok::ORDER_DECREASING;
using dok::ORDER_INCREASING;
using dok::ORDER_NONE;
using dok::VT_BOOLEAN;
using dok::VT_NUMERIC;
using dok::VT_STRING;

// Flags of the built-in rows: load indices (with RELEASE for the run queues)
// and static host attributes.
const int kRunQueue = RSRC_BUILTIN | RSRC_DYNAMIC | RSRC_GLOBAL | RSRC_RELEASE;
// Load indices that are not run queues leave out RSRC_RELEASE, the one flag in which they differ
// from kRunQueue.
const int kIndex = RSRC_BUILTIN | RSRC_DYNAMIC | RSRC_GLOBAL;
const int kStatic = RSRC_BUILTIN | RSRC_GLOBAL | RSRC_NOT_CONSUMABLE;

// Flags of the built-in external resources.
const int kUpdateTime = RSRC_DYNAMIC | RSRC_GLOBAL | RSRC_NOT_CONSUMABLE;
// Unlike kUpdateTime these values are not dynamic, and they carry the built-in flag, which the two
// update-time rows do not.
const int kCount = RSRC_BUILTIN | RSRC_GLOBAL | RSRC_NOT_CONSUMABLE;
const int kSettable = kCount | RSRC_MAPPABLE;

// Enabled at start: the three processor counts.
constexpr dok::BuiltInMapRow startMap[] = {
    {"tlu", "[default]", 0},  {"llu", "[default]", 0}, {"nprocs", nullptr, 1},
    {"ncores", nullptr, 1},   {"nthreads", nullptr, 1}, {"setnprocs", nullptr, 0},
    {"setncores", nullptr, 0}, {nullptr, nullptr, 0},
};

}  // namespace

namespace dok {

// The position of the first eleven rows carries meaning. The cluster reader takes rows 0 to 6 as
// rising indices, rows 7 to 10 as falling ones and row 3 as the utilization, so a new load index
// cannot be slipped in among them without changing that code and kBuiltInIndices.
const BuiltInRes builtInRes[] = {
    {"r15s", "15-second CPU run queue length", VT_NUMERIC, ORDER_INCREASING, kRunQueue, 15},
    {"r1m", "1-minute CPU run queue length (alias: cpu)", VT_NUMERIC, ORDER_INCREASING, kRunQueue, 15},
    {"r15m", "15-minute CPU run queue length", VT_NUMERIC, ORDER_INCREASING, kRunQueue, 15},
    {"ut", "1-minute CPU utilization (0.0 to 1.0)", VT_NUMERIC, ORDER_INCREASING, kIndex, 15},
    {"pg", "Paging rate (pages/second)", VT_NUMERIC, ORDER_INCREASING, kIndex, 15},
    {"io", "Disk IO rate (Kbytes/second)", VT_NUMERIC, ORDER_INCREASING, kIndex, 15},
    {"ls", "Number of login sessions (alias: login)", VT_NUMERIC, ORDER_INCREASING, kIndex, 30},
    {"it", "Idle time (minutes) (alias: idle)", VT_NUMERIC, ORDER_DECREASING, kIndex, 30},
    {"tmp", "Disk space in /tmp (Mbytes)", VT_NUMERIC, ORDER_DECREASING, kIndex, 120},
    {"swp", "Available swap space (Mbytes) (alias: swap)", VT_NUMERIC, ORDER_DECREASING, kIndex, 15},
    {"mem", "Available memory (Mbytes)", VT_NUMERIC, ORDER_DECREASING, kIndex, 15},
    {"ncpus", "Number of CPUs", VT_NUMERIC, ORDER_DECREASING, kStatic, 0},
    {"ndisks", "Number of local disks", VT_NUMERIC, ORDER_DECREASING, kStatic, 0},
    {"maxmem", "Maximum memory (Mbytes)", VT_NUMERIC, ORDER_DECREASING, kStatic, 0},
    {"maxswp", "Maximum swap space (Mbytes)", VT_NUMERIC, ORDER_DECREASING, kStatic, 0},
    {"maxtmp", "Maximum /tmp space (Mbytes)", VT_NUMERIC, ORDER_DECREASING, kStatic, 0},
    {"cpuf", "CPU factor", VT_NUMERIC, ORDER_DECREASING, kStatic, 0},
    {"type", "Host type", VT_STRING, ORDER_NONE, kStatic, 0},
    {"model", "Host model", VT_STRING, ORDER_NONE, kStatic, 0},
    {"status", "Host status", VT_STRING, ORDER_NONE, kStatic, 0},
    {"rexpri", "Remote execution priority", VT_NUMERIC, ORDER_NONE, kStatic, 0},
    {"server", "QAL server host", VT_BOOLEAN, ORDER_NONE, kStatic, 0},
    {"hname", "Host name", VT_STRING, ORDER_NONE, kStatic, 0},
};
// Taken from the table itself, because this table, unlike builtInExtRes, has no closing row with a
// null name; loops over it must stop at this count.
const int kBuiltInResCount = (int)(sizeof builtInRes / sizeof builtInRes[0]);

// The two texts are copied within the size of the row's own fields, so the row does not point into
// the constant table. Fields other than the six set here keep what they held.
void fillResItem(resItem* row, const BuiltInRes& def) {
    mystrncpy(row->name, def.name, sizeof row->name);
    mystrncpy(row->description, def.description, sizeof row->description);
    row->valueType = def.valueType;
    row->orderType = def.orderType;
    row->flags = def.flags;
    row->interval = def.interval;
}

// An unknown type gives an empty text rather than null, so the result can go straight into a "%s".
const char* valueTypeWord(int valueType) {
    switch (valueType) {
    case VT_BOOLEAN:
        return "BOOLEAN";
    case VT_NUMERIC:
        return "NUMERIC";
    case VT_STRING:
        return "STRING";
    default:
        return "";
    }
}

// On failure *value keeps its old content, so a caller may preset a default.
bool positiveInterval(const char* text, int* value) {
    if (text == nullptr)
        return false;
    const char* end = text + strlen(text);
    int v = 0;
    auto [ptr, ec] = std::from_chars(text, end, v);
    // from_chars skips no white space and takes no plus sign, and it reports overflow as an error.
    // "15" passes, while "", " 15", "+15", "15s", "0" and "-3" are refused.
    if (ec != std::errc() || ptr != end || v <= 0)
        return false;
    *value = v;
    return true;
}

// Rows are only switched on here; a row enabled by an earlier call stays enabled although value
// does not name it. Unknown words are passed over silently and do not spoil the result of the
// others.
bool enableBuiltInRows(const char* value, size_t maxChars, int maxWords) {
    if (value == nullptr || maxWords < 1)
        return false;
    // A longer value is cut: the words are read from a bounded copy.
    std::string work(value, strnlen(value, maxChars));
    std::vector<char*> words((size_t)maxWords);
    int count = 0;
    // splitWords writes terminators into its text, hence the private copy. An empty value yields
    // one empty word, which matches no row, so the answer is false.
    splitWords(work.data(), &count, words.data(), maxWords);
    bool named = false;
    for (int w = 0; w < count; w++) {
        for (BuiltInMapRow* row = builtInMap; row->name != nullptr; row++) {
            if (strcasecmp(row->name, words[(size_t)w]) == 0) {
                row->enabled = 1;
                named = true;
                break;
            }
        }
    }
    return named;
}

// Whole rows are copied, the closing null row included, so the map is again what it was at program
// start.
void resetBuiltInMap(void) {
    for (size_t i = 0; i < sizeof startMap / sizeof startMap[0]; i++)
        builtInMap[i] = startMap[i];
}

}  // namespace dok

// Row i here describes row i of startMap and builtInMap: isBuiltInExtRes finds the index in one
// table and uses it in the other. Insert, remove or move rows in all of them together.
const dok::BuiltInRes builtInExtRes[] = {
    {"tlu", "Time span since last update (Seconds)", VT_NUMERIC, ORDER_INCREASING, kUpdateTime, 15},
    {"llu", "Last date and time of DOK update (Seconds)", VT_NUMERIC, ORDER_INCREASING, kUpdateTime, 15},
    {"nprocs", "Number of physical processors", VT_NUMERIC, ORDER_DECREASING, kCount, 0},
    {"ncores", "Number of cores per physical processor", VT_NUMERIC, ORDER_DECREASING, kCount, 0},
    {"nthreads", "Number of threads per processor core", VT_NUMERIC, ORDER_DECREASING, kCount, 0},
    {"setnprocs", "Set the number of processors", VT_NUMERIC, ORDER_DECREASING, kSettable, 0},
    {"setncores", "Set the total number of cores", VT_NUMERIC, ORDER_DECREASING, kSettable, 0},
    {nullptr, nullptr, 0, 0, 0, 0},
};

// The size follows startMap, but the elements are listed by hand. A row added to startMap must be
// listed here too: an element left out is zeroed, and its null name would end every scan of the
// map there.
dok::BuiltInMapRow builtInMap[sizeof startMap / sizeof startMap[0]] = {
    startMap[0], startMap[1], startMap[2], startMap[3],
    startMap[4], startMap[5], startMap[6], startMap[7],
};

// Only enabled rows count, and here case matters, although enableBuiltInRows accepts the name in
// any case.
int isBuiltInExtRes(const char* name, const dok::BuiltInRes** row) {
    if (name == nullptr)
        return 0;
    for (int i = 0; builtInMap[i].name != nullptr; i++) {
        if (builtInMap[i].enabled && strcmp(builtInMap[i].name, name) == 0) {
            if (row != nullptr)
                *row = &builtInExtRes[i];
            return 1;
        }
    }
    return 0;
}

int resTypeByName(const char* text) {
    // The order is the result: index 0, 1 and 2 equal VT_BOOLEAN, VT_NUMERIC and VT_STRING.
    static const char* const names[] = {"Boolean", "Numeric", "String"};
    if (text == nullptr)
        return -1;
    for (int i = 0; i < 3; i++) {
        if (strcasecmp(text, names[i]) == 0)
            return i;
    }
    return -1;
}

// The words point into text, so they live only as long as it does, and text must be writable.
void splitWords(char* text, int* count, char** words, int max) {
    *count = 0;
    if (text == nullptr || max < 1)
        return;
    // Empty and blank texts differ: "" gives one empty word, while a text of blanks alone falls
    // through to the loop and gives none.
    if (*text == '\0') {
        words[0] = text;
        *count = 1;
        return;
    }
    char* p = text;
    for (;;) {
        while (*p != '\0' && isspace((unsigned char)*p))
            p++;
        if (*p == '\0')
            return;
        words[(*count)++] = p;
        while (*p != '\0' && !isspace((unsigned char)*p))
            p++;
        if (*p == '\0')
            return;
        *p++ = '\0';
        // Tested after the terminator is written, so that the last word is closed as well. With
        // max 2, "a b c" gives "a" and "b", and the "c" is left unread.
        if (*count >= max)
            return;
    }
}
