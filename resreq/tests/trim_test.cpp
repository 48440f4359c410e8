// The selection trimmer: both modes, the operator table and precedence, its
// syntax errors and text bounds, allocation failures, and the criteria set,
// mode switch and resource reference table it reads.
#include <gtest/gtest.h>

#include <string>

#include "resreq/tcl_eval.h"
#include "resreq/tests/resreq_fixture.h"
#include "resreq/tests/strict_host_util.h"
#include "resreq/trim.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_hook.h"

namespace {

using stricttest::KxInfo;
using stricttest::Res;

// The evaluator's names: the built-in load indices, the Boolean resources fs
// and bigmem, the numeric lic and the string os.
std::vector<Res> trimResources() {
    return {{"fs", stricttest::BOOL_RES}, {"bigmem", stricttest::BOOL_RES}, {"lic", stricttest::NUM_RES},
            {"os", stricttest::STR_RES}};
}

// A trimmer record that is emptied with the scope.
struct ScopedTrimmer {
    tclTrimer t{};
    ~ScopedTrimmer() { freeTclTrimer(&t); }
    tclTrimer* operator->() { return &t; }
};

class Trim : public testing::Test {
protected:
    void SetUp() override { names(trimResources()); }
    void TearDown() override {
        clearAllResReqTrimCriterion();
        setResReqTrimMode(0);
        dok::finiTcl();
        initResReqTrimResRefTab();  // no names now: the table goes
    }
    void names(const std::vector<Res>& resources) {
        KxInfo kx(stricttest::builtinIndices(), resources);
        ASSERT_EQ(initTcl(&kx.info), 0);
        ASSERT_EQ(initResReqTrimResRefTab(), 0);
    }
    static void criteria(std::initializer_list<const char*> names) {
        clearAllResReqTrimCriterion();
        for (const char* n : names)
            ASSERT_EQ(addResReqTrimCriterion(n), 0);
    }
    // The trimmed text, or "error <status>: <message>".
    static std::string trim(const std::string& text) {
        ScopedTrimmer t;
        if (trimTclResReq(&t.t, text.c_str()) != 0) {
            EXPECT_EQ(t->result, nullptr);
            return "error " + std::to_string(t->status) + ": " + t->errMsg;
        }
        EXPECT_EQ(t->status, 1);
        return t->result;
    }

