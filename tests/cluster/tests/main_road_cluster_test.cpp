// The main road end to end: five real daemons, master candidates A, B and C
// and hosts D and E outside the master list, each in a network namespace of
// its own under its own host name, asked only through dokq run inside a host's
// namespace. One scenario in order: cold start (A is master, event 5 on A),
// availability and static information, a placement raising the chosen host's
// load, A killed and B taking over once it could have counted A's silence
// while C never does, D killed and configured again, A restarted and taking
// the role back from B ("Give in master", event 6). The hand-overs are judged
// by what the daemons report and by their order; only a hang makes one late.
// Throughout, a query loop asks every live daemon once a sample interval and
// checks that each question is answered and that two daemons never both
// answer as master beyond a hand-over; no daemon ends unexpectedly and none
// reports a sanitizer finding.
//
// Beside it, the steps of D and E alone: unconfigured until the master's
// announcement configures them, D stopped and declared unavailable once, and
// a configuration too large for the announcement fetched over TCP.
//
// Hosts outside the master list need the daemon's start-up without a master
// list entry; while the daemon ends there instead ("waitmasterann" or
// "slaveOnlyInit" logged), the scenario runs with A, B and C only and the
// steps of D and E are reported skipped.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "comm/wire/header.h"
#include "tests/support/dok_cluster.h"

namespace {

using dok::test::DokCluster;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 36480;
const std::vector<std::string> kCandidates = {"hosta", "hostb", "hostc"};
const std::vector<std::string> kOutside = {"hostd", "hoste"};

// The compressed timings of the cluster file, and the defaults of the others.
constexpr double kE = 1.0;  // EXINTERVAL
constexpr double kS = 0.5;  // EDOK_POLL_INTERVAL
constexpr int kL = 5;       // host inactivity limit
constexpr int kM = 2;       // master inactivity limit
constexpr int kR = 2;       // retry limit
// The /proc/loadavg every daemon reads, and the r1m every report carries.
const char kSteadyLoad[] = "0.50 0.40 0.30 1/80 100\n";
constexpr float kSteadyR1m = 0.50f;
// A placement's raise of r1m and r15s, at least (a fifth of the step of
// 0.4), and how closely two reported values agree.
constexpr float kLeastRaise = 0.05f;
constexpr float kLoadTolerance = 0.01f;
// Rounds of the query loop under way at once.
constexpr int kRoundsInFlight = 10;

// What a daemon logs as it takes the master role.
const char kNowMaster[] = "initNewMaster: This is now the master host.";

// The lines the stand-in start-up of a host outside the master list logs as
// it ends the daemon.
const char* const kOutsideStandIn[] = {"waitmasterann: the configuration from the master is not available yet",
                                       "slaveOnlyInit: a host outside the master list cannot start yet"};

const char* const kSanitizerReports[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                                         "WARNING: ThreadSanitizer", "ERROR: UndefinedBehaviorSanitizer"};

// Rows of extra Boolean resources, which make the resource table larger than
// a master announcement holds.
std::string padding(int extra) {
    std::string rows;
    for (int i = 0; i < extra; i++) {
        char name[40];
        snprintf(name, sizeof name, "padding_resource_for_size_%03d", i);
        rows += std::string(name) + "  Boolean  ()  ()  (padding)\n";
    }
    return rows;
}

// One sample of the query loop: the daemons that answered as master, and
// whether a hand-over window was open at any time while it was asked.
struct Sample {
    std::set<std::string> claims;
    bool duringHandOver = false;
};

// What the query loop saw: each sample's claims of mastership, the questions
// left without an acceptable answer.
struct LoopRecord {
    std::mutex mutex;
    std::vector<Sample> claims;
    std::vector<std::string> failures;
    std::vector<std::string> slow;  // questions answered after more than a second
    int samples = 0;
};

class MainRoadCluster : public DokCluster {
protected:
    // Cluster "road": the candidates, then D and E outside the master list;
    // every daemon posts its events to a file of its host.
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = dok::test::dokCandidates("198.18.9.");
        l.hosts.push_back({"hostd", "198.18.9.4"});
        l.hosts.push_back({"hoste", "198.18.9.5"});
        l.port = kPort;
        l.masterList = "hosta hostb hostc";
        l.clusterName = "road";
        l.events = true;
        return l;
    }
    void TearDown() override {
        stopLoop();
        DokCluster::TearDown();
    }

