// The requirement parser's driver: splits a requirement into its eight
// sections, installs the defaults and hands each wanted section to its
// parser.
#pragma once

#include "comm/wire/query_msg.h"
#include "resreq/res_val.h"

// Section numbers, in the order of both splitters.
enum {
    SECT_SELECT = 0,
    SECT_ORDER,
    SECT_RUSAGE,
    SECT_FILTER,
    SECT_SPAN,
    SECT_SAME,
    SECT_CU,
    SECT_AFFINITY,
    SECT_COUNT
};

// The section names in section order.
extern const char* const resreqSectionNames[SECT_COUNT];

// Classic splitter: eight section texts pointing into a buffer the splitter
// owns until the next call. 0, -1 (null text, no closing "]"), -5 (memory);
// no message.
int splitResReqSections(const char* text, char** sections);

// Parses the requirement into val (flags: the PR_* bits). 0 or a negative
// code with the refusal in the syntax-message store; the caller frees val
// with freeResVal in either case.
int parseResReq(const char* text, resVal* val, const kxInfo* info, int flags);
