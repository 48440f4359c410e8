// The provisioning module in real daemons: two master candidates load the
// stand-in provisioning library the build made, whose world file (shared by
// both) holds the hypervisors hv1 and hv2, two servers of the cluster file
// that run no daemon. The master's refresh turns the world into what the
// cluster sees of them: usable or not, processors, memory and host type from
// the machine records, the memory load from the world's figure. The library
// thread does the slow library calls, so a slow library never holds up the
// daemon's answers.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/dok_cluster.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace dok::test;

constexpr int kPort = 36490;
// The status bit of a provisioning host that can take work.
constexpr unsigned kVyUsable = 0x4000000;
const std::vector<std::string> kCandidates = {"hosta", "hostb"};

const char* const kWorldOn =
    "hypervisor hyp-1 name=hv1 host=hv1 state=on group=rg1 hvtype=KVMX maxmem=8192 mem=3000 ncpus=16\n"
    "hypervisor hyp-2 name=hv2 host=hv2 state=on group=rg1 hvtype=KVMX maxmem=4096 mem=1500 ncpus=8\n";

class ProvisionCluster : public DokCluster {
protected:
    // The candidates, hv1 and hv2 in the hosts file and the cluster file
    // with the resource "vyhost"; the module's settings in every
    // candidate's configuration directory unless withoutXml.
    void buildCluster(bool withLibrary = true, bool withXml = true) {
        DokLayout l;
        l.hosts = {{"hosta", "198.18.9.1"}, {"hostb", "198.18.9.2"}};
        l.port = kPort;
        l.extraHostLines = "198.18.9.11 hv1\n198.18.9.12 hv2\n";
        l.shared = dok::test::dokSharedFile(
            dok::test::kBigmemResource + "vyhost        Boolean  ()        ()          (provisioning server)\n",
            "KVMX\n");
        l.clusterFile =
            dok::test::dokClusterFile({{"hosta", ""}, {"hostb", ""}, {"hv1", "vyhost"}, {"hv2", "vyhost"}});
        l.conf = {"QAL_LOG_MASK=LOG_DEBUG", "QAL_DEBUG_DOK=\"LC2_VY\""};
        ASSERT_NO_FATAL_FAILURE(build(l));
        rewriteWorld(kWorldOn);
        for (const std::string& h : kCandidates) {
            std::vector<std::string> lines = {"KXB_SHAREDIR=" + dirOf(h) + "/share"};
            if (withLibrary)
                lines.push_back("QAL_LIBDIR=" + buildPath("platform/zur"));
            setConf(h, lines);
            if (withXml)
                dok::test::writeFile(confOf(h) + "/vy_conf.c1.xml",
                                     "<?xml version=\"1.0\"?>\n<vy_conf>\n<ParametersConf>\n"
                                     "<Parameter name=\"VY_CONNECT_STRING\"><Value>test::" +
                                         world() +
                                         "</Value></Parameter>\n"
                                         "<Parameter name=\"VY_INVENTORY_UPDATE_INTERVAL\"><Value>2</Value>"
                                         "</Parameter>\n</ParametersConf>\n</vy_conf>\n");
        }
    }
    // Starts hostb, then hosta, which takes the master role.
    void startCandidates() {
        for (const char* h : {"hostb", "hosta"})
            ASSERT_NE(start(h, DokStart::withEnv({"ZUR_CALL_LOG=" + callLogPath(h)})), nullptr);
        ASSERT_TRUE(waitForMaster(kCandidates, "hosta"));
    }

    std::string world() const { return dir_.path() + "/world.txt"; }
    std::string callLogPath(const std::string& host) const { return dirOf(host) + "/zur.calls"; }
    // The world replaced whole, as the library's other users would.
    void rewriteWorld(const std::string& text) {
        dok::test::writeFile(world() + ".new", text);
        ASSERT_EQ(rename((world() + ".new").c_str(), world().c_str()), 0);
    }

    // Waits until "dokq load" on the host shows hv1 and hv2 as wanted: usable
    // (with the provisioning bit) or not (without it, and unavailable). No
    // daemon runs on a hypervisor, so the master never hears it and counts it
    // unavailable either way; the provisioning bit is what says it can take
    // work.
    bool waitForStates(const std::string& host, bool hv1Usable, bool hv2Usable, Table* rows, Answer* a) const {
        return waitForTable(
            host, {"load"},
            [&](Table& t) {
                for (auto [name, usable] : {std::pair{"hv1", hv1Usable}, std::pair{"hv2", hv2Usable}}) {
                    if (t.count(name) == 0)
                        return false;
                    const unsigned status = statusOf(t[name]);
                    const bool shown = (status & kVyUsable) != 0;
                    const bool off = (status & kVyUsable) == 0 && (status & kUnavailable) != 0;
                    if (usable ? !shown : !off)
                        return false;
                }
                return true;
            },
            rows, a);
    }

