// The strict evaluator's entry points: the host rules of evalResReq_new
// (dedicated resources, unavailable hosts, the requester's type), the kept
// select, error texts and log lines, compaction, slots, host identifiers and
// the life cycle.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/log.h"
#include "resreq/strict/evaluator.h"
#include "resreq/tests/strict_host_util.h"
#include "tests/support/log_capture.h"

using namespace stricttest;
using dok::test::LogCapture;

namespace {

// Level n owns bit n, so the mask for levels 0 to n is (1 << (n + 1)) - 1; for n = 6 that is 0x7f.
// kUpToInfo therefore shuts out the debug levels that kAllLevels lets through.
constexpr int kAllLevels = (1 << (LOG_DEBUG3 + 1)) - 1;
constexpr int kUpToInfo = (1 << (LOG_INFO + 1)) - 1;
// This is 2 to the power 31, which a float holds exactly. A load with this value counts as
// missing, and a select that reads it ends in -1 with "Failed to get the value of an QAL
// resource".
constexpr float kMissing = 2147483648.0f;

// Each test gets its own fixture and so its own init and fini of the one strict evaluator. The
// counters and tables that the tests look at belong to that shared evaluator, so instances made in
// a test are destroyed before its body ends.
class StrictEvaluatorTest : public testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so no test runs against an evaluator
    // that did not initialise. TearDown still runs.
    void SetUp() override { ASSERT_EQ(initNewParser(&kx_.info), 0); }
    void TearDown() override { finiNewParser(); }

    // The pointer is null once finiNewParser has run, as LifeCycle checks. nodeCount() follows it
    // without a test and may be called only while the parser is initialised.
    static parser* compiler() { return dok::strictEvaluator().globalParser; }
    static int nodeCount() {
        // The nodes hang in linked chains, one per table entry, so the count is the sum of the
        // chain lengths. Tests compare it before and after a call to see whether something was
        // compiled or freed.
        int n = 0;
        for (parserNode* head : compiler()->chains)
            for (parserNode* node = head; node != nullptr; node = node->next)
                n++;
        return n;
    }

    // It is built before SetUp and outlives TearDown, so its info stays valid for the whole life
    // of the parser, including the repeated inits in LifeCycle.
    KxInfo kx_{builtinIndices(), testResources()};
};

TEST_F(StrictEvaluatorTest, DedicatedResourcesRestrictTheHost) {
    // bigmem (0) and fs (1) are dedicated; "ut" is missing, so a select that
    // reads it fails when it is evaluated.
    int dedicated[4] = {0x3, 0, 0, 0};
    // A host with dedicated resources takes a select only if it names each of them: "bigmem && fs"
    // passes, while an empty select is turned away. The "ut > 1 && bigmem" rows show the order. It
    // lacks fs, so the answer is 0 before ut is read; with the rule ignored, or with no bitmap,
    // evaluation is reached and gives -1.
    struct Case {
        const char* select;
        bool dedicates;
        int ignore;
        bool bitmap;
        int result;
    } cases[] = {
        {"", false, 0, true, 1},
        {nullptr, false, 0, true, 1},
        {"", true, 0, true, 0},
        {"", true, 1, true, 1},
        {"ut > 1 && bigmem", true, 0, true, 0},
        {"ut > 1 && bigmem", true, 1, true, -1},
        {"ut > 1 && bigmem", true, 0, false, -1},
        {"bigmem && fs", true, 0, true, 1},
        {"bigmem && fs && licA >= 0", true, 0, true, 1},
        {"bigmem", false, 0, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.select != nullptr ? c.select : "(null)") + (c.dedicates ? " dedicated" : "") +
                     (c.ignore ? " ignored" : "") + (c.bitmap ? "" : " no bitmap"));
        TestHost host;
        host.give(0);
        host.give(1);
        host.hasBitmap = c.bitmap;
        host.load[3] = kMissing;
        tclHostData* h = host.get();
        // The host data points at the local array and a null pointer stands for no dedicated
        // resources, so the array has to live as long as the loop.
        h->DResBitMaps = c.dedicates ? dedicated : nullptr;
        h->ignDedicatedResource = c.ignore;
        EXPECT_EQ(evalResReq_new(c.select, h, 0), c.result);
    }
}

