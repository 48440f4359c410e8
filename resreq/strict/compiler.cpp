// Node building of the strict select compiler: the chain hash, constants and
// operator nodes with their type rules, casts to boolean, the lowering of text
// comparison and alternation to calls, register allocation and folding.
#include "resreq/strict/compiler.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using namespace dok;

// The published lookup3 mix and final mix, on 32-bit words whose rotation
// copies the sign bit into the vacated bits (an arithmetic right shift).
uint32_t rot(uint32_t x, int k) {
    // For a word with the top bit set this differs from a plain rotation: rot(0x80000000, 4) gives
    // 0xFFFFFFF8, where a plain one gives 8.
    return (x << k) | (uint32_t)((int32_t)x >> (32 - k));
}

void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c; a ^= rot(c, 4);  c += b;
    b -= a; b ^= rot(a, 6);  a += c;
    c -= b; c ^= rot(b, 8);  b += a;
    a -= c; a ^= rot(c, 16); c += b;
    b -= a; b ^= rot(a, 19); a += c;
    c -= b; c ^= rot(b, 4);  b += a;
}

void finalMix(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
}

int32_t nodeHash(int32_t a0, int32_t b0, int32_t c0, int32_t d) {
    uint32_t a = (uint32_t)a0, b = (uint32_t)b0, c = (uint32_t)c0;
    mix(a, b, c);
    a += (uint32_t)d;
    finalMix(a, b, c);
    return (int32_t)c;
}

int chainOf(int32_t hash) {
    // The remainder is taken unsigned, so a negative hash still gives an index from 0 to
    // PARSER_CHAINS - 1.
    return (int)((uint32_t)hash % PARSER_CHAINS);
}

// FNV-1a: equal texts give equal keys.
int32_t textKey(const char* text) {
    uint32_t h = 2166136261u;
    // A null text gets the key of an empty one. They may share a chain, and sameText still tells
    // them apart.
    for (const char* s = text != nullptr ? text : ""; *s != '\0'; s++)
        h = (h ^ (unsigned char)*s) * 16777619u;
    return (int32_t)h;
}

bool carriesText(int type) {
    return type == TP_STRING || type == TP_RESERVED || type == TP_VARS;
}

int constChain(const parser* p, int type, const parserValue* v) {
    // At level 0 nothing is looked up for sharing, so every node goes into chain 0 and no hash is
    // computed.
    if (p->optLevel < 1)
        return 0;
    int32_t key = 0;
    if (type == TP_NUMERIC)
        memcpy(&key, &v->num, sizeof key);
    else if (type == TP_BOOLEAN)
        key = v->ival;
    else if (carriesText(type) || type == TP_FUNCTION)
        key = textKey(v->text);
    return chainOf(nodeHash(1, type, key, 0));
}

int opChain(const parser* p, int op, int type, const parserNode* left, const parserNode* right) {
    if (p->optLevel < 1)
        return 0;
    // An absent operand counts as id 1, which a real node may also have. Such a collision costs a
    // longer chain walk and no more, since findOpNode compares the operand pointers themselves.
    return chainOf(nodeHash(op, type, left != nullptr ? left->id : 1, right != nullptr ? right->id : 1));
}

bool sameText(const char* a, const char* b) {
    if (a == nullptr || b == nullptr)
        return a == b;
    return strcmp(a, b) == 0;
}

bool sameConst(const parserNode* n, int type, const parserValue* v) {
    if (n->op != OP_CONST || n->type != type)
        return false;
    switch (type) {
    case TP_NUMERIC:
        // The tolerance matters only for small numbers: 0 and 1e-11 count as equal, while the
        // float next above 1 is already about 1.2e-7 away.
        return (double)fabsf(n->value.num - v->num) < 1e-10;
    case TP_BOOLEAN:
        return n->value.ival == v->ival;
    case TP_FUNCTION:
        return n->value.func == v->func;
    default:
        return carriesText(type) && sameText(n->value.text, v->text);
    }
}

bool isLocalWord(int type, const char* text) {
    return type == TP_RESERVED && text != nullptr && strcmp(text, "local") == 0;
}

