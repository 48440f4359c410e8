// The selection trimmer: its own tokenizer and operator-precedence parser
// over a translated selection, rebuilding the kept conditions fully
// parenthesised; and the trim criteria, mode and resource reference table.
#include "resreq/trim.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "base/containers/hash_table.h"
#include "base/containers/obs_list.h"
#include "base/log.h"
#include "base/str_util.h"
#include "resreq/resreq_internal.h"
#include "resreq/tcl_eval.h"

namespace {

// ---- Process-wide state ------------------------------------------------------

struct TrimState {
    // Zero selects the non-strict rules, and any other value the strict ones.
    int mode = 0;
    hTab* criteria = nullptr;   // names only, no data
    // Null until initResReqTrimResRefTab succeeds. While it is null isTrimResName finds nothing,
    // so in non-strict mode a call such as lic() is dropped instead of becoming a defined2 test.
    hTab* resRefTab = nullptr;  // resource names of the evaluator's copy
};
TrimState state;

// Takes the pointer by reference so that the caller's variable is null afterwards; a second call
// is then a no-op.
void freeNameTable(hTab*& tab) {
    if (tab == nullptr)
        return;
    h_freeRefTab_(tab);
    free(tab);
    tab = nullptr;
}

void logFailed(const char* fname, const char* call) {
    kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, call);
}

// ---- Operators, operands and stack entries ------------------------------------

enum OpKind { BINARY, UNARY, PAREN };

// A higher prec binds tighter. The parentheses have 0, below every real operator, so no precedence
// comparison applies them.
struct TrimOp {
    int opcode;
    const char* text;
    int prec;
    OpKind kind;
};

// Only the opcodes the code tests by name are listed. The numbers must match the first column of
// kOps, which is written in plain figures.
enum {
    OPC_OR = 1,
    OPC_AND = 2,
    OPC_EQ = 6,
    OPC_NE = 7,
    OPC_LT = 8,
    OPC_GT = 9,
    OPC_LE = 10,
    OPC_GE = 11,
    OPC_ADD = 14,
    OPC_SUB = 15,
    OPC_MUL = 16,
    OPC_DIV = 17,
    OPC_NEG = 19,
    OPC_POS = 20,
    OPC_LPAREN = 23,
    OPC_RPAREN = 24,
};

// Tried in this order, each by its whole text, so a two-character operator
// wins over its first character. The last two rows are never found by text:
// they stand in for "-" and "+" where an operand is due.
constexpr TrimOp kOps[] = {
    {12, "<<", 8, BINARY},  {13, ">>", 8, BINARY},  {6, "==", 6, BINARY},   {7, "!=", 6, BINARY},
    {2, "&&", 2, BINARY},   {1, "||", 1, BINARY},   {10, "<=", 7, BINARY},  {11, ">=", 7, BINARY},
    {21, "~", 11, UNARY},   {22, "!", 11, UNARY},   {16, "*", 10, BINARY},  {17, "/", 10, BINARY},
    {18, "%", 10, BINARY},  {14, "+", 9, BINARY},   {15, "-", 9, BINARY},   {8, "<", 7, BINARY},
    {9, ">", 7, BINARY},    {5, "&", 5, BINARY},    {4, "^", 4, BINARY},    {3, "|", 3, BINARY},
    {23, "(", 0, PAREN},    {24, ")", 0, PAREN},    {19, "-", 11, UNARY},   {20, "+", 11, UNARY},
};
// Counts the rows up to and including ")". A row added to the searched part must move this count
// and the two sign indices below with it.
constexpr int kFoundByText = 22;
constexpr const TrimOp* kMinusSign = &kOps[22];
constexpr const TrimOp* kPlusSign = &kOps[23];

// The test for the terminating zero is needed because strchr also finds the end of its own string;
// without it the end of a text would count as an operator.
bool isOperatorChar(char c) {
    return c != '\0' && strchr("-~!*/%+<>()=&|^", c) != nullptr;
}

