// Host validation (DOK_VALID_HOST), the host list (DOK_GET_ALLHOSTS) and
// registration (DOK_REG_HOST) over the daemon's socket and a client channel:
// the answers, the floating-client admission, the host records and the
// registered-hosts cache file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/toolkit.h"
#include "comm/names/name_service.h"
#include "comm/names/reg_hosts.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/master/host_validation.h"
#include "daemon/model/float_clients.h"
#include "daemon/model/host_lookup.h"
#include "daemon/tests/decision_fixture.h"
#include "daemon/tests/dispatch_fixture.h"
#include "daemon/tests/handler_call.h"
#include "daemon/tests/host_info_reply.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;

class HostValidation : public DecisionDaemon {
protected:
    void SetUp() override {
        DecisionDaemon::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        // A host outside the cluster file whose address floating clients may have.
        nstest::dns().add("roamer", {kStrangerAddr});
        nstest::dns().reverse[kStrangerAddr] = "roamer";
        setFloatClientMax(2);
    }
    void TearDown() override {
        dok::regHostsResetState();
        DecisionDaemon::TearDown();
    }

    // The answer to DOK_VALID_HOST from hostb: its code, 0 without one.
    int validate(const std::vector<std::string>& names, int options, int ref) {
        Request r;
        r.names = names;
        r.options = options;
        callHandler(validateHostReq, requestHeader(DOK_VALID_HOST, ref), r.encode(),
                    ipv4Address(kPeerAddr, peer_->port()));
        auto reply = peer_->receive();
        if (!reply.has_value())
            return 0;
        EXPECT_EQ(reply->hdr.refCode, ref);
        EXPECT_EQ(reply->hdr.length, 0u) << "a header alone";
        return reply->hdr.opCode;
    }

    // The host list as a channel carries it.
    static std::optional<RawReply> hostList(int ref) {
        NUVHeader hdr = requestHeader(DOK_GET_ALLHOSTS, ref);
        return replyOnChannel([&](int chfd) { getAllHostsReq(nullptr, &hdr, chfd); });
    }
};

TEST_F(HostValidation, AKnownHostIsValidAndAnUnknownOneOnlyWhenAdmitted) {
    LogCapture log;
    EXPECT_EQ(validate({"hostb", "hostc"}, 0, 1), DOKE_OK);
    EXPECT_EQ(validate({"hostb", "clienta"}, 0, 2), DOKE_OK);
    EXPECT_EQ(validate({"hostb"}, 0, 3), DOKE_BAD_DATA);
    EXPECT_EQ(validate({"hostb", "hostc", "hosta"}, 0, 4), DOKE_BAD_DATA);
    // Its address would qualify, but the request does not allow admitting.
    EXPECT_EQ(validate({"hostb", "roamer"}, 0, 5), DOKE_UNKNOWN_HOST);
    EXPECT_EQ(log.levelOf("validateHostReq: <roamer> is non-NUV host"), LOG_WARNING) << log.text();
    EXPECT_EQ(findHost("roamer"), nullptr);
    // A name the master does not know yet is looked up off its main loop:
    // the question is refused meanwhile, and answered once the look-up has
    // ended.
    EXPECT_EQ(validate({"hostb", "nosuch"}, 1, 6), DOKE_NAME_PENDING);
    EXPECT_EQ(validate({"hostb", "roamer"}, 1, 7), DOKE_NAME_PENDING);
    takeSenderNames();
    EXPECT_EQ(validate({"hostb", "nosuch"}, 1, 6), DOKE_UNKNOWN_HOST) << "does not resolve";
    EXPECT_EQ(validate({"hostb", "roamer"}, 1, 7), DOKE_OK);
    hostNode* roamer = findHost("roamer");
    ASSERT_NE(roamer, nullptr);
    EXPECT_EQ(roamer->floatClient, 1);
    EXPECT_GT(roamer->floatExpire, 0);
    // A later check of the floating client renews its expiry.
    roamer->floatExpire = 1;
    EXPECT_EQ(validate({"hostb", "roamer"}, 0, 8), DOKE_OK);
    EXPECT_GT(roamer->floatExpire, 1);
}