int takeId(parser* p) {
    int id = p->nextId;
    // Ids only spread nodes over chains; a long-lived parser wraps them.
    p->nextId = p->nextId >= INT_MAX || p->nextId < 1 ? 1 : p->nextId + 1;
    return id;
}

void linkNode(parser* p, parserNode* node, int chain) {
    // The id must be given before the node becomes an operand, because opChain hashes the ids of
    // the operands. New nodes go to the head of the chain.
    node->id = takeId(p);
    node->next = p->chains[chain];
    p->chains[chain] = node;
}

int typeOf(const parserNode* n) {
    return n != nullptr ? n->type : TP_UNKNOWN;
}

bool numOrBool(int t) {
    return t == TP_NUMERIC || t == TP_BOOLEAN;
}

bool textLike(int t) {
    return t == TP_STRING || t == TP_RESERVED;
}

bool typeRuleHolds(int op, int type, const parserNode* left, const parserNode* right) {
    int lt = typeOf(left), rt = typeOf(right);
    switch (op) {
    // These operators carry no type rule here, so whoever builds such a node answers for its
    // operand types.
    case OP_NONE: case OP_CONST: case OP_CALL: case OP_VAL: case OP_ARGS: case OP_CAST:
        return true;
    case OP_XOR: case OP_AND: case OP_OR:
        // Numbers are accepted beside booleans because castOperands wraps them in a cast right
        // after this check.
        return type == TP_BOOLEAN && numOrBool(lt) && numOrBool(rt);
    case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV:
        return type == TP_NUMERIC && lt == TP_NUMERIC && rt == TP_NUMERIC;
    case OP_NEG:
        return type == TP_NUMERIC && lt == TP_NUMERIC && right == nullptr;
    case OP_NOT:
        return type == TP_BOOLEAN && numOrBool(lt) && right == nullptr;
    case OP_EQ: case OP_NE: case OP_LE: case OP_LT: case OP_GE: case OP_GT:
        // Both sides must be text or both numeric. A boolean operand is refused, so comparing the
        // result of one comparison with a number is a type error.
        return type == TP_BOOLEAN &&
               ((textLike(lt) && textLike(rt)) || (lt == TP_NUMERIC && rt == TP_NUMERIC));
    default:
        return false;
    }
}

const char* callName(const parserNode* call) {
    // All unknown names share one symbol with the function name "undef", so the name as written
    // has to come from the first element of the argument list.
    const parserNode* first = firstListElement(call->right);
    return first != nullptr ? first->value.text : nullptr;
}

void unknownNameError(parser* p, const parserNode* call) {
    setErrorText(&p->err, EK_SYNTAX, EC_UNKNOWN_NAME, callName(call));
}

// The next register number of a type: 0 for types without registers, -1 when
// the type's space is used up.
int allocReg(parser* p, int type) {
    int* next;
    int limit;
    switch (type) {
    case TP_NUMERIC: next = &p->nextNumReg; limit = NUM_REG_LIMIT; break;
    case TP_BOOLEAN: next = &p->nextBoolReg; limit = BOOL_REG_LIMIT; break;
    case TP_STRING: next = &p->nextStrReg; limit = STR_REG_LIMIT; break;
    default: return 0;
    }
    // Register numbers run from 1 to limit - 1. The counter stays put once the limit is reached,
    // so every later request of that type fails too.
    if (*next < 1 || *next >= limit)
        return -1;
    return (*next)++;
}

const parserSymbol* findSymbol(parser* p, const char* name) {
    // Without a lookup function every name is unknown. The lowering helpers then record an error,
    // since the unknown symbol has string kind and number -1.
    return p->lookup != nullptr ? p->lookup(name) : unknownSymbol();
}

// A call of a bare name (its argument list is the vars constant alone)
// becomes that vars constant, so a comparison callback sees the name.
parserNode* bareName(parserNode* n) {
    if (n != nullptr && n->op == OP_CALL && n->right != nullptr && n->right->op == OP_CONST &&
        n->right->type == TP_VARS)
        return n->right;
    return n;
}