    // The host's dok process: the child of the program that gave it a
    // process table of its own.
    pid_t daemonProcess(const std::string& host) const {
        const pid_t run = daemon(host)->pid();
        const std::string children =
            dok::test::readFile("/proc/" + std::to_string(run) + "/task/" + std::to_string(run) + "/children");
        return children.empty() ? run : (pid_t)std::stol(children);
    }
    // Every daemon sees a load of its own that the machine's does not move,
    // so that what a placement adds is all that changes the placed host's
    // load values.
    dok::test::ProgramRun* start(const std::string& host, dok::test::DokStart how = {}) {
        if (how.loadavg.empty())
            how.loadavg = kSteadyLoad;
        return DokCluster::start(host, how);
    }

    // Kills the host's daemon; its output stays in its log.
    void kill(const std::string& host) {
        setLive(host, false);
        stop(host);
    }

    // The log lines of LC_COMM at LOG_DEBUG (set before the host's daemon
    // starts): how a host outside the master list took its configuration,
    // and how the master sent it.
    void logComm(const std::string& host) const {
        setConf(host, {"QAL_DEBUG_DOK=\"LC_COMM\"", "QAL_LOG_MASK=LOG_DEBUG"});
    }
    // What the host's running daemon wrote to standard error (its log in
    // debug mode).
    std::string errOf(const std::string& host) const {
        return daemon(host) != nullptr ? daemon(host)->err() : "";
    }
    // The host's row of "dokq load" asked on the master host; empty when not listed.
    std::map<std::string, std::string> rowOf(const std::string& master, const std::string& host) const {
        Table rows = loadTable(master);
        return rows.count(host) == 1 ? rows[host] : std::map<std::string, std::string>{};
    }
    bool available(const std::string& master, const std::string& host) const {
        auto row = rowOf(master, host);
        return !row.empty() && !(statusOf(row) & kUnavailable);
    }
    // The events file of the host as it stands, for a failure's message.
    std::string events(const std::string& host) const { return dok::test::readFile(dirOf(host) + "/events"); }

    void setLive(const std::string& host, bool live) {
        std::lock_guard<std::mutex> lock(liveMutex_);
        if (live)
            live_.insert(host);
        else
            live_.erase(host);
    }
    std::set<std::string> live() {
        std::lock_guard<std::mutex> lock(liveMutex_);
        return live_;
    }
    // A hand-over window opens (answers of master unknown or down are
    // accepted) until closed.
    void handOver(bool open) {
        handingOver_ = open;
        windowSeq_++;
    }

