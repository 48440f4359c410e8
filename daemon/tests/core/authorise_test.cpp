// Tests of request authorisation: the port rule, the user tests by id, name
// and authentication block, the host restriction, the proof a claimed
// identity needs, the control-request preamble with its refusals and words,
// and the header-only reply.
#include <optional>

#include "base/params.h"
#include "comm/names/host_cache.h"
#include "daemon/model/authorise.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/tests/auth_fixture.h"
#include "tests/support/log_capture.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;
using Port = RawSender::Port;

// An administrator list for one case; the globals point into it while it
// lives and are emptied again after.
class Admins {
public:
    // The pointers are taken from names_ only after the vector has been moved in, because they
    // must point at the strings this object keeps. Nothing may add to names_ or lengthen a string
    // afterwards, or the global table would point at storage that has gone.
    Admins(std::vector<std::string> names, std::vector<int> ids) : names_(std::move(names)), ids_(std::move(ids)) {
        for (std::string& n : names_)
            ptrs_.push_back(n.data());
        nClusAdmins = (int)names_.size();
        // An empty list is published as a count of 0 with null tables, since data() of an empty
        // vector need not be null.
        clusAdminNames = ptrs_.empty() ? nullptr : ptrs_.data();
        clusAdminIds = ids_.empty() ? nullptr : ids_.data();
    }
    // The globals are emptied, not put back to what they held before. Code after the object's
    // scope therefore sees an empty list, which lets everyone pass the user tests, and not the
    // list that stood before it. The body runs before the members are destroyed, so the globals
    // never point at freed storage.
    ~Admins() {
        nClusAdmins = 0;
        clusAdminNames = nullptr;
        clusAdminIds = nullptr;
    }
    // A copy would hold pointers into the other object's strings, and its destructor would empty
    // the globals while the first was still in use. Deleting the copy also leaves the class
    // without a move.
    Admins(const Admins&) = delete;
    Admins& operator=(const Admins&) = delete;

private:
    std::vector<std::string> names_;
    std::vector<int> ids_;
    // Borrowed pointers into names_, one for each name and in the same order. They exist because
    // the global table is an array of char pointers, not of strings.
    std::vector<char*> ptrs_;
};

class Authorise : public AuthFixture {};

