// The embedded Tcl interpreter that judges translated selections for one
// host at a time, its value callbacks, and the host data record callers fill.
//
// The interpreter is made safe when it is built: every command of every
// namespace is deleted except expr and the math functions, before the
// evaluator registers its own, so a selection can only compute.
#pragma once

#include <tcl.h>

#include <cstdint>

#include "resreq/tcl_host_data.h"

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

// The evaluator's private copy of the names; 0 or -1. (freeTclKxInfo, which
// releases such a copy, is in tcl_host_data.h.)
int copyTclKxInfo(tclKxInfo* info);

// A heap copy of a valid regular expression, else null.
char* reg_comp(const char* pattern);
// 1 match, 0 no match, -1 invalid pattern.
int reg_exec(const char* pattern, const char* text);
// Tcl_ParseExpr over the text; the parse record's error type, or -1.
int parseExprCommand(const char* text, Tcl_Parse* parse);

namespace dok {

// True when evalResReq judges every host by select from the host's type and
// the requester's alone, without the interpreter (the two default
// selections, while "type" is the built-in command): hosts of one type that
// dedicate no resource get one verdict.
bool tclSelectByTypeAlone(const char* select);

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
// The evaluator's private copy of the names, null before initTcl succeeded;
// valid until the next initTcl or finiTcl.
const tclKxInfo* tclNames();

}  // namespace dok
