// The affinity section: accepted layouts and their records, every numbered
// refusal with its composed message, the word rules, the cut of long texts,
// the driver's affinity step, copy, dump and the memory failures.
#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "resreq/affinity.h"
#include "resreq/parse_res_req.h"
#include "resreq/resreq_internal.h"
#include "resreq/sections.h"
#include "resreq/syntax_msg.h"
#include "resreq/tests/resreq_fixture.h"
#include "tests/support/log_capture.h"

using namespace dok::test;

namespace {

// Option bit that makes parseResReq handle the affinity section. The driver tests combine it with
// other section bits (kAffinity | 1, kAffinity | 0x3); without it the section is passed over and
// the record's affinity stays null.
constexpr int kAffinity = 0x20000;

// The fields in declaration order, for whole-record comparisons.
struct Fields {
    // The expected rows below fill these by position, so a reordering here silently changes the
    // meaning of every row. In those rows packAmount is -1 unless the distribution is pack, and
    // then it is 1.
    int subtaskPu, amount, same, exclusivePu, exclusiveScope, numSubtask, cpubind, membind, distribution, packPu,
        packAmount;
};

// The initializer list is positional too and must follow the order of Fields. All members are int,
// so two swapped entries would still compile.
Fields fieldsOf(const affinityResReq& r) {
    return {r.subtaskPu, r.amount,  r.same,         r.exclusivePu, r.exclusiveScope, r.numSubtask,
            r.cpubind,   r.membind, r.distribution, r.packPu,      r.packAmount};
}

// Each field gets its own non-fatal check, so a wrong record reports all its differing fields by
// name in one run.
void expectRecord(const affinityResReq& got, const Fields& want) {
    Fields g = fieldsOf(got);
    EXPECT_EQ(g.subtaskPu, want.subtaskPu);
    EXPECT_EQ(g.amount, want.amount);
    EXPECT_EQ(g.same, want.same);
    EXPECT_EQ(g.exclusivePu, want.exclusivePu);
    EXPECT_EQ(g.exclusiveScope, want.exclusiveScope);
    EXPECT_EQ(g.numSubtask, want.numSubtask);
    EXPECT_EQ(g.cpubind, want.cpubind);
    EXPECT_EQ(g.membind, want.membind);
    EXPECT_EQ(g.distribution, want.distribution);
    EXPECT_EQ(g.packPu, want.packPu);
    EXPECT_EQ(g.packAmount, want.packAmount);
}

// Composes the full message from the unread rest of the text and the expectation. An empty rest
// selects the "near the end" wording without angle brackets: "core(" ends that way, while
// "core(0)" leaves the rest "0)" and gives "Error near <0)> : ...".
std::string nearText(const std::string& rest, const std::string& expected) {
    if (rest.empty())
        return "Error in affinity section: Error near the end : " + expected;
    return "Error in affinity section: Error near <" + rest + "> : " + expected;
}

// Shared by the refusals -100, -106, -108, -112 and -116, which differ in where the unit word
// stood. With the wording identical, the numeric code is what tells these positions apart.
const std::string kUnit = "Expecting \"numa\", \"mcm\", \"socket\", \"core\", \"thread\", or \"cpu\"";

// The rows fix the numbering: numa and mcm give 2, socket 3, core 4, thread and cpu 5. The
// exclusive scopes add up as bits, intask 1, injob 2, alljobs 4, so "intask|injob" is 3 and all
// three are 7. An omitted amount or subtask count is 1, and other omitted clauses are 0. The
// limits themselves, 65536 units and 1024 subtasks, are accepted.
TEST(AffinitySection, AcceptedLayoutsGiveTheirRecords) {
    ResTable table;
    struct Case {
        const char* text;
        Fields want;
    } cases[] = {
        {"core", {4, 1, 0, 0, 0, 1, 0, 0, 0, 0, -1}},
        {"mcm(2)*3", {2, 2, 0, 0, 0, 3, 0, 0, 0, 0, -1}},
        {"core(2,same=socket,exclusive=(core,intask|injob))", {4, 2, 3, 4, 3, 1, 0, 0, 0, 0, -1}},
        {"core:cpubind=thread:membind=localonly:distribute=balance", {4, 1, 0, 0, 0, 1, 5, 1, 2, 0, -1}},
        {"core(2,same=socket,exclusive=(core,injob))*4:cpubind=core:membind=localprefer:distribute=pack(socket=1)",
         {4, 2, 3, 4, 2, 4, 4, 2, 3, 3, 1}},
        {"numa(1,exclusive=(socket,alljobs|intask|injob))*1024", {2, 1, 0, 3, 7, 1024, 0, 0, 0, 0, -1}},
        {"cpu(65536)", {5, 65536, 0, 0, 0, 1, 0, 0, 0, 0, -1}},
        {"thread(3,same=mcm)", {5, 3, 2, 0, 0, 1, 0, 0, 0, 0, -1}},
        {"socket:distribute=pack", {3, 1, 0, 0, 0, 1, 0, 0, 3, 0, 1}},
        {"socket:distribute=any", {3, 1, 0, 0, 0, 1, 0, 0, 1, 0, -1}},
        {"core:membind=localprefer", {4, 1, 0, 0, 0, 1, 0, 2, 0, 0, -1}},
        {"core:membind=localonly:distribute=pack(numa=1)", {4, 1, 0, 0, 0, 1, 0, 1, 3, 2, 1}},
        // A ":" after the processor binding that does not lead to a memory
        // binding is handed back to the distribution clause.
        {"core:cpubind=socket:distribute=balance", {4, 1, 0, 0, 0, 1, 3, 0, 2, 0, -1}},
        {"  core ( 2 , same = numa )  *  2 : cpubind = cpu  ", {4, 2, 2, 0, 0, 2, 5, 0, 0, 0, -1}},
    };
    // The ASSERT checks in this loop leave the whole test at the first refused layout;
    // SCOPED_TRACE adds the text of the layout that was being parsed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ScopedResVal v;
        ASSERT_EQ(parseAffinity(c.text, v.get()), 0) << getResreqSynErrMsg();
        // Must stay fatal, because the next line dereferences the record.
        ASSERT_NE(v->affinity, nullptr);
        expectRecord(*v->affinity, c.want);
    }
}

