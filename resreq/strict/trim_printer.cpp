// The trim printer of compiled strict selects: each term printed by its
// operator's rule into one growing text, a dropped term's text taken back.
#include "resreq/strict/trim_printer.h"

#include <cstdio>
#include <cstring>

#include "resreq/strict/symbols.h"
#include "resreq/trim.h"

namespace {

using namespace dok;

// The results whose text stays in the output. TRIM_MEMORY and TRIM_REPLACED also tell the
// enclosing operator to treat the operand specially.
bool kept(int r) {
    return r == TRIM_KEPT || r == TRIM_MEMORY || r == TRIM_REPLACED;
}

bool noText(int r) {
    return r == TRIM_DROPPED || r == TRIM_UNPRINTABLE;
}

bool criterion(const char* name) {
    return isResReqTrimCriterion(name) != 0;
}

bool carriesText(const parserNode* n) {
    return n != nullptr && n->op == OP_CONST &&
           (n->type == TP_STRING || n->type == TP_RESERVED || n->type == TP_VARS);
}

// OP_GT is served by the default, so an operator newly routed here by dispatch would print as ">"
// until it gets its own case.
const char* symbolOf(int op) {
    switch (op) {
    case OP_ADD: return "+";
    case OP_SUB: return "-";
    case OP_MUL: return "*";
    case OP_DIV: return "/";
    case OP_NEG: return "-";
    case OP_NOT: return "!";
    case OP_EQ: return "==";
    case OP_NE: return "!=";
    case OP_LE: return "<=";
    case OP_LT: return "<";
    case OP_GE: return ">=";
    default: return ">";
    }
}

class Printer {
public:
    // Works directly on the caller's string: rules append to it and cut back to a remembered
    // length, so text already there is untouched.
    explicit Printer(std::string& out) : out_(out) {}
    int term(const parserNode* n);

private:
    int dispatch(const parserNode* n);
    int constant(const parserNode* n);
    int call(const parserNode* n);
    int numValue(const char* name);
    int stringCompare(parserNode* const* v, int count);
    int doXor(parserNode* const* v, int count);
    int textOperand(const parserNode* n);
    int logicalOr(const parserNode* n);
    int logicalAnd(const parserNode* n);
    int prefix(const parserNode* n);
    int arithmetic(const parserNode* n);
    int comparison(const parserNode* n);
    // Keeps only the text from start to end, behind mark.
    void keepOnly(size_t mark, size_t start, size_t end) {
        // The piece is copied out first because it lies behind mark and the resize would cut it
        // off. For "(a+defined2(b)" with mark 0, start 3 and end 14, "defined2(b)" remains.
        std::string piece = out_.substr(start, end - start);
        out_.resize(mark);
        out_ += piece;
    }

