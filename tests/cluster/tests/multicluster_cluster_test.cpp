// Two clusters of real daemons, each in network namespaces of their own
// under one shared file: c1 with its master a1 and c2 with its master a2,
// each cluster file listing the other cluster as remote. A master asks the
// other cluster's configured candidate who its master is and opens the
// channel to the master named; the two exchange their descriptions and ask
// each other for host and load information. A machine outside both
// clusters whose own name lists a master's address speaks for no cluster.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "daemon/tests/cluster_description.h"
#include "tests/support/dok_cluster.h"
#include "tests/support/scripted_name_server.h"
#include "tests/support/silent_name_server.h"

namespace {

using dok::test::DokCluster;

constexpr int kPort = 36470;

class MultiCluster : public DokCluster {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DokCluster::SetUp());
        if (IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(addHost("a1", "198.18.40.1"));
        ASSERT_NO_FATAL_FAILURE(addHost("a2", "198.18.40.2"));
        writeClusters({{"c1", {"a1"}, {"c2"}, ""}, {"c2", {"a2"}, {"c1"}, ""}}, kPort, dok::test::dokSharedSections(),
                      {"QAL_DEBUG_DOK=\"LC_MULTI LC_COMM LC_TRACE\"", "QAL_LOG_MASK=LOG_DEBUG"});
    }

    bool logHas(const std::string& host, const std::string& part) const {
        return logOf(host).find(part) != std::string::npos;
    }
    // Waits until the host's log matches the expression; the first match.
    std::string awaitMatch(const std::string& host, const std::string& expression) const {
        std::smatch m;
        const std::regex re(expression);
        std::string text;
        dok::test::waitFor([&] {
            text = logOf(host);
            return std::regex_search(text, m, re);
        });
        return m.empty() ? "" : m.str(0);
    }
};

TEST_F(MultiCluster, TheMastersFindEachOtherExchangeTheirDescriptionsAndAskForData) {
    for (const char* host : {"a1", "a2"})
        ASSERT_NE(start(host), nullptr);
    struct Side {
        const char* me;
        const char* other;
        const char* otherCluster;
        const char* otherAddr;
    } sides[] = {{"a1", "a2", "c2", "198.18.40.2"}, {"a2", "a1", "c1", "198.18.40.1"}};
    for (const Side& s : sides) {
        SCOPED_TRACE(s.me);
        const std::string other = s.otherCluster;
        // Both sides send their description and store the other's, which
        // names the peer's master by its resolved name.
        EXPECT_FALSE(awaitMatch(s.me, "rcvClustInfo: Received info from cluster <" + other + "> master <" +
                                          std::string(s.other) + ">")
                         .empty())
            << logOf(s.me);
        // Then host and load information is asked for on the channel.
        const std::string hinfo =
            awaitMatch(s.me, "reqInfo: type=HINFO, To=" + other + " on channel <[0-9]+>");
        EXPECT_FALSE(hinfo.empty()) << logOf(s.me);
        EXPECT_FALSE(awaitMatch(s.me, "reqInfo: type=LINFO, To=" + other + " on channel <[0-9]+>").empty())
            << logOf(s.me);
        EXPECT_TRUE(logHas(s.me, "sendClustInfo: Sending on channel <")) << logOf(s.me);
    }
    // A side whose question was answered opened a channel to the master
    // named. The side answered first completed its channel and sent its
    // description on it; the other side, described by then, asks no more.
    // When both questions were answered before either description came, both
    // opened one, and of two channels to one cluster only one stays: the
    // other side's may be given up before its connection completed.
    bool established = false;
    for (const Side& s : sides) {
        std::smatch m;
        const std::string log = logOf(s.me);
        if (!std::regex_search(log, m, std::regex("Opened channel ([0-9]+) to cluster " + std::string(s.otherCluster) +
                                                  " master <" + s.other + ">")))
            continue;
        // It asked the other cluster's candidate who the master is.
        EXPECT_TRUE(logHas(s.me, "findClusterMasters: Sending request to DOK on host " + std::string(s.otherAddr) +
                                     " in cluster " + s.otherCluster))
            << log;
        // The connection completes at a later turn of the opener's main
        // loop, unless the channel was given up for the other side's first.
        const std::string channel = m.str(1);
        const std::string completed = "clusterIO: Established connection with cluster <" +
                                      std::string(s.otherCluster) + "> on channel <" + channel + ">";
        const std::string givenUp[] = {"rcvClustInfo: Shutting down connection to cluster <" +
                                           std::string(s.otherCluster) + ">",
                                       "rcvClustInfo: Unknown peer for channel<" + channel + ">",
                                       "rcvClustInfo:ping for channel <" + channel + "> failed"};
        bool done = false;
        EXPECT_TRUE(dok::test::waitFor([&] {
            done = logHas(s.me, completed);
            for (const std::string& line : givenUp)
                if (logHas(s.me, line))
                    return true;
            return done;
        })) << logOf(s.me);
        established = established || done;
    }
    EXPECT_TRUE(established) << "no channel opened and completed\n" << logOf("a1") << "\n----\n" << logOf("a2");

    // Each master describes the other cluster as available (its description
    // received), accepting work from it and accepted by it (its description
    // carried that bit), with the master by the name it resolved and one
    // server.
    for (const Side& s : sides) {
        SCOPED_TRACE(s.me);
        const std::string line =
            std::string(s.otherCluster) + " 13 available,imports-work,exports-work " + s.other + " 1 0\n";
        std::string out;
        EXPECT_TRUE(dok::test::waitFor(
            [&] { return dokq(s.me, {"clusterinfo"}, &out) == 0 && out.find(line) != std::string::npos; }))
            << out;
    }
}