// The quoted rest begins where the refused word begins, including white space in front of it:
// "core( 2 3 )" quotes " 2 3 )". What may follow depends on what was already read. After
// "intask|injob" another scope is still possible, so a missing end is -122 ("'|' or ')'"), but
// after all three scopes just the bracket can follow, which is -105. The "%s%n" row shows that
// text from the requirement appears in the message literally and is not taken as a format.
TEST(AffinitySection, RefusalsCarryTheirCodeAndMessage) {
    ResTable table;
    struct Case {
        const char* text;
        int code;
        std::string rest;  // where the message points
        std::string expected;
    } cases[] = {
        {"core(0)", -126, "0)", "Expecting an unsigned integer between 1 and 65536"},
        {"core(65537)", -126, "65537)", "Expecting an unsigned integer between 1 and 65536"},
        {"core(", -126, "", "Expecting an unsigned integer between 1 and 65536"},
        {"core*1025", -127, "1025", "Expecting an unsigned integer between 1 and 1024"},
        {"core*0", -127, "0", "Expecting an unsigned integer between 1 and 1024"},
        {"core(2,exclusive=(core,intask|injob|alljobs", -105, "", "Expecting ')'"},
        {"core(2,exclusive=(core,intask|injob", -122, "", "Expecting '|' or ')'"},
        {"core(1,exclusive=(core,intask,injob))", -122, ",injob))", "Expecting '|' or ')'"},
        {"core(2,exclusive=(core,injob)", -105, "", "Expecting ')'"},
        {"core:distribute=pack(socket=2)", -103, "2)",
         "Only the integer \"1\" is currently supported in the \"distribute=pack(socket=1)\" clause"},
        {"core:distribute=pack(socket=1", -105, "", "Expecting ')'"},
        {"core:foo", -120, "foo", "Expecting \"cpubind\", \"membind\", or \"distribute\""},
        {"core:", -120, "", "Expecting \"cpubind\", \"membind\", or \"distribute\""},
        {"core:cpubind=core:foo", -119, "foo", "Expecting \"membind\" or \"distribute\""},
        {"core:membind=localonly:foo", -114, "foo", "Expecting \"distribute\""},
        {"core(2,foo)", -118, "foo)", "Expecting \"same\" or \"exclusive\""},
        {"core(2,same=numa,foo)", -107, "foo)", "Expecting \"exclusive\""},
        {"core(2)x", -123, "x", "Expecting '*', ':', or the end of the affinity[] string"},
        {"core(2]", -121, "]", "Expecting ',' or ')'"},
        {"core(2", -121, "", "Expecting ',' or ')'"},
        {"foo", -100, "foo", kUnit},
        {"(2)", -100, "(2)", kUnit},
        {"core(2,same:socket)", -101, ":socket)", "Expecting '='"},
        {"core:membind:localonly", -101, ":localonly", "Expecting '='"},
        {"core(1,exclusive=core)", -104, "core)", "Expecting '('"},
        {"core(2,same=pack)", -106, "pack)", kUnit},
        {"core(2,exclusive=(any,intask))", -108, "any,intask))", kUnit},
        {"core(2,exclusive=(core,alljob))", -109, "alljob))", "Expecting \"intask\", \"injob\", or \"alljobs\""},
        {"core(2,exclusive=(core|intask))", -110, "|intask))", "Expecting ','"},
        {"core:cpubind=memory", -112, "memory", kUnit},
        {"core:membind=local", -113, "local", "Expecting \"localonly\" or \"localprefer\""},
        {"core:cpubind=core:membind=x", -113, "x", "Expecting \"localonly\" or \"localprefer\""},
        {"core:distribute=pick", -115, "pick", "Expecting \"any\", \"balance\", or \"pack\""},
        {"core:distribute=pack(pack=1)", -116, "pack=1)", kUnit},
        {"core:distribute=any)", -117, ")", "Expecting the end of the affinity[] string"},
        {"core:cpubind=core)", -124, ")", "Expecting ':' or the end of the affinity[] string"},
        {"core*2)", -124, ")", "Expecting ':' or the end of the affinity[] string"},
        {"core)", -125, ")", "Expecting '(', '*', ':', or the end of the affinity[] string"},
        // Word rules: digits mixed with other characters, two words.
        {"core(2a)", -126, "2a)", "Expecting an unsigned integer between 1 and 65536"},
        {"core*x2", -127, "x2", "Expecting an unsigned integer between 1 and 1024"},
        {"co re", -100, "co re", kUnit},
        {"core( 2 3 )", -126, " 2 3 )", "Expecting an unsigned integer between 1 and 65536"},
        {"core(99999999999999999999)", -126, "99999999999999999999)",
         "Expecting an unsigned integer between 1 and 65536"},
        {"core(2147483647)", -126, "2147483647)", "Expecting an unsigned integer between 1 and 65536"},
        {"Core", -100, "Core", kUnit},
        {"core:%s%n", -120, "%s%n", "Expecting \"cpubind\", \"membind\", or \"distribute\""},
    };
    // The checks are non-fatal since nothing here dereferences the record, so one wrong row does
    // not hide the ones after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ScopedResVal v;
        EXPECT_EQ(parseAffinity(c.text, v.get()), -1);
        // The function itself returns a plain -1 for every refusal in the table; the number that
        // identifies the reason is fetched separately.
        EXPECT_EQ(dok::affinityErrno(), c.code);
        // One side is a std::string, so this compares the characters of the message and not two
        // pointers.
        EXPECT_EQ(getResreqSynErrMsg(), nearText(c.rest, c.expected));
        EXPECT_EQ(v->affinity, nullptr);
    }
}

