// Tests of taking the master role: what happens to the other hosts, the
// take-over announcement to every host, and the order of the steps that
// follow, at start-up and later; and the real daemon that takes the role
// when it starts as its cluster's only master candidate.
#include "daemon/tests/announce_fixture.h"

#include <algorithm>
#include <map>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>

#include "base/log_mask.h"
#include "base/seams.h"
#include "comm/names/host_cache.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/load/load_exchange.h"
#include "daemon/master/master_role.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/host_lookup.h"
#include "daemon/tests/dok_run.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"

namespace daemontest {
namespace {

using daemontest::DokSetup;
using daemontest::localHostName;
using dok::test::ScopedHook;

// Calls of the live-configuration rebuild at a take-over.
int rebuildCalls = 0;
int countRebuild() {
    return ++rebuildCalls, 0;
}

// A line logged, with how far the steps around it had come.
struct Seen {
    int level;
    std::string text;
    size_t cacheReads;
    int rebuilds;
};

std::vector<Seen>& seen() {
    static std::vector<Seen> kept;
    return kept;
}

// The host the test's host cache holds: in the model once the cache was read.
const char kCachedHost[] = "hcache";

size_t cacheReadsSoFar() {
    return myClusterPtr != nullptr && findHostbyList(myClusterPtr->servers, kCachedHost) != nullptr ? 1 : 0;
}

void watchingSink(int level, const char* text) {
    seen().push_back({level, text, cacheReadsSoFar(), rebuildCalls});
}

// The first line holding part, or null.
const Seen* lineWith(const std::string& part) {
    for (const Seen& s : seen())
        if (s.text.find(part) != std::string::npos)
            return &s;
    return nullptr;
}

class MasterRole : public AnnounceModel {
protected:
    void SetUp() override {
        AnnounceModel::SetUp();
        if (HasFatalFailure())
            return;
        sched_getaffinity(0, sizeof affinity_, &affinity_);
    }
    void TearDown() override {
        sched_setaffinity(0, sizeof affinity_, &affinity_);
        timinglevel = 0;
        loadDokPlugin = 0;
        mustSendLoad = 0;
        mdokstartup[0] = '\0';
        AnnounceModel::TearDown();
    }
    cpu_set_t affinity_;
};

TEST_F(MasterRole, TakingOverResetsTheOtherHostsAnnouncesToAllThenReadsTheCachePostsAndRefreshes) {
    struct Case {
        int atStartup;
        int timing;  // timinglevel
        int plugin;  // loadDokPlugin
    } cases[] = {{1, 3, 0}, {0, 2, 1}};
    ScopedHook rebuild(dokMembershipHooks.liveRebuild, countRebuild);
    rebuildCalls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.atStartup);
        hosts_.clear();
        dok::freeClusters();
        local_ = addCluster("local", nullptr, "f", 1);
        myClusterPtr = local_;
        resetState();
        makeCluster(5, 2);
        // h01 was the master; every host looked well.
        masterMe = c.atStartup;
        local_->masterPtr = hosts_[1];
        local_->masterKnown = 0;
        local_->masterInactivityCount = 9;
        masterAnnSeqNo = 7;
        mustSendLoad = 0;
        libHostLookupTimeout = 77;
        for (hostNode* h : hosts_) {
            h->status[0] = 0;
            h->status[1] = 0x5;
            h->infoValid = 1;
            h->inactivityCount = 3;
            h->lastSeqNo = 12;
        }
        timinglevel = c.timing;
        loadDokPlugin = c.plugin;
        const int cpu = sched_getcpu();
        dok::test::ParamRow cpus(dokParams, DP_NUV_DAEMONS_CPUS, (std::to_string(cpu) + ":0").c_str());
        // One dynamic host in the cache, known by its address.
        dok::test::TempDir work;
        dok::test::writeFile(work / "dok/hostcache", std::string("HOSTNAME  MODEL   TYPE    RESOURCES       IPADDRESS\n") +
                                              kCachedHost + "\t!\t!\t()\t198.18.9.9\n");
        chmod((work / "dok").c_str(), 0700);
        dok::test::ParamRow workdir(dokParams, DP_NUV_WORKDIR, work.path().c_str());
        dok::resetHostCacheFileName();

