// The daemon's side of the built-in external resources: enabling them from its
// own NUV_PREDEFINED_RESOURCES and adding the enabled ones to its resource
// table. The tables, their enabled flags and isBuiltInExtRes are the
// configuration library's (conf/builtin_res.h), shared with the library.
#pragma once

#include "daemon/model/resource_table.h"

// Enables the rows named (any case) by the blank-separated words of
// NUV_PREDEFINED_RESOURCES in dokParams.
void markPredefinedResources(void);

// Adds every enabled row that the table does not hold yet to the resource
// table; a dynamic numeric one also becomes a user load index. 1, or 0 after a
// failed allocation (logged).
int addBuiltInExtRes(void);

// Gives every builtInMap row with a default location (enabled or not) whose
// name is a resource of the table its default map ("built-in" as the file
// name). A failed map stops the walk (logged under the trace class). A row
// that is not built-in loses RSRC_IN_MAP; unless the map gave a load index
// (default map, dynamic, Numeric), the row becomes RSRC_SHARED instead of
// RSRC_GLOBAL.
void addBuiltInExtResourceMap(void);
