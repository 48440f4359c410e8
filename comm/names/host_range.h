// Host-name text handling: whether two names denote the same host (a short
// name equals its qualified forms), and host-name ranges such as node[1-16,20]
// or rack[a-d]: their syntax, membership and iteration. Pure text: no file, no
// look-up.
#pragma once

#include "base/str_util.h"

// The name service's log function and log class. The range functions report
// syntax errors through the function, only while the class has LC_TRACE; the
// name service sets both when it is configured. Null: nothing is logged.
typedef void (*nsLogFunc_t)(int level, const char* text);
extern nsLogFunc_t nsLogFunction;
extern int nsLogClass;

// equalHost_ (whether two names denote the same host) is in base/str_util.h.

// 1 when text is a valid host-name range: a prefix, '[', a comma-separated
// list of numbers or single letters (or two joined by '-', all of one kind),
// ']' last. A text without '[' is a plain name and gives 0.
int checkRangeSyntax(const char* text);
// Trims blanks around field (in place); 0 for a number, 1 for a single letter,
// -1 for anything else.
int chkRangeField(char* field);
// 1 when name is a member of the range text specifies (prefix compared with
// case, then the index: the number at the start of the rest, or its first
// character), else 0.
int nodeInAlphaNumericRange(const char* name, const char* text);
// Writes into current the member after current's content (the first member
// when current is empty) and returns current; null when there is none or
// current holds no member. A text that is not a range is its own only member.
// current must hold at least strlen(text) + 1 bytes. Repeated or overlapping
// values are stepped through once each, so an iteration always ends.
char* nextAlphaNumericRange(char* current, const char* text);
// The most members one range may have where a file's line is expanded into
// one record per member; a line holding a larger range is skipped whole.
constexpr long kRangeMaxMembers = 65536;
namespace dok {
// The number of distinct members of a range text, counted without listing
// them (a text that is not a range is its own only member; null has none);
// -1 with kxerrno KXE_NO_MEMORY when memory ran out.
long rangeMemberCount(const char* text);
}  // namespace dok
// Skips delimiter characters at *position, copies the characters up to the
// next delimiter into a static buffer (replaced by the next call) and advances
// *position past them. Null when nothing is left.
char* rangeToken(const char** position, const char* delimiters);