// Each row changes what the port rule depends on: the port, the sender, the two flags and debug
// mode. The accepted range is 512 to 1023, so 511 fails although it is below 1024. Which flag
// counts depends on whether the sender is known: port 40000 with flags 1 and 0 is refused from
// kPeerAddr but passes from kStrangerAddr.
TEST_F(Authorise, PortRule) {
    struct Case {
        const char* what;
        std::string addr;
        int port;
        int use;    // usePrivilegedPorts
        int jx;     // jxUsePrivilegedPorts
        int debug;
        int expected;
    } cases[] = {
        {"just below the privileged range", kPeerAddr, 511, 1, 1, 0, 0},
        {"lowest privileged port", kPeerAddr, 512, 1, 1, 0, 1},
        {"highest privileged port", kPeerAddr, 1023, 1, 1, 0, 1},
        {"just above", kPeerAddr, 1024, 1, 1, 0, 0},
        {"an ordinary port", kPeerAddr, 40000, 1, 1, 0, 0},
        {"the daemon port", kPeerAddr, kDokPort, 1, 1, 0, 1},
        {"debug mode", kPeerAddr, 40000, 1, 1, 1, 1},
        // QAL_JX_NON_PRIVILEGED_PORTS=y clears both (the start-up settings).
        {"non-privileged ports everywhere", kPeerAddr, 40000, 0, 0, 0, 1},
        // A sender the master does not know answers to the other flag.
        {"unknown sender, its flag clear", kStrangerAddr, 40000, 1, 0, 0, 1},
        {"unknown sender, its flag set", kStrangerAddr, 40000, 0, 1, 0, 0},
        {"known sender, the other flag clear", kPeerAddr, 40000, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both flags and the debug setting are written for each row, so no row depends on the one
        // before it and rows can be added or reordered freely.
        usePrivilegedPorts = c.use;
        jxUsePrivilegedPorts = c.jx;
        dok_debug = c.debug;
        struct sockaddr_storage from = ipv4Address(c.addr, c.port);
        EXPECT_EQ(dokPortOk(&from), c.expected);
    }
    // With debug off and the flag for known senders set again, port 40000 from kPeerAddr would be
    // refused, as in the table. The pass expected below can then come only from virtualCluster.
    dok_debug = 0;
    usePrivilegedPorts = 1;

    // A virtual-host daemon passes any port; nothing passes without an
    // address or with another family.
    struct sockaddr_storage ordinary = ipv4Address(kPeerAddr, 40000);
    virtualCluster = 1;
    EXPECT_EQ(dokPortOk(&ordinary), 1);
    // Cleared first so that the null address and the foreign family are judged by the ordinary
    // rules.
    virtualCluster = 0;
    EXPECT_EQ(dokPortOk(nullptr), 0);
    LogCapture log;
    struct sockaddr_storage local{};
    local.ss_family = AF_UNIX;
    EXPECT_EQ(dokPortOk(&local), 0);
    EXPECT_TRUE(log.contains("dokPortOk: <unknown> ss_family != AF_INET && ss_family != AF_INET6")) << log.text();
}

// The id test and the name test read separate lists. The first block pairs the name "nobody" with
// adminUid(), then offers each half with a stranger's other half to show which one decides. Uid 0
// passes both tests whatever name comes with it.
TEST_F(Authorise, UserTestsByIdAndName) {
    {
        Admins admins({"nobody"}, {adminUid()});
        EXPECT_EQ(userOk(0), 1) << "root passes without being listed";
        EXPECT_EQ(userOk(adminUid()), 1);
        EXPECT_EQ(userOk(1234), 0);
        EXPECT_EQ(userNameOk(0, "anyone"), 1);
        EXPECT_EQ(userNameOk(1234, "nobody"), 1) << "judged by the name, not the id";
        EXPECT_EQ(userNameOk(adminUid(), "other"), 0);
        EXPECT_EQ(userNameOk(1234, nullptr), 0);
    }
    {
        Admins none({}, {});
        EXPECT_EQ(userOk(1234), 1) << "an empty list lets everyone pass";
        EXPECT_EQ(userNameOk(1234, "anyone"), 1);
    }

    struct Case {
        const char* admin;
        const char* user;
        // Domain prefixes are looked at only in single-user mode: there "DOM\alice" and "alice"
        // match in either direction, outside it the whole strings must be equal. Two different
        // domains match when the user-domain setting lists both, as "DOMA DOMB" does. The plain
        // comparison respects case, so "alice" is not "Alice".
        bool singleUser;
        const char* userDomain;
        int expected;
    } cases[] = {
        {"DOM\\alice", "alice", true, nullptr, 1},
        {"alice", "DOM\\alice", true, nullptr, 1},
        {"DOM\\alice", "alice", false, nullptr, 0},
        {"DOMA\\alice", "DOMB\\alice", true, nullptr, 0},
        {"DOMA\\alice", "DOMB\\alice", true, "DOMA DOMB", 1},
        {"DOMA\\alice", "DOMB\\alice", false, "DOMA", 0},
        {"alice", "Alice", false, nullptr, 0},
        {"alice", "alice", false, nullptr, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.admin) + " against " + c.user);
        // The listed id is 5000 while the caller's is 1234, neither listed nor root's, so the
        // result rests on the names alone.
        Admins admins({c.admin}, {5000});
        nuvSingleUserMode = c.singleUser ? 1 : 0;
        dok::test::ParamRows rows;
        rows.set(GP_QAL_USER_DOMAIN, c.userDomain);
        EXPECT_EQ(userNameOk(1234, c.user), c.expected);
    }
    nuvSingleUserMode = 0;
}