    std::string& out_;
};

// A dropped or unprintable term leaves no text at any level.
int Printer::term(const parserNode* n) {
    // Because the text is taken back here, the rules below may return in the middle of their
    // output, for example after an opening "(" only.
    size_t mark = out_.size();
    int r = dispatch(n);
    if (noText(r))
        out_.resize(mark);
    return r;
}

int Printer::dispatch(const parserNode* n) {
    if (n == nullptr)
        return TRIM_UNPRINTABLE;
    switch (n->op) {
    case OP_CONST: return constant(n);
    case OP_CALL: return call(n);
    // A cast leaves no trace in the text; its operand's result is passed on unchanged.
    case OP_CAST: return term(n->left);
    case OP_OR: return logicalOr(n);
    case OP_AND: return logicalAnd(n);
    case OP_NEG: case OP_NOT: return prefix(n);
    case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV: return arithmetic(n);
    case OP_EQ: case OP_NE: case OP_LE: case OP_LT: case OP_GE: case OP_GT: return comparison(n);
    default: return TRIM_UNPRINTABLE;
    }
}

int Printer::constant(const parserNode* n) {
    char buf[64];
    switch (n->type) {
    case TP_NUMERIC:
        // One decimal, padded with blanks to at least five characters: 2 prints as "  2.0" and
        // 1.26 as "  1.3".
        snprintf(buf, sizeof buf, "%5.1f", (double)n->value.num);
        out_ += buf;
        return TRIM_KEPT;
    case TP_BOOLEAN:
        snprintf(buf, sizeof buf, "%d", n->value.ival);
        out_ += buf;
        return TRIM_KEPT;
    case TP_STRING: case TP_RESERVED: case TP_VARS:
        out_ += n->value.text != nullptr ? n->value.text : "";
        return TRIM_KEPT;
    default:
        return TRIM_UNPRINTABLE;  // a function constant, or no value at all
    }
}

// A value read: by the function name of the call's function constant.
int Printer::call(const parserNode* n) {
    const parserNode* fn = n->left;
    if (fn == nullptr || fn->op != OP_CONST || fn->type != TP_FUNCTION)
        return TRIM_UNPRINTABLE;
    const char* function = fn->value.text;
    if (function == nullptr)
        return TRIM_DROPPED;
    // Slots that are not filled stay null, which carriesText refuses, so a short argument list
    // ends in a result code and not in a null access.
    parserNode* v[3] = {};
    int count = flattenList(n->right, v, 3);
    const char* name = count > 0 && carriesText(v[0]) ? v[0]->value.text : nullptr;
    if (strcmp(function, "numValue") == 0)
        return name != nullptr ? numValue(name) : TRIM_UNPRINTABLE;
    if (strcmp(function, "boolValue") == 0) {
        if (name == nullptr)
            return TRIM_UNPRINTABLE;
        out_ += "(";
        out_ += name;
        out_ += ")";
        return TRIM_KEPT;
    }
    if (strcmp(function, "defined") == 0) {
        // For "defined" the name is the second element of the vector, unlike the value reads
        // above, which take the first.
        const char* arg = count > 1 && carriesText(v[1]) ? v[1]->value.text : nullptr;
        if (arg == nullptr)
            return TRIM_UNPRINTABLE;
        out_ += function;
        out_ += "(";
        out_ += arg;
        out_ += ")";
        // The text is already written when the term is dropped; term() cuts it off again.
        return getResReqTrimMode() != 0 && !criterion(arg) ? TRIM_DROPPED : TRIM_KEPT;
    }
    if (strcmp(function, "stringCompare") == 0)
        return stringCompare(v, count);
    if (strcmp(function, "doXor") == 0)
        return doXor(v, count);
    return TRIM_UNPRINTABLE;
}

int Printer::numValue(const char* name) {
    // With a trim mode set, only criteria stay. With mode 0, other names can also survive as
    // memory values or in a replaced form.
    if (getResReqTrimMode() != 0) {
        out_ += name;
        return criterion(name) ? TRIM_KEPT : TRIM_DROPPED;
    }
    if (criterion(name)) {
        out_ += name;
        return TRIM_KEPT;
    }
    // Asked before the reference table, so a memory name that is also a resource keeps its own
    // text and its comparison can be judged by direction.
    if (strcmp(name, "mem") == 0 || strcmp(name, "swp") == 0 || strcmp(name, "swap") == 0) {
        out_ += name;
        return TRIM_MEMORY;
    }
    // The name alone is kept as a test that it exists, and the operators around it give way: for
    // such a resource x, "x>3" prints as "defined2(x)". The answer depends on the table of the
    // latest buildSymbolTable.
    if (checkDefined(name) == 0) {
        out_ += "defined2(";
        out_ += name;
        out_ += ")";
        return TRIM_REPLACED;
    }
    return TRIM_UNPRINTABLE;
}

// An operand of a text comparison: a string constant in double quotes (it
// never holds a quote), a name or word as it stands, anything else by its
// own rules.
int Printer::textOperand(const parserNode* n) {
    if (carriesText(n) && n->type == TP_STRING) {
        out_ += "\"";
        out_ += n->value.text != nullptr ? n->value.text : "";
        out_ += "\"";
        return TRIM_KEPT;
    }
    return term(n);
}

// The vector: the relation's text, the left and the right operand. Only a
// comparison of a criterion (a name or a text) stays.
int Printer::stringCompare(parserNode* const* v, int count) {
    if (count < 3 || !carriesText(v[0]) || v[0]->value.text == nullptr)
        return TRIM_UNPRINTABLE;
    const parserNode* left = v[1];
    if (!carriesText(left) || !criterion(left->value.text))
        return TRIM_DROPPED;
    // The result needs no test: carriesText(left) held, so the operand is a constant that prints
    // as kept.
    textOperand(left);
    out_ += v[0]->value.text;
    // A right operand that is a memory value or was replaced makes the whole comparison
    // unprintable, as only TRIM_KEPT passes.
    return textOperand(v[2]) == TRIM_KEPT ? TRIM_KEPT : TRIM_UNPRINTABLE;
}

// The vector: "xor", then the two alternatives.
int Printer::doXor(parserNode* const* v, int count) {
    if (count < 3)
        return TRIM_UNPRINTABLE;
    int l = term(v[1]);
    out_ += ",";
    int r = term(v[2]);
    auto whole = [](int x) { return x == TRIM_KEPT || x == TRIM_REPLACED; };
    // Both alternatives must survive, and a bare memory value does not count as such. The text is
    // just the two alternatives with a comma between them, without a function name or parentheses.
    return whole(l) && whole(r) ? TRIM_KEPT : TRIM_DROPPED;
}

int Printer::logicalOr(const parserNode* n) {
    out_ += "(";
    int l = term(n->left);
    // Both sides of an "or" must print. Leaving one out would turn a||b into the narrower b, so
    // the whole term goes instead.
    if (l == TRIM_UNPRINTABLE || l == TRIM_DROPPED)
        return l;
    out_ += "||";
    int r = term(n->right);
    if (!kept(r))
        return r;
    out_ += ")";
    return TRIM_KEPT;
}

int Printer::logicalAnd(const parserNode* n) {
    size_t mark = out_.size();
    out_ += "(";
    int l = term(n->left);
    if (l == TRIM_UNPRINTABLE)
        return l;
    // Leaving out one side of an "and" only widens the condition. The "(" is taken back, and the
    // right side stands alone with its own result.
    if (l == TRIM_DROPPED) {
        out_.resize(mark);
        return term(n->right);
    }
    size_t leftEnd = out_.size();
    out_ += "&&";
    // The right side may be dropped or unprintable; cutting back to leftEnd also removes the "&&",
    // so a&&b becomes "(a)". An unprintable left side, by contrast, has already ended the term
    // above.
    if (!kept(term(n->right)))
        out_.resize(leftEnd);
    out_ += ")";
    return TRIM_KEPT;
}

// "-" or "!" around the operand; a replaced operand stands alone.
int Printer::prefix(const parserNode* n) {
    size_t mark = out_.size();
    out_ += symbolOf(n->op);
    out_ += "(";
    size_t start = out_.size();
    int r = term(n->left);
    if (noText(r))
        return r;
    // With a replaced operand the sign and parenthesis go: "!(defined2(x)" becomes "defined2(x)",
    // and the result lets the next operator give way too.
    if (r == TRIM_REPLACED) {
        keepOnly(mark, start, out_.size());
        return r;
    }
    out_ += ")";
    return r;
}

int Printer::arithmetic(const parserNode* n) {
    size_t mark = out_.size();
    out_ += "(";
    size_t leftStart = out_.size();
    int l = term(n->left);
    if (noText(l))
        return l;
    size_t leftEnd = out_.size();
    out_ += symbolOf(n->op);
    size_t rightStart = out_.size();
    int r = term(n->right);
    if (noText(r))
        return r;
    // Tested only after the right side has printed, so a right side without text still removes the
    // whole term. If both sides are replaced, the left one is kept.
    if (l == TRIM_REPLACED) {
        keepOnly(mark, leftStart, leftEnd);
        return l;
    }
    if (r == TRIM_REPLACED) {
        keepOnly(mark, rightStart, out_.size());
        return r;
    }
    out_ += ")";
    return l | r;  // a memory value read anywhere keeps 9
}

// A memory value may be bounded from below only: on the left of ">" and
// ">=", on the right of "<" and "<=".
int Printer::comparison(const parserNode* n) {
    const bool lowerBound = n->op == OP_GE || n->op == OP_GT;
    const bool upperBound = n->op == OP_LE || n->op == OP_LT;
    size_t mark = out_.size();
    int l = term(n->left);
    // For ">" and ">=" an unprintable left side is turned into a dropped one. In an enclosing
    // "and" this matters: after a dropped left side its right side is still printed, after an
    // unprintable one the whole "and" ends.
    if (noText(l))
        return lowerBound ? TRIM_DROPPED : l;
    // "mem>5" goes on, while "mem<5" and "mem==5" are dropped here.
    if (l == TRIM_MEMORY && !lowerBound)
        return TRIM_DROPPED;
    if (l == TRIM_REPLACED)
        return TRIM_REPLACED;  // the left's text alone is already all there is
    out_ += symbolOf(n->op);
    size_t rightStart = out_.size();
    int r = term(n->right);
    if (noText(r))
        return r;
    // The mirrored case: "5<mem" stays and "5>mem" is dropped. "mem>swp" passes the check on the
    // left but is dropped here.
    if (r == TRIM_MEMORY && !upperBound)
        return TRIM_DROPPED;
    if (r == TRIM_REPLACED) {
        keepOnly(mark, rightStart, out_.size());
        return r;
    }
    // A memory operand has been judged by now, so plain TRIM_KEPT is returned and the operators
    // further out do not treat the comparison as a memory value.
    return TRIM_KEPT;
}

}  // namespace

namespace dok {

int printTrimTerm(const parserNode* node, std::string& out) {
    return Printer(out).term(node);
}

}  // namespace dok

int pTree(parserNode* root, char** position, size_t size) {
    if (root == nullptr || position == nullptr || *position == nullptr || size == 0)
        return -1;
    std::string text;
    // The result code is not used: a select that is dropped as a whole gives an empty text and a
    // return of 0.
    dok::printTrimTerm(root, text);
    // Equality is refused too, since the terminator needs a byte: size 10 takes at most 9
    // characters. On refusal the caller finds an empty text and an unmoved position.
    if (text.size() >= size) {
        (*position)[0] = '\0';
        return -1;
    }
    // The terminator is copied along, and the position then moves onto it, so a following call
    // overwrites it and appends. size is passed by value, so the caller must lower it by the
    // length written.
    memcpy(*position, text.c_str(), text.size() + 1);
    *position += text.size();
    return 0;
}

int printTree(selectProg* prog, char** position, size_t size) {
    if (prog == nullptr || position == nullptr)
        return -1;
    // pTree tests the root, *position and size, so a program without a root gives -1 as well.
    return pTree(prog->root, position, size);
}
