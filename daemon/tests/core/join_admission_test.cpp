// Who may join the running cluster, on real datagrams through the
// dispatcher: a name is admitted only for the sender's own address, inside
// the range, from the daemon port or a privileged port, one name per address
// and no more dynamic hosts than the cap; a known host moves only once its
// old address went quiet; a hostile name reaches neither the model nor a
// file; each refusal is answered by its cause's code and logged once. And the
// joining host's side: it says why it cannot join.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "comm/wire/admin_msg.h"
#include "daemon/membership/add_host_request.h"
#include "daemon/membership/cluster_file_edit.h"
#include "daemon/membership/join.h"
#include "daemon/membership/removal.h"
#include "daemon/model/host_cache_file.h"
#include "daemon/model/host_lookup.h"
#include "daemon/model/local_cluster.h"
#include "daemon/runtime/dynamic_host_range.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/tests/membership_fixture.h"
#include "daemon/tests/pair_arrays.h"
#include "tests/support/fake_clock.h"
#include "tests/support/params.h"

namespace daemontest {
namespace joinadmission {

using dok::test::LogCapture;
using dok::test::readFile;
using Port = RawSender::Port;

const std::string kDAddr = "198.18.0.4";
const std::string kEAddr = "198.18.0.5";
const char kJoinRange[] = "198.18.0.4-20";

// How many captured lines hold the text.
int linesWith(const LogCapture& log, const std::string& text) {
    int n = 0;
    for (const auto& l : log.lines())
        n += l.text.find(text) != std::string::npos ? 1 : 0;
    return n;
}

class JoinAdmission : public MembershipFixture {
protected:
    void SetUp() override {
        AuthFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        setUpMembership(kJoinRange, {{"hostd", kDAddr}, {"hoste", kEAddr}});
        if (HasFatalFailure())
            return;
        // A host outside the cluster and its range, the master's address under
        // another name, the loopback.
        nstest::dns().add("outsider", {kOutsiderAddr});
        nstest::dns().add("mastersaddr", {kLocalAddr});
        nstest::dns().add("localhost", {"127.0.0.1"});
    }

    // A join as a joining daemon sends it: its own pairs, then HOSTNAME and
    // server.
    static std::string joinBody(const std::string& name, Pairs own = {}) { return addBody(name, joining(name, own)); }
    int join(RawSender& s, const std::string& name) { return addHost(s, name, joining(name)); }

    // For a master played by the test: the proof a join carries ("<none>"
    // without the field), and the answer that asks for the proof "t0k3n".
    static std::string proofOf(const dok::test::Request& req) {
        qalAddHost asked{};
        std::string proof = "<none>";
        if (dok::test::decodeBody((xdrproc_t)xdr_qalAddHost, &asked, req) && asked.proof != nullptr)
            proof = asked.proof;
        NUVHeader hdr = req.hdr;
        xdr_qalfree((xdrproc_t)xdr_qalAddHost, &asked, &hdr);
        return proof;
    }
    static dok::test::Answer askForProof() {
        char token[] = "t0k3n";
        qalJoinProof answer{token};
        dok::test::Answer a;
        a.code = DOKE_PROVE_ADDRESS;
        a.body = dok::test::encodeBody((xdrproc_t)xdr_qalJoinProof, &answer);
        return a;
    }