TEST_F(Authorise, UserTestOfABlockByPlatformFamily) {
    struct Case {
        const char* what;
        bool emptyList;
        // A "no" here, in upper or lower case, refuses blocks of the other family before the list
        // matters: even an empty list does not let them in. Blocks of the same family are judged
        // as usual.
        const char* crossUnixNt;
        int uid;
        const char* user;
        // The rows use 2 for a block of the same family, 0 for one of the other, and -1 for an
        // older peer's block, which is treated like the same family. Uid 0 passes with 2 but not
        // with 0, where the system account and uid 18 are accepted instead.
        int options;
        int expected;
    } cases[] = {
        {"same family, administrator", false, nullptr, 1234, "nobody", 2, 1},
        {"same family, root", false, nullptr, 0, "whoever", 2, 1},
        {"same family, other user", false, nullptr, 1234, "alice", 2, 0},
        {"an older peer's block", false, nullptr, 1234, "nobody", -1, 1},
        {"other family, administrator", false, nullptr, 1234, "nobody", 0, 1},
        {"other family, root's id is no name", false, nullptr, 0, "whoever", 0, 0},
        {"other family, the system account", false, nullptr, 1234, "NT AUTHORITY\\SYSTEM", 0, 1},
        {"other family, uid 18", false, nullptr, 18, "whoever", 0, 1},
        {"other family, empty list", true, nullptr, 1234, "alice", 0, 1},
        {"other family refused outright", false, "no", 1234, "nobody", 0, 0},
        {"other family refused even with an empty list", true, "No", 1234, "alice", 0, 0},
        {"same family still judged by name", false, "no", 1234, "nobody", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The optional builds the list in place in either branch, since Admins can be neither
        // copied nor moved, and keeps it alive until the end of the iteration. The destructor then
        // empties the globals before the next row fills them.
        std::optional<Admins> admins;
        if (c.emptyList)
            admins.emplace(std::vector<std::string>{}, std::vector<int>{});
        else
            admins.emplace(std::vector<std::string>{"nobody"}, std::vector<int>{adminUid()});
        // The DP_ settings are rows of dokParams, so that table is named here; the GP_ setting in
        // the test above uses the default one.
        dok::test::ParamRows rows(dokParams);
        rows.set(DP_QAL_CROSS_UNIX_NT, c.crossUnixNt);
        qalAuth auth{};
        auth.uid = c.uid;
        snprintf(auth.user, sizeof auth.user, "%s", c.user);
        auth.options = c.options;
        EXPECT_EQ(userOkForMixed(&auth), c.expected);
    }
    // The last row's list has been destroyed by now, so the administrator list is empty and would
    // let any user pass. A missing block is refused all the same.
    EXPECT_EQ(userOkForMixed(nullptr), 0);
}

// With the setting at "n" or "N", a control request is taken only from this host or a master
// candidate. Being a host of the cluster is not enough, as kMarkerAddr shows; unset or "y" lifts
// the restriction.
TEST_F(Authorise, HostRestrictionOfControlRequests) {
    struct Case {
        const char* setting;
        std::string addr;
        int expected;
    } cases[] = {
        {nullptr, kMarkerAddr, 1},    // no restriction
        {"y", kStrangerAddr, 1},
        {"n", kPeerAddr, 1},          // a master candidate
        {"N", kLocalAddr, 1},         // this host
        {"n", kMarkerAddr, 0},        // a host outside the master list
        {"n", kOutsiderAddr, 0},      // outside the cluster
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting != nullptr ? c.setting : "unset") + " " + c.addr);
        dok::test::ParamRows rows(dokParams);
        rows.set(DP_NUV_SLAVE_CTRL_REMOTE_HOST, c.setting);
        struct sockaddr_storage from = ipv4Address(c.addr, 1000);
        EXPECT_EQ(reqHostOk(&from), c.expected);
    }

    // The rows of the loop went with their iterations, so the restriction is set once more for the
    // remaining checks.
    dok::test::ParamRows rows(dokParams);
    rows.set(DP_NUV_SLAVE_CTRL_REMOTE_HOST, "n");
    LogCapture log;
    struct sockaddr_storage stranger = ipv4Address(kStrangerAddr, 1000);
    EXPECT_EQ(reqHostOk(&stranger), 0);
    EXPECT_TRUE(log.contains("reqHostOk(): Cannot get host name for " + kStrangerAddr + ":1000 ")) << log.text();
    EXPECT_EQ(reqHostOk(nullptr), 0);
    // An outsider whose own name (its addresses confirm it) begins with a
    // candidate's is no candidate.
    const std::string evil = "198.18.1.9";
    // Both directions are needed: the reverse record gives the address its name, and the forward
    // record lets that name be confirmed by the same address.
    nstest::dns().add("hostb.evil.example", {evil});
    nstest::dns().reverse[evil] = "hostb.evil.example";
    struct sockaddr_storage outsider = ipv4Address(evil, 1000);
    char name[NI_MAXHOST];
    // The name is asked for twice with takeSenderNames() between, and only the second call is
    // required to have it. That is an assertion because a sender without a name is refused too,
    // like the stranger above. Without it, the last refusal would not prove that
    // "hostb.evil.example" was compared with "hostb" and rejected.
    dok::senderOfficialName(&outsider, name, sizeof name);
    takeSenderNames();
    ASSERT_TRUE(dok::senderOfficialName(&outsider, name, sizeof name));
    EXPECT_STREQ(name, "hostb.evil.example");
    EXPECT_EQ(reqHostOk(&outsider), 0);
    // The same stranger was refused a moment ago under the same setting, so only this flag can
    // explain the pass.
    virtualCluster = 1;
    EXPECT_EQ(reqHostOk(&stranger), 1);
    virtualCluster = 0;
}

