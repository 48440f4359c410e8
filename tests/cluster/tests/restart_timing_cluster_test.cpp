// How long a restart and a take-over take on seven hosts (candidates hosta,
// hostb and hostc, hosts hostd to hostg outside the master list) at the
// timings the pages use, EXINTERVAL = 5 and every other setting at its
// default: the pages' figures are the lines this test prints ("[ NOTE ]",
// with the machine's load averages), so that anyone can measure them again.
// What it checks holds however busy the machine is: a host outside the
// master list that restarts sends nothing to the candidates before the
// master's announcement reaches it, takes its configuration from the master
// only after that (each after a wait of its own), and then reports its load;
// the second candidate takes the master role once the master stops, not the
// third, and the third once the second stops.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;
using dok::test::DokStart;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 37152;
const std::string kNet = "198.18.152.";
const std::vector<std::string> kHosts = {"hosta", "hostb", "hostc", "hostd", "hoste", "hostf", "hostg"};
const std::vector<std::string> kOutside = {"hostd", "hoste", "hostf", "hostg"};

// The timings of the cluster file (EXINTERVAL) and the defaults of the rest,
// for the bounds the notes print beside what was measured.
constexpr double kE = 5;  // EXINTERVAL
constexpr double kS = 5;  // EDOK_POLL_INTERVAL
constexpr int kL = 5;     // HOST_INACTIVITY_LIMIT
constexpr int kM = 2;     // MASTER_INACTIVITY_LIMIT

const char kNowMaster[] = "initNewMaster: This is now the master host.";
// What a host outside the master list logs (class LC_COMM) as it asks a
// candidate who the master is, as it asks the sender of an announcement
// over a connection, and as it has its configuration; and the master as a
// host's load comes in.
const char kWhoIsMaster[] = "announceMasterToHost: Sending request to DOK on";
const char kAnnouncementHeard[] = "confirmAnnouncement: asking hosta at";
const char kConfigured[] = "minSDokConfData unpacked";
// The wait it draws before it fetches its configuration.
const char kFetchWait[] = "masterRegister: SDOK wait ";
const std::string kLoadFrom = "rcvLoadVector: Received load update from host <";

// A host's daemon log read on from where the last read ended.
class LogFollower {
public:
    explicit LogFollower(std::string path) : path_(std::move(path)) {}
    // The text written since the last call.
    std::string fresh() {
        std::ifstream in(path_, std::ios::binary);
        if (!in)
            return "";
        in.seekg((std::streamoff)offset_);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        offset_ += text.size();
        return text;
    }

private:
    std::string path_;
    size_t offset_ = 0;
};

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string loadAverages() {
    std::string text = dok::test::readFile("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

class RestartTiming : public DokCluster {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        std::vector<dok::test::DokServer> servers;
        for (size_t i = 0; i < kHosts.size(); i++) {
            l.hosts.push_back({kHosts[i], kNet + std::to_string(i + 1)});
            servers.push_back({kHosts[i], ""});
        }
        l.port = kPort;
        l.masterList = "hosta hostb hostc";
        l.clusterFile = "Begin ClusterAdmins\nADMINISTRATORS = root\nEnd ClusterAdmins\n\n"
                        "Begin Parameters\nEXINTERVAL = 5\nEnd Parameters\n\n" +
                        dok::test::dokHostSection(servers);
        return l;
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DokCluster::SetUp());
        if (IsSkipped())
            return;
        for (const char* h : {"hosta", "hostd", "hoste", "hostf", "hostg"})
            setConf(h, dok::test::kDokDebugLog);
        ASSERT_NO_FATAL_FAILURE(startAll(kHosts, DokStart::production()));
    }
    std::string logFile(const std::string& host) const { return logDirOf(host) + "/dok.log." + host; }
};