    // The names of the cache's lines after its header.
    std::vector<std::string> cachedNames() const {
        std::vector<std::string> out;
        for (const std::string& line : cachedLines())
            out.push_back(line.substr(0, line.find('\t')));
        return out;
    }
    // The addresses the master announced itself to.
    static std::vector<std::string> announcedTo() {
        std::vector<std::string> out;
        for (const auto& d : sentDgrams())
            if (decodeAnnouncement(d.bytes))
                out.push_back(d.to);
        return out;
    }
};

// From a host of the range, as root: every name whose entry is not the
// sender's own address is refused with 11, whatever the name stands for;
// nothing of them reaches the model or the cache and nobody is announced to.
// The refusal says why, once per cause however often it comes.
TEST_F(JoinAdmission, ANameIsAdmittedOnlyForTheSendersOwnAddress) {
    RawSender d(kDAddr, Port::Privileged);
    ASSERT_EQ(join(d, "hostd"), DOKE_OK);
    nstest::dns().add("hostd2", {kDAddr});
    struct Case {
        const char* name;
        const char* cause;
    } cases[] = {
        {"outsider", "the name does not resolve to the sender's address"},
        {"hoste", "the name does not resolve to the sender's address"},
        {"hosta", "the name does not resolve to the sender's address"},
        {"hostb", "the name does not resolve to the sender's address"},
        {"mastersaddr", "the name does not resolve to the sender's address"},
        {"localhost", "the name resolves to a loopback address"},
        {"nowhere", "the name does not resolve"},
        {"hostd2", "the address is another host's (hostd)"},
    };
    const int servers = local_->numServers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dok::resetRefusalLines();
        LogCapture log;
        sentDgrams().clear();
        EXPECT_EQ(join(d, c.name), DOKE_UNKNOWN_HOST);
        EXPECT_EQ(join(d, c.name), DOKE_UNKNOWN_HOST);
        EXPECT_EQ(linesWith(log, std::string("addHostReq: Refused to admit host <") + c.name + "> from " + kDAddr +
                                     ":"),
                  1)
            << log.text();
        EXPECT_TRUE(log.contains(c.cause)) << log.text();
        EXPECT_TRUE(announcedTo().empty()) << "a refused join makes the master announce itself to nobody";
    }
    // Every address of the name counts, not only the sender's.
    nstest::dns().add("straddler", {kEAddr, kLocalAddr});
    RawSender e(kEAddr, Port::Privileged);
    {
        LogCapture log;
        EXPECT_EQ(join(e, "straddler"), DOKE_UNKNOWN_HOST);
        EXPECT_TRUE(log.contains("the address is another host's (hosta)")) << log.text();
    }
    EXPECT_EQ(local_->numServers, servers);
    EXPECT_EQ(cachedNames(), std::vector<std::string>{"hostd"});
    EXPECT_EQ(node("outsider"), nullptr);
    EXPECT_EQ(node("localhost"), nullptr);
    EXPECT_EQ(addressText(node("hosta")->addrs[0]), kLocalAddr) << "the master keeps its address";
    EXPECT_EQ(findHNbyAddr(node("hostd")->addrs), node("hostd"));
}

// Only the daemon port or a privileged port of the sender may ask: an
// ordinary user of a range host has neither while a daemon holds the port.
TEST_F(JoinAdmission, OnlyADaemonOrPrivilegedPortMayAskToJoin) {
    RawSender ordinary(kDAddr);
    LogCapture log;
    EXPECT_EQ(join(ordinary, "hostd"), DOKE_DENIED);
    EXPECT_EQ(node("hostd"), nullptr);
    EXPECT_TRUE(log.contains("addHostReq: Refused to admit host <hostd> from " + kDAddr + ":" +
                             std::to_string(ordinary.port()) + ": not sent from the daemon port or a privileged port"))
        << log.text();
    RawSender daemonPort(kDAddr, Port::Daemon, kDokPort);
    ASSERT_TRUE(daemonPort.ok());
    EXPECT_EQ(join(daemonPort, "hostd"), DOKE_OK);
    RawSender root(kEAddr, Port::Privileged);
    EXPECT_EQ(join(root, "hoste"), DOKE_OK);
    EXPECT_NE(node("hostd"), nullptr);
    EXPECT_NE(node("hoste"), nullptr);
}

// A known dynamic host changes address only when its name's entry says the
// new address is its own and the old one went quiet (the master marked it
// unavailable): not while it reports, not to an address outside the range.
TEST_F(JoinAdmission, AKnownHostMovesOnlyOnceItsOldAddressWentQuiet) {
    // A known host's name is judged by a look-up of the last few seconds:
    // each change of its entry below is seen once that time has passed.
    dok::test::FakeClock clock(1711800000);
    const auto changed = [](const std::vector<std::string>& addrs) {
        nstest::dns().add("roamer", addrs);
        dok::test::FakeClock::advance(dok::kFreshNameLife);
    };
    nstest::dns().add("roamer", {kDAddr});
    RawSender d(kDAddr, Port::Privileged), e(kEAddr, Port::Privileged), stranger(kStrangerAddr, Port::Privileged);
    ASSERT_EQ(join(d, "roamer"), DOKE_OK);
    hostNode* roamer = node("roamer");
    ASSERT_NE(roamer, nullptr);
    roamer->status[0] &= ~HOST_STAT_UNAVAIL;  // it reports

    // Another host of the range speaks for it: the name is not its own.
    EXPECT_EQ(join(e, "roamer"), DOKE_UNKNOWN_HOST);
    // The name now names the new address, but the host still reports.
    changed({kEAddr});
    {
        LogCapture log;
        EXPECT_EQ(join(e, "roamer"), DOKE_UNKNOWN_HOST);
        EXPECT_TRUE(log.contains("the host still answers at its address (" + kDAddr + ")")) << log.text();
    }
    EXPECT_EQ(addressText(roamer->addrs[0]), kDAddr);
    EXPECT_EQ(findHNbyAddr(&roamer->addrs[0]), roamer);

    // Gone quiet: it moves, and the old address no longer names it.
    roamer->status[0] |= HOST_STAT_UNAVAIL;
    {
        LogCapture log;
        EXPECT_EQ(join(e, "roamer"), DOKE_OK);
        EXPECT_TRUE(log.contains("addHostReq: Host <roamer> moved from " + kDAddr + " to " + kEAddr)) << log.text();
    }
    ASSERT_EQ(roamer->numAddrs, 1);
    EXPECT_EQ(addressText(roamer->addrs[0]), kEAddr);
    const struct sockaddr_storage old = ipv4Address(kDAddr, 0);
    EXPECT_EQ(dok::nodeByAddrKey(&local_->addrTable, &old), nullptr);
    EXPECT_EQ(cachedNames(), std::vector<std::string>{"roamer"});

    // Never out of the range.
    changed({kStrangerAddr});
    EXPECT_EQ(join(stranger, "roamer"), DOKE_DENIED);
    EXPECT_EQ(addressText(roamer->addrs[0]), kEAddr);
}

// A host the cache brought back by its address alone (its name resolves
// nowhere) never moves: no name service vouches for a new address. From its
// own address it is welcome.
TEST_F(JoinAdmission, AHostKnownByItsAddressAloneDoesNotMove) {
    ASSERT_EQ(mkdir((work_ + "/dok").c_str(), 0700), 0);
    writeFile(cachePath(), std::string(kHostCacheHeader) + "victimdyn\t!\t!\t()\t" + kDAddr + "\n");
    ASSERT_EQ(readHostCache(local_, 1), 0);
    hostNode* victim = node("victimdyn");
    ASSERT_NE(victim, nullptr);
    ASSERT_TRUE(victim->flags & HFLAG_ADDR_ONLY);
    RawSender d(kDAddr, Port::Privileged), e(kEAddr, Port::Privileged);
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "unavailable" : "reporting");
        victim->status[0] = quiet ? HOST_STAT_UNAVAIL : 0;
        EXPECT_EQ(join(e, "victimdyn"), DOKE_UNKNOWN_HOST);
        EXPECT_EQ(addressText(victim->addrs[0]), kDAddr);
    }
    EXPECT_EQ(join(d, "victimdyn"), DOKE_OK);
    EXPECT_EQ(readFile(cachePath()), std::string(kHostCacheHeader) + "victimdyn\t!\t!\t()\t" + kDAddr + "\n");
}

