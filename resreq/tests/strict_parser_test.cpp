// Tests of the strict select lexer and parser: one table of refused texts with
// their error records and quoted tokens, the texts that compile, and the
// shapes the parser builds.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "resreq/tests/strict_host_util.h"

namespace {

using namespace stricttest;

// The class adds nothing to StrictTest; it gives these tests a suite name of their own while they
// share the inherited parser p_.
class StrictParser : public StrictTest {};

// One row of the table of refused texts. The meaning of p0 and p1 depends on the code: besides the
// two uses noted below, EC_NO_CAST records the type found and the type wanted, and
// EC_OPERAND_TYPES an operator and an operand type.
struct Refusal {
    const char* text;
    unsigned kind, code;
    int p0, p1;          // found and expected tokens (code 8), 1 and the count (code 14)
    const char* token;   // the current token's text, when not null
    const char* name;    // the recorded name, when not null
};

// A refused character ends the quoted token and is part of it, so the string with a tab is quoted
// up to the tab, and the one with a two-byte character up to its first byte. In "1.2.3" the lexer
// takes 1.2 as a number and refuses the second point. A comma is refused inside parentheses,
// though it separates alternatives at the top level. For defined, a right count with the wrong
// kind of argument, as in defined(1), gets the same code as a wrong count, while an unknown name
// gets its own.
TEST_F(StrictParser, RefusedTextsRecordTheirErrors) {
    const Refusal cases[] = {
        {"   ", EK_SYNTAX, EC_UNEXPECTED, TK_END, TK_OPERAND, "", nullptr},
        {"", EK_SYNTAX, EC_UNEXPECTED, TK_END, TK_OPERAND, "", nullptr},
        {"r1m < 1 < 2", EK_SYNTAX, EC_UNEXPECTED, TK_LT, TK_END_OR_OPERATOR, "<", nullptr},
        {"(r1m < 1, mem > 2)", EK_SYNTAX, EC_UNEXPECTED, TK_COMMA, TK_RPAREN, ",", nullptr},
        {"(r1m < 1", EK_SYNTAX, EC_UNEXPECTED, TK_END, TK_RPAREN, "", nullptr},
        {"r1m < 1 mem", EK_SYNTAX, EC_UNEXPECTED, TK_NAME, TK_END_OR_OPERATOR, "mem", nullptr},
        {"r1m <", EK_SYNTAX, EC_UNEXPECTED, TK_END, TK_OPERAND, "", nullptr},
        {"--1", EK_SYNTAX, EC_UNEXPECTED, TK_MINUS, TK_OPERAND, "-", nullptr},
        {"!!bigmem", EK_SYNTAX, EC_UNEXPECTED, TK_NOT, TK_OPERAND, "!", nullptr},
        {"any(1)", EK_SYNTAX, EC_UNEXPECTED, TK_LPAREN, TK_END_OR_OPERATOR, "(", nullptr},
        {"r1m(", EK_SYNTAX, EC_UNEXPECTED, TK_END, TK_OPERAND, "", nullptr},
        {"defined()", EK_SYNTAX, EC_UNEXPECTED, TK_RPAREN, TK_OPERAND, ")", nullptr},
        {"007", EK_LEXER, EC_LEADING_ZERO, 0, 0, "007", nullptr},
        {"r1m > 05", EK_LEXER, EC_LEADING_ZERO, 0, 0, "05", nullptr},
        {"r1m > 00.5", EK_LEXER, EC_LEADING_ZERO, 0, 0, "00.5", nullptr},
        {".5", EK_LEXER, EC_BAD_CHAR, 0, 0, ".", nullptr},
        {"r1m > 1.2.3", EK_LEXER, EC_BAD_CHAR, 0, 0, ".", nullptr},
        {"@", EK_LEXER, EC_BAD_CHAR, 0, 0, "@", nullptr},
        {"r1m @ 1", EK_LEXER, EC_BAD_CHAR, 0, 0, "@", nullptr},
        {"r1m & 1", EK_LEXER, EC_BAD_CHAR, 0, 0, "&", nullptr},
        {"r1m | 1", EK_LEXER, EC_BAD_CHAR, 0, 0, "|", nullptr},
        {"type == \"abc'", EK_LEXER, EC_OTHER_QUOTE, 0, 0, "\"abc'", nullptr},
        {"type == 'abc\"", EK_LEXER, EC_OTHER_QUOTE, 0, 0, "'abc\"", nullptr},
        {"type == \"a\tb\"", EK_LEXER, EC_BAD_STRING_CHAR, 0, 0, "\"a\t", nullptr},
        {"type == \"a\xc3\xa9\"", EK_LEXER, EC_BAD_STRING_CHAR, 0, 0, "\"a\xc3", nullptr},
        {"type == \"abc", EK_LEXER, EC_NO_CLOSING_QUOTE, 0, 0, "\"abc", nullptr},
        {"defined", EK_SYNTAX, EC_DEFINED_ARGS, 1, 0, nullptr, "defined"},
        {"defined(bigmem, fs)", EK_SYNTAX, EC_DEFINED_ARGS, 1, 2, nullptr, "defined"},
        {"defined2(bigmem, fs, os)", EK_SYNTAX, EC_DEFINED_ARGS, 1, 3, nullptr, "defined2"},
        {"defined(1)", EK_SYNTAX, EC_DEFINED_ARGS, 1, 1, nullptr, "defined"},
        {"defined(\"bigmem\")", EK_SYNTAX, EC_DEFINED_ARGS, 1, 1, nullptr, "defined"},
        {"defined(any)", EK_SYNTAX, EC_DEFINED_ARGS, 1, 1, nullptr, "defined"},
        {"defined((licA + 1))", EK_SYNTAX, EC_DEFINED_ARGS, 1, 1, nullptr, "defined"},
        {"defined(licA(1))", EK_SYNTAX, EC_DEFINED_ARGS, 1, 1, nullptr, "defined"},
        {"defined(nosuch)", EK_SYNTAX, EC_UNKNOWN_NAME, 0, 0, nullptr, "nosuch"},
        {"nosuch", EK_SYNTAX, EC_UNKNOWN_NAME, 0, 0, nullptr, "nosuch"},
        {"nosuch > 1", EK_SYNTAX, EC_UNKNOWN_NAME, 0, 0, nullptr, "nosuch"},
        {"\"abc\"", EK_TYPE, EC_NO_CAST, TP_STRING, TP_BOOLEAN, nullptr, nullptr},
        {"type", EK_TYPE, EC_NO_CAST, TP_STRING, TP_BOOLEAN, nullptr, nullptr},
        {"(r1m > 1) == (mem > 1)", EK_TYPE, EC_OPERAND_TYPES, OP_EQ, TP_BOOLEAN, nullptr, nullptr},
        {"type + 1", EK_TYPE, EC_OPERAND_TYPES, OP_ADD, TP_NUMERIC, nullptr, nullptr},
    };
    // All rows go through the same parser, so each failure has to replace the record of the row
    // before it. A field left over from an earlier text would show up as a mismatch.
    for (const Refusal& c : cases) {
        EXPECT_EQ(compile(c.text), nullptr) << c.text;
        const errInfo* e = getErrInfo(p_);
        EXPECT_EQ(e->kind, c.kind) << c.text;
        EXPECT_EQ(e->code, c.code) << c.text;
        // The parameters are compared only for syntax and type errors; lexer errors are told apart
        // by their code and the quoted token.
        if (c.kind != EK_LEXER) {
            EXPECT_EQ(e->param[0], c.p0) << c.text;
            EXPECT_EQ(e->param[1], c.p1) << c.text;
        }
        if (c.token != nullptr) {
            EXPECT_EQ(tokenText(), c.token) << c.text;
        }
        if (c.name != nullptr) {
            EXPECT_STREQ(e->text, c.name) << c.text;
        }
    }
    // The first three are names for groups of tokens, used where a message tells what was expected
    // rather than what was found.
    EXPECT_STREQ(getTokName(TK_END), "end of section");
    EXPECT_STREQ(getTokName(TK_OPERAND), "number, string, name, or \"(\"");
    EXPECT_STREQ(getTokName(TK_END_OR_OPERATOR), "end of section or operator");
    EXPECT_STREQ(getTokName(TK_RPAREN), "\")\"");
    EXPECT_STREQ(getTokName(TK_OR), "\"||\"");
    // A number without a token name gives an empty text, not a null pointer, so the result can go
    // straight into a message.
    EXPECT_STREQ(getTokName(23), "");
}

TEST_F(StrictParser, TextsThatCompileGiveTheirValues) {
    // The rows on arithmetic are chosen so that a wrong grouping changes the result. Read from the
    // right, 10 - 4 - 3 would be 9 and 12 / 2 / 3 would be 18; with sums binding tighter, 2 * 3 +
    // 4 would be 14 and 2 + 3 * 4 would be 20. A number alone is cast to boolean, so 0.25 is true
    // and "0." is false.
    const struct {
        const char* text;
        int expect;
    } cases[] = {
        {"0", 0},
        {"0.25", 1},
        {"0.", 0},
        {"r1m = 0 - 1", 1},            // a single "=" compares like "=="
        {"r1m == -1", 1},
        {"  mem>=0&&ut<=0  ", 1},
        {"r1m > 0, mem > 1", 0},       // alternatives at the top level
        {"r1m > 0, mem < 1", 1},
        {"(r1m < 0 || mem < 1) && !(ut > 0)", 1},
        {"2 * 3 + 4 == 10", 1},         // products bind tighter than sums
        {"2 + 3 * 4 == 14", 1},
        {"10 - 4 - 3 == 3", 1},         // left-associative
        {"12 / 2 / 3 == 2", 1},
        {"-(2 - 5) == 3", 1},
        {"type == 'linux' && model != \"\"", 1},
        {"defined(bigmem) || defined2(fs)", 1},
        {"licA(1, 2)", 0},              // arguments of other names are carried, not checked
        {"((((((mem < 1))))))", 1},
    };
    TestHost host;
    host.h.strictValues = 0;
    for (const auto& c : cases)
        EXPECT_EQ(eval(c.text, host), c.expect) << c.text;
}

TEST_F(StrictParser, NamesBecomeCallsAndDefinedGetsTheName) {
    parserNode* root = compile("defined(bigmem)");
    ASSERT_NE(root, nullptr);
    // call(function defined, args(vars defined, vars bigmem))
    EXPECT_EQ(root->op, OP_CALL);
    // The function already answers a boolean, so the call is the root itself and no cast is put
    // around it, unlike the numeric name further down.
    EXPECT_EQ(root->type, TP_BOOLEAN);
    EXPECT_STREQ(root->left->value.text, "defined");
    EXPECT_EQ(root->left->value.func, defined);
    ASSERT_EQ(root->right->op, OP_ARGS);
    // The count includes the function's own name, so defined with one argument has a list of 2.
    EXPECT_EQ(root->right->value.ival, 2);
    EXPECT_STREQ(root->right->left->value.text, "defined");
    EXPECT_EQ(root->right->right->op, OP_CONST);
    EXPECT_EQ(root->right->right->type, TP_VARS);
    EXPECT_STREQ(root->right->right->value.text, "bigmem");
    // A name constant carries its text and the number of its symbol side by side.
    EXPECT_EQ(root->right->right->value.ival, (int)symlookup("bigmem")->number);

    // A numeric name alone: a cast of the call whose list is the name.
    root = compile("licA");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->op, OP_CAST);
    EXPECT_EQ(root->left->op, OP_CALL);
    // Without arguments there is no list node: the name constant takes the place of the list
    // directly. Code that walks the arguments has to handle both shapes.
    EXPECT_EQ(root->left->right->type, TP_VARS);
    EXPECT_STREQ(root->left->right->value.text, "licA");