        dok::test::LogCapture log(LC_TRACE);
        seen().clear();
        {
            ScopedHook<void (*)(int, const char*)> sink(kxSyslogSink, watchingSink);
            initNewMaster(c.atStartup);
        }

        EXPECT_EQ(local_->masterPtr, hosts_[0]);
        EXPECT_EQ(local_->prevMasterPtr, hosts_[1]);
        EXPECT_EQ(local_->masterKnown, 1);
        EXPECT_EQ(local_->masterInactivityCount, 0);
        EXPECT_EQ(masterAnnSeqNo, 0u);
        EXPECT_EQ(mustSendLoad, 1);
        EXPECT_EQ(masterMe, 1);
        EXPECT_EQ(daemonId, 4);
        EXPECT_EQ(libHostLookupTimeout, nslookupTimeout);
        EXPECT_STREQ(mdokstartup, "1700000000.250000");
        for (hostNode* h : hosts_) {
            SCOPED_TRACE(h->name);
            if (h == myHostPtr) {
                EXPECT_EQ(h->status[0], 0) << "this host is left as it is";
                EXPECT_EQ(h->infoValid, 1);
                continue;
            }
            EXPECT_EQ(h->status[0], HOST_STAT_UNAVAIL);
            EXPECT_EQ(h->status[1], 0) << "no busy bits";
            EXPECT_EQ(h->inactivityCount, 0);
            EXPECT_EQ(h->infoValid, 0);
            EXPECT_EQ(h->lastSeqNo, 0);
        }

        // One take-over announcement to every other host: each is asked for
        // its information, the others with their host number.
        std::map<std::string, int> heard;
        for (const SentDgram& d : sentDgrams()) {
            std::string name = nameAt(d.to);
            heard[name]++;
            auto a = decodeAnnouncement(d.bytes);
            ASSERT_TRUE(a.has_value()) << name;
            EXPECT_EQ(a->reg.seqNo, 0u);
            EXPECT_STREQ(a->reg.masterName, "h00");
            EXPECT_EQ(d.port, kConfPort);
            bool candidate = name == "h01";
            EXPECT_EQ(a->reg.flags, candidate ? SEND_CONF : SEND_CONF | ANN_SLAVE_CONF) << name;
            if (!candidate) {
                // A host without information yet gets its configuration
                // with the announcement.
                EXPECT_EQ(a->block.flags & ~SDOK_CONF_FOLLOWS, SDOK_CONF_FETCH) << name;
                EXPECT_EQ((a->block.flags & SDOK_CONF_FOLLOWS) != 0, a->minConfBytes > 0) << name;
            }
        }
        EXPECT_EQ(heard, (std::map<std::string, int>{{"h01", 1}, {"h02", 1}, {"h03", 1}, {"h04", 1}}));
        sentDgrams().clear();

        // The live configuration is rebuilt only after start-up; the warning
        // comes before the host cache, the event and the inventory, in that
        // order.
        EXPECT_EQ(rebuildCalls, c.atStartup ? 0 : 1);
        const Seen* binding =
            lineWith("initNewMaster: NUV_DAEMONS_CPUS sets dok cpu list <" + std::to_string(cpu) + ">");
        const Seen* warning = lineWith("initNewMaster: This is now the master host.");
        const Seen* event = lineWith("kx_postevent(): posting event number 5");
        ASSERT_NE(binding, nullptr) << log.text();
        ASSERT_NE(warning, nullptr) << log.text();
        ASSERT_NE(event, nullptr) << log.text();
        EXPECT_LT(binding, warning);
        EXPECT_EQ(warning->level, LOG_WARNING);
        EXPECT_EQ(warning->cacheReads, 0u);
        EXPECT_EQ(warning->rebuilds, c.atStartup ? 0 : 1);
        EXPECT_LT(warning, event);
        EXPECT_EQ(event->cacheReads, 1u);
        hostNode* cached = findHostbyList(local_->servers, kCachedHost);
        ASSERT_NE(cached, nullptr) << "read in dynamic mode";
        EXPECT_TRUE(cached->flags & HFLAG_DYNAMIC_SERVER);
        // The take-over's announcements are timed from timing level 3.
        EXPECT_EQ(lineWith("L2 announceMaster rtime ") != nullptr, c.timing >= 3);
        // The host-attribute plug-in is set up when it is wanted (here its
        // library is absent, so the refresh finds nothing to do).
        EXPECT_EQ(lineWith("sim_init: Entering...") != nullptr, c.plugin != 0);
        EXPECT_EQ(lineWith("simulation is disabled") != nullptr, c.plugin != 0);
        // The daemon is bound to the listed processor.
        cpu_set_t now;
        ASSERT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
        EXPECT_EQ(CPU_COUNT(&now), 1);
        EXPECT_TRUE(CPU_ISSET(cpu, &now));
        sched_setaffinity(0, sizeof affinity_, &affinity_);
        dok::resetHostCacheFileName();
        rebuildCalls = 0;
    }
}