// call(function, args(head, args(left, right))) of boolean type.
parserNode* makeLoweredCall(parser* p, const parserSymbol* sym, const char* headText, parserNode* left,
                            parserNode* right) {
    // Each step runs only if the one before it succeeded, so the first failure falls through as
    // null with its error still recorded. With two single operands the outer list counts three
    // arguments: the head text, left and right. Calling makeOpNode from here cannot loop, because
    // OP_ARGS and OP_CALL are not lowered.
    parserNode* head = makeTextConst(p, TP_VARS, headText, (int)sym->number);
    parserNode* fn = head != nullptr ? makeFuncConst(p, sym) : nullptr;
    parserNode* inner = fn != nullptr ? makeOpNode(p, TP_ARGS, OP_ARGS, left, right) : nullptr;
    parserNode* outer = inner != nullptr ? makeOpNode(p, TP_ARGS, OP_ARGS, head, inner) : nullptr;
    return outer != nullptr ? makeOpNode(p, TP_BOOLEAN, OP_CALL, fn, outer) : nullptr;
}

parserNode* makeStrCmpCall(parser* p, int op, parserNode* left, parserNode* right) {
    static const char* const texts[] = {"=", "!=", "<=", "<", ">=", ">"};
    const parserSymbol* sym = findSymbol(p, STR_CMP_SYMBOL);
    if (sym->kind != TP_BOOLEAN) {
        setError(&p->err, EK_TYPE, EC_NO_STRCMP);
        return nullptr;
    }
    // The table must keep the order of the codes from OP_EQ to OP_GT: OP_LE is 11 and OP_EQ is 9,
    // so index 2 gives "<=". makeOpNode calls this for those six codes only.
    return makeLoweredCall(p, sym, texts[op - OP_EQ], bareName(left), bareName(right));
}

parserNode* makeXorCall(parser* p, parserNode* left, parserNode* right) {
    const parserSymbol* sym = findSymbol(p, XOR_SYMBOL);
    // The number is stored unsigned, so the unknown symbol's -1 shows as negative only after the
    // cast. This test comes before the kind test so that a missing function and one of the wrong
    // kind get different errors.
    if ((int)sym->number < 0) {
        setError(&p->err, EK_TYPE, EC_NO_XOR);
        return nullptr;
    }
    if (sym->kind != TP_BOOLEAN) {
        setError(&p->err, EK_TYPE, EC_XOR_KIND);
        return nullptr;
    }
    return makeLoweredCall(p, sym, "xor", left, right);
}

// Operators 2, 8, 15 and 16 take booleans: numeric operands get a cast.
bool castOperands(parser* p, int op, parserNode** left, parserNode** right) {
    if (op != OP_XOR && op != OP_NOT && op != OP_AND && op != OP_OR)
        return true;
    // The caller's own pointers are replaced, so the search for an equal node and the new node
    // both use the cast operands. The null skipped here is the missing right operand of OP_NOT.
    for (parserNode** operand : {left, right}) {
        if (*operand == nullptr || (*operand)->type == TP_BOOLEAN)
            continue;
        *operand = castToBool(p, *operand);
        if (*operand == nullptr)
            return false;
    }
    return true;
}

parserNode* findOpNode(parser* p, int chain, int op, int type, const parserNode* left,
                       const parserNode* right) {
    for (parserNode* n = p->chains[chain]; n != nullptr; n = n->next) {
        if (n->op == op && n->type == type && n->left == left && n->right == right)
            return n;
    }
    return nullptr;
}

parserNode* newOpNode(parser* p, int chain, int type, int op, parserNode* left, parserNode* right) {
    // A constant has height 1, so an operator over operands of heights 3 and 1 has height 4. The
    // limit bounds the recursion of foldNode and other walks over the tree, and keeps the value
    // within an unsigned short.
    int height = 1 + std::max(left != nullptr ? left->height : 0, right != nullptr ? right->height : 0);
    if (height > MAX_NODE_HEIGHT) {
        setError(&p->err, EK_SYSTEM, E2BIG);
        return nullptr;
    }
    int value;
    if (op == OP_ARGS) {
        // For a list the value field holds the argument count instead of a register: a list of two
        // joined with a single node gives 2 + 1 = 3. listCount relies on this.
        value = listCount(left) + listCount(right);
    } else {
        value = allocReg(p, type);
        if (value < 0) {
            setError(&p->err, EK_TYPE, EC_REGISTERS);
            return nullptr;
        }
    }
    auto* node = static_cast<parserNode*>(calloc(1, sizeof(parserNode)));
    if (node == nullptr) {
        setSystemError(&p->err);
        return nullptr;
    }
    node->op = op;
    node->type = type;
    node->left = left;
    node->right = right;
    node->height = (unsigned short)height;
    node->value.ival = value;
    // The flag climbs from operand to parent as nodes are built, so any expression above a "local"
    // constant carries it as well.
    if ((left != nullptr && (left->flags & NODE_VOLATILE)) || (right != nullptr && (right->flags & NODE_VOLATILE)))
        node->flags |= NODE_VOLATILE;
    linkNode(p, node, chain);
    return node;
}

