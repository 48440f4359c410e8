// The Tcl evaluator: verdict rules, value callbacks and their codes, the
// locked-down interpreter, and injection attempts carried from a requirement
// to its evaluation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "resreq/parse_res_req.h"
#include "resreq/tcl_eval.h"
#include "resreq/tests/resreq_fixture.h"
#include "comm/names/name_service.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using namespace dok::test;

namespace {

// The names handed to initTcl: the load indices, and the resources a site
// defines (bigmem Boolean, lic and scratch numeric, os string).
struct TclNames {
    std::vector<std::string> indices{"r15s", "r1m", "r15m", "ut", "pg", "io", "ls", "it", "tmp", "swp", "mem"};
    std::vector<std::string> res{"bigmem", "lic", "os", "scratch"};
    // The kind of each entry of res, by position: 0 is Boolean, 1 numeric, 2 string. Both lists
    // need the same length, since build() walks them together.
    std::vector<int> types{0, 1, 2, 1};
    std::vector<char*> indexPtrs, resPtrs;
    // Resource r has bit r, so one int is enough for the few resources used here. With the default
    // names os gives 1 << 2 = 4 in stringBits, and lic and scratch give 2 + 8 = 10 in numericBits.
    int stringBits[1] = {0};
    int numericBits[1] = {0};
    // Points into this object's own strings, vectors and bit arrays. After a change to indices,
    // res or types build() must run again, and a copy of the object would still point into the
    // first one.
    tclKxInfo info{};

    TclNames() { build(); }
    void build() {
        indexPtrs.clear();
        resPtrs.clear();
        for (auto& s : indices)
            indexPtrs.push_back(s.data());
        for (auto& s : res)
            resPtrs.push_back(s.data());
        stringBits[0] = numericBits[0] = 0;
        for (size_t r = 0; r < res.size(); r++) {
            if (types[r] == 2)
                stringBits[0] |= 1 << r;
            if (types[r] == 1)
                numericBits[0] |= 1 << r;
        }
        info = {(int)indices.size(), indexPtrs.data(), (int)res.size(), resPtrs.data(), stringBits, numericBits};
    }
    // The code of the first fixed name, cpuf. With the default names it is 11 + 4 = 15.
    int B() const { return (int)(indices.size() + res.size()); }
};

// One host's values, with owned texts.
struct Host {
    // In the order of TclNames::indices, so 1 is r1m, 3 is ut and 10 is mem.
    std::vector<float> load = std::vector<float>(11, 0.0f);
    int status[2] = {0, 0};
    int bools[1] = {0};
    int dedicated[1] = {0};
    std::string name = "hostA", type = "LINUX86", model = "PC200", fromType = "LINUX86", fromModel = "PC200";
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<resPair> pairRecs;
    // The text and array pointers in it stay null until get() has run.
    tclHostData d{};

