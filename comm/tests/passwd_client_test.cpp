// Tests of the stored-password requests against fake daemons: the master
// candidates hm1 and hm2 (asked last first), Windows hosts w1 to w4, and the
// local daemon that lists hosts. Which host was asked, in which order, with
// which body, and what the caller gets back; no password text in the log.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/errors.h"
#include "base/log_mask.h"
#include "comm/wire/admin_msg.h"
#include "comm/client/passwd_client.h"
#include "comm/net/sockaddr.h"
#include "conf/ports.h"
#include "comm/tests/dok_client_fixture.h"
#include "tests/support/log_capture.h"

using dok::test::Answer;
using dok::test::encodeBody;
using dok::test::ok;
using dok::test::refuse;

namespace {

using AskedHosts = std::vector<std::string>;

// The master list of every test: the list is built once per process.
const char kMasterList[] = "hm1 hm2";
const std::map<std::string, std::string> kAddr = {
    {"hm1", "127.0.0.21"}, {"hm2", "127.0.0.22"}, {"w1", "127.0.0.31"},
    {"w2", "127.0.0.32"},  {"w3", "127.0.0.33"},  {"w4", "127.0.0.34"},
};

// A stored password field, as the password daemon sends it.
std::string passwdBody(const std::string& text) {
    char field[PASSWD_FIELD_LEN + 1] = {};
    snprintf(field, sizeof field, "%s", text.c_str());
    return encodeBody((xdrproc_t)xdr_passwd, field);
}

// How a password daemon answers: its answers in turn (the last one repeats);
// an empty answer list keeps it silent. A silence costs the client the
// fixture's whole reply limit: the same call also waits for the answers of
// the other daemons, which a busy machine may delay past any short limit.
struct Behaviour {
    std::vector<std::vector<Answer>> turns;
};
Behaviour answers(std::vector<Answer> a) {
    return {{std::move(a)}};
}
Behaviour silent() {
    return {{{}}};
}
// Silent for the first n requests, then the answer.
Behaviour silentThen(int n, Answer a) {
    Behaviour b;
    for (int i = 0; i < n; i++)
        b.turns.push_back({});
    b.turns.push_back({std::move(a)});
    return b;
}
// One host of a host-information reply.
struct HostRec {
    const char* name;
    int flags;   // bit 0: server
    int maxMem;
};

std::string hostInfoBody(const std::vector<HostRec>& hosts) {
    char type[] = "NTX64";
    shortKxInfo table;
    memset(&table, 0, sizeof table);
    table.nTypes = 1;
    table.hostTypes[0] = type;
    std::vector<shortHInfo> recs(hosts.size());
    char windows[] = "-";
    float threshold = 1.0f;
    for (size_t i = 0; i < hosts.size(); i++) {
        memset(&recs[i], 0, sizeof recs[i]);
        snprintf(recs[i].hostName, sizeof recs[i].hostName, "%s", hosts[i].name);
        recs[i].windows = windows;
        recs[i].thresholds = &threshold;
        recs[i].hostFlags = hosts[i].flags;
        recs[i].maxMem = hosts[i].maxMem;
    }
    hostInfoReply reply = {(int)hosts.size(), 1, &table, recs.data()};
    return encodeBody((xdrproc_t)xdr_hostInfoReply, &reply);
}

// What a password request carried.
struct Sent {
    std::string host;
    int code;
    std::string user;
    std::string field1;
    std::string field2;
    int authUid = -1;
    std::string authUser;
    int port = 0;  // the source port, host order
};

class PasswdClient : public DokClientTest {
protected:
    void SetUp() override {
        DokClientTest::SetUp();
        if (IsSkipped())
            return;
        setRow(GP_QAL_MASTER_LIST, kMasterList);
        for (const auto& [name, addr] : kAddr) {
            addHost(name, addr);
            std::string host = name;
            daemon(addr).handle([this, host](const dok::test::Request& r) { return passwdAnswer(host, r); });
        }
        local_ = &daemon("127.0.0.1");
        local_->handle([this](const dok::test::Request& r) { return localAnswer(r); });
        servers_ = {{"hm1", 1, 100}, {"hm2", 1, 100}};
        windows_ = {{"w1", 1, 100}, {"w2", 1, 100}, {"w3", 0, 100}, {"w4", 1, 0}};
    }

