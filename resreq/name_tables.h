// The three name tables the requirement parsers look names up in: resources
// with their aliases, the section keywords and the affinity keywords.
#pragma once

#include "comm/wire/query_msg.h"

// Builds the tables from the resource table: the resource table anew every
// time, the keyword tables only while empty; empties the syntax-message
// store. 0, or -1 with kxerrno KXE_NO_MEMORY.
int initParse(const kxInfo* info);
// Row of a resource or alias ("login", "swap", "idle", "cpu"), or -1. Exact,
// case-sensitive match.
int getResEntry(const char* name);
// Number of a rusage, span or cu keyword, or -1.
int getKeyEntry(const char* name);

namespace dok {
// Number (1 to 19) of an affinity keyword, or -1.
int getAffinityKeyEntry(const char* name);
// Frees the three tables (tests and the end of the process).
void freeParseTables();
}  // namespace dok
