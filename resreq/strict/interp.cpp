// The register interpreter: sparse three-level register files, the string
// list, node evaluation by operator and the call protocol of value callbacks.
#include "resreq/strict/interp.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

using namespace dok;

// Above this many validity words a register range is cleared by walking
// every block instead.
constexpr int kRangeWords = 4096;

// The register files' places in interp's validLow and validHigh.
enum { FILE_BOOL = 0, FILE_NUM = 1, FILE_STR = 2 };

// Where a register lives: blockBits low bits place it inside its block, the
// next 8 bits pick the second-level entry, the 8 above the first-level one.
template <typename Block, int BlockBits>
struct RegFile {
    // A reference to the interpreter's own table, so a RegFile is a cheap view made on the spot;
    // it owns no blocks, and destroying it frees nothing.
    Block** (&top)[256];

    static unsigned inBlock(int reg) { return (unsigned)reg & ((1u << BlockBits) - 1); }

    // The block of reg; created (zeroed) when create is set; null when absent
    // or when memory runs out (errno says which).
    Block* block(int reg, bool create) {
        // With 8 block bits, register 70000 splits into first-level entry 1, second-level entry 17
        // and place 112, as 65536 + 17 * 256 + 112 = 70000.
        unsigned r = (unsigned)reg;
        unsigned l1 = (r >> (BlockBits + 8)) & 255;
        unsigned l2 = (r >> BlockBits) & 255;
        if (top[l1] == nullptr) {
            if (!create)
                return nullptr;
            // calloc matters here: the null entries mean "no block yet", and in a fresh block the
            // zeroed validity words mean "no value yet".
            top[l1] = static_cast<Block**>(calloc(256, sizeof(Block*)));
            if (top[l1] == nullptr)
                return nullptr;
        }
        if (top[l1][l2] == nullptr && create)
            top[l1][l2] = static_cast<Block*>(calloc(1, sizeof(Block)));
        return top[l1][l2];
    }

    // One validity bit per register, 32 to a word: place 112 is bit 16 of word 3. A missing block
    // means the register was never set, and asking does not create one.
    bool valid(int reg) {
        Block* b = block(reg, false);
        unsigned i = inBlock(reg);
        return b != nullptr && (b->valid[i >> 5] & (1u << (i & 31))) != 0;
    }

    // b must be the block of this same register. Callers must also report the register to
    // noteValid, or the next clearing may miss it.
    static void setValid(Block* b, int reg) {
        unsigned i = inBlock(reg);
        b->valid[i >> 5] |= 1u << (i & 31);
    }

    // Clears the validity words of registers low to high; every block when
    // that range would cost more than walking them.
    void clearValidity(int low, int high) {
        // The range is empty after forgetRanges, where low is INT_MAX and high is -1; returning
        // here also keeps the subtraction below from being done on those values.
        if (high < low)
            return;
        if ((high - low) / 32 <= kRangeWords) {
            // Starts at the first register of a validity word, so low 37 begins at 32. Clearing
            // whole words is harmless because the range spans all registers set since the last
            // clearing.
            for (int r = low & ~31; r <= high; r += 32) {
                if (Block* b = block(r, false))
                    b->valid[inBlock(r) >> 5] = 0;
            }
            return;
        }
        // Only validity is wiped; the blocks and their old values stay for reuse, so a value must
        // not be read before its validity bit has been tested.
        for (Block** second : top) {
            if (second == nullptr)
                continue;
            for (int j = 0; j < 256; j++) {
                if (second[j] != nullptr)
                    memset(second[j]->valid, 0, sizeof second[j]->valid);
            }
        }
    }

    void freeAll() {
        for (Block**& second : top) {
            if (second == nullptr)
                continue;
            for (int j = 0; j < 256; j++)
                free(second[j]);
            free(second);
            second = nullptr;
        }
    }
};

using BoolFile = RegFile<boolRegBlock, 13>;
using NumFile = RegFile<numRegBlock, 8>;
using StrFile = RegFile<strRegBlock, 8>;

// For a node that is not a constant, value.ival is its register number; in a constant the same
// field is a value, so callers must rule constants out first.
int reg(const parserNode* n) {
    return n->value.ival;
}

// An empty range, set so that the first noteValid lowers the low end and raises the high end to
// its own register.
void forgetRanges(interp* in) {
    for (int f = 0; f < 3; f++) {
        in->validLow[f] = INT_MAX;
        in->validHigh[f] = -1;
    }
}