// A question carries the address it is about, and the master answers by
// address from its own host table; the name that comes with it is only a
// hint, and a name (an older asker's) is compared whole: a name equal to a
// host's only in its first label, or a host's name given with an address
// that is not one of that host's, makes nobody a host of the cluster.
TEST_F(HostValidation, TheMasterJudgesTheAddressAskedAboutNotANameEqualInItsFirstLabel) {
    // A second address of hostc that its name lists, and outsiders whose own
    // names begin with a host's.
    const std::string second = "198.18.0.30";
    nstest::dns().add("hostc", {"198.18.0.3", second});
    dok::UniqueAddrinfo(ns_refreshEntryByName_("hostc"));  // the master knows hostc's addresses so
    nstest::dns().add("hostc.evil.example", {kOutsiderAddr});
    nstest::dns().reverse[kOutsiderAddr] = "hostc.evil.example";
    // Floating clients come from the stranger's address only.
    setFloatClientAddrRange(kStrangerAddr.c_str());
    struct Case {
        const char* what;
        std::vector<std::string> names;  // the address (or an older asker's own name), then the name
        int options;
        int code;
    } cases[] = {
        {"a host's address, whatever name comes with it", {"198.18.0.3", "elsewhere"}, 0, DOKE_OK},
        {"a client's address", {"198.18.0.9", "clienta"}, 0, DOKE_OK},
        {"a second address its name lists", {second, "hostc"}, 0, DOKE_OK},
        {"the same as an IPv4-mapped address", {"::ffff:" + second, "hostc"}, 0, DOKE_OK},
        {"an outsider named after hostc's first label", {kOutsiderAddr, "hostc.evil.example"}, 0, DOKE_UNKNOWN_HOST},
        {"the same, a floating client allowed", {kOutsiderAddr, "hostc.evil.example"}, 1, DOKE_UNKNOWN_HOST},
        {"an outsider's address given hostc's name", {kOutsiderAddr, "hostc"}, 0, DOKE_UNKNOWN_HOST},
        {"loopback given this host's name", {"127.0.0.1", "hosta"}, 0, DOKE_UNKNOWN_HOST},
        {"an older asker's name equal only in its first label", {"hostb", "hostc.evil.example"}, 0,
         DOKE_UNKNOWN_HOST},
        {"an older asker's name of a host", {"hostb", "hostc"}, 0, DOKE_OK},
    };
    int ref = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int code = validate(c.names, c.options, ++ref);
        if (code == DOKE_NAME_PENDING) {
            // The master looks a name up off its main loop, then answers.
            takeSenderNames();
            code = validate(c.names, c.options, ++ref);
        }
        EXPECT_EQ(code, c.code);
    }
    EXPECT_EQ(dok::hostNamedWhole("hostc.evil.example"), nullptr) << "admitted as a floating client";
    setFloatClientAddrRange(nullptr);
}

TEST_F(HostValidation, ANonMasterAnswersWrongMasterWithoutABody) {
    masterMe = 0;
    EXPECT_EQ(validate({"hostb", "hostc"}, 0, 1), DOKE_WRONG_MASTER);
    EXPECT_EQ(validate({"hostb"}, 0, 2), DOKE_WRONG_MASTER);
    masterMe = 1;
    // An undecodable request.
    callHandler(validateHostReq, requestHeader(DOK_VALID_HOST, 3), "abc", ipv4Address(kPeerAddr, peer_->port()));
    auto reply = peer_->receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->hdr.opCode, DOKE_BAD_DATA);
}

