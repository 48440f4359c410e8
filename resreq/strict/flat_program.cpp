// Flat programs: their compilation from the node tree, with folding of the
// constant parts, and the loop that runs them for one host.
#include "resreq/strict/flat_program.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "resreq/strict/host_values.h"
#include "resreq/strict/interp.h"

namespace {

using namespace dok;

enum : uint8_t {
    F_NUM,        // push num
    F_BOOL,       // push arg
    F_LOAD,       // push load index arg
    F_VALUE,      // push the numeric value of code arg
    F_ARITH,      // operator op on the two top numbers
    F_NEG,        // negate the top number
    F_CMP,        // relation op between the two top numbers
    F_CMP_K,      // relation op between the top number and num
    // Load index arg in a relation with num, pushed as a truth: one
    // instruction per relation, so that none is chosen per host.
    F_LOAD_EQ_K,
    F_LOAD_NE_K,
    F_LOAD_LE_K,
    F_LOAD_LT_K,
    F_LOAD_GE_K,
    F_LOAD_GT_K,
    F_NOT,        // negate the top truth
    F_CAST,       // the top number as a truth
    F_JUMP_FALSE, // keep a false top and go to arg, else drop it
    F_JUMP_TRUE,  // keep a true top and go to arg, else drop it
    F_EITHER,     // the alternation: either of the two top truths
    F_BOOL_RES,   // push Boolean resource arg
    F_TEXT,       // push text comparison arg
    // Text comparison arg of an attribute (left) with a plain constant
    // (right), for equality or inequality.
    F_ATTR_EQ_K,
    F_ATTR_NE_K,
    F_END,
};

struct Insn {
    uint8_t code;
    uint8_t op;  // operator or relation (OP_*)
    int32_t arg;
    float num;
};

struct TextCompare {
    int relation;
    TextSide left, right;
};

// The deepest value stack a flat program may need, and the tallest tree it
// is made for; anything beyond stays with the interpreter.
constexpr int kStack = 32;
constexpr int kHeight = 64;

union Cell {
    float num;
    int truth;
};

}  // namespace

struct flatProg {
    std::vector<Insn> code;
    std::vector<TextCompare> compares;
    std::deque<std::string> texts;  // the compares' texts; a deque keeps them in place
};

namespace {

bool isText(int type) {
    return type == TP_STRING || type == TP_RESERVED || type == TP_VARS;
}

// A side of a text comparison, as the comparison callback sees it: a
// constant of a text type; anything else is left to the interpreter.
bool textSide(flatProg* f, const parserNode* n, TextSide* side) {
    if (n == nullptr || n->op != OP_CONST || !isText(n->type))
        return false;
    const char* text = n->value.text;
    if (text != nullptr) {
        f->texts.emplace_back(text);
        text = f->texts.back().c_str();
    }
    bool reserved = n->type == TP_RESERVED && text != nullptr;
    *side = TextSide{text, symbolCode(n), reserved && strcmp(text, "any") == 0,
                     reserved && strcmp(text, "local") == 0};
    return true;
}

struct Compiler {
    flatProg* f;
    int depth = 0;

    bool push(Insn insn, int change) {
        f->code.push_back(insn);
        depth += change;
        return depth <= kStack;
    }