// Once described, each master answers the other's 201 with one 202 holding
// every host not yet sent to that cluster, and its 203 with a 204; the
// receiver builds the other cluster's hosts from them, which a load query
// then lists beside its own. Losing the channel marks those hosts
// unavailable and forgets what was sent, so that the next description is
// answered with every host again.
TEST_F(MultiCluster, TheMastersExchangeHostsAndLoadAndStartOverAfterLosingTheChannel) {
    for (const char* host : {"a1", "a2"}) {
        auto* run = start(host);
        ASSERT_NE(run, nullptr);
        ASSERT_TRUE(run->waitForErr("Dok starting")) << run->err();
    }
    // The first match of the expression in the host's log from offset on:
    // the whole match and its groups, and where it starts in the log; no
    // texts when it never came.
    struct Match {
        std::vector<std::string> texts;
        size_t at = std::string::npos;
        bool found() const { return !texts.empty(); }
    };
    auto awaitFrom = [&](const std::string& host, size_t offset, const std::string& expression) {
        Match found;
        const std::regex re(expression);
        dok::test::waitFor([&] {
            const std::string text = logOf(host);
            std::smatch m;
            if (text.size() <= offset || !std::regex_search(text.begin() + (long)offset, text.end(), m, re))
                return false;
            for (const auto& group : m)
                found.texts.push_back(group.str());
            found.at = offset + (size_t)m.position(0);
            return true;
        });
        return found;
    };
    // Asks for the load on the host until the other host's line, its status
    // word (-1 while the host is not listed) and its values, satisfies
    // ready(); false (with the last answer) when it never did.
    auto awaitLoadLine = [&](const std::string& on, const std::string& other, const auto& ready) {
        std::string out;
        long status = -1;
        const bool done = dok::test::waitFor([&] {
            const Answer a = ask(on, {"load"});
            out = a.out + a.err;
            std::smatch m;
            status = std::regex_search(out, m, std::regex("\n" + other + " 0x([0-9a-f]+) ([^\n]*)"))
                         ? std::stol(m.str(1), nullptr, 16)
                         : -1;
            std::vector<std::string> values;
            std::istringstream words(m.size() > 2 ? m.str(2) : std::string());
            for (std::string w; words >> w;)
                values.push_back(w);
            return ready(status, values);
        });
        return std::make_pair(done, out);
    };
    // How the query prints a missing value.
    const std::string missing = "2.14748e+09";
    auto allMissing = [&](const std::vector<std::string>& values) {
        return !values.empty() && std::count(values.begin(), values.end(), missing) == (long)values.size();
    };

    struct Side {
        const char* me;
        const char* myCluster;
        const char* other;
        const char* otherCluster;
    } sides[] = {{"a1", "c1", "a2", "c2"}, {"a2", "c2", "a1", "c1"}};
    for (const Side& s : sides) {
        SCOPED_TRACE(s.me);
        const std::string from = std::string("From=") + s.otherCluster;
        // The other master answered the 201 with one 202 holding its one
        // server (no clients here): the shadow list is built from it. (The
        // sender's own line is a level-1 debug line, which a daemon logging
        // to its standard error leaves out.)
        const Match asked = awaitFrom(s.me, 0, std::string("reqInfo: type=HINFO, To=") + s.otherCluster);
        ASSERT_TRUE(asked.found()) << logOf(s.me);
        const Match got = awaitFrom(s.me, 0, "rcvInfo: type=HINFO, " + from + ", nhosts=([0-9]+), len=[0-9]+");
        ASSERT_TRUE(got.found()) << logOf(s.me);
        EXPECT_EQ(got.texts[1], "1") << got.texts[0];
        EXPECT_LT(asked.at, got.at) << logOf(s.me);
        // The 203 is answered by a 204 with the server's load.
        const Match askedLoad = awaitFrom(s.me, 0, std::string("reqInfo: type=LINFO, To=") + s.otherCluster);
        ASSERT_TRUE(askedLoad.found()) << logOf(s.me);
        EXPECT_TRUE(awaitFrom(s.me, askedLoad.at, "rcvInfo: type=LINFO, " + from + ", nhosts=1, len=[0-9]+").found())
            << logOf(s.me);
        // The master lists the other cluster's host among its own,
        // available. (Its values are those of the remote master's last
        // sample when the 204 left, missing before its first one.)
        auto [listed, out] = awaitLoadLine(s.me, s.other, [&](long st, const std::vector<std::string>&) {
            return st >= 0 && !(st & kUnavailable);
        });
        EXPECT_TRUE(listed) << out;
    }

    // The master of c2 goes: a1 loses the channel and lists a2 unavailable,
    // without load values.
    const size_t mark = logOf("a1").size();
    stop("a2");
    // What a2 wrote before it was stopped stays in its log; its new run's
    // lines come after.
    const size_t markA2 = logOf("a2").size();
    EXPECT_TRUE(awaitFrom("a1", mark, "clusterIO: Lost connection with cluster <c2> on channel <[0-9]+>").found())
        << logOf("a1");
    {
        auto [listed, out] = awaitLoadLine("a1", "a2", [&](long st, const std::vector<std::string>& values) {
            return st >= 0 && (st & kUnavailable) && allMissing(values);
        });
        EXPECT_TRUE(listed) << out;
    }

    // It comes back: after the new description a1 sends its whole host list
    // again, though a2 had it before (nothing would be sent had a1 kept
    // what it sent), and rebuilds a2 from the first 202.
    ASSERT_NE(start("a2"), nullptr);
    const Match described = awaitFrom("a1", mark, "rcvClustInfo: Received info from cluster <c2> master <a2>");
    ASSERT_TRUE(described.found()) << logOf("a1");
    const Match resent = awaitFrom("a2", markA2, "rcvInfo: type=HINFO, From=c1, nhosts=([0-9]+), len=[0-9]+");
    ASSERT_TRUE(resent.found()) << logOf("a2");
    EXPECT_EQ(resent.texts[1], "1") << logOf("a2");
    EXPECT_TRUE(awaitFrom("a1", described.at, "rcvInfo: type=HINFO, From=c2, nhosts=1, len=[0-9]+").found())
        << logOf("a1");
    auto [listed, out] = awaitLoadLine("a1", "a2", [&](long st, const std::vector<std::string>&) {
        return st >= 0 && !(st & kUnavailable);
    });
    EXPECT_TRUE(listed) << out;
}