// ---- The preamble -----------------------------------------------------------------

struct PreambleCase {
    const char* what;
    // Decides the form of the body: the cases send a whole authentication block at 26 and a bare
    // uid at 25. A peer at 25 therefore has no user name to be judged by or logged.
    int version;
    std::string body;
    std::string addr;
    int port;
    // These bits adjust the preamble but do not switch off the user test or the proof of identity:
    // with 0, root claimed from port 40000 is still denied. CTRL_PORT and CTRL_HOST add their
    // tests, CTRL_NO_PORT_WORDS only shortens the message, and CTRL_NEED_AUTH turns a bare uid
    // into DOKE_BAD_DATA.
    unsigned checks;
    int expected;
    // Null is an expectation too: the case must then log no "Permission denied" at all, which
    // holds for malformed bodies and for the host refusal as well as for successes.
    const char* logged = nullptr;  // part of the refusal's line
};

// Runs the preamble over the case's body as if it had just arrived and returns its result code. It
// does not look at c.expected or c.logged, which are for the caller to compare, nor at the
// requester filled into who.
int runPreamble(const PreambleCase& c) {
    // A writable copy, because xdrmem_create takes a non-const pointer and decodes straight from
    // that memory. It has to outlive the stream.
    std::string bytes = c.body;
    XDR xdrs;
    xdrmem_create(&xdrs, bytes.data(), (u_int)bytes.size(), XDR_DECODE);
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    // Set after the initialiser, which would otherwise overwrite it.
    hdr.version = (uint8_t)c.version;
    struct sockaddr_storage from = ipv4Address(c.addr, c.port);
    dok::ControlRequester who;
    int rc = dok::controlPreamble("someReq", &xdrs, &from, &hdr, c.checks, &who);
    xdr_destroy(&xdrs);
    return rc;
}

