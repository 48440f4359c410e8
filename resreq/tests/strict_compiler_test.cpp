// Tests of the strict select compiler: type rules and their error records,
// casts, the lowering of comparisons and alternation to calls, registers and
// their limits, sharing and folding by level, programs and compaction.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "resreq/tests/strict_graph_util.h"

namespace {

using namespace stricttest;

// Each build function returns the node it tried to make, which must be null, and the error is then
// read from the parser.
struct ErrorCase {
    const char* what;
    std::function<parserNode*(parser*)> build;
    unsigned kind, code;
    std::vector<int> params;  // checked when not empty
    const char* text;         // checked when not null
};

// For an operand error the parameters are the operator, its result type and the types of the left
// and right operands. An operator with one operand has TP_UNKNOWN as the last. A missing cast
// records the type it had and the type it needed. An unknown name is a syntax error with the name
// as its text, found when the name is used as a number or as the whole expression.
TEST(StrictCompiler, TypeRulesRecordTheirErrors) {
    const ErrorCase cases[] = {
        {"(x < 1) == (y < 2)",
         [](parser* p) { return op(p, OP_EQ, op(p, OP_LT, name(p, "x"), num(p, 1)), op(p, OP_LT, name(p, "y"), num(p, 2))); },
         EK_TYPE, EC_OPERAND_TYPES, {OP_EQ, TP_BOOLEAN, TP_BOOLEAN, TP_BOOLEAN}, nullptr},
        {"\"abc\" alone", [](parser* p) { return finish(p, str(p, "abc")); },
         EK_TYPE, EC_NO_CAST, {TP_STRING, TP_BOOLEAN}, nullptr},
        {"foo alone", [](parser* p) { return finish(p, name(p, "foo")); },
         EK_SYNTAX, EC_UNKNOWN_NAME, {}, "foo"},
        {"foo + 1", [](parser* p) { return op(p, OP_ADD, name(p, "foo"), num(p, 1)); },
         EK_SYNTAX, EC_UNKNOWN_NAME, {}, "foo"},
        {"1 < bar", [](parser* p) { return op(p, OP_LT, num(p, 1), name(p, "bar")); },
         EK_SYNTAX, EC_UNKNOWN_NAME, {}, "bar"},
        {"1 + \"a\"", [](parser* p) { return op(p, OP_ADD, num(p, 1), str(p, "a")); },
         EK_TYPE, EC_OPERAND_TYPES, {OP_ADD, TP_NUMERIC, TP_NUMERIC, TP_STRING}, nullptr},
        {"-\"a\"", [](parser* p) { return op(p, OP_NEG, str(p, "a")); },
         EK_TYPE, EC_OPERAND_TYPES, {OP_NEG, TP_NUMERIC, TP_STRING, TP_UNKNOWN}, nullptr},
        {"type > 1", [](parser* p) { return op(p, OP_GT, name(p, "type"), num(p, 1)); },
         EK_TYPE, EC_OPERAND_TYPES, {OP_GT, TP_BOOLEAN, TP_STRING, TP_NUMERIC}, nullptr},
        {"!type", [](parser* p) { return op(p, OP_NOT, name(p, "type")); },
         EK_TYPE, EC_OPERAND_TYPES, {OP_NOT, TP_BOOLEAN, TP_STRING, TP_UNKNOWN}, nullptr},
        {"any && 1", [](parser* p) { return op(p, OP_AND, name(p, "any"), num(p, 1)); },
         EK_TYPE, EC_OPERAND_TYPES, {OP_AND, TP_BOOLEAN, TP_RESERVED, TP_NUMERIC}, nullptr},
        {"type && 1", [](parser* p) { return op(p, OP_AND, num(p, 1), name(p, "type")); },
         EK_TYPE, EC_OPERAND_TYPES, {OP_AND, TP_BOOLEAN, TP_NUMERIC, TP_STRING}, nullptr},
    };
    for (const ErrorCase& c : cases) {
        Compiler comp;
        EXPECT_EQ(c.build(comp.p), nullptr) << c.what;
        errInfo* e = getErrInfo(comp.p);
        EXPECT_EQ(e->kind, c.kind) << c.what;
        EXPECT_EQ(e->code, c.code) << c.what;
        // Just the parameters listed in the row are compared, so an empty list skips the check.
        for (size_t i = 0; i < c.params.size(); i++) {
            EXPECT_EQ(e->param[i], c.params[i]) << c.what << " parameter " << i;
        }
        if (c.text != nullptr) {
            EXPECT_STREQ(e->text, c.text) << c.what;
        }
    }
    // The type names the messages are made of.
    EXPECT_STREQ(getTPName(TP_BOOLEAN), "<boolean>");
    EXPECT_STREQ(getTPName(TP_STRING), "<string>");
    // Numbers outside the name tables give an empty text and not a null pointer.
    EXPECT_STREQ(getTPName(8), "");
    EXPECT_STREQ(getOPName(OP_EQ), "\"==\" or \"=\"");
    EXPECT_STREQ(getOPName(OP_OR), "\"||\"");
    EXPECT_STREQ(getOPName(21), "");
    EXPECT_STREQ(getOPName(-1), "");
}

// An unknown name is not an error by itself. Next to a text it is taken as its own spelling, so
// foo compared with "foo" is true, while the same name next to a number fails in the error table
// above.
TEST(StrictCompiler, AnUnknownNameComparedWithATextStandsForItsSpelling) {
    Compiler comp;
    parserNode* root = finish(comp.p, op(comp.p, OP_EQ, name(comp.p, "foo"), str(comp.p, "foo")));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->op, OP_CALL);
    Interp it;
    it.context(0);
    EXPECT_EQ(runEval(it.in, root), 1);
    // The callback got the name itself, not the unknown name's call.
    ASSERT_EQ(world().lastVector.size(), 4u);
    parserNode* left = world().lastVector[2];
    EXPECT_EQ(left->op, OP_CONST);
    EXPECT_EQ(left->type, TP_VARS);
    EXPECT_STREQ(left->value.text, "foo");
    EXPECT_EQ(left->value.ival, -1);
}