    // The host's library calls that waited the world's delay to the end.
    int delaysOver(const std::string& host) const {
        return dok::test::countOf(dok::test::readFile(callLogPath(host)), " delay over\n");
    }
    // Whether the host's library thread is inside a query held by the hold
    // file: its last call-log line says the query found the file. Such a
    // query waits until the file goes, even one that began before the file
    // was made.
    bool inHeldQuery(const std::string& host) const {
        const std::string calls = dok::test::readFile(callLogPath(host));
        if (calls.size() < 2)
            return false;
        const size_t start = calls.rfind('\n', calls.size() - 2);
        const std::string last = calls.substr(start == std::string::npos ? 0 : start + 1);
        return last.rfind("zur_Get", 0) == 0 && last.size() > 6 && last.compare(last.size() - 6, 6, " held\n") == 0;
    }

    // The candidates started and the world shown; then every query of the
    // library waits while the hold file exists: as long as the test likes,
    // however slowly a loaded machine answers.
    std::string hold() const { return dir_.path() + "/hold"; }
    void startWithAHoldFile() {
        ASSERT_NO_FATAL_FAILURE(buildCluster());
        ASSERT_NO_FATAL_FAILURE(startCandidates());
        Table rows;
        Answer a;
        ASSERT_TRUE(waitForStates("hostb", true, true, &rows, &a)) << a.out << a.err << logTail("hosta");
        ASSERT_NO_FATAL_FAILURE(rewriteWorld(std::string(kWorldOn) + "option hold=" + hold() + "\n"));
        ASSERT_TRUE(dok::test::waitFor([&] { return delaysOver("hosta") > 0; }))
            << dok::test::readFile(callLogPath("hosta"));
    }
    // Makes the hold file and waits until the master's library thread is
    // inside a query it holds, held until the file goes.
    void holdTheMastersQuery() {
        dok::test::writeFile(hold(), "");
        ASSERT_TRUE(dok::test::waitFor([&] { return inHeldQuery("hosta"); }))
            << dok::test::readFile(callLogPath("hosta"));
    }

    // A lone master candidate whose module stays off: its hypervisors stay
    // unusable once its periodic work has run (it announces itself from
    // there), and the library is never called.
    void expectModuleOff() {
        ASSERT_NE(start("hosta", DokStart::withEnv({"ZUR_CALL_LOG=" + callLogPath("hosta")})), nullptr);
        ASSERT_TRUE(waitForMaster({"hosta"}, "hosta"));
        ASSERT_TRUE(dok::test::waitFor([&] { return dok::test::countOf(logOf("hosta"), "announceMaster: announced to") >= 3; }))
            << logTail("hosta");
        Table rows;
        Answer a;
        ASSERT_TRUE(waitForStates("hosta", false, false, &rows, &a)) << a.out << a.err << logTail("hosta");
        EXPECT_EQ(dok::test::countOf(logOf("hosta"), "failed to initialize ruvane"), 0) << logTail("hosta");
        EXPECT_FALSE(std::filesystem::exists(callLogPath("hosta")));
    }

    dok::test::TempDir dir_{0755, "dok-vy"};
};

TEST_F(ProvisionCluster, TheMasterShowsHypervisorsAsTheLibraryReportsThem) {
    ASSERT_NO_FATAL_FAILURE(buildCluster());
    ASSERT_NO_FATAL_FAILURE(startCandidates());
    Table rows;
    Answer a;
    // On every host, both hypervisors usable.
    for (const std::string& h : kCandidates) {
        SCOPED_TRACE(h);
        ASSERT_TRUE(waitForStates(h, true, true, &rows, &a)) << a.out << a.err << logTail("hosta");
    }
    // Their static information comes from the machine records.
    Answer info = ask("hostb", {"hosts"});
    ASSERT_EQ(info.status, 0) << info.err;
    Table hosts = dok::test::dokqTable(info.out);
    EXPECT_EQ(hosts["hv1"]["NCPUS"], "16") << info.out;
    EXPECT_EQ(hosts["hv1"]["MAXMEM"], "8192") << info.out;
    EXPECT_EQ(hosts["hv2"]["NCPUS"], "8") << info.out;
    EXPECT_EQ(hosts["hv2"]["MAXMEM"], "4096") << info.out;
    EXPECT_EQ(hosts["hv1"]["TYPE"], "KVMX") << info.out;

    // hv2 switched off, and on again.
    std::string off = kWorldOn;
    off.replace(off.rfind("state=on"), 8, "state=off");
    ASSERT_NO_FATAL_FAILURE(rewriteWorld(off));
    ASSERT_TRUE(waitForStates("hostb", true, false, &rows, &a)) << a.out << a.err << logTail("hosta");
    ASSERT_NO_FATAL_FAILURE(rewriteWorld(kWorldOn));
    ASSERT_TRUE(waitForStates("hostb", true, true, &rows, &a)) << a.out << a.err << logTail("hosta");

    // hv2 off again, then the master killed: hostb takes over and refreshes
    // at once, showing the same states.
    ASSERT_NO_FATAL_FAILURE(rewriteWorld(off));
    ASSERT_TRUE(waitForStates("hostb", true, false, &rows, &a)) << a.out << a.err << logTail("hosta");
    stop("hosta");
    ASSERT_TRUE(waitForMaster({"hostb"}, "hostb"));
    ASSERT_TRUE(waitForStates("hostb", true, false, &rows, &a)) << a.out << a.err << logTail("hostb");
}