    // The local daemon is the master; it lists the server hosts ("-:server") or the Windows hosts.
    std::vector<Answer> localAnswer(const dok::test::Request& r) {
        std::lock_guard<std::mutex> lock(mu_);
        if (r.hdr.opCode == DOK_GET_CLUSNAMES)
            return {ok(dok::test::clusterListBody("clusterX"))};
        if (r.hdr.opCode == DOK_GET_MASTINFO)
            return {dok::test::masterIs("hosta", kDokPort)};
        if (r.hdr.opCode != DOK_GET_HOSTINFO)
            return {refuse(DOKE_BAD_REQCODE)};
        decisionReq req;
        memset(&req, 0, sizeof req);
        if (!dok::test::decodeBody((xdrproc_t)xdr_decisionReq, &req, r))
            return {refuse(DOKE_BAD_DATA)};
        std::string resreq = req.resReq;
        xdr_qalfree((xdrproc_t)xdr_decisionReq, &req, nullptr);
        if (resreq == "-:server")
            return serverAnswer_ ? std::vector<Answer>{*serverAnswer_} : std::vector<Answer>{ok(hostInfoBody(servers_))};
        resreqs_.push_back(resreq);
        return windowsAnswer_ ? std::vector<Answer>{*windowsAnswer_} : std::vector<Answer>{ok(hostInfoBody(windows_))};
    }

    // Password requests are recorded and answered as the test says; the
    // client may also ask any daemon of the master list for the master.
    std::vector<Answer> passwdAnswer(const std::string& host, const dok::test::Request& r) {
        if (r.hdr.opCode == DOK_GET_MASTINFO)
            return {dok::test::masterIs("hosta", kDokPort)};
        if (r.hdr.opCode < DOK_GET_PASSWD || r.hdr.opCode > DOK_SET_PASSWD)
            return {refuse(DOKE_BAD_REQCODE)};
        std::lock_guard<std::mutex> lock(mu_);
        Sent s;
        s.host = host;
        s.code = r.hdr.opCode;
        s.port = ntohs((uint16_t)sockaddr_getport(&r.from));
        // The requests that change the store prove who sent them.
        if (r.hdr.opCode == DOK_REMOVE_PASSWD || r.hdr.opCode == DOK_SET_PASSWD) {
            userPasswdAuth body;
            memset(&body, 0, sizeof body);
            if (dok::test::decodeBody((xdrproc_t)xdr_userPasswdWithAuth, &body, r)) {
                s.user = body.passwd.userName;
                s.field1 = std::string(body.passwd.passwdField1, strnlen(body.passwd.passwdField1, PASSWD_FIELD_LEN));
                s.field2 = std::string(body.passwd.passwdField2, strnlen(body.passwd.passwdField2, PASSWD_FIELD_LEN));
                s.authUid = body.auth.uid;
                s.authUser = body.auth.user;
            }
            xdr_qalfree((xdrproc_t)xdr_userPasswdWithAuth, &body, nullptr);
        } else {
            userPasswd body;
            memset(&body, 0, sizeof body);
            if (dok::test::decodeBody((xdrproc_t)xdr_userPasswd, &body, r)) {
                s.user = body.userName;
                s.field1 = std::string(body.passwdField1, strnlen(body.passwdField1, PASSWD_FIELD_LEN));
                s.field2 = std::string(body.passwdField2, strnlen(body.passwdField2, PASSWD_FIELD_LEN));
            }
            xdr_qalfree((xdrproc_t)xdr_userPasswd, &body, nullptr);
        }
        sent_.push_back(s);
        auto it = behaviour_.find(host);
        if (it == behaviour_.end())
            return {refuse(DOKE_DENIED)};
        int turn = seen_[host]++;
        const auto& turns = it->second.turns;
        return turns[std::min<size_t>((size_t)turn, turns.size() - 1)];
    }