bool isTerminator(char c) {
    return c != '\0' && strchr(" \t\n;]\\$[", c) != nullptr;
}

// An F_CALL node holds the bare name without "()", so the name can be looked up as it is;
// rendered() adds the brackets. A command or a composed text is already complete.
enum Form { F_WORD = 0, F_COMMAND = 1, F_CALL = 2, F_COMPOSED = 3 };
// The values are bits because arithmetic joins the states of both sides: mem()-1 gets 8|1 = 9,
// which counts both as kept and as memory-like. S_TRIMMED and S_REPLACED are compared whole and
// never enter such a union.
enum State { S_KEPT = 1, S_TRIMMED = 2, S_MEMORY = 8, S_REPLACED = 16 };

// The node owns its text, which setText replaces and freeNode releases.
struct trimNode {
    int form;
    int state;
    char* text;
};

// A stack entry: list links, then the operator row or the operand node.
struct TrimEntry {
    // Must stay the first member, since the list functions pass listEntry_t pointers that are cast
    // straight to TrimEntry.
    listEntry_t link;
    const TrimOp* op;
    // Null in an operator entry. destroyEntry serves both stacks and frees whatever stands here.
    trimNode* node;
};

void freeNode(trimNode* n) {
    if (n == nullptr)
        return;
    free(n->text);
    free(n);
}

// The entry must already be off its list, or be handed over by listDestroy. The operator row is
// not freed, as it points into the constant table.
void destroyEntry(listEntry_t* e) {
    auto* entry = reinterpret_cast<TrimEntry*>(e);
    freeNode(entry->node);
    free(entry);
}

// Null when the stack is empty, which the callers use to tell that operators or operands have run
// out.
TrimEntry* front(list_t* stack) {
    return reinterpret_cast<TrimEntry*>(listGetFrontEntry(stack));
}

// The text as it stands in a composition: a function call gets its "()".
std::string rendered(const trimNode* n) {
    std::string s = n->text != nullptr ? n->text : "";
    if (n->form == F_CALL)
        s += "()";
    return s;
}

bool isMemoryName(const std::string& name) {
    return name == "mem" || name == "swp" || name == "swap";
}

// ---- The trimmer over one text ---------------------------------------------------

enum Prev { PREV_NONE, PREV_OPERAND, PREV_OPERATOR, PREV_CLOSE };