    // The query loop: once a sample interval two rounds of questions start,
    // one asking every live daemon for the cluster name and its master (a
    // sample of who answers as master), one asking the master for load and
    // host information; each round on a thread of its own, so that a
    // question waiting out a dead master (the library's receive time-out,
    // 20 s) does not hold back the samples; at most kRoundsInFlight rounds
    // of each kind at a time.
    void startLoop() {
        loop_ = std::thread([this] {
            std::vector<std::thread> rounds;
            while (!stopLoop_) {
                const auto begin = Clock::now();
                for (bool masterSide : {false, true}) {
                    std::atomic<int>& inFlight = masterSide ? masterInFlight_ : daemonsInFlight_;
                    if (inFlight >= kRoundsInFlight)
                        continue;
                    inFlight++;
                    rounds.emplace_back([this, masterSide, &inFlight] {
                        round(masterSide);
                        inFlight--;
                    });
                }
                std::this_thread::sleep_until(begin + std::chrono::milliseconds((int)(kS * 1000)));
            }
            for (std::thread& t : rounds)
                t.join();
        });
    }
    void stopLoop() {
        stopLoop_ = true;
        if (loop_.joinable())
            loop_.join();
    }
    void round(bool masterSide) {
        const std::set<std::string> hosts = live();
        const bool windowAtStart = handingOver_;
        const int windowSeq = windowSeq_;
        struct Asked {
            std::string host;
            std::string what;
            std::unique_ptr<dok::test::ProgramRun> run;
        };
        std::vector<Asked> asked;
        const auto at = Clock::now();
        auto question = [&](const std::string& host, const std::vector<std::string>& words) {
            asked.push_back({host, words[0], cluster_->runOn(host, dokqPath(), words, {"QAL_ENVDIR=" + etcOf(host)})});
        };
        if (!masterSide) {
            for (const std::string& h : hosts) {
                question(h, {"cluster"});
                question(h, {"master"});
            }
        } else if (!hosts.empty()) {
            question(*hosts.begin(), {"load"});
            question(*hosts.begin(), {"hosts"});
        }
        std::set<std::string> claims;
        std::vector<std::string> failures;
        // The questions run side by side: one deadline bounds them all, so a
        // round that hangs fails once, not once per question.
        const auto until = at + dok::test::kEventDeadline;
        for (Asked& a : asked) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            const int status = a.run->waitExit(std::max(left, std::chrono::milliseconds(0)));
            const double took = std::chrono::duration<double>(Clock::now() - at).count();
            if (took > 1.0) {
                std::lock_guard<std::mutex> lock(record_.mutex);
                record_.slow.push_back("dokq " + a.what + " on " + a.host + ": " + std::to_string(took) + " s");
            }
            const std::string out = a.run->out();
            const std::string err = a.run->err();
            if (status == 0) {
                if (a.what == "master" && out.rfind(a.host + " ", 0) == 0)
                    claims.insert(a.host);
                if (a.what == "cluster" && out != "road\n")
                    failures.push_back(a.host + " names cluster " + out);
                continue;
            }
            // During a hand-over the library reports the master unknown, or
            // down or silent while the old one is still named, or the
            // connection a query asks over closed under it by a master that
            // gives in or is killed; and a host outside the master list,
            // which forgets its configuration when a new master takes over,
            // refuses questions until that master has configured it again.
            bool handOverAnswer = false;
            for (int e : {KXE_MASTER_UNKNOWN, KXE_MASTER_DOWN, KXE_DOK_DOWN, KXE_TIME_OUT, KXE_MSG_FAILED,
                          KXE_SLAVE_CONF_NOT_READY})
                handOverAnswer = handOverAnswer || err.rfind("dokq: " + std::to_string(e) + " ", 0) == 0;
            const bool window = windowAtStart || handingOver_ || windowSeq != windowSeq_;
            // A host gone meanwhile (killed by the scenario) is not asked.
            if ((window && handOverAnswer) || live().count(a.host) == 0)
                continue;
            failures.push_back("dokq " + a.what + " on " + a.host + " exited " + std::to_string(status) + ": " + err);
        }
        const bool duringHandOver = windowAtStart || handingOver_ || windowSeq != windowSeq_;
        std::lock_guard<std::mutex> lock(record_.mutex);
        if (!masterSide) {
            record_.samples++;
            record_.claims.push_back({claims, duringHandOver});
        }
        record_.failures.insert(record_.failures.end(), failures.begin(), failures.end());
    }

    // The host's own daemon answers its ping and names A (dokq master falls
    // back to the master list when the local daemon is down).
    bool joined(const std::string& host) const {
        return pings(host) && masterOf(host) == "hosta";
    }
    // The host's own daemon answers its ping (its port is open once start()
    // returned, so no ping is lost to a daemon not yet listening).
    bool pings(const std::string& host) const {
        Answer ping = ask(host, {"ping", host});
        return ping.status == 0 && ping.out == host + "\n";
    }
    // Waits until the daemon of a host outside the master list has joined,
    // or has ended on its stand-in start-up (the line it logged in *why).
    bool joinedOrEnded(const std::string& host, std::string* why) const {
        return eventually([&] {
            *why = endedOn(host);
            return !why->empty() || joined(host);
        });
    }
    // Waits until the host's daemon answers its ping; false, with the
    // stand-in start-up's line in *why, when the daemon ended there instead.
    bool answersPing(const std::string& host, std::string* why) const {
        return eventually([&] {
            *why = endedOn(host);
            return !why->empty() || pings(host);
        }) && why->empty();
    }
    // The line the stand-in start-up logged as it ended the host's daemon;
    // "" while it did not.
    std::string endedOn(const std::string& host) const {
        const std::string err = daemon(host)->err();
        for (const char* line : kOutsideStandIn)
            if (err.find(line) != std::string::npos)
                return line;
        return "";
    }
    // Waits until every host of the list names the master.
    bool allNameWithin(const std::vector<std::string>& hosts, const std::string& master) const {
        return eventually([&] { return allName(hosts, master); });
    }
    // Waits until every host of the list answers the cluster's name itself:
    // one outside the master list only once the new master has configured it
    // (naming the master comes sooner, from the master list), which is when
    // a hand-over ends for it.
    bool allConfiguredWithin(const std::vector<std::string>& hosts) const {
        return eventually([&] {
            for (const std::string& h : hosts)
                if (ask(h, {"cluster"}).status != 0)
                    return false;
            return true;
        });
    }
    bool posted(const std::string& host, const std::string& event) const { return eventCount(host, event) > 0; }

    std::mutex liveMutex_;
    std::set<std::string> live_;
    std::atomic<bool> handingOver_{false};
    std::atomic<int> windowSeq_{0};
    std::atomic<int> daemonsInFlight_{0};
    std::atomic<int> masterInFlight_{0};
    std::atomic<bool> stopLoop_{false};
    std::thread loop_;
    LoopRecord record_;
};

