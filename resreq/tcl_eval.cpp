// The Tcl requirement evaluator: builds a locked-down interpreter whose only
// commands are expr, the math functions and the evaluator's own callbacks,
// and judges a translated selection for one host.
#include "resreq/tcl_eval.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/str_util.h"
#include "comm/names/name_service.h"
#include "resreq/eval_stop.h"
#include "resreq/resreq_internal.h"

// Judges a selection, given as a Tcl expr command, against the values of one host. initTcl copies
// the resource tables, creates a parent and a child interpreter, strips the child and registers a
// callback for the names a selection may use. Each evaluation then points the shared state ev at a
// host, sets limits, runs the selection and turns its result, with the flags the callbacks left,
// into a verdict. The callbacks reach host and tables only through ev, so evaluations must not
// overlap, and initTcl must have succeeded first. finiTcl releases everything.
void (*resreqTclValueHook)(void) = nullptr;

namespace {

// What a name was registered as: the code its callback receives, and whether it is a math function
// or a command. A name registered twice keeps only the later entry.
struct Registration {
    int code;
    bool mathFunc;
};

// The state shared by set-up, evaluation and the Tcl callbacks, which get no more than a code as
// client data. The host, both flags and the bits of resRefBitmap belong to one evaluation and are
// set afresh by the next.
struct Evaluator {
    // The selections run in interp, a child of parent: only the parent may
    // reach the child's hidden "info" for the command counter.
    Tcl_Interp* parent = nullptr;
    Tcl_Interp* interp = nullptr;
    Tcl_Obj* countScript = nullptr;  // the parent's script reading the counter
    tclKxInfo* copy = nullptr;
    int numIndx = 0;
    int nRes = 0;
    tclHostData* host = nullptr;
    // One bit for each resource the running selection has read, later compared with the host's
    // dedicated resources.
    int* resRefBitmap = nullptr;
    // Raised by callbacks that test a host attribute. While it is 0, a restricted evaluation
    // accepts only hosts of the requester's type.
    int attrUsedFlag = 0;
    int loadUsedFlag = 0;
    Tcl_Obj* cachedSelect = nullptr;  // compiled form of the last selection
    std::map<std::string, Registration> registered;
    // Words of resRefBitmap, kept between evaluations.
    int resRefWords = 0;
    // "type" is the built-in type command (no resource took its name).
    bool builtinType = false;
};
Evaluator ev;

// The first code past the index and resource codes. With 11 indexes and 20 resources it is 31, so
// cpuf gets 31 and nthreads 42.
int base() {
    return ev.numIndx + ev.nRes;
}

bool bitSet(const int* words, int bit) {
    return words != nullptr && bit >= 0 && dok::testBit(words, bit);
}

// ---- Building the interpreter ---------------------------------------------

// Every command of every namespace, fully qualified.
std::vector<std::string> allCommands(Tcl_Interp* interp) {
    // The helper procedure is itself a global command, so it appears in its own list and lockDown
    // deletes it with the rest.
    static const char script[] =
        "proc ::dokAllCommands {ns} {"
        "  set r [info commands ${ns}::*];"
        "  foreach c [namespace children $ns] { lappend r {*}[::dokAllCommands $c] };"
        "  return $r"
        "}; ::dokAllCommands ::";
    std::vector<std::string> names;
    if (Tcl_Eval(interp, script) != TCL_OK)
        return names;
    int count = 0;
    const char** list = nullptr;
    if (Tcl_SplitList(interp, Tcl_GetStringResult(interp), &count, &list) != TCL_OK)
        return names;
    // Tcl_SplitList puts the pointers and the strings in one block, so the names are copied before
    // that block is freed.
    for (int i = 0; i < count; i++)
        names.emplace_back(list[i]);
    Tcl_Free(reinterpret_cast<char*>(list));
    return names;
}

// Most commands and time one evaluation of a selection may take. A
// translated selection runs one command per string comparison or defined()
// test, so no requirement a user writes comes near either; an expression
// built to hold the daemon's loop fails with an error instead.
constexpr int kCommandsPerEvaluation = 100000;
constexpr long kMicrosecondsPerEvaluation = 2000000;

// The name of the evaluation interpreter in its parent.
const char kChildName[] = "select";

// The hidden name of the command counter ("info cmdcount").
const char kCounterName[] = "dokCommandCount";

// Leaves the interpreter with expr and the math functions only. The command
// counter is kept hidden, out of a script's reach, for the limits to be set
// from.
void lockDown(Tcl_Interp* interp) {
    // The list is taken before anything is deleted, because making it needs proc, info and
    // namespace.
    std::vector<std::string> names = allCommands(interp);
    std::string keep = std::string("rename ::tcl::info::cmdcount ::") + kCounterName;
    // Tcl hides only commands of the global namespace, which is why the counter was first renamed
    // out of ::tcl::info.
    if (Tcl_Eval(interp, keep.c_str()) == TCL_OK)
        Tcl_HideCommand(interp, kCounterName, kCounterName);
    // Object commands go before the classes they belong to; deleting the
    // plain commands first keeps the object system out of the way.
    for (int pass = 0; pass < 2; pass++) {
        for (const std::string& name : names) {
            // rfind from position 0 is a prefix test. The mathfunc namespace stays because expr
            // looks up its functions there.
            if (name == "::expr" || name.rfind("::tcl::mathfunc::", 0) == 0)
                continue;
            bool oo = name.rfind("::oo::", 0) == 0;
            // Skips the ::oo:: names in the first pass and the others in the second.
            if ((pass == 0) == oo)
                continue;
            Tcl_DeleteCommand(interp, name.c_str());
        }
    }
    Tcl_ResetResult(interp);
}

// Registers a math function without arguments. The code is stored in the client-data pointer
// itself, so there is nothing to allocate or free.
void addMath(const char* name, int code, Tcl_MathProc* proc) {
    Tcl_CreateMathFunc(ev.interp, name, 0, nullptr, proc, reinterpret_cast<ClientData>(static_cast<intptr_t>(code)));
    ev.registered[name] = {code, true};
}

void addCommand(const char* name, int code, Tcl_CmdProc* proc) {
    Tcl_CreateCommand(ev.interp, name, proc, reinterpret_cast<ClientData>(static_cast<intptr_t>(code)), nullptr);
    ev.registered[name] = {code, false};
}

// The order settles name clashes, since a later registration replaces an earlier one of its kind:
// a fixed function wins over an index or numeric resource, and a string resource over type, model,
// status or hname.
void registerNames() {
    const tclKxInfo* c = ev.copy;
    const int B = base();
    for (int i = 0; i < c->numIndx; i++)
        addMath(c->indexNames[i], i, numericValue);
    // Numeric resources follow the indexes: with 11 indexes, resource 3 gets code 14, and
    // numericValue subtracts the 11 again.
    for (int r = 0; r < c->nRes; r++)
        if (bitSet(c->numericResBitMaps, r))
            addMath(c->resName[r], ev.numIndx + r, numericValue);
    // The small codes are positions in the host's loadIndex; those from B up choose host fields in
    // numericValue, so both places must change together.
    const struct {
        const char* name;
        int code;
    } fixed[] = {{"cpu", 1},        {"login", 6},      {"idle", 7},       {"swap", 9},       {"cpuf", B},
                 {"ndisks", B + 1}, {"rexpri", B + 2}, {"ncpus", B + 3},  {"maxmem", B + 4}, {"maxswp", B + 5},
                 {"maxtmp", B + 6}, {"server", B + 8}, {"nprocs", B + 9}, {"ncores", B + 10}, {"nthreads", B + 11}};
    for (const auto& f : fixed)
        addMath(f.name, f.code, numericValue);
    // What is neither numeric nor string counts as boolean. booleanValue has its own numbering, so
    // the bare resource number serves as the code.
    for (int r = 0; r < c->nRes; r++)
        if (!bitSet(c->numericResBitMaps, r) && !bitSet(c->stringResBitMaps, r))
            addMath(c->resName[r], r, booleanValue);
    addCommand("type", 1, stringValue);
    addCommand("model", 2, stringValue);
    addCommand("status", 3, stringValue);
    addCommand("hname", 4, stringValue);
    for (int r = 0; r < c->nRes; r++) {
        if (!bitSet(c->stringResBitMaps, r))
            continue;
        const char* name = c->resName[r];
        // The translation relies on these commands; a resource may never
        // take their place.
        if (strcmp(name, "expr") == 0 || strcmp(name, "defined") == 0 || strcmp(name, "defined2") == 0) {
            kx_syslog(LOG_ERR, "%s: string resource <%s> has the name of an evaluator command; it cannot be selected",
                      "initTcl", name);
            continue;
        }
        // Codes 1 to 4 belong to the built-in commands, so string resource 0 becomes 5;
        // stringValue subtracts the 5 again.
        addCommand(name, r + 5, stringValue);
    }
    addCommand("defined", 0, definedCommand);
    addCommand("defined2", 0, defined2Command);
    addMath("slots", B + 12, numericValue);
    addMath("maxslots", B + 13, numericValue);
    // A string resource named "type" would have left a code of 5 or more here. The shortcut for
    // the default selections must then stay off, since the command no longer compares host types.
    auto type = ev.registered.find("type");
    ev.builtinType = type != ev.registered.end() && type->second.code == 1 && !type->second.mathFunc;
}

// Copes with a half-built evaluator, as initTcl needs when the child cannot be created. The tables
// and the bitmap are left alone.
void dropInterp() {
    if (ev.cachedSelect != nullptr)
        Tcl_DecrRefCount(ev.cachedSelect);
    ev.cachedSelect = nullptr;
    if (ev.countScript != nullptr)
        Tcl_DecrRefCount(ev.countScript);
    ev.countScript = nullptr;
    // The child goes with its parent.
    if (ev.parent != nullptr)
        Tcl_DeleteInterp(ev.parent);
    ev.parent = nullptr;
    ev.interp = nullptr;
    ev.registered.clear();
    ev.builtinType = false;
}

// ---- Host values --------------------------------------------------------------

const char* findResPairValue(int r) {
    const tclHostData* h = ev.host;
    // Null stands for a number out of range, a host without pairs and a name not found; the first
    // pair of the name decides.
    if (r < 0 || r >= ev.nRes || h->resPairs == nullptr || h->numResPairs <= 0)
        return nullptr;
    for (int i = 0; i < h->numResPairs; i++)
        if (h->resPairs[i].name != nullptr && strcmp(h->resPairs[i].name, ev.copy->resName[r]) == 0)
            return h->resPairs[i].value;
    return nullptr;
}

// Notes that the selection reads the resource, whether or not the host has it; a number out of
// range is ignored.
void markReferenced(int r) {
    if (ev.resRefBitmap != nullptr && r >= 0 && r < ev.nRes)
        dok::setBit(ev.resRefBitmap, r);
}

void setInt(Tcl_Value* result, long v) {
    result->type = TCL_INT;
    result->intValue = v;
}

void setDouble(Tcl_Value* result, double v) {
    result->type = TCL_DOUBLE;
    result->doubleValue = v;
}

bool missingSlots(int v) {
    return v == INT_MAX || v == INT_MIN;
}

// The status text of status word 0.
std::string statusText(const int* status) {
    if (status == nullptr)
        return "ok";
    const int s = status[0];
    // The order of the tests ranks the states: a word with 0x20000, 0x800000 and 0x80000 gives
    // "lockUM", as a lock hides "busy", and 0x10000 hides them all.
    if (s & 0x10000)
        return "unavail";
    if (s & (0x20000 | 0x40000 | 0x800000)) {
        std::string t = "lock";
        if (s & 0x20000)
            t += "U";
        if (s & 0x40000)
            t += "W";
        if (s & 0x800000)
            t += "M";
        return t;
    }
    if (s & 0x80000)
        return "busy";
    if (s & 0x100000)
        return "-ok";
    return "ok";
}

int setVerdict(Tcl_Interp* interp, bool yes) {
    Tcl_SetResult(interp, const_cast<char*>(yes ? "1" : "0"), TCL_STATIC);
    return TCL_OK;
}

// Each value a selection reads is a point where it may be given up: a
// callback that fails ends the expression at once.
bool valueRefused(Tcl_Interp* interp) {
    // The hook runs before the test, so a stop raised inside it already takes effect at this
    // value.
    if (resreqTclValueHook != nullptr)
        resreqTclValueHook();
    if (!dok::evaluationStopped())
        return false;
    if (interp != nullptr)
        Tcl_SetResult(interp, const_cast<char*>("evaluation stopped"), TCL_STATIC);
    return true;
}

int wrongArgs(Tcl_Interp* interp) {
    Tcl_SetResult(interp, const_cast<char*>("wrong # args"), TCL_STATIC);
    return TCL_ERROR;
}

// ---- Evaluation -------------------------------------------------------------

bool dedicatedHost(const tclHostData* h) {
    if (h->ignDedicatedResource || h->DResBitMaps == nullptr)
        return false;
    // The bitmaps have nRes / 32 + 1 words, so the last word is included: 40 resources take words
    // 0 and 1.
    for (int w = 0; w <= ev.nRes / 32; w++)
        if (h->DResBitMaps[w] != 0)
            return true;
    return false;
}

// Some dedicated resource of the host is not named by the selection.
bool dedicatedNotNamed(const tclHostData* h) {
    // Dedicated bits 0x6 with named bits 0x2 leave 0x4, so resource 2 is unnamed. The caller must
    // have checked that DResBitMaps is not null.
    for (int w = 0; w <= ev.nRes / 32; w++)
        if ((h->DResBitMaps[w] & ~ev.resRefBitmap[w]) != 0)
            return true;
    return false;
}

// Evaluates every single-component sub-expression of an "||" selection, so
// that the resources of every alternative count as named.
void preEvaluateAlternatives(const char* select) {
    const char* exprText = strncmp(select, "expr ", 5) == 0 ? select + 5 : select;
    Tcl_Parse parse;
    // Text that does not parse marks nothing here; the real run of the selection follows in any
    // case.
    if (Tcl_ParseExpr(ev.interp, exprText, -1, &parse) != TCL_OK) {
        Tcl_ResetResult(ev.interp);
        return;
    }
    // expr stops at the first true operand of "||", so the callbacks of later operands would never
    // mark their resources. Running the operands one by one gets them marked.
    for (int i = 0; i < parse.numTokens; i++) {
        const Tcl_Token& t = parse.tokenPtr[i];
        // An operator with operands has more than one component, so this picks the single calls
        // and commands at the leaves.
        if (t.type != TCL_TOKEN_SUB_EXPR || t.numComponents != 1 || strncmp(t.start, "expr", 4) == 0)
            continue;
        char buf[512] = {};
        // A sub-expression that does not fit the buffer is skipped.
        if (t.size + 5 >= (int)sizeof buf)
            continue;
        // At most 506 characters get here, and the buffer was zeroed, so the text ends in a
        // terminator.
        memcpy(buf, "expr ", 5);
        memcpy(buf + 5, t.start, (size_t)t.size);
        // This test names no resource, and running it would raise the attribute flag.
        if (strcmp(buf, "expr [type \"eq\" \"any\"]") == 0)
            continue;
        RESREQ_DEBUG(LC_TRACE, LOG_DEBUG3, "evalResReq2_ext: Evaluting sub-expression [ %s ]", buf);
        // The verdict and any error are dropped; what matters is what the callbacks leave in ev.
        Tcl_Eval(ev.interp, buf);
    }
    Tcl_FreeParse(&parse);
    Tcl_ResetResult(ev.interp);
}

// The two default selections as the parser translates them.
constexpr char kAnySelection[] = "expr [type \"eq\" \"any\"]";
constexpr char kLocalSelection[] = "expr [type \"eq\" \"local\"]";

// The two default selections, judged without the interpreter: the verdict
// text the interpreter would leave ("1" or "0"), with ev.attrUsedFlag set as
// the type command sets it; null for any other selection. Exactly what
// stringValue does for `type "eq" "any"` and `type "eq" "local"`.
const char* defaultSelectionResult(const char* select, const tclHostData* h) {
    if (!ev.builtinType || select[0] != 'e')
        return nullptr;
    if (strcmp(select, kAnySelection) == 0) {
        ev.attrUsedFlag = 1;
        return "1";
    }
    if (strcmp(select, kLocalSelection) != 0)
        return nullptr;
    // "local" becomes the requester's type; an "eq" on it is no attribute use.
    const char* operand = h->fromHostType != nullptr ? h->fromHostType : "";
    // A requester type of "any" matches whatever the host is, as in stringValue, which tests for
    // "any" after the same substitution.
    if (strcmp(operand, "any") == 0)
        return "1";
    // hostType is not null here, because evaluate returns earlier for a host without one.
    return strcmp(operand, h->hostType) == 0 ? "1" : "0";
}

// Commands the evaluation interpreter has run so far, read by its parent
// through the hidden "info"; -1 when it cannot be read.
long commandCount() {
    if (ev.parent == nullptr || ev.countScript == nullptr)
        return -1;
    long count = -1;
    if (Tcl_EvalObjEx(ev.parent, ev.countScript, 0) != TCL_OK ||
        Tcl_GetLongFromObj(nullptr, Tcl_GetObjResult(ev.parent), &count) != TCL_OK)
        count = -1;
    Tcl_ResetResult(ev.parent);
    return count;
}

// Bounds the next evaluation in commands and time. Setting a limit again also
// clears a limit the previous evaluation ran into, which would otherwise
// refuse every later evaluation (and the counter's reading) too.
void boundEvaluation() {
    Tcl_Time until;
    Tcl_GetTime(&until);
    // Tcl takes the time limit as an absolute moment, here now plus 2 seconds. The microsecond
    // part adds 0 with the present constant; the carry matters once that is not a whole number of
    // seconds.
    until.sec += kMicrosecondsPerEvaluation / 1000000;
    until.usec += kMicrosecondsPerEvaluation % 1000000;
    if (until.usec >= 1000000) {
        until.sec++;
        until.usec -= 1000000;
    }
    Tcl_LimitSetTime(ev.interp, &until);
    Tcl_LimitSetGranularity(ev.interp, TCL_LIMIT_TIME, 1);
    Tcl_LimitTypeSet(ev.interp, TCL_LIMIT_TIME);
    // The old command limit is lifted first, since reading the counter runs a command in the child
    // and a spent limit would refuse it.
    Tcl_LimitSetCommands(ev.interp, INT_MAX);
    long count = commandCount();
    // The limit counts from the interpreter's creation, so the allowance is added to the count:
    // after 250 commands it becomes 100250. If the count is unreadable or the sum would overflow,
    // INT_MAX stays.
    if (count >= 0 && count < INT_MAX - kCommandsPerEvaluation)
        Tcl_LimitSetCommands(ev.interp, (int)count + kCommandsPerEvaluation);
    Tcl_LimitTypeSet(ev.interp, TCL_LIMIT_COMMANDS);
}

// Runs the selection: through the cached compiled form, or as text.
int runSelection(const char* select, bool cached) {
    if (!cached)
        return Tcl_Eval(ev.interp, select);
    // Tcl keeps the compiled form inside the object, so judging host after host with the same text
    // compiles it once. Another text replaces the object.
    if (ev.cachedSelect == nullptr || strcmp(Tcl_GetString(ev.cachedSelect), select) != 0) {
        if (ev.cachedSelect != nullptr)
            Tcl_DecrRefCount(ev.cachedSelect);
        ev.cachedSelect = Tcl_NewStringObj(select, -1);
        // This reference is the cache's own; it is given back when the text changes or in
        // dropInterp.
        Tcl_IncrRefCount(ev.cachedSelect);
    }
    return Tcl_EvalObjEx(ev.interp, ev.cachedSelect, 0);
}

// Returns 1 for a match, 0 for none, -1 for a failed or stopped evaluation. If the host has a
// dedicated resource the selection does not name, evalMode 0 gives 0 and evalMode 1 turns a match
// into -10.
int evaluate(const char* select, tclHostData* host, char restrictType, int evalMode, bool cached) {
    if (ev.interp == nullptr || select == nullptr || host == nullptr)
        return -1;
    ev.host = host;
    ev.attrUsedFlag = 0;
    ev.loadUsedFlag = 0;
    host->attrUsed = 0;
    const int words = ev.nRes / 32 + 1;
    // The bitmap is only cleared from host to host, and allocated anew when the resource count
    // needs another number of words.
    if (ev.resRefBitmap == nullptr || ev.resRefWords != words) {
        free(ev.resRefBitmap);
        ev.resRefWords = 0;
        ev.resRefBitmap = static_cast<int*>(calloc((size_t)words, sizeof(int)));
        if (ev.resRefBitmap == nullptr)
            return 0;
        ev.resRefWords = words;
    } else {
        memset(ev.resRefBitmap, 0, (size_t)words * sizeof(int));
    }
    RESREQ_DEBUG(LC_TRACE, LOG_DEBUG3, "evalResReq2_ext: resReq=%s, host = %s", select,
                 host->hostName != nullptr ? host->hostName : "");
    // A host without type or model does not match; the comparisons further down rely on both being
    // present.
    if (host->hostType == nullptr || host->hostModel == nullptr)
        return 0;
    if (dok::evaluationStopped())
        return -1;
    boundEvaluation();
    const bool dedicated = dedicatedHost(host);
    // These extra runs share the limits just set with the selection itself.
    if (dedicated && strstr(select, "||") != nullptr)
        preEvaluateAlternatives(select);
    // Only the cached path takes the shortcut; the uncached one runs the interpreter for the
    // default selections too.
    const char* result = cached ? defaultSelectionResult(select, host) : nullptr;
    if (result == nullptr) {
        if (runSelection(select, cached) != TCL_OK)
            return -1;
        result = Tcl_GetStringResult(ev.interp);
    }
    if (*result == '\0')
        return -1;
    host->attrUsed = ev.attrUsedFlag;
    // Without resBitMaps the boolean and defined callbacks return before marking, so the marks
    // would be incomplete and the test is left out.
    const bool unnamed = dedicated && host->resBitMaps != nullptr && dedicatedNotNamed(host);
    if (evalMode == 0 && unnamed)
        return 0;
    // A selection that reads only numeric values, for instance, leaves the flag at 0, and the host
    // must then have the requester's type.
    if (ev.attrUsedFlag == 0 && restrictType && host->fromHostType != nullptr &&
        strcmp(host->hostType, host->fromHostType) != 0)
        return 0;
    if (strcmp(result, "0") == 0)
        return 0;
    // Comes after the other refusals, so -10 is given only to a host that would otherwise match.
    if (evalMode == 1 && unnamed)
        return -10;
    return 1;
}

// The unavailable-host rule on top of a verdict.
int applyUnavailable(int r, const tclHostData* host) {
    // Errors pass unchanged, and a host name containing '@' is exempt. Otherwise an unavailable
    // host (0x10000) is refused once the load flag is up.
    if (r >= 0 && (host->hostName == nullptr || strchr(host->hostName, '@') == nullptr) && ev.loadUsedFlag &&
        host->status != nullptr && (host->status[0] & 0x10000))
        return 0;
    return r;
}

}  // namespace