    Host() {
        d.maxCpus = 4;
        d.maxMem = 1000;
        d.maxSwap = 2000;
        d.maxTmp = 300;
        d.nDisks = 2;
        d.rexPriority = 5;
        d.cpuFactor = 1.0f;
        // Strict by default: a value the host lacks then makes the evaluation fail with -1.
        // MissingValues shows both settings.
        d.strictValues = 1;
        d.nProcs = 1;
        d.nCores = 8;
        d.nThreads = 16;
        d.maxSlots = 10;
        // With 3 of 10 slots used, slots() reads 7.
        d.usedSlots = 3;
    }
    // Points d at the current texts and arrays. Assigning to a string or growing pairs can move
    // the data, so this has to run again after such a change. It also puts back pointers a test
    // has set to null, so a test that wants a null passes &h.d itself.
    tclHostData* get() {
        d.hostName = name.data();
        d.hostType = type.data();
        d.hostModel = model.data();
        d.fromHostType = fromType.data();
        d.fromHostModel = fromModel.data();
        d.loadIndex = load.data();
        d.status = status;
        d.resBitMaps = bools;
        d.DResBitMaps = dedicated;
        pairRecs.clear();
        for (auto& [n, v] : pairs)
            pairRecs.push_back({n.data(), v.data()});
        d.numResPairs = (int)pairRecs.size();
        // Taken after the loop, because push_back may move the records.
        d.resPairs = pairRecs.data();
        return &d;
    }
};

class TclEval : public ::testing::Test {
protected:
    // initTcl() gets a pointer into names, which as a member of the fixture lives on until after
    // finiTcl() in TearDown().
    void SetUp() override { ASSERT_EQ(initTcl(&names.info), 0); }
    void TearDown() override { dok::finiTcl(); }
    // Refreshes the pointers on each call, so a test can change the host between two evaluations.
    int eval(const char* select, Host& h, char restrict = 0) { return evalResReq(select, h.get(), restrict); }
    TclNames names;
};

TEST_F(TclEval, LoadValuesSeenAsEffectiveQueues) {
    Host h;
    h.d.cpuFactor = 2.0f;
    h.load[1] = 0.5f;
    EXPECT_EQ(eval("expr r1m() < 1.0", h), 1);
    EXPECT_EQ(eval("expr cpu() < 1.0", h), 1);
    // A load of 1.5 simply divided by the factor 2 would be 0.75 and pass. The refusal shows that
    // r1m() is not that plain quotient.
    h.load[1] = 1.5f;
    EXPECT_EQ(eval("expr r1m() < 1.0", h), 0);
    h.load[10] = 500;
    EXPECT_EQ(eval("expr mem()>=100.00&&swp()>=  0.00", h), 1);
}

TEST_F(TclEval, MissingValues) {
    Host h;
    // This number marks a load value as missing. Strict evaluation then has no verdict, while
    // without strictValues it is compared like an ordinary number.
    h.load[3] = 2147483648.0f;
    EXPECT_EQ(eval("expr ut() < 0.5", h), -1);
    h.d.strictValues = 0;
    EXPECT_EQ(eval("expr ut() < 0.5", h), 0);
    EXPECT_EQ(eval("expr ut() == 2147483648.0", h), 1);
    // A string resource the host does not report.
    EXPECT_EQ(eval("expr [os \"eq\" \"x\"]", h), 1);
    h.d.strictValues = 1;
    EXPECT_EQ(eval("expr [os \"eq\" \"x\"]", h), -1);
    h.pairs = {{"os", "x"}};
    EXPECT_EQ(eval("expr [os \"eq\" \"x\"]", h), 1);
    EXPECT_EQ(eval("expr [os \"ne\" \"x\"]", h), 0);
    // A "-" for a numeric resource reads as 0, also in strict mode.
    h.pairs = {{"lic", "7"}, {"scratch", "-"}};
    EXPECT_EQ(eval("expr lic() == 7 && scratch() == 0", h), 1);
}

TEST_F(TclEval, UnavailableHosts) {
    Host h;
    // Marks the host unavailable. ncpus() is 4, so the refusal comes from the status and not from
    // the comparison. Selections on type or cpuf() are still judged by their own result, and so is
    // one that ends in server().
    h.status[0] = 0x10000;
    EXPECT_EQ(eval("expr ncpus() > 1", h), 0);
    EXPECT_EQ(eval("expr [type \"eq\" \"any\"]", h), 1);
    EXPECT_EQ(eval("expr cpuf() > 0.5", h), 1);
    EXPECT_EQ(eval("expr cpuf() > 1.5", h), 0);
    EXPECT_EQ(eval("expr ncpus() > 1 && server()", h), 1);
    // evalResReq2() gives the bare result of the expression, without the rule for unavailable
    // hosts.
    EXPECT_EQ(evalResReq2("expr ncpus() > 1", h.get(), 0), 1);
    // A host name with an "@" in it is exempt from that rule.
    h.name = "hostB@remote";
    EXPECT_EQ(eval("expr ncpus() > 1", h), 1);
}

TEST_F(TclEval, StatusTexts) {
    struct Case {
        int bits;
        const char* text;
    } cases[] = {{0, "ok"},
                 {0x20000 | 0x800000, "lockUM"},
                 {0x20000 | 0x40000 | 0x800000 | 0x80000, "lockUWM"},
                 {0x100000, "-ok"},
                 {0x80000 | 0x100000, "busy"},
                 {0x10000 | 0x20000, "unavail"}};
    for (const Case& c : cases) {
        Host h;
        h.status[0] = c.bits;
        std::string sel = std::string("expr [status \"eq\" \"") + c.text + "\"]";
        EXPECT_EQ(evalResReq2(sel.c_str(), h.get(), 0), 1) << c.text;
    }
}

TEST_F(TclEval, RequesterTypeRule) {
    Host h;
    // Differs from the host's LINUX86. With restrict set, a selection that does not name the type
    // is then refused even if it holds, while one that names it is judged by its result.
    h.fromType = "linux";
    EXPECT_EQ(eval("expr r1m() < 1.0", h, 1), 0);
    EXPECT_EQ(eval("expr r1m() < 1.0", h, 0), 1);
    EXPECT_EQ(eval("expr [type \"eq\" \"any\"] && r1m() < 1.0", h, 1), 1);
    // "local" stands for the requester's type, so linux is compared with LINUX86 and differs.
    EXPECT_EQ(eval("expr [type \"eq\" \"local\"]", h, 1), 0);
    EXPECT_EQ(h.d.attrUsed, 0);
    EXPECT_EQ(eval("expr [type \"ne\" \"local\"]", h, 1), 1);
    EXPECT_EQ(h.d.attrUsed, 1);
    // "any" matches with "gt" as well, not just with "eq".
    EXPECT_EQ(eval("expr [model \"gt\" \"any\"]", h), 1);
    EXPECT_EQ(eval("expr [model \"eq\" \"local\"]", h), 1);
    // An unknown operator or a missing operand is an error, not a FALSE.
    EXPECT_EQ(eval("expr [type \"bad\" \"x\"]", h), -1);
    EXPECT_EQ(eval("expr [type \"eq\"]", h), -1);
    h.d.hostModel = nullptr;
    // Passes &h.d because get() would put the model back. Without a model even a constant TRUE is
    // refused.
    EXPECT_EQ(evalResReq2("expr 1", &h.d, 0), 0);
}

TEST_F(TclEval, DedicatedResources) {
    Host h;
    h.dedicated[0] = 1 << 0;  // bigmem
    // A host with a dedicated resource refuses selections that do not name it. Naming it is
    // enough, even negated as in the next check, where bigmem() is 0 and its negation holds.
    EXPECT_EQ(eval("expr r1m() < 1.0", h), 0);
    EXPECT_EQ(eval("expr r1m() < 1.0 && !bigmem()", h), 1);
    // With 1 as the last argument the same refusal is reported as -10 and can be told from a plain
    // FALSE.
    EXPECT_EQ(evalResReq2_ext("expr r1m() < 1.0", h.get(), 0, 1), -10);
    // Every alternative of "||" counts as named, also one never evaluated.
    EXPECT_EQ(eval("expr (r1m() < 1.0)||(bigmem())", h), 1);
    h.d.ignDedicatedResource = 1;
    EXPECT_EQ(eval("expr r1m() < 1.0", h), 1);
}

TEST_F(TclEval, ResultTexts) {
    Host h;
    // The verdict follows the text of the result and not its numeric value: "0.0" counts as TRUE,
    // "0" as FALSE.
    EXPECT_EQ(eval("expr 0.0", h), 1);
    EXPECT_EQ(eval("expr 0", h), 0);
    EXPECT_EQ(eval("expr 1 +", h), -1);
    EXPECT_EQ(eval("expr nosuch() > 1", h), -1);
}

TEST_F(TclEval, BooleanAndDefined) {
    Host h;
    EXPECT_EQ(eval("expr bigmem()", h), 0);
    h.bools[0] = 1;
    EXPECT_EQ(eval("expr bigmem()", h), 1);
    h.bools[0] = 0;
    // The bit is cleared, so the 3 can come only from the reported pair: a Boolean resource may
    // carry a number.
    h.pairs = {{"bigmem", "3"}};
    EXPECT_EQ(eval("expr bigmem() == 3", h), 1);
    EXPECT_EQ(eval("expr [defined \"bigmem\" ]", h), 1);
    h.pairs.clear();
    EXPECT_EQ(eval("expr [defined \"bigmem\" ]", h), 0);
    // A name that is no resource is an error, while a resource the host lacks is merely not
    // defined.
    EXPECT_EQ(eval("expr [defined \"nosuch\" ]", h), -1);
    EXPECT_EQ(eval("expr [defined2 \"bigmem\" ]", h, 0), 0);
    h.fromType = "linux";
    // bigmem is not defined, so both negations hold. What differs is the requester type rule:
    // defined lifts it and defined2 does not.
    EXPECT_EQ(eval("expr ![defined2 \"bigmem\" ]", h, 1), 0);
    EXPECT_EQ(eval("expr ![defined \"bigmem\" ]", h, 1), 1);
}

// A host name compares with the official name known for it, else as
// written: the evaluation runs once per host and never asks a name server.
TEST_F(TclEval, AHostNameComparesWithTheOfficialNameKnown) {
    dok::test::ScopedResolver dns;
    // Names learned by other tests must not count here, and node1 must not stay known after this
    // one, so the state is reset at both ends.
    dok::ns_resetState();
    ASSERT_TRUE(dok::test::resolvedBefore("node1", "198.18.0.7", "node1.example.org"));
    // This name could be resolved if it were asked for, so its 0 below, along with the empty call
    // list, shows that nobody asked.
    dns->add("q3.evil.example", {"198.18.0.9"});
    Host h;
    h.name = "node1.example.org";
    const struct {
        const char* select;
        int verdict;
    } cases[] = {
        {"expr [hname \"eq\" \"node1\"]", 1},
        {"expr [hname \"eq\" \"node1.example.org\"]", 1},
        {"expr [hname \"ne\" \"node1\"]", 0},
        {"expr [hname \"eq\" \"node2\"]", 0},
        {"expr [hname \"eq\" \"q3.evil.example\"]", 0},
        {"expr [hname \"eq\" \"any\"]", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dok::evalResReqUncached(c.select, h.get(), 0), c.verdict) << c.select;
    // The message is built just when the check fails, so begin() is not read on an empty list.
    EXPECT_TRUE(dns->forwardCalls.empty()) << "a name server was asked for " << dns->forwardCalls.begin()->first;
    dok::ns_resetState();
}

// Each fixed name reads its field; the codes run from B with B + 7 unused, and
// a later registration replaces an earlier one.
TEST_F(TclEval, FixedNamesAndCodes) {
    Host h;
    // With -1 here server() reads 0; at the default of 0 it is TRUE, as UnavailableHosts relies
    // on.
    h.d.hostInactivityCount = -1;
    h.d.cpuFactor = 2.5f;
    struct Case {
        const char* name;
        int offset;
        double value;
    } cases[] = {{"cpuf", 0, 2.5},    {"ndisks", 1, 2},  {"rexpri", 2, 5},   {"ncpus", 3, 4},
                 {"maxmem", 4, 1000}, {"maxswp", 5, 2000}, {"maxtmp", 6, 300}, {"server", 8, 0},
                 {"nprocs", 9, 1},    {"ncores", 10, 8}, {"nthreads", 11, 16}, {"slots", 12, 7},
                 {"maxslots", 13, 10}};
    // One flag for each offset from 0 to 13. The one for 7 must stay false.
    std::vector<bool> used(14, false);
    for (const Case& c : cases) {
        int code = -1, math = -1;
        ASSERT_TRUE(dok::tclRegisteredCode(c.name, &code, &math)) << c.name;
        EXPECT_EQ(code, names.B() + c.offset) << c.name;
        EXPECT_EQ(math, 1);
        used[(size_t)c.offset] = true;
        // std::to_string() writes six decimals, so cpuf is compared with 2.500000. The chosen
        // values are exact in binary, which makes == reliable.
        std::string sel = "expr " + std::string(c.name) + "() == " + std::to_string(c.value);
        EXPECT_EQ(evalResReq2(sel.c_str(), h.get(), 0), 1) << sel;
    }
    EXPECT_FALSE(used[7]);
    // INT_MIN stands for no slot limit being known: both names then read as the largest int, and
    // usedSlots is not subtracted.
    h.d.maxSlots = INT_MIN;
    EXPECT_EQ(evalResReq2("expr slots() == 2147483647 && maxslots() == 2147483647", h.get(), 0), 1);

    // Registers again with other names; res and types have to change together before build(). As
    // numeric resource 0 cpu would get 11, but the built-in cpu comes later and leaves 1, the code
    // of r1m. os is string resource 1, so 1 + 5 = 6.
    names.res = {"cpu", "os"};
    names.types = {1, 2};
    names.build();
    ASSERT_EQ(initTcl(&names.info), 0);
    int code = -1, math = -1;
    ASSERT_TRUE(dok::tclRegisteredCode("cpu", &code, &math));
    EXPECT_EQ(code, 1);
    ASSERT_TRUE(dok::tclRegisteredCode("os", &code, &math));
    EXPECT_EQ(code, 1 + 5);
    EXPECT_EQ(math, 0);
    ASSERT_TRUE(dok::tclRegisteredCode("type", &code, &math));
    EXPECT_EQ(code, 1);
}

TEST_F(TclEval, LoadUsedFlagFollowsTheLastNumericLookUp) {
    Host h;
    h.status[0] = 0x10000;
    // The host is unavailable, so a verdict of 1 means that no load counts as used. The left
    // comparison holds, so "&&" goes on to the right one, and that last look-up decides: ndisks()
    // clears the flag, ncpus() sets it.
    EXPECT_EQ(eval("expr ncpus() > 1 && ndisks() > 1", h), 1);
    EXPECT_EQ(eval("expr ndisks() > 1 && ncpus() > 1", h), 0);
    EXPECT_EQ(eval("expr rexpri() > 1 && r1m() < 5 && server()", h), 1);
    EXPECT_EQ(eval("expr lic() == 0", h), 0);
}

TEST_F(TclEval, RegularExpressions) {
    char* re = reg_comp("^a.*b$");
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(reg_exec(re, "axxb"), 1);
    EXPECT_EQ(reg_exec(re, "axxc"), 0);
    // The compiled expression belongs to the caller and is released with free().
    free(re);
    EXPECT_EQ(reg_comp("a(b"), nullptr);
    // reg_exec() also takes a pattern that was not compiled before; a malformed one gives -1,
    // apart from 0 for no match.
    EXPECT_EQ(reg_exec("a(b", "ab"), -1);
    EXPECT_EQ(reg_comp(nullptr), nullptr);
    Tcl_Parse parse;
    ASSERT_EQ(parseExprCommand("1 + (2", &parse), TCL_PARSE_MISSING_PAREN);
    ASSERT_EQ(parseExprCommand("1 + 2", &parse), TCL_PARSE_SUCCESS);
    // After a successful parse the caller has to release the tokens.
    Tcl_FreeParse(&parse);
    EXPECT_EQ(parseExprCommand(nullptr, &parse), -1);
}

// The default selections are judged without the interpreter; every verdict,
// in every mode, and the attribute use must be the interpreter's own. The
// interpreter's form is run through the text path and through the same
// expression spaced differently, which no shortcut knows.
TEST_F(TclEval, DefaultSelectionsJudgedAsTheInterpreterDoes) {
    struct Case {
        const char* what;
        const char* name;
        const char* fromType;
        int status;
        int dedicated;
        int ignoreDedicated;
        bool noFromType, noType, noModel;
    } cases[] = {
        {"same type", "hostA", "LINUX86", 0, 0, 0, false, false, false},
        {"other type", "hostA", "SUN", 0, 0, 0, false, false, false},
        {"requester typed any", "hostA", "any", 0, 0, 0, false, false, false},
        {"no requester type", "hostA", "LINUX86", 0, 0, 0, true, false, false},
        {"no host type", "hostA", "LINUX86", 0, 0, 0, false, true, false},
        {"no host model", "hostA", "LINUX86", 0, 0, 0, false, false, true},
        {"unavailable", "hostA", "SUN", 0x10000, 0, 0, false, false, false},
        {"dedicated", "hostA", "LINUX86", 0, 1, 0, false, false, false},
        {"dedicated ignored", "hostA", "LINUX86", 0, 1, 1, false, false, false},
        {"remote name", "hostB@remote", "SUN", 0x10000, 0, 0, false, false, false},
    };
    // The order matters: get() copies the pointers of the texts just set, and the nulls must come
    // after it or they would be overwritten. attrUsed starts at -1, so a path that leaves it alone
    // differs from one that writes 0 or 1.
    auto build = [](Host& h, const Case& c) {
        h.name = c.name;
        h.fromType = c.fromType;
        h.status[0] = c.status;
        h.dedicated[0] = c.dedicated;
        h.d.ignDedicatedResource = c.ignoreDedicated;
        h.get();
        if (c.noFromType)
            h.d.fromHostType = nullptr;
        if (c.noType)
            h.d.hostType = nullptr;
        if (c.noModel)
            h.d.hostModel = nullptr;
        h.d.attrUsed = -1;
    };
    const char* selects[] = {"expr [type \"eq\" \"any\"]", "expr [type \"eq\" \"local\"]"};
    // The second blank changes nothing for Tcl, but the text no longer equals the default
    // selection.
    const char* spaced[] = {"expr  [type \"eq\" \"any\"]", "expr  [type \"eq\" \"local\"]"};
    for (const Case& c : cases) {
        for (int s = 0; s < 2; s++) {
            for (char restrict : {0, 1}) {
                const std::string ctx =
                    std::string(c.what) + " / " + selects[s] + " / restrict " + std::to_string(restrict);
                for (int mode : {0, 1}) {
                    // Each side gets its own host, since an evaluation writes attrUsed into it.
                    Host fast, slow;
                    build(fast, c), build(slow, c);
                    EXPECT_EQ(evalResReq2_ext(selects[s], &fast.d, restrict, mode),
                              evalResReq2_ext(spaced[s], &slow.d, restrict, mode))
                        << ctx << " / mode " << mode;
                    EXPECT_EQ(fast.d.attrUsed, slow.d.attrUsed) << ctx << " / mode " << mode;
                }
                Host fast, slow;
                build(fast, c), build(slow, c);
                EXPECT_EQ(evalResReq(selects[s], &fast.d, restrict),
                          dok::evalResReqUncached(selects[s], &slow.d, restrict))
                    << ctx;
                EXPECT_EQ(fast.d.attrUsed, slow.d.attrUsed) << ctx;
            }
        }
    }
}

// A string resource that takes the name "type" replaces the type command;
// the default selections then read that resource, as the interpreter does.
TEST_F(TclEval, DefaultSelectionsFollowAResourceNamedType) {
    names.res = {"type"};
    names.types = {2};
    names.build();
    ASSERT_EQ(initTcl(&names.info), 0);
    Host h;
    // The resource's own value is compared with "local" itself.
    h.pairs = {{"type", "local"}};
    h.fromType = "SUN";
    EXPECT_EQ(eval("expr [type \"eq\" \"local\"]", h, 0), 1);
    h.pairs = {{"type", "other"}};
    // Now the types agree and the built-in command would say 1, but the resource's "other" is not
    // "local".
    h.fromType = h.type;
    EXPECT_EQ(eval("expr [type \"eq\" \"local\"]", h, 0), 0);
    // A host without the value has no verdict.
    h.pairs.clear();
    EXPECT_EQ(eval("expr [type \"eq\" \"any\"]", h, 0), -1);
}

}  // namespace