// A word holds at most 511 characters (white space around it not counted).
TEST(AffinitySection, WordsHoldAtMost511Characters) {
    ResTable table;
    // Leading zeros lengthen the word without changing its value: 510 zeros and a "1" make 511
    // characters that still mean 1. The range check therefore cannot be the cause when the variant
    // with one more zero is refused.
    std::string amount511 = std::string(510, '0') + "1";
    std::string amount512 = std::string(511, '0') + "1";
    ScopedResVal fits;
    // The two blanks on each side bring the bracketed text to 515 characters, which shows that the
    // limit applies to the word after trimming. The temporary string lives until the call has
    // returned, long enough for the parser to read it.
    ASSERT_EQ(parseAffinity(("core(  " + amount511 + "  )").c_str(), fits.get()), 0) << getResreqSynErrMsg();
    EXPECT_EQ(fits->affinity->amount, 1);
    ScopedResVal tooLong;
    EXPECT_EQ(parseAffinity(("core(" + amount512 + ")").c_str(), tooLong.get()), -1);
    // An overlong word gets the same code as an amount out of range; there is no separate code for
    // length.
    EXPECT_EQ(dok::affinityErrno(), -126);
}

// The rest of the text is quoted whole up to 1536 characters and cut there
// beyond; whatever the length, the message is complete within the store.
TEST(AffinitySection, LongRestsAreCutBeforeFormatting) {
    ResTable table;
    const std::string expected = "Expecting \"cpubind\", \"membind\", or \"distribute\"";
    // 1536 is the last length quoted whole. The run of x is then also far longer than a word may
    // be, yet the refusal keeps the ordinary text for an unknown clause.
    for (size_t n : {1u, 1536u}) {
        std::string rest(n, 'x');
        ScopedResVal v;
        EXPECT_EQ(parseAffinity(("core:" + rest).c_str(), v.get()), -1);
        EXPECT_EQ(getResreqSynErrMsg(), nearText(rest, expected)) << n;
    }
    // 1537 is the first length that is cut. The quote then keeps 1536 characters and " ..." is
    // added after them, so it is longer than the limit by those four characters.
    for (size_t n : {1537u, 2040u, 100000u}) {
        std::string rest(n, 'x');
        ScopedResVal v;
        EXPECT_EQ(parseAffinity(("core:" + rest).c_str(), v.get()), -1);
        EXPECT_EQ(getResreqSynErrMsg(), nearText(std::string(1536, 'x') + " ...", expected)) << n;
    }
    // The longest text of all (-103's) with the longest quote still fits.
    std::string tail = ")" + std::string(3000, ' ');
    // The record for this last parse is separate from those in the loops, which were released at
    // the end of each pass.
    ScopedResVal v;
    EXPECT_EQ(parseAffinity(("core:distribute=pack(socket=2" + tail).c_str(), v.get()), -1);
    std::string message = getResreqSynErrMsg();
    // The rest starts at the refused "2", so the quote is that character plus the first 1535 of
    // tail, together 1536: the "2", the ")" and 1534 blanks.
    EXPECT_EQ(message, nearText("2" + tail.substr(0, 1535) + " ...",
                                "Only the integer \"1\" is currently supported in the "
                                "\"distribute=pack(socket=1)\" clause"));
}