    // Whether n, read as type, is a constant (operators of constants folded
    // as the interpreter would compute them; an arithmetic result that would
    // fail is not one).
    bool constant(const parserNode* n, int type, Cell* out) const {
        if (n->op == OP_CONST) {
            if (n->type != TP_NUMERIC && n->type != TP_BOOLEAN)
                return false;
            if (type == TP_NUMERIC)
                out->num = n->type == TP_NUMERIC ? n->value.num : (float)n->value.ival;
            else
                out->truth = n->type == TP_BOOLEAN ? n->value.ival != 0 : n->value.num != 0.0f;
            return true;
        }
        if (n->type != type || n->left == nullptr)
            return false;
        Cell a, b;
        switch (n->op) {
        case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV: {
            if (n->right == nullptr || !constant(n->left, TP_NUMERIC, &a) || !constant(n->right, TP_NUMERIC, &b))
                return false;
            float v = numberOp(n->op, a.num, b.num);
            if (std::isinf(v) || std::isnan(v))
                return false;
            out->num = v;
            return true;
        }
        case OP_NEG:
            if (!constant(n->left, TP_NUMERIC, &a))
                return false;
            out->num = -a.num;
            return true;
        case OP_NOT:
            if (!constant(n->left, TP_BOOLEAN, &a))
                return false;
            out->truth = a.truth == 0;
            return true;
        case OP_CAST:
            if (!constant(n->left, TP_NUMERIC, &a))
                return false;
            out->truth = numberTruth(a.num);
            return true;
        case OP_EQ: case OP_NE: case OP_LE: case OP_LT: case OP_GE: case OP_GT:
            if (n->right == nullptr || !constant(n->left, TP_NUMERIC, &a) || !constant(n->right, TP_NUMERIC, &b))
                return false;
            out->truth = numberRelation(n->op, a.num, b.num);
            return true;
        case OP_AND: case OP_OR: {
            if (n->right == nullptr || !constant(n->left, TP_BOOLEAN, &a))
                return false;
            // The left side decides alone, as with short-circuit on.
            if ((n->op == OP_AND) == (a.truth == 0)) {
                out->truth = a.truth;
                return true;
            }
            if (!constant(n->right, TP_BOOLEAN, &b))
                return false;
            out->truth = b.truth;
            return true;
        }
        default:
            return false;
        }
    }

    static bool attribute(const TextSide& side) {
        return side.code >= 1 && side.code != 4 && side.text != nullptr;
    }

    static bool plainConstant(const TextSide& side) {
        return side.code < 0 && !side.any && !side.local && side.text != nullptr;
    }

    // The load index a numeric node reads alone, or -1.
    static int loadLeaf(const parserNode* n) {
        if (n->op != OP_CALL || n->type != TP_NUMERIC || n->left == nullptr || n->left->value.func != numValue)
            return -1;
        int code = symbolCode(firstListElement(n->right));
        return code >= 0 && code < strictSymbols().numIndx ? code : -1;
    }

    static uint8_t loadCompare(int op) {
        return (uint8_t)(F_LOAD_EQ_K + (op - OP_EQ));
    }

    static int swapped(int op) {
        switch (op) {
        case OP_LE: return OP_GE;
        case OP_LT: return OP_GT;
        case OP_GE: return OP_LE;
        case OP_GT: return OP_LT;
        default: return op;
        }
    }

    bool comparison(const parserNode* n) {
        Cell k;
        int leaf;
        if (constant(n->right, TP_NUMERIC, &k)) {
            if ((leaf = loadLeaf(n->left)) >= 0)
                return push({loadCompare(n->op), 0, leaf, k.num}, 1);
            return emit(n->left, TP_NUMERIC) && push({F_CMP_K, (uint8_t)n->op, 0, k.num}, 0);
        }
        // A constant on the left reads nothing, so the sides may change places.
        if (constant(n->left, TP_NUMERIC, &k) && (leaf = loadLeaf(n->right)) >= 0)
            return push({loadCompare(swapped(n->op)), 0, leaf, k.num}, 1);
        return emit(n->left, TP_NUMERIC) && emit(n->right, TP_NUMERIC) && push({F_CMP, (uint8_t)n->op, 0, 0}, -1);
    }

    bool logical(const parserNode* n) {
        Cell a;
        // A constant left side that decides nothing leaves the right side's
        // value.
        if (constant(n->left, TP_BOOLEAN, &a))
            return emit(n->right, TP_BOOLEAN);
        if (!emit(n->left, TP_BOOLEAN))
            return false;
        size_t jump = f->code.size();
        if (!push({n->op == OP_AND ? F_JUMP_FALSE : F_JUMP_TRUE, 0, 0, 0}, -1) || !emit(n->right, TP_BOOLEAN))
            return false;
        f->code[jump].arg = (int32_t)f->code.size();
        return true;
    }

