// The section parsers of a classic requirement: each parses one section text
// into a resVal and returns 0 or a negative code (-1 syntax, -2 unknown name,
// -3 bad value, -4 bad filter, -5 memory, -6 not consumable, -10 inconsistent
// rusage item, -11 misplaced "!").
#pragma once

#include "comm/wire/query_msg.h"
#include "resreq/res_val.h"

// Order: keys by resource row; -2 ("Error in order section") or -11.
int parseOrder(const char* text, resVal* val, const kxInfo* info);
// True when the text holds no "!" or exactly one as its first character;
// *out (when given) 1 in the latter case.
int checkOrderBang(const char* text, int* out);
// Filter: the load indices a load query returns; 0 or -4.
int parseFilter(const char* text, resVal* val, const kxInfo* info);

// Span: hosts, clusters, ptile; 0, -1, -2 or -3.
int parseSpan(const char* text, resVal* val, const kxInfo* info);
// The ptile value (the text behind the word ptile); 0, -1, or -5 when memory
// runs out.
int parsePtile(const char* text, resVal* val, const kxInfo* info);
// Same: static resources equal on every host; 0, -2 or -5.
int parseSame(const char* text, resVal* val, const kxInfo* info);
// 1 when a per-type or per-model ptile list agrees with the same section.
int pTileMatchEqual(const resVal* val);
// 1 when a ptile '!' agrees with the same section; *out the option to add.
int predefinedPtileMatchEqual(const resVal* val, int* out);
// Order of two ptile entries by name (0 when either name is null).
int comparePtileFunc(const void* a, const void* b);
// 1 when the text is exactly a host type (model) name of the table.
int isHostTypeName(const char* text, const kxInfo* info);
int isHostModelName(const char* text, const kxInfo* info);
// 1 when the name is already among the first count entries.
int findPtileEntry(const ptileEntry* entries, int count, const char* name);

// Rusage: one "||" block; 0, -1, -2, -3, -5, -6 or -10.
int parseRusage(const char* text, resVal* val, const kxInfo* info);

// Compute units: the whole requirement text and the cu section's text; 0, -1
// or -5, with the entry complete or absent.
int parseCu(const char* text, const char* cuText, resVal* val);

// Affinity: a new record in val->affinity; 0, -1 (message set) or -5.
int parseAffinity(const char* text, resVal* val);
// Logs an affinity record at LOG_DEBUG2.
void dumpAffinityResReq(const affinityResReq* rec);

// Strict syntax: the splitter and the select check.
int parseSection_new(const char* text, char** sections);
int parseSelect_New(const char* text, resVal* val, const kxInfo* info, int xorAllowed, int flags);

namespace dok {
// The classic select translation (private to the parser: the strict
// parser's parseSelect is another function). 0, -1, -2, -3 or -5.
int parseSelect(const char* text, resVal* val, const kxInfo* info, bool xorAllowed, int flags);
}  // namespace dok