// An empty or null text counts as success with no record, so a caller has to test the pointer and
// not just the return value. The driver is stricter and refuses "affinity[]" before it comes to
// this.
TEST(AffinitySection, EmptyTextGivesNoRecordAndReplacesAnEarlierOne) {
    ResTable table;
    ScopedResVal v;
    ASSERT_EQ(parseAffinity("core", v.get()), 0);
    ASSERT_NE(v->affinity, nullptr);
    // The record from "core" is still in place here, so a null field afterwards proves that the
    // parse cleared it and did not merely leave it alone.
    EXPECT_EQ(parseAffinity("", v.get()), 0);
    EXPECT_EQ(v->affinity, nullptr);
    ASSERT_EQ(parseAffinity("socket", v.get()), 0);
    EXPECT_EQ(parseAffinity(nullptr, v.get()), 0);
    EXPECT_EQ(v->affinity, nullptr);
    // A failed parse leaves the field null (the earlier record released).
    ASSERT_EQ(parseAffinity("core", v.get()), 0);
    EXPECT_EQ(parseAffinity("core(", v.get()), -1);
    EXPECT_EQ(v->affinity, nullptr);
    // The last refusal's code stays through later successes.
    ASSERT_EQ(parseAffinity("core*2", v.get()), 0);
    // The value comes from "core(" above. Since a success does not reset it, the code means
    // something just after a call that returned -1.
    EXPECT_EQ(dok::affinityErrno(), -126);
}