TEST_F(StrictEvaluatorTest, UnavailableHostsFailLoadSelectsUnlessRemote) {
    // On an unavailable host the rows reading r1m or maxmem give 0, although r1m < 5 would hold by
    // value. Rows on type, model, status or a boolean resource are still judged normally. The "@"
    // in the last name makes the host remote, and the same r1m select then passes.
    struct Case {
        const char* name;
        const char* select;
        int result;
    } cases[] = {
        {"hostA", "r1m < 5", 0},
        {"hostA", "maxmem > 0", 0},
        {"hostA", "type == \"linux\" && model == \"x86\"", 1},
        {"hostA", "bigmem", 1},
        {"hostA", "status == \"unavail\"", 1},
        {"hostA@east", "r1m < 5", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.select);
        TestHost host;
        host.name = c.name;
        host.give(0);
        // This is the status word for an unavailable host; the row that compares status with
        // "unavail" confirms it.
        host.status[0] = 0x10000;
        EXPECT_EQ(evalResReq_new(c.select, host.get(), 0), c.result);
    }
}

TEST_F(StrictEvaluatorTest, RequesterTypeRestrictsSelectsOfNumbersOnly) {
    // The requester is "hpux" and the host is "linux". With 0x40 set, "r1m < 5" says nothing about
    // the host's type or model, so the requester's type is imposed and the result is 0. Naming
    // model or type in a comparison with a string sets attrUsed to 1 and lifts that restriction.
    // "type == local" compares with the requester's type itself, fails here, and leaves attrUsed
    // at 0.
    struct Case {
        const char* select;
        char restrictType;
        int result;
        int attrUsed;
    } cases[] = {
        {"r1m < 5", 0x40, 0, 0},
        {"r1m < 5", 0, 1, 0},
        {"model == \"x86\"", 0x40, 1, 1},
        {"type == \"linux\"", 0x40, 1, 1},
        {"type == local", 0x40, 0, 0},
        {"r1m > 5", 0x40, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.select);
        TestHost host;
        host.fromType = "hpux";
        tclHostData* h = host.get();
        // No row expects 7, so a match with 0 proves that the evaluation wrote the field and did
        // not merely leave it alone.
        h->attrUsed = 7;
        EXPECT_EQ(evalResReq_new(c.select, h, c.restrictType), c.result);
        EXPECT_EQ(h->attrUsed, c.attrUsed);
    }
}

// The default selections are judged without the interpreter; the verdicts
// and the attribute use must be the interpreter's own, which a compiled
// instance (never taken by that short cut) gives.
TEST_F(StrictEvaluatorTest, TheDefaultSelectionsJudgeAsTheInterpreterDoes) {
    struct Host {
        const char* what;
        const char* type;
        const char* fromType;
        int status;
        const char* name;
    } hosts[] = {
        {"same type", "linux", "linux", 0, "hostA"},
        {"other type", "linux", "hpux", 0, "hostA"},
        {"requester of any type", "linux", "any", 0, "hostA"},
        {"unavailable", "linux", "linux", 0x10000, "hostA"},
        {"remote, other type", "linux", "hpux", 0x10000, "hostA@c2"},
    };
    char message[512];
    // Two selects, five hosts and two restriction values make 20 comparisons. One instance per
    // select serves its ten, so it is destroyed only after both inner loops.
    for (const char* select : {"type == any", "type == local"}) {
        evalInstance* instance = nullptr;
        ASSERT_EQ(createEvalInstance(select, &instance, message, sizeof message), 0) << message;
        for (const Host& c : hosts) {
            for (char restrictType : {(char)0, (char)0x40}) {
                SCOPED_TRACE(std::string(select) + ", " + c.what + (restrictType ? ", restricted" : ""));
                TestHost host;
                host.type = c.type;
                host.fromType = c.fromType;
                host.status[0] = c.status;
                host.name = c.name;
                tclHostData* h = host.get();
                h->attrUsed = 7;
                const int expected = evalResReq_new2(instance, h, restrictType);
                const int expectedAttr = h->attrUsed;
                // Set back to 7 so that the flag left by the compiled instance cannot pass for the
                // result of the second call.
                h->attrUsed = 7;
                EXPECT_EQ(evalResReq_new(select, h, restrictType), expected);
                EXPECT_EQ(h->attrUsed, expectedAttr);
            }
        }
        destroyEvalInstance(instance);
    }
}