TEST_F(Authorise, PreambleReadsTheRequesterAndRunsTheTests) {
    const std::string peer = kPeerAddr;
    const std::string root = Block{}.bytes();
    const std::string admin = Block{adminUid(), "nobody"}.bytes();
    const std::string alice = Block{1234, "alice"}.bytes();
    const unsigned all = dok::CTRL_PORT | dok::CTRL_HOST;
    // The three expected lines differ in two ways: an older peer's has no username, and the
    // closing words about the port are left out only on request. They are named variables because
    // the table keeps their c_str() pointers, which must stay valid through the loop.
    const std::string deniedBlock = "someReq: Permission denied for a request from <" + peer +
                                    ":40000>, username <root>, uid <0>. This operation must be performed by the "
                                    "QAL administrator or the root user, or the current dok port is not correct.";
    const std::string deniedOld = "someReq: Permission denied for a request from <" + peer +
                                  ":40000>, uid <0>. This operation must be performed by the QAL administrator or "
                                  "the root user, or the current dok port is not correct.";
    const std::string deniedNoPort = "someReq: Permission denied for a request from <" + peer +
                                     ":40000>, username <root>, uid <0>. This operation must be performed by the "
                                     "QAL administrator or the root user.";
    PreambleCase cases[] = {
        {"root from a privileged port", 26, root, peer, 1000, all, DOKE_OK},
        // The daemon port (above 1023 here) proves no claim: any user can bind
        // it where no daemon holds it.
        {"the administrator claimed from the daemon port", 26, admin, peer, kDokPort, all, DOKE_DENIED,
         "someReq: Permission denied for a request from <"},
        {"the administrator from a privileged port", 26, admin, peer, 1000, all, DOKE_OK},
        {"root claimed from an ordinary port", 26, root, peer, 40000, 0, DOKE_DENIED, deniedBlock.c_str()},
        {"root claimed, port rule too", 26, root, peer, 40000, all, DOKE_DENIED, deniedBlock.c_str()},
        {"the words without the port", 26, root, peer, 40000, dok::CTRL_NO_PORT_WORDS, DOKE_DENIED,
         deniedNoPort.c_str()},
        {"a user who is no administrator", 26, alice, peer, 1000, all, DOKE_DENIED, "username <alice>, uid <1234>"},
        {"an older peer's root from a privileged port", 25, uidBody(0), peer, 1000, all, DOKE_OK},
        {"an older peer's root from an ordinary port", 25, uidBody(0), peer, 40000, 0, DOKE_DENIED,
         deniedOld.c_str()},
        {"an older peer where only a block will do", 25, uidBody(0), peer, 1000, dok::CTRL_NEED_AUTH,
         DOKE_BAD_DATA},
        {"a block cut short", 26, root.substr(0, 10), peer, 1000, all, DOKE_BAD_DATA},
        {"an older peer's empty body", 25, "", peer, 1000, all, DOKE_BAD_DATA},
        {"a host outside the master list", 26, root, kMarkerAddr, 1000, all, DOKE_BAD_STRING},
        {"the host test not asked for", 26, root, kMarkerAddr, 1000, dok::CTRL_PORT, DOKE_OK},
    };
    dok::test::ParamRows rows(dokParams);
    // The restriction holds for the whole table, so the last two rows differ only in CTRL_HOST:
    // kMarkerAddr gets DOKE_BAD_STRING when the host test is asked for and DOKE_OK when it is not.
    rows.set(DP_NUV_SLAVE_CTRL_REMOTE_HOST, "n");
    for (const PreambleCase& c : cases) {
        SCOPED_TRACE(c.what);
        dok::resetRefusalLines();  // each case's line the first of its sender
        LogCapture log;
        EXPECT_EQ(runPreamble(c), c.expected);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
            EXPECT_EQ(log.levelOf("Permission denied"), LOG_WARNING);
        } else {
            EXPECT_FALSE(log.contains("Permission denied")) << log.text();
        }
    }

    // Debug mode switches every test off; the body must still decode.
    dok_debug = 1;
    // Alice is no administrator, port 40000 is not privileged and kMarkerAddr is outside the
    // master list, so this request would fail each test outside debug mode.
    EXPECT_EQ(runPreamble({"debug", 26, alice, kMarkerAddr, 40000, all, DOKE_OK}), DOKE_OK);
    // XDR reads units of four bytes, so a body of one byte cannot be decoded. The DOKE_OK inside
    // the braces only fills the field; the value compared is the second argument.
    EXPECT_EQ(runPreamble({"debug, bad body", 26, "x", peer, 1000, all, DOKE_OK}), DOKE_BAD_DATA);
    dok_debug = 0;

    // With an empty list nobody's claim matters: any user from any port.
    Admins none({}, {});
    EXPECT_EQ(runPreamble({"empty list", 26, alice, peer, 40000, dok::CTRL_NO_PORT_WORDS, DOKE_OK}), DOKE_OK);
    // ... but the other family stays refused where the setting says so.
    rows.set(DP_QAL_CROSS_UNIX_NT, "NO");
    // Root's id and name, a privileged port and an empty list are together not enough here,
    // because the family setting is checked regardless of them.
    EXPECT_EQ(runPreamble({"other family", 26, Block{0, "root", 0, "", 0}.bytes(), peer, 1000, 0, DOKE_OK}),
              DOKE_DENIED);
}