int initTcl(tclKxInfo* info) {
    static bool tclStarted = false;
    if (!tclStarted) {
        Tcl_FindExecutable(nullptr);
        tclStarted = true;
    }
    // The old tables and interpreters go before new ones are built, so after a failed call
    // evaluate returns -1 instead of using old names.
    if (ev.copy != nullptr)
        freeTclKxInfo(ev.copy, 1);
    ev.copy = nullptr;
    dropInterp();
    dok::resetEvaluationStop();
    if (info == nullptr || copyTclKxInfo(info) != 0)
        return -1;
    ev.numIndx = ev.copy->numIndx;
    ev.nRes = ev.copy->nRes;
    ev.parent = Tcl_CreateInterp();
    ev.interp = Tcl_CreateSlave(ev.parent, kChildName, 0);
    if (ev.interp == nullptr) {
        dropInterp();
        return -1;
    }
    std::string count = "interp invokehidden " + std::string(kChildName) + " " + kCounterName;
    ev.countScript = Tcl_NewStringObj(count.c_str(), -1);
    Tcl_IncrRefCount(ev.countScript);
    // The stripping must come before the registration, or it would delete type, defined and the
    // other evaluator commands as well.
    lockDown(ev.interp);
    registerNames();
    return 0;
}

// Makes a deep copy in ev.copy; the caller's tables are neither kept nor changed. An earlier copy
// has to be released first, as initTcl does.
int copyTclKxInfo(tclKxInfo* info) {
    static const char fname[] = "copyTclKxInfo";
    if (info == nullptr)
        return -1;
    const size_t words = (size_t)(info->nRes / 32 + 1);
    auto* c = static_cast<tclKxInfo*>(calloc(1, sizeof(tclKxInfo)));
    if (c == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return -1;
    }
    // At least one element is requested, because calloc of zero may return null and would look
    // like a failure.
    c->resName = static_cast<char**>(calloc((size_t)(info->nRes > 0 ? info->nRes : 1), sizeof(char*)));
    c->stringResBitMaps = static_cast<int*>(calloc(words, sizeof(int)));
    c->indexNames = static_cast<char**>(calloc((size_t)(info->numIndx > 0 ? info->numIndx : 1), sizeof(char*)));
    c->numericResBitMaps = static_cast<int*>(calloc(words, sizeof(int)));
    if (c->resName == nullptr || c->stringResBitMaps == nullptr || c->indexNames == nullptr ||
        c->numericResBitMaps == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        freeTclKxInfo(c, 1);
        return -1;
    }
    c->nRes = info->nRes;
    c->numIndx = info->numIndx;
    bool ok = true;
    // Both loops stop at the first failed copy; the entries not reached are still null from
    // calloc.
    for (int r = 0; ok && r < info->nRes; r++)
        ok = (c->resName[r] = putstr_(info->resName[r])) != nullptr;
    for (int i = 0; ok && i < info->numIndx; i++)
        ok = (c->indexNames[i] = putstr_(info->indexNames[i])) != nullptr;
    if (!ok) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "putstr_");
        freeTclKxInfo(c, 1);
        return -1;
    }
    // A missing bitmap is copied as zeros. With both missing, registerNames takes every resource
    // for boolean.
    for (size_t w = 0; w < words; w++) {
        c->stringResBitMaps[w] = info->stringResBitMaps != nullptr ? info->stringResBitMaps[w] : 0;
        c->numericResBitMaps[w] = info->numericResBitMaps != nullptr ? info->numericResBitMaps[w] : 0;
    }
    ev.copy = c;
    return 0;
}

