// The worked examples of etc/examples started as their pages tell an
// operator to: the files copied to every host with only the substitutions
// the page names (addresses, directories, the architecture "dok -t"
// reports), the daemons started detached with "dok -d <dir>", asked with
// dokq and stopped with "dokadmin shutdown". three-hosts follows README.md
// ("Run a cluster"), live-config docs/live-config.md, provisioning
// docs/provisioning.md.
#include <sys/stat.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/dok_cluster.h"
#include "tests/support/temp_dir.h"

namespace {

using dok::test::DokCluster;
using dok::test::readFile;
using dok::test::writeFile;

// The examples' port, kept: each host has a network namespace of its own.
constexpr int kPort = 36100;

class ExamplesCluster : public DokCluster {
protected:
    using Subs = std::vector<std::pair<std::string, std::string>>;

    static std::string example(const std::string& name, const std::string& file) {
        return readFile(std::string(DOK_SOURCE_DIR) + "/etc/examples/" + name + "/" + file);
    }
    static std::string substituted(std::string text, const Subs& subs) {
        for (const auto& [from, to] : subs)
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        return text;
    }
    // The substitutions every page asks for, on this host: its directories
    // (the files' own, the log, the installed programs) and the cluster's
    // addresses.
    Subs hostSubs(const std::string& host) const {
        return {{"/etc/dok/conf", confOf(host)},
                {"/var/log/dok", logDirOf(host)},
                {"/usr/local/sbin", buildServerDir()},
                {"192.0.2.", "198.18.96."}};
    }
    // The hosts at the example's addresses (192.0.2.x becomes 198.18.96.x).
    void addHosts(const std::vector<std::pair<std::string, std::string>>& hosts) {
        port_ = kPort;
        for (const auto& [name, address] : hosts)
            ASSERT_NO_FATAL_FAILURE(addHost(name, substituted(address, {{"192.0.2.", "198.18.96."}})));
    }
    // Copies the example's files to the host: qal.conf into the directory
    // -d names (the host's etc/), the others into QAL_CONFDIR; makes
    // QAL_LOGDIR.
    void install(const std::string& name, const std::string& host, const std::vector<std::string>& files,
                 const Subs& more = {}) {
        Subs subs = more;
        for (const auto& s : hostSubs(host))
            subs.push_back(s);
        writeFile(etcOf(host) + "/qal.conf", substituted(example(name, "qal.conf"), subs));
        for (const std::string& f : files)
            writeFile(confOf(host) + "/" + f, substituted(example(name, f), subs));
        mkdir(logDirOf(host).c_str(), 0755);
    }
    // "dok <words>" run on the host to its end (the daemon's start ends when
    // it has detached).
    Answer runDok(const std::string& host, const std::vector<std::string>& words) const {
        auto run = cluster_->runOn(host, dokPath(), words, {});
        Answer a;
        a.status = run->waitExit();
        a.out = run->out();
        a.err = run->err();
        return a;
    }
    // The architecture "dok -t" reports on the host.
    std::string architecture(const std::string& host) const {
        Answer t = runDok(host, {"-t", "-d", etcOf(host)});
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        std::smatch m;
        const std::regex line("Host Architecture +: (\\S+) ?\n");
        EXPECT_TRUE(std::regex_search(t.out, m, line)) << t.out;
        return m.size() > 1 ? m[1].str() : "";
    }
    // Starts the daemon as the pages say: "dok -d <dir>", which detaches.
    void startDetached(const std::string& host) const {
        Answer s = runDok(host, {"-d", etcOf(host)});
        EXPECT_EQ(s.status, 0) << host << ": " << s.out << s.err;
        EXPECT_TRUE(eventually([&] { return ask(host, {"ping", host}).status == 0; })) << host << "\n"
                                                                                         << logTail(host);
    }
    // The daemon's log file, named after the host in lower case.
    std::string logFile(const std::string& host) const {
        std::string lower = host;
        for (char& c : lower)
            c = (char)tolower((unsigned char)c);
        return logDirOf(host) + "/dok.log." + lower;
    }
    // "dokadmin shutdown" on each host, and its daemon gone.
    void shutDown(const std::vector<std::string>& hosts) const {
        for (const std::string& h : hosts) {
            Answer a = admin(h, {"shutdown"});
            EXPECT_EQ(a.status, 0) << h << ": " << a.err;
            EXPECT_EQ(a.out, "OK\n");
        }
        EXPECT_TRUE(eventually([&] { return cluster_->processesInside().empty(); })) << "a daemon outlived shutdown";
    }
    // Waits until "dokq load" on the host lists exactly the hosts (in lower
    // case), none unavailable.
    bool waitForMembers(const std::string& on, std::vector<std::string> hosts) const {
        for (std::string& h : hosts)
            for (char& c : h)
                c = (char)tolower((unsigned char)c);
        return waitForAvailable(on, hosts);
    }