// A name that is no plain host name is refused with 6 before anything is
// written, even when it resolves to the sender: not into the model, the
// cache or the cluster file. The log shows it without its control
// characters.
TEST_F(JoinAdmission, HostileNamesAreRefusedBeforeAnythingIsWritten) {
    const std::string file = conf_ + "/qal.cluster.c1";
    const std::string original = "Begin Host\nHOSTNAME model type server RESOURCES\nhosta ! ! 1 ()\nEnd Host\n";
    RawSender d(kDAddr, Port::Privileged);
    const std::vector<std::string> names = {"End",    "../../etc/cron.d/x", "a/b", "x=1", "x,y", "h[1-3]",
                                            "h{1..3}", "*",                  "all", "others", "Default", "-x",
                                            "h\nx",   std::string("h\x01y")};
    for (bool clusterFile : {false, true}) {
        writeFile(file, original);
        dokRows_.set(DP_NUV_DYNAMIC_HOST_UPDATE_CLUSTER_FILE, clusterFile ? "y" : "n");
        for (const std::string& name : names) {
            SCOPED_TRACE(name + (clusterFile ? " (cluster file)" : ""));
            nstest::dns().add(name, {kDAddr});
            dok::resetRefusalLines();
            LogCapture log;
            EXPECT_EQ(join(d, name), DOKE_BAD_DATA);
            EXPECT_EQ(findHostbyHash(local_, name.c_str()), nullptr);
            EXPECT_TRUE(log.contains("not a plain host name")) << log.text();
            EXPECT_EQ(log.text().find_first_of("\x01"), std::string::npos) << log.text();
            EXPECT_EQ(log.lines().size(), 1u) << "a newline reached the log: " << log.text();
        }
        EXPECT_TRUE(cachedNames().empty()) << readFile(cachePath());
        EXPECT_EQ(readFile(file), original);
    }
    // A HOSTNAME pair is the name the cache writes: it must be the same plain
    // name.
    EXPECT_EQ(joinReply(d, joinBody("hostd", {{"HOSTNAME", "hostd.x/../y"}})), DOKE_BAD_DATA);
    EXPECT_EQ(node("hostd"), nullptr);
    dok::resetRefusalLines();
    LogCapture log;
    EXPECT_EQ(join(d, "h\nx"), DOKE_BAD_DATA);
    EXPECT_TRUE(log.contains("<h?x>")) << log.text();
}