TEST_F(StrictEvaluatorTest, CompileErrorsLeaveTheirTextAndLogNothing) {
    struct Case {
        const char* select;
        const char* message;
    } cases[] = {
        {"(mem > 1", "Error in select section: Expected \")\" but found end of section"},
        {"foo > 1", "Error in select section: Unknown resource name (foo)"},
        {"mem > 01", "Error in select section: Badly formed number (01) starts with a zero"},
        {"mem > 1 @ 2", "Error in select section: Unknown token (@)"},
        {"mem + type > 1", "Error in select section: Operator \"+\" cannot be used with type <numeric>,<string> "
                           "to get type <numeric>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.select);
        TestHost host;
        LogCapture log(0x7fffffff);
        // Reported for every host that asks, not only the first.
        for (int i = 0; i < 2; i++) {
            // The message buffer is shared and keeps its last text. Clearing it makes the second
            // round fail if the kept error were returned as -1 without its text.
            getParserErrMsg()[0] = '\0';
            EXPECT_EQ(evalResReq_new(c.select, host.get(), 0), -1);
            EXPECT_STREQ(getParserErrMsg(), c.message);
        }
        std::string lines = log.text();
        // The capture may hold its own opening line, so that line is accepted as well as an empty
        // text.
        EXPECT_TRUE(lines.empty() || lines == "log capture starts\n") << lines;
    }
}

TEST_F(StrictEvaluatorTest, EvaluationFailuresAreLoggedByKind) {
    TestHost host;
    host.load[3] = kMissing;  // ut
    // With mem at 1 the later "mem / 0" is 1 / 0, which is reported as an overflow. A mem of 0
    // would make it 0 / 0, a NaN, and that has a message of its own.
    host.load[10] = 1.0f;     // mem
    LogCapture log(0);
    const char missing[] = "execResReqOnce:Error in select section: Failed to get the value of an QAL resource";
    const char overflow[] = "execResReqOnce:Error in select section: Floating point overflow";
    // The capture gathers lines over the whole test, so the narrow mask must come first: once the
    // missing-value line had been let through, the check for its absence could no longer pass.
    kx_setlogmask(kUpToInfo);
    EXPECT_EQ(evalResReq_new("ut > 1", host.get(), 0), -1);
    EXPECT_STREQ(getParserErrMsg(), "Error in select section: Failed to get the value of an QAL resource");
    EXPECT_EQ(evalResReq_new("mem / 0 > 1", host.get(), 0), -1);
    EXPECT_STREQ(getParserErrMsg(), "Error in select section: Floating point overflow");
    EXPECT_FALSE(log.contains(missing));  // a missing value is a debug matter
    EXPECT_TRUE(log.contains(overflow));
    kx_setlogmask(kAllLevels);
    // The same failing select is run again with the debug levels open. Its log line now appears,
    // which shows that the mask held it back before and not a lack of reporting.
    EXPECT_EQ(evalResReq_new("ut > 1", host.get(), 0), -1);
    EXPECT_TRUE(log.contains(missing));
}

// A plain TEST without the fixture, since errInfo2str turns an error record into text without an
// initialised parser.
TEST(StrictErrorTexts, EveryKindAndCode) {
    // The kind picks the family of messages and the code the message within it; for kind 1 the
    // code is an errno. In the type errors 1, 2 and 3 stand for numeric, boolean and string. For
    // code 9 the params are operator, result type, left and right operand: {3, 1, 1, 3} reads "+",
    // numeric from numeric and string, and a right operand of 0, as in {7, 1, 3, 0}, prints a
    // single type. Some codes give an empty string, which is still not null.
    struct Case {
        unsigned kind, code;
        std::vector<int> param;
        const char* text;  // the recorded name
        const char* expected;
    } cases[] = {
        {0, 0, {}, nullptr, "Unknown QAL internal error"},
        {6, 2, {}, nullptr, "Unknown QAL internal error"},
        {1, ENOMEM, {}, nullptr, "Error from syslib: Cannot allocate memory"},
        {2, 2, {}, nullptr, "Error in select section: Unknown token (tok)"},
        {2, 3, {}, nullptr, "Error in select section: Badly formed number (tok) starts with a zero"},
        {2, 4, {}, nullptr, "Error in select section: Missing quote character in (tok)"},
        {2, 5, {}, nullptr, "Error in select section: Quote character is unmatched in (tok)"},
        {2, 6, {}, nullptr, "Error in select section: Incorrect characters in string (tok)"},
        {3, 1, {}, "foo", "Error in select section: Unknown resource name (foo)"},
        {3, 2, {}, nullptr, "Error in select section: Badly formed token (tok)"},
        {3, 8, {1, 20}, nullptr, "Error in select section: Expected \")\" but found end of section"},
        {3, 14, {1, 2}, "defined", ""},
        {4, 7, {3, 2}, nullptr, "Error in select section: Cannot cast from type <string> to type <boolean>"},
        {4, 9, {3, 1, 1, 3}, nullptr,
         "Error in select section: Operator \"+\" cannot be used with type <numeric>,<string> to get type <numeric>"},
        {4, 9, {7, 1, 3, 0}, nullptr,
         "Error in select section: Operator \"-\" cannot be used with type <string> to get type <numeric>"},
        {4, 10, {}, nullptr, ""},
        {4, 12, {}, nullptr, ""},
        {4, 13, {}, nullptr, ""},
        {4, 15, {}, nullptr, "QAL internal register error"},
        {5, 16, {}, nullptr, "Error in select section: Floating point overflow"},
        {5, 17, {}, nullptr, "Error in select section: Floating point exception, NAN obtained"},
        {5, 18, {}, nullptr, "Error in select section: Failed to get the value of an QAL resource"},
        {5, 19, {}, "mem", "Error in select section: resource name \"mem\" cannot be used in defined()"},
        {5, 3, {}, nullptr, "Error in select section: Unknown runtime error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.code));
        // Zeroed for each row, so params that a row does not list are 0 and nothing carries over
        // from the row before.
        errInfo err{};
        err.kind = c.kind;
        err.code = c.code;
        err.text = const_cast<char*>(c.text);
        for (size_t i = 0; i < c.param.size(); i++)
            err.param[i] = c.param[i];
        char* text = errInfo2str(&err, "tok");
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.expected);
        // The text is allocated for the caller, who frees it. This holds for the empty texts too.
        free(text);
    }
    EXPECT_EQ(errInfo2str(nullptr, "tok"), nullptr);
    // The token is cut to fit the 512-byte text.
    errInfo err{};
    err.kind = 2;
    err.code = 2;
    std::string longToken(3000, 'x');
    char* text = errInfo2str(&err, longToken.c_str());
    ASSERT_NE(text, nullptr);
    // 511 characters and the terminating zero fill the 512 bytes exactly.
    EXPECT_EQ(strlen(text), 511u);
    free(text);
}

TEST_F(StrictEvaluatorTest, OneSelectIsCompiledOncePerRequestWithTheSameVerdicts) {
    // The hosts of a request: the verdict, the attribute flag and the error
    // text of the kept select are those of compiling for every host.
    std::vector<TestHost> hosts(6);
    // Hosts 1 to 5 each leave the default in one way: a load over the limit, another type,
    // unavailable, a missing ut, and remote while unavailable. Host 0 stays plain. Together they
    // bring out verdicts of 1, 0 and -1 from one kept program.
    hosts[1].load[1] = 9.0f;
    hosts[2].type = "hpux";
    hosts[3].status[0] = 0x10000;
    hosts[4].load[3] = kMissing;
    hosts[5].name = "hostA@east";
    hosts[5].status[0] = 0x10000;
    const char* const selects[] = {"r1m < 5", "r1m < 5 && ut < 1", "model == \"x86\" || r1m > 5", "bigmem || ut > 0"};
    for (const char* select : selects) {
        SCOPED_TRACE(select);
        for (size_t i = 0; i < hosts.size(); i++) {
            tclHostData* h = hosts[i].get();
            evalInstance* fresh = nullptr;
            char freshMessage[2048] = "";
            // The limit passed is one less than the buffer, which starts zeroed, so the last byte
            // stays a terminator.
            ASSERT_EQ(createEvalInstance(select, &fresh, freshMessage, 2047), 0);
            int expected = evalResReq_new2(fresh, h, 0x40);
            int expectedAttr = h->attrUsed;
            // Copied into a string at once, because the evaluation that follows may write its own
            // text into the same buffer.
            std::string expectedMessage = expected == -1 ? getParserErrMsg() : "";
            destroyEvalInstance(fresh);

            EXPECT_EQ(evalResReq_new(select, h, 0x40), expected) << i;
            EXPECT_EQ(h->attrUsed, expectedAttr) << i;
            if (expected == -1) {
                // The std::string on the right makes this a comparison of contents, not of
                // pointers.
                EXPECT_EQ(getParserErrMsg(), expectedMessage) << i;
            }
        }
    }
    // The same text again compiles nothing; another text or the loop's turn
    // releases the kept program.
    TestHost host;
    evalResReq_new("swp > 0 || mem >= 0", host.get(), 0);
    // Taken after the first call has compiled the select, so the hundred repeats that follow must
    // add no node.
    int nodes = nodeCount();
    int killed = compiler()->killedProgs;
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(evalResReq_new("swp > 0 || mem >= 0", host.get(), 0), 1);
    EXPECT_EQ(nodeCount(), nodes);
    EXPECT_EQ(compiler()->liveProgs, 1);
    EXPECT_EQ(evalResReq_new("swp > 0", host.get(), 0), 0);
    // A new text kills the kept program and takes its place: one more killed, still one live. The
    // live count of 1 also depends on the fresh instances above having been destroyed.
    EXPECT_EQ(compiler()->killedProgs, killed + 1);
    EXPECT_EQ(compiler()->liveProgs, 1);
    // This is the loop's turn. It drops the kept program as well, so no live program remains.
    newParserGC();
    EXPECT_EQ(compiler()->liveProgs, 0);
}

TEST_F(StrictEvaluatorTest, CompactionWaitsForItsLimit) {
    TestHost host;
    for (const char* select : {"mem > 1", "swp > 1 && mem < 2", "bigmem || r1m > 3"})
        evalResReq_new(select, host.get(), 0);
    int nodes = nodeCount();
    int boolRegs = compiler()->nextBoolReg;
    // The check below means something only while the registers are under the limit; past it the
    // turn would compact and the node count would change.
    ASSERT_LT(boolRegs, 8128);
    newParserGC();
    EXPECT_EQ(nodeCount(), nodes);
    EXPECT_EQ(compiler()->nextBoolReg, boolRegs);

    // Past 8127 boolean registers the next turn frees what no program uses.
    for (int i = 0; compiler()->nextBoolReg <= 8127; i++)
        ASSERT_EQ(evalResReq_new(("mem > " + std::to_string(i) + " && swp < 1").c_str(), host.get(), 0), 0);
    // The turn first lets go of the last kept select. With no program left to use them, all nodes
    // go and register numbering starts again at 1.
    newParserGC();
    EXPECT_EQ(nodeCount(), 0);
    EXPECT_EQ(compiler()->nextBoolReg, 1);

    // From level 1 the count of killed programs decides.
    setOptLevel(compiler(), 1);
    // Each text differs, so each call compiles and kills the one before it. That makes 508 killed
    // by replacement, and the turn that follows kills the last one, the 509th.
    for (int i = 0; i < 509; i++)
        evalResReq_new(("mem > " + std::to_string(i)).c_str(), host.get(), 0);
    newParserGC();  // 509 killed: kept
    EXPECT_GT(nodeCount(), 0);
    // One more program, killed by the next turn, brings the count to 510. That passes the limit,
    // so the nodes are freed and the count returns to 0.
    evalResReq_new("mem > 1000", host.get(), 0);
    newParserGC();
    EXPECT_EQ(nodeCount(), 0);
    EXPECT_EQ(compiler()->killedProgs, 0);
}

TEST_F(StrictEvaluatorTest, SlotsKeepRegistersForOneSession) {
    evalInstance* instance = nullptr;
    char message[2048];
    ASSERT_EQ(createEvalInstance("r1m < 1", &instance, message, 2047), 0);
    TestHost host;
    tclHostData* h = host.get();
    // A slot other than 0 keeps the registers it has computed, so a second evaluation in the same
    // session reuses the r1m already read.
    h->slot = 3;
    EXPECT_EQ(evalResReq_new2(instance, h, 0), 1);
    host.load[1] = 9.0f;  // r1m: the session's value stands
    EXPECT_EQ(evalResReq_new2(instance, h, 0), 1);
    // Ending the session makes the kept registers stale. The next evaluation reads r1m as 9, and
    // "r1m < 1" turns from 1 to 0.
    EXPECT_EQ(newParserFinishSchedSession(), 0);
    EXPECT_EQ(evalResReq_new2(instance, h, 0), 0);
    // Slot 0 is only used by evalResReq_new3, whose failures hand back their
    // text except on slot 0.
    char* text = reinterpret_cast<char*>(1);
    host.load[3] = kMissing;
    evalInstance* failing = nullptr;
    ASSERT_EQ(createEvalInstance("ut > 1", &failing, message, 2047), 0);
    EXPECT_EQ(evalResReq_new3(failing, h, 0, &text, 0), -1);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "Error in select section: Failed to get the value of an QAL resource");
    // On failure the text belongs to the caller, so it is freed before the pointer is used again.
    free(text);
    h->slot = 0;
    EXPECT_EQ(evalResReq_new3(failing, h, 0, &text, 0), -1);
    // The pointer still held the freed text before this call, so null shows that the call resets
    // it even when it has no text to hand back.
    EXPECT_EQ(text, nullptr);
    destroyEvalInstance(failing);
    destroyEvalInstance(instance);
}