// Runs one shunting-yard pass over a caller's record. The status drives it: 0 while reading, 1
// once the text is read, 2 after a syntax error, 3 after a failed allocation. From 2 on the
// evaluation steps do nothing, and the stacks stay in the record until freeTclTrimer.
class Trimmer {
public:
    explicit Trimmer(tclTrimer* t) : t_(t) {}
    int run(const char* text);

private:
    void syntax(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void noMemory(const char* fname) {
        logFailed(fname, "malloc");
        t_->status = 3;
    }
    const char* at() const { return t_->text + t_->pos; }
    void skipBlanks() {
        while (dok::isBlank(*at()))
            t_->pos++;
    }

    const TrimOp* nextOperator();
    int pushOperator(TrimEntry* entry);
    void applyOperator();
    trimNode* getExprNode();
    bool readCommand(trimNode* node);
    void classifyCall(trimNode* node);
    void evalUnary(const TrimOp* op, trimNode* operand);
    void evalBinary(const TrimOp* op, trimNode* left, trimNode* right);
    void evalStrict(const TrimOp* op, trimNode* left, trimNode* right);
    void evalLoose(const TrimOp* op, trimNode* left, trimNode* right);
    bool setText(trimNode* n, const std::string& text, const char* fname);
    void compose(const TrimOp* op, trimNode* left, const trimNode* right, int newState, bool bounded);
    void becomeText(trimNode* left, const trimNode* side, int newState);
    static void takeRight(trimNode* left, trimNode* right);
    bool finish();

    tclTrimer* t_;
};

void Trimmer::syntax(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(t_->errMsg, sizeof t_->errMsg, format, ap);
    va_end(ap);
    t_->status = 2;
}

// Past white space, the operator that stands there; none at the end (the text
// is then read) or before an operand. A "=" that begins no operator of the
// table is refused.
const TrimOp* Trimmer::nextOperator() {
    // Only spaces between tokens are passed here; the end of the text sets status 1, which
    // getExprNode then sees and returns at once without an operand.
    skipBlanks();
    if (*at() == '\0') {
        t_->status = 1;
        return nullptr;
    }
    if (!isOperatorChar(*at()))
        return nullptr;
    // Yields the binary "-" or "+" in every case; run() swaps in the sign, since only it knows
    // what came before.
    for (int i = 0; i < kFoundByText; i++) {
        size_t len = strlen(kOps[i].text);
        if (strncmp(at(), kOps[i].text, len) == 0) {
            t_->pos += (int)len;
            return &kOps[i];
        }
    }
    syntax("unknown operator '%c'", *at());
    return nullptr;
}

// On 0 the entry has gone to the stack or been freed; on -1 the caller still owns it. A ")" is
// never stored: it applies operators down to the nearest "(" and frees both parentheses, which
// leaves the inner value on the operand stack.
int Trimmer::pushOperator(TrimEntry* entry) {
    const TrimOp* op = entry->op;
    if (op->opcode == OPC_RPAREN) {
        // An empty stack at the start gets its own message: "1)" ends here, while "1 + 2)" first
        // applies the "+" and fails in the loop.
        if (t_->opStack->numEnts == 0) {
            syntax("No '(' found on the op stack");
            return -1;
        }
        // Ends because applyOperator takes one entry off the stack on each turn, even after an
        // error.
        for (;;) {
            TrimEntry* top = front(t_->opStack);
            if (top == nullptr) {
                syntax("unmatched '(' for ')'");
                return -1;
            }
            if (top->op->opcode == OPC_LPAREN) {
                listRemoveEntry(t_->opStack, &top->link);
                free(top);
                free(entry);
                return 0;
            }
            applyOperator();
        }
    }
    if (op->opcode != OPC_LPAREN) {
        // Binary operators associate to the left, unary ones to the right; a
        // "(" on top (precedence 0) stops both.
        for (TrimEntry* top; (top = front(t_->opStack)) != nullptr;) {
            // In "a - b - c" the second "-" meets 9 >= 9, so a-b is composed first. In "a + b * c"
            // the "*" meets 9 >= 10, which is false, and waits on top. For "- - a" 11 > 11 is
            // false, so the inner sign is applied first.
            bool applies = op->kind == UNARY ? top->op->prec > op->prec : top->op->prec >= op->prec;
            if (!applies)
                break;
            applyOperator();
        }
    }
    listInsertEntryAtFront(t_->opStack, &entry->link);
    return 0;
}

// Applies the top operator to the operand stack and frees its entry. With
// too few operands it only drops what it took.
void Trimmer::applyOperator() {
    TrimEntry* opEntry = front(t_->opStack);
    if (opEntry == nullptr)
        return;
    listRemoveEntry(t_->opStack, &opEntry->link);
    const TrimOp* op = opEntry->op;
    free(opEntry);
    // A unary operator changes the top operand in place, so the operand stack keeps its height.
    if (op->kind == UNARY) {
        if (TrimEntry* top = front(t_->exprStack))
            evalUnary(op, top->node);
        return;
    }
    // The left operand stays on the stack and becomes the result, while the right one is always
    // destroyed. An unclosed "(" also comes through here from finish(): in "(mem() > 1" it removes
    // the only operand, and the count of 0 is then reported.
    TrimEntry* right = front(t_->exprStack);
    if (right == nullptr)
        return;
    listRemoveEntry(t_->exprStack, &right->link);
    TrimEntry* left = front(t_->exprStack);
    if (left != nullptr)
        evalBinary(op, left->node, right->node);
    destroyEntry(&right->link);
}

// A bracketed command at "[", up to its "]": the node's text is the whole
// command; its first bare word decides the state (a criterion keeps it),
// except in a defined test, where the quoted words do. Nothing decides:
// dropped.
bool Trimmer::readCommand(trimNode* node) {
    const char* s = t_->text;
    const int start = t_->pos;
    int i = start + 1;
    bool sawName = false, definedTest = false;
    // Zero means that no word has decided yet, which works because no state has the value 0.
    int decided = 0;
    for (;;) {
        while (dok::isBlank(s[i]))
            i++;
        char c = s[i];
        if (c == '\0') {
            syntax("unmatched command terminator at position %d", start);
            return false;
        }
        if (c == ']') {
            i++;
            break;
        }
        if (c == '"') {
            int j = i + 1;
            while (s[j] != '\0' && s[j] != '"')
                j += (s[j] == '\\' && s[j + 1] != '\0') ? 2 : 1;
            if (s[j] == '\0') {
                syntax("unmatched double quote at position %d", start);
                return false;
            }
            // Each quoted word of a defined test overrides the one before, so the last one
            // decides. In other commands quoted words are only skipped.
            if (definedTest)
                decided = isResReqTrimCriterion(std::string(s + i + 1, (size_t)(j - i - 1)).c_str()) ? S_KEPT
                                                                                                     : S_TRIMMED;
            i = j + 1;
        } else if (c == '{') {
            // The first "}" closes the word, without nesting. A "]" inside, as in {a]b}, therefore
            // does not end the command.
            const char* close = strchr(s + i + 1, '}');
            if (close == nullptr) {
                syntax("unmatched open brace { at position %d", start);
                return false;
            }
            i = (int)(close - s) + 1;
        } else {
            int j = i;
            while (s[j] != '\0' && !isTerminator(s[j]))
                j++;
            if (s[j] == '\0') {
                syntax("unmatched command terminator at position %d", start);
                return false;
            }
            if (j == i) {
                i++;  // a lone terminator ("[", "$", ";", "\") is no word
                continue;
            }
            std::string word(s + i, (size_t)(j - i));
            // Only the first bare word is looked at. In ["ncpus"] there is none, so nothing
            // decides and the command is dropped even when ncpus is a criterion.
            if (!sawName) {
                sawName = true;
                if (word == "defined")
                    definedTest = true;
                else
                    decided = isResReqTrimCriterion(word.c_str()) ? S_KEPT : S_TRIMMED;
            }
            i = j;
        }
    }
    node->form = F_COMMAND;
    node->state = decided != 0 ? decided : S_TRIMMED;
    t_->pos = i;
    return setText(node, std::string(s + start, (size_t)(i - start)), "getExprNode");
}

// The state of a function call, replacing a resource's value by a test that
// the host has it.
void Trimmer::classifyCall(trimNode* node) {
    std::string name = node->text;
    // The criteria come first: with mem as a criterion, mem() < 100 stays whole, while otherwise
    // its memory state makes the upper bound go.
    if (isResReqTrimCriterion(name.c_str())) {
        node->state = S_KEPT;
    } else if (state.mode != 0) {
        node->state = S_TRIMMED;
    } else if (isMemoryName(name)) {
        node->state = S_MEMORY;
    } else if (isTrimResName(name.c_str()) == 0) {
        static const char format[] = "[defined2 \"%s\"]";
        char buf[152];
        int n = snprintf(buf, sizeof buf, format, name.c_str());
        // The fixed part of the format takes 13 characters and the terminating zero one, so 152
        // bytes hold a name of up to 138: 152 - 16 + 2.
        if (n < 0 || n >= (int)sizeof buf) {
            syntax("resource name longer than %d characters at position %d",
                   (int)(sizeof buf - sizeof format + 2), t_->pos);
            return;
        }
        if (setText(node, buf, "getExprNode")) {
            // The form must change along with the text, or rendered() would add "()" after the
            // closing bracket.
            node->form = F_COMMAND;
            node->state = S_REPLACED;
        }
    } else {
        node->state = S_TRIMMED;
    }
}

// One operand: a bracketed command, or a word (a function call when "()"
// follows at once). Null at the end of the text or after an error.
trimNode* Trimmer::getExprNode() {
    if (t_->status != 0)
        return nullptr;
    skipBlanks();
    char c = *at();
    if (c == '\0') {
        t_->status = 1;
        return nullptr;
    }
    // The "[" is in the terminator set because it ends a word, but at the start of an operand it
    // opens a command.
    if (isTerminator(c) && c != '[') {
        syntax("Unexpected word terminator <%c> at <%d>", c, t_->pos);
        return nullptr;
    }
    auto* node = dok::rrAlloc<trimNode>(1);
    if (node == nullptr) {
        noMemory("getExprNode");
        return nullptr;
    }
    if (c == '[') {
        if (!readCommand(node)) {
            freeNode(node);
            return nullptr;
        }
        return node;
    }
    int len = 0;
    while (at()[len] != '\0' && !isTerminator(at()[len]) && !isOperatorChar(at()[len]))
        len++;
    if (len == 0) {
        syntax("cannot get complete token at position %d", t_->pos);
        freeNode(node);
        return nullptr;
    }
    if (!setText(node, std::string(at(), (size_t)len), "getExprNode")) {
        freeNode(node);
        return nullptr;
    }
    t_->pos += len;
    // The brackets must follow without a gap; after a blank the "(" would be read as an operator.
    if (strncmp(at(), "()", 2) == 0) {
        node->form = F_CALL;
        t_->pos += 2;
        classifyCall(node);
    } else {
        node->form = F_WORD;
        // Numbers and other plain words are kept in both modes, so whether a comparison stays
        // depends on its other side.
        node->state = S_KEPT;
    }
    // classifyCall returns nothing and reports a name that is too long, or a failed allocation,
    // through the status alone.
    if (t_->status != 0) {
        freeNode(node);
        return nullptr;
    }
    return node;
}

// Allocates before it frees, so on failure the node still has its old text and can be freed as
// usual.
bool Trimmer::setText(trimNode* n, const std::string& text, const char* fname) {
    char* copy = dok::rrAlloc<char>(text.size() + 1);
    if (copy == nullptr) {
        noMemory(fname);
        return false;
    }
    memcpy(copy, text.c_str(), text.size() + 1);
    free(n->text);
    n->text = copy;
    return true;
}

// An unkept operand takes its operator with it. A lost operator would turn
// the condition round, so a failed allocation ends the trimming.
void Trimmer::evalUnary(const TrimOp* op, trimNode* operand) {
    // Status 1 must pass, since finish() applies the remaining operators after the text is read. A
    // replaced operand drops its operator too: !fs() becomes [defined2 "fs"]. The state is left as
    // it was, so -mem() still counts as memory.
    if (t_->status >= 2 || operand->state == S_TRIMMED || operand->state == S_REPLACED)
        return;
    if (setText(operand, std::string(op->text) + rendered(operand), "evalUnary"))
        operand->form = F_COMPOSED;
}

// "(" left op right ")" into the left node. The non-strict mode's texts are
// bounded: a longer one is refused as a syntax error.
void Trimmer::compose(const TrimOp* op, trimNode* left, const trimNode* right, int newState, bool bounded) {
    // The whole text is built before setText replaces left's, which it contains. In the bounded
    // mode a word of 507 characters in "(" word ">1)" makes 511 and fits; one more is refused.
    std::string text = "(" + rendered(left) + op->text + rendered(right) + ")";
    if (bounded && text.size() >= TRIM_TEXT_SIZE) {
        syntax("expression longer than %d characters at position %d", TRIM_TEXT_SIZE - 1, t_->pos);
        return;
    }
    if (setText(left, text, "evalBinary")) {
        left->form = F_COMPOSED;
        left->state = newState;
    }
}

// The left node becomes one side's text alone.
void Trimmer::becomeText(trimNode* left, const trimNode* side, int newState) {
    if (setText(left, rendered(side), "evalBinary")) {
        left->form = F_COMPOSED;
        left->state = newState;
    }
}

// The left node takes the right one's text and form, as a replaced term.
void Trimmer::takeRight(trimNode* left, trimNode* right) {
    // Swapping needs no allocation and so cannot fail. The right node now holds the left's old
    // text, which is freed with its entry.
    std::swap(left->text, right->text);
    left->form = right->form;
    left->state = S_REPLACED;
}

// Strict mode: only terms of the criteria stay.
void Trimmer::evalStrict(const TrimOp* op, trimNode* left, trimNode* right) {
    // Here a term is either kept or trimmed, as classifyCall gives no other state in this mode.
    // With one side gone "&&" leaves the other side standing, while any other operator loses its
    // meaning and is trimmed as a whole.
    if (left->state == S_KEPT && right->state == S_KEPT) {
        compose(op, left, right, S_KEPT, false);
    } else if (op->opcode != OPC_AND) {
        left->state = S_TRIMMED;
    } else if (left->state == S_TRIMMED) {
        becomeText(left, right, right->state);
    } else if (right->state == S_TRIMMED && left->form == F_CALL) {
        becomeText(left, left, left->state);
    }
}

// Non-strict mode: other resources become tests that the host has them, a
// lower bound on a memory value stays and an upper bound goes, and what
// cannot be kept is dropped.
void Trimmer::evalLoose(const TrimOp* op, trimNode* left, trimNode* right) {
    const int L = left->state, R = right->state;
    // A bare mem() has only the memory bit and is not kept as a condition: "mem() && ncpus() > 1"
    // leaves (ncpus()>1). Once it has been compared, its state is S_KEPT and it stays.
    auto logicKept = [](int s) { return (s & S_KEPT) != 0 || s == S_REPLACED; };
    auto memory = [](int s) { return (s & S_MEMORY) != 0; };
    const bool leftOut = L == S_TRIMMED || L == S_REPLACED;
    switch (op->opcode) {
    case OPC_OR:
        // Both sides are needed, because dropping one side of "||" would refuse hosts that satisfy
        // only that side.
        if (logicKept(L) && logicKept(R))
            compose(op, left, right, S_KEPT, true);
        else
            left->state = S_TRIMMED;
        return;
    case OPC_AND:
        if (logicKept(L) && logicKept(R))
            compose(op, left, right, S_KEPT, true);
        else if (logicKept(L))
            becomeText(left, left, S_KEPT);
        else if (logicKept(R))
            becomeText(left, right, S_KEPT);
        else
            left->state = S_TRIMMED;
        return;
    case OPC_EQ: case OPC_NE: case OPC_LT: case OPC_LE: case OPC_GT: case OPC_GE: {
        // A replaced left side already stands for the whole comparison: lic() > 2 stays [defined2
        // "lic"].
        if (leftOut)
            return;
        const bool upper = op->opcode == OPC_LT || op->opcode == OPC_LE;
        const bool lower = op->opcode == OPC_GT || op->opcode == OPC_GE;
        // A memory value on the left passes only with ">" or ">=", and one on the right only with
        // "<" or "<=". So 100 < mem() stays and 5 >= swap() goes, as do "==" and "!=" on either
        // side, and a comparison of two memory values.
        if (!lower && memory(L))
            left->state = S_TRIMMED;
        else if (R == S_TRIMMED || (!upper && memory(R)))
            left->state = S_TRIMMED;
        else if (R == S_REPLACED)
            takeRight(left, right);
        else
            compose(op, left, right, S_KEPT, true);
        return;
    }
    case OPC_ADD: case OPC_SUB: case OPC_MUL: case OPC_DIV:
        if (leftOut)
            return;
        if (R == S_TRIMMED)
            left->state = S_TRIMMED;
        else if (R == S_REPLACED)
            takeRight(left, right);
        else
            compose(op, left, right, L | R, true);
        return;
    default:
        return;  // "|", "^", "&", "<<", ">>", "%": the right operand goes
    }
}

void Trimmer::evalBinary(const TrimOp* op, trimNode* left, trimNode* right) {
    if (t_->status >= 2 || left == nullptr || right == nullptr || op->kind == PAREN)
        return;
    // The left node is the result and is already trimmed, so nothing needs doing.
    if (left->state == S_TRIMMED && right->state == S_TRIMMED)
        return;
    if (state.mode != 0)
        evalStrict(op, left, right);
    else
        evalLoose(op, left, right);
}

// The one node left becomes the result.
bool Trimmer::finish() {
    // A failed step raises the status and ends the loop; the operators left over are released by
    // freeTclTrimer.
    while (t_->opStack->numEnts > 0 && t_->status == 1)
        applyOperator();
    if (t_->status != 1)
        return false;
    if (t_->exprStack->numEnts != 1) {
        syntax("%d operands left in the expression stack", t_->exprStack->numEnts);
        return false;
    }
    TrimEntry* last = front(t_->exprStack);
    listRemoveEntry(t_->exprStack, &last->link);
    // A selection of which nothing is left becomes the constant 1, a condition that holds for
    // every host.
    std::string text = last->node->state == S_TRIMMED ? "expr 1" : "expr " + rendered(last->node);
    destroyEntry(&last->link);
    char* result = dok::rrAlloc<char>(text.size() + 1);
    if (result == nullptr) {
        noMemory("trimTclResReq");
        return false;
    }
    memcpy(result, text.c_str(), text.size() + 1);
    t_->result = result;
    return true;
}

// Overwrites the pointers in the record without freeing them, so a used record must go through
// freeTclTrimer first. That also holds after a failure, since the text copy and the stacks stay in
// the record.
int Trimmer::run(const char* text) {
    static const char fname[] = "trimTclResReq";
    t_->status = 0;
    t_->errMsg[0] = '\0';
    t_->result = nullptr;
    t_->pos = 0;
    t_->text = putstr_(text);
    t_->opStack = listCreate("<tcl trimming op stack>");
    t_->exprStack = listCreate("<tcl trimming expr stack>");
    if (t_->text == nullptr || t_->opStack == nullptr || t_->exprStack == nullptr) {
        noMemory(fname);
        return -1;
    }
    // Positions and lengths are kept as int, and this limit keeps them in range.
    if (strlen(t_->text) > (size_t)INT_MAX / 2) {
        syntax("expression longer than %d characters at position %d", INT_MAX / 2, 0);
        return -1;
    }
    if (strncmp(t_->text, "expr", 4) != 0) {
        syntax("expect TCL 'expr' command");
        return -1;
    }
    t_->pos = 4;
    Prev prev = PREV_NONE;
    while (t_->status == 0) {
        // Allocated before it is known what comes next, so each way through the loop must either
        // put the entry on a stack or free it.
        auto* entry = dok::rrAlloc<TrimEntry>(1);
        if (entry == nullptr) {
            noMemory(fname);
            break;
        }
        const TrimOp* op = nextOperator();
        if (op != nullptr) {
            // A "(" counts as PREV_OPERATOR, so in "(-a)" the "-" is a sign. After an operand or a
            // ")" it stays binary, as in "(a) - b".
            if (prev == PREV_NONE || prev == PREV_OPERATOR) {
                if (op->opcode == OPC_SUB)
                    op = kMinusSign;
                else if (op->opcode == OPC_ADD)
                    op = kPlusSign;
            }
            prev = op->opcode == OPC_RPAREN ? PREV_CLOSE : PREV_OPERATOR;
            entry->op = op;
            if (pushOperator(entry) < 0)
                free(entry);
            continue;
        }
        if ((entry->node = getExprNode()) == nullptr) {
            free(entry);
            continue;
        }
        listInsertEntryAtFront(t_->exprStack, &entry->link);
        prev = PREV_OPERAND;
    }
    return finish() ? 0 : -1;
}

}  // namespace