    std::string installProvisioning();

    // Directories the hosts share (a shared file system's, in the pages).
    dok::test::TempDir liveRoot_{0755, "dok-example"};
};

TEST_F(ExamplesCluster, ThreeHostsRunAsTheReadmeSays) {
    const std::vector<std::string> hosts = {"hostA", "hostB", "hostC"};
    ASSERT_NO_FATAL_FAILURE(addHosts({{"hostA", "192.0.2.11"}, {"hostB", "192.0.2.12"}, {"hostC", "192.0.2.13"}}));
    // 2. The four files on every host, with this cluster's addresses and
    // directories; QAL_LOGDIR made.
    for (const std::string& h : hosts)
        install("three-hosts", h, {"qal.shared", "qal.cluster.example", "hosts"});
    // 3. The check on every host, and the architecture "dok -t" reports in
    // the host model.
    for (const std::string& h : hosts) {
        Answer c = runDok(h, {"-C", "-d", etcOf(h)});
        EXPECT_EQ(c.status, h == "hostC" ? 248 : 0) << h << ": " << c.out << c.err;
    }
    const std::string arch = architecture("hostA");
    ASSERT_FALSE(arch.empty());
    for (const std::string& h : hosts)
        writeFile(confOf(h) + "/qal.shared", substituted(readFile(confOf(h) + "/qal.shared"),
                                                         {{"(x86_64_unknown)", "(" + arch + ")"}}));
    Answer matched = runDok("hostA", {"-t", "-d", etcOf("hostA")});
    EXPECT_NE(matched.out.find("Matched Model         : x86model\n"), std::string::npos) << matched.out;

    // 4. Every daemon started; the first candidate becomes the master and
    // says so in its log, named after the host in lower case.
    for (auto it = hosts.rbegin(); it != hosts.rend(); ++it)
        ASSERT_NO_FATAL_FAILURE(startDetached(*it));
    EXPECT_TRUE(eventually([&] { return readFile(logFile("hostA")).find("This is now the master host") !=
                                        std::string::npos; }))
        << logTail("hostA");

    // 5. Asked from any host.
    EXPECT_TRUE(waitForMaster(hosts, "hosta"));
    EXPECT_TRUE(waitForMembers("hostC", hosts));
    Answer placed = ask("hostB", {"place", "-i", "3"});
    ASSERT_EQ(placed.status, 0) << placed.err;
    int tasks = 0;
    for (auto& [host, row] : dok::test::dokqTable(placed.out))
        tasks += std::stoi(row["TASKS"]);
    EXPECT_EQ(tasks, 3) << placed.out;

    shutDown(hosts);
}

// docs/live-config.md: the candidates share the live directory, which holds
// a copy of the cluster file; hostD, in the hosts file but in no cluster
// file, is added on the master with "dokadmin livehost", joins when its
// daemon starts, and is still listed by hostB once it has taken over from a
// stopped hostA.
TEST_F(ExamplesCluster, LiveConfigurationAsItsPageSays) {
    const std::vector<std::string> first = {"hostA", "hostB", "hostC"};
    ASSERT_NO_FATAL_FAILURE(addHosts(
        {{"hostA", "192.0.2.11"}, {"hostB", "192.0.2.12"}, {"hostC", "192.0.2.13"}, {"hostD", "192.0.2.14"}}));
    const std::string live = liveRoot_.path() + "/live";
    const Subs liveDir = {{"/srv/dok/live", live}};
    for (const char* h : {"hostA", "hostB", "hostC", "hostD"})
        install("live-config", h, {"qal.shared", "qal.cluster.example", "hosts"}, liveDir);
    // The live directory, once, with a copy of the cluster file.
    ASSERT_EQ(mkdir(live.c_str(), 0755), 0);
    const std::string original = readFile(confOf("hostA") + "/qal.cluster.example");
    writeFile(live + "/qal.cluster.example", original);
    for (auto it = first.rbegin(); it != first.rend(); ++it)
        ASSERT_NO_FATAL_FAILURE(startDetached(*it));
    ASSERT_TRUE(waitForMaster(first, "hosta"));

    Answer added = admin("hostA", {"livehost", "hostD", "resources=bigmem"});
    ASSERT_EQ(added.status, 0) << added.err << "\n" << logTail("hostA");
    EXPECT_EQ(added.out.rfind("hostd ", 0), 0u) << added.out;
    Table t;
    Answer a;
    EXPECT_TRUE(waitForTable("hostC", {"hosts"}, [](Table& rows) { return rows.count("hostd") != 0; }, &t, &a))
        << a.out << a.err;
    // Unavailable until its daemon runs.
    EXPECT_TRUE(waitForTable(
        "hostC", {"load"}, [&](Table& rows) { return rows.count("hostd") != 0 && (statusOf(rows["hostd"]) & kUnavailable); },
        &t, &a))
        << a.out << a.err;
    // The live copy has hostD's row; the backup is the file as first read.
    const std::string copy = readFile(live + "/qal.cluster.example");
    EXPECT_TRUE(std::regex_search(copy, std::regex("\nhostD\\s.*bigmem"))) << copy;
    EXPECT_EQ(readFile(live + "/qal.cluster.example.bak"), original);

    // hostD's daemon joins.
    ASSERT_NO_FATAL_FAILURE(startDetached("hostD"));
    EXPECT_TRUE(waitForMembers("hostB", {"hostA", "hostB", "hostC", "hostD"}));

    // hostA stops; hostB takes over and lists hostD from the live copy.
    Answer stop = admin("hostA", {"shutdown"});
    ASSERT_EQ(stop.status, 0) << stop.err;
    EXPECT_TRUE(waitForMaster({"hostB", "hostC"}, "hostb"));
    EXPECT_TRUE(waitForTable("hostB", {"hosts"}, [](Table& rows) { return rows.count("hostd") != 0; }, &t, &a))
        << a.out << a.err << logTail("hostB");
    shutDown({"hostB", "hostC", "hostD"});
}

// docs/provisioning.md: hostA loads the stand-in provisioning library, whose
// world file holds the hypervisors hv1 (on) and hv2 (off); the master shows
// them as the library reports them, follows a change of the world, and
// never logs the connect string's secret part.
// The provisioning example's files on hostA, with the stand-in library and
// its world file: the library's directory, returned.
std::string ExamplesCluster::installProvisioning() {
    addHosts({{"hostA", "192.0.2.11"}});
    const std::string share = liveRoot_.path() + "/share";
    const std::string zur = liveRoot_.path() + "/zur";
    const Subs subs = {{"/usr/local/lib/dok/stand-in", buildPath("platform/zur")},
                       {"/var/dok/share", share},
                       {"/var/dok/zur", zur}};
    install("provisioning", "hostA", {"qal.shared", "qal.cluster.example", "hosts"}, subs);
    Subs all = subs;
    for (const auto& s : hostSubs("hostA"))
        all.push_back(s);
    writeFile(confOf("hostA") + "/vy_conf.example.xml", substituted(example("provisioning", "vy_conf.example.xml"), all),
              0600);
    EXPECT_EQ(mkdir(zur.c_str(), 0700), 0);
    writeFile(zur + "/world.txt", example("provisioning", "world.txt"));
    return zur;
}

TEST_F(ExamplesCluster, ProvisioningAsItsPageSays) {
    const std::string zur = installProvisioning();
    ASSERT_FALSE(HasFailure());
    // The lines the page adds to watch the module.
    setConf("hostA", {"QAL_LOG_MASK=LOG_DEBUG", "QAL_DEBUG_DOK=LC2_VY"});
    ASSERT_NO_FATAL_FAILURE(startDetached("hostA"));
    ASSERT_TRUE(waitForMaster({"hostA"}, "hosta"));

    constexpr unsigned kUsable = 0x4000000;
    auto usable = [&](bool hv1, bool hv2) {
        Table rows;
        Answer a;
        bool seen = waitForTable(
            "hostA", {"load"},
            [&](Table& t) {
                return t.count("hv1") != 0 && t.count("hv2") != 0 && ((statusOf(t["hv1"]) & kUsable) != 0) == hv1 &&
                       ((statusOf(t["hv2"]) & kUsable) != 0) == hv2;
            },
            &rows, &a);
        EXPECT_TRUE(seen) << a.out << a.err << logTail("hostA");
        return seen;
    };
    ASSERT_TRUE(usable(true, false));
    // No daemon runs on either: both unavailable, hv1 usable all the same;
    // the load query gives no figures for a host it counts unavailable.
    std::string loadText;
    Table load = loadTable("hostA", &loadText);
    EXPECT_EQ(statusOf(load["hv1"]) & (kUsable | kUnavailable), kUsable | kUnavailable);
    EXPECT_EQ(statusOf(load["hv2"]) & (kUsable | kUnavailable), kUnavailable);
    EXPECT_EQ(load["hv1"]["mem"], "0") << loadText;
    EXPECT_EQ(load["hv2"]["mem"], "2.14748e+09") << loadText;
    Answer info = ask("hostA", {"hosts"});
    ASSERT_EQ(info.status, 0) << info.err;
    Table hosts = dok::test::dokqTable(info.out);
    EXPECT_EQ(hosts["hv1"]["NCPUS"], "16") << info.out;
    EXPECT_EQ(hosts["hv1"]["MAXMEM"], "8192") << info.out;
    EXPECT_EQ(hosts["hv1"]["TYPE"], "KVMX") << info.out;

    // hv2 switched on in the library's world.
    std::string world = readFile(zur + "/world.txt");
    world.replace(world.find("state=off"), 9, "state=on");
    writeFile(zur + "/world.txt.new", world);
    ASSERT_EQ(rename((zur + "/world.txt.new").c_str(), (zur + "/world.txt").c_str()), 0);
    EXPECT_TRUE(usable(true, true));

    const std::string log = readFile(logFile("hostA"));
    EXPECT_NE(log.find("wmc_logon: done successfully (admin::...)"), std::string::npos) << logTail("hostA");
    EXPECT_NE(log.find("rvmod_update_inventory: Quelt host hv2 is not on state <2>"), std::string::npos)
        << logTail("hostA");
    EXPECT_EQ(log.find(zur), std::string::npos) << "the connect string's file reached the log";
    shutDown({"hostA"});
}

// README's set-up has every operator run "dok -C" first: with provisioning
// configured the check loads the library, whose thread must be gone before
// the check exits. Run again and again, it ends every time with its status
// and, in the sanitizer build, without a report.
TEST_F(ExamplesCluster, TheCheckOfTheProvisioningExampleEndsEveryTime) {
    installProvisioning();
    ASSERT_FALSE(HasFailure());
    for (int run = 0; run < 20; run++) {
        auto check = cluster_->runOn("hostA", dokPath(), {"-C", "-d", etcOf("hostA")}, {});
        const int status = check->waitExit();
        const std::string err = check->err();
        EXPECT_EQ(status, 0) << "run " << run << ": " << check->out() << err;
        EXPECT_NE(err.find("Checking Done."), std::string::npos) << "run " << run << ": " << err;
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << "run " << run << ": " << err;
        EXPECT_EQ(err.find("runtime error"), std::string::npos) << "run " << run << ": " << err;
        if (HasFailure())
            break;
    }
}

}  // namespace
