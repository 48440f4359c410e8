// The strict section splitter and select check of a requirement: their
// steps, for the driver (which calls parseSection_new and parseSelect_New of
// resreq/sections.h) and for tests.
#pragma once

#include "comm/wire/query_msg.h"
#include "resreq/res_val.h"

// What findNextSection found in front of the rest of the text.
enum { STRICT_PLAIN_TEXT = 8 };

// Splits text (quotes already removed) into the eight sections, which point
// into the splitter's buffer (or at an empty text) until the next call. 0, -1
// or -5 with a message in the syntax-message store; the sections found so far
// are returned in either case.
int splitStrictSections(const char* text, char** sections);
// The next piece of text: -1 when only white space is left; -2 when the
// earliest section name has no "]" behind its "[" (*out then the text after
// the "["); a section number (*out its text after the "[", *len up to and
// including the "]"); or STRICT_PLAIN_TEXT (*out the text, *len the
// characters in front of the earliest section name, or all of them).
int findNextSection(char* text, char** out, int* len);
// The first accepted occurrence of name in text, or null.
char* findSectionName(char* text, const char* name);
// Whether the occurrence of name at position counts as a section name: at
// start or behind white space or "]", with only spaces up to a "[".
bool isSectionNameAt(const char* start, const char* position, const char* name);
// Trims white space from both ends of a section text in place.
int trimSection(char** cursor);

// Checks a strict select text and writes its normalised form into
// val->selectStr; 0 (option 0x1 set) or -1, -2, -3, -7 with the message set.
int checkStrictSelect(const char* text, resVal* val, const kxInfo* info);