TEST_F(StrictEvaluatorTest, SlotsOutsideTheTableAreRefused) {
    evalInstance* instance = nullptr;
    char message[2048];
    ASSERT_EQ(createEvalInstance("mem >= 0", &instance, message, 2047), 0);
    TestHost host;
    tclHostData* h = host.get();
    // Valid slots run from 0 to 50239. The values are one below the table, one past its end and
    // one far beyond it.
    for (int slot : {-1, 50240, 1 << 30}) {
        SCOPED_TRACE(slot);
        h->slot = slot;
        LogCapture log(0);
        char* text = nullptr;
        EXPECT_EQ(evalResReq_new3(instance, h, 0, &text, 0), -1);
        EXPECT_EQ(text, nullptr);
        // The lower entry point makes its own check, so running a program directly does not get
        // round the limit. Its log line carries its own function name.
        EXPECT_EQ(execResReqEx(instance->prog, h, 0), -1);
        EXPECT_TRUE(log.contains("evalResReq_new3: slot " + std::to_string(slot) + " of host hostA is outside"));
        EXPECT_TRUE(log.contains("execResReqEx: slot " + std::to_string(slot)));
    }
    h->slot = 50240;
    // This entry point has no text argument and reports the refused slot through the parser's
    // message buffer.
    EXPECT_EQ(evalResReq_new("mem >= 0", h, 0), -1);
    EXPECT_STREQ(getParserErrMsg(), "Error in select section: slot 50240 is outside the interpreter table");
    // The last valid slot, to pin the limit from the inside.
    h->slot = 50239;
    EXPECT_EQ(evalResReq_new2(instance, h, 0), 1);
    destroyEvalInstance(instance);
}