    // A name with arguments: the list holds the name, then the arguments in order.
    root = compile("licA(1, 2, 3) > 0");
    ASSERT_NE(root, nullptr);
    // The root is the comparison, so its left side is the call; the name and three arguments make
    // 4.
    EXPECT_EQ(root->left->right->value.ival, 4);

    // Reserved words are constants.
    root = compile("type == local");
    ASSERT_NE(root, nullptr);
    // The operands of this text comparison form a list of their own, nested as the right side of
    // the outer list. The right element of that inner list is the word local.
    parserNode* operands = root->right->right;
    EXPECT_EQ(operands->right->op, OP_CONST);
    EXPECT_EQ(operands->right->type, TP_RESERVED);
    // The flag is expected on the root of the select, so whoever holds the root need not search
    // the graph below it.
    EXPECT_TRUE(root->flags & NODE_VOLATILE);
}

TEST_F(StrictParser, NestingHasABound) {
    // Exactly MAX_NESTING pairs of parentheses still compile, and one more pair is refused, which
    // fixes the bound on both sides.
    std::string deep = std::string(MAX_NESTING, '(') + "1" + std::string(MAX_NESTING, ')');
    EXPECT_NE(compile(deep.c_str()), nullptr);
    std::string deeper = "(" + deep + ")";
    EXPECT_EQ(compile(deeper.c_str()), nullptr);
    // For errors of kind EK_SYSTEM the code is an errno value, not one of the EC_ codes, so the
    // kind must be looked at first.
    EXPECT_EQ(getErrInfo(p_)->kind, (unsigned)EK_SYSTEM);
    EXPECT_EQ(getErrInfo(p_)->code, (unsigned)E2BIG);
    // The parentheses of an argument list count towards the same bound as those of a group.
    std::string args = "licA" + std::string(MAX_NESTING + 1, '(') + "1" + std::string(MAX_NESTING + 1, ')');
    EXPECT_EQ(compile(args.c_str()), nullptr);
    EXPECT_EQ(getErrInfo(p_)->code, (unsigned)E2BIG);
    // A long flat chain is limited by the height of the graph.
    std::string chain = "1";
    // Sums group from the left, so each "+1" puts another node on top of the graph. The text has
    // no parentheses, and only the height bound can stop it.
    for (int i = 0; i < MAX_NODE_HEIGHT + 10; i++)
        chain += "+1";
    EXPECT_EQ(compile(chain.c_str()), nullptr);
    EXPECT_EQ(getErrInfo(p_)->code, (unsigned)E2BIG);
}