// Passing as an administrator takes two things at once: an identity the user tests accept, and a
// source port that an ordinary user cannot bind. The checks vary one while the other is held good,
// by uid, by name and by block.
TEST_F(Authorise, ClaimsNeedTheirProof) {
    struct sockaddr_storage ordinary = ipv4Address(kPeerAddr, 40000);
    struct sockaddr_storage privileged = ipv4Address(kPeerAddr, 700);
    struct sockaddr_storage daemonPort = ipv4Address(kPeerAddr, kDokPort);
    EXPECT_TRUE(dok::fromPrivilegedSource(&privileged));
    // The daemon port is above 1023 here: any user may bind it where no
    // daemon holds it.
    EXPECT_FALSE(dok::fromPrivilegedSource(&daemonPort));
    EXPECT_FALSE(dok::fromPrivilegedSource(&ordinary));
    EXPECT_FALSE(dok::fromPrivilegedSource(nullptr));

    // Whatever the port policy: the daemon's own port rule passes ordinary
    // ports here, a claim does not.
    usePrivilegedPorts = 0;
    // With both flags clear the port rule accepts port 40000, which the next check confirms. The
    // refusals after it then show that the claim test does not follow those flags.
    jxUsePrivilegedPorts = 0;
    EXPECT_EQ(dokPortOk(&ordinary), 1);
    EXPECT_EQ(dok::mayAdministerByUid(0, &ordinary), 0);
    EXPECT_EQ(dok::mayAdministerByUid(0, &privileged), 1);
    EXPECT_EQ(dok::mayAdministerByName(1234, "nobody", &ordinary), 0);
    EXPECT_EQ(dok::mayAdministerByName(1234, "nobody", &daemonPort), 0);
    EXPECT_EQ(dok::mayAdministerByName(1234, "nobody", &privileged), 1);
    EXPECT_EQ(dok::mayAdministerByName(1234, "alice", &privileged), 0);
    qalAuth system{};
    snprintf(system.user, sizeof system.user, "NT AUTHORITY\\SYSTEM");
    system.options = 0;
    EXPECT_EQ(dok::mayAdministerByAuth(&system, &ordinary), 0) << "the named login too";
    EXPECT_EQ(dok::mayAdministerByAuth(&system, &privileged), 1);
    // Uid 18 with an empty name leaves the id as the only ground for acceptance, where the checks
    // before rested on the account name.
    system.uid = 18;
    system.user[0] = '\0';
    EXPECT_EQ(dok::mayAdministerByAuth(&system, &ordinary), 0);
    EXPECT_EQ(dok::mayAdministerByAuth(nullptr, &privileged), 0);
}