// setInterpContext clears only between these bounds. A register set without being noted here could
// stay valid and carry one host's value into the next evaluation.
void noteValid(interp* in, int file, int r) {
    if (r < in->validLow[file])
        in->validLow[file] = r;
    if (r > in->validHigh[file])
        in->validHigh[file] = r;
}

// The node's type chooses the file, so the same register number in two files means two separate
// registers. A node of any other type never counts as valid.
bool registerValid(interp* in, const parserNode* n) {
    switch (n->type) {
    case TP_BOOLEAN: return BoolFile{in->boolRegs}.valid(reg(n));
    case TP_NUMERIC: return NumFile{in->numRegs}.valid(reg(n));
    case TP_STRING: return StrFile{in->strRegs}.valid(reg(n));
    default: return false;
    }
}

// Every text of the string list goes to the spare list for reuse.
void releaseStrings(interp* in) {
    // Nothing is freed, so the memory serves the next host. Texts handed out earlier may be
    // overwritten from now on.
    while (in->strings != nullptr) {
        interpString* s = in->strings;
        in->strings = s->next;
        s->next = in->spare;
        in->spare = s;
    }
}

void freeStringList(interpString* s) {
    while (s != nullptr) {
        interpString* next = s->next;
        free(s);
        s = next;
    }
}

// A copy of text on the string list: a spare entry with room, else a new one.
const char* keepText(interp* in, const char* text) {
    size_t need = strlen(text) + 1;
    interpString** link = &in->spare;
    // Takes the first spare entry that is large enough, not the best fitting one. Walking by link
    // rather than by entry lets it be unhooked without tracking its predecessor.
    while (*link != nullptr && (*link)->size < need)
        link = &(*link)->next;
    interpString* s = *link;
    if (s != nullptr) {
        *link = s->next;
    } else {
        // Rounds up to a multiple of 32, so 33 bytes get 64. The slack makes an entry more likely
        // to fit another text later.
        size_t room = (need + 31) & ~(size_t)31;
        // Header and text share one allocation, the text right behind the header, so a single free
        // releases both.
        s = static_cast<interpString*>(malloc(sizeof(interpString) + room));
        if (s == nullptr)
            return nullptr;
        s->size = room;
        s->text = reinterpret_cast<char*>(s + 1);
    }
    memcpy(s->text, text, need);
    s->next = in->strings;
    in->strings = s;
    return s->text;
}

// The call protocol: the vector holds the list's first element, the call node,
// then the other elements.
int evalCall(interp* in, parserNode* call) {
    parserNode* fn = call->left;
    if (fn == nullptr || fn->op != OP_CONST || fn->type != TP_FUNCTION || fn->value.func == nullptr)
        return -1;  // an unknown name: nothing to record
    // One more than the number of list elements, for the call node. Up to 16 entries use the array
    // on the stack and need no allocation.
    int count = listCount(call->right) + 1;
    parserNode* onStack[16];
    parserNode** vector = onStack;
    if (count > 16) {
        vector = static_cast<parserNode**>(malloc(sizeof(parserNode*) * (size_t)count));
        if (vector == nullptr) {
            setSystemError(&in->err);
            return -1;
        }
    }
    // The elements are written from slot 1; then the first moves to slot 0 and the call node takes
    // its place. A list a, b, c becomes a, call, b, c with a count of 4, so callbacks find the
    // node that receives their result in slot 1.
    int n = flattenList(call->right, vector + 1, count - 1);
    vector[0] = n > 0 ? vector[1] : nullptr;
    vector[1] = call;
    int result = fn->value.func(in, n + 1, vector);
    if (vector != onStack)
        free(vector);
    return result;
}

int evalArithmetic(interp* in, parserNode* n) {
    float a, b;
    if (getNumValue(in, n->left, &a) < 0 || getNumValue(in, n->right, &b) < 0)
        return -1;
    float v = numberOp(n->op, a, b);
    // An infinite or undefined result stops the evaluation with its own error and is not stored,
    // so later comparisons never see it.
    if (std::isinf(v)) {
        setError(&in->err, EK_RUNTIME, EC_OVERFLOW);
        return -1;
    }
    if (std::isnan(v)) {
        setError(&in->err, EK_RUNTIME, EC_NAN);
        return -1;
    }
    return setNumValue(in, n, v);
}

int evalComparison(interp* in, parserNode* n) {
    float a, b;
    if (getNumValue(in, n->left, &a) < 0 || getNumValue(in, n->right, &b) < 0)
        return -1;
    bool v = numberRelation(n->op, a, b);
    return setBoolValue(in, n, v);
}

