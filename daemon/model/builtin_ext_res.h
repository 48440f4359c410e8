// The built-in external resources: seven predefined resources (update times,
// processor counts, settable processor counts) that a site switches on with
// NUV_PREDEFINED_RESOURCES instead of declaring them in the shared file.
#pragma once

#include "daemon/model/resource_table.h"

namespace dok {

// One row of builtInMap: the resource, its default location (or null), and
// whether it is enabled. Enabled flags are only ever set.
struct BuiltInMapRow {
    const char* name;
    const char* location;
    int enabled;
};

}  // namespace dok

// The definitions and the map rows, in the same order, each ended by a row
// whose name is null.
extern const dok::BuiltInRes builtInExtRes[];
extern dok::BuiltInMapRow builtInMap[];

// Enables the rows named (any case) by the blank-separated words of
// NUV_PREDEFINED_RESOURCES in dokParams.
void markPredefinedResources(void);

// 1 when the name is exactly (with case) the name of an enabled row, with the
// row in *row when row is not null; else 0 and *row untouched.
int isBuiltInExtRes(const char* name, const dok::BuiltInRes** row);

// Adds every enabled row that the table does not hold yet to the resource
// table; a dynamic numeric one also becomes a user load index. 1, or 0 after a
// failed allocation (logged).
int addBuiltInExtRes(void);

// Splits text in place into words separated by white space: words[0..] point
// at them, *count tells how many, at most max. An empty text is one empty word.
void splitWords(char* text, int* count, char** words, int max);

namespace dok {
// Puts the enabled flags back to their start values. For tests.
void resetBuiltInMap(void);
}  // namespace dok