TEST_F(StrictParser, FromLevelOneEqualSelectsShareTheirNodesAndConstantsFold) {
    // The level is set before anything is compiled, since the sharing takes place while nodes are
    // built.
    setOptLevel(p_, 1);
    parserNode* a = compile("mem + 2 > 10 && type == 'linux'");
    ASSERT_NE(a, nullptr);
    // The same pointer comes back, so a compiled select can be shared by several users and must
    // not be changed for just one of them.
    EXPECT_EQ(compile("mem + 2 > 10 && type == 'linux'"), a);
    // Folding comes after building and works in place: 2 * 3 becomes a
    // constant 6 of its own, and the next build of 2 * 3 is a new node.
    parserNode* b = compile("mem + 2 * 3 > 10");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->left->right->op, OP_CONST);
    EXPECT_EQ(b->left->right->value.num, 6.0f);
    // The folded select now looks like mem + 6 > 10, yet a select written that way must not be
    // answered with b, which was built from different operands.
    EXPECT_NE(compile("mem + 6 > 10"), b);
    parserNode* folded = compile("2 > 1 && 3 > 1");
    ASSERT_NE(folded, nullptr);
    // Both comparisons and the AND over them have constant operands, so the whole select shrinks
    // to the constant 1.
    EXPECT_EQ(folded->op, OP_CONST);
    EXPECT_EQ(folded->value.ival, 1);
    TestHost host;
    // The row for mem needs a value other than 0: 1 / 0 is an overflow, whereas 0 / 0 would be
    // recorded as EC_NAN.
    host.load[10] = 1;
    // The divisor is a constant but mem is not, so nothing is folded and the failure appears at
    // evaluation, in the interpreter's record rather than the parser's.
    EXPECT_EQ(eval("mem / 0 > 1", host), -1);
    EXPECT_EQ(in_->err.code, (unsigned)EC_OVERFLOW);
}

}  // namespace