// What needs no look-up is judged first: a join from outside the range, or
// naming a host of the cluster in another case, is refused before the
// master asks its name service anything. And an address in any form the
// resolver reads, or a name with the root's final dot, names no host, even
// where the name service resolves it to the sender.
TEST_F(JoinAdmission, NoLookUpForWhatTheRangeRefusesAndNoAddressForAName) {
    RawSender d(kDAddr, Port::Privileged), e(kEAddr, Port::Privileged), outside(kOutsiderAddr, Port::Privileged);
    ASSERT_EQ(join(d, "hostd"), DOKE_OK);
    nstest::dns().add("faraway", {kOutsiderAddr});
    nstest::dns().add("HOSTD", {kDAddr});
    struct Case {
        RawSender* from;
        const char* name;
        int code;
    } cases[] = {
        {&outside, "faraway", DOKE_DENIED},
        {&d, "HOSTD", DOKE_UNKNOWN_HOST},
        // 198.18.0.5, hoste's address, as dotted, hexadecimal and decimal
        // text; and hoste's name with the root's dot.
        {&e, "198.18.0.5", DOKE_BAD_DATA},
        {&e, "0xc6120005", DOKE_BAD_DATA},
        {&e, "3323068421", DOKE_BAD_DATA},
        {&e, "hoste.", DOKE_BAD_DATA},
    };
    const int servers = local_->numServers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.from == &e)
            nstest::dns().add(c.name, {kEAddr});
        EXPECT_EQ(join(*c.from, c.name), c.code);
        EXPECT_EQ(nstest::dns().forwardCalls[c.name], 0);
    }
    EXPECT_EQ(local_->numServers, servers);
    EXPECT_EQ(cachedNames(), std::vector<std::string>{"hostd"});
    EXPECT_EQ(join(e, "hoste"), DOKE_OK) << "the address's own name is still free";
}

