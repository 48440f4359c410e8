// The evaluator's interpreter can only compute: no command but expr, the math
// functions and the evaluator's own survives, no resource can take the place
// of those, and no value of a requirement runs anything.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "resreq/parse_res_req.h"
#include "resreq/tcl_eval.h"
#include "resreq/tests/resreq_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

using namespace dok::test;

namespace {

struct Names {
    std::vector<std::string> indices{"r15s", "r1m", "r15m", "ut", "pg", "io", "ls", "it", "tmp", "swp", "mem"};
    std::vector<std::string> res;
    std::vector<char*> ip, rp;
    int strings[1] = {0};
    int numerics[1] = {0};
    tclKxInfo info{};
    // String resources first, then Boolean ones.
    explicit Names(std::vector<std::string> stringRes, std::vector<std::string> boolRes = {})
        : res(std::move(stringRes)) {
        size_t nStrings = res.size();
        res.insert(res.end(), boolRes.begin(), boolRes.end());
        for (auto& s : indices)
            ip.push_back(s.data());
        for (size_t r = 0; r < res.size(); r++) {
            rp.push_back(res[r].data());
            if (r < nStrings)
                strings[0] |= 1 << r;
        }
        info = {(int)ip.size(), ip.data(), (int)rp.size(), rp.data(), strings, numerics};
    }
};

struct Fini {
    ~Fini() { dok::finiTcl(); }
};

TEST(TclSafety, OnlyExprMathAndOwnCommandsRemain) {
    Names names({"os"});
    Fini fini;
    ASSERT_EQ(initTcl(&names.info), 0);
    for (const char* cmd : {"exec", "open", "file", "socket", "source", "load", "interp", "namespace", "rename",
                            "proc", "eval", "uplevel", "set", "info", "unknown", "puts", "subst", "::oo::class",
                            "::oo::define", "::tcl::mathop::+", "::tcl::prefix", "::dokAllCommands"})
        EXPECT_FALSE(dok::tclHasCommand(cmd)) << cmd;
    for (const char* cmd : {"expr", "type", "model", "status", "hname", "os", "defined", "defined2",
                            "::tcl::mathfunc::abs", "::tcl::mathfunc::r1m", "::tcl::mathfunc::slots"})
        EXPECT_TRUE(dok::tclHasCommand(cmd)) << cmd;
    // initTcl again builds a new interpreter the same way.
    ASSERT_EQ(initTcl(&names.info), 0);
    EXPECT_FALSE(dok::tclHasCommand("exec"));
    EXPECT_TRUE(dok::tclHasCommand("os"));
}

TEST(TclSafety, ResourcesNeverReplaceTheTranslationsCommands) {
    Names names({"expr", "defined", "defined2", "os"});
    Fini fini;
    LogCapture log(0);
    ASSERT_EQ(initTcl(&names.info), 0);
    for (const char* name : {"expr", "defined", "defined2"}) {
        std::string line = std::string("initTcl: string resource <") + name + ">";
        EXPECT_NE(log.text().find(line), std::string::npos) << name;
    }
    int code = -1, math = -1;
    EXPECT_FALSE(dok::tclRegisteredCode("expr", &code, &math));  // Tcl's own
    ASSERT_TRUE(dok::tclRegisteredCode("defined", &code, &math));
    EXPECT_EQ(code, 0);  // the evaluator's command, not resource 1's
    ASSERT_TRUE(dok::tclRegisteredCode("os", &code, &math));
    EXPECT_EQ(code, 3 + 5);
    tclHostData h{};
    char name[] = "h", type[] = "T", model[] = "M";
    float load[11] = {};
    h.hostName = name;
    h.hostType = type;
    h.hostModel = model;
    h.fromHostType = type;
    h.loadIndex = load;
    h.strictValues = 1;
    EXPECT_EQ(evalResReq("expr [expr \"eq\" \"x\"]", &h, 0), -1);
    EXPECT_EQ(evalResReq("expr 1 + 1", &h, 0), 1);
}

// Values that try to run a command reach the interpreter as one inert word,
// or are refused at parsing; no marker file ever appears.
TEST(TclSafety, InjectedValuesNeverRun) {
    TempDir dir;
    const std::string marker = dir.path() + "/F";
    ResTable table;
    Names names({"os"}, {"bigmem"});
    Fini fini;
    ASSERT_EQ(initTcl(&names.info), 0);
    struct Case {
        std::string select;
        int parsed;
        int verdict;
    } cases[] = {
        {"os=='[exec touch " + marker + "]'", 0, 0},
        {"os=='$env(HOME)'", 0, 0},
        {"os=='\\['", -1, 0},
        {"os=='\"]; exec touch " + marker + "; [\"'", 0, 0},
        {"os=='{'", -1, 0},
        {"os=='a} ; exec touch " + marker + " ; {'", -1, 0},
        {"bigmem:os=[exec touch " + marker + "]", 0, 0},
        {"bigmem:os=$env(HOME)", 0, 0},
        {"bigmem:os=\\[", -1, 0},
        {"bigmem:os=\"]; exec touch " + marker + "; [\"", 0, 0},
        {"bigmem:os={", -1, 0},
        {"os=='linux'", 0, 1},
        {"bigmem:os=linux", 0, 1},
    };
    std::string value = "linux";
    std::string osName = "os";
    resPair pair{osName.data(), value.data()};
    int bools[1] = {-1};
    float load[11] = {};
    char host[] = "h", type[] = "LINUX86", model[] = "PC200";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.select);
        ScopedResVal v;
        // Without a section name: a bracketed section would end at the
        // value's first "]".
        ASSERT_EQ(parseResReq(c.select.c_str(), v.get(), table.info(), 0x1), c.parsed);
        if (c.parsed == 0) {
            tclHostData h{};
            h.hostName = host;
            h.hostType = h.fromHostType = type;
            h.hostModel = h.fromHostModel = model;
            h.loadIndex = load;
            h.resBitMaps = bools;
            h.numResPairs = 1;
            h.resPairs = &pair;
            h.strictValues = 1;
            EXPECT_EQ(evalResReq(v->selectStr, &h, 0), c.verdict) << v->selectStr;
        }
        EXPECT_NE(access(marker.c_str(), F_OK), 0);
    }
    // An untranslated text fares no better: the command does not exist.
    tclHostData h{};
    h.hostName = host;
    h.hostType = h.fromHostType = type;
    h.hostModel = model;
    h.loadIndex = load;
    std::string raw = "expr [exec touch " + marker + "]";
    EXPECT_EQ(evalResReq(raw.c_str(), &h, 0), -1);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