// Callback of the numeric functions. Codes below numIndx are load indexes, those up to B - 1
// numeric resources, and those from B host fields.
int numericValue(ClientData cd, Tcl_Interp* interp, Tcl_Value*, Tcl_Value* result) {
    if (valueRefused(interp))
        return TCL_ERROR;
    const int code = static_cast<int>(reinterpret_cast<intptr_t>(cd));
    const tclHostData* h = ev.host;
    const int B = base();
    // This 0 stands for a resource the host has no pair for, or whose value is "-".
    setInt(result, 0);
    ev.loadUsedFlag = 1;
    if (code >= 0 && code < ev.numIndx) {
        float v = h->loadIndex != nullptr ? h->loadIndex[code] : dok::RR_NONE;
        // The first three indexes are scaled by the CPU factor: a value of 1.5 on a host of factor
        // 2 gives 2.0.
        if (code <= 2) {
            setDouble(result, (double)(float)(v * h->cpuFactor - 1.0f));
        } else {
            // With strictValues so large a value fails the expression instead of being compared.
            if (v >= 2147483638.0f && h->strictValues)
                return TCL_ERROR;
            setDouble(result, (double)v);
        }
    } else if (code == B || code == B + 1 || code == B + 2 || code == B + 8) {
        ev.loadUsedFlag = 0;
        if (code == B)
            setDouble(result, (double)h->cpuFactor);
        else
            setInt(result, code == B + 1 ? h->nDisks : code == B + 2 ? h->rexPriority : h->hostInactivityCount != -1);
    } else if (code >= B + 3 && code <= B + 6) {
        // The order follows the codes B + 3 to B + 6 given in registerNames: B + 4 picks
        // values[1], maxMem.
        const int values[] = {h->maxCpus, h->maxMem, h->maxSwap, h->maxTmp};
        setInt(result, values[code - B - 3]);
    } else if (code >= B + 9 && code <= B + 11) {
        const int values[] = {h->nProcs, h->nCores, h->nThreads};
        setInt(result, values[code - B - 9]);
    } else if (code == B + 12) {
        // 8 slots with 3 used give 5. A host without a slot figure reports INT_MAX; the cast
        // widens before the subtraction.
        setInt(result, missingSlots(h->maxSlots) ? INT_MAX : (long)h->maxSlots - h->usedSlots);
    } else if (code == B + 13) {
        setInt(result, missingSlots(h->maxSlots) ? INT_MAX : h->maxSlots);
    } else {
        // Undoes the offset from registerNames. A number out of range marks nothing and finds no
        // pair, so the result stays 0.
        const int r = code - ev.numIndx;
        markReferenced(r);
        const char* text = findResPairValue(r);
        if (text != nullptr && strcmp(text, "-") != 0)
            setDouble(result, strtod(text, nullptr));
    }
    return TCL_OK;
}