TEST_F(HostValidation, TheHostListHoldsServersThenClients) {
    ASSERT_EQ(validate({"hostb", "roamer"}, 1, 1), DOKE_NAME_PENDING);
    takeSenderNames();
    ASSERT_EQ(validate({"hostb", "roamer"}, 1, 1), DOKE_OK);
    hostc_->flags = HFLAG_DYNAMIC_SERVER;
    hostb_->infoValid = 0;
    hostc_->infoValid = 0;
    auto list = [&](int ref) -> std::optional<HostReply> {
        auto reply = hostList(ref);
        if (!reply.has_value() || reply->hdr.opCode != DOKE_OK || reply->hdr.refCode != ref ||
            reply->body.size() != reply->hdr.length)
            return std::nullopt;
        return decodeHostReply(reply->body, reply->hdr);
    };
    auto hosts = list(2);
    ASSERT_TRUE(hosts.has_value());
    EXPECT_EQ(hosts->names(), (std::vector<std::string>{"hosta", "hostb", "hostc", "clienta", "roamer"}));
    struct Want {
        int flags, word, maxCpus, maxMem, maxSwap;
    } want[] = {
        {1, 0, 4, 2000, 2000},  // static server, information known
        {1, 0, 0, 0, 0},        // information not known
        {8, 0, 0, 0, 0},        // dynamic server
        {0, 0, 4, 2000, 2000},  // client
        {0, 0x200, 0, 0, 0},    // floating client, nothing known yet
    };
    for (size_t i = 0; i < hosts->hosts.size() && i < std::size(want); i++) {
        const HostRecord& h = hosts->hosts[i];
        SCOPED_TRACE(h.name);
        EXPECT_EQ(h.flags, want[i].flags);
        EXPECT_EQ(h.statusWord, want[i].word);
        EXPECT_EQ(h.maxCpus, want[i].maxCpus);
        EXPECT_EQ(h.maxMem, want[i].maxMem);
        EXPECT_EQ(h.maxSwap, want[i].maxSwap);
        EXPECT_EQ(h.numResWords, 0) << "no bit maps";
        EXPECT_FALSE(h.hasAddr);
        EXPECT_FALSE(h.hasTree);
    }
    // The provisioning module vouches for the hosts without information:
    // processor count and memory, nothing more.
    for (hostNode* h : {hostb_, hostc_})
        h->status[0] |= HOST_STAT_VY_USABLE;
    hosts = list(3);
    ASSERT_TRUE(hosts.has_value());
    ASSERT_EQ(hosts->hosts.size(), 5u);
    EXPECT_EQ(hosts->hosts[1].maxCpus, 4);
    EXPECT_EQ(hosts->hosts[1].maxMem, 2000);
    EXPECT_EQ(hosts->hosts[1].maxSwap, 0);
}

TEST_F(HostValidation, AListLargerThanAFixedShareIsSentWhole) {
    // Many clients with long names: far beyond 8 x indices + 128 bytes each.
    for (int i = 0; i < 300; i++) {
        std::string name = "client-with-a-rather-long-name-" + std::to_string(i);
        nstest::dns().add(name, {"198.18.2." + std::to_string(i % 250 + 1)});
        Entry e;
        e.name = name;
        e.server = HENTRY_CLIENT;
        ASSERT_NE(add(e), nullptr) << name;
    }
    // The whole reply goes out before the handler returns.
    auto reply = hostList(9);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->size, 16u + reply->hdr.length);
    auto hosts = decodeHostReply(reply->body, reply->hdr);
    ASSERT_TRUE(hosts.has_value());
    EXPECT_EQ(hosts->hosts.size(), 304u);
}

// ---- Registration -------------------------------------------------------------------