// A join's source address proves nothing: root on any host of the network
// forges it. A join is admitted only when it carries the token the master
// answered its address and port for its name; asking for it costs the
// master no name look-up, and a token of another port, address or name, an
// altered one and a join of an older daemon, which carries no proof at
// all, are each asked for the proof again, logged and admitted nowhere.
TEST_F(JoinAdmission, OnlyTheTokenAnsweredToItsAddressPortAndNameAdmitsAJoin) {
    RawSender d(kDAddr, Port::Privileged), otherPort(kDAddr, Port::Daemon, kDokPort), e(kEAddr, Port::Privileged);
    request(d, header(DOK_ADD_HOST), joinBody("hostd"));
    auto asked = answerTo(d);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->hdr.opCode, DOKE_PROVE_ADDRESS);
    const std::string token = dok::test::proofAsked(asked->hdr.opCode, asked->body);
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(nstest::dns().forwardCalls["hostd"], 0);
    EXPECT_EQ(node("hostd"), nullptr);

    std::string altered = token;
    altered[5] = altered[5] == '0' ? '1' : '0';
    const std::string otherToken = "a proof of its address that this master did not give that address, port and name";
    const std::string older = "a join without a proof of its address, as a daemon of an older version sends";
    struct Case {
        const char* what;
        RawSender* from;
        std::string name;
        const char* proof;
        const std::string& line;
    } cases[] = {
        {"another port of the address", &otherPort, "hostd", token.c_str(), otherToken},
        {"another address", &e, "hostd", token.c_str(), otherToken},
        {"another name", &d, "hoste", token.c_str(), otherToken},
        {"an altered token", &d, "hostd", altered.c_str(), otherToken},
        {"an older daemon's join", &d, "hostd", nullptr, older},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dok::resetRefusalLines();
        LogCapture log;
        EXPECT_EQ(replyTo(*c.from, header(DOK_ADD_HOST), addBody(c.name, joining(c.name), c.proof)),
                  DOKE_PROVE_ADDRESS);
        EXPECT_EQ(linesWith(log, "addHostReq: Refused to admit host <" + c.name + "> from "), 1) << log.text();
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_EQ(nstest::dns().forwardCalls[c.name], 0);
    }
    EXPECT_EQ(node("hostd"), nullptr);
    EXPECT_EQ(node("hoste"), nullptr);
    EXPECT_TRUE(cachedLines().empty());
    EXPECT_EQ(replyTo(d, header(DOK_ADD_HOST), addBody("hostd", joining("hostd"), token.c_str())), DOKE_OK);
    EXPECT_NE(node("hostd"), nullptr);
    EXPECT_EQ(cachedNames(), std::vector<std::string>{"hostd"});
}