TEST_F(StrictEvaluatorTest, ResourceBitmapOfAnInstance) {
    // Bit n stands for resource n: bigmem is 0 and licA 2, which gives 0x1 | 0x4 = 0x5, while gpus
    // at 6 and fs at 1 give 0x40 | 0x2 = 0x42. Being named is enough, whether under "&&", "||" or
    // defined(). Load indices and host attributes such as r1m or arch set no bit.
    struct Case {
        const char* select;
        int bits;
    } cases[] = {
        {"bigmem && licA > 1", 0x5},
        {"gpus > 0 || fs", 0x42},
        {"arch == \"x86_64\" && r1m < 1 && ncpus > 1 && server", 0x0},
        {"defined(licA)", 0x4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.select);
        evalInstance* instance = nullptr;
        char message[2048] = "";
        ASSERT_EQ(createEvalInstance(c.select, &instance, message, 2047), 0) << message;
        EXPECT_EQ(instance->resBitMaps[0], c.bits);
        destroyEvalInstance(instance);
    }
}

TEST_F(StrictEvaluatorTest, HostIdentifiers) {
    // Identifiers start at 1, and 0 means that none has been given out. A known name gets its old
    // number back and a null name gets -1 without using one up, so the maximum ends at 2.
    EXPECT_EQ(getMaxHostId(), 0);
    EXPECT_EQ(allocUniqId("hostA"), 1);
    EXPECT_EQ(allocUniqId("hostB"), 2);
    EXPECT_EQ(allocUniqId("hostA"), 1);
    EXPECT_EQ(allocUniqId(nullptr), -1);
    EXPECT_EQ(getMaxHostId(), 2);
}