class Registration : public HostValidation {
protected:
    void SetUp() override {
        HostValidation::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        std::filesystem::create_directories(dir_.path() + "/conf");
        nsInitParams p = {};
        hostsDir_ = dir_.path() + "/conf";
        p.hostsDir = hostsDir_.c_str();
        ns_init_(&p);
        dok::regHostsResetState();
        file_ = dir_.path() + "/reghostscache";
        stranger_ = std::make_unique<RawSender>(kStrangerAddr);
        ASSERT_TRUE(stranger_->ok());
    }
    void TearDown() override {
        stranger_.reset();
        HostValidation::TearDown();
    }
    static std::string regBody(const std::string& name) {
        std::vector<char> buf(4096);
        XDR xdrs;
        xdrmem_create(&xdrs, buf.data(), (u_int)buf.size(), XDR_ENCODE);
        char* p = const_cast<char*>(name.c_str());
        EXPECT_TRUE(xdr_var_string(&xdrs, &p));
        size_t len = xdr_getpos(&xdrs);
        xdr_destroy(&xdrs);
        return std::string(buf.data(), len);
    }
    // The answer to a registration from the sender (the floating client
    // by default), the file rewritten as at the end of a turn of the loop.
    int reg(const std::string& name, int ref, RawSender* from = nullptr) {
        auto r = ask(from != nullptr ? *from : *stranger_, RawHeader{DOK_REG_HOST, ref}, regBody(name));
        dok::flushRegHosts();
        if (!r.has_value())
            return 0;
        EXPECT_EQ(r->hdr.refCode, ref);
        EXPECT_EQ(r->hdr.length, 0u);
        return r->hdr.opCode;
    }
    std::string fileText() const {
        std::ifstream in(file_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    dok::test::TempDir dir_;
    std::string hostsDir_;
    std::string file_;
    std::unique_ptr<RawSender> stranger_;
};

TEST_F(Registration, AnUnknownHostIsRecordedAndAConfiguredOneIsNot) {
    ASSERT_NE(regHostsCacheFilePath(), nullptr);
    EXPECT_EQ(reg("roamer", 1), DOKE_OK);
    EXPECT_EQ(fileText(), "roamer\t" + kStrangerAddr + "\n");
    struct Case {
        const char* what;
        std::string name;
        int code;
    } cases[] = {
        {"a configured server", "hostb", DOKE_HOST_REGISTERED},
        {"a configured client", "clienta", DOKE_HOST_REGISTERED},
        {"empty", "", DOKE_BAD_DATA},
        {"64 characters", std::string(64, 'h'), DOKE_BAD_DATA},
        {"a blank", "two words", DOKE_BAD_DATA},
        {"a tab", "evil\t10.0.0.1", DOKE_BAD_DATA},
        {"a line break", "line\nbreak", DOKE_BAD_DATA},
        // The file takes "#" for a comment: the name cannot be recorded.
        {"a name the file cannot hold", "x#y", DOKE_REG_CACHE_FAILED},
    };
    int ref = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reg(c.name, ++ref), c.code);
        EXPECT_EQ(fileText(), "roamer\t" + kStrangerAddr + "\n") << "unchanged";
    }
    // A master candidate that is not in the host table is no registrant either.
    setMasterList({"hosta", "spare"});
    EXPECT_EQ(reg("spare", 30), DOKE_HOST_REGISTERED);
    EXPECT_EQ(reg(std::string(63, 'h'), 31), DOKE_OK);
}

// A sender holds one name, and the file a bounded number: no sender maps
// many names to itself or grows what every host reads without end.
TEST_F(Registration, OneNamePerAddressAndACap) {
    EXPECT_EQ(reg("first", 1), DOKE_OK);
    EXPECT_EQ(reg("second", 2), DOKE_OK);
    EXPECT_EQ(fileText(), "second\t" + kStrangerAddr + "\n");

    dok::test::ParamRow cap(dokParams, DP_QAL_DOK_REG_HOSTS_MAX, "2");
    struct sockaddr_storage a = ipv4Address("198.18.3.1", 1), b = ipv4Address("198.18.3.2", 1);
    EXPECT_EQ(dokRecordRegHost("third", &a), 0);
    LogCapture log;
    EXPECT_EQ(dokRecordRegHost("fourth", &b), -1);
    EXPECT_EQ(dokRecordRegHost("fifth", &b), -1);
    const std::string line = "updRegHostsCacheFile: 2 registered hosts already; further names are refused";
    std::string text = log.text();
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << "one line";
    EXPECT_EQ(reg("sixth", 3), DOKE_REG_CACHE_FAILED);
    EXPECT_EQ(dokRecordRegHost("third", &b), 0) << "a recorded name may still move";
    dok::flushRegHosts();
    const std::string second = "second\t" + kStrangerAddr + "\n", third = "third\t198.18.3.2\n";
    const std::string file = fileText();
    EXPECT_TRUE(file == second + third || file == third + second) << file;
}

