// Tests of the host values of strict selects against host records built by
// the test: status texts, type and model against the requester, host names,
// "any", resources with and without values, missing load values, defined(),
// and the flags an evaluation leaves in its context.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "comm/names/name_service.h"
#include "resreq/tests/strict_host_util.h"
#include "tests/support/fake_resolver.h"

namespace {

using namespace stricttest;

class StrictHostValues : public StrictTest {};

TEST_F(StrictHostValues, TheStatusTextFollowsTheFirstStatusWord) {
    const struct {
        int status;
        bool hasStatus;
        const char* text;
    } cases[] = {
        {0, true, "ok"},
        {0x40000 | 0x800000, true, "lockWM"},
        {0x20000, true, "lockU"},
        {0x20000 | 0x800000, true, "lockUM"},
        {0x20000 | 0x40000 | 0x800000, true, "lockUWM"},
        {0x10000 | 0x20000 | 0x40000 | 0x800000, true, "unavail"},
        {0x10000, true, "unavail"},
        {0x80000, true, "busy"},
        {0x80000 | 0x40000, true, "lockW"},
        {0x100000, true, "ok"},  // only the remote-execution daemon is down
        {0x10000, false, "ok"},   // no status words
    };
    for (const auto& c : cases) {
        TestHost host;
        host.status[0] = c.status;
        host.hasStatus = c.hasStatus;
        std::string same = std::string("status == \"") + c.text + "\"";
        EXPECT_EQ(eval(same.c_str(), host), 1) << c.status << " " << c.text;
        EXPECT_EQ(ctx_.attrUsed, 1);
        EXPECT_EQ(ctx_.loadUsed, 0);
        std::string other = std::string("status != \"") + c.text + "\"";
        EXPECT_EQ(eval(other.c_str(), host), 0) << c.status << " " << c.text;
    }
}

TEST_F(StrictHostValues, TypeAndModelCompareWithTheRequester) {
    const struct {
        const char* text;
        const char* type;
        const char* model;
        int expect;
        int attrUsed;
    } cases[] = {
        {"type == local", "linux", "x86", 1, 0},
        {"local == type", "linux", "x86", 1, 0},
        {"type != local", "linux", "x86", 0, 1},
        {"type == local", "aix", "x86", 0, 0},
        {"type != local", "aix", "x86", 1, 1},
        {"type == \"linux\"", "linux", "x86", 1, 1},
        {"type > \"aix\"", "linux", "x86", 1, 1},
        {"type <= \"aix\"", "linux", "x86", 0, 1},
        {"model == local", "linux", "x86", 1, 1},
        {"model == local", "linux", "ppc", 0, 1},
        {"model != local", "linux", "ppc", 1, 1},
        {"model == \"x86\"", "aix", "x86", 1, 1},
        {"type == any", "aix", "ppc", 1, 1},
        {"any != model", "aix", "ppc", 1, 1},
        {"arch < any", "aix", "ppc", 1, 1},
    };
    for (const auto& c : cases) {
        TestHost host;
        host.type = c.type;
        host.model = c.model;
        EXPECT_EQ(eval(c.text, host), c.expect) << c.text << " on " << c.type << "/" << c.model;
        EXPECT_EQ(ctx_.attrUsed, c.attrUsed) << c.text << " on " << c.type << "/" << c.model;
    }
}

TEST_F(StrictHostValues, UnknownBareNamesCompareTheirSpellings) {
    const struct {
        const char* text;
        int expect;
    } cases[] = {
        {"foo == \"foo\"", 1}, {"foo == \"bar\"", 0}, {"foo < \"goo\"", 1}, {"\"foo\" >= foo", 1},
        {"foo != bar", 1},     {"foo == foo", 1},
    };
    TestHost host;
    for (const auto& c : cases)
        EXPECT_EQ(eval(c.text, host), c.expect) << c.text;
}

// A host name compares with the official name known for it (the master
// resolved its hosts' names when it read its configuration), else as
// written: an evaluation runs once per host and never asks a name server.
TEST_F(StrictHostValues, AHostNameComparesWithTheOfficialNameKnown) {
    dok::test::ScopedResolver dns;
    ns_resetState();
    ASSERT_TRUE(dok::test::resolvedBefore("node1", "198.18.0.7", "node1.example.org"));
    dns->add("q3.evil.example", {"198.18.0.9"});
    TestHost host;
    host.name = "node1.example.org";
    EXPECT_EQ(eval("hname == \"node1\"", host), 1);
    EXPECT_EQ(ctx_.attrUsed, 1);
    EXPECT_EQ(eval("\"node1\" == hname", host), 1);
    EXPECT_EQ(eval("hname == \"node1.example.org\"", host), 1);
    EXPECT_EQ(eval("hname == \"Node1.Example.ORG\"", host), 1);
    EXPECT_EQ(eval("hname == \"node2\"", host), 0);
    EXPECT_EQ(eval("hname != \"node1\"", host), 0);
    EXPECT_EQ(eval("hname == \"q3.evil.example\"", host), 0);
    host.name = "node1";  // a record named by the short name
    EXPECT_EQ(eval("hname == \"node1\"", host), 0);
    EXPECT_TRUE(dns->forwardCalls.empty()) << "a name server was asked for " << dns->forwardCalls.begin()->first;
    ns_resetState();
}

TEST_F(StrictHostValues, NumbersOfTheHostAndTheirFlags) {
    const struct {
        const char* text;
        int expect;
        int loadUsed;
    } cases[] = {
        {"r1m == 0.5 * 2 - 1", 1, 1},   // run queues are scaled by the CPU factor
        {"r15s == 1.5 * 2 - 1", 1, 1},
        {"ut == 0.25", 1, 1},
        {"cpu == r1m", 1, 1},
        {"mem == 512", 1, 1},
        {"cpuf == 2", 1, 0},
        {"ndisks == 1", 1, 0},
        {"rexpri == -3", 1, 0},
        {"server == 1", 1, 0},
        {"ncpus == 4 && maxmem == 1024", 1, 1},
        {"nprocs + ncores + nthreads == 7", 1, 1},
        {"slots == 6 && maxslots == 10", 1, 1},
        {"licA == 5", 1, 1},
        {"gpus == 0", 1, 1},            // no value is 0, without an error
    };
    TestHost host;
    host.load[0] = 1.5f;
    host.load[1] = 0.5f;
    host.load[3] = 0.25f;
    host.load[10] = 512;
    host.h.cpuFactor = 2.0f;
    host.h.rexPriority = -3;
    host.value("licA", "5");
    for (const auto& c : cases) {
        EXPECT_EQ(eval(c.text, host), c.expect) << c.text;
        EXPECT_EQ(ctx_.loadUsed, c.loadUsed) << c.text;
    }
    // A client host; a dash for a numeric value; slots without a limit.
    host.h.hostInactivityCount = -1;
    host.h.maxSlots = INT_MAX;
    host.pairValues[0] = "-";
    EXPECT_EQ(eval("server == 0", host), 1);
    EXPECT_EQ(eval("licA == 0", host), 1);
    EXPECT_EQ(eval("slots == 2147483648", host), 1);
    host.h.maxSlots = INT_MIN;
    EXPECT_EQ(eval("slots > 2147483000", host), 1);
}

TEST_F(StrictHostValues, AMissingLoadIndexFailsOnlyACandidate) {
    TestHost host;
    host.load[3] = 2147483648.0f;  // ut
    host.load[1] = 2147483648.0f;  // r1m
    EXPECT_EQ(eval("ut < 0.5", host), -1);
    EXPECT_EQ(in_->err.kind, (unsigned)EK_RUNTIME);
    EXPECT_EQ(in_->err.code, (unsigned)EC_NO_VALUE);
    // The run queues are not checked.
    EXPECT_EQ(eval("r1m > 1000", host), 1);
    // The short-circuit spares a missing value a true left side decides.
    EXPECT_EQ(eval("r15s < 1 || ut < 0.5", host), 1);
    host.h.strictValues = 0;
    EXPECT_EQ(eval("ut == 2147483648", host), 1);
    EXPECT_EQ(in_->err.kind, (unsigned)EK_NONE);
}

TEST_F(StrictHostValues, BooleanAndStringResources) {
    const struct {
        const char* text;
        bool bitmap;
        int strict;
        int expect;
    } cases[] = {
        {"bigmem", true, 1, 1},         // its bit
        {"fs", true, 1, 0},             // value text "0"
        {"fs", true, 0, 0},
        {"gpus", true, 1, 1},           // numeric 3
        {"!bigmem", false, 1, 1},       // no bitmap: 0
        {"bigmem", false, 0, 0},
        {"arch == \"x86_64\"", true, 1, 1},
        {"os == \"-\"", true, 0, 1},    // no value on the pre-check: "-"
        {"os == \"-\"", true, 1, 0},    // no text for a candidate: any comparison is 0
        {"os != \"-\"", true, 1, 0},
    };
    for (const auto& c : cases) {
        TestHost host;
        host.give(0);
        host.value("fs", "0");
        host.value("gpus", "3");
        host.value("arch", "x86_64");
        host.hasBitmap = c.bitmap;
        host.h.strictValues = c.strict;
        EXPECT_EQ(eval(c.text, host), c.expect) << c.text << " strict " << c.strict;
    }
    // A Boolean resource neither had nor reported.
    TestHost host;
    host.h.strictValues = 1;
    EXPECT_EQ(eval("bigmem", host), 0);
    EXPECT_EQ(ctx_.attrUsed, 1);
    host.h.strictValues = 0;
    EXPECT_EQ(eval("bigmem", host), 1);
    // A Boolean resource's value text that is a number.
    host.value("bigmem", "2");
    host.h.strictValues = 1;
    EXPECT_EQ(eval("bigmem", host), 1);
}

TEST_F(StrictHostValues, DefinedTestsResourcesOnly) {
    const struct {
        const char* text;
        bool bitmap;
        int strict;
        int expect;
        int attrUsed;
    } cases[] = {
        {"defined(bigmem)", true, 1, 1, 1},   // its bit
        {"defined(fs)", true, 1, 1, 1},       // a value text
        {"defined(arch)", true, 1, 0, 1},     // neither had nor reported, a candidate
        {"defined(arch)", true, 0, 1, 1},     // the requester's pre-check
        {"defined(bigmem)", false, 1, 0, 1},  // no bitmap
        {"defined2(bigmem)", true, 1, 1, 0},  // the flag stays as it was
        {"defined2(fs) && arch == \"z\"", true, 0, 0, 1},
    };
    for (const auto& c : cases) {
        TestHost host;
        host.give(0);
        host.value("fs", "-");
        host.hasBitmap = c.bitmap;
        host.h.strictValues = c.strict;
        EXPECT_EQ(eval(c.text, host), c.expect) << c.text << " strict " << c.strict;
        EXPECT_EQ(ctx_.attrUsed, c.attrUsed) << c.text;
    }
    // Names that are no resources fail when evaluated.
    const struct {
        const char* text;
        const char* name;
    } refused[] = {{"defined(r1m)", "r1m"}, {"defined2(type)", "type"}, {"defined(cpuf)", "cpuf"}};
    TestHost host;
    for (const auto& r : refused) {
        EXPECT_EQ(eval(r.text, host), -1) << r.text;
        EXPECT_EQ(in_->err.kind, (unsigned)EK_RUNTIME);
        EXPECT_EQ(in_->err.code, (unsigned)EC_NOT_RESOURCE);
        EXPECT_STREQ(in_->err.text, r.name);
    }
}

TEST_F(StrictHostValues, AlternativesAreJoinedByTheAlternationFunction) {
    TestHost host;
    host.load[10] = 100;
    EXPECT_EQ(eval("mem < 50, mem > 80", host), 1);
    EXPECT_EQ(eval("mem < 50, mem > 800", host), 0);
    // Both sides are read: a failing right side fails the whole.
    host.load[3] = 2147483648.0f;
    EXPECT_EQ(eval("mem > 50, ut < 1", host), -1);
}

}  // namespace