// ---- Criteria, mode and reference table ------------------------------------------

int setResReqTrimMode(int mode) {
    state.mode = mode;
    return mode;
}

int getResReqTrimMode(void) {
    return state.mode;
}

// Creates the table at the first name. Adding a name twice succeeds and leaves it a criterion.
int addResReqTrimCriterion(const char* name) {
    static const char fname[] = "addResReqTrimCriterion";
    if (name == nullptr)
        return -1;
    if (state.criteria == nullptr) {
        auto* tab = static_cast<hTab*>(calloc(1, sizeof(hTab)));
        if (tab != nullptr)
            h_initTab_(tab, 200);
        // A missing slot array is how a failed allocation inside h_initTab_ shows.
        if (tab == nullptr || tab->slotPtr == nullptr) {
            logFailed(fname, "calloc");
            free(tab);
            return -1;
        }
        state.criteria = tab;
    }
    if (h_addEnt_(state.criteria, name, nullptr) == nullptr) {
        logFailed(fname, "h_addEnt_");
        return -1;
    }
    return 0;
}

// Returns 1 for a criterion and 0 otherwise, with a null name counted as one. isTrimResName
// answers the other way round, with 0 for a match.
int isResReqTrimCriterion(const char* name) {
    if (name == nullptr)
        return 1;
    return state.criteria != nullptr && h_getEnt_(state.criteria, name) != nullptr ? 1 : 0;
}