    struct Case {
        const char* text;
        const char* trimmed;
    };
    static void expectAll(const std::vector<Case>& cases) {
        for (const Case& c : cases)
            EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
    }
};

TEST_F(Trim, LooseModeKeepsCriteriaLowerMemoryBoundsAndResourceTests) {
    criteria({"ncpus"});
    expectAll({
        {"expr r15s() < 1.0 && mem() > 100", "expr (mem()>100)"},
        {"expr mem() < 100", "expr 1"},
        {"expr 100 < mem()", "expr (100<mem())"},
        {"expr fs() && mem() > 10", "expr ([defined2 \"fs\"]&&(mem()>10))"},
        {"expr r1m() < 1 || mem() > 10", "expr 1"},
        {"expr ncpus() > 2 && r1m() < 1", "expr (ncpus()>2)"},
        // Bounds on memory values: only a lower bound stays, arithmetic on
        // one stays memory-like, an equality goes.
        {"expr swp() >= 5", "expr (swp()>=5)"},
        {"expr 5 >= swap()", "expr 1"},
        {"expr mem() == 100", "expr 1"},
        {"expr 100 != mem()", "expr 1"},
        {"expr mem() - 1 > 100", "expr ((mem()-1)>100)"},
        {"expr mem() * 2 <= 100", "expr 1"},
        {"expr mem()", "expr mem()"},
        // Another resource's value becomes a test that the host has it, on
        // either side of a comparison or of arithmetic.
        {"expr lic() > 2", "expr [defined2 \"lic\"]"},
        {"expr 2 < lic()", "expr [defined2 \"lic\"]"},
        {"expr 1 + lic() > 2", "expr [defined2 \"lic\"]"},
        {"expr fs() || ncpus() > 2", "expr ([defined2 \"fs\"]||(ncpus()>2))"},
        {"expr !fs()", "expr [defined2 \"fs\"]"},
        {"expr !ncpus() && bigmem()", "expr (!ncpus()&&[defined2 \"bigmem\"])"},
        // Names that are neither criteria nor resources go; operators the
        // trimmer does not judge drop their right operand.
        {"expr r1m() < 1", "expr 1"},
        {"expr r1m() < 1 && ut() < 2", "expr 1"},
        {"expr ncpus() & 1", "expr ncpus()"},
        {"expr ncpus() % 2 == 0", "expr (ncpus()==0)"},
        // Bracketed commands: the command name decides, in a defined test the
        // quoted name; one that nothing decides is dropped.
        {"expr [os \"eq\" \"x\"] && ncpus() > 1", "expr (ncpus()>1)"},
        {"expr [ncpus \"eq\" {a]b}] || ncpus() > 1", "expr ([ncpus \"eq\" {a]b}]||(ncpus()>1))"},
        {"expr [defined \"ncpus\" ]", "expr [defined \"ncpus\" ]"},
        {"expr [defined \"lic\" ] && ncpus() > 1", "expr (ncpus()>1)"},
        {"expr [defined {ncpus}] && ncpus() > 1", "expr (ncpus()>1)"},
        {"expr [\"ncpus\"] || ncpus() > 1", "expr 1"},
        {"expr [ncpus \"a\\\"b\"]", "expr [ncpus \"a\\\"b\"]"},
    });
}

TEST_F(Trim, StrictModeKeepsOnlyTheCriteria) {
    criteria({"mem"});
    setResReqTrimMode(1);
    expectAll({
        {"expr r1m() < 1 && mem() > 10", "expr (mem()>10)"},
        {"expr r1m() < 1 || mem() > 10", "expr 1"},
        {"expr mem() > 10 && r1m() < 1", "expr (mem()>10)"},
        {"expr mem() && fs()", "expr mem()"},
        {"expr fs() && mem()", "expr mem()"},
        {"expr fs()", "expr 1"},
        {"expr mem() < 10", "expr (mem()<10)"},
        {"expr [mem \"eq\" \"x\"] && [os \"eq\" \"y\"]", "expr [mem \"eq\" \"x\"]"},
        {"expr [defined \"fs\" ] || [defined \"mem\" ]", "expr 1"},
    });
}

// Every operator as the table reads it: a two-character operator is never
// taken for its first character. Strict mode composes whatever is kept, so
// the operator's own text shows.
TEST_F(Trim, OperatorTableAndPrecedence) {
    setResReqTrimMode(1);
    for (const char* op : {"<<", ">>", "==", "!=", "&&", "||", "<=", ">=", "*", "/", "%", "+", "-", "<", ">", "&",
                           "^", "|"}) {
        EXPECT_EQ(trim(std::string("expr a ") + op + " b"), std::string("expr (a") + op + "b)") << op;
    }
    expectAll({
        // Unary operators, and "-"/"+" as signs where an operand is due: at
        // the start, after an operator or "(", but not after ")".
        {"expr ~a", "expr ~a"},
        {"expr !a", "expr !a"},
        {"expr -a", "expr -a"},
        {"expr +a", "expr +a"},
        {"expr a - -b", "expr (a--b)"},
        {"expr a * +b", "expr (a*+b)"},
        {"expr (-a)", "expr -a"},
        {"expr (a) - b", "expr (a-b)"},
        // Binary operators bind left to right (an equal precedence on the
        // stack is applied first), unary ones right to left.
        {"expr a - b - c", "expr ((a-b)-c)"},
        {"expr a / b * c", "expr ((a/b)*c)"},
        {"expr - - a", "expr --a"},
        {"expr ! - a", "expr !-a"},
        {"expr -a * b", "expr (-a*b)"},
        {"expr a + b * c", "expr (a+(b*c))"},
        {"expr a * b + c", "expr ((a*b)+c)"},
        {"expr a || b && c", "expr (a||(b&&c))"},
        {"expr !a && b || c", "expr ((!a&&b)||c)"},
        {"expr a == b < c", "expr (a==(b<c))"},
        {"expr a << b + c", "expr (a<<(b+c))"},
        {"expr (a + b) * c", "expr ((a+b)*c)"},
        {"expr ((a))", "expr a"},
    });
}

TEST_F(Trim, SyntaxErrors) {
    expectAll({
        {"mem() > 1", "error 2: expect TCL 'expr' command"},
        {"", "error 2: expect TCL 'expr' command"},
        {"expr (mem() > 1", "error 2: 0 operands left in the expression stack"},
        {"expr", "error 2: 0 operands left in the expression stack"},
        {"expr 1 2", "error 2: 2 operands left in the expression stack"},
        {"expr 1)", "error 2: No '(' found on the op stack"},
        {"expr 1 + 2)", "error 2: unmatched '(' for ')'"},
        {"expr mem() = 1", "error 2: unknown operator '='"},
        {"expr ; 1", "error 2: Unexpected word terminator <;> at <5>"},
        {"expr 1 + ]", "error 2: Unexpected word terminator <]> at <9>"},
        {"expr [os \"eq\" \"x]", "error 2: unmatched double quote at position 5"},
        {"expr [os \"eq\" \"x\\\"]", "error 2: unmatched double quote at position 5"},
        {"expr [os \"eq\" {x]", "error 2: unmatched open brace { at position 5"},
        {"expr [os \"eq\" x", "error 2: unmatched command terminator at position 5"},
        {"expr 1 + [os", "error 2: unmatched command terminator at position 9"},
        {"expr [os ", "error 2: unmatched command terminator at position 5"},
    });
    EXPECT_EQ(trimTclResReq(nullptr, "expr 1"), -1);
    ScopedTrimmer t;
    EXPECT_EQ(trimTclResReq(&t.t, nullptr), -1);
    EXPECT_EQ(freeTclTrimer(nullptr), -1);
}

// The non-strict mode composes within 511 characters and refuses a longer
// text instead of overflowing; the strict mode's texts are not bounded. A
// resource's defined2 test is bounded the same way.
TEST_F(Trim, ComposedTextsAreBounded) {
    criteria({"ncpus"});
    const std::string fits(507, 'a'), over(508, 'a');
    EXPECT_EQ(trim("expr " + fits + " > 1"), "expr (" + fits + ">1)");
    EXPECT_EQ(trim("expr " + over + " > 1"), "error 2: expression longer than 511 characters at position 517");
    std::string chain = "expr ncpus() > 1";
    for (int i = 0; i < 60; i++)
        chain += " && ncpus() > 1";
    EXPECT_EQ(trim(chain).rfind("error 2: expression longer than 511 characters at position ", 0), 0u);
    setResReqTrimMode(1);
    std::string strict = trim(chain);
    EXPECT_EQ(strict.rfind("expr ((((", 0), 0u);
    EXPECT_GT(strict.size(), 900u);
    setResReqTrimMode(0);

    const std::string longest(138, 'r'), tooLong(139, 's');
    names({{longest.c_str(), stricttest::NUM_RES}, {tooLong.c_str(), stricttest::NUM_RES}});
    EXPECT_EQ(trim("expr " + longest + "() > 1"), "expr [defined2 \"" + longest + "\"]");
    EXPECT_EQ(trim("expr " + tooLong + "() > 1"),
              "error 2: resource name longer than 138 characters at position 146");
}

// Every allocation of a trimming may fail: the trimming then ends with status
// 3 after logging, and the record frees cleanly. An operator is never lost
// on the way, which would turn a condition round.
TEST_F(Trim, EveryAllocationFailureEndsWithStatusThree) {
    criteria({"ncpus"});
    const char* text = "expr !ncpus() && fs() || mem() > 10 - 1";
    int failures = 0;
    for (int failAt = 1; failAt < 200; failAt++) {
        dok::test::CallocFailure failing(failAt);
        dok::test::LogCapture log;
        ScopedTrimmer t;
        int rc = trimTclResReq(&t.t, text);
        if (failing.allocations() < failAt) {
            ASSERT_EQ(rc, 0);
            EXPECT_STREQ(t->result, "expr ((!ncpus()&&[defined2 \"fs\"])||(mem()>(10-1)))");
            break;
        }
        failures++;
        EXPECT_EQ(rc, -1) << failAt;
        EXPECT_EQ(t->status, 3) << failAt;
        EXPECT_EQ(t->result, nullptr);
        EXPECT_TRUE(log.contains("() failed, ")) << log.text();
    }
    EXPECT_GE(failures, 20);
}

TEST_F(Trim, ARecordIsReusedAfterItWasFreed) {
    criteria({"ncpus"});
    tclTrimer t{};
    ASSERT_EQ(trimTclResReq(&t, "expr ncpus() > 1 && r1m() < 2"), 0);
    EXPECT_STREQ(t.result, "expr (ncpus()>1)");
    EXPECT_EQ(freeTclTrimer(&t), 0);
    EXPECT_EQ(t.result, nullptr);
    EXPECT_EQ(t.opStack, nullptr);
    ASSERT_EQ(trimTclResReq(&t, "expr (1 +"), -1);
    EXPECT_EQ(freeTclTrimer(&t), 0);
    EXPECT_EQ(freeTclTrimer(&t), 0);
}

TEST_F(Trim, CriteriaAndMode) {
    clearAllResReqTrimCriterion();
    EXPECT_EQ(isResReqTrimCriterion("mem"), 0);
    EXPECT_EQ(isResReqTrimCriterion(nullptr), 1);
    EXPECT_EQ(addResReqTrimCriterion(nullptr), -1);
    EXPECT_EQ(addResReqTrimCriterion("mem"), 0);
    EXPECT_EQ(addResReqTrimCriterion("mem"), 0);
    EXPECT_EQ(isResReqTrimCriterion("mem"), 1);
    EXPECT_EQ(isResReqTrimCriterion("MEM"), 0);
    EXPECT_EQ(isResReqTrimCriterion("swp"), 0);
    EXPECT_EQ(clearAllResReqTrimCriterion(), 0);
    EXPECT_EQ(isResReqTrimCriterion("mem"), 0);
    EXPECT_EQ(clearAllResReqTrimCriterion(), 0);

    EXPECT_EQ(getResReqTrimMode(), 0);
    EXPECT_EQ(setResReqTrimMode(3), 3);
    EXPECT_EQ(getResReqTrimMode(), 3);
    EXPECT_EQ(setResReqTrimMode(0), 0);
}

// The table holds the non-empty resource names of the evaluator's copy (not
// the load indices), and follows the copy when rebuilt after initTcl.
TEST_F(Trim, ResourceReferenceTableFollowsTheEvaluatorsNames) {
    for (const char* name : {"fs", "bigmem", "lic", "os"})
        EXPECT_EQ(isTrimResName(name), 0) << name;
    for (const char* name : {"mem", "r1m", "ncpus", "type", "FS"})
        EXPECT_EQ(isTrimResName(name), -1) << name;
    EXPECT_EQ(isTrimResName(nullptr), -1);

    names({{"", stricttest::BOOL_RES}, {"gpu", stricttest::NUM_RES}});
    EXPECT_EQ(isTrimResName("gpu"), 0);
    EXPECT_EQ(isTrimResName(""), -1);
    EXPECT_EQ(isTrimResName("fs"), -1);

    dok::finiTcl();
    EXPECT_EQ(initResReqTrimResRefTab(), -1);
    EXPECT_EQ(isTrimResName("gpu"), -1);
}

}  // namespace