// Root on a machine outside both clusters, whose own name (its zone says so)
// lists a1's address beside its own, describes itself to a2 as the master of
// c1. a2 takes a description for c1 only from c1's configured master's own
// addresses: its address, or another its name lists (a1's second address,
// which a2's hosts file lists under a1). The outsider is refused with the
// line, and a1's channel and description stay at a2, though a2, of the
// greater cluster number, gives an older channel up for a newer one.
TEST_F(MultiCluster, AnOutsiderWhoseOwnNameListsAMastersAddressSpeaksForNoCluster) {
    const std::string outsider = "198.18.40.9";
    const std::string second = "198.18.40.11";
    const std::string nameServer = "198.18.40.53";
    ASSERT_TRUE(cluster_->addAddresses("a1", {second}));
    for (const std::string& file : {confOf("a2") + "/hosts", "/etc/netns/" + cluster_->nsOf("a2") + "/hosts"})
        dok::test::writeFile(file, dok::test::readFile(file) + second + " a1\n");
    std::unique_ptr<dok::test::ScriptedNameServer> server;
    ASSERT_NO_FATAL_FAILURE(addHost("ns", nameServer));
    ASSERT_TRUE(cluster_->inHost("ns", [&] {
        server = std::make_unique<dok::test::ScriptedNameServer>(
            nameServer, std::map<std::string, std::string>{{outsider, "x.evil.example"}},
            std::map<std::string, std::vector<std::string>>{{"x.evil.example", {outsider, addressOf("a1")}}});
    }));
    ASSERT_TRUE(server->ok());
    ASSERT_NO_FATAL_FAILURE(addHost("outsider", outsider));
    std::ofstream("/etc/netns/" + cluster_->nsOf("a2") + "/resolv.conf")
        << dok::test::SilentNameServer::resolvConf(nameServer);
    for (const char* host : {"a1", "a2"})
        ASSERT_NE(start(host), nullptr);
    // The masters have described their clusters to each other.
    const std::string c1AtA2 = "c1 13 available,imports-work,exports-work a1 1 0\n";
    std::string info;
    ASSERT_TRUE(eventually([&] {
        return dokq("a2", {"clusterinfo"}, &info) == 0 && info.find(c1AtA2) != std::string::npos;
    })) << info << "\n" << logTail("a2");
    ASSERT_TRUE(eventually([&] {
        return dokq("a1", {"clusterinfo"}, &info) == 0 &&
               info.find("c2 13 available,imports-work,exports-work a2 1 0\n") != std::string::npos;
    })) << info << "\n" << logTail("a1");

    // A description of c1 over a connection from a privileged port of the
    // address in the host's namespace: the code of a2's answer (its own
    // description when it takes the channel for c1's), 0 when it shut the
    // connection unanswered.
    daemontest::Description c1;
    c1.cluster = "c1";
    c1.master = "a1";
    c1.status = 0;
    c1.manager = "mallory";
    c1.admins = {{"mallory", 0}};
    auto describeToA2 = [&](const std::string& host, const std::string& address) {
        int code = -1;
        EXPECT_TRUE(cluster_->inHost(host, [&] {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            bool bound = false;
            for (int port = 1023; fd >= 0 && !bound && port >= 512; port--) {
                const struct sockaddr_storage self = daemontest::ipv4Address(address, port);
                bound = bind(fd, reinterpret_cast<const struct sockaddr*>(&self), sizeof(struct sockaddr_in)) == 0;
            }
            const struct sockaddr_storage to = daemontest::ipv4Address(addressOf("a2"), kPort);
            const std::string message = daemontest::descriptionMessage(c1);
            if (bound && connect(fd, reinterpret_cast<const struct sockaddr*>(&to), sizeof(struct sockaddr_in)) == 0 &&
                write(fd, message.data(), message.size()) == (ssize_t)message.size()) {
                std::string got;
                char buf[4096];
                struct pollfd p = {fd, POLLIN, 0};
                while (got.size() < 16 && poll(&p, 1, (int)waitCeiling().count()) == 1) {
                    const ssize_t n = read(fd, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    got.append(buf, (size_t)n);
                }
                code = 0;
                if (got.size() >= 16) {
                    XDR xdrs;
                    xdrmem_create(&xdrs, got.data(), (u_int)got.size(), XDR_DECODE);
                    NUVHeader hdr;
                    initNUVHeader_(&hdr);
                    if (xdr_NUVHeader(&xdrs, &hdr))
                        code = (uint16_t)hdr.opCode;
                    xdr_destroy(&xdrs);
                }
            }
            if (fd >= 0)
                close(fd);
        }));
        EXPECT_GE(code, 0) << "no connection from " << address;
        return code;
    };

    // The outsider, its name looked up at its first connections.
    const size_t mark = logOf("a2").size();
    // (The line gives the first address of the outsider's name as the
    // resolver orders them.)
    const std::regex refusal("rcvClustInfo: Host <x\\.evil\\.example,[0-9.]+> in cluster <c1> not configured as "
                             "possible master\\. Peer was <198\\.18\\.40\\.9:[0-9]+>");
    auto refused = [&] {
        const std::string log = logOf("a2");
        return log.size() > mark && std::regex_search(log.begin() + (long)mark, log.end(), refusal);
    };
    int answer = 0;
    EXPECT_TRUE(eventually([&] {
        answer = describeToA2("outsider", outsider);
        return answer != 0 || refused();
    })) << logTail("a2");
    EXPECT_EQ(answer, 0) << "a2 answered the outsider as c1's master";
    EXPECT_TRUE(refused()) << logTail("a2");
    const std::string log = logOf("a2");
    for (const char* line : {"rcvClustInfo: Shutting down connection to cluster <c1>",
                             "rcvClustInfo: Received info from cluster <c1>"})
        EXPECT_EQ(log.find(line, mark), std::string::npos) << line << "\n" << logTail("a2");
    EXPECT_EQ(dokq("a2", {"clusterinfo"}, &info), 0);
    EXPECT_NE(info.find(c1AtA2), std::string::npos) << info;

    // a1 from its second address is c1's master: a2 answers with its own
    // description.
    EXPECT_TRUE(eventually([&] { return describeToA2("a1", second) == DOK_CLUST_INFO; })) << logTail("a2");
}

}  // namespace