int booleanValue(ClientData cd, Tcl_Interp* interp, Tcl_Value*, Tcl_Value* result) {
    if (valueRefused(interp))
        return TCL_ERROR;
    const int r = static_cast<int>(reinterpret_cast<intptr_t>(cd));
    if (r < 0)
        return TCL_ERROR;
    const tclHostData* h = ev.host;
    ev.attrUsedFlag = 1;
    setInt(result, 0);
    // Without a bitmap the answer is 0, and the resource is not marked as named.
    if (h->resBitMaps == nullptr)
        return TCL_OK;
    markReferenced(r);
    if (r < ev.nRes && dok::testBit(h->resBitMaps, r)) {
        setInt(result, 1);
        return TCL_OK;
    }
    // A resource not in the bitmap is judged by its pair, read as a number. With no pair, or text
    // beginning with '-', it counts as absent under strictValues and as present otherwise.
    const char* text = findResPairValue(r);
    if (text != nullptr && text[0] != '-')
        setInt(result, strtol(text, nullptr, 10));
    else
        setInt(result, h->strictValues ? 0 : 1);
    return TCL_OK;
}

// Callback of the string commands, called as name, operator, operand. The code chooses the host
// text, and the verdict is left as "1" or "0" for the surrounding expr.
int stringValue(ClientData cd, Tcl_Interp* interp, int argc, const char* argv[]) {
    if (valueRefused(interp))
        return TCL_ERROR;
    if (argc != 3)
        return wrongArgs(interp);
    const int code = static_cast<int>(reinterpret_cast<intptr_t>(cd));
    const tclHostData* h = ev.host;
    const char* op = argv[1];
    std::string operand = argv[2];
    std::string value;
    if (code == 1) {
        value = h->hostType != nullptr ? h->hostType : "";
        if (operand == "local") {
            operand = h->fromHostType != nullptr ? h->fromHostType : "";
            // An "eq" on the requester's own type leaves the flag alone, so the restriction to
            // that type still applies.
            if (strcmp(op, "eq") != 0)
                ev.attrUsedFlag = 1;
        } else {
            ev.attrUsedFlag = 1;
        }
    } else if (code == 2) {
        ev.attrUsedFlag = 1;
        value = h->hostModel != nullptr ? h->hostModel : "";
        if (operand == "local")
            operand = h->fromHostModel != nullptr ? h->fromHostModel : "";
    } else if (code == 3) {
        ev.attrUsedFlag = 1;
        value = statusText(h->status);
    } else if (code == 4) {
        ev.attrUsedFlag = 1;
        value = h->hostName != nullptr ? h->hostName : "";
        // Compared as the official name known for it, never asked of a
        // name server: the evaluation runs once per host.
        if (operand != "any")
            operand = dok::nsKnownOfficialName(operand.c_str());
    } else {
        // The host has no value here: strictValues makes that an error, otherwise the test is true
        // whatever the operator.
        const char* text = findResPairValue(code - 5);
        if (text == nullptr || text[0] == '-') {
            if (h->strictValues)
                return TCL_ERROR;
            return setVerdict(interp, true);
        }
        ev.attrUsedFlag = 1;
        value = text;
    }
    if (operand == "any")
        return setVerdict(interp, true);
    // The operand is on the left, so the signs look reversed: for host value "b" and "ge" "a", c
    // is negative and the verdict is true.
    const int c = strcmp(operand.c_str(), value.c_str());
    if (strcmp(op, "eq") == 0)
        return setVerdict(interp, c == 0);
    if (strcmp(op, "ne") == 0)
        return setVerdict(interp, c != 0);
    if (strcmp(op, "ge") == 0)
        return setVerdict(interp, c <= 0);
    if (strcmp(op, "le") == 0)
        return setVerdict(interp, c >= 0);
    if (strcmp(op, "gt") == 0)
        return setVerdict(interp, c < 0);
    if (strcmp(op, "lt") == 0)
        return setVerdict(interp, c > 0);
    return TCL_ERROR;
}

