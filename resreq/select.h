// The classic select section: translation of the expression and keyword-list
// forms (and exclusive-or lists) into the Tcl text the evaluator runs.
#pragma once

#include <string>

#include "comm/wire/query_msg.h"
#include "resreq/res_val.h"

// 0 keyword list, 1 expression, 2 either.
int classifySelect(const char* text);
// The two translations into val->selectStr; 0, -1, -2 or -3.
int parseSelectExpr(const char* text, resVal* val, const kxInfo* info);
int parseSelectList(const char* text, resVal* val, const kxInfo* info);
// 0 when value is acceptable for the string resource of row, else -1.
int checkSelectValue(const char* value, const kxInfo* info, int row);
// The next keyword-list token read as a number; 0, or -1 when it is none.
int getNumberValue(char** cursor, float* out);
// 1 when a translated selection compares numeric values only, 0 when it
// reads a Boolean or string resource, -1 when it cannot be read.
int checkQSelect4JobDefault(const char* text, const kxInfo* info);
// The same for a translated (raw 0) or untranslated (raw 1) selection.
int checkQSelect4JobDefault2(const char* text, const kxInfo* info, int raw);

namespace dok {
// Appends a user value as exactly one Tcl word, so that nothing in it is
// substituted: "value" for plain texts, {value} for texts holding [ ] $ or ";
// false (nothing appended) for texts holding a brace, a backslash or a
// control character, which no quoting makes safe.
bool appendTclWord(std::string& out, const std::string& value);
}  // namespace dok