    void behave(std::map<std::string, Behaviour> b) {
        std::lock_guard<std::mutex> lock(mu_);
        behaviour_ = std::move(b);
        seen_.clear();
        sent_.clear();
        resreqs_.clear();
    }
    std::vector<Sent> sent() {
        std::lock_guard<std::mutex> lock(mu_);
        return sent_;
    }
    AskedHosts asked() {
        AskedHosts out;
        for (const Sent& s : sent())
            out.push_back(s.host);
        return out;
    }
    std::vector<std::string> resreqs() {
        std::lock_guard<std::mutex> lock(mu_);
        return resreqs_;
    }
    // The hosts asked, once at least n requests have been recorded: a silent
    // daemon's thread may record one after the client has given up on it.
    AskedHosts askedOnce(size_t n) {
        dok::test::waitFor([&] { return sent().size() >= n; });
        return asked();
    }
    std::mutex mu_;
    std::map<std::string, Behaviour> behaviour_;
    std::map<std::string, int> seen_;
    std::vector<Sent> sent_;
    std::vector<std::string> resreqs_;
    std::vector<HostRec> servers_;
    std::vector<HostRec> windows_;
    std::optional<Answer> serverAnswer_;
    std::optional<Answer> windowsAnswer_;
    dok::test::FakeDok* local_ = nullptr;
};

}  // namespace

TEST_F(PasswdClient, GetPasswordAsksTheCandidatesLastFirstAndRetriesTimeOuts) {
    struct Case {
        const char* name;
        std::map<std::string, Behaviour> behaviour;
        const char* retries;          // QAL_GETPASSWD_RETRY_COUNT
        const char* result;           // null: no password
        int error;                    // kxerrno when there is none
        AskedHosts asked;
    };
    const Case cases[] = {
        {"the last candidate answers", {{"hm2", answers({ok(passwdBody("cipher-2"))})}}, nullptr, "cipher-2", 0,
         {"hm2"}},
        {"a refusal goes on to the next",
         {{"hm2", answers({refuse(DOKE_DENIED)})}, {"hm1", answers({ok(passwdBody("cipher-1"))})}}, nullptr,
         "cipher-1", 0, {"hm2", "hm1"}},
        {"an unknown user ends the search", {{"hm2", answers({refuse(DOKE_UNKNOWN_USER)})}}, nullptr, nullptr,
         KXE_USER_NOT_IN_PASSWD, {"hm2"}},
        {"refusals make one round", {}, nullptr, nullptr, KXE_DOK_DENIED, {"hm2", "hm1"}},
        // A round is made again when its last call timed out.
        {"retry count 0: one round", {{"hm2", answers({refuse(DOKE_DENIED)})}, {"hm1", silent()}}, "0", nullptr,
         KXE_TIME_OUT, {"hm2", "hm1"}},
        {"retry count 1: two rounds", {{"hm2", answers({refuse(DOKE_DENIED)})}, {"hm1", silent()}}, "1", nullptr,
         KXE_TIME_OUT, {"hm2", "hm1", "hm2", "hm1"}},
        {"a bad retry count means 5",
         {{"hm2", answers({refuse(DOKE_DENIED)})}, {"hm1", silentThen(2, ok(passwdBody("cipher-1")))}}, "x",
         "cipher-1", 0, {"hm2", "hm1", "hm2", "hm1", "hm2", "hm1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        behave(c.behaviour);
        setRow(GP_QAL_GETPASSWD_RETRY_COUNT, c.retries);
        kxerrno = 0;
        char* got = nullptr;
        std::string log = dok::test::captureLog([&] { got = getPassword("alice"); }, LC_AUTH);
        if (c.result != nullptr) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.result);
        } else {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(kxerrno, c.error);
        }
        free(got);
        EXPECT_EQ(askedOnce(c.asked.size()), c.asked);
        for (const Sent& s : sent()) {
            EXPECT_EQ(s.code, DOK_GET_PASSWD);
            EXPECT_EQ(s.user, "alice");
            EXPECT_EQ(s.field1 + s.field2, "");
        }
        EXPECT_EQ(log.find("cipher-"), std::string::npos) << log;
        bool warned = log.find("Invalid QAL_GETPASSWD_RETRY_COUNT value <x>") != std::string::npos;
        EXPECT_EQ(warned, c.retries != nullptr && strcmp(c.retries, "x") == 0);
    }
}