int definedCommand(ClientData, Tcl_Interp* interp, int argc, const char* argv[]) {
    if (valueRefused(interp))
        return TCL_ERROR;
    if (argc != 2)
        return wrongArgs(interp);
    ev.attrUsedFlag = 1;
    int r = -1;
    for (int i = 0; i < ev.nRes; i++)
        if (strcmp(ev.copy->resName[i], argv[1]) == 0) {
            r = i;
            break;
        }
    // An unknown name fails the whole expression; it is not simply undefined.
    if (r < 0)
        return TCL_ERROR;
    const tclHostData* h = ev.host;
    if (h->resBitMaps == nullptr)
        return setVerdict(interp, false);
    markReferenced(r);
    return setVerdict(interp, dok::testBit(h->resBitMaps, r) || findResPairValue(r) != nullptr || !h->strictValues);
}

// The same test as defined, but the attribute flag is put back, so it does not lift the
// restriction to the requester's type. The resource still counts as named.
int defined2Command(ClientData cd, Tcl_Interp* interp, int argc, const char* argv[]) {
    const int before = ev.attrUsedFlag;
    int rc = definedCommand(cd, interp, argc, argv);
    ev.attrUsedFlag = before;
    return rc;
}

int evalResReq2_ext(const char* select, tclHostData* host, char restrictType, int evalMode) {
    return evaluate(select, host, restrictType, evalMode, true);
}

