// The selection trimmer: cuts a translated classic selection ("expr ...")
// down to the conditions on a chosen set of names, the trim criteria, and
// the process-wide criteria, mode and resource reference table it reads.
// The compiled-select printer (strict/trim_printer.h) reads the same
// criteria and mode.
#pragma once

struct list_t;

// Room of a trimmer's message, terminator included; a composed text of the
// non-strict mode gets the same room.
#define TRIM_TEXT_SIZE 512

// The trimmer record; the caller provides it, trimTclResReq fills it (without
// freeing what it held before) and freeTclTrimer empties it.
struct tclTrimer {
    int status;                    // 0 running, 1 whole text read, 2 syntax error, 3 no memory
    char errMsg[TRIM_TEXT_SIZE];   // the syntax error's text (status 2)
    char* result;                  // owned: the trimmed selection after success
    char* text;                    // owned: the trimmer's copy of the input
    int pos;                       // next character of text to read
    list_t* opStack;               // owned: operator stack, top at the front
    list_t* exprStack;             // owned: operand stack, top at the front
};

// Sets the trim mode (nonzero: keep strictly the criteria) and returns it.
int setResReqTrimMode(int mode);
int getResReqTrimMode(void);

// Adds a name to the criteria; 0, or -1 for a null name or exhausted memory
// (logged).
int addResReqTrimCriterion(const char* name);
// 1 when the name is a criterion, and for a null name; else 0.
int isResReqTrimCriterion(const char* name);
// Forgets every criterion; 0.
int clearAllResReqTrimCriterion(void);

// (Re)builds the table of resource names from the Tcl evaluator's copy of
// the names (initTcl must have run; rebuild after each initTcl). 0, or -1
// when the evaluator has no names or memory runs out (no table then).
int initResReqTrimResRefTab(void);
// 0 when the name is a resource of that table; -1 otherwise, without a
// table, or for a null name.
int isTrimResName(const char* name);

// Trims text into trimmer->result ("expr 1" when nothing is left). 0, or -1
// with status 2 and errMsg (syntax, or a text too long to compose) or status
// 3 (memory, logged); -1 for a null trimmer or text.
int trimTclResReq(tclTrimer* trimmer, const char* text);
// Frees result, text and both stacks with what is on them and nulls them; the
// record stays the caller's. 0, or -1 for null.
int freeTclTrimer(tclTrimer* trimmer);