// "&&" and "||": the right side is skipped when short-circuit is on and the
// left side decides.
int evalLogical(interp* in, parserNode* n) {
    // An error on the right side goes unnoticed when the left side decides and short-circuit is
    // on, because the right side is then not evaluated.
    int a, b;
    if (getBoolValue(in, n->left, &a) < 0)
        return -1;
    bool decided = n->op == OP_AND ? a == 0 : a != 0;
    if (in->shortCircuit == 1 && decided)
        return setBoolValue(in, n, a);
    if (getBoolValue(in, n->right, &b) < 0)
        return -1;
    return setBoolValue(in, n, n->op == OP_AND ? (a && b) : (a || b));
}

int evalNode(interp* in, parserNode* n) {
    if (n->op == OP_CONST || n->op == OP_ARGS)
        return 0;
    // A register that is already valid is reused, so a node is computed at most once per context
    // unless it is marked volatile. This is why the context must be set anew for each host.
    if (!(n->flags & NODE_VOLATILE) && registerValid(in, n))
        return 0;
    float a;
    int t;
    switch (n->op) {
    case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV:
        return evalArithmetic(in, n);
    case OP_NEG:
        return getNumValue(in, n->left, &a) < 0 ? -1 : setNumValue(in, n, -a);
    case OP_NOT:
        return getBoolValue(in, n->left, &t) < 0 ? -1 : setBoolValue(in, n, t == 0);
    case OP_EQ: case OP_NE: case OP_LE: case OP_LT: case OP_GE: case OP_GT:
        return evalComparison(in, n);
    case OP_AND: case OP_OR:
        return evalLogical(in, n);
    case OP_CALL:
        return evalCall(in, n);
    case OP_CAST:
        return getNumValue(in, n->left, &a) < 0 ? -1 : setBoolValue(in, n, numberTruth(a));
    // Returning 0 here sets no register, so computed still reports a missing value unless the
    // node's register was already valid.
    default:
        return 0;  // the alternation never survives compilation
    }
}

// Computes a non-constant node of the expected type, then checks that its
// register now holds a value.
bool computed(interp* in, parserNode* n, int type) {
    // On failure here the error is left as the evaluation recorded it; only a missing value or a
    // wrong type is reported below.
    if (evalNode(in, n) < 0)
        return false;
    // Catches a callback that returns success without storing a result. The getters depend on this
    // test: after it the register's block exists, so they use it without a null check.
    if (n->type != type || !registerValid(in, n)) {
        getvalErr(in);
        return false;
    }
    return true;
}

}  // namespace

// Zeroed memory already means no blocks, texts or context. The ranges are the exception: zero
// would name register 0, so they are emptied explicitly.
interp* makeInterp2(int option) {
    auto* in = static_cast<interp*>(calloc(1, sizeof(interp)));
    if (in == nullptr)
        return nullptr;
    in->shortCircuit = 1;
    in->option = option;
    forgetRanges(in);
    return in;
}

interp* makeInterp(void) {
    return makeInterp2(0);
}

int killInterp(interp* in) {
    if (in == nullptr)
        return 0;
    // Moves the texts in use to the spare list and drops the context; both lists are then freed
    // below, before the interpreter that holds them.
    setInterpContext(in, nullptr);
    BoolFile{in->boolRegs}.freeAll();
    NumFile{in->numRegs}.freeAll();
    StrFile{in->strRegs}.freeAll();
    freeStringList(in->strings);
    freeStringList(in->spare);
    free(in);
    return 0;
}

// Must run before each host is judged, even when the same context object is filled again, because
// cached registers would otherwise answer for the previous host. The context is kept by pointer
// and must outlive the evaluation.
int setInterpContext(interp* in, interpContext* context) {
    if (in == nullptr)
        return -1;
    releaseStrings(in);
    // The clearing needs the recorded ranges, so they are forgotten only after all three files are
    // done. It also invalidates the string registers, whose pointers lead to texts just released.
    BoolFile{in->boolRegs}.clearValidity(in->validLow[FILE_BOOL], in->validHigh[FILE_BOOL]);
    NumFile{in->numRegs}.clearValidity(in->validLow[FILE_NUM], in->validHigh[FILE_NUM]);
    StrFile{in->strRegs}.clearValidity(in->validLow[FILE_STR], in->validHigh[FILE_STR]);
    forgetRanges(in);
    clearError(&in->err);
    in->context = context;
    return 0;
}