// The daemons serve a fetch or a store only from a privileged port (or
// another daemon's): a root program sends them from one whatever the port
// policy, which here lets client sockets take ordinary ports.
TEST_F(PasswdClient, RootFetchesStoresAndRemovesFromAPrivilegedPort) {
    ASSERT_EQ(geteuid(), 0u) << "the test runs as root";
    ASSERT_EQ(nonPrivilegedPorts(), 1);
    dok::test::EnvGuard env;
    auto fromPrivilegedPort = [&](int code) {
        std::vector<Sent> all = sent();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].code, code);
        EXPECT_GT(all[0].port, 0);
        EXPECT_LT(all[0].port, 1024);
    };
    behave({{"hm2", answers({ok(passwdBody("cipher-2"))})}});
    free(getPassword("alice"));
    fromPrivilegedPort(DOK_GET_PASSWD);
    behave({{"hm2", answers({ok()})}});
    EXPECT_EQ(updatePassword("carol", "first-text", "second-text"), 0);
    fromPrivilegedPort(DOK_SET_PASSWD);
    behave({{"hm2", answers({ok()})}});
    EXPECT_EQ(removePassword("dave"), 0);
    fromPrivilegedPort(DOK_REMOVE_PASSWD);
}

TEST_F(PasswdClient, ALongUserNameIsCutToItsField) {
    behave({{"hm2", answers({ok(passwdBody("c"))})}});
    std::string name(100, 'u');
    free(getPassword(name.c_str()));
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].user, std::string(63, 'u'));
}