// A number used as a condition is wrapped in a cast to boolean. The cast counts values very close
// to zero as false, so 1e-11 gives 0 and 0.001 gives 1, whatever the sign. Even the value that
// marks an unset resource counts as true.
TEST(StrictCompiler, ANumericNameBecomesACastThatIsTrueAwayFromZero) {
    Compiler comp;
    parserNode* root = finish(comp.p, name(comp.p, "x"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->op, OP_CAST);
    EXPECT_EQ(root->type, TP_BOOLEAN);
    ASSERT_NE(root->left, nullptr);
    EXPECT_EQ(root->left->op, OP_CALL);
    EXPECT_EQ(root->left->type, TP_NUMERIC);
    Interp it;
    const struct {
        float x;
        int expect;
    } values[] = {{0.0f, 0}, {1e-11f, 0}, {-1e-11f, 0}, {0.001f, 1}, {-0.001f, 1}, {2147483648.0f, 1}};
    int i = 0;
    for (const auto& v : values) {
        world().num["x"] = v.x;
        // Results are kept per context. Without a new one for each round the cast would answer
        // with the result for the previous x.
        it.context(i++);
        EXPECT_EQ(runEval(it.in, root), v.expect) << v.x;
    }
}

// Each comparison with a text becomes a call of one function that gets the operator as its first
// argument. OP_EQ is passed as a single "=" however it was written.
TEST(StrictCompiler, TextComparisonsLowerToCallsOfTheComparisonFunction) {
    const struct {
        int op;
        const char* text;
    } ops[] = {{OP_EQ, "="}, {OP_NE, "!="}, {OP_LE, "<="}, {OP_LT, "<"}, {OP_GE, ">="}, {OP_GT, ">"}};
    for (const auto& o : ops) {
        Compiler comp;
        parser* p = comp.p;
        world().str["type"] = "linux";
        parserNode* root = finish(p, op(p, o.op, name(p, "type"), str(p, "linux")));
        ASSERT_NE(root, nullptr) << o.text;
        // call(function, args(vars op, args(vars type, "linux")))
        EXPECT_EQ(root->op, OP_CALL);
        EXPECT_EQ(root->type, TP_BOOLEAN);
        EXPECT_STREQ(root->left->value.text, "stringCompare");
        EXPECT_EQ(root->left->value.func, strCmpCallback);
        ASSERT_EQ(root->right->op, OP_ARGS);
        // The call has three arguments of its own: the operator and the two operands. The vector
        // seen by the callback has four entries, because the call node is inserted at index 1.
        EXPECT_EQ(root->right->value.ival, 3);
        EXPECT_STREQ(root->right->left->value.text, o.text);
        EXPECT_EQ(root->right->left->value.ival, (int)lookup(STR_CMP_SYMBOL)->number);

        Interp it;
        it.context(0);
        // The result differs from operator to operator, so the test asks just that the evaluation
        // did not fail. It must have run before the vector is read.
        ASSERT_GE(runEval(it.in, root), 0) << o.text;
        // The vector: the comparison, the call node, then the two operands.
        const std::vector<parserNode*>& v = world().lastVector;
        ASSERT_EQ(v.size(), 4u);
        EXPECT_STREQ(v[0]->value.text, o.text);
        EXPECT_EQ(v[1], root);
        EXPECT_EQ(v[2]->type, TP_VARS);
        EXPECT_STREQ(v[2]->value.text, "type");
        EXPECT_EQ(v[3]->type, TP_STRING);
        EXPECT_STREQ(v[3]->value.text, "linux");
    }
}

// The operands must be boolean before the call. The numeric x is wrapped in a cast, while the
// comparison already is boolean and is passed as the same node. With x at 0 and y at 0.5, the
// first is false and the second true, and the result is 1.
TEST(StrictCompiler, AlternationLowersToACallOfTheAlternationFunction) {
    Compiler comp;
    parser* p = comp.p;
    parserNode* lt = op(p, OP_LT, name(p, "y"), num(p, 1));
    parserNode* root = finish(p, op(p, OP_XOR, name(p, "x"), lt));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->op, OP_CALL);
    EXPECT_STREQ(root->left->value.text, "doXor");
    world().num["x"] = 0;
    world().num["y"] = 0.5f;
    Interp it;
    it.context(0);
    EXPECT_EQ(runEval(it.in, root), 1);
    const std::vector<parserNode*>& v = world().lastVector;
    ASSERT_EQ(v.size(), 4u);
    EXPECT_STREQ(v[0]->value.text, "xor");
    EXPECT_EQ(v[1], root);
    EXPECT_EQ(v[2]->op, OP_CAST);  // the numeric term was cast first
    EXPECT_EQ(v[3], lt);
}

