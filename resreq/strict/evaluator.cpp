// The strict evaluator's entry points: the process-wide compiler and
// interpreter, per-host interpreter slots, evaluation of a select for one
// host with the dedicated-resource, unavailable-host and requester-type
// rules, compaction, host identifiers and the error texts.
#include "resreq/strict/evaluator.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "base/mbtext.h"
#include "base/toolkit.h"
#include "resreq/strict/flat_program.h"
#include "resreq/strict/select_lexer.h"
#include "resreq/strict/select_parser.h"

int usingNewParser = 0;

namespace dok {

StrictEvaluator& strictEvaluator() {
    static StrictEvaluator state;
    return state;
}

}  // namespace dok

namespace {

using namespace dok;

constexpr int ST_UNAVAIL = 0x10000;
const char kPrefix[] = "Error in select section";

void logFailed(const char* fname, const char* call) {
    kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, call);
}

// The same text into a caller's buffer.
void writeFailed(char* buffer, int size, const char* fname, const char* call) {
    int saved = errno;
    if (buffer != nullptr && size > 0)
        snprintf(buffer, (size_t)size, "%s: %s() failed, %s.", fname, call, strerror(saved));
}

void copyText(char* buffer, size_t size, const char* text) {
    if (buffer != nullptr && size > 0)
        snprintf(buffer, size, "%s", text != nullptr ? text : "");
}