float numberOf(const parserNode* c) {
    // Text constants do not get this far: makeOpNode turns text comparisons into calls, and a cast
    // is built on numbers only. A boolean counts as 0 or 1.
    return c->type == TP_NUMERIC ? c->value.num : (float)c->value.ival;
}

bool truthOf(const parserNode* c) {
    return c->type == TP_BOOLEAN ? c->value.ival != 0 : c->value.num != 0.0f;
}

bool isFoldable(int op) {
    // The range relies on the numeric order of the operator codes. OP_XOR lies below it because
    // makeOpNode lowers it to a call.
    return (op >= OP_ADD && op <= OP_OR) || op == OP_CAST;
}

// The folded value of a node whose operands are constants; false when it is
// left as it is (an infinite or undefined arithmetic result).
bool foldedValue(const parserNode* n, int* type, float* num, int* truth) {
    const parserNode* l = n->left;
    const parserNode* r = n->right;
    float a = numberOf(l);
    float b = r != nullptr ? numberOf(r) : 0.0f;
    *type = TP_BOOLEAN;
    switch (n->op) {
    case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV: {
        float v = n->op == OP_ADD ? a + b : n->op == OP_SUB ? a - b : n->op == OP_MUL ? a * b : a / b;
        // 1/0 and 0/0 end here. The node keeps its operator and operands, so the division is left
        // to evaluation.
        if (std::isinf(v) || std::isnan(v))
            return false;
        *type = TP_NUMERIC;
        *num = v;
        return true;
    }
    case OP_NEG: *type = TP_NUMERIC; *num = -a; return true;
    case OP_NOT: *truth = !truthOf(l); return true;
    // Equality uses the tolerance of sameConst while the ordering operators compare exactly, so 0
    // and 1e-11 satisfy both == and <.
    case OP_EQ: *truth = (double)fabsf(a - b) < 1e-10; return true;
    case OP_NE: *truth = (double)fabsf(a - b) >= 1e-10; return true;
    case OP_LE: *truth = a <= b; return true;
    case OP_LT: *truth = a < b; return true;
    case OP_GE: *truth = a >= b; return true;
    case OP_GT: *truth = a > b; return true;
    case OP_AND: *truth = truthOf(l) && truthOf(r); return true;
    case OP_OR: *truth = truthOf(l) || truthOf(r); return true;
    case OP_CAST: *truth = (double)fabsf(a) >= 1e-10; return true;
    default: return false;
    }
}

void foldNode(parserNode* n) {
    if (n == nullptr || n->op == OP_CONST)
        return;
    // Operands are folded first so that constants rise through the tree: (2 + 3) * 4 becomes 5 * 4
    // and then 20.
    foldNode(n->left);
    foldNode(n->right);
    if (!isFoldable(n->op) || n->left == nullptr || n->left->op != OP_CONST ||
        (n->right != nullptr && n->right->op != OP_CONST))
        return;
    int type;
    float num = 0.0f;
    int truth = 0;
    if (!foldedValue(n, &type, &num, &truth))
        return;
    // The node is changed in place because parents and its chain hold pointers to it, and every
    // expression sharing it sees the constant. It stays in the chain of its former operator, and
    // its operands remain in the node table, so nothing is freed here.
    n->op = OP_CONST;
    n->type = type;
    n->value = parserValue{};
    if (type == TP_NUMERIC)
        n->value.num = num;
    else
        n->value.ival = truth ? 1 : 0;
    n->left = nullptr;
    n->right = nullptr;
}

}  // namespace