// Hides the two functions that comparisons and alternation are lowered to, and passes other names
// on, so that the operands themselves still resolve.
parserSymbol* lookupWithout(const char* name) {
    if (strcmp(name, STR_CMP_SYMBOL) == 0 || strcmp(name, XOR_SYMBOL) == 0)
        return unknownSymbol();
    return lookup(name);
}

parserSymbol* lookupNumericLowering(const char* name) {
    // The symbol is static because the parser keeps working with the returned pointer after the
    // function has ended.
    static parserSymbol numeric = {TP_NUMERIC, "numValue", numCallback, 0, 0};
    if (strcmp(name, STR_CMP_SYMBOL) == 0 || strcmp(name, XOR_SYMBOL) == 0)
        return &numeric;
    return lookup(name);
}

// For a comparison, a missing function and one of the wrong type give the same code. For
// alternation the two cases have separate codes.
TEST(StrictCompiler, MissingOrWrongLoweringFunctionsFailTheBuild) {
    const struct {
        parserSymbol* (*lookup)(const char*);
        bool comparison;
        unsigned code;
    } cases[] = {
        {lookupWithout, true, EC_NO_STRCMP},
        {lookupNumericLowering, true, EC_NO_STRCMP},
        {lookupWithout, false, EC_NO_XOR},
        {lookupNumericLowering, false, EC_XOR_KIND},
    };
    for (const auto& c : cases) {
        Compiler comp;
        parser* p = comp.p;
        // The lookup is replaced before the first node is built, since it is consulted while nodes
        // are made.
        p->lookup = c.lookup;
        parserNode* n = c.comparison ? op(p, OP_EQ, name(p, "type"), str(p, "a"))
                                     : op(p, OP_XOR, op(p, OP_LT, name(p, "x"), num(p, 1)), num(p, 1));
        EXPECT_EQ(n, nullptr) << c.code;
        EXPECT_EQ(getErrInfo(p)->kind, (unsigned)EK_TYPE);
        EXPECT_EQ(getErrInfo(p)->code, c.code);
    }
}