TEST_F(PasswdClient, CheckPasswordAsksRunningWindowsServersLastFirst) {
    struct Case {
        const char* name;
        std::map<std::string, Behaviour> behaviour;
        std::vector<HostRec> windows;
        int result;
        AskedHosts asked;
        bool errorLogged;
    };
    const std::vector<HostRec> all = {{"w1", 1, 100}, {"w2", 1, 100}, {"w3", 0, 100}, {"w4", 1, 0}};
    const Case cases[] = {
        {"the last running server accepts", {{"w2", answers({ok()})}}, all, 0, {"w2"}, false},
        {"a refusal goes on to the next", {{"w1", answers({ok()})}}, all, 0, {"w2", "w1"}, false},
        {"a wrong password ends it", {{"w2", answers({refuse(DOKE_BAD_PASSWD)})}}, all, KXE_BAD_PASSWORD, {"w2"},
         true},
        {"an unknown user ends it", {{"w2", answers({refuse(DOKE_UNKNOWN_USER)})}}, all, KXE_USER_NOT_IN_PASSWD,
         {"w2"}, true},
        {"every host refuses", {}, all, KXE_DOK_DENIED, {"w2", "w1"}, false},
        {"no running server", {}, {{"w3", 0, 100}, {"w4", 1, 0}}, KXE_TOO_FEW_HOSTS, {}, false},
        {"time-outs make further rounds", {{"w1", silentThen(2, ok())}}, {{"w1", 1, 100}}, 0,
         {"w1", "w1", "w1"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        behave(c.behaviour);
        windows_ = c.windows;
        kxerrno = 0;
        int rc = -2;
        std::string log = dok::test::captureLog([&] { rc = checkPassword("bob", "enciphered-pw", nullptr); }, LC_AUTH);
        EXPECT_EQ(rc, c.result);
        if (c.result != 0) {
            EXPECT_EQ(kxerrno, c.result);
        }
        EXPECT_EQ(askedOnce(c.asked.size()), c.asked);
        for (const Sent& s : sent()) {
            EXPECT_EQ(s.code, DOK_CHECK_PASSWD);
            EXPECT_EQ(s.user, "bob");
            EXPECT_EQ(s.field1, "enciphered-pw");
            EXPECT_EQ(s.field2, "enciphered-pw");
        }
        EXPECT_EQ(log.find("enciphered-pw"), std::string::npos) << log;
        EXPECT_EQ(log.find("failed to check password with host w2") != std::string::npos, c.errorLogged) << log;
    }
}

TEST_F(PasswdClient, CheckPasswordRequirementAndItsFailures) {
    struct Case {
        const char* types;     // QAL_WINDOWS_HOST_TYPES
        const char* hostType;  // the argument
        const char* resreq;
    };
    const Case cases[] = {
        {nullptr, nullptr, "type==NTX86||type==NTX64||type==NTIA64"},
        {"NTX64  NTARM", "", "type==NTX64||type==NTARM"},
        {"NTX64 NTARM", "NTX86", "type==NTX86"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resreq);
        behave({{"w2", answers({ok()})}});
        setRow(GP_QAL_WINDOWS_HOST_TYPES, c.types);
        EXPECT_EQ(checkPassword("bob", "pw", c.hostType), 0);
        EXPECT_EQ(resreqs(), std::vector<std::string>{c.resreq});
    }

    // A host type the cluster does not know, and another listing failure.
    behave({});
    windowsAnswer_ = refuse(DOKE_UNKNOWN_RESVALUE);
    EXPECT_EQ(checkPassword("bob", "pw", "NTXX"), KXE_UNKNOWN_HOST_TYPE);
    EXPECT_EQ(kxerrno, KXE_UNKNOWN_HOST_TYPE);
    windowsAnswer_ = refuse(DOKE_DENIED);
    EXPECT_EQ(checkPassword("bob", "pw", nullptr), KXE_DOK_DENIED);
    EXPECT_TRUE(sent().empty());

    // Without a master list there is no password service: nothing is asked.
    setRow(GP_QAL_MASTER_LIST, nullptr);
    setRow(GP_NUV_MASTER_LIST, nullptr);
    behave({});
    EXPECT_EQ(checkPassword("bob", "pw", nullptr), 0);
    EXPECT_TRUE(resreqs().empty());
    EXPECT_TRUE(sent().empty());
}

// A candidate for which no authentication block can be made is not asked:
// the request would be refused anyway.
TEST_F(PasswdClient, ChangesAreNotSentWithoutTheirAuthentication) {
    dok::test::EnvGuard env;
    env.unset("QAL_EAUTH_CLIENT");
    env.unset("QAL_EAUTH_SERVER");
    dok::test::TempDir sbin;
    setRow(GP_QAL_SERVERDIR, sbin.path().c_str());  // no eauth program there
    setRow(GP_QAL_AUTH, "eauth");
    behave({{"hm1", answers({ok()})}, {"hm2", answers({ok()})}});
    for (auto change : {+[] { return updatePassword("carol", "a", "b"); }, +[] { return removePassword("carol"); }}) {
        kxerrno = 0;
        EXPECT_EQ(change(), -1);
        EXPECT_EQ(kxerrno, KXE_EAUTH_FAILED);
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(PasswdClient, UpdatePasswordSkipsCandidatesThatAreNotRunning) {
    struct Case {
        const char* name;
        std::map<std::string, Behaviour> behaviour;
        int hm2Mem;
        int result;
        AskedHosts asked;
    };
    const Case cases[] = {
        {"the last candidate stores it", {{"hm2", answers({ok()})}}, 100, 0, {"hm2"}},
        {"a refusal goes on to the next", {{"hm1", answers({ok()})}}, 100, 0, {"hm2", "hm1"}},
        {"a candidate without memory is skipped", {{"hm1", answers({ok()})}, {"hm2", answers({ok()})}}, 0, 0,
         {"hm1"}},
        {"no candidate stores it", {}, 100, -1, {"hm2", "hm1"}},
    };
    dok::test::EnvGuard env;
    env.unset("QAL_EAUTH_CLIENT");
    env.unset("QAL_EAUTH_SERVER");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        behave(c.behaviour);
        servers_ = {{"hm1", 1, 100}, {"hm2", 1, c.hm2Mem}};
        std::string log;
        int rc = -2;
        log = dok::test::captureLog([&] { rc = updatePassword("carol", "first-text", "second-text"); }, LC_AUTH);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(asked(), c.asked);
        for (const Sent& s : sent()) {
            EXPECT_EQ(s.code, DOK_SET_PASSWD);
            EXPECT_EQ(s.user, "carol");
            EXPECT_EQ(s.field1, "first-text");
            EXPECT_EQ(s.field2, "second-text");
            // The daemon checks that the sender owns the password.
            EXPECT_EQ(s.authUid, (int)getuid());
            EXPECT_FALSE(s.authUser.empty());
        }
        EXPECT_EQ(log.find("-text"), std::string::npos) << log;
    }

    // The server hosts cannot be listed: their error number, nothing sent.
    behave({});
    serverAnswer_ = refuse(DOKE_DENIED);
    EXPECT_EQ(updatePassword("carol", "a", "b"), KXE_DOK_DENIED);
    EXPECT_TRUE(sent().empty());
    // No master list.
    serverAnswer_.reset();
    setRow(GP_QAL_MASTER_LIST, nullptr);
    setRow(GP_NUV_MASTER_LIST, nullptr);
    EXPECT_EQ(updatePassword("carol", "a", "b"), -1);
    EXPECT_EQ(kxerrno, KXE_BAD_ENVIRONMENT);
    EXPECT_TRUE(sent().empty());
}

TEST_F(PasswdClient, RemovePasswordCarriesTheCallersAuthentication) {
    struct Case {
        const char* name;
        std::map<std::string, Behaviour> behaviour;
        int result;
        int error;
        AskedHosts asked;
    };
    const Case cases[] = {
        {"the last candidate removes it", {{"hm2", answers({ok()})}}, 0, 0, {"hm2"}},
        {"a refusal goes on to the next", {{"hm1", answers({ok()})}}, 0, 0, {"hm2", "hm1"}},
        {"an unknown user ends it", {{"hm2", answers({refuse(DOKE_UNKNOWN_USER)})}}, -1, KXE_USER_NOT_IN_PASSWD,
         {"hm2"}},
        {"no candidate removes it", {}, -1, KXE_DOK_DENIED, {"hm2", "hm1"}},
    };
    dok::test::EnvGuard env;
    env.unset("QAL_EAUTH_CLIENT");
    env.unset("QAL_EAUTH_SERVER");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        behave(c.behaviour);
        kxerrno = 0;
        EXPECT_EQ(removePassword("dave"), c.result);
        if (c.result != 0) {
            EXPECT_EQ(kxerrno, c.error);
        }
        EXPECT_EQ(asked(), c.asked);
        for (const Sent& s : sent()) {
            EXPECT_EQ(s.code, DOK_REMOVE_PASSWD);
            EXPECT_EQ(s.user, "dave");
            EXPECT_EQ(s.authUid, (int)getuid());
            EXPECT_FALSE(s.authUser.empty());
        }
    }
    EXPECT_STREQ(getenv("QAL_EAUTH_CLIENT"), "user");
    EXPECT_STREQ(getenv("QAL_EAUTH_SERVER"), "dok");
}