// Eight restarts, each host outside the master list twice, one at a time:
// from the new daemon's start to the master's announcement, to its
// configuration and to its first load at the master.
TEST_F(RestartTiming, AHostOutsideTheMasterListWaitsForTheMastersAnnouncementAfterARestart) {
    struct Times {
        std::string host;
        double announced = -1, configured = -1, loaded = -1;
    };
    std::vector<Times> all;
    std::set<int> waits;
    LogFollower master(logFile("hosta"));
    std::map<std::string, LogFollower> hosts;
    for (const std::string& h : kOutside)
        hosts.emplace(h, LogFollower(logFile(h)));
    for (int round = 0; round < 2; round++) {
        for (const std::string& h : kOutside) {
            SCOPED_TRACE(h);
            LogFollower& own = hosts.at(h);
            own.fresh();
            ASSERT_EQ(admin(h, {"reconfig"}).status, 0) << logTail(h);
            // From the new daemon's first line on, everything it logs.
            std::string since;
            ASSERT_TRUE(eventually([&] {
                since += own.fresh();
                const size_t start = since.find("Dok starting...");
                if (start == std::string::npos)
                    return false;
                since.erase(0, start);
                return true;
            })) << logTail(h);
            const Clock::time_point t0 = Clock::now();
            master.fresh();
            Times t{h};
            ASSERT_TRUE(eventually([&] {
                since += own.fresh();
                if (t.announced < 0 && since.find(kAnnouncementHeard) != std::string::npos)
                    t.announced = secondsSince(t0);
                if (t.configured < 0 && since.find(kConfigured) != std::string::npos)
                    t.configured = secondsSince(t0);
                if (t.loaded < 0 && master.fresh().find(kLoadFrom + h + ">") != std::string::npos)
                    t.loaded = secondsSince(t0);
                return t.announced >= 0 && t.configured >= 0 && t.loaded >= 0;
            })) << logTail(h) << logTail("hosta");
            const size_t heard = since.find(kAnnouncementHeard);
            EXPECT_EQ(since.substr(0, heard).find(kWhoIsMaster), std::string::npos)
                << "the restarted host asked a candidate before the master's announcement reached it\n"
                << since.substr(0, heard);
            EXPECT_GT(since.find(kConfigured), heard) << "configured before the master's announcement\n" << since;
            const size_t wait = since.find(kFetchWait);
            ASSERT_NE(wait, std::string::npos) << since;
            waits.insert(std::stoi(since.substr(wait + strlen(kFetchWait))));
            all.push_back(t);
        }
    }
    std::cout << std::fixed << std::setprecision(1);
    for (const Times& t : all)
        std::cout << "[ NOTE     ] " << t.host << " restarted: the master's announcement " << t.announced
                  << " s after its start, configured " << t.configured << " s (" << t.configured - t.announced
                  << " s after the announcement), its first load at the master " << t.loaded << " s ("
                  << t.loaded - t.announced << " s after the announcement)\n";
    std::cout << "[ NOTE     ] load averages " << loadAverages() << "\n";
    // Each daemon draws its own wait before the fetch: the same one in
    // every daemon would spread nothing.
    EXPECT_GT(waits.size(), 1u) << "every restarted daemon waited " << *waits.begin() << " ms";
}

// The master stops (killed, its host up: a probe of it is refused at once),
// then the second candidate that took its place.
TEST_F(RestartTiming, TheCandidatesTakeOverInTurnAfterTheMasterStops) {
    struct Step {
        std::string stopped, next, other;
        int place;  // of next in the master list, from 0
    };
    const Step steps[] = {{"hosta", "hostb", "hostc", 1}, {"hostb", "hostc", "", 2}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.next);
        ASSERT_TRUE(waitForMaster({"hostc", "hostd"}, s.stopped));
        LogFollower next(logFile(s.next));
        next.fresh();
        stop(s.stopped);
        const Clock::time_point t0 = Clock::now();
        std::string text;
        ASSERT_TRUE(eventually([&] {
            text += next.fresh();
            return text.find(kNowMaster) != std::string::npos;
        })) << logTail(s.next);
        const double took = secondsSince(t0);
        if (!s.other.empty()) {
            EXPECT_EQ(logOf(s.other).find(kNowMaster), std::string::npos) << logTail(s.other);
        }
        const int counts = kL + s.place * kM;
        std::cout << std::fixed << std::setprecision(1) << "[ NOTE     ] " << s.next << " (place " << s.place
                  << ") took the master role " << took << " s after " << s.stopped << " stopped; its count of "
                  << counts + 1 << " exchange intervals without an announcement gives " << counts * kE - kS << " to "
                  << (counts + 1) * kE << " s; load averages " << loadAverages() << "\n";
    }
}

}  // namespace