// Each kind of value has its own register space, so using up the numbers does not stop booleans or
// texts. Registers sit in blocks reached through two levels of arrays, and a block is allocated
// when one of its registers is first filled.
TEST(StrictCompiler, RegisterSpacesEndAtTheirLimitsInTheThreeLevelLayout) {
    Compiler comp;
    parser* p = comp.p;
    Interp it;
    it.context(0);
    world().num["x"] = 2.0f;
    world().str["type"] = "linux";

    // Moving the counter by hand reaches the end of the space without building millions of nodes.
    // One more register can be handed out, and the next request is refused.
    p->nextNumReg = NUM_REG_LIMIT - 1;
    parserNode* lastNum = name(p, "x");
    ASSERT_NE(lastNum, nullptr);
    EXPECT_EQ(lastNum->value.ival, NUM_REG_LIMIT - 1);
    EXPECT_EQ(op(p, OP_ADD, lastNum, num(p, 1)), nullptr);
    EXPECT_EQ(getErrInfo(p)->kind, (unsigned)EK_TYPE);
    EXPECT_EQ(getErrInfo(p)->code, (unsigned)EC_REGISTERS);

    p->nextBoolReg = BOOL_REG_LIMIT - 1;
    // The numeric space is full by now, yet the constant 1 can still be made: constants take no
    // register. The comparison needs a boolean one and gets the last.
    parserNode* lastBool = op(p, OP_GT, lastNum, num(p, 1));
    ASSERT_NE(lastBool, nullptr);
    EXPECT_EQ(lastBool->value.ival, BOOL_REG_LIMIT - 1);
    EXPECT_EQ(castToBool(p, lastNum), nullptr);
    EXPECT_EQ(getErrInfo(p)->code, (unsigned)EC_REGISTERS);

    p->nextStrReg = STR_REG_LIMIT - 1;
    parserNode* lastStr = name(p, "type");
    ASSERT_NE(lastStr, nullptr);
    EXPECT_EQ(lastStr->value.ival, STR_REG_LIMIT - 1);
    EXPECT_EQ(name(p, "model"), nullptr);
    EXPECT_EQ(getErrInfo(p)->code, (unsigned)EC_REGISTERS);

    // The highest registers sit in the last block of the last second-level
    // array; the boolean one is the top bit of the last word.
    int b;
    const char* t;
    // Evaluating the comparison also computes its operand x, which is why the numeric blocks
    // checked below are filled without a separate call.
    ASSERT_EQ(getBoolValue(it.in, lastBool, &b), 0);
    EXPECT_EQ(b, 1);
    ASSERT_EQ(getStrValue(it.in, lastStr, &t), 0);
    EXPECT_STREQ(t, "linux");
    ASSERT_NE(it.in->boolRegs[255], nullptr);
    ASSERT_NE(it.in->boolRegs[255][255], nullptr);
    EXPECT_EQ(it.in->boolRegs[255][255]->valid[255], 1u << 31);
    EXPECT_EQ(it.in->boolRegs[255][255]->value[255], 1u << 31);
    ASSERT_NE(it.in->numRegs[255], nullptr);
    ASSERT_NE(it.in->numRegs[255][255], nullptr);
    // Validity is kept as one bit per register in 32-bit words. Slot 255 is word 7, bit 31, since
    // 7 times 32 plus 31 is 255. For booleans the values are packed the same way, so their last
    // slot is the top bit of word 255.
    EXPECT_EQ(it.in->numRegs[255][255]->valid[7], 1u << 31);
    EXPECT_EQ(it.in->numRegs[255][255]->value[255], 2.0f);
    ASSERT_NE(it.in->strRegs[255], nullptr);
    EXPECT_STREQ(it.in->strRegs[255][255]->value[255], "linux");
    // Nothing else was allocated.
    EXPECT_EQ(it.in->numRegs[0], nullptr);
    EXPECT_EQ(it.in->boolRegs[0], nullptr);
}