int clearAllResReqTrimCriterion(void) {
    freeNameTable(state.criteria);
    return 0;
}

// Must be called again after each initTcl for the table to follow the new names. The old table
// goes first, so after a failure no name is known, rather than outdated ones.
int initResReqTrimResRefTab(void) {
    static const char fname[] = "initResReqTrimResRefTab";
    freeNameTable(state.resRefTab);
    const tclKxInfo* names = dok::tclNames();
    if (names == nullptr)
        return -1;
    const int nRes = names->nRes > 0 ? names->nRes : 0;
    auto* tab = static_cast<hTab*>(calloc(1, sizeof(hTab)));
    // The extra one keeps the requested size above zero when there are no resources.
    if (tab != nullptr)
        h_initTab_(tab, nRes + 1);
    bool ok = tab != nullptr && tab->slotPtr != nullptr;
    for (int r = 0; ok && r < nRes; r++) {
        const char* name = names->resName[r];
        // Empty names are left out, so isTrimResName("") gives -1.
        if (name != nullptr && name[0] != '\0')
            ok = h_addEnt_(tab, name, nullptr) != nullptr;
    }
    if (!ok) {
        logFailed(fname, "malloc");
        // The new table is published only when complete; a partly filled one is freed here.
        freeNameTable(tab);
        return -1;
    }
    state.resRefTab = tab;
    return 0;
}

int isTrimResName(const char* name) {
    if (name == nullptr || state.resRefTab == nullptr)
        return -1;
    return h_getEnt_(state.resRefTab, name) != nullptr ? 0 : -1;
}

int trimTclResReq(tclTrimer* trimmer, const char* text) {
    if (trimmer == nullptr || text == nullptr)
        return -1;
    return Trimmer(trimmer).run(text);
}

// Sets each pointer to null after freeing it, so a second call does no harm and the record can be
// used again. The status and the message are left as they were.
int freeTclTrimer(tclTrimer* trimmer) {
    if (trimmer == nullptr)
        return -1;
    free(trimmer->result);
    trimmer->result = nullptr;
    free(trimmer->text);
    trimmer->text = nullptr;
    if (trimmer->opStack != nullptr)
        listDestroy(trimmer->opStack, destroyEntry);
    trimmer->opStack = nullptr;
    if (trimmer->exprStack != nullptr)
        listDestroy(trimmer->exprStack, destroyEntry);
    trimmer->exprStack = nullptr;
    return 0;
}
