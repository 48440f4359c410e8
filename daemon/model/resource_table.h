// The daemon's information record allInfo (resource table, host types and
// models, CPU factors, index counts), the short record shortInfo that replies
// and remote clusters carry, the resource flags and the built-in resources.
#pragma once

#include "comm/wire/hinfo_msg.h"
#include "comm/wire/query_msg.h"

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

// The resource table is allInfo.resItems with allInfo.nRes rows in use and
// room for sizeOfResTable rows (300 at first, doubled when full).
extern kxInfo allInfo;
extern shortKxInfo shortInfo;
extern int sizeOfResTable;

// Makes the table afresh: 300 rows, the 23 built-in resources, numIndx the
// eleven built-in load indices, numUsrIndx 0. No memory ends the daemon.
void initResTable(void);
// Row of the first of the nRes rows named exactly name (with case), or -1.
int resNameDefined(const char* name);
// Doubles the table's room (the new rows zeroed). 0; -1 when the room is not
// positive or memory ran out (logged).
int doubleResTable(const char* path, int lineNum);
// A new row's defaults: empty name and description, value type -1, no order,
// RSRC_GLOBAL, interval 0.
void initResItem(resItem* row);
// "Boolean" 0, "Numeric" 1, "String" 2 (any case); -1 for anything else.
int resTypeByName(const char* text);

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

// Writes a fixed definition into a row.
void fillResItem(resItem* row, const BuiltInRes& def);

// The type as messages print it: "BOOLEAN", "NUMERIC" or "STRING".
const char* valueTypeWord(int valueType);

// True when the whole text is a decimal integer above 0, stored in *value.
bool positiveInterval(const char* text, int* value);

// Frees shortInfo's resource names and bit arrays and sets its count to 0.
void freeShortResNames(void);

// Frees the table and the short record's names, as in a new process.
void freeResTable(void);

}  // namespace dok