int evalResReq2(const char* select, tclHostData* host, char restrictType) {
    return evalResReq2_ext(select, host, restrictType, 0);
}

int evalResReq(const char* select, tclHostData* host, char restrictType) {
    return applyUnavailable(evalResReq2(select, host, restrictType), host);
}

char* reg_comp(const char* pattern) {
    // Matching against empty text only checks that the pattern compiles: 0, no match, is fine and
    // a negative result is an error. What is returned is a copy of the pattern text.
    if (pattern == nullptr || Tcl_RegExpMatch(ev.interp, "", pattern) < 0) {
        if (ev.interp != nullptr)
            Tcl_ResetResult(ev.interp);
        return nullptr;
    }
    return putstr_(pattern);
}

// 1 for a match, 0 for none, -1 for a missing argument or a bad pattern.
int reg_exec(const char* pattern, const char* text) {
    if (pattern == nullptr || text == nullptr)
        return -1;
    int rc = Tcl_RegExpMatch(ev.interp, text, pattern);
    if (rc < 0 && ev.interp != nullptr)
        Tcl_ResetResult(ev.interp);
    return rc < 0 ? -1 : rc;
}

int parseExprCommand(const char* text, Tcl_Parse* parse) {
    if (text == nullptr || parse == nullptr || ev.interp == nullptr)
        return -1;
    // The outcome is taken from errorType, which is 0 on success; the message in the interpreter
    // is discarded.
    Tcl_ParseExpr(ev.interp, text, -1, parse);
    Tcl_ResetResult(ev.interp);
    return parse->errorType;
}