// The same requirement is parsed with and without the bit. Both parses succeed, so a section that
// was not asked for is no error; it leaves no record.
TEST(AffinityDriver, TheSectionReachesTheRecordOnlyWithItsFlag) {
    ResTable table;
    ScopedResVal with;
    ASSERT_EQ(parseResReq("select[mem>1] affinity[mcm(2)*3]", with.get(), table.info(), kAffinity | 1), 0)
        << getResreqSynErrMsg();
    ASSERT_NE(with->affinity, nullptr);
    expectRecord(*with->affinity, {2, 2, 0, 0, 0, 3, 0, 0, 0, 0, -1});
    ScopedResVal without;
    ASSERT_EQ(parseResReq("select[mem>1] affinity[mcm(2)*3]", without.get(), table.info(), 1), 0);
    EXPECT_EQ(without->affinity, nullptr);
    ScopedResVal none;
    ASSERT_EQ(parseResReq("select[mem>1]", none.get(), table.info(), kAffinity | 1), 0);
    EXPECT_EQ(none->affinity, nullptr);
    // Re-parsing one record keeps only the new section.
    ASSERT_EQ(parseResReq("affinity[core]", with.get(), table.info(), kAffinity), 0);
    // The record held 2 units of numa and 3 subtasks before. Getting 1 and 1 back shows that the
    // defaults are set afresh and nothing is carried over from the earlier section.
    expectRecord(*with->affinity, {4, 1, 0, 0, 0, 1, 0, 0, 0, 0, -1});
}

// Through the driver the detailed message is kept, but kxerrno is one general code, whether the
// section is empty, its amount is bad or a clause is unknown, and whichever section stands before
// or after it.
TEST(AffinityDriver, RefusalsSetKxerrno136) {
    ResTable table;
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"affinity[]", "Error in resource requirement parsing: affinity section cannot be empty"},
        {"select[mem>1] affinity[core(0)]",
         "Error in affinity section: Error near <0)> : Expecting an unsigned integer between 1 and 65536"},
        {"affinity[core:foo] order[r1m]",
         "Error in affinity section: Error near <foo> : Expecting \"cpubind\", \"membind\", or \"distribute\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ScopedResVal v;
        // kxerrno outlives the call, so without this reset a 136 left by the previous row would
        // satisfy the check below.
        kxerrno = 0;
        EXPECT_EQ(parseResReq(c.text, v.get(), table.info(), kAffinity | 0x3), -1);
        EXPECT_STREQ(getResreqSynErrMsg(), c.message);
        EXPECT_EQ(kxerrno, 136);
        EXPECT_EQ(v->affinity, nullptr);
    }
}

// The record and the scanner's copy of the text: either failing gives -5,
// "Memory allocation fail" and no record; nothing leaks (the sanitizers).
TEST(AffinityDriver, MemoryFailuresAreReportedWithoutARecord) {
    ResTable table;
    const char* text = "affinity[core(2,same=socket)*2:cpubind=core]";
    // Set by a first run in which nothing fails, so the test does not have to know how many
    // allocations the rest of the parse makes.
    int baseline = 0;
    {
        // The counter is created before the record, and the failing runs below keep the same
        // order. Otherwise the numbers taken here might refer to other allocations there.
        CallocFailure counting(0);
        ScopedResVal v;
        ASSERT_EQ(parseResReq(text, v.get(), table.info(), kAffinity), 0);
        baseline = counting.allocations();
    }
    // With fewer than two allocations, baseline - 1 would be 0 or less, and 0 is the value used
    // above for counting without a failure.
    ASSERT_GE(baseline, 2);
    // The affinity section allocates last: its record, then its copy.
    for (int k : {baseline - 1, baseline}) {
        dok::test::LogCapture log;
        CallocFailure failing(k);
        ScopedResVal v;
        kxerrno = 0;
        // Running out of memory is kept apart from a syntax refusal: -5 here, -1 there.
        EXPECT_EQ(parseResReq(text, v.get(), table.info(), kAffinity), -5) << k;
        EXPECT_STREQ(getResreqSynErrMsg(), "Memory allocation fail");
        EXPECT_EQ(kxerrno, KXE_NO_MEMORY);
        EXPECT_EQ(v->affinity, nullptr);
        // The log line belongs to the second failure alone. When the record cannot be allocated,
        // the text has not been copied yet and this line must not appear.
        EXPECT_EQ(log.contains("_initAffinityString: strdup() failed."), k == baseline) << log.text();
    }
}

