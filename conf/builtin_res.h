// The resource rows every reader of the shared file starts from, shared by the
// configuration library and the daemon: the resource flags, value and order
// types, the 23 built-in resources, and the seven built-in external resources
// a site switches on with NUV_PREDEFINED_RESOURCES.
#pragma once

#include <cstddef>

#include "conf/records.h"

// Resource flags (resItem.flags).
enum {
    RSRC_BUILTIN = 0x1,            // row of the built-in table
    RSRC_DYNAMIC = 0x2,            // value changes at run time
    RSRC_GLOBAL = 0x4,             // every new row; a sharing map clears it
    RSRC_SHARED = 0x8,             // instances span sets of hosts
    RSRC_EXTERNAL = 0x20,          // defined by an external resource definition
    RSRC_RELEASE = 0x40,           // RELEASE = Y
    RSRC_IN_MAP = 0x80,            // a resource map was added for it
    RSRC_NOT_CONSUMABLE = 0x100,   // CONSUMABLE = N, not numeric, or no order
    RSRC_MAPPABLE = 0x200,         // built-in external resource a map may give values
    RSRC_STATIC_REPORTED = 0x400,  // reported by a static external load program
    RSRC_PER_HOST = 0x800,         // one value per host
    RSRC_MAP_SECTION = 0x8000,     // mapped in the cluster file's ResourceMap section
};

namespace dok {

// Value types and order types of resItem.
enum : int { VT_BOOLEAN = 0, VT_NUMERIC = 1, VT_STRING = 2 };
enum : int { ORDER_INCREASING = 0, ORDER_DECREASING = 1, ORDER_NONE = 2 };

// A fixed resource definition, in the layout of a resource row.
struct BuiltInRes {
    const char* name;
    const char* description;
    int valueType;
    int orderType;
    int flags;
    int interval;
};

// The built-in resources: rows 0 to 10 are the load indices, in the order of
// the load-index table, then the static host attributes.
extern const BuiltInRes builtInRes[];
extern const int kBuiltInResCount;
// The number of built-in load indices (rows 0 to 10).
constexpr int kBuiltInIndices = 11;

// One row of builtInMap: the resource, its default location (or null), and
// whether it is enabled. Enabled flags are only ever set.
struct BuiltInMapRow {
    const char* name;
    const char* location;
    int enabled;
};

// Writes a fixed definition into a row.
void fillResItem(resItem* row, const BuiltInRes& def);

// The type as messages print it: "BOOLEAN", "NUMERIC" or "STRING".
const char* valueTypeWord(int valueType);

// True when the whole text is a decimal integer above 0, stored in *value.
bool positiveInterval(const char* text, int* value);

// Enables the builtInMap rows named (any case) by the words of value, of which
// the first maxChars characters and at most maxWords words are read. True when
// a word named a row.
bool enableBuiltInRows(const char* value, size_t maxChars, int maxWords);

// Puts the enabled flags back to their start values. For tests.
void resetBuiltInMap(void);

}  // namespace dok

// The built-in external resources and their map rows, in the same order, each
// ended by a row whose name is null. The enabled flags are process-wide.
extern const dok::BuiltInRes builtInExtRes[];
extern dok::BuiltInMapRow builtInMap[];

// 1 when the name is exactly (with case) the name of an enabled row, with the
// row in *row when row is not null; else 0 and *row untouched.
int isBuiltInExtRes(const char* name, const dok::BuiltInRes** row);

// "Boolean" 0, "Numeric" 1, "String" 2 (any case); -1 for anything else.
int resTypeByName(const char* text);

// Splits text in place into words separated by white space: words[0..] point
// at them, *count tells how many, at most max. An empty text is one empty word.
void splitWords(char* text, int* count, char** words, int max);