// Even at level one, where equal nodes are shared, each use of local gets a node of its own. The
// volatile flag passes on to the comparison built from it, while the one built from any stays
// cacheable.
TEST(StrictCompiler, LocalIsVolatileAndNeverShared) {
    Compiler comp(1);
    parser* p = comp.p;
    parserNode* local1 = name(p, "local");
    parserNode* local2 = name(p, "local");
    EXPECT_NE(local1, local2);
    EXPECT_TRUE(local1->flags & NODE_VOLATILE);
    EXPECT_EQ(name(p, "any"), name(p, "any"));
    EXPECT_FALSE(name(p, "any")->flags & NODE_VOLATILE);

    world().str["type"] = "linux";
    parserNode* withLocal = finish(p, op(p, OP_EQ, name(p, "type"), local1));
    parserNode* withAny = finish(p, op(p, OP_EQ, name(p, "type"), name(p, "any")));
    ASSERT_NE(withLocal, nullptr);
    ASSERT_NE(withAny, nullptr);
    EXPECT_TRUE(withLocal->flags & NODE_VOLATILE);
    EXPECT_FALSE(withAny->flags & NODE_VOLATILE);
    // Within one context a volatile node is computed at every request.
    Interp it;
    it.context(0);
    for (int i = 0; i < 3; i++) {
        runEval(it.in, withLocal);
        runEval(it.in, withAny);
    }
    // The comparison with local runs its callback in each of the three rounds. The one with any
    // runs it once and answers from its register in the other two.
    EXPECT_EQ(world().calls["strcmp"], 3 + 1);
}

// At level zero two equal sums are separate nodes with separate registers, and 1 < 2 stays a
// comparison.
TEST(StrictCompiler, LevelZeroNeitherSharesNorFolds) {
    Compiler comp(0);
    parser* p = comp.p;
    EXPECT_NE(num(p, 1), num(p, 1));
    parserNode* sum1 = op(p, OP_ADD, name(p, "x"), num(p, 1));
    parserNode* sum2 = op(p, OP_ADD, name(p, "x"), num(p, 1));
    EXPECT_NE(sum1, sum2);
    EXPECT_NE(sum1->value.ival, sum2->value.ival);  // every node its own register
    parserNode* lt = finish(p, op(p, OP_LT, num(p, 1), num(p, 2)));
    ASSERT_NE(lt, nullptr);
    EXPECT_EQ(lt->op, OP_LT);
    // Every node is in the first chain.
    int inFirst = 0;
    // Without sharing there is no need to spread nodes over the chains, so walking the first one
    // has to meet as many nodes as the parser counts.
    for (parserNode* n = p->chains[0]; n != nullptr; n = n->next)
        inFirst++;
    EXPECT_EQ(inFirst, nodeCount(p));
}