    bool call(const parserNode* n) {
        const parserNode* fn = n->left;
        if (fn == nullptr || fn->op != OP_CONST || fn->type != TP_FUNCTION || fn->value.func == nullptr)
            return false;
        valueFunc func = fn->value.func;
        int code = symbolCode(firstListElement(n->right));
        if (func == numValue && n->type == TP_NUMERIC) {
            if (code >= 0 && code < strictSymbols().numIndx)
                return push({F_LOAD, 0, code, 0}, 1);
            return push({F_VALUE, 0, code, 0}, 1);
        }
        if (func == boolValue && n->type == TP_BOOLEAN)
            return push({F_BOOL_RES, 0, code, 0}, 1);
        // The lowered calls: the list holds the head, then the two operands.
        parserNode* v[4];
        if (listCount(n->right) != 3 || flattenList(n->right, v, 4) != 3 || n->type != TP_BOOLEAN)
            return false;
        if (func == doXor)
            return emit(v[1], TP_BOOLEAN) && emit(v[2], TP_BOOLEAN) && push({F_EITHER, 0, 0, 0}, -1);
        if (func != stringCompare || v[0]->op != OP_CONST || !isText(v[0]->type) || v[0]->value.text == nullptr)
            return false;
        TextCompare c{relationOf(v[0]->value.text), {}, {}};
        if (!textSide(f, v[1], &c.left) || !textSide(f, v[2], &c.right))
            return false;
        uint8_t insn = F_TEXT;
        // An attribute against a plain constant always counts as a use of
        // the attributes and compares the attribute's own text; a host name
        // is compared as its official name, so it keeps the general path.
        if (c.relation == REL_EQ || c.relation == REL_NE) {
            if (plainConstant(c.left) && attribute(c.right))
                std::swap(c.left, c.right);
            if (attribute(c.left) && plainConstant(c.right))
                insn = c.relation == REL_EQ ? F_ATTR_EQ_K : F_ATTR_NE_K;
        }
        f->compares.push_back(c);
        return push({insn, 0, (int32_t)f->compares.size() - 1, 0}, 1);
    }

    // The instructions that push n's value read as type; false when n needs
    // the interpreter.
    bool emit(const parserNode* n, int type) {
        Cell c;
        if (n == nullptr)
            return false;
        if (constant(n, type, &c))
            return type == TP_NUMERIC ? push({F_NUM, 0, 0, c.num}, 1) : push({F_BOOL, 0, c.truth, 0}, 1);
        if (n->op == OP_CONST || n->type != type)
            return false;
        switch (n->op) {
        case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV:
            return emit(n->left, TP_NUMERIC) && emit(n->right, TP_NUMERIC) &&
                   push({F_ARITH, (uint8_t)n->op, 0, 0}, -1);
        case OP_NEG:
            return emit(n->left, TP_NUMERIC) && push({F_NEG, 0, 0, 0}, 0);
        case OP_NOT:
            return emit(n->left, TP_BOOLEAN) && push({F_NOT, 0, 0, 0}, 0);
        case OP_CAST:
            return emit(n->left, TP_NUMERIC) && push({F_CAST, 0, 0, 0}, 0);
        case OP_EQ: case OP_NE: case OP_LE: case OP_LT: case OP_GE: case OP_GT:
            return n->left != nullptr && n->right != nullptr && comparison(n);
        case OP_AND: case OP_OR:
            return n->left != nullptr && n->right != nullptr && logical(n);
        case OP_CALL:
            return call(n);
        default:
            return false;
        }
    }
};

}  // namespace