namespace dok {

// True for the two selections that defaultSelectionResult can answer, whose verdict depends only
// on the types of host and requester.
bool tclSelectByTypeAlone(const char* select) {
    return select != nullptr && ev.builtinType &&
           (strcmp(select, kAnySelection) == 0 || strcmp(select, kLocalSelection) == 0);
}

bool tclRegisteredCode(const char* name, int* code, int* isMathFunc) {
    auto it = ev.registered.find(name);
    if (it == ev.registered.end())
        return false;
    *code = it->second.code;
    *isMathFunc = it->second.mathFunc ? 1 : 0;
    return true;
}

// Asks the interpreter, not the registration map, so expr is found too.
bool tclHasCommand(const char* name) {
    if (ev.interp == nullptr)
        return false;
    Tcl_CmdInfo info;
    return Tcl_GetCommandInfo(ev.interp, name, &info) != 0;
}

// Same verdict rules as evalResReq, but the selection is run from its text and the cached object
// stays untouched.
int evalResReqUncached(const char* select, tclHostData* host, char restrictType) {
    return applyUnavailable(evaluate(select, host, restrictType, 0, false), host);
}

// The table stays owned by the evaluator and is valid until the next initTcl or finiTcl.
const tclKxInfo* tclNames() {
    return ev.copy;
}

// dropInterp leaves the bitmap for reuse, so it is freed here. Evaluations return -1 until initTcl
// succeeds again.
void finiTcl() {
    dropInterp();
    dok::resetEvaluationStop();
    freeTclKxInfo(ev.copy, 1);
    ev.copy = nullptr;
    free(ev.resRefBitmap);
    ev.resRefBitmap = nullptr;
    ev.resRefWords = 0;
    ev.host = nullptr;
}

}  // namespace dok