// A text built to run without end fails at the bound, and the next
// evaluation runs as before: the bound is set afresh for each.
TEST(TclSafety, EvaluationIsBoundedAndTheBoundResets) {
    Names names({"os"});
    Fini fini;
    ASSERT_EQ(initTcl(&names.info), 0);
    char host[] = "h", type[] = "LINUX86", model[] = "PC200";
    float load[11] = {};
    tclHostData h{};
    h.hostName = host;
    h.hostType = h.fromHostType = type;
    h.hostModel = model;
    h.loadIndex = load;
    std::string endless = "expr 1";
    for (int i = 0; i < 200000; i++)
        endless += "+[hname \"eq\" \"h\"]";
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        EXPECT_EQ(dok::evalResReqUncached(endless.c_str(), &h, 0), -1);
        EXPECT_EQ(dok::evalResReqUncached("expr [hname \"eq\" \"h\"]", &h, 0), 1);
        EXPECT_EQ(evalResReq("expr [hname \"eq\" \"h\"]", &h, 0), 1);
    }
}

TEST(TclSafety, NoInterpreterNoVerdict) {
    dok::finiTcl();
    tclHostData h{};
    EXPECT_EQ(evalResReq("expr 1", &h, 0), -1);
    EXPECT_EQ(initTcl(nullptr), -1);
    EXPECT_EQ(evalResReq("expr 1", &h, 0), -1);
}

}  // namespace