TEST(AffinityRecord, CopiesAreIndependent) {
    ResTable table;
    ScopedResVal v;
    ASSERT_EQ(parseAffinity("core(2,exclusive=(socket,injob))*4:membind=localonly:distribute=pack", v.get()), 0);
    affinityResReq* copy = nullptr;
    ASSERT_EQ(copyAffinityResReq(&copy, v->affinity), 0);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy, v->affinity);
    // A snapshot by value, taken before the source is changed; comparing the copy with the source
    // afterwards would test nothing.
    Fields want = fieldsOf(*v->affinity);
    v->affinity->amount = 9;
    v->affinity->packPu = 5;
    expectRecord(*copy, want);
    // The caller owns the copy, and a single free releases it.
    free(copy);

    // Starts as a known non-null address so that a refused copy can be seen to leave the
    // destination alone. It is an alias of the record v owns and must not be freed here.
    affinityResReq* untouched = v->affinity;
    EXPECT_EQ(copyAffinityResReq(&untouched, nullptr), -1);
    EXPECT_EQ(untouched, v->affinity);
    EXPECT_EQ(copyAffinityResReq(nullptr, v->affinity), -1);
    // Makes the next allocation fail, which is the one the copy needs. Even then the destination
    // keeps its old value and is not set to null.
    CallocFailure failing(1);
    EXPECT_EQ(copyAffinityResReq(&untouched, v->affinity), -1);
    EXPECT_EQ(untouched, v->affinity);
}

// The dump works from the stored numbers, not from the text: "mcm" prints as numa and "cpu" as
// thread. Scopes come out in the fixed order intask, injob, alljobs, so "injob|intask" prints as
// "intask | injob". A pack without a unit prints as <pack>, one with a unit as <pack=(numa=1)>.
TEST(AffinityRecord, DumpLogsEveryField) {
    ResTable table;
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        {"core",
         "dumpAffinityResReq: distribution <none> cpubind <none> membind <none> numsubtask <1> subtask pu <core> "
         "same <none> exclusive pu <none> exclusive scope <none> amount <1>"},
        {"core(2,same=socket,exclusive=(core,injob|intask))*4:cpubind=thread:membind=localprefer:"
         "distribute=pack(numa=1)",
         "dumpAffinityResReq: distribution <pack=(numa=1)> cpubind <thread> membind <localprefer> numsubtask <4> "
         "subtask pu <core> same <socket> exclusive pu <core> exclusive scope <intask | injob> amount <2>"},
        {"mcm(3,exclusive=(socket,alljobs|intask))*2:membind=localonly:distribute=pack",
         "dumpAffinityResReq: distribution <pack> cpubind <none> membind <localonly> numsubtask <2> subtask pu "
         "<numa> same <none> exclusive pu <socket> exclusive scope <intask | alljobs> amount <3>"},
        {"cpu:distribute=balance",
         "dumpAffinityResReq: distribution <balance> cpubind <none> membind <none> numsubtask <1> subtask pu "
         "<thread> same <none> exclusive pu <none> exclusive scope <none> amount <1>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ScopedResVal v;
        ASSERT_EQ(parseAffinity(c.text, v.get()), 0) << getResreqSynErrMsg();
        std::string log = captureLog([&] { dumpAffinityResReq(v->affinity); });
        // The appended line end makes sure that nothing follows the amount; whatever the logger
        // writes before the line is left open.
        EXPECT_NE(log.find(std::string(c.line) + "\n"), std::string::npos) << log;
        // The requirement printer shows the section under its 0x40 bit only.
        std::string printed = captureLog([&] { printResVal(LOG_DEBUG, v.get(), table.info(), 0x40); });
        EXPECT_NE(printed.find(c.line), std::string::npos) << printed;
        printed = captureLog([&] { printResVal(LOG_DEBUG, v.get(), table.info(), 0x1); });
        EXPECT_EQ(printed.find("dumpAffinityResReq"), std::string::npos) << printed;
    }
    // A null record is accepted and logs no dump line.
    std::string log = captureLog([] { dumpAffinityResReq(nullptr); });
    EXPECT_EQ(log.find("dumpAffinityResReq"), std::string::npos);
}

}  // namespace
