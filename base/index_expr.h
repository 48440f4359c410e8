// Index expressions: sets of positive indices as ranges with optional steps
// and an optional limit, such as [1-100:2,200,300-]%10.
#pragma once

// One range of indices, allocated on idxAllocHead (see expr_scan.h).
typedef struct idxRange {
    int start;  // at least 1
    int end;    // at least start; 2147483647 for an open end
    int step;   // at least 1
    struct idxRange* next;
} idxRange_t;

// Parses the text at yybuff (the caller sets it). 0 with *list set to the
// ranges in written order (the caller owns them, freed with free()) and, when
// "%" was given, *limit set (otherwise left untouched). 1 on failure with
// nothing left allocated and yyerr saying why; idxerrno is then 1 for a
// "boundary error", 2 for "No Memory", and left alone after a syntax error.
int idxparse(idxRange_t** list, int* limit);