bool sameText(const char* a, const char* b) {
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

int bitmapWords() {
    return strictSymbols().nRes / 32 + 1;
}

bool hasDedicated(const tclHostData* host) {
    if (host->ignDedicatedResource != 0 || host->DResBitMaps == nullptr)
        return false;
    for (int w = 0; w < bitmapWords(); w++) {
        if (host->DResBitMaps[w] != 0)
            return true;
    }
    return false;
}

// A dedicated resource of the host that the select does not name, while the
// host has a Boolean-resource bitmap.
bool dedicatedNotNamed(const tclHostData* host, const evalInstance* instance) {
    if (host->resBitMaps == nullptr)
        return false;
    for (int w = 0; w < bitmapWords(); w++) {
        if ((host->DResBitMaps[w] & ~instance->resBitMaps[w]) != 0)
            return true;
    }
    return false;
}

// A select that reads nothing of the host but numbers holds only on hosts of
// the requester's type when the request asks for that.
int requesterRule(int result, const tclHostData* host, char restrictType) {
    if (result == 1 && host->attrUsed == 0 && restrictType != 0 && !sameText(host->hostType, host->fromHostType))
        return 0;
    return result;
}

void logEvalFailure(interp* in, const char* fname) {
    UniqueMalloc<char> text(errInfo2str(&in->err, ""));
    int level = in->err.kind == EK_RUNTIME && in->err.code == EC_NO_VALUE ? LOG_DEBUG2 : LOG_INFO;
    kx_syslog(level, "%s:%s", fname, text != nullptr ? text.get() : "Unknown error");
}

bool slotInTable(int slot) {
    return slot >= 0 && slot < STRICT_SLOTS && strictEvaluator().slots != nullptr;
}

void logBadSlot(const char* fname, const tclHostData* host) {
    kx_syslog(LOG_ERR, "%s: slot %d of host %s is outside the interpreter table (0 to %d)", fname, host->slot,
              host->hostName != nullptr ? host->hostName : "", STRICT_SLOTS - 1);
}

// The interpreter of the host's slot, made (with option) on first use.
interp* slotInterp(const tclHostData* host, int option, const char* fname) {
    SlotInterp& e = strictEvaluator().slots[host->slot];
    if (e.in != nullptr)
        return e.in;
    interp* in = makeInterp2(option);
    if (in == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s", fname, strerror(errno));
        return nullptr;
    }
    in->shortCircuit = 1;
    auto* context = static_cast<interpContext*>(calloc(1, sizeof(interpContext)));
    if (context == nullptr) {
        setSystemError(&in->err);
        logEvalFailure(in, fname);
        killInterp(in);
        return nullptr;
    }
    context->remote = 1;
    e.in = in;
    e.context = context;
    return in;
}

// Evaluates through the host's slot (already checked to lie in the table):
// registers computed for the slot's current host stay valid.
int execOnSlot(selectProg* prog, tclHostData* host, char restrictType, int option, const char* fname) {
    interp* in = slotInterp(host, option, fname);
    if (in == nullptr)
        return -1;
    interpContext* ctx = strictEvaluator().slots[host->slot].context;
    if (ctx->host != nullptr) {
        ctx->host = host;
    } else {
        ctx->host = host;
        setInterpContext(in, ctx);
    }
    clearError(&in->err);
    ctx->attrUsed = 0;
    ctx->loadUsed = 0;
    int result = runEval(in, prog->root);
    if (result < 0) {
        logEvalFailure(in, fname);
        return -1;
    }
    host->attrUsed = ctx->attrUsed;
    return requesterRule(result, host, restrictType);
}

// The flat form of prog, made again when the symbols have changed since;
// null when the select needs the interpreter or flat forms are off.
const flatProg* flatFor(selectProg* prog) {
    if (!strictEvaluator().flatPrograms)
        return nullptr;
    unsigned generation = symbolGeneration();
    if (prog->flatGeneration != generation) {
        freeFlatProg(prog->flat);
        prog->flat = makeFlatProg(prog->root);
        prog->flatGeneration = generation;
    }
    return prog->flat;
}

// Whether the host is one of another cluster's ("name@cluster").
int remoteHost(const tclHostData* host) {
    return jop_strchr(host->hostName, '@') != nullptr ? 1 : 0;
}

// A one-shot evaluation's verdict from the select's value: a select that
// read the load of an unavailable local host fails it; then the requester's
// type.
int onceVerdict(int result, interpContext* ctx, tclHostData* host, char restrictType) {
    if (ctx->loadUsed != 0 && host->status != nullptr && (host->status[0] & ST_UNAVAIL) && remoteHost(host) == 0)
        return 0;
    host->attrUsed = ctx->attrUsed;
    return requesterRule(result, host, restrictType);
}

// A one-shot evaluation by the process-wide interpreter.
int interpOnce(selectProg* prog, tclHostData* host, char restrictType) {
    static const char fname[] = "execResReqOnce";
    StrictEvaluator& s = strictEvaluator();
    if (s.globalInterp == nullptr && (s.globalInterp = makeInterp()) != nullptr)
        s.globalInterp->shortCircuit = 1;
    if (s.globalContext == nullptr)
        s.globalContext = static_cast<interpContext*>(calloc(1, sizeof(interpContext)));
    if (s.globalInterp == nullptr || s.globalContext == nullptr) {
        logFailed(fname, "malloc");
        return -1;
    }
    interpContext* ctx = s.globalContext;
    ctx->host = host;
    ctx->remote = remoteHost(host);
    setInterpContext(s.globalInterp, ctx);
    ctx->attrUsed = 0;
    ctx->loadUsed = 0;
    int result = runEval(s.globalInterp, prog->root);
    if (result < 0) {
        logEvalFailure(s.globalInterp, fname);
        return -1;
    }
    return onceVerdict(result, ctx, host, restrictType);
}

// A one-shot verdict by the select's flat form flat; -2 without one, or
// when it fails (the interpreter then says why).
inline int flatVerdict(const flatProg* flat, tclHostData* host, char restrictType) {
    if (flat == nullptr)
        return -2;
    interpContext ctx{host, 0, 0, 0};  // no value reads remote
    int result = runFlatProg(flat, &ctx);
    return result >= 0 ? onceVerdict(result, &ctx, host, restrictType) : -2;
}

// A one-shot evaluation: by the select's flat form flat (null: none), else
// (or when that fails, to log and keep why) by the interpreter.
int evalOnce(selectProg* prog, const flatProg* flat, tclHostData* host, char restrictType) {
    if (int verdict = flatVerdict(flat, host, restrictType); verdict != -2)
        return verdict;
    return interpOnce(prog, host, restrictType);
}

// The error text of the interpreter an evaluation used, into the message
// buffer.
void keepEvalMessage(interp* in) {
    StrictEvaluator& s = strictEvaluator();
    s.message[0] = '\0';
    if (in == nullptr)
        return;
    UniqueMalloc<char> text(errInfo2str(&in->err, ""));
    copyText(s.message, sizeof s.message, text.get());
}

// Runs a compiled select as evalResReq_new and evalResReq_new2 do: through
// the slot from 1 up, else one-shot (by flat, the program's flat form as
// flatFor gives it); the error text kept on failure.
int runForHost(evalInstance* instance, const flatProg* flat, tclHostData* host, char restrictType) {
    StrictEvaluator& s = strictEvaluator();
    int result;
    interp* used;
    if (host->slot >= 1) {
        result = execResReqEx(instance->prog, host, restrictType);
        used = slotInTable(host->slot) ? s.slots[host->slot].in : nullptr;
    } else {
        result = evalOnce(instance->prog, flat, host, restrictType);
        used = s.globalInterp;
    }
    if (result == -1) {
        keepEvalMessage(used);
        if (used == nullptr && !slotInTable(host->slot))
            snprintf(s.message, sizeof s.message, "%s: slot %d is outside the interpreter table", kPrefix,
                     host->slot);
    }
    return result;
}

// Sets the bit of every resource the program names. False when memory runs
// out on the way.
bool markResources(parserNode* root, int* bits) {
    const StrictSymbols& sym = strictSymbols();
    const int B = sym.numIndx + sym.nRes;
    try {
        // Nodes may be shared, so each is visited once.
        std::unordered_set<const parserNode*> seen;
        std::vector<const parserNode*> stack{root};
        while (!stack.empty()) {
            const parserNode* n = stack.back();
            stack.pop_back();
            if (n == nullptr || !seen.insert(n).second)
                continue;
            if (n->op == OP_CONST && n->type == TP_VARS && n->value.ival >= 0) {
                const parserSymbol* s = symbolByNumber(n->value.ival);
                if (s != nullptr && s->kind == TP_NUMERIC && s->value >= sym.numIndx && s->value < B)
                    bits[(s->value - sym.numIndx) / 32] |= (int)(1u << ((s->value - sym.numIndx) % 32));
                else if (s != nullptr && s->kind == TP_BOOLEAN && s->value >= 0 && s->value < sym.nRes)
                    bits[s->value / 32] |= (int)(1u << (s->value % 32));
            }
            stack.push_back(n->left);
            stack.push_back(n->right);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void releaseKept() {
    StrictEvaluator& s = strictEvaluator();
    destroyEvalInstance(s.kept);
    s.kept = nullptr;
    free(s.keptText);
    s.keptText = nullptr;
}

// The instance of select: the kept one when the text is the same, else a
// new one that is kept in its place. Null with the message set.
evalInstance* instanceFor(const char* select, bool* owned) {
    StrictEvaluator& s = strictEvaluator();
    *owned = false;
    if (s.kept != nullptr && strcmp(s.keptText, select) == 0)
        return s.kept;
    releaseKept();
    evalInstance* instance = nullptr;
    if (createEvalInstance(select, &instance, s.message, (int)sizeof s.message - 1) != 0)
        return nullptr;
    if ((s.keptText = strdup(select)) == nullptr) {
        *owned = true;  // used once, as if nothing were kept
        return instance;
    }
    s.kept = instance;
    return instance;
}

// Slot registers would not survive the renumbering of a compaction.
void forgetSlotHosts() {
    StrictEvaluator& s = strictEvaluator();
    for (int i = 0; s.slots != nullptr && i < STRICT_SLOTS; i++) {
        if (s.slots[i].context != nullptr)
            s.slots[i].context->host = nullptr;
    }
}

int compactIfDue() {
    parser* p = strictEvaluator().globalParser;
    bool due = p->optLevel < 1 ? p->nextBoolReg > GC_BOOL_REGS : p->killedProgs > GC_KILLED_PROGS;
    if (!due)
        return 0;
    forgetSlotHosts();
    return compressParserRegs(p);
}

// Error texts are cut to their buffer on purpose.
__attribute__((format(printf, 3, 4))) void put(char* buf, size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, size, format, ap);
    va_end(ap);
}

// The texts of one kind; empty for a code without one.
void describe(const errInfo* err, const char* token, char* buf, size_t size) {
    const int* q = err->param;
    const char* name = err->text != nullptr ? err->text : "";
    switch (err->kind * 100 + err->code) {
    case 202: put(buf, size, "%s: Unknown token (%s)", kPrefix, token); return;
    case 203: put(buf, size, "%s: Badly formed number (%s) starts with a zero", kPrefix, token); return;
    case 204: put(buf, size, "%s: Missing quote character in (%s)", kPrefix, token); return;
    case 205: put(buf, size, "%s: Quote character is unmatched in (%s)", kPrefix, token); return;
    case 206: put(buf, size, "%s: Incorrect characters in string (%s)", kPrefix, token); return;
    case 301: put(buf, size, "%s: Unknown resource name (%s)", kPrefix, name); return;
    case 302: put(buf, size, "%s: Badly formed token (%s)", kPrefix, token); return;
    case 308:
        put(buf, size, "%s: Expected %s but found %s", kPrefix, getTokName(q[1]), getTokName(q[0]));
        return;
    case 407:
        put(buf, size, "%s: Cannot cast from type %s to type %s", kPrefix, getTPName(q[0]), getTPName(q[1]));
        return;
    case 409: {
        bool right = q[3] != TP_UNKNOWN;
        put(buf, size, "%s: Operator %s cannot be used with type %s%s%s to get type %s", kPrefix,
                 getOPName(q[0]), getTPName(q[2]), right ? "," : "", right ? getTPName(q[3]) : "",
                 getTPName(q[1]));
        return;
    }
    case 415: copyText(buf, size, "QAL internal register error"); return;
    case 516: put(buf, size, "%s: Floating point overflow", kPrefix); return;
    case 517: put(buf, size, "%s: Floating point exception, NAN obtained", kPrefix); return;
    case 518: put(buf, size, "%s: Failed to get the value of an QAL resource", kPrefix); return;
    case 519: put(buf, size, "%s: resource name \"%s\" cannot be used in defined()", kPrefix, name); return;
    default: break;
    }
    if (err->kind == EK_RUNTIME)
        put(buf, size, "%s: Unknown runtime error", kPrefix);
}

}  // namespace

char* errInfo2str(errInfo* err, const char* token) {
    if (err == nullptr)
        return nullptr;
    auto* buf = static_cast<char*>(malloc(512));
    if (buf == nullptr) {
        logFailed("errInfo2str", "malloc");
        return nullptr;
    }
    buf[0] = '\0';
    char tok[1024];
    copyText(tok, sizeof tok, token);
    if (err->kind == EK_NONE || err->kind > EK_RUNTIME)
        copyText(buf, 512, "Unknown QAL internal error");
    else if (err->kind == EK_SYSTEM)
        snprintf(buf, 512, "Error from syslib: %s", strerror((int)err->code));
    else
        describe(err, tok, buf, 512);
    return buf;
}

int initNewParser(tclKxInfo* info) {
    static const char fname[] = "initNewParser";
    StrictEvaluator& s = strictEvaluator();
    if (s.globalParser == nullptr) {
        if (s.slots == nullptr && (s.slots = new (std::nothrow) SlotInterp[STRICT_SLOTS]) == nullptr) {
            logFailed(fname, "malloc");
            return -1;
        }
        if ((s.globalParser = makeParser()) == nullptr) {
            logFailed(fname, "makeParser");
            return -1;
        }
        s.globalParser->lookup = symlookup;
    }
    // Symbols are about to change; the next select is compiled afresh.
    releaseKept();
    return buildSymbolTable(info) == 0 ? 0 : -1;
}

int finiNewParser(void) {
    StrictEvaluator& s = strictEvaluator();
    releaseKept();
    for (int i = 0; s.slots != nullptr && i < STRICT_SLOTS; i++) {
        free(s.slots[i].context);
        killInterp(s.slots[i].in);
        s.slots[i] = SlotInterp{};
    }
    delete[] s.slots;
    s.slots = nullptr;
    killInterp(s.globalInterp);
    free(s.globalContext);
    killParser(s.globalParser);
    freeSymbolTable();
    if (s.hostIdsReady)
        h_freeRefTab_(&s.hostIds);
    s = StrictEvaluator();
    return 0;
}

selectProg* parseQALSelect(const char* text) {
    parser* p = strictEvaluator().globalParser;
    if (p == nullptr) {
        kx_syslog(LOG_ERR, "QAL new parser has not been initialized correctly. ");
        return nullptr;
    }
    if (text == nullptr) {
        kx_syslog(LOG_ERR, "parseQALSelect() do not accept NULL pointer as select string");
        return nullptr;
    }
    clearError(&p->err);
    killLexer(p->lexer);
    if ((p->lexer = makeLexer(text)) == nullptr) {
        setSystemError(&p->err);
        return nullptr;
    }
    p->token = p->lexer->scan(p->lexer);
    parserNode* root = parseSelect(p);
    return root != nullptr ? saveTree(p, root) : nullptr;
}

int createEvalInstance(const char* text, evalInstance** instance, char* buffer, int size) {
    static const char fname[] = "createEvalInstance";
    parser* p = strictEvaluator().globalParser;
    auto* inst = static_cast<evalInstance*>(calloc(1, sizeof(evalInstance)));
    if (inst == nullptr) {
        writeFailed(buffer, size, fname, "malloc");
        return -1;
    }
    if (p != nullptr)
        clearError(&p->err);
    if ((inst->prog = parseQALSelect(text)) == nullptr) {
        free(inst);
        if (p == nullptr) {
            copyText(buffer, (size_t)size, "QAL new parser has not been initialized correctly.");
            return -1;
        }
        char token[1024] = "";
        if (p->lexer != nullptr)
            snprintf(token, sizeof token, "%.*s", p->lexer->len, p->lexer->text + p->lexer->pos);
        UniqueMalloc<char> message(errInfo2str(&p->err, token));
        if (message == nullptr)
            writeFailed(buffer, size, fname, "malloc");
        else if ((int)strlen(message.get()) >= size)
            writeFailed(buffer, size, fname, "strncpy");
        else
            copyText(buffer, (size_t)size, message.get());
        return -1;
    }
    inst->resBitMaps = static_cast<int*>(calloc((size_t)bitmapWords(), sizeof(int)));
    if (inst->resBitMaps == nullptr) {
        writeFailed(buffer, size, fname, "calloc");
        destroyEvalInstance(inst);
        return -1;
    }
    if (!markResources(inst->prog->root, inst->resBitMaps)) {
        copyText(buffer, (size_t)size, "Failed to create resource bitmap");
        destroyEvalInstance(inst);
        return -1;
    }
    *instance = inst;
    return 0;
}

void destroyEvalInstance(evalInstance* instance) {
    if (instance == nullptr)
        return;
    free(instance->resBitMaps);
    if (instance->prog != nullptr)
        killProg(instance->prog->parser, instance->prog);
    free(instance);
}

namespace {

// The default selections a request without a select of its own brings, for
// every host.
enum class DefaultSelect { None, Any, Local };

DefaultSelect defaultSelectOf(const char* select) {
    if (select[0] != 't')
        return DefaultSelect::None;
    if (strcmp(select, "type == any") == 0)
        return DefaultSelect::Any;
    return strcmp(select, "type == local") == 0 ? DefaultSelect::Local : DefaultSelect::None;
}

// The verdict on a default selection, judged without the interpreter: what
// the interpreter would say, with host->attrUsed set as it sets it; -2 for
// None, or a host the interpreter is left to judge (no type, no requester's
// type, a slot outside the table).
int defaultSelectVerdict(DefaultSelect kind, tclHostData* host, char restrictType) {
    if (kind == DefaultSelect::None || host->hostType == nullptr || (host->slot >= 1 && !slotInTable(host->slot)))
        return -2;
    if (kind == DefaultSelect::Any) {
        // "any" is a use of the attribute, so the requester's type is no
        // restriction.
        host->attrUsed = 1;
        return 1;
    }
    if (host->fromHostType == nullptr || strcmp(host->fromHostType, "any") == 0)
        return -2;
    // An equality with the requester's own type is no use of the attribute.
    host->attrUsed = 0;
    return requesterRule(strcmp(host->hostType, host->fromHostType) == 0 ? 1 : 0, host, restrictType);
}

// One select judged for hosts one after the other, as evalResReq_new judges
// each: the select's kind, instance and flat form found once, for the first
// host that needs them.
class SelectRun {
public:
    SelectRun(const char* select, char restrictType)
        : select_(select), restrictType_(restrictType),
          kind_(select != nullptr && *select != '\0' ? defaultSelectOf(select) : DefaultSelect::None) {}
    ~SelectRun() {
        if (owned_)
            destroyEvalInstance(instance_);
    }
    SelectRun(const SelectRun&) = delete;
    SelectRun& operator=(const SelectRun&) = delete;

    int judge(tclHostData* host) {
        const bool dedicated = hasDedicated(host);
        if (select_ == nullptr || *select_ == '\0')
            return dedicated ? 0 : 1;
        if (!dedicated) {
            if (int verdict = defaultSelectVerdict(kind_, host, restrictType_); verdict != -2)
                return verdict;
        }
        if (!compiled_) {
            compiled_ = true;
            instance_ = instanceFor(select_, &owned_);
        }
        // A select that does not compile fails on every host alike, its
        // text kept from the one attempt.
        if (instance_ == nullptr)
            return -1;
        if (dedicated && dedicatedNotNamed(host, instance_))
            return 0;
        if (host->slot >= 1)
            return runForHost(instance_, nullptr, host, restrictType_);
        // Only a one-shot evaluation reads the flat form, so only one makes it.
        if (!flatKnown_) {
            flatKnown_ = true;
            flat_ = flatFor(instance_->prog);
        }
        if (int verdict = flatVerdict(flat_, host, restrictType_); verdict != -2)
            return verdict;
        // The interpreter says why the flat form failed, or judges a select
        // that has none.
        return runForHost(instance_, nullptr, host, restrictType_);
    }

private:
    const char* select_;
    char restrictType_;
    DefaultSelect kind_;
    bool compiled_ = false;
    bool owned_ = false;
    bool flatKnown_ = false;
    evalInstance* instance_ = nullptr;
    const flatProg* flat_ = nullptr;
};

}  // namespace

int evalResReq_new(const char* select, tclHostData* host, char restrictType) {
    if (host == nullptr)
        return -1;
    return SelectRun(select, restrictType).judge(host);
}

bool dok::strictSelectByTypeAlone(const char* select) {
    return select == nullptr || *select == '\0' || defaultSelectOf(select) != DefaultSelect::None;
}

int evalResReqBatch_new(const char* select, tclHostData* hosts, int n, char restrictType, int* verdicts) {
    if (hosts == nullptr || verdicts == nullptr || n <= 0)
        return 0;
    SelectRun run(select, restrictType);
    // Ahead of the host being judged, its successors' load values are
    // fetched: waiting on them would otherwise be most of a host's cost.
    constexpr int kAhead = 4;
    int yes = 0;
    for (int i = 0; i < n; i++) {
        if (i + kAhead < n && hosts[i + kAhead].loadIndex != nullptr) {
            // The built-in indices may straddle two cache lines.
            const char* values = reinterpret_cast<const char*>(hosts[i + kAhead].loadIndex);
            __builtin_prefetch(values);
            __builtin_prefetch(values + 60);
        }
        verdicts[i] = run.judge(&hosts[i]);
        yes += verdicts[i] == 1;
    }
    return yes;
}

int execResReqOnce(selectProg* prog, tclHostData* host, char restrictType) {
    if (prog == nullptr || host == nullptr)
        return -1;
    return evalOnce(prog, flatFor(prog), host, restrictType);
}

int execResReqEx(selectProg* prog, tclHostData* host, char restrictType) {
    static const char fname[] = "execResReqEx";
    if (prog == nullptr || host == nullptr)
        return -1;
    if (!slotInTable(host->slot)) {
        logBadSlot(fname, host);
        return -1;
    }
    return execOnSlot(prog, host, restrictType, 0, fname);
}

int evalResReq_new2(evalInstance* instance, tclHostData* host, char restrictType) {
    if (instance == nullptr || host == nullptr)
        return -1;
    if (hasDedicated(host) && dedicatedNotNamed(host, instance))
        return 0;
    return runForHost(instance, host->slot >= 1 ? nullptr : flatFor(instance->prog), host, restrictType);
}

int evalResReq_new3(evalInstance* instance, tclHostData* host, char restrictType, char** text, int option) {
    if (text != nullptr)
        *text = nullptr;
    if (instance == nullptr || host == nullptr)
        return -1;
    if (!slotInTable(host->slot)) {
        logBadSlot("evalResReq_new3", host);
        return -1;
    }
    if (hasDedicated(host) && dedicatedNotNamed(host, instance))
        return 0;
    int result = execOnSlot(instance->prog, host, restrictType, option, "execResReqEx");
    interp* in = strictEvaluator().slots[host->slot].in;
    if (result == -1 && text != nullptr && host->slot != 0 && in != nullptr)
        *text = errInfo2str(&in->err, "");
    return result;
}

void newParserGC(void) {
    if (strictEvaluator().globalParser == nullptr)
        return;
    releaseKept();
    compactIfDue();
}

int newParserFinishSchedSession(void) {
    if (strictEvaluator().globalParser == nullptr)
        return 0;
    forgetSlotHosts();
    return compactIfDue() < 0 ? -1 : 0;
}

int allocUniqId(const char* name) {
    StrictEvaluator& s = strictEvaluator();
    if (name == nullptr)
        return -1;
    if (!s.hostIdsReady && s.maxHostId == 0) {
        h_initTab_(&s.hostIds, 1023);
        s.hostIdsReady = s.hostIds.slotPtr != nullptr;
    }
    if (!s.hostIdsReady)
        return -1;
    int isNew = 0;
    hEnt* ent = h_addEnt_(&s.hostIds, name, &isNew);
    if (ent == nullptr)
        return -1;
    if (isNew)
        ent->hData = reinterpret_cast<void*>((intptr_t)++s.maxHostId);
    return (int)reinterpret_cast<intptr_t>(ent->hData);
}

int getMaxHostId(void) {
    return strictEvaluator().maxHostId;
}

char* getParserErrMsg(void) {
    return strictEvaluator().message;
}