// Reading a value is what triggers its computation: constants are answered from the node, and
// anything else goes through computed, which evaluates its operands by the same getters.
int getNumValue(interp* in, parserNode* node, float* value) {
    if (in == nullptr || node == nullptr || value == nullptr)
        return -1;
    if (node->op == OP_CONST) {
        *value = node->type == TP_NUMERIC ? node->value.num : (float)node->value.ival;
        return 0;
    }
    if (!computed(in, node, TP_NUMERIC))
        return -1;
    numRegBlock* b = NumFile{in->numRegs}.block(reg(node), false);
    *value = b->value[NumFile::inBlock(reg(node))];
    return 0;
}

int getBoolValue(interp* in, parserNode* node, int* value) {
    if (in == nullptr || node == nullptr || value == nullptr)
        return -1;
    if (node->op == OP_CONST) {
        *value = node->type == TP_BOOLEAN ? node->value.ival != 0 : node->value.num != 0.0f;
        return 0;
    }
    if (!computed(in, node, TP_BOOLEAN))
        return -1;
    boolRegBlock* b = BoolFile{in->boolRegs}.block(reg(node), false);
    unsigned i = BoolFile::inBlock(reg(node));
    *value = (b->value[i >> 5] >> (i & 31)) & 1;
    return 0;
}

// The pointer is borrowed. A computed text lasts until the next setInterpContext or killInterp,
// and a constant's belongs to the node. Success with a null text is possible, so callers test
// both.
int getStrValue(interp* in, parserNode* node, const char** text) {
    if (in == nullptr || node == nullptr || text == nullptr)
        return -1;
    if (node->op == OP_CONST) {
        *text = node->value.text;
        return 0;
    }
    if (!computed(in, node, TP_STRING))
        return -1;
    strRegBlock* b = StrFile{in->strRegs}.block(reg(node), false);
    *text = b->value[StrFile::inBlock(reg(node))];
    return 0;
}

int setNumValue(interp* in, parserNode* node, float value) {
    if (in == nullptr || node == nullptr)
        return -1;
    numRegBlock* b = NumFile{in->numRegs}.block(reg(node), true);
    if (b == nullptr) {
        setSystemError(&in->err);
        return -1;
    }
    b->value[NumFile::inBlock(reg(node))] = value;
    NumFile::setValid(b, reg(node));
    noteValid(in, FILE_NUM, reg(node));
    return 0;
}

int setBoolValue(interp* in, parserNode* node, int value) {
    if (in == nullptr || node == nullptr)
        return -1;
    boolRegBlock* b = BoolFile{in->boolRegs}.block(reg(node), true);
    if (b == nullptr) {
        setSystemError(&in->err);
        return -1;
    }
    unsigned i = BoolFile::inBlock(reg(node));
    unsigned bit = 1u << (i & 31);
    // Both branches are needed: clearing a register drops only its validity, so the value bit of
    // an earlier host may still be set. Any nonzero value is stored as 1.
    if (value != 0)
        b->value[i >> 5] |= bit;
    else
        b->value[i >> 5] &= ~bit;
    BoolFile::setValid(b, reg(node));
    noteValid(in, FILE_BOOL, reg(node));
    return 0;
}

// Null is a value of its own, stored as valid, and differs from a register that was never set.
// Setting a register again leaves its former text on the list until the context changes.
int setStrValue(interp* in, parserNode* node, const char* text) {
    if (in == nullptr || node == nullptr)
        return -1;
    strRegBlock* b = StrFile{in->strRegs}.block(reg(node), true);
    const char* copy = nullptr;
    if (b == nullptr || (text != nullptr && (copy = keepText(in, text)) == nullptr)) {
        setSystemError(&in->err);
        return -1;
    }
    b->value[StrFile::inBlock(reg(node))] = copy;
    StrFile::setValid(b, reg(node));
    noteValid(in, FILE_STR, reg(node));
    return 0;
}

// Gives 0 or 1, or -1 with the reason in the interpreter's error record, except for failures that
// record nothing, such as a call of an unknown function.
int runEval(interp* in, parserNode* root) {
    int value;
    if (getBoolValue(in, root, &value) < 0)
        return -1;
    return value;
}

void getvalErr(interp* in) {
    if (in != nullptr)
        setError(&in->err, EK_RUNTIME, EC_NO_VALUE);
}

void badDefinedArgs(interp* in, const char* name) {
    if (in != nullptr)
        setErrorText(&in->err, EK_RUNTIME, EC_NOT_RESOURCE, name);
}
