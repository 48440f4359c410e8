// The strict select grammar, loosest binding first: select (alternatives
// joined by ","), or, and, one comparison, sums, products, one prefix, and
// primaries (numbers, strings, names with their argument lists, parentheses).
#include "resreq/strict/select_parser.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "resreq/strict/select_lexer.h"

namespace {

using namespace dok;

struct Parse {
    parser* p;
    lexer* lx;
    int depth = 0;  // parentheses and argument lists open

    int tok() const { return p->token; }

    // Scans the next token; a refused one records the lexer's error.
    bool advance() {
        p->token = lx->scan(lx);
        if (p->token == TK_BAD) {
            setError(&p->err, EK_LEXER, (unsigned)lx->err);
            return false;
        }
        return true;
    }

    parserNode* unexpected(int expected) {
        setError(&p->err, EK_SYNTAX, EC_UNEXPECTED, p->token, expected);
        return nullptr;
    }

    bool enter() {
        if (++depth > MAX_NESTING) {
            setError(&p->err, EK_SYSTEM, E2BIG);
            return false;
        }
        return true;
    }

    std::string tokenText() const { return std::string(lx->text + lx->pos, (size_t)lx->len); }

    parserNode* orExpr();
    parserNode* andExpr();
    parserNode* compare();
    parserNode* sum();
    parserNode* product();
    parserNode* unary();
    parserNode* primary();
    parserNode* nameOperand();
    parserNode* arguments(int* count);
};

// A left-associative run of one rule joined by operators.
template <typename Next>
parserNode* leftChain(Parse& ps, Next next, int type, int (*opOf)(int)) {
    parserNode* left = next();
    while (left != nullptr && opOf(ps.tok()) != 0) {
        int op = opOf(ps.tok());
        if (!ps.advance())
            return nullptr;
        parserNode* right = next();
        if (right == nullptr)
            return nullptr;
        left = makeOpNode(ps.p, type, op, left, right);
    }
    return left;
}

int orOp(int tok) {
    return tok == TK_OR ? OP_OR : 0;
}

int andOp(int tok) {
    return tok == TK_AND ? OP_AND : 0;
}

int sumOp(int tok) {
    return tok == TK_PLUS ? OP_ADD : tok == TK_MINUS ? OP_SUB : 0;
}

int productOp(int tok) {
    return tok == TK_TIMES ? OP_MUL : tok == TK_DIVIDE ? OP_DIV : 0;
}

int relationOp(int tok) {
    switch (tok) {
    case TK_GE: return OP_GE;
    case TK_GT: return OP_GT;
    case TK_LE: return OP_LE;
    case TK_LT: return OP_LT;
    case TK_EQ: return OP_EQ;
    case TK_NE: return OP_NE;
    default: return 0;
    }
}

parserNode* Parse::orExpr() {
    return leftChain(*this, [this] { return andExpr(); }, TP_BOOLEAN, orOp);
}

parserNode* Parse::andExpr() {
    return leftChain(*this, [this] { return compare(); }, TP_BOOLEAN, andOp);
}

// At most one relation: a second one is left for the caller to refuse.
parserNode* Parse::compare() {
    parserNode* left = sum();
    int op = relationOp(tok());
    if (left == nullptr || op == 0)
        return left;
    if (!advance())
        return nullptr;
    parserNode* right = sum();
    return right != nullptr ? makeOpNode(p, TP_BOOLEAN, op, left, right) : nullptr;
}

parserNode* Parse::sum() {
    return leftChain(*this, [this] { return product(); }, TP_NUMERIC, sumOp);
}

parserNode* Parse::product() {
    return leftChain(*this, [this] { return unary(); }, TP_NUMERIC, productOp);
}

// One prefix at most: a second one is not an operand start.
parserNode* Parse::unary() {
    if (tok() != TK_MINUS && tok() != TK_NOT)
        return primary();
    bool negate = tok() == TK_MINUS;
    if (!advance())
        return nullptr;
    parserNode* operand = primary();
    if (operand == nullptr)
        return nullptr;
    return makeOpNode(p, negate ? TP_NUMERIC : TP_BOOLEAN, negate ? OP_NEG : OP_NOT, operand, nullptr);
}

parserNode* Parse::primary() {
    parserNode* node;
    switch (tok()) {
    case TK_NUMBER:
        node = makeNumConst(p, (float)strtod(tokenText().c_str(), nullptr));
        break;
    case TK_STRING:
        node = makeTextConst(p, TP_STRING, std::string(lx->text + lx->pos + 1, (size_t)lx->len - 2).c_str());
        break;
    case TK_NAME:
        return nameOperand();
    case TK_LPAREN:
        if (!enter() || !advance())
            return nullptr;
        node = orExpr();
        if (node == nullptr)
            return nullptr;
        if (tok() != TK_RPAREN)
            return unexpected(TK_RPAREN);
        depth--;
        break;
    default:
        return unexpected(TK_OPERAND);
    }
    return node != nullptr && advance() ? node : nullptr;
}

// After "(": one or more "or" expressions separated by ",", joined left to
// right, then ")"; the list, with the number of arguments in *count.
parserNode* Parse::arguments(int* count) {
    if (!enter() || !advance())
        return nullptr;
    parserNode* list = nullptr;
    for (;;) {
        parserNode* arg = orExpr();
        if (arg == nullptr)
            return nullptr;
        list = list == nullptr ? arg : makeOpNode(p, TP_ARGS, OP_ARGS, list, arg);
        if (list == nullptr)
            return nullptr;
        ++*count;
        if (tok() != TK_COMMA)
            break;
        if (!advance())
            return nullptr;
    }
    if (tok() != TK_RPAREN)
        return unexpected(TK_RPAREN);
    depth--;
    return advance() ? list : nullptr;
}

// A call of a bare name: its list is the name's vars constant alone.
bool isBareNameCall(const parserNode* n) {
    return n->op == OP_CALL && n->right != nullptr && n->right->op == OP_CONST && n->right->type == TP_VARS;
}

// A reserved word is a constant; any other name a call of its symbol's kind,
// with the name's vars constant first in its argument list. defined() and
// defined2() take exactly one bare name, which they receive as its vars
// constant rather than its value.
parserNode* Parse::nameOperand() {
    std::string name = tokenText();
    const parserSymbol* sym = p->lookup != nullptr ? p->lookup(name.c_str()) : unknownSymbol();
    if (sym->kind == TP_RESERVED) {
        parserNode* word = makeTextConst(p, TP_RESERVED, name.c_str());
        return word != nullptr && advance() ? word : nullptr;
    }
    parserNode* vars = makeTextConst(p, TP_VARS, name.c_str(), (int)sym->number);
    if (vars == nullptr || !advance())
        return nullptr;
    parserNode* args = nullptr;
    int count = 0;
    if (tok() == TK_LPAREN && (args = arguments(&count)) == nullptr)
        return nullptr;
    if (name == "defined" || name == "defined2") {
        if (count == 1 && isUnknownCall(args)) {
            setErrorText(&p->err, EK_SYNTAX, EC_UNKNOWN_NAME, firstListElement(args->right)->value.text);
            return nullptr;
        }
        if (count != 1 || !isBareNameCall(args)) {
            setErrorText(&p->err, EK_SYNTAX, EC_DEFINED_ARGS, name.c_str(), 1, count);
            return nullptr;
        }
        args = args->right;
    }
    parserNode* list = args != nullptr ? makeOpNode(p, TP_ARGS, OP_ARGS, vars, args) : vars;
    parserNode* fn = list != nullptr ? makeFuncConst(p, sym) : nullptr;
    return fn != nullptr ? makeOpNode(p, (int)sym->kind, OP_CALL, fn, list) : nullptr;
}

}  // namespace

parserNode* parseSelect(parser* p) {
    if (p == nullptr)
        return nullptr;
    if (p->lexer == nullptr) {
        setError(&p->err, EK_SYSTEM, EINVAL);
        return nullptr;
    }
    Parse ps{p, p->lexer};
    if (p->token == TK_BAD) {
        setError(&p->err, EK_LEXER, (unsigned)p->lexer->err);
        return nullptr;
    }
    parserNode* root = ps.orExpr();
    while (root != nullptr && ps.tok() == TK_COMMA) {
        if (!ps.advance())
            return nullptr;
        parserNode* next = ps.orExpr();
        if (next == nullptr)
            return nullptr;
        root = makeOpNode(p, TP_BOOLEAN, OP_XOR, root, next);
    }
    if (root == nullptr)
        return nullptr;
    if (ps.tok() != TK_END)
        return ps.unexpected(TK_END_OR_OPERATOR);
    return foldConstants(p, castToBool(p, root));
}
