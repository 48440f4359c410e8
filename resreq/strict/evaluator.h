// The strict evaluator's face towards the daemon and other callers: its
// life cycle, one-shot and kept evaluations of a select for one host, the
// per-host interpreter slots, host identifiers and the error texts.
#pragma once

#include "base/containers/hash_table.h"
#include "resreq/strict/compiler.h"
#include "resreq/strict/interp.h"
#include "resreq/strict/symbols.h"
#include "resreq/tcl_host_data.h"

// Set by the daemon's configuration when strict syntax is configured
// (QAL_STRICT_RESREQ=y): its handlers then parse with flag 0x2000 and judge
// hosts with evalResReq_new.
extern int usingNewParser;

// A compiled select kept for several evaluations: its program and the bit of
// every resource it names (nRes / 32 + 1 words).
struct evalInstance {
    selectProg* prog;
    int* resBitMaps;
};

// Builds (first call: creates the compiler) and rebuilds the symbols from
// info; 0, or -1 after logging.
int initNewParser(tclKxInfo* info);
// Frees every interpreter, the compiler, the symbols and the name copy; 0.
int finiNewParser(void);
// Compiles one select with the process-wide compiler; the program, or null
// (the compiler's error says why).
selectProg* parseQALSelect(const char* text);
// 0 and a new instance, or -1 with the error text in buffer (size bytes).
int createEvalInstance(const char* text, evalInstance** instance, char* buffer, int size);
void destroyEvalInstance(evalInstance* instance);
// Whether select holds for the host: 1, 0, or -1 on a compile or evaluation
// error (its text then in getParserErrMsg()). restrictType nonzero: a select
// reading no host attribute holds only on hosts of the requester's type.
int evalResReq_new(const char* select, tclHostData* host, char restrictType);
// Judges select for hosts[0 .. n-1] as n calls of evalResReq_new in that
// order would, verdicts[i] for hosts[i], with the same attribute flags,
// error text (of the last failure) and log lines; the select's text is
// compared with the kept one, and compiled, once for all of them. The
// number of hosts it holds on; 0 for no hosts or no verdicts array.
int evalResReqBatch_new(const char* select, tclHostData* hosts, int n, char restrictType, int* verdicts);
// A compiled program with the process-wide interpreter, or with the host's
// slot interpreter (slot 0 to 50239); 1, 0 or -1.
int execResReqOnce(selectProg* prog, tclHostData* host, char restrictType);
int execResReqEx(selectProg* prog, tclHostData* host, char restrictType);
// A kept instance: through the slot when it is 1 or more, else one-shot.
int evalResReq_new2(evalInstance* instance, tclHostData* host, char restrictType);
// A kept instance, always through the host's slot (made with option); on -1
// *text receives a heap copy of the error text (null for slot 0), which the
// caller frees.
int evalResReq_new3(evalInstance* instance, tclHostData* host, char restrictType, char** text, int option);
// Once per turn of the main loop: releases the kept select and compacts the
// compiler when its registers or killed programs have grown past the limit.
void newParserGC(void);
// Ends a scheduling session: slot registers are forgotten, then the same
// compaction; 0, or -1 when the compaction fails.
int newParserFinishSchedSession(void);
// The identifier of a host name (from 1, given on first request), or -1.
int allocUniqId(const char* name);
int getMaxHostId(void);
// The text of the last compile or evaluation error (2048 bytes).
char* getParserErrMsg(void);
// The text of an error in a new 512-byte buffer the caller frees, with the
// token text where the kind uses one; null for no record or no memory.
char* errInfo2str(errInfo* err, const char* token);

namespace dok {

// Entries of the interpreter slot table.
constexpr int STRICT_SLOTS = 50240;
// The compaction limits: boolean registers at level 0, killed programs above.
constexpr int GC_BOOL_REGS = 8127;
constexpr int GC_KILLED_PROGS = 509;

struct SlotInterp {
    interp* in = nullptr;
    interpContext* context = nullptr;
};

// The strict evaluator's process-wide state.
struct StrictEvaluator {
    parser* globalParser = nullptr;
    interp* globalInterp = nullptr;
    interpContext* globalContext = nullptr;
    SlotInterp* slots = nullptr;  // STRICT_SLOTS entries once initialised
    char message[2048] = {};
    bool hostIdsReady = false;
    hTab hostIds = {};
    int maxHostId = 0;
    // The instance of the last select evalResReq_new compiled, reused while
    // the same text comes again.
    char* keptText = nullptr;
    evalInstance* kept = nullptr;
    // One-shot evaluations run a select's flat form when it has one; off,
    // every select goes through the interpreter (the reference the flat
    // forms are held to).
    bool flatPrograms = true;
};

StrictEvaluator& strictEvaluator();

// True when evalResReq_new judges every host by select from the host's type
// and the requester's alone (no select, or a default selection): hosts of
// one type that dedicate no resource and have no slot get one verdict.
bool strictSelectByTypeAlone(const char* select);

}  // namespace dok
