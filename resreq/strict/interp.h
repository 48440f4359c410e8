// The register interpreter of compiled strict selects: it evaluates a program
// for one host, keeping every intermediate value in its node's register in
// three sparse register files, one per value type.
#pragma once

#include <cmath>
#include <cstddef>

#include "resreq/strict/compiler.h"

struct interpContext;

// The third level of the register files. A register number splits into a
// first-level index, a second-level index and its place in the block.
// Boolean: bits 21-28, 13-20, then 0-12 (word bits 5-12, bit 0-4 of both the
// validity and the value words).
struct boolRegBlock {
    unsigned int valid[256];
    unsigned int value[256];
};
// Numeric: bits 16-23, 8-15, then the slot 0-7.
struct numRegBlock {
    unsigned int valid[8];
    float value[256];
};
// String: as numeric; the texts belong to the interpreter's string list.
struct strRegBlock {
    unsigned int valid[8];
    const char* value[256];
};

// One text copy of the string list.
struct interpString {
    interpString* next;
    size_t size;  // room for the text, its terminator included
    char* text;   // right behind the entry
};

struct interp {
    int shortCircuit;        // 1: "&&" and "||" skip a right side the left decides
    interpContext* context;  // the current evaluation's, not owned
    boolRegBlock** boolRegs[256];
    numRegBlock** numRegs[256];
    strRegBlock** strRegs[256];
    errInfo err;             // of the last failed evaluation
    interpString* strings;   // texts of the current context's string registers
    interpString* spare;     // released entries, reused before new ones are made
    int option;              // kept, not read
    // Per file (boolean, numeric, string), the lowest and highest register
    // made valid since the context was last set: only their validity words
    // need clearing, so a new context costs the size of one program, not of
    // every block.
    int validLow[3];
    int validHigh[3];
};

// A new interpreter with short-circuit on; null when memory is exhausted.
interp* makeInterp2(int option);
interp* makeInterp(void);
// Drops the context and frees every block, text and the record; 0. Null is
// ignored.
int killInterp(interp* in);
// Forgets every register value and text, clears the error and makes context
// the current one; 0 (-1 for no interpreter). Blocks stay allocated, so steady
// evaluation allocates nothing.
int setInterpContext(interp* in, interpContext* context);

// The value of a node: a constant's own, else its register's after the node
// was computed (when the register is not valid or the node is volatile).
// 0, or -1 when the evaluation failed (the error is in the interpreter).
int getNumValue(interp* in, parserNode* node, float* value);
int getBoolValue(interp* in, parserNode* node, int* value);
// The text stays valid until the context is next set; it may be null.
int getStrValue(interp* in, parserNode* node, const char** text);

// Store into the node's register and make it valid; 0, or -1 with a kind 1
// error when memory runs out. A boolean store keeps 1 for any nonzero value;
// a text store keeps a copy (null stays null).
int setNumValue(interp* in, parserNode* node, float value);
int setBoolValue(interp* in, parserNode* node, int value);
int setStrValue(interp* in, parserNode* node, const char* text);

// The boolean value of a program's root: 0 or 1, or -1 on failure.
int runEval(interp* in, parserNode* root);

// For value callbacks: kind 5 code 18 (a value could not be read), and kind 5
// code 19 with the name (not a resource that defined() can test).
void getvalErr(interp* in);
void badDefinedArgs(interp* in, const char* name);

namespace dok {

// The operators on numbers as the interpreter computes them; the flat
// programs compute them the same way. An infinite or undefined result of an
// arithmetic operator fails the evaluation.
inline float numberOp(int op, float a, float b) {
    switch (op) {
    case OP_ADD: return a + b;
    case OP_SUB: return a - b;
    case OP_MUL: return a * b;
    default: return a / b;
    }
}

inline bool numberRelation(int op, float a, float b) {
    switch (op) {
    case OP_EQ: return (double)fabsf(a - b) < 1e-10;
    case OP_NE: return (double)fabsf(a - b) > 1e-10;
    case OP_LE: return a <= b;
    case OP_LT: return a < b;
    case OP_GE: return a >= b;
    default: return a > b;
    }
}

// A number read as a boolean.
inline bool numberTruth(float a) {
    return (double)fabsf(a) > 1e-10;
}

}  // namespace dok