namespace dok {

flatProg* makeFlatProg(const parserNode* root) {
    if (root == nullptr || root->height > kHeight)
        return nullptr;
    auto* f = new (std::nothrow) flatProg;
    if (f == nullptr)
        return nullptr;
    try {
        Compiler c{f};
        if (c.emit(root, TP_BOOLEAN) && c.push({F_END, 0, 0, 0}, 0))
            return f;
    } catch (const std::bad_alloc&) {
    }
    delete f;
    return nullptr;
}

void freeFlatProg(flatProg* flat) {
    delete flat;
}

int runFlatProg(const flatProg* flat, interpContext* ctx) {
    const Insn* code = flat->code.data();
    Cell s[kStack + 1];
    int top = -1;
    float v;
    for (const Insn* pc = code;; pc++) {
        switch (pc->code) {
        case F_NUM:
            s[++top].num = pc->num;
            break;
        case F_BOOL:
            s[++top].truth = pc->arg;
            break;
        case F_LOAD:
            if (!loadIndexValue(ctx, pc->arg, &v))
                return -1;
            s[++top].num = v;
            break;
        case F_VALUE:
            if (!numericValue(ctx, pc->arg, &v))
                return -1;
            s[++top].num = v;
            break;
        case F_ARITH:
            v = numberOp(pc->op, s[top - 1].num, s[top].num);
            if (std::isinf(v) || std::isnan(v))
                return -1;
            s[--top].num = v;
            break;
        case F_NEG:
            s[top].num = -s[top].num;
            break;
        case F_CMP:
            top--;
            s[top].truth = numberRelation(pc->op, s[top].num, s[top + 1].num);
            break;
        case F_CMP_K:
            s[top].truth = numberRelation(pc->op, s[top].num, pc->num);
            break;
#define LOAD_COMPARE(code, op)                               \
    case code:                                               \
        if (!loadIndexValue(ctx, pc->arg, &v))               \
            return -1;                                       \
        s[++top].truth = numberRelation(op, v, pc->num);     \
        break;
        LOAD_COMPARE(F_LOAD_EQ_K, OP_EQ)
        LOAD_COMPARE(F_LOAD_NE_K, OP_NE)
        LOAD_COMPARE(F_LOAD_LE_K, OP_LE)
        LOAD_COMPARE(F_LOAD_LT_K, OP_LT)
        LOAD_COMPARE(F_LOAD_GE_K, OP_GE)
        LOAD_COMPARE(F_LOAD_GT_K, OP_GT)
#undef LOAD_COMPARE
        case F_NOT:
            s[top].truth = s[top].truth == 0;
            break;
        case F_CAST:
            s[top].truth = numberTruth(s[top].num);
            break;
        case F_JUMP_FALSE:
            if (s[top].truth == 0)
                pc = code + pc->arg - 1;
            else
                top--;
            break;
        case F_JUMP_TRUE:
            if (s[top].truth != 0)
                pc = code + pc->arg - 1;
            else
                top--;
            break;
        case F_EITHER:
            top--;
            s[top].truth = s[top].truth != 0 || s[top + 1].truth != 0;
            break;
        case F_BOOL_RES:
            s[++top].truth = booleanValue(ctx, pc->arg);
            break;
        case F_TEXT: {
            const TextCompare& c = flat->compares[(size_t)pc->arg];
            s[++top].truth = compareTexts(ctx, c.relation, c.left, c.right);
            break;
        }
        case F_ATTR_EQ_K:
        case F_ATTR_NE_K: {
            const TextCompare& c = flat->compares[(size_t)pc->arg];
            ctx->attrUsed = 1;
            const char* text = attributeText(ctx, c.left.code);
            s[++top].truth = text != nullptr && sameShortText(text, c.right.text) == (pc->code == F_ATTR_EQ_K);
            break;
        }
        default:
            return s[top].truth != 0 ? 1 : 0;
        }
    }
}

}  // namespace dok