// Equal nodes are found again and returned as the same pointer, so identity can be checked
// directly. Sharing reaches across programs: both use the one node for x + 1, and building the
// first program again yields its own root.
TEST(StrictCompiler, LevelOneSharesEqualNodesAcrossPrograms) {
    Compiler comp(1);
    parser* p = comp.p;
    EXPECT_EQ(num(p, 1), num(p, 1));
    EXPECT_EQ(str(p, "a"), str(p, "a"));
    EXPECT_NE(str(p, "a"), str(p, "b"));
    parserNode* a = finish(p, op(p, OP_GT, op(p, OP_ADD, name(p, "x"), num(p, 1)), num(p, 2)));
    parserNode* b = finish(p, op(p, OP_LT, op(p, OP_ADD, name(p, "x"), num(p, 1)), num(p, 5)));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->left, b->left);
    EXPECT_EQ(finish(p, op(p, OP_GT, op(p, OP_ADD, name(p, "x"), num(p, 1)), num(p, 2))), a);
}

TEST(StrictCompiler, ASharedSubExpressionIsComputedOncePerHost) {
    for (int level : {0, 1}) {
        Compiler comp(level);
        parser* p = comp.p;
        parserNode* a = finish(p, op(p, OP_GT, op(p, OP_ADD, name(p, "x"), num(p, 1)), num(p, 2)));
        parserNode* b = finish(p, op(p, OP_LT, op(p, OP_ADD, name(p, "x"), num(p, 1)), num(p, 5)));
        world().num["x"] = 3;
        Interp it;
        for (int host = 0; host < 2; host++) {
            it.context(host);
            EXPECT_EQ(runEval(it.in, a), 1);
            EXPECT_EQ(runEval(it.in, b), 1);
        }
        // Both programs need x + 1. At level one the shared register is filled once for each of
        // the two hosts, 2 calls; at level zero each program computes its own, 4 calls. With x at
        // 3 the sum is 4, which is above 2 and below 5.
        EXPECT_EQ(world().calls["x"], level == 1 ? 2 : 4) << "level " << level;
    }
}

