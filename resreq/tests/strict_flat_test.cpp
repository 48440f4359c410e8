// Flat programs against the interpreter: every select of a table judged for
// every host of a small fixture both ways, with the same verdict, attribute
// use, error text and log lines; the same for one call over all the hosts
// against one call per host; and a kept select following the names when
// they are built anew.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "resreq/strict/evaluator.h"
#include "resreq/tests/strict_host_util.h"
#include "tests/support/log_capture.h"

using namespace stricttest;

namespace {

constexpr float kFlatMissing = 2147483648.0f;

// What one evaluation shows a caller.
struct Judgement {
    int verdict;
    int attrUsed;
    std::string message;
    std::string log;
};

bool operator==(const Judgement& a, const Judgement& b) {
    return a.verdict == b.verdict && a.attrUsed == b.attrUsed && a.message == b.message && a.log == b.log;
}

std::ostream& operator<<(std::ostream& out, const Judgement& j) {
    return out << "verdict " << j.verdict << ", attrUsed " << j.attrUsed << ", message \"" << j.message
               << "\", log \"" << j.log << "\"";
}

// Judges with flat programs on or off.
Judgement judge(bool flat, const std::function<int()>& evaluate, tclHostData* h) {
    dok::strictEvaluator().flatPrograms = flat;
    h->attrUsed = 7;
    getParserErrMsg()[0] = '\0';
    Judgement j{};
    j.log = dok::test::captureLog([&] { j.verdict = evaluate(); }, 0);
    j.attrUsed = h->attrUsed;
    j.message = getParserErrMsg();
    dok::strictEvaluator().flatPrograms = true;
    return j;
}

class StrictFlatTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(initNewParser(&kx_.info), 0);
        kx_setlogmask((1 << (LOG_DEBUG3 + 1)) - 1);
    }
    void TearDown() override { finiNewParser(); }

    KxInfo kx_{builtinIndices(), testResources()};
};

// The fixture: hosts that differ in what a select can read or fail on.
struct FlatHost {
    const char* what;
    std::function<void(TestHost&)> shape;
    bool noLoad = false;
};

std::vector<FlatHost> flatHosts() {
    return {
        {"plain", [](TestHost&) {}},
        {"loaded, resources",
         [](TestHost& t) {
             t.h.cpuFactor = 2.0f;
             t.load[1] = 1.5f;    // r1m
             t.load[10] = 300.0f;  // mem
             t.load[9] = 50.0f;    // swp
             t.give(0);
             t.value("os", "linux");
             t.value("arch", "-");
             t.value("licA", "3");
             t.value("gpus", "x");
         }},
        {"missing ut, candidate", [](TestHost& t) { t.load[3] = kFlatMissing; }},
        {"missing ut, not a candidate",
         [](TestHost& t) {
             t.load[3] = kFlatMissing;
             t.h.strictValues = 0;
         }},
        {"unavailable", [](TestHost& t) { t.status[0] = 0x10000; }},
        {"unavailable, remote",
         [](TestHost& t) {
             t.status[0] = 0x10000;
             t.name = "hostB@c2";
         }},
        {"other type, locked, busy",
         [](TestHost& t) {
             t.type = "hpux";
             t.model = "pa";
             t.status[0] = 0x20000 | 0x80000;
             t.value("os", "hpux");
         }},
        {"no bitmap, no status, unlimited slots",
         [](TestHost& t) {
             t.hasBitmap = false;
             t.hasStatus = false;
             t.h.maxSlots = INT_MAX;
         }},
        {"undefined load", [](TestHost& t) { t.load[10] = std::nanf(""); }},
        {"no load vector", [](TestHost&) {}, true},
    };
}

struct Select {
    const char* text;
    bool flat;  // has a flat form
};