// Another daemon is proven, as far as the protocol can, by the daemon port
// of a host of the cluster for a datagram, and by a privileged port of such
// a host for a connection (its daemon port is its own listener's); no other
// port nor host will do.
TEST_F(Authorise, PeerDaemonIsTheDaemonPortOfAClusterHost) {
    using dok::Transport;
    struct Case {
        const char* what;
        std::string addr;
        int port;
        // The same port gives opposite answers by transport: 700 is proof for a connection but not
        // for a datagram, and kDokPort the reverse.
        Transport how;
        bool expected;
    } cases[] = {
        {"a cluster host's daemon port", kPeerAddr, kDokPort, Transport::Datagram, true},
        {"a cluster host's ordinary port", kPeerAddr, 40000, Transport::Datagram, false},
        {"a cluster host's privileged port", kPeerAddr, 700, Transport::Datagram, false},
        {"the daemon port of a host outside the cluster", kOutsiderAddr, kDokPort, Transport::Datagram, false},
        {"the daemon port of an unknown address", kStrangerAddr, kDokPort, Transport::Datagram, false},
        {"a connection from a cluster host's privileged port", kPeerAddr, 700, Transport::Connection, true},
        {"a connection from a cluster host's ordinary port", kPeerAddr, 40000, Transport::Connection, false},
        {"a connection from the daemon port number above 1023", kPeerAddr, kDokPort, Transport::Connection, false},
        {"a connection from a privileged port outside the cluster", kOutsiderAddr, 700, Transport::Connection,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        struct sockaddr_storage from = ipv4Address(c.addr, c.port);
        EXPECT_EQ(dok::fromPeerDaemon(&from, nullptr, c.how), c.expected);
        // senderIs() is given no transport and follows the datagram rule, so it is compared only
        // on those rows. On a connection row such as port 700 its answer would differ from the
        // expected one.
        if (c.how == Transport::Datagram) {
            EXPECT_EQ(dok::senderIs(dok::Standing::PeerDaemon, &from), c.expected);
        }
    }
    EXPECT_FALSE(dok::senderIs(dok::Standing::PeerDaemon, nullptr));
    EXPECT_FALSE(dok::fromPeerDaemon(nullptr, nullptr, Transport::Connection));
}

// ---- The header-only reply --------------------------------------------------------

class HeaderOnlyReply : public AuthFixture, public testing::WithParamInterface<DaemonMode> {};

TEST_P(HeaderOnlyReply, CarriesTheRefCodeAndIsCounted) {
    // The fixture's daemon is stopped first so that the one under test runs in the mode of the
    // parameter.
    stopDaemon();
    startDaemon(GetParam());
    RawSender root(kPeerAddr, Port::Privileged);
    ASSERT_TRUE(root.ok());
    RawSender ordinary(kPeerAddr);
    // Over a connection, and as a datagram, which is counted under its code.
    struct Case {
        RawSender* sender;
        int code;
        std::string body;
        int ref;
        int expected;
        // The expected value of the datagram counter for the row's code, read after the reply.
        // Nothing here resets the counter between rows, so a second datagram row with the same
        // code would have to expect 2.
        int counted;
    } cases[] = {
        {&root, DOK_ANNOUNCE_HOSTS, Block{}.bytes() + announceBody({}, 0), 4001, DOKE_OK, 0},
        {&ordinary, DOK_ANNOUNCE_HOSTS, Block{}.bytes() + announceBody({}, 0), 4002, DOKE_DENIED, 0},
        {&ordinary, DOK_GET_PASSWD, passwdBody("alice", ""), 4003, DOKE_DENIED, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ref);
        // Each row has its own reference number, so a reply left over from an earlier row could
        // not be taken for this one.
        auto r = ask(*c.sender, header(c.code, NUV_XDR_VERSION, c.ref), c.body);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, c.expected);
        EXPECT_EQ(r->hdr.refCode, c.ref);
        // The length is what the header announces and the body is what really arrived; both must
        // be empty for the reply to be a header alone.
        EXPECT_EQ(r->hdr.length, 0u);
        EXPECT_TRUE(r->body.empty()) << "a header alone";
        EXPECT_EQ(oUdpCnt[c.code], c.counted);
    }
}

// Runs the test once for each way the daemon can hold its UDP socket, with modeName supplying the
// suffix that tells the two apart in the results.
INSTANTIATE_TEST_SUITE_P(BothSockets, HeaderOnlyReply, testing::Values(DaemonMode::Listener, DaemonMode::Channel),
                         modeName);

}  // namespace
}  // namespace daemontest
