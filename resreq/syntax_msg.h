// The syntax-message store of the requirement parsers, the in-place trimming
// of tokens, the evaluation debug line and the printers of parsed
// requirements.
#pragma once

#include "comm/wire/query_msg.h"

struct resVal;

// Replaces the stored message with the formatted text, cut at 2047
// characters. Store a composed text with the format "%s".
void setResreqSynErrMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The stored message (the store itself; valid until the next message).
const char* getResreqSynErrMsg(void);

// Removes white space from both ends of *cursor in place (leading white space
// becomes terminators and the cursor moves past it). 0 when a non-empty text
// remains; -1 for a null cursor or text, or an empty or blank text (every
// blank then a terminator, the cursor unmoved).
int trimSpaces(char** cursor);

// The debug line of one evaluation (result 1, 0 or negative; others log
// nothing).
void logEvaluationResult(int result, const char* caller, const char* hostName, const char* resReq);

// Logs a parsed requirement at the level; "what" chooses the parts (0x1
// selection, 0x2 rusage, 0x4 same, 0x8 span, 0x10 order, 0x20 cu, 0x40
// affinity). A null record is ignored.
void printResVal(int level, const resVal* val, const kxInfo* info, int what);
// Logs the rusage part of one record; nothing for a null record or table.
void printResValRusage(int level, const resVal* val, const kxInfo* info, const char* label);