// A result that is infinite or not a number is left as an operation, as with 1/0, 0/0 and 3e38
// times 10, which exceeds the float range. Equality has a small tolerance: 0 and 1e-11 count as
// equal, 0 and 1e-9 do not.
TEST(StrictCompiler, LevelOneFoldsConstantsButNotInfiniteResults) {
    const struct {
        int op;
        float a, b;
        bool folded;
        int type;
        float value;
    } cases[] = {
        {OP_ADD, 1, 2, true, TP_NUMERIC, 3},
        {OP_SUB, 1, 2, true, TP_NUMERIC, -1},
        {OP_MUL, 3, 2, true, TP_NUMERIC, 6},
        {OP_DIV, 1, 4, true, TP_NUMERIC, 0.25f},
        {OP_DIV, 1, 0, false, 0, 0},
        {OP_DIV, 0, 0, false, 0, 0},
        {OP_MUL, 3e38f, 10, false, 0, 0},
        {OP_NEG, 2, NAN, true, TP_NUMERIC, -2},
        {OP_LT, 1, 2, true, TP_BOOLEAN, 1},
        {OP_GE, 1, 2, true, TP_BOOLEAN, 0},
        {OP_EQ, 0, 1e-11f, true, TP_BOOLEAN, 1},
        {OP_NE, 0, 1e-11f, true, TP_BOOLEAN, 0},
        {OP_NE, 0, 1e-9f, true, TP_BOOLEAN, 1},
        {OP_AND, 1, 0, true, TP_BOOLEAN, 0},
        {OP_OR, 1, 0, true, TP_BOOLEAN, 1},
        {OP_NOT, 0, NAN, true, TP_BOOLEAN, 1},
    };
    for (const auto& c : cases) {
        Compiler comp(1);
        parser* p = comp.p;
        // NAN in the second column marks an operator with one operand, whose right side has to be
        // null.
        parserNode* right = std::isnan(c.b) ? nullptr : num(p, c.b);
        parserNode* n = foldConstants(p, op(p, c.op, num(p, c.a), right));
        ASSERT_NE(n, nullptr) << c.op;
        if (!c.folded) {
            EXPECT_EQ(n->op, c.op);
            continue;
        }
        EXPECT_EQ(n->op, OP_CONST) << c.op;
        EXPECT_EQ(n->type, c.type) << c.op;
        // A folded node is a plain constant and no longer refers to its operands.
        EXPECT_EQ(n->left, nullptr);
        // Numbers are kept in one member of the value and booleans in another, so the type decides
        // which to read.
        if (c.type == TP_NUMERIC) {
            EXPECT_EQ(n->value.num, c.value) << c.op;
        } else {
            EXPECT_EQ(n->value.ival, (int)c.value) << c.op;
        }
    }
    // A cast folds with the near-zero test.
    Compiler comp(1);
    EXPECT_EQ(finish(comp.p, num(comp.p, 1e-11f))->value.ival, 0);
    EXPECT_EQ(finish(comp.p, num(comp.p, 0.001f))->value.ival, 1);
    // A division by the constant zero fails only when it is evaluated.
    parserNode* root = finish(comp.p, op(comp.p, OP_GT, op(comp.p, OP_DIV, num(comp.p, 1), num(comp.p, 0)), num(comp.p, 1)));
    ASSERT_NE(root, nullptr);
    Interp it;
    it.context(0);
    EXPECT_EQ(runEval(it.in, root), -1);
    EXPECT_EQ(it.in->err.kind, (unsigned)EK_RUNTIME);
    EXPECT_EQ(it.in->err.code, (unsigned)EC_OVERFLOW);
}

// Killing a program changes just the counters; its nodes stay until compaction. With no live
// program left, compaction drops each node, and the register counters go back to 1, their first
// number.
TEST(StrictCompiler, CompactionWithNoLiveProgramFreesEveryNode) {
    for (int level : {0, 1}) {
        Compiler comp(level);
        parser* p = comp.p;
        selectProg* a = saveTree(p, finish(p, op(p, OP_LT, name(p, "x"), num(p, 1))));
        selectProg* b = saveTree(p, finish(p, op(p, OP_EQ, name(p, "type"), str(p, "a"))));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(p->liveProgs, 2);
        EXPECT_EQ(killProg(p, a), 0);
        EXPECT_EQ(killProg(p, b), 0);
        EXPECT_EQ(p->killedProgs, 2);
        EXPECT_GT(nodeCount(p), 0);
        EXPECT_EQ(compressParserRegs(p), 0);
        EXPECT_EQ(nodeCount(p), 0);
        EXPECT_EQ(p->killedProgs, 0);
        EXPECT_EQ(p->nextNumReg, 1);
        EXPECT_EQ(p->nextBoolReg, 1);
        EXPECT_EQ(p->nextStrReg, 1);
    }
}