// ---- In the daemon ------------------------------------------------------------------

// A line of the daemon's log: "<month> <day> <hh:mm:ss> <year> <pid>
// <level> <version> <text>".
struct LogLine {
    int secondOfDay = -1;
    int level = -1;
};

LogLine parseLogLine(const std::string& line) {
    std::istringstream words(line);
    std::string month, day, time, year, pid;
    LogLine l;
    words >> month >> day >> time >> year >> pid >> l.level;
    int h = 0, m = 0, s = 0;
    if (sscanf(time.c_str(), "%d:%d:%d", &h, &m, &s) == 3)
        l.secondOfDay = h * 3600 + m * 60 + s;
    return l;
}

std::string lineHolding(const std::string& log, const std::string& part) {
    size_t at = log.find(part);
    if (at == std::string::npos)
        return "";
    size_t begin = log.rfind('\n', at);
    begin = begin == std::string::npos ? 0 : begin + 1;
    return log.substr(begin, log.find('\n', at) - begin);
}

TEST(MasterRoleDaemon, TheOnlyCandidateTakesTheRoleSixSecondsAfterItStartsAndPostsEvent5) {
    ISOLATE_NETWORK();
    DokSetup setup;
    setup.set("QAL_DOK_PORT", "7869");
    setup.set("QAL_LOG_MASK", "LOG_DEBUG");
    setup.set("QAL_DEBUG_DOK", "LC_TRACE");
    // The event program appends its arguments to a file.
    const std::string events = setup.dir() + "/events";
    const std::string program = setup.dir() + "/event.sh";
    dok::test::writeFile(program, "#!/bin/sh\necho \"$*\" >> " + events + "\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    setup.set("QAL_EVENT_RECEIVER", "receiver-1");
    setup.set("QAL_EVENT_PROGRAM", program);
    // The set-up's cluster c1 has this host as its only server.
    auto dok = setup.start({"-D"});
    std::string log;
    ASSERT_TRUE(dok::test::waitFor([&] {
        log = setup.logText();
        return log.find("main: Daemon running") != std::string::npos;
    })) << log;
    const std::string started = lineHolding(log, "Dok starting...");
    const std::string master = lineHolding(log, "initNewMaster: This is now the master host.");
    ASSERT_FALSE(master.empty()) << log;
    EXPECT_EQ(parseLogLine(master).level, LOG_WARNING) << master;
    // Six seconds at least, in the log's whole seconds.
    int waited = parseLogLine(master).secondOfDay - parseLogLine(started).secondOfDay;
    if (waited < 0)
        waited += 24 * 3600;
    EXPECT_GE(waited, 6) << started << "\n" << master;
    EXPECT_LT(waited, 60) << started << "\n" << master;
    std::string posted;
    ASSERT_TRUE(dok::test::waitFor([&] {
        posted = dok::test::readFile(events);
        return !posted.empty();
    }));
    EXPECT_EQ(posted, "receiver-1 c1 5 " + localHostName() + "\n");
}

}  // namespace
}  // namespace daemontest
