// The embedded Tcl interpreter that judges translated selections for one
// host at a time, its value callbacks, and the host data record callers fill.
//
// The interpreter is made safe when it is built: every command of every
// namespace is deleted except expr and the math functions, before the
// evaluator registers its own, so a selection can only compute.
#pragma once

#include <tcl.h>

#include <cstdint>

#include "comm/wire/load_vector.h"

// The names the interpreter is built from.
struct tclKxInfo {
    int numIndx;              // load indices (built-in and configured)
    char** indexNames;        // numIndx names in index order
    int nRes;                 // resources (load indices not included)
    char** resName;           // nRes names; the position is the resource number
    int* stringResBitMaps;    // nRes / 32 + 1 words: string resources
    int* numericResBitMaps;   // nRes / 32 + 1 words: numeric resources
};

// One host's values for one evaluation; filled and owned by the caller. The
// evaluator writes only attrUsed.
struct tclHostData {
    char* hostName;            // "@" in it: a host of another cluster
    int maxCpus;
    int maxMem;
    int maxSwap;
    int maxTmp;
    int nDisks;
    short hostInactivityCount; // -1: a client host
    int* status;               // status words, may be null
    float* loadIndex;          // one value per load index
    int rexPriority;
    char* hostType;
    char* hostModel;
    char* fromHostType;        // the requester's: what "local" means
    char* fromHostModel;
    float cpuFactor;
    int ignDedicatedResource;
    int* resBitMaps;           // Boolean resources the host has, may be null
    int* DResBitMaps;          // resources the host dedicates, may be null
    int numResPairs;
    resPair* resPairs;
    int strictValues;          // 1 candidate host, 0 the requester's pre-check
    int attrUsed;              // out: the selection read a host attribute
    int nProcs;
    int nCores;
    int nThreads;
    int slot;
    int maxSlots;
    int usedSlots;
};

// (Re)builds the interpreter from the names; 0, or -1 when the copy fails
// (the evaluator then has no interpreter until the next success).
int initTcl(tclKxInfo* info);
// Verdict for one host: 1 true, 0 false, -1 failed evaluation.
int evalResReq(const char* select, tclHostData* host, char restrictType);
// evalResReq2_ext with mode 0 (no unavailable-host rule).
int evalResReq2(const char* select, tclHostData* host, char restrictType);
// The evaluation proper; mode 1 gives -10 when a dedicated resource of the
// host is not named.
int evalResReq2_ext(const char* select, tclHostData* host, char restrictType, int evalMode);

// The callbacks registered with the interpreter (client data: the code).
int numericValue(ClientData code, Tcl_Interp* interp, Tcl_Value* args, Tcl_Value* result);
int booleanValue(ClientData code, Tcl_Interp* interp, Tcl_Value* args, Tcl_Value* result);
int stringValue(ClientData code, Tcl_Interp* interp, int argc, const char* argv[]);
int definedCommand(ClientData code, Tcl_Interp* interp, int argc, const char* argv[]);
int defined2Command(ClientData code, Tcl_Interp* interp, int argc, const char* argv[]);

// The evaluator's private copy of the names; 0 or -1.
int copyTclKxInfo(tclKxInfo* info);
// Frees a record (with its names when withNames is 1); null is ignored.
void freeTclKxInfo(tclKxInfo* info, int withNames);

// A heap copy of a valid regular expression, else null.
char* reg_comp(const char* pattern);
// 1 match, 0 no match, -1 invalid pattern.
int reg_exec(const char* pattern, const char* text);
// Tcl_ParseExpr over the text; the parse record's error type, or -1.
int parseExprCommand(const char* text, Tcl_Parse* parse);

namespace dok {

// The code a name was last registered with, and whether it is a math
// function (1) or a command (0); false when the name is not registered.
bool tclRegisteredCode(const char* name, int* code, int* isMathFunc);
// True when the interpreter has a command of that name (any namespace).
bool tclHasCommand(const char* name);
// Evaluates as evalResReq2_ext does, but runs the text through Tcl_Eval
// every time instead of the cached compiled form (for measurements).
int evalResReqUncached(const char* select, tclHostData* host, char restrictType);
// Frees the interpreter and the copy (tests and the end of the process).
void finiTcl();

}  // namespace dok
