// Selections written to hold the evaluators: each is refused at parsing or
// judged at once, by the Tcl evaluator and by the strict one; and an
// evaluation told to stop gives up at its next value.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/seams.h"
#include "resreq/eval_stop.h"
#include "resreq/parse_res_req.h"
#include "resreq/strict/evaluator.h"
#include "resreq/tcl_eval.h"
#include "resreq/tests/resreq_fixture.h"
#include "tests/support/fresh_process.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/wait.h"

using namespace dok::test;

namespace {

// A host with every value the selections read.
struct Host {
    std::vector<float> load = std::vector<float>(11, 1.0f);
    int status[2] = {0, 0};
    int bools[2] = {0, 0};
    char name[8] = "hostA";
    char type[8] = "LINUX86";
    char model[8] = "PC200";
    std::string osName = "os", osValue = "linux";
    resPair os{osName.data(), osValue.data()};
    tclHostData d{};

    Host() {
        d.hostName = name;
        d.hostType = d.fromHostType = type;
        d.hostModel = d.fromHostModel = model;
        d.loadIndex = load.data();
        d.status = status;
        d.resBitMaps = bools;
        d.resPairs = &os;
        d.numResPairs = 1;
        d.maxCpus = 4;
        d.maxMem = 1000;
        d.cpuFactor = 1.0f;
        d.maxSlots = 10;
    }
};

std::string repeated(const std::string& piece, const std::string& joiner, size_t length) {
    std::string out = piece;
    while (out.size() + joiner.size() + piece.size() < length)
        out += joiner + piece;
    return out;
}

// How long one case may take before it counts as hung: far beyond what any
// of them takes, loaded machine and sanitizers included.
constexpr unsigned kHangSeconds = (unsigned)dok::test::kEventDeadline.count();

// Every case in one forked child, each case under an alarm that only a hang
// runs into (it ends the child, and the last case named on standard error
// is the one that hung).
TEST(HostileSelect, EachIsRefusedOrJudgedAtOnceByBothEvaluators) {
    // The verdict of a selection both accept: 1 the host matches, 0 it does
    // not, -1 the evaluation failed (the strict evaluator fails on a value
    // that is not finite, a product past the range of a double or a division
    // by zero, where Tcl's arithmetic carries on).
    struct Case {
        const char* what;
        std::string select;
        bool refused;  // by both syntaxes
        int classic = 0;
        int strict = 0;
    } cases[] = {
        {"a shift of a literal", "(1<<(30000000+ncpus*0))/3>1", true},
        {"a shift with blanks between", "mem < < 30000000 > 1", true},
        {"a shift of a value", "mem<<ncpus>1", true},
        {"a right shift", "mem>>1<1", true},
        {"a shift behind a comparison", "mem<<=1", true},
        {"a power", "3**30000000>1", true},
        {"a power with blanks between", "mem * * 3>1", true},
        {"an integer beyond 64 bits", "mem>" + std::string(400, '9'), true},
        {"the first integer beyond 64 bits", "mem>9223372036854775808", true},
        {"digits joined across blanks", "mem>99999 99999 99999 99999", true},
        {"an exponent written as a name", "mem>1e999999", true},
        {"the largest 64-bit integer", "mem<9223372036854775807", false, 1, 1},
        {"a long fraction", "mem>0." + std::string(400, '9'), false, 0, 0},
        {"a long number with a point", "mem>" + std::string(300, '9') + ".5", false, 0, 0},
        {"products of the largest integers", repeated("9223372036854775807", "*", 480) + ">mem", false, 1, -1},
        {"sums past 64 bits", repeated("9223372036854775807", "+", 480) + ">mem", false, 1, 1},
        {"deep nesting", std::string(200, '(') + "mem" + std::string(200, ')') + ">1", false, 0, 0},
        {"a long string value", "os=='" + std::string(400, 'x') + "'", false, 0, 0},
        {"repeated values", repeated("mem", "+", 480) + ">1", false, 1, 1},
        {"repeated string tests", repeated("os=='linux'", "&&", 480), false, 1, 1},
        {"repeated defined() tests", repeated("defined(bigmem)", "||", 480), false, 1, 1},
        {"a division by zero", "mem/0>1", false, 1, -1},
    };
    ResTable table;
    EvaluatorNames names(table);
    inForkedChild([&] {
        signal(SIGALRM, SIG_DFL);
        ASSERT_EQ(initTcl(names.info()), 0);
        ASSERT_EQ(initNewParser(names.info()), 0);
        Host host;
        for (const Case& c : cases) {
            for (int flags : {0x1, 0x2001}) {
                const bool strict = flags & 0x2000;
                SCOPED_TRACE(std::string(c.what) + (strict ? ", strict" : ", classic"));
                fprintf(stderr, "case: %s, %s\n", c.what, strict ? "strict" : "classic");
                alarm(kHangSeconds);
                ScopedResVal v;
                std::string req = "select[" + c.select + "]";
                int rc = parseResReq(req.c_str(), v.get(), table.info(), flags);
                if (c.refused) {
                    EXPECT_LT(rc, 0) << v->selectStr;
                } else {
                    ASSERT_EQ(rc, 0);
                    int verdict = strict ? evalResReq_new(v->selectStr, &host.d, 0)
                                         : evalResReq(v->selectStr, &host.d, 0);
                    EXPECT_EQ(verdict, strict ? c.strict : c.classic);
                }
                alarm(0);
            }
        }
        finiNewParser();
        dok::finiTcl();
    });
}

// A value of the selection set stopWanted and took longer than the interval
// between two questions to the hook.
bool stopWanted = false;
int valuesRead = 0;
bool askStop() {
    return stopWanted;
}
void slowThirdValue() {
    if (++valuesRead == 3) {
        stopWanted = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(dok::kStopCheckMs + 5));
    }
}

TEST(HostileSelect, AnEvaluationToldToStopGivesUpAtItsNextValueAndTheRestFailUntilReset) {
    ResTable table;
    EvaluatorNames names(table);
    ASSERT_EQ(initTcl(names.info()), 0);
    ScopedHook<bool (*)(void)> stop(resreqStopHook, askStop);
    ScopedHook<void (*)(void)> slow(resreqTclValueHook, slowThirdValue);
    stopWanted = false;
    valuesRead = 0;
    Host host;
    const std::string select = "expr " + repeated("mem()", "+", 400) + ">1";
    EXPECT_EQ(evalResReq(select.c_str(), &host.d, 0), -1);
    EXPECT_EQ(valuesRead, 3) << "no value read after the stop";
    EXPECT_EQ(evalResReq("expr 1", &host.d, 0), -1) << "the stop holds";
    stopWanted = false;
    dok::resetEvaluationStop();
    valuesRead = 10;
    EXPECT_EQ(evalResReq(select.c_str(), &host.d, 0), 1);
    dok::finiTcl();
}

}  // namespace