TEST_F(StrictEvaluatorTest, LifeCycle) {
    TestHost host;
    tclHostData* h = host.get();
    // Evaluating in slot 7, keeping a select and allocating a host identifier give the later
    // finiNewParser something of each sort to release.
    h->slot = 7;
    EXPECT_EQ(evalResReq_new("mem >= 0", h, 0), 1);
    // evalResReq_new takes a slot of -1 and evaluates normally, unlike evalResReq_new3 and
    // execResReqEx, which refuse it.
    h->slot = -1;
    EXPECT_EQ(evalResReq_new("mem >= 0 && r1m < 9", h, 0), 1);
    allocUniqId("hostA");
    // A second configuration rebuilds the symbols and keeps the compiler.
    parser* p = compiler();
    ASSERT_EQ(initNewParser(&kx_.info), 0);
    EXPECT_EQ(compiler(), p);
    // The select is the one evaluated before the second init, so it must still give the right
    // verdict after the symbols have been rebuilt.
    EXPECT_EQ(evalResReq_new("mem >= 0 && r1m < 9", h, 0), 1);
    EXPECT_EQ(initNewParser(nullptr), -1);

    // Everything goes (the sanitizers' leak check holds us to it); what
    // follows finds no compiler.
    EXPECT_EQ(finiNewParser(), 0);
    EXPECT_EQ(compiler(), nullptr);
    EXPECT_EQ(dok::strictEvaluator().slots, nullptr);
    LogCapture log(0);
    // Without a compiler the call fails before any evaluation, yet the message buffer can still be
    // read.
    EXPECT_EQ(evalResReq_new("mem >= 0", h, 0), -1);
    EXPECT_STREQ(getParserErrMsg(), "QAL new parser has not been initialized correctly.");
    EXPECT_EQ(parseQALSelect("mem >= 0"), nullptr);
    EXPECT_TRUE(log.contains("QAL new parser has not been initialized correctly. "));
    // Neither of these calls may rely on a compiler or a slot table, as both are gone here. Ending
    // a session still reports 0.
    newParserGC();
    EXPECT_EQ(newParserFinishSchedSession(), 0);
    // A new init after a full shutdown has to work. It also lets the null select below reach its
    // own check instead of the uninitialised one, and leaves TearDown a parser to finish.
    ASSERT_EQ(initNewParser(&kx_.info), 0);
    EXPECT_EQ(parseQALSelect(nullptr), nullptr);
    EXPECT_TRUE(log.contains("parseQALSelect() do not accept NULL pointer as select string"));
}

}  // namespace