std::vector<Select> flatSelects() {
    return {
        {"mem > 100 && r1m < 2", true},
        {"r1m < 2 || mem > 100", true},
        {"100 < mem", true},
        {"mem * 2 + 1 >= 201 && -r1m > -1", true},
        {"!(ut > 0.5)", true},
        {"ut", true},
        {"ut > 1", true},
        {"r15s > 1, mem > 5", true},
        {"0 && ut > 1", true},
        {"1 || ut > 1", true},
        {"1 && ut > 1", true},
        {"2 + 3 == 5 && mem == 0", true},
        {"mem != 0", true},
        {"mem / 0 > 1", true},
        {"1 / 0 > 1", true},
        {"0 / 0 < mem", true},
        {"os == \"linux\"", true},
        {"os != 'linux'", true},
        {"arch == \"-\"", true},
        {"\"linux\" == os", true},
        {"type == local", true},
        {"type != local", true},
        {"model == local", true},
        {"type == \"linux\" && model == \"x86\"", true},
        {"type == any", true},
        {"status == \"ok\"", true},
        {"status >= \"lock\"", true},
        {"nosuch == \"nosuch\"", true},
        {"bigmem", true},
        {"fs || bigmem", true},
        {"licA > 2 && gpus >= 0", true},
        {"ncpus > 2 && maxmem >= 1024 && cpuf == 1", true},
        {"slots > 5 || maxslots == 10", true},
        {"server && ndisks", true},
        {"(mem > 1 && r1m < 3) || (swp > 0 && !bigmem)", true},
        {"defined(bigmem) && mem > 1", false},
        {"type(1) == \"linux\"", false},
    };
}

TEST_F(StrictFlatTest, FlatProgramsJudgeAsTheInterpreterDoes) {
    for (const Select& s : flatSelects()) {
        for (const FlatHost& fh : flatHosts()) {
            for (char restrictType : {(char)0, (char)0x40}) {
                SCOPED_TRACE(std::string(s.text) + " on " + fh.what + (restrictType ? ", restricted" : ""));
                TestHost host;
                host.fromType = "linux";
                fh.shape(host);
                tclHostData* h = host.get();
                if (fh.noLoad)
                    h->loadIndex = nullptr;
                auto oneShot = [&] { return evalResReq_new(s.text, h, restrictType); };
                Judgement reference = judge(false, oneShot, h);
                EXPECT_EQ(judge(true, oneShot, h), reference);
                newParserGC();
            }
        }
        evalInstance* instance = nullptr;
        char message[512];
        ASSERT_EQ(createEvalInstance(s.text, &instance, message, sizeof message), 0) << s.text << ": " << message;
        TestHost host;
        EXPECT_GE(evalResReq_new2(instance, host.get(), 0), -1);
        EXPECT_EQ(instance->prog->flat != nullptr, s.flat) << s.text;
        destroyEvalInstance(instance);
    }
}

// What one run of a select over a set of hosts shows a caller.
struct Outcome {
    std::vector<int> verdicts;
    std::vector<int> attrUsed;
    int holds = 0;
    std::string message;
    std::string log;
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& r) {
    out << "verdicts";
    for (size_t i = 0; i < r.verdicts.size(); i++)
        out << " " << r.verdicts[i] << "/" << r.attrUsed[i];
    return out << ", holds on " << r.holds << ", message \"" << r.message << "\", log \"" << r.log << "\"";
}