namespace dok {

parserSymbol* unknownSymbol() {
    // One static record serves all unknown names. The null callback is what isUnknownCall looks
    // for, and the string kind is the type it expects of such a call.
    static parserSymbol fallback = {TP_STRING, "undef", nullptr, (unsigned)-1, -1};
    return &fallback;
}

void setError(errInfo* err, unsigned kind, unsigned code, int p0, int p1, int p2, int p3) {
    clearError(err);
    err->kind = kind;
    err->code = code;
    err->param[0] = p0;
    err->param[1] = p1;
    err->param[2] = p2;
    err->param[3] = p3;
}

void setErrorText(errInfo* err, unsigned kind, unsigned code, const char* text, int p0, int p1) {
    char* copy = nullptr;
    // The copy is made before setError releases the old text, so text may even be the one err
    // holds now.
    if (text != nullptr && (copy = strdup(text)) == nullptr) {
        setSystemError(err);
        return;
    }
    setError(err, kind, code, p0, p1);
    err->text = copy;
}

void setSystemError(errInfo* err) {
    // errno is read as an argument, before setError clears the old error and could disturb it.
    setError(err, EK_SYSTEM, (unsigned)errno);
}

parserNode* makeNumConst(parser* p, float num) {
    parserValue v{};
    v.num = num;
    return makeConstNode(p, TP_NUMERIC, &v);
}

parserNode* makeBoolConst(parser* p, int value) {
    parserValue v{};
    v.ival = value != 0;
    return makeConstNode(p, TP_BOOLEAN, &v);
}

parserNode* makeTextConst(parser* p, int type, const char* text, int number) {
    parserValue v{};
    v.text = const_cast<char*>(text);  // copied by makeConstNode
    // Only a vars constant keeps the number. sameConst compares text constants by type and text,
    // so the number plays no part in sharing.
    v.ival = type == TP_VARS ? number : 0;
    return makeConstNode(p, type, &v);
}

parserNode* makeFuncConst(parser* p, const parserSymbol* sym) {
    parserValue v{};
    v.text = const_cast<char*>(sym->funcName);  // borrowed, never freed
    v.func = sym->func;
    return makeConstNode(p, TP_FUNCTION, &v);
}

bool isUnknownCall(const parserNode* n) {
    return n != nullptr && n->op == OP_CALL && n->type == TP_STRING && n->left != nullptr &&
           n->left->op == OP_CONST && n->left->type == TP_FUNCTION && n->left->value.func == nullptr;
}

parserNode* firstListElement(parserNode* list) {
    while (list != nullptr && list->op == OP_ARGS)
        list = list->left;
    return list;
}

int listCount(const parserNode* list) {
    if (list == nullptr)
        return 0;
    return list->op == OP_ARGS ? list->value.ival : 1;
}

int flattenList(parserNode* list, parserNode** out, int room) {
    if (list == nullptr || room <= 0)
        return 0;
    if (list->op != OP_ARGS) {
        out[0] = list;
        return 1;
    }
    int n = flattenList(list->left, out, room);
    // The right part gets only the room the left part has left over. For a list ((a, b), c) and
    // room 2 the left part writes a and b, and the right part returns 0.
    return n + flattenList(list->right, out + n, room - n);
}

void freeNode(parserNode* node) {
    // A function constant's text is borrowed from its symbol, so carriesText leaves it out here
    // just as it does when makeConstNode copies texts.
    if (node->op == OP_CONST && carriesText(node->type))
        free(node->value.text);
    free(node);
}

}  // namespace dok

const char* getOPName(int code) {
    // The position of each text is its operator code, so a new operator needs its text at the same
    // index. The comma stands for OP_XOR.
    static const char* const names[] = {
        "<no operator>", "<constant>", "\",\"", "\"+\"", "\"-\"", "\"*\"", "\"/\"",
        "\"-\"", "\"!\"", "\"==\" or \"=\"", "\"!=\"", "\"<=\"", "\"<\"", "\">=\"",
        "\">\"", "\"&&\"", "\"||\"", "<function call>", "<val>", "<args>", "<cast>",
    };
    return code >= 0 && code < (int)(sizeof names / sizeof names[0]) ? names[code] : "";
}