TEST_F(ProvisionCluster, ASlowLibraryDoesNotHoldUpTheMastersAnswers) {
    ASSERT_NO_FATAL_FAILURE(startWithAHoldFile());
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        // The master's library thread inside a held query...
        ASSERT_NO_FATAL_FAILURE(holdTheMastersQuery());
        const int over = delaysOver("hosta");
        // ...and ask the master: it answers while that query waits.
        const auto sent = std::chrono::steady_clock::now();
        Answer ping = ask("hostb", {"ping", "hosta"});
        const auto took = std::chrono::steady_clock::now() - sent;
        ASSERT_EQ(ping.status, 0) << "the answer waited for the library: " << ping.err;
        EXPECT_EQ(delaysOver("hosta"), over) << "a held query ended";
        RecordProperty("ping_ms_" + std::to_string(round),
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        // The query goes on, so that every round waits for a new one.
        ASSERT_EQ(unlink(hold().c_str()), 0);
        ASSERT_TRUE(dok::test::waitFor([&] { return delaysOver("hosta") > over; }));
    }
}

// A stop ends the daemon only once its library thread has left the
// library, for the exit's destructors would free what the thread is using.
// With the thread inside a query held by the hold file, "dokadmin shutdown"
// stops the thread and waits for it; the daemon ends, with its status and
// without a sanitizer's report, once the query goes on.
TEST_F(ProvisionCluster, AStopWaitsForTheLibraryThreadToLeaveTheLibrary) {
    ASSERT_NO_FATAL_FAILURE(startWithAHoldFile());
    ASSERT_NO_FATAL_FAILURE(holdTheMastersQuery());

    ProgramRun* run = daemon("hosta");
    ASSERT_NE(run, nullptr);
    Answer stop = admin("hosta", {"shutdown"});
    EXPECT_EQ(stop.out + stop.err, "OK\n");
    EXPECT_TRUE(waitForLog("hosta", "wmc_fini_zurThread: entering")) << logTail("hosta");
    // Held inside the library, the thread keeps the daemon from its exit.
    const std::string stat = dok::test::readFile("/proc/" + std::to_string(run->pid()) + "/stat");
    const size_t state = stat.rfind(") ");
    EXPECT_TRUE(state != std::string::npos && stat[state + 2] != 'Z')
        << "the daemon ended while its library thread was inside the library: " << stat;
    ASSERT_EQ(unlink(hold().c_str()), 0);
    EXPECT_EQ(run->waitExit(), 0) << logTail("hosta");
    EXPECT_EQ(run->err().find("Sanitizer"), std::string::npos) << logTail("hosta");
    EXPECT_EQ(run->err().find("runtime error"), std::string::npos) << logTail("hosta");
}

TEST_F(ProvisionCluster, WithoutTheLibraryDirectoryTheModuleStaysOff) {
    ASSERT_NO_FATAL_FAILURE(buildCluster(false, true));
    ASSERT_NO_FATAL_FAILURE(expectModuleOff());
    EXPECT_EQ(dok::test::countOf(logOf("hosta"), "rvmod_init: QAL_LIBDIR is not defined"), 1) << logOf("hosta");
}

TEST_F(ProvisionCluster, WithoutItsSettingsFileTheModuleStaysOffSilently) {
    ASSERT_NO_FATAL_FAILURE(buildCluster(true, false));
    ASSERT_NO_FATAL_FAILURE(expectModuleOff());
    EXPECT_EQ(dok::test::countOf(logOf("hosta"), "rvmod_init:"), 0) << logOf("hosta");
}

}  // namespace