TEST_F(MainRoadCluster, FiveDaemonsFromColdStartThroughFailoverAndBack) {
    // ---- 1. Cold start: the candidates first (B and C know no master), then
    // A, which takes the role; then D and E.
    for (const std::string& h : {std::string("hostc"), std::string("hostb"), std::string("hosta")})
        ASSERT_NE(start(h), nullptr);
    std::vector<std::string> members = kCandidates;
    std::string outsideSkipped;
    for (const std::string& h : kOutside) {
        auto* run = start(h);
        std::string why;
        ASSERT_TRUE(joinedOrEnded(h, &why)) << h << " neither joined nor ended:\n" << run->err();
        if (!why.empty()) {
            run->waitExit();
            stop(h);
            outsideSkipped = "hosts outside the master list cannot start yet (" + why + ")";
            break;
        }
        members.push_back(h);
    }
    for (const std::string& h : members)
        setLive(h, true);
    // The placement below must find its hosts however late it comes.
    ASSERT_NO_FATAL_FAILURE(standInForRemoteExecution(members));
    ASSERT_TRUE(allNameWithin(members, "hosta")) << logOf("hosta");
    for (const std::string& h : members)
        EXPECT_EQ(ask(h, {"cluster"}).out, "road\n") << h;
    EXPECT_TRUE(eventually([&] { return posted("hosta", "5 road hosta"); }))
        << "event 5 on A";
    startLoop();

    // ---- 2. Availability: every member listed without 0x10000, each with
    // valid static information.
    Table rows;
    ASSERT_TRUE(eventually([&] {
        rows = loadTable("hostb");
        for (const std::string& h : members)
            if (rows.count(h) == 0 || (statusOf(rows[h]) & 0x10000))
                return false;
        return true;
    })) << logOf("hosta");
    Table hosts;
    ASSERT_TRUE(eventually([&] {
        Answer a = ask("hostc", {"hosts"});
        hosts = dok::test::dokqTable(a.out);
        for (const std::string& h : members)
            if (hosts.count(h) == 0 || hosts[h]["VERSION"] != "26")
                return false;
        return true;
    }));
    for (const std::string& h : members) {
        SCOPED_TRACE(h);
        EXPECT_GT(std::stoi(hosts[h]["NCPUS"]), 0);
        EXPECT_GT(std::stoi(hosts[h]["MAXMEM"]), 0);
        EXPECT_EQ(hosts[h]["TREE"], "yes");
    }

    // ---- 3. Placement: the master raises the chosen host's r15s and r1m.
    // A placement tells the master alone (by the job-transfer notice it sends
    // itself after the reply), never the chosen host, so the raise stands on
    // the master only until that host's next load report replaces it: every
    // exchange while the machine's utilisation or free memory moves. A load
    // question asked at once can overtake the notice (it is asked again, on
    // one socket), and on a busy machine the host's report can be served
    // right after the notice, before any question: that placement's raise is
    // never seen, and the next placement is the next chance. The raise is
    // judged against the load every host reports of itself, not against the
    // answer before the placement, which may still carry an earlier
    // placement's raise: r1m is the fixed file's, and a placement of one task
    // adds the same step to r15s and r1m (a fifth of it when the host was
    // raised within the last two exchange intervals), so only a raise lifts
    // r1m, and it lifts r15s by as much.
    EXPECT_EQ(ask("hostb", {"place", "1"}).status, 0) << "dokq place";
    {
        std::string seen;
        auto sender = senderIn("hostb");
        ASSERT_TRUE(sender != nullptr && sender->ok());
        auto raisedIn = [](const std::vector<float>& v) {
            const float step = v[1] - kSteadyR1m;
            return step > kLeastRaise && v[0] > step - kLoadTolerance;
        };
        int placements = 0;
        std::string broken;  // an answer missing or wrong: no later placement mends that
        const bool raised = eventually([&] {
            daemontest::Request place;
            place.names = {"hostb"};
            auto got = placeBetweenLoads("hostb", "hosta", place, &broken);
            if (!got.has_value())
                return true;
            if (got->placed.size() != 1u) {
                broken = std::to_string(got->placed.size()) + " hosts placed for one task";
                return true;
            }
            placements++;
            const std::string host = got->placed.front().first;
            const daemontest::LoadHost* b = got->before.host(host);
            const daemontest::LoadHost* a = got->after.host(host);
            if (b == nullptr || a == nullptr) {
                broken = host + " missing from a load answer";
                return true;
            }
            std::vector<float> after = a->values;
            for (int again = 0; again < 3 && !raisedIn(after); again++) {
                daemontest::Request load;
                load.names = {"hostb"};
                load.numHosts = 99999;
                auto reply = request(*sender, "hosta", DOK_LOAD_REQ, load.encode(), std::chrono::seconds(5));
                auto decoded = reply ? daemontest::decodeLoad(reply->body, reply->hdr) : std::nullopt;
                if (decoded && decoded->host(host) != nullptr)
                    after = decoded->host(host)->values;
            }
            if (placements <= 20)
                seen += host + ": r15s " + std::to_string(b->values[0]) + " -> " + std::to_string(after[0]) + ", r1m " +
                    std::to_string(b->values[1]) + " -> " + std::to_string(after[1]) + "\n";
            return raisedIn(after);
        });
        ASSERT_TRUE(broken.empty()) << broken;
        EXPECT_TRUE(raised) << placements << " placements, none seen raising its host; the first:\n" << seen;
    }

    // ---- 4. SIGKILL A: B takes over, not before it could have counted A's
    // silence to its limit after A's last announcement (at most one sample
    // interval before the kill); C never does; every live host names B; the
    // hosts are unavailable on B (A for good), then the live ones available
    // again.
    std::vector<std::string> survivors;
    for (const std::string& h : members)
        if (h != "hosta")
            survivors.push_back(h);
    handOver(true);
    const int bTookOverBefore = eventCount("hostb", "5 road hostb");
    const auto killedAt = Clock::now();
    kill("hosta");
    ASSERT_TRUE(eventually([&] { return eventCount("hostb", "5 road hostb") > bTookOverBefore; }))
        << logOf("hostb");
    const double tookOver = std::chrono::duration<double>(Clock::now() - killedAt).count();
    // The silence is counted at exchanges, and one may come a sample early:
    // the bound allows one exchange less.
    EXPECT_GE(tookOver, (kL + kM - 1) * kE - kS) << "B took over too early";
    const auto bAt = Clock::now();
    EXPECT_TRUE(allNameWithin(survivors, "hostb")) << "every survivor naming B\n" << logOf("hostb");
    const double followed = std::chrono::duration<double>(Clock::now() - bAt).count();
    EXPECT_TRUE(allConfiguredWithin(survivors)) << "every survivor configured by B\n" << logOf("hostb");
    // A is down for B; the live hosts come back.
    EXPECT_TRUE(eventually([&] {
        rows = loadTable("hostc");
        if (rows.count("hosta") == 0 || !(statusOf(rows["hosta"]) & 0x10000))
            return false;
        for (const std::string& h : survivors)
            if (rows.count(h) == 0 || (statusOf(rows[h]) & 0x10000))
                return false;
        return true;
    })) << logOf("hostb");
    handOver(false);

    // ---- 5. D killed and restarted: configured again from the master, and
    // available again.
    if (outsideSkipped.empty()) {
        handOver(true);
        kill("hostd");
        ASSERT_NE(start("hostd"), nullptr);
        EXPECT_TRUE(allNameWithin({"hostd"}, "hostb")) << logOf("hostd");
        EXPECT_TRUE(allConfiguredWithin({"hostd"})) << logOf("hostd");
        EXPECT_TRUE(eventually([&] {
            rows = loadTable("hostc");
            return rows.count("hostd") == 1 && !(statusOf(rows["hostd"]) & 0x10000);
        })) << logOf("hostb");
        setLive("hostd", true);
        handOver(false);
    }

    // ---- 6. A restarted: master again at its start-up; B gives in (logged,
    // event 6); C, D and E follow A.
    handOver(true);
    const auto restartedAt = Clock::now();
    ASSERT_NE(start("hosta"), nullptr);
    ASSERT_TRUE(eventually([&] { return masterOf("hosta") == "hosta"; })) << logOf("hosta");
    const double back = std::chrono::duration<double>(Clock::now() - restartedAt).count();
    // It took the role as it started, after its take-over delay, and B gave
    // it in on A's announcement.
    EXPECT_TRUE(eventually([&] { return errOf("hosta").find(kNowMaster) != std::string::npos; }))
        << errOf("hosta");
    EXPECT_TRUE(eventually([&] { return logOf("hostb").find("Give in master to <hosta>") != std::string::npos; }))
        << logOf("hostb");
    EXPECT_TRUE(eventually([&] { return posted("hostb", "6 road hostb"); }))
        << "hostb's events:\n" << events("hostb") << logTail("hostb", 6000);
    setLive("hosta", true);
    EXPECT_TRUE(allNameWithin(members, "hosta")) << logOf("hosta");
    EXPECT_TRUE(allConfiguredWithin(members)) << logOf("hosta");
    handOver(false);
    // One more round once settled.
    const int samplesNow = record_.samples;
    EXPECT_TRUE(eventually([&] { return record_.samples > samplesNow + 1; })) << "the query loop's next samples";
    stopLoop();

    // ---- Throughout: every question answered, never two masters beyond a
    // hand-over, no daemon ended, no sanitizer report.
    {
        std::lock_guard<std::mutex> lock(record_.mutex);
        EXPECT_GT(record_.samples, 10);
        if (!record_.slow.empty())
            std::cout << "[ NOTE     ] " << record_.slow.size() << " of the loop's questions waited more than a second, "
                      << "the first: " << record_.slow.front() << "\n";
        for (const std::string& f : record_.failures)
            ADD_FAILURE() << f;
        // Two claims may meet in a sample asked while a hand-over was under
        // way (until every host names the new master, which the scenario
        // waits for before it closes the window); never outside one. The
        // questions of one sample may be answered seconds apart on a busy
        // machine, so the rule is judged by the window, not by the samples'
        // order.
        for (const Sample& sample : record_.claims) {
            if (sample.claims.size() > 1 && !sample.duringHandOver) {
                std::string who;
                for (const std::string& h : sample.claims)
                    who += " " + h;
                ADD_FAILURE() << "two daemons answered as master outside a hand-over:" << who;
            }
        }
    }
    for (const auto& [host, run] : daemons_) {
        // Running, not a zombie: the run reaps it only when the test ends.
        const std::string stat = dok::test::readFile("/proc/" + std::to_string(run->pid()) + "/stat");
        const size_t close = stat.rfind(')');
        EXPECT_TRUE(close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z')
            << host << " ended:\n" << run->err();
    }
    for (const auto& h : layout().hosts) {
        const std::string out = logOf(h.name);
        for (const char* report : kSanitizerReports)
            EXPECT_EQ(out.find(report), std::string::npos) << h.name << ":\n" << out;
    }
    EXPECT_FALSE(posted("hostc", "5 road hostc")) << "C took over";
    std::cout << "[ NOTE     ] B took over " << tookOver << " s after A was killed, the hosts followed in " << followed
              << " s, A was master again " << back << " s after its restart; " << record_.samples << " samples\n";
    if (!outsideSkipped.empty())
        std::cout << "[ NOTE     ] ran with A, B and C only: " << outsideSkipped << "\n";
}

// Hosts D and E outside the master list, started before any master: each
// answers the cluster name with the library's slave-not-ready error until
// the master's announcement configures it, and with the name after. D is
// then stopped (SIGSTOP): the master declares it unavailable L + R + 1
// exchanges after its last vector and posts event 1 once; continued
// (SIGCONT), D is available again. Skipped, with the reason, while the
// daemon's start-up ends on such a host.
TEST_F(MainRoadCluster, HostsOutsideTheMasterListTakePartInTheScenario) {
    logComm("hosta");
    logComm("hostd");
    const std::string notReady = "dokq: " + std::to_string(KXE_SLAVE_CONF_NOT_READY) + " " +
                                 kx_errmsg[KXE_SLAVE_CONF_NOT_READY] + "\n";
    for (const std::string& h : kOutside) {
        auto* run = start(h);
        std::string why;
        const bool up = answersPing(h, &why);
        if (!why.empty())
            GTEST_SKIP() << "the steps of D and E in FiveDaemonsFromColdStartThroughFailoverAndBack are skipped: the "
                            "daemon ends on a host outside the master list (" << why << ")";
        ASSERT_TRUE(up) << h << ":\n" << run->err();
        Answer name = ask(h, {"cluster"});
        EXPECT_NE(name.status, 0) << h << ": " << name.out;
        EXPECT_EQ(name.err, notReady) << h;
    }

    ASSERT_NE(start("hosta"), nullptr);
    ASSERT_TRUE(allNameWithin({"hosta", "hostd", "hoste"}, "hosta")) << logOf("hosta") << logOf("hostd");
    for (const std::string& h : kOutside) {
        Answer name = ask(h, {"cluster"});
        EXPECT_EQ(name.status, 0) << h << ": " << name.err;
        EXPECT_EQ(name.out, "road\n") << h;
    }
    // Configured from the announcement, not over TCP.
    EXPECT_NE(logOf("hosta").find("addSDokConfInXdr: minSDokConfData is packed in DOK_MASTER_ANN, bufSize = "),
              std::string::npos)
        << logOf("hosta");
    EXPECT_NE(logOf("hostd").find("getMinSDokConfUDP: minSDokConfData unpacked, and length = "), std::string::npos)
        << logOf("hostd");
    EXPECT_EQ(logOf("hostd").find("SDOK wait"), std::string::npos) << logOf("hostd");

    // ---- D stopped: declared unavailable after the limits, event 1 once.
    ASSERT_TRUE(eventually([&] { return available("hosta", "hostd") && available("hosta", "hoste"); }))
        << logOf("hosta");
    const pid_t d = daemonProcess("hostd");
    const auto stoppedAt = Clock::now();
    ASSERT_EQ(::kill(d, SIGSTOP), 0);
    const bool declaredDown =
        eventually([&] { return posted("hosta", "1 road hostd"); });
    const double declared = std::chrono::duration<double>(Clock::now() - stoppedAt).count();
    // Listed unavailable while still stopped (the master went on counting).
    const bool listedDown = declaredDown && eventually([&] {
        auto row = rowOf("hosta", "hostd");
        return !row.empty() && (statusOf(row) & kUnavailable);
    });
    ::kill(d, SIGCONT);  // never left stopped, also when the test failed
    ASSERT_TRUE(declaredDown) << events("hosta") << logOf("hosta");
    EXPECT_TRUE(listedDown);
    // Counted at the master's exchanges: neither early nor late.
    EXPECT_NE(logOf("hosta").find("Declaring hostd unavailable inactivity Count=" + std::to_string(kL + kR + 1)),
              std::string::npos)
        << logOf("hosta");

    // ---- Continued: D's next vector makes it available again.
    EXPECT_TRUE(eventually([&] { return available("hosta", "hostd"); })) << logOf("hosta");
    EXPECT_EQ(masterOf("hostd"), "hosta");
    EXPECT_EQ(eventCount("hosta", "1 road hostd"), 1) << events("hosta");
    EXPECT_EQ(eventCount("hosta", "1 road hoste"), 0) << events("hosta");
    EXPECT_TRUE(available("hosta", "hoste"));
    std::cout << "[ NOTE     ] D declared unavailable " << declared << " s after it was stopped\n";
}

// A resource table too large for the announcement: the master announces
// itself to D without the configuration, and D, after a random wait below
// SDOKCONF_GRP_MAXWAIT, fetches it from the master over TCP.
TEST_F(MainRoadCluster, AConfigurationTooLargeForTheAnnouncementIsFetchedOverTcp) {
    cluster_->writeEverywhere("conf/qal.shared",
                              dok::test::dokSharedFile(dok::test::kBigmemResource + padding(200), "", "", "road"));
    logComm("hosta");
    logComm("hostd");
    ASSERT_NE(start("hosta"), nullptr);
    ASSERT_TRUE(eventually([&] { return masterOf("hosta") == "hosta"; })) << logOf("hosta");
    constexpr int kMaxWaitMs = 200;
    auto* d = start("hostd", dok::test::DokStart::withEnv({"SDOKCONF_GRP_MAXWAIT=" + std::to_string(kMaxWaitMs)}));
    std::string why;
    const bool up = answersPing("hostd", &why);
    if (!why.empty())
        GTEST_SKIP() << "the daemon ends on a host outside the master list (" << why << ")";
    ASSERT_TRUE(up) << d->err();
    ASSERT_TRUE(eventually([&] { return ask("hostd", {"cluster"}).out == "road\n"; })) << logOf("hostd");
    EXPECT_EQ(masterOf("hostd"), "hosta");

    const std::string log = logOf("hostd");
    const std::string waitLine = "masterRegister: SDOK wait ";
    const size_t at = log.find(waitLine);
    ASSERT_NE(at, std::string::npos) << log;
    size_t digits = 0;
    const int waited = std::stoi(log.substr(at + waitLine.size()), &digits);
    const std::string rest = " ms to TCP MDOK on host hosta\n";
    EXPECT_EQ(log.substr(at + waitLine.size() + digits, rest.size()), rest) << log;
    EXPECT_GE(waited, 0);
    EXPECT_LT(waited, kMaxWaitMs);
    EXPECT_NE(log.find("getMinSDokConfTCP: minSDokConfData unpacked OK"), std::string::npos) << log;
    EXPECT_EQ(log.find("getMinSDokConfUDP"), std::string::npos) << log;
    EXPECT_EQ(logOf("hosta").find("minSDokConfData is packed in DOK_MASTER_ANN"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return available("hosta", "hostd"); })) << logOf("hosta");
}

}  // namespace