// One call over many hosts judges each host as one call per host does: the
// same verdicts and attribute flags, the last failure's text and the same log
// lines, with flat programs on and off; the table's selects, the default
// ones, one that does not compile, over the fixture's hosts and one that
// dedicates a resource and one judged through its slot.
TEST_F(StrictFlatTest, OneCallOverManyHostsJudgesAsOneCallPerHost) {
    std::vector<const char*> texts = {"", "type == any", "type == local", "mem >", "r1m < 1 || mem > 100"};
    for (const Select& s : flatSelects())
        texts.push_back(s.text);
    const std::vector<FlatHost> shapes = flatHosts();
    // The records point into their hosts, which must not move.
    std::vector<TestHost> hosts(shapes.size() + 2);
    std::vector<tclHostData> records;
    for (size_t i = 0; i < hosts.size(); i++) {
        hosts[i].fromType = "linux";
        if (i < shapes.size())
            shapes[i].shape(hosts[i]);
        records.push_back(*hosts[i].get());
        if (i < shapes.size() && shapes[i].noLoad)
            records.back().loadIndex = nullptr;
    }
    int dedicated[4] = {0x1, 0, 0, 0};  // bigmem, which the host does not have
    records[shapes.size()].DResBitMaps = dedicated;
    records[shapes.size()].ignDedicatedResource = 0;
    records[shapes.size() + 1].slot = 1;

    auto run = [&](bool together, bool flat, const char* text, char restrictType) {
        dok::strictEvaluator().flatPrograms = flat;
        // Each run starts with nothing kept: no compiled select, no slot
        // registers.
        newParserFinishSchedSession();
        newParserGC();
        for (tclHostData& h : records)
            h.attrUsed = 7;
        getParserErrMsg()[0] = '\0';
        Outcome r;
        r.verdicts.assign(records.size(), -5);
        r.log = dok::test::captureLog(
            [&] {
                if (together) {
                    r.holds = evalResReqBatch_new(text, records.data(), (int)records.size(), restrictType,
                                                  r.verdicts.data());
                    return;
                }
                for (size_t i = 0; i < records.size(); i++) {
                    r.verdicts[i] = evalResReq_new(text, &records[i], restrictType);
                    r.holds += r.verdicts[i] == 1;
                }
            },
            0);
        for (const tclHostData& h : records)
            r.attrUsed.push_back(h.attrUsed);
        r.message = getParserErrMsg();
        dok::strictEvaluator().flatPrograms = true;
        return r;
    };
    for (const char* text : texts) {
        for (char restrictType : {(char)0, (char)0x40}) {
            for (bool flat : {true, false}) {
                SCOPED_TRACE(std::string(text) + (restrictType ? ", restricted" : "") + (flat ? "" : ", no flat"));
                EXPECT_EQ(run(true, flat, text, restrictType), run(false, flat, text, restrictType));
            }
        }
    }
    // Nothing to judge.
    int verdict = 9;
    EXPECT_EQ(evalResReqBatch_new("mem > 1", records.data(), 0, 0, &verdict), 0);
    EXPECT_EQ(evalResReqBatch_new("mem > 1", nullptr, 3, 0, &verdict), 0);
    EXPECT_EQ(verdict, 9);
}

// A select kept over a rebuild of the names reads what the names now mean:
// "mem" moves from index 10 to index 3 and "licA" from a numeric resource to
// a string one.
TEST_F(StrictFlatTest, AKeptSelectFollowsNamesBuiltAnew) {
    evalInstance* instance = nullptr;
    char message[512];
    ASSERT_EQ(createEvalInstance("mem > 100 && licA < 5", &instance, message, sizeof message), 0) << message;
    TestHost host;
    host.load[3] = 500.0f;
    host.load[10] = 50.0f;
    host.value("licA", "3");
    tclHostData* h = host.get();
    auto kept = [&] { return evalResReq_new2(instance, h, 0); };
    EXPECT_EQ(judge(true, kept, h).verdict, 0);

    KxInfo moved({"r15s", "r1m", "r15m", "mem", "pg", "io", "ls", "it", "tmp", "swp", "ut"},
                 {{"bigmem", BOOL_RES}, {"fs", BOOL_RES}, {"licA", STR_RES}});
    ASSERT_EQ(initNewParser(&moved.info), 0);
    Judgement reference = judge(false, kept, h);
    EXPECT_EQ(judge(true, kept, h), reference);
    EXPECT_NE(reference.verdict, 0);  // mem now reads 500
    destroyEvalInstance(instance);
}

}  // namespace