// The answer asking for the proof goes to an address nobody has proved: it
// is never larger than the join, so that a forger who names another address
// gets no more sent there than it sends. A daemon's join, which carries its
// pairs, has room for the token; a bare one is answered without it.
TEST_F(JoinAdmission, TheAnswerAskingForTheProofIsNoLargerThanTheJoin) {
    RawSender d(kDAddr, Port::Privileged);
    struct Case {
        const char* what;
        std::string body;
        bool token;
    } cases[] = {
        {"a daemon's join", joinBody("hostd"), true},
        {"a join without pairs", addBody("hostd", {}), false},
        {"an older daemon's join without pairs", addBody("hostd", {}, nullptr), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t sent = rawRequest(header(DOK_ADD_HOST), c.body).size();
        request(d, header(DOK_ADD_HOST), c.body);
        auto asked = answerTo(d);
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(asked->hdr.opCode, DOKE_PROVE_ADDRESS);
        EXPECT_LE(asked->size, sent);
        EXPECT_EQ(dok::test::proofAsked(asked->hdr.opCode, asked->body).size(), c.token ? 32u : 0u);
    }
    EXPECT_EQ(node("hostd"), nullptr);
}

// Every host a join admits is a dynamic host, counted against the cap and
// written as one, also when its request carries no "server" pair.
TEST_F(JoinAdmission, AJoinWithoutAServerPairIsADynamicHostToo) {
    dokRows_.set(DP_QAL_DOK_DYNAMIC_HOSTS_MAX, "1");
    RawSender d(kDAddr, Port::Privileged), e(kEAddr, Port::Privileged);
    ASSERT_EQ(addHost(d, "hostd", {{"HOSTNAME", "hostd"}}), DOKE_OK);
    ASSERT_NE(node("hostd"), nullptr);
    EXPECT_TRUE(node("hostd")->flags & HFLAG_DYNAMIC_SERVER);
    EXPECT_FALSE(node("hostd")->flags & HFLAG_STATIC_SERVER);
    EXPECT_EQ(addHost(e, "hoste", {{"HOSTNAME", "hoste"}}), DOKE_NO_SPACE);
}

// The cap on dynamic hosts: the next new host is refused with 47 and one
// line; hosts already in keep asking again; a removal makes room.
TEST_F(JoinAdmission, TheDynamicHostCapRefusesTheNextHost) {
    dokRows_.set(DP_QAL_DOK_DYNAMIC_HOSTS_MAX, "1");
    RawSender d(kDAddr, Port::Privileged), e(kEAddr, Port::Privileged);
    ASSERT_EQ(join(d, "hostd"), DOKE_OK);
    LogCapture log;
    EXPECT_EQ(join(e, "hoste"), DOKE_NO_SPACE);
    EXPECT_EQ(join(e, "hoste"), DOKE_NO_SPACE);
    EXPECT_EQ(linesWith(log, "the cluster has as many dynamic hosts as QAL_DOK_DYNAMIC_HOSTS_MAX allows (1)"), 1)
        << log.text();
    EXPECT_EQ(node("hoste"), nullptr);
    EXPECT_EQ(join(d, "hostd"), DOKE_OK) << "a host already in is no new host";
    EXPECT_EQ(cachedNames(), std::vector<std::string>{"hostd"});

    RawSender root(kLocalAddr, Port::Privileged);
    std::string n = "hostd";
    qalRemoveHost body{n.data()};
    ASSERT_EQ(replyTo(root, header(DOK_DYN_REMOVE_HOST),
                      Block{}.bytes() + dok::test::encodeBody((xdrproc_t)xdr_qalRemoveHost, &body)),
              DOKE_OK);
    EXPECT_EQ(join(e, "hoste"), DOKE_OK);
}

// A batch whose write fails answers its joins 34 (the master's failure: they
// ask again), while a join the batch refused keeps its own code; the node of
// the failed one stays and its next request writes its line.
TEST_F(JoinAdmission, AFailedBatchAnswersEachJoinByItsCause) {
    ASSERT_EQ(mkdir((work_ + "/dok").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(cachePath().c_str(), 0700), 0);  // the cache cannot be written
    nstest::dns().add("End", {kEAddr});
    RawSender d(kDAddr, Port::Privileged), e(kEAddr, Port::Privileged);
    const std::string fromD = proven(d, joinBody("hostd")), fromE = proven(e, joinBody("End"));
    namesLookedUp({"hostd", "End"});
    dok::beginJoinBatch();
    ASSERT_EQ(request(d, header(DOK_ADD_HOST), fromD), 1);
    ASSERT_EQ(request(e, header(DOK_ADD_HOST), fromE), 1);
    dok::endJoinBatch();
    auto toD = d.receive(), toE = e.receive();
    ASSERT_TRUE(toD.has_value() && toE.has_value());
    EXPECT_EQ(toD->hdr.opCode, DOKE_FILE_OPEN);
    EXPECT_EQ(toE->hdr.opCode, DOKE_BAD_DATA);
    EXPECT_NE(node("hostd"), nullptr);
    EXPECT_TRUE(announcedTo().empty());

    ASSERT_EQ(rmdir(cachePath().c_str()), 0);
    EXPECT_EQ(join(d, "hostd"), DOKE_OK);
    EXPECT_EQ(cachedNames(), std::vector<std::string>{"hostd"});
}

// The joining host's side: its request leaves a privileged port, and each
// refusal of the master is logged with what it means for this host.
TEST_F(JoinAdmission, AJoiningHostSaysWhyTheMasterRefusedIt) {
    setMasterList({"hostb"});
    dok::test::ParamRows gen(genParams_);
    gen.set(GP_QAL_DOK_PORT, std::to_string(kDokPort).c_str());
    struct Case {
        int code;
        const char* meaning;
    } cases[] = {
        {DOKE_UNKNOWN_HOST, "does not resolve this host's name to the address it asked from"},
        {DOKE_BAD_DATA, "refused this host's name or local resources"},
        {DOKE_NO_SPACE, "as many dynamic hosts as the master's QAL_DOK_DYNAMIC_HOSTS_MAX allows"},
        {DOKE_FILE_OPEN, "could not record this host in its host cache or cluster file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        dok::test::FakeDok master(kPeerAddr, kDokPort);
        master.always({dok::test::refuse(c.code)});
        LogCapture log;
        EXPECT_NE(addDynamicHost(), 0);
        EXPECT_EQ(log.levelOf("addDynamicHost: master host hostb refused to admit hosta"), LOG_WARNING) << log.text();
        EXPECT_TRUE(log.contains(c.meaning)) << log.text();
        ASSERT_EQ(master.count(DOK_ADD_HOST), 1);
        const struct sockaddr_storage from = master.requests().front().from;
        EXPECT_LT(ntohs(reinterpret_cast<const struct sockaddr_in*>(&from)->sin_port), 1024);
        dok::callDokResetState();
    }
}

// The joining host proves its address: a master that asks for the proof
// gets the join again with the token it answered, from the same port; a
// master that keeps asking is asked a bounded number of times and said so.
TEST_F(JoinAdmission, AJoiningHostSendsBackTheTokenItWasAnswered) {
    setMasterList({"hostb"});
    dok::test::ParamRows gen(genParams_);
    gen.set(GP_QAL_DOK_PORT, std::to_string(kDokPort).c_str());
    for (bool convinced : {true, false}) {
        SCOPED_TRACE(convinced);
        dok::test::FakeDok master(kPeerAddr, kDokPort);
        std::vector<std::string> proofs;
        master.handle([&](const dok::test::Request& req) {
            proofs.push_back(proofOf(req));
            if (convinced && proofs.back() == "t0k3n")
                return std::vector<dok::test::Answer>{dok::test::ok()};
            return std::vector<dok::test::Answer>{askForProof()};
        });
        LogCapture log;
        EXPECT_EQ(addDynamicHost(), convinced ? 0 : -1);
        if (convinced) {
            EXPECT_EQ(proofs, (std::vector<std::string>{"", "t0k3n"}));
            ASSERT_EQ(master.requests().size(), 2u);
            EXPECT_EQ(sockaddr_getport(&master.requests()[0].from), sockaddr_getport(&master.requests()[1].from))
                << "the token is the port's";
        } else {
            EXPECT_EQ(proofs, (std::vector<std::string>{"", "t0k3n", "t0k3n"}));
            EXPECT_TRUE(log.contains("master host hostb asked 3 times for the proof of this host's address"))
                << log.text();
        }
        dok::callDokResetState();
    }
}

// While the master looks the joining host's name up it answers "try again"
// (DOKE_NAME_PENDING): the host sends the same join, token and all, again
// after a pause, and is admitted once the master has the answer.
TEST_F(JoinAdmission, AJoiningHostSendsItsJoinAgainWhileTheMasterLooksItsNameUp) {
    setMasterList({"hostb"});
    dok::test::ParamRows gen(genParams_);
    gen.set(GP_QAL_DOK_PORT, std::to_string(kDokPort).c_str());
    dok::test::FakeDok master(kPeerAddr, kDokPort);
    std::vector<std::string> proofs;
    master.handle([&](const dok::test::Request& req) {
        proofs.push_back(proofOf(req));
        return std::vector<dok::test::Answer>{proofs.size() == 1   ? askForProof()
                                              : proofs.size() < 4 ? dok::test::refuse(DOKE_NAME_PENDING)
                                                                  : dok::test::ok()};
    });
    EXPECT_EQ(addDynamicHost(), 0);
    EXPECT_EQ(proofs, (std::vector<std::string>{"", "t0k3n", "t0k3n", "t0k3n"}));
    dok::callDokResetState();
}

// A host that would never ask to join says so as it starts to wait.
TEST_F(JoinAdmission, AHostThatNeverAsksToJoinSaysSoAtItsStart) {
    setMasterList({"hosta", "hostb"});
    for (bool set : {false, true}) {
        dynamicHostWaitTime[0] = set ? 10 : INT_MAX;
        dynamicHostWaitTime[1] = set ? 30 : INT_MAX;
        LogCapture log;
        dok::logJoinPlan("waitmasterann()", 20);
        if (set) {
            EXPECT_TRUE(log.contains("asks the master candidates (hosta hostb) to admit it 10 seconds after its "
                                     "start, then every 30 seconds, 20 times at most"))
                << log.text();
        } else {
            EXPECT_EQ(log.levelOf(std::string(nuvEnabled ? "NUV" : "QAL") +
                                  "_DYNAMIC_HOST_WAIT_TIME is not set, so this host never asks the master "
                                  "candidates (hosta hostb) to admit it"),
                      LOG_WARNING)
                << log.text();
        }
    }
    dynamicHostWaitTime[0] = dynamicHostWaitTime[1] = INT_MAX;
}

}  // namespace joinadmission
}  // namespace daemontest