// Compaction keeps the nodes that a live program can reach and hands out new register numbers
// while walking the chains. Numbers therefore change under a live program, and nothing outside the
// parser may hold on to them.
TEST(StrictCompiler, CompactionKeepsLiveProgramsAndRenumbersInChainOrder) {
    Compiler comp(0);
    parser* p = comp.p;
    selectProg* old = saveTree(p, finish(p, op(p, OP_LT, name(p, "x"), num(p, 1))));
    // ut (num 2), mem (num 3), ut + mem (num 4), > 2 (bool 2)
    parserNode* ut = name(p, "ut");
    parserNode* mem = name(p, "mem");
    parserNode* sum = op(p, OP_ADD, ut, mem);
    parserNode* gt = finish(p, op(p, OP_GT, sum, num(p, 2)));
    selectProg* live = saveTree(p, gt);
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(sum->value.ival, 4);
    EXPECT_EQ(gt->value.ival, 2);
    // The killed program held x in number register 1 and its comparison in boolean register 1,
    // which is why the live one starts at 2. Its nodes go away in the compaction.
    ASSERT_EQ(killProg(p, old), 0);
    compressParserRegs(p);
    // Only the live program's nodes stay: 2 vars, 2 functions, 2 calls, the
    // sum, the constant and the comparison.
    EXPECT_EQ(nodeCount(p), 9);
    // The first chain runs newest first.
    EXPECT_EQ(gt->value.ival, 1);
    // The newest node comes first in the chain, so the numbering turns round: the sum goes from 4
    // to 1, mem from 3 to 2 and ut from 2 to 3. The next free register is then 4.
    EXPECT_EQ(sum->value.ival, 1);
    EXPECT_EQ(mem->value.ival, 2);
    EXPECT_EQ(ut->value.ival, 3);
    EXPECT_EQ(p->nextNumReg, 4);
    EXPECT_EQ(p->nextBoolReg, 2);
    EXPECT_EQ(p->nextStrReg, 1);
    // The program still evaluates after the renumbering.
    world().num["ut"] = 1;
    world().num["mem"] = 5;
    // The interpreter is created after the compaction, as one used before would hold results under
    // the old numbers. The sum 1 + 5 is above 2, so the result is 1.
    Interp it;
    it.context(0);
    EXPECT_EQ(runEval(it.in, live->root), 1);
}

// A program can be killed once, through the parser that owns it. Other calls return -1 and leave
// the counters and the program list as they were.
TEST(StrictCompiler, KillingAProgramTwiceFailsAndChangesNoCounter) {
    Compiler comp;
    parser* p = comp.p;
    selectProg* a = saveTree(p, finish(p, name(p, "x")));
    selectProg* b = saveTree(p, finish(p, name(p, "y")));
    // New programs are put at the head of the list.
    ASSERT_EQ(p->programs, b);
    EXPECT_EQ(killProg(p, a), 0);
    EXPECT_EQ(p->liveProgs, 1);
    EXPECT_EQ(p->killedProgs, 1);
    EXPECT_EQ(killProg(p, a), -1);
    EXPECT_EQ(p->liveProgs, 1);
    EXPECT_EQ(p->killedProgs, 1);
    // Nor does a program of another parser count.
    Compiler other;
    EXPECT_EQ(killProg(other.p, b), -1);
    EXPECT_EQ(killProg(p, nullptr), -1);
    EXPECT_EQ(p->programs, b);
    // The function returns the level that was set before, so the 0 here is the default and the 1
    // is the level from this call. A null parser gives -1.
    EXPECT_EQ(setOptLevel(p, 1), 0);
    EXPECT_EQ(setOptLevel(p, 0), 1);
    EXPECT_EQ(setOptLevel(nullptr, 1), -1);
}

// Each addition puts the previous tree on its left and so makes it one level taller. The refusal
// keeps later walks over a tree within a bounded depth.
TEST(StrictCompiler, TooTallExpressionsAreRefused) {
    Compiler comp;
    parser* p = comp.p;
    parserNode* n = name(p, "x");
    int built = 1;
    // The counter starts at 1 for x and includes the refused try, so the last accepted tree has
    // MAX_NODE_HEIGHT - 2 additions. The margin of 5 ends the loop should no refusal come.
    while (n != nullptr && built < MAX_NODE_HEIGHT + 5) {
        n = op(p, OP_ADD, n, num(p, 1));
        built++;
    }
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(built, MAX_NODE_HEIGHT);
    EXPECT_EQ(getErrInfo(p)->kind, (unsigned)EK_SYSTEM);
    // This error is of the system kind, whose code is an errno value and not one of the compiler's
    // own codes.
    EXPECT_EQ(getErrInfo(p)->code, (unsigned)E2BIG);
}

}  // namespace
