// Tests of the register interpreter of strict selects: arithmetic failures,
// short-circuit, casts, contexts and register validity, the call vector, and
// steady evaluation without heap allocation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "resreq/tests/strict_graph_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(DOK_ASAN_RUNTIME)
#define STRICT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in its own nested #if because a preprocessor without __has_feature cannot
// parse the call, even behind a defined() check on the same line.
#define STRICT_TEST_ASAN 1
#endif
#endif

#ifdef STRICT_TEST_ASAN
// The address sanitizer's allocator hooks (its header is not shipped with
// every compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));
#endif

namespace {

using namespace stricttest;

// Each case evaluates (x > 0.5) op (y > 0). With x = 1, OR is settled by the left side, so the
// result is 1 when shortCircuit is on. With the flag off the right side is evaluated too and the
// whole select fails. The last case keeps the flag on but has a false left side of OR, which
// settles nothing, so y is still read and the evaluation fails.
TEST(StrictInterp, ShortCircuitSkipsARightSideThatWouldFail) {
    // "y" has no value: reading it fails with kind 5 code 18.
    const struct {
        int op;
        float x;
        int shortCircuit;
        // A value of -1 stands for a failed evaluation; the loop then also expects EC_NO_VALUE in
        // the error record, and code 0 for the other results.
        int expect;
    } cases[] = {
        {OP_OR, 1, 1, 1},
        {OP_AND, 0, 1, 0},
        {OP_OR, 1, 0, -1},
        {OP_AND, 0, 0, -1},
        {OP_OR, 0, 1, -1},
    };
    for (const auto& c : cases) {
        Compiler comp;
        parser* p = comp.p;
        world().num["x"] = c.x;
        parserNode* root = finish(p, op(p, c.op, op(p, OP_GT, name(p, "x"), num(p, 0.5f)),
                                        op(p, OP_GT, name(p, "y"), num(p, 0))));
        ASSERT_NE(root, nullptr);
        Interp it;
        // The flag is set before the context is opened, so opening a context must leave it alone.
        // The first and third cases differ only in this flag and expect different results.
        it.in->shortCircuit = c.shortCircuit;
        it.context(0);
        EXPECT_EQ(runEval(it.in, root), c.expect) << c.op << " " << c.x << " " << c.shortCircuit;
        EXPECT_EQ(it.in->err.code, c.expect < 0 ? (unsigned)EC_NO_VALUE : 0u);
    }
}

// Equality has a tolerance: 0 and 1e-11 count as equal, so OP_EQ gives 1 and OP_NE gives 0.
// Arithmetic results are checked as they arise. A nonzero number divided by 0 is an overflow of
// either sign, 0 / 0 is EC_NAN, and 3e38 * 10 or 3e38 + 3e38 goes beyond the float range of about
// 3.4e38. A result of 0, as from 2 - 2, casts to false without being an error.
TEST(StrictInterp, OperatorsOnTwoValuesAndTheirFailures) {
    // x op y, cast to boolean for the arithmetic operators.
    const struct {
        int op;
        float a, b;
        int expect;
        unsigned code;
    } cases[] = {
        {OP_EQ, 1, 1, 1, 0},  {OP_EQ, 0, 1e-11f, 1, 0}, {OP_EQ, 1, 2, 0, 0},  {OP_NE, 0, 1e-11f, 0, 0},
        {OP_NE, 1, 2, 1, 0},  {OP_LE, 2, 2, 1, 0},      {OP_LT, 2, 2, 0, 0},  {OP_GE, 1, 2, 0, 0},
        {OP_GT, 3, 2, 1, 0},  {OP_SUB, 2, 2, 0, 0},     {OP_DIV, 0, 2, 0, 0},
        {OP_DIV, 1, 0, -1, EC_OVERFLOW},
        {OP_DIV, -2, 0, -1, EC_OVERFLOW},
        {OP_DIV, 0, 0, -1, EC_NAN},
        {OP_MUL, 3e38f, 10, -1, EC_OVERFLOW},
        {OP_ADD, 3e38f, 3e38f, -1, EC_OVERFLOW},
        {OP_SUB, -3e38f, 3e38f, -1, EC_OVERFLOW},
    };
    for (const auto& c : cases) {
        Compiler comp;
        parser* p = comp.p;
        world().num["x"] = c.a;
        world().num["y"] = c.b;
        parserNode* root = finish(p, op(p, c.op, name(p, "x"), name(p, "y")));
        ASSERT_NE(root, nullptr);
        Interp it;
        it.context(0);
        EXPECT_EQ(runEval(it.in, root), c.expect) << c.op << " " << c.a << " " << c.b;
        // The kind has to stay 0 on success as well, so a result of 0 can be told from a failure
        // by the record as much as by the return value.
        EXPECT_EQ(it.in->err.kind, c.code != 0 ? (unsigned)EK_RUNTIME : 0u);
        EXPECT_EQ(it.in->err.code, c.code) << c.op << " " << c.a << " " << c.b;
    }
    // Negation, not and arithmetic through the registers.
    Compiler comp;
    parser* p = comp.p;
    world().num["x"] = 3;
    world().num["y"] = 4;
    // With x = 3 and y = 4 this is (3 * 4 - (-3)) / 5 = 15 / 5 = 3.
    parserNode* value = op(p, OP_DIV, op(p, OP_SUB, op(p, OP_MUL, name(p, "x"), name(p, "y")),
                                         op(p, OP_NEG, name(p, "x"))), num(p, 5));
    parserNode* notZero = finish(p, op(p, OP_NOT, op(p, OP_EQ, value, num(p, 3))));
    Interp it;
    it.context(0);
    float v;
    // The inner node is read directly first, then the select that contains the same node is
    // evaluated in the same context. Since the value is 3, the comparison is true and the NOT
    // around it gives 0.
    ASSERT_EQ(getNumValue(it.in, value, &v), 0);
    EXPECT_EQ(v, 3.0f);
    EXPECT_EQ(runEval(it.in, notZero), 0);
}

// The validity bit of a boolean or numeric register (false when its block
// is missing).
bool validBit(interp* in, int type, int reg) {
    // The number is split with shifts and masks, so it is made unsigned first.
    unsigned r = (unsigned)reg;
    if (type == TP_BOOLEAN) {
        // A boolean register number has 29 bits: 8 for the first level, 8 for the second and 13
        // for the slot in the block. Register 70000 is 8 * 8192 + 4464, so it lies in first level
        // 0, second level 8, slot 4464, which is bit 16 of valid[139].
        boolRegBlock** second = in->boolRegs[(r >> 21) & 255];
        boolRegBlock* b = second != nullptr ? second[(r >> 13) & 255] : nullptr;
        unsigned i = r & 8191;
        return b != nullptr && (b->valid[i >> 5] >> (i & 31) & 1u) != 0;
    }
    // A numeric register number has 24 bits, split 8, 8 and 8. Register 70000 is 0x11170, so it
    // lies in first level 0x01, second level 0x11, slot 0x70, which is bit 16 of valid[3].
    numRegBlock** second = in->numRegs[(r >> 16) & 255];
    numRegBlock* b = second != nullptr ? second[(r >> 8) & 255] : nullptr;
    unsigned i = r & 255;
    return b != nullptr && (b->valid[i >> 5] >> (i & 31) & 1u) != 0;
}

TEST(StrictInterp, ANewContextForgetsRegistersNearAndFarApart) {
    // Close registers are cleared by their range, registers far apart by a
    // walk over every block; either way none stays valid.
    const std::vector<std::vector<int>> spreads = {
        {1, 2, 40, 31, 33},
        {1, 8191, 8192, 70000, (1 << 24) - 1},
        {5, (1 << 29) - 1},
    };
    // The first spread stays within two words of one validity array. The second touches the last
    // slot of a boolean block and the first of the next (8191 and 8192), and ends at the highest
    // numeric register. The third reaches the highest boolean register. Each spread gets a fresh
    // interpreter, so no blocks are left over from the one before.
    for (const auto& regs : spreads) {
        Interp it;
        // The second round repeats the writes on an interpreter that has already been through a
        // clearing, so one that works only the first time would be noticed.
        for (int round = 0; round < 2; round++) {
            it.context(round);
            for (int reg : regs) {
                // The nodes are filled by hand with just an operator, a type and a register
                // number, which lets the test pick registers that no small select would reach.
                parserNode b{};
                b.op = OP_CAST;
                b.type = TP_BOOLEAN;
                b.value.ival = reg;
                ASSERT_EQ(setBoolValue(it.in, &b, 1), 0);
                EXPECT_TRUE(validBit(it.in, TP_BOOLEAN, reg));
                // Numeric registers have only 24 bits, so the highest boolean register has no
                // numeric counterpart and is skipped here.
                if (reg < (1 << 24)) {
                    parserNode n{};
                    n.op = OP_ADD;
                    n.type = TP_NUMERIC;
                    n.value.ival = reg;
                    ASSERT_EQ(setNumValue(it.in, &n, 2.0f), 0);
                    EXPECT_TRUE(validBit(it.in, TP_NUMERIC, reg));
                }
            }
            it.context(round + 2);
            for (int reg : regs) {
                EXPECT_FALSE(validBit(it.in, TP_BOOLEAN, reg)) << reg;
                // For register (1 << 29) - 1 the masks in validBit() drop the upper bits and look
                // at numeric register 0xFFFFFF. That check still holds, because the spread
                // concerned never writes that register.
                EXPECT_FALSE(validBit(it.in, TP_NUMERIC, reg)) << reg;
            }
        }
    }
}

TEST(StrictInterp, ANewContextClearsTheErrorAndForgetsEveryValue) {
    Compiler comp;
    parser* p = comp.p;
    parserNode* x = finish(p, op(p, OP_GT, name(p, "x"), num(p, 0)));
    parserNode* y = finish(p, op(p, OP_GT, name(p, "y"), num(p, 0)));
    world().num["x"] = 1;
    Interp it;
    it.context(0);
    EXPECT_EQ(runEval(it.in, x), 1);
    // The repeated evaluation is answered from the registers, which the call count of 1 on the
    // next line shows.
    EXPECT_EQ(runEval(it.in, x), 1);
    EXPECT_EQ(world().calls["x"], 1);
    EXPECT_EQ(runEval(it.in, y), -1);
    EXPECT_EQ(it.in->err.kind, (unsigned)EK_RUNTIME);
    EXPECT_EQ(it.in->err.code, (unsigned)EC_NO_VALUE);

    it.context(1);
    EXPECT_EQ(it.in->err.kind, (unsigned)EK_NONE);
    EXPECT_EQ(it.in->err.code, 0u);
    // The host's value changes only after the new context is open. A register that had stayed
    // valid would still answer 1 for x > 0, and the call count would stay at 1.
    world().num["x"] = 0;
    EXPECT_EQ(runEval(it.in, x), 0);
    EXPECT_EQ(world().calls["x"], 2);

    // A name recorded with kind 5 code 19 is released by the next context.
    badDefinedArgs(it.in, "r1m");
    EXPECT_EQ(it.in->err.code, (unsigned)EC_NOT_RESOURCE);
    EXPECT_STREQ(it.in->err.text, "r1m");
    it.context(2);
    EXPECT_EQ(it.in->err.text, nullptr);
    EXPECT_EQ(it.in->err.kind, (unsigned)EK_NONE);
}

TEST(StrictInterp, AStringStoredWithNoTextReadsAsNoText) {
    Compiler comp;
    parser* p = comp.p;
    world().str["model"] = nullptr;
    world().str["type"] = "linux";
    parserNode* model = name(p, "model");
    parserNode* type = name(p, "type");
    Interp it;
    it.context(0);
    // The starting text is neither null nor an expected answer, so the null below must have been
    // written by the call. A missing text is a success with a null pointer, and callers have to
    // check for both.
    const char* text = "unset";
    EXPECT_EQ(getStrValue(it.in, model, &text), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(getStrValue(it.in, type, &text), 0);
    EXPECT_STREQ(text, "linux");
    // The interpreter keeps its own copy of the text.
    EXPECT_NE(text, world().str["type"]);
    // A constant answers its own text.
    parserNode* vars = makeTextConst(p, TP_VARS, "hname", 4);
    EXPECT_EQ(getStrValue(it.in, vars, &text), 0);
    EXPECT_STREQ(text, "hname");
}

TEST(StrictInterp, ARegisterWithAbsentLevelsIsComputed) {
    Compiler comp;
    parser* p = comp.p;
    world().num["x"] = 7;
    // The counter is moved before the name is built, so the node takes register 0xABCDEF: first
    // level 0xAB, second level 0xCD, slot 0xEF.
    p->nextNumReg = 0xABCDEF;
    parserNode* x = name(p, "x");
    ASSERT_EQ(x->value.ival, 0xABCDEF);
    Interp it;
    it.context(0);
    // Opening a context does not create the levels. Storing the value does, so a reader must treat
    // a null level as "not computed yet" rather than follow it.
    EXPECT_EQ(it.in->numRegs[0xAB], nullptr);
    float v = 0;
    EXPECT_EQ(getNumValue(it.in, x, &v), 0);
    EXPECT_EQ(v, 7.0f);
    EXPECT_EQ(world().calls["x"], 1);
    ASSERT_NE(it.in->numRegs[0xAB], nullptr);
    EXPECT_NE(it.in->numRegs[0xAB][0xCD], nullptr);
}

TEST(StrictInterp, AFailedEvaluationKeepsTheRegistersComputedSoFar) {
    Compiler comp;
    parser* p = comp.p;
    world().num["x"] = 1;
    world().num["y"] = 2;
    parserNode* sum = op(p, OP_ADD, name(p, "x"), num(p, 1));
    parserNode* root = finish(p, op(p, OP_AND, op(p, OP_GT, sum, num(p, 0)),
                                    op(p, OP_GT, op(p, OP_DIV, name(p, "y"), num(p, 0)), num(p, 1))));
    Interp it;
    it.context(0);
    // The left side succeeds, with 1 + 1 > 0, so the right side runs and fails on 2 / 0. The
    // failure belongs to the whole select, while the sum read below still gives 2 and x is not
    // asked for again.
    EXPECT_EQ(runEval(it.in, root), -1);
    EXPECT_EQ(it.in->err.code, (unsigned)EC_OVERFLOW);
    float v = 0;
    EXPECT_EQ(getNumValue(it.in, sum, &v), 0);
    EXPECT_EQ(v, 2.0f);
    EXPECT_EQ(world().calls["x"], 1);
    EXPECT_EQ(world().calls["y"], 1);
}

TEST(StrictInterp, ACallOfAnUnknownNameFailsWithoutAnError) {
    Compiler comp;
    parser* p = comp.p;
    parserNode* unknown = name(p, "foo");
    ASSERT_NE(unknown, nullptr);
    Interp it;
    it.context(0);
    const char* text;
    // The return value alone reports this failure. Code that looked only at the error record would
    // take the call for a success.
    EXPECT_EQ(getStrValue(it.in, unknown, &text), -1);
    EXPECT_EQ(it.in->err.kind, (unsigned)EK_NONE);
}

std::vector<parserNode*> seen;

// The call node itself is in v[1], and a function delivers its result by storing it in that node's
// register. The vector is copied into a global because a function in the symbol table is a plain
// pointer and cannot carry state of its own.
int recordArgs(interp* in, int count, parserNode** v) {
    seen.assign(v, v + count);
    return setBoolValue(in, v[1], 1);
}

TEST(StrictInterp, TheCallVectorFlattensNestedListsInOrder) {
    static parserSymbol fn = {TP_BOOLEAN, "record", recordArgs, 0, 0};
    // One argument gives a list without any nesting, three give a short chain and 40 a deep one.
    for (int args : {1, 3, 40}) {
        Compiler comp;
        parser* p = comp.p;
        std::vector<parserNode*> elems;
        elems.push_back(makeTextConst(p, TP_VARS, "record", 0));
        parserNode* list = nullptr;
        for (int i = 0; i < args; i++) {
            elems.push_back(num(p, (float)i));
            // The first argument stands alone, and each later one wraps the list so far as its
            // left side, so three arguments become ((0, 1), 2). The vector has to undo this
            // nesting and keep the order.
            list = list == nullptr ? elems.back() : makeOpNode(p, TP_ARGS, OP_ARGS, list, elems.back());
        }
        parserNode* whole = makeOpNode(p, TP_ARGS, OP_ARGS, elems[0], list);
        // A list node holds the number of its elements, here the function's name and the
        // arguments.
        ASSERT_EQ(whole->value.ival, args + 1);
        parserNode* call = makeOpNode(p, TP_BOOLEAN, OP_CALL, makeFuncConst(p, &fn), whole);
        Interp it;
        it.context(0);
        EXPECT_EQ(runEval(it.in, call), 1);
        // The vector has one entry more than the list, because the call node is inserted behind
        // the name. Three arguments give name, call, 0, 1, 2, which is five entries, and the
        // arguments are found one place further on than in elems.
        ASSERT_EQ(seen.size(), elems.size() + 1) << args;
        EXPECT_EQ(seen[0], elems[0]);
        EXPECT_EQ(seen[1], call);
        for (size_t i = 1; i < elems.size(); i++)
            EXPECT_EQ(seen[i + 1], elems[i]) << args << " " << i;
    }
}

// Heap allocations counted while counting is on.
int allocations = 0;
bool counting = false;

#ifdef STRICT_TEST_ASAN
// The hook sees allocations of the whole process, not just the interpreter's, so only code that
// should be free of them may run while counting is on.
void countMalloc(const volatile void*, size_t) {
    if (counting)
        allocations++;
}
void ignoreFree(const volatile void*) {}

bool installAllocationHook() {
    // The static makes the installation happen once, however often the function is called. The
    // sanitizer answers 0 when it cannot take the hooks, and the test is then skipped.
    static bool installed = __sanitizer_install_malloc_and_free_hooks(countMalloc, ignoreFree) != 0;
    return installed;
}
#else
bool installAllocationHook() {
    return false;
}
#endif

TEST(StrictInterp, SteadyEvaluationAllocatesNothing) {
    if (!installAllocationHook())
        GTEST_SKIP() << "allocation counting uses the address sanitizer's allocator hooks";
    Compiler comp;
    parser* p = comp.p;
    world().str["type"] = "linux";
    world().str["model"] = "x86_64";
    parserNode* model = name(p, "model");
    // Numbers, booleans, a text comparison and a cast, over changing values.
    parserNode* root = finish(p, op(p, OP_XOR,
        op(p, OP_AND, op(p, OP_LT, op(p, OP_ADD, name(p, "x"), num(p, 1)), num(p, 5000)),
           op(p, OP_EQ, name(p, "type"), str(p, "linux"))),
        op(p, OP_OR, name(p, "y"), op(p, OP_NOT, name(p, "ut")))));
    ASSERT_NE(root, nullptr);
    // With y = 0 and ut = 1 the right side of the XOR is 0 || !1 = 0, so the result follows the
    // left side, x + 1 < 5000.
    world().num["x"] = 0;
    world().num["y"] = 0;
    world().num["ut"] = 1;
    world().calls["x"] = 0;
    // The references are taken once so that the loop changes and reads the entries without a key
    // lookup, which could allocate and be counted.
    auto& xValue = world().num.find("x")->second;
    auto& xCalls = world().calls.find("x")->second;
    Interp it;
    int ones = 0;
    for (int i = 0; i < 10000; i++) {
        // The first ten rounds may allocate register blocks and text buffers. From then on those
        // have to be reused.
        if (i == 10)
            counting = true;
        xValue = (float)i;
        it.context(i);
        ones += runEval(it.in, root);
        const char* text = nullptr;
        ASSERT_EQ(getStrValue(it.in, model, &text), 0);
        ASSERT_STREQ(text, "x86_64");
    }
    // Counting stops before the checks and the destructors run, as those may use the heap.
    counting = false;
    EXPECT_EQ(allocations, 0);
    // The select is true while i + 1 < 5000, that is for i from 0 to 4998, which makes 4999
    // rounds. A failed round would add -1 and spoil the sum.
    EXPECT_EQ(ones, 4999);
    // One call of x per round shows that each context computed the value anew, so the absence of
    // allocations does not come from skipped work.
    EXPECT_EQ(xCalls, 10000);
}

}  // namespace
