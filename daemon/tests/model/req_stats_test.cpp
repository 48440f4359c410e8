// Tests of the performance table (measurements, the dump and its slot names)
// and of the traffic counters (counting by request code, the dump, clearing).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/log_mask.h"
#include "daemon/runtime/req_stats.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/tests/model_fixture.h"
#include "tests/support/fake_clock.h"

namespace {

using daemontest::LevelLog;
using dok::test::FakeClock;

// The lines logged since the capture began, without its own first line.
std::vector<std::string> loggedLines(const LevelLog& log) {
    // Splits the captured text at its newlines and drops the line the capture writes for itself,
    // so a test can compare whole lines and their number. Each line keeps its level in front, as
    // in "4 printPerf: ...".
    std::vector<std::string> out;
    std::istringstream in(log.all());
    for (std::string line; std::getline(in, line);)
        if (line.find("log capture starts") == std::string::npos)
            out.push_back(line);
    return out;
}

// The performance table, the traffic counters and the two switches are globals that outlive a
// test, so they are cleared both before and after each one.
class ReqStats : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // logclass goes to 0 before the counters are dumped: the dump clears them in either case, and
    // without its debug class it writes nothing. An interval of 0 turns the measuring off, so a
    // test that wants measurements sets one first.
    static void reset() {
        dok::resetPerfTable();
        logclass = 0;
        perflogInterval = 0;
        dumpIoCounters();
    }
    // One measurement of slot taking the given microseconds, with one file-I/O
    // stretch of ioMicros inside it when that is above 0.
    static void measure(int slot, long micros, long ioMicros = 0) {
        // The file-I/O stretch lies inside the measurement and its time is part of the total. With
        // 1500000 and 250000 the clock moves 250 ms within the stretch and 1250 ms after it, 1.5 s
        // in all. The clock moves in whole milliseconds, so the arguments should be multiples of
        // 1000.
        _logperfStartTime(slot);
        if (ioMicros > 0) {
            _logperfStartFileIO();
            FakeClock::advanceMs(ioMicros / 1000);
            _logperfEndFileIO();
            // Takes the stretch off the remaining time; otherwise the measurement would last
            // micros plus ioMicros.
            micros -= ioMicros;
        }
        FakeClock::advanceMs(micros / 1000);
        _logperfEndTime(slot);
    }
    // Each test has a clock of its own, starting at the same second, so the times depend only on
    // how far measure moves it.
    FakeClock clock{1700000000};
};