const char* getTPName(int code) {
    static const char* const names[] = {
        "<unknown>", "<numeric>", "<boolean>", "<string>", "<function>", "<reserved>", "<args>", "<vars>",
    };
    return code >= 0 && code < (int)(sizeof names / sizeof names[0]) ? names[code] : "";
}

parserNode* makeConstNode(parser* p, int type, const parserValue* value) {
    if (p == nullptr || value == nullptr)
        return nullptr;
    int chain = constChain(p, type, value);
    bool local = isLocalWord(type, value->text);
    // Each "local" gets a node of its own. Since findOpNode compares operand pointers, expressions
    // built over two such nodes are not merged either.
    if (p->optLevel >= 1 && !local) {
        for (parserNode* n = p->chains[chain]; n != nullptr; n = n->next) {
            if (sameConst(n, type, value))
                return n;
        }
    }
    auto* node = static_cast<parserNode*>(calloc(1, sizeof(parserNode)));
    if (node == nullptr) {
        setSystemError(&p->err);
        return nullptr;
    }
    node->op = OP_CONST;
    node->type = type;
    node->height = 1;
    node->value = *value;
    if (carriesText(type) && value->text != nullptr) {
        // The copy replaces the caller's pointer taken over with the value. The node joins its
        // chain only after this succeeds, so on failure it can simply be freed.
        node->value.text = strdup(value->text);
        if (node->value.text == nullptr) {
            setSystemError(&p->err);
            free(node);
            return nullptr;
        }
    }
    if (local)
        node->flags |= NODE_VOLATILE;
    linkNode(p, node, chain);
    return node;
}

parserNode* makeOpNode(parser* p, int type, int op, parserNode* left, parserNode* right) {
    if (p == nullptr)
        return nullptr;
    // The chain is computed from the operands as passed in, before any cast. Lookup and insertion
    // both use it, so building the same operator again from the same numeric operands searches the
    // chain where the first node was put.
    int chain = opChain(p, op, type, left, right);
    if (!typeRuleHolds(op, type, left, right)) {
        // An unknown name has string type and so breaks the rule of, say, an addition. Naming it
        // tells the user more than the operand types would. The right operand is tried first when
        // both are unknown.
        if (isUnknownCall(right))
            unknownNameError(p, right);
        else if (isUnknownCall(left))
            unknownNameError(p, left);
        else
            setError(&p->err, EK_TYPE, EC_OPERAND_TYPES, op, type, typeOf(left), typeOf(right));
        return nullptr;
    }
    if (!castOperands(p, op, &left, &right))
        return nullptr;
    if (p->optLevel >= 1) {
        if (parserNode* same = findOpNode(p, chain, op, type, left, right))
            return same;
    }
    // Comparisons of text and OP_XOR get no operator node of their own. Reuse of them comes from
    // the calls and lists that makeLoweredCall builds, which pass through this method again.
    if (textLike(typeOf(left)) && op >= OP_EQ && op <= OP_GT)
        return makeStrCmpCall(p, op, left, right);
    if (op == OP_XOR)
        return makeXorCall(p, left, right);
    return newOpNode(p, chain, type, op, left, right);
}

parserNode* castToBool(parser* p, parserNode* node) {
    if (p == nullptr || node == nullptr)
        return nullptr;
    if (node->type == TP_BOOLEAN)
        return node;
    // OP_CAST is not among the operators castOperands treats, so this call back into makeOpNode
    // ends there.
    if (node->type == TP_NUMERIC)
        return makeOpNode(p, TP_BOOLEAN, OP_CAST, node, nullptr);
    if (isUnknownCall(node))
        unknownNameError(p, node);
    else
        setError(&p->err, EK_TYPE, EC_NO_CAST, node->type, TP_BOOLEAN);
    return nullptr;
}

parserNode* foldConstants(parser* p, parserNode* root) {
    // Below level 1 the tree is returned untouched. Folding cannot fail, so the result is null
    // only for a null root.
    if (p != nullptr && p->optLevel >= 1)
        foldNode(root);
    return root;
}