TEST_F(Registration, OnANonMasterTheSettingsDecide) {
    masterMe = 0;
    const std::string share = dir_.path() + "/share";
    std::filesystem::create_directories(share);
    dok::test::ScopedHook<char*> shareDir{dokParams[DP_KXB_SHAREDIR].value, const_cast<char*>(share.c_str())};
    dok::test::ScopedHook<char*> getConf{dokParams[DP_NUV_GET_CONF].value, nullptr};
    // A host that is not the master admits no floating clients: a host of
    // the cluster registers.
    EXPECT_EQ(reg("roamer", 1, peer_.get()), DOKE_OK);
    EXPECT_FALSE(std::filesystem::exists(file_)) << "a shared directory: nothing recorded";
    EXPECT_EQ(reg("hostb", 2, peer_.get()), DOKE_HOST_REGISTERED) << "the guard holds on every host";
    // Restored with the hook at the end.
    dokParams[DP_NUV_GET_CONF].value = const_cast<char*>("dok");
    EXPECT_EQ(reg("roamer", 3, peer_.get()), DOKE_OK);
    EXPECT_EQ(fileText(), "roamer\t" + kPeerAddr + "\n");
}

// Only hosts of the cluster and the floating clients the master admits
// register: a sender nobody knows maps no name to its address. The names of
// one turn of the loop reach the file in one rewrite.
TEST_F(Registration, OnlyKnownSendersRegisterAndATurnRewritesTheFileOnce) {
    RawSender outsider(kOutsiderAddr);
    ASSERT_TRUE(outsider.ok());
    LogCapture log;
    EXPECT_EQ(request(outsider, RawHeader{DOK_REG_HOST, 1}, regBody("intruder")), 0);
    auto refused = answerTo(outsider);
    EXPECT_TRUE(!refused.has_value() || refused->hdr.opCode != DOKE_OK);
    EXPECT_FALSE(dok::regHostsHasName("intruder"));

    EXPECT_EQ(ask(*stranger_, RawHeader{DOK_REG_HOST, 2}, regBody("roamer"))->hdr.opCode, DOKE_OK);
    EXPECT_NE(findHost("roamer"), nullptr) << "admitted as a floating client";
    EXPECT_EQ(ask(*peer_, RawHeader{DOK_REG_HOST, 3}, regBody("alias"))->hdr.opCode, DOKE_OK);
    EXPECT_FALSE(std::filesystem::exists(file_)) << "no rewrite per registration";
    dok::flushRegHosts();
    const std::string roamer = "roamer\t" + kStrangerAddr + "\n", alias = "alias\t" + kPeerAddr + "\n";
    std::string file = fileText();
    EXPECT_TRUE(file == roamer + alias || file == alias + roamer) << file;
    // Nothing new: no rewrite.
    std::filesystem::remove(file_);
    EXPECT_EQ(reg("roamer", 4), DOKE_OK);
    EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(Registration, AFailedRewriteStillAnswersOk) {
    // The file's directory cannot take the temporary file.
    std::filesystem::remove_all(dir_.path() + "/conf");
    dok::regHostsResetState();
    std::filesystem::create_directories(dir_.path() + "/conf");
    std::filesystem::create_directory(file_);  // a directory where the file goes
    EXPECT_EQ(reg("roamer", 1), DOKE_OK);
    EXPECT_TRUE(std::filesystem::is_directory(file_));
    // An address that cannot be printed is refused: 46 (the reply itself
    // cannot reach such an address).
    struct sockaddr_storage odd = {};
    odd.ss_family = AF_UNIX;
    EXPECT_EQ(dokRecordRegHost("roamer", &odd), -1);
    EXPECT_EQ(dokRecordRegHost("roamer", nullptr), -1);
    LogCapture log;
    auto registration = [](XDR* xdrs, struct sockaddr_storage* from, NUVHeader* hdr, int) {
        regHostReq(xdrs, from, hdr);
    };
    callHandler(registration, requestHeader(DOK_REG_HOST, 2), regBody("roamer"), odd);
    EXPECT_EQ(log.levelOf("regHostReq: updRegHostsCacheFile() failed."), LOG_ERR) << log.text();
}

}  // namespace
}  // namespace daemontest