TEST_F(ReqStats, SlotNamesComeFromTheRequestCodeList) {
    // Asserted first because the cases below index the list up to 210.
    ASSERT_EQ(dokReqNames.size(), 211u);
    struct Case {
        int slot;
        const char* name;
    } cases[] = {
        {0, ""},           {1, "DOK_PLACEMENT"},   {15, ""},  {58, "DOK_ANNOUNCE_HOSTS"}, {59, ""},
        {100, "DOK_LOAD_UPD"}, {105, "DOK_CLUSTER_ANN"}, {106, ""}, {200, "DOK_CLUST_INFO"},
        {204, "DOK_LINFO_REPLY"}, {205, ""},          {206, ""}, {207, "chanPoll"},
        {208, "periodic"},  {209, "accept"},       {210, "clusterIO"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(dokReqNames[c.slot], c.name) << c.slot;
    // Code 206 has an empty name in the list, and the four named slots from 207 to 210 follow it
    // directly.
    EXPECT_EQ(DOK_SRSC_INFO_REPLY, 206);
    EXPECT_EQ(DOK_CONF_INFO, 104);
}

TEST_F(ReqStats, MeasurementsFoldIntoTheirRowsAndTheDumpClearsTheTable) {
    // Any interval above 0 switches the measuring on; it has to be set before the first
    // measurement starts.
    perflogInterval = 60;
    measure(DOK_GET_MASTINFO, 1500000, 250000);
    measure(PERF_SLOT_CHANPOLL, 20000);
    {
        LevelLog log;
        _printPerf();
        std::vector<std::string> lines = loggedLines(log);
        // Two slots were measured and two lines come out: a slot without measurements gets no
        // line.
        ASSERT_EQ(lines.size(), 2u) << log.all();
        // Measured once: the maximum and the minimum are the one measurement.
        EXPECT_EQ(lines[0], "4 printPerf: op code <5> totalCnt <1> totalTime <1.500000> maxTime <1.500000> "
                            "minTime <1.500000> totalFileIO <0.250000> maxFileIO <0.250000> minFileIO "
                            "<0.250000> totalIOCounter <1> func <DOK_GET_MASTINFO>");
        EXPECT_EQ(lines[1], "4 printPerf: op code <207> totalCnt <1> totalTime <0.020000> maxTime <0.020000> "
                            "minTime <0.020000> totalFileIO <0.000000> maxFileIO <0.000000> minFileIO "
                            "<0.000000> totalIOCounter <0> func <chanPoll>");
    }
    // Three measurements of one slot: 3, 0.5 and 1 second add up to 4.5, with a maximum of 3 and a
    // minimum of 0.5. Their file I/O of 1, 0 and 0.2 seconds adds up to 1.2; the minimum is 0
    // because the second had none, and the I/O counter is 2 for the same reason.
    measure(PERF_SLOT_PERIODIC, 3000000, 1000000);
    measure(PERF_SLOT_PERIODIC, 500000);
    measure(PERF_SLOT_PERIODIC, 1000000, 200000);
    LevelLog log;
    _printPerf();
    std::vector<std::string> lines = loggedLines(log);
    // The two slots of the first dump do not come back, so that dump emptied the table.
    ASSERT_EQ(lines.size(), 1u) << log.all();
    EXPECT_EQ(lines[0], "4 printPerf: op code <208> totalCnt <3> totalTime <4.500000> maxTime <3.000000> "
                        "minTime <0.500000> totalFileIO <1.200000> maxFileIO <1.000000> minFileIO <0.000000> "
                        "totalIOCounter <2> func <periodic>");
}

TEST_F(ReqStats, NothingIsMeasuredOrDumpedWhileThePerformanceLogIsOff) {
    // Made while the interval is still the 0 that reset left.
    measure(DOK_PING, 1000000, 500000);
    {
        LevelLog log;
        _printPerf();
        EXPECT_TRUE(loggedLines(log).empty()) << log.all();
    }
    // With the log switched on, a dump still shows nothing of the measurement made before.
    perflogInterval = 60;
    LevelLog log;
    _printPerf();
    EXPECT_TRUE(loggedLines(log).empty()) << log.all();
}

TEST_F(ReqStats, SlotsOutsideTheTableAreNeverIndexed) {
    perflogInterval = 60;
    // 211 is one past the last slot, 210; the others are far above it or negative.
    for (int slot : {65535, 211, -1, -32768}) {
        measure(slot, 1000000, 100000);
        // A measurement started in range but ended out of range goes nowhere.
        _logperfStartTime(DOK_PING);
        FakeClock::advance(1);
        _logperfEndTime(slot);
    }
    // File-I/O stretches without a measurement count nowhere either.
    _logperfStartFileIO();
    _logperfEndFileIO();
    LevelLog log;
    _printPerf();
    EXPECT_TRUE(loggedLines(log).empty()) << log.all();

    // Request codes run from 1 to 206, so 0 and 207 are the nearest values outside. The count
    // functions report a refused code by returning false.
    for (int code : {0, 207, 65535, -1}) {
        EXPECT_FALSE(dok::countUdpIn(code)) << code;
        EXPECT_FALSE(dok::countUdpRejected(code)) << code;
        EXPECT_FALSE(dok::countUdpOut(code)) << code;
        EXPECT_FALSE(dok::countTcpIn(code)) << code;
    }
    // Both ends of the range are accepted, and each count lands at the index equal to its code.
    EXPECT_TRUE(dok::countUdpIn(1));
    EXPECT_TRUE(dok::countTcpIn(206));
    EXPECT_EQ(ioCounters.udpIn[1], 1);
    EXPECT_EQ(iTcpCnt[206], 1);
}

TEST_F(ReqStats, CountersAreDumpedInOrderUnderPerformanceDebuggingAndAlwaysCleared) {
    // Filled twice below, once for a dump that is written and once for one that is not, so both
    // start from the same counts.
    auto fill = [] {
        for (int i = 0; i < 3; i++)
            dok::countUdpIn(DOK_PING);
        dok::countUdpOut(DOK_PLACEMENT);
        dok::countUdpOut(DOK_PLACEMENT);
        // The highest code, counted after code 1, checks that the list goes by code: "1:2 206:1",
        // with a total of 3.
        dok::countUdpOut(DOK_SRSC_INFO_REPLY);
        dok::countUdpRejected(DOK_GET_HOSTINFO);
        for (int i = 0; i < 4; i++)
            dok::countTcpIn(DOK_LOAD_REQ);
        // These three are plain totals without a request code and are set directly.
        ioCounters.tcpConnects = 5;
        ioCounters.tcpRejected = 1;
        ioCounters.loadStored = 7;
        dok::countTcpPushedOut();
        // The largest figure is kept, not the sum: 4000 followed by 300 is dumped as 4000.
        dok::noteTcpReplyBytes(4000);
        dok::noteTcpReplyBytes(300);
        dok::countUdpSendDropped();
        dok::countUdpReplyOverShare();
        dok::countUdpReplyOverShare();
        // A load update that was not served appears in two places: as "100:2" among the requests
        // not served and as "dispatcher:2" among the updates not stored.
        dok::countUdpNotServed(DOK_LOAD_UPD);
        dok::countUdpNotServed(DOK_LOAD_UPD);
        for (int i = 0; i < 3; i++)
            dok::countLoadRefused(LOAD_NO_STATIC_INFO);
        dok::countLoadRefused(LOAD_NOT_A_SERVER);
        dok::countLoadRefused(LOAD_REFUSALS);  // no such cause: not counted
    };
    const std::vector<std::string> full = {
        "6 Begin dumping i/o counters:",       "6 #Incoming UDP requests: 10:3",
        "6 Total incoming UDP requests: 3",    "6 #Outgoing UDP replies: 1:2 206:1",
        "6 Total outgoing UDP replies: 3",     "6 #Rejected UDP requests: 6:1",
        "6 #UDP requests not served: 100:2",
        "6 #UDP datagrams not sent, the socket's buffer full: 1",
        "6 #UDP datagrams not sent, their next hop not answering while such datagrams held their share of the send buffer: 2",
        "6 #Established TCP requests: 2:4",    "6 #TCP connect attemptions: 5",
        "6 #Rejected TCP connects: 1",
        "6 #TCP connections pushed out for a newer one of their sender: 1",
        "6 #Most reply bytes one sender had unread on its TCP connections: 4000",
        "6 #Load updates stored: 7",
        "6 #Load updates not stored: queue:0 dispatcher:2 not-from-daemon:0 undecodable:0 no-memory:0 "
        "not-master:0 not-a-server:1 no-static-info:3",
        "6 End dumping i/o counters:",
    };
    // With nothing counted the headings and totals are still written; only the code lists are
    // empty.
    const std::vector<std::string> empty = {
        "6 Begin dumping i/o counters:", "6 #Incoming UDP requests:",  "6 Total incoming UDP requests: 0",
        "6 #Outgoing UDP replies:",      "6 Total outgoing UDP replies: 0", "6 #Rejected UDP requests:",
        "6 #UDP requests not served:",
        "6 #UDP datagrams not sent, the socket's buffer full: 0",
        "6 #UDP datagrams not sent, their next hop not answering while such datagrams held their share of the send buffer: 0",
        "6 #Established TCP requests:",  "6 #TCP connect attemptions: 0",   "6 #Rejected TCP connects: 0",
        "6 #TCP connections pushed out for a newer one of their sender: 0",
        "6 #Most reply bytes one sender had unread on its TCP connections: 0",
        "6 #Load updates stored: 0",
        "6 #Load updates not stored: queue:0 dispatcher:0 not-from-daemon:0 undecodable:0 no-memory:0 "
        "not-master:0 not-a-server:0 no-static-info:0",
        "6 End dumping i/o counters:",
    };

    // The first dump writes the counts and clears them, so the second, with nothing counted in
    // between, has to match the empty one.
    fill();
    logclass = LC_PERFM;
    {
        LevelLog log;
        dumpIoCounters();
        EXPECT_EQ(loggedLines(log), full);
    }
    {
        LevelLog log;
        dumpIoCounters();
        EXPECT_EQ(loggedLines(log), empty);
    }
    // Without the debug class nothing is written, yet the counters start
    // from zero again.
    fill();
    logclass = 0;
    {
        LevelLog log;
        dumpIoCounters();
        EXPECT_TRUE(loggedLines(log).empty()) << log.all();
    }
    logclass = LC_PERFM;
    LevelLog log;
    dumpIoCounters();
    EXPECT_EQ(loggedLines(log), empty);
}

TEST_F(ReqStats, ALongCounterListGoesOnInFurtherLinesAndItsTotalDoesNotOverflow) {
    // The array is written directly because countUdpIn refuses code 0, and the dump walks that
    // slot too.
    for (int code = 0; code < DOK_REQ_SLOTS; code++)
        ioCounters.udpIn[code] = 20000000;
    logclass = LC_PERFM;
    LevelLog log;
    dumpIoCounters();
    std::vector<std::string> lines = loggedLines(log);
    const std::string heading = "6 #Incoming UDP requests:";
    std::string entries;
    // The 207 entries come to about 2600 characters, more than two lines of 1023 can hold. Each
    // further line repeats the heading, so cutting it off and joining the rests gives the whole
    // list again.
    size_t listLines = 0;
    for (const std::string& line : lines) {
        if (line.rfind(heading, 0) != 0)
            continue;
        listLines++;
        // The level and the blank in front of the text, two characters, are not part of the logged
        // line.
        EXPECT_LE(line.size() - 2, 1023u) << "a line outgrew its buffer";
        entries += line.substr(heading.size());
    }
    EXPECT_GT(listLines, 1u);
    std::string expected;
    for (int code = 0; code < DOK_REQ_SLOTS; code++)
        expected += " " + std::to_string(code) + ":20000000";
    EXPECT_EQ(entries, expected) << "every entry once, in order, none cut";
    // 207 slots of 20000000 make 4140000000, above the 2147483647 that a signed 32-bit total could
    // hold.
    EXPECT_NE(log.all().find("6 Total incoming UDP requests: 4140000000\n"), std::string::npos) << log.all();
}

}  // namespace
