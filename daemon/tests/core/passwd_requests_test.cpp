// Tests of the password requests through the dispatcher on a real socket and
// through the client library: who may fetch, store, remove and reload; the
// file operations running as the administrator ("nobody" here) with root
// back before every reply; unknown users, bad bodies, a host outside the
// master list and a full disk; the reload request the other candidates get
// after a change; the uid switch and the reply code of a library error.
//
// The password store fixes its file and the master list once per process,
// so every case runs in a forked copy of the test process.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "base/crypto/passwd_cipher.h"
#include "base/errors.h"
#include "base/passwd_file.h"
#include "comm/client/call_dok.h"
#include "comm/client/passwd_client.h"
#include "daemon/core/passwd_requests.h"
#include "daemon/tests/auth_fixture.h"
#include "tests/support/fresh_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"
#include "tests/support/scoped_hook.h"

namespace daemontest {
namespace {

using dok::test::LogCapture;
using Port = RawSender::Port;

// A stored form of a password, as the cipher makes it.
std::string storedForm(const char* plain) {
    char* text = encryptPassQAL(plain);
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

// The stored field of a get reply's body.
std::string fieldOf(const RawReply& r) {
    char field[PASSWD_FIELD_LEN + 1];
    std::string body = r.body;
    XDR xdrs;
    xdrmem_create(&xdrs, body.data(), (u_int)body.size(), XDR_DECODE);
    bool ok = xdr_passwd(&xdrs, field);
    xdr_destroy(&xdrs);
    EXPECT_TRUE(ok) << "the body is no password field";
    return ok ? std::string(field, strnlen(field, sizeof field)) : "";
}

class PasswdRequests : public AuthFixture {
protected:
    void SetUp() override {
        AuthFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_EQ(chown(dir_.path().c_str(), (uid_t)adminUid(), (gid_t)-1), 0) << strerror(errno);
        file_ = dir_.path() + "/passwd.qaluser";
        stored_ = storedForm("secret");
        ASSERT_FALSE(stored_.empty());
    }

    // Runs body in a forked copy whose store lives in the test's directory
    // and whose master list names the candidates.
    void inChild(const std::string& candidates, const std::function<void()>& body) {
        dok::test::inForkedChild([&] {
            dok::test::setParam(GP_QAL_PASSWD_DIR, dir_.path().c_str());
            dok::test::setParam(GP_QAL_MASTER_LIST, candidates.c_str());
            dok::test::setParam(GP_QAL_DOK_PORT, std::to_string(kDokPort).c_str());
            body();
        });
    }

    // The reply code, checking that root is the effective user again.
    int code(RawSender& s, int reqCode, const std::string& body) {
        int rc = replyTo(s, header(reqCode), body);
        EXPECT_EQ(geteuid(), 0u) << "root again after request " << reqCode;
        return rc;
    }
    std::string setBody(const std::string& user, const Block& b, const std::string& field = "") {
        return passwdBody(user, field.empty() ? stored_ : field) + b.bytes();
    }

    struct stat fileStat() const {
        struct stat sb{};
        EXPECT_EQ(stat(file_.c_str(), &sb), 0) << file_;
        return sb;
    }
    bool fileExists() const { return access(file_.c_str(), F_OK) == 0; }

    dok::test::TempDir dir_{0700, "dok-passwd"};
    std::string file_;
    std::string stored_;
};

TEST_F(PasswdRequests, RootStoresAndFetchesFromAPrivilegedPort) {
    inChild("hosta", [&] {
        RawSender root(kLocalAddr, Port::Privileged);
        ASSERT_TRUE(root.ok());
        LogCapture log(LC_AUTH | LC_TRACE);
        EXPECT_EQ(code(root, DOK_SET_PASSWD, setBody("alice", Block{})), DOKE_OK);
        struct stat sb = fileStat();
        EXPECT_EQ(sb.st_uid, (uid_t)adminUid()) << "written as the administrator";
        EXPECT_EQ(sb.st_mode & 0777, 0600u);
        EXPECT_EQ(sb.st_size, 128);

        request(root, header(DOK_GET_PASSWD), passwdBody("alice", ""));
        auto r = root.receive();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->hdr.opCode, DOKE_OK);
        EXPECT_EQ(r->hdr.refCode, 321);
        EXPECT_EQ(fieldOf(*r), stored_);
        EXPECT_EQ(r->body.size(), 4u + 68u) << "65 bytes after their length, padded";
        EXPECT_EQ(geteuid(), 0u);

        // Through the client library: a root program gets it whatever the
        // port policy; a program that is not root cannot.
        std::string got = throughClient([] {
            char* p = getPassword("alice");
            std::string out = p != nullptr ? p : "none " + std::to_string(kxerrno);
            free(p);
            return out;
        });
        EXPECT_EQ(got, stored_);
        std::string refused = throughClient([] {
            if (seteuid((uid_t)adminUid()) != 0)
                return std::string("no seteuid");
            char* p = getPassword("alice");
            std::string out = p != nullptr ? "got it" : "none " + std::to_string(kxerrno);
            free(p);
            return out;
        });
        EXPECT_EQ(refused, "none " + std::to_string(KXE_DOK_DENIED));
        EXPECT_FALSE(log.contains(stored_)) << "no password field in the log";
        EXPECT_FALSE(log.contains("secret"));
    });
}

TEST_F(PasswdRequests, FetchAndStoreOnlyFromPrivilegedPorts) {
    inChild("hosta", [&] {
        // Even where the port policy lets ordinary ports through.
        usePrivilegedPorts = 0;
        jxUsePrivilegedPorts = 0;
        RawSender root(kLocalAddr, Port::Privileged);
        RawSender ordinary(kLocalAddr);
        // The daemon port is 1024 or above: a user may bind it wherever no
        // daemon holds it, so it proves nothing, not even on a cluster host.
        RawSender daemonPort(kPeerAddr, Port::Daemon, kDokPort);
        ASSERT_TRUE(root.ok());
        ASSERT_EQ(code(root, DOK_SET_PASSWD, setBody("alice", Block{})), DOKE_OK);
        LogCapture log;
        for (RawSender* s : {&ordinary, &daemonPort}) {
            SCOPED_TRACE(s == &ordinary ? "ordinary port" : "daemon port");
            EXPECT_EQ(code(*s, DOK_SET_PASSWD, setBody("bob", Block{})), DOKE_DENIED);
            EXPECT_EQ(code(*s, DOK_SET_PASSWD, setBody("alice", Block{1234, "alice"})), DOKE_DENIED);
            // The daemon port gets no reply: it would take one for a request.
            EXPECT_EQ(code(*s, DOK_GET_PASSWD, passwdBody("alice", "")), s == &daemonPort ? -1 : DOKE_DENIED);
        }
        EXPECT_EQ(log.levelOf("dokSetPasswd: The current dok port is not correct."), LOG_WARNING) << log.text();
        EXPECT_EQ(log.levelOf("dokGetPasswd: The current dok port is not correct."), LOG_WARNING) << log.text();
        EXPECT_EQ(code(root, DOK_GET_PASSWD, passwdBody("bob", "")), DOKE_UNKNOWN_USER) << "nothing stored";
    });
}

TEST_F(PasswdRequests, StoringTakesTheOwnerOrAnAdministrator) {
    inChild("hosta", [&] {
        RawSender root(kLocalAddr, Port::Privileged);
        ASSERT_TRUE(root.ok());
        const Block alice{1234, "alice"};
        struct Case {
            const char* what;
            std::string user;
            Block block;
            int expected;
        } cases[] = {
            {"the owner", "alice", alice, DOKE_OK},
            {"another user's password", "bob", alice, DOKE_DENIED},
            {"the administrator", "bob", Block{adminUid(), kAdminName}, DOKE_OK},
            {"root", "carol", Block{}, DOKE_OK},
            {"the other family's system account", "dave", Block{1234, "NT AUTHORITY\\SYSTEM", 0, "", 0}, DOKE_OK},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(code(root, DOK_SET_PASSWD, setBody(c.user, c.block)), c.expected);
        }
        EXPECT_EQ(fileStat().st_size, 4 * 128) << "alice, bob, carol and dave";
        EXPECT_EQ(code(root, DOK_GET_PASSWD, passwdBody("bob", "")), DOKE_OK);

        // A host outside the master list stores nothing.
        isMasterCandidate = 0;
        EXPECT_EQ(code(root, DOK_SET_PASSWD, setBody("erin", Block{})), DOKE_NOT_CANDIDATE);
        EXPECT_EQ(fileStat().st_size, 4 * 128);
        isMasterCandidate = 1;

        // Bodies that do not decode.
        EXPECT_EQ(code(root, DOK_SET_PASSWD, passwdBody("erin", stored_)), DOKE_BAD_DATA) << "no block";
        EXPECT_EQ(code(root, DOK_GET_PASSWD, std::string("\0\0\1\0", 4)), DOKE_BAD_DATA);
    });
}

TEST_F(PasswdRequests, AUserWithoutAPasswordGetsNoBody) {
    inChild("hosta", [&] {
        RawSender root(kLocalAddr, Port::Privileged);
        ASSERT_TRUE(root.ok());
        for (const char* user : {"nobodyknows", "blank"}) {
            SCOPED_TRACE(user);
            if (std::string(user) == "blank") {
                // An empty stored field is no password either.
                std::string empty(PASSWD_FIELD_LEN, '\0');
                EXPECT_EQ(code(root, DOK_SET_PASSWD, passwdBody(user, empty) + Block{}.bytes()), DOKE_OK);
            }
            request(root, header(DOK_GET_PASSWD), passwdBody(user, ""));
            auto r = root.receive();
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->hdr.opCode, DOKE_UNKNOWN_USER);
            EXPECT_TRUE(r->body.empty());
        }
    });
}

TEST_F(PasswdRequests, CheckTellsWhetherTheStoredFormDecodes) {
    inChild("hosta", [&] {
        RawSender anyone(kPeerAddr);
        EXPECT_EQ(code(anyone, DOK_CHECK_PASSWD, passwdBody("alice", stored_)), DOKE_NOT_WINDOWS_HOST);
        EXPECT_EQ(code(anyone, DOK_CHECK_PASSWD, passwdBody("alice", "not a stored form")), DOKE_BAD_DATA);
        EXPECT_EQ(code(anyone, DOK_CHECK_PASSWD, passwdBody("alice", "")), DOKE_BAD_DATA);
        EXPECT_EQ(code(anyone, DOK_CHECK_PASSWD, std::string("\0\0", 2)), DOKE_BAD_DATA);
        // A field of all 64 bytes is read whole.
        std::string full = storedForm("a password of 31 characters!!!!");
        ASSERT_EQ(full.size(), 64u);
        EXPECT_EQ(code(anyone, DOK_CHECK_PASSWD, passwdBody("alice", full)), DOKE_NOT_WINDOWS_HOST);

        // With AES texts on, the AES form is the stored one.
        dok::enableAesPasswords();
        char* aes = encryptPassAES128("secret");
        ASSERT_NE(aes, nullptr);
        EXPECT_EQ(code(anyone, DOK_CHECK_PASSWD, passwdBody("alice", aes)), DOKE_NOT_WINDOWS_HOST);
        free(aes);
        EXPECT_EQ(code(anyone, DOK_CHECK_PASSWD, passwdBody("alice", stored_)), DOKE_BAD_DATA);
        EXPECT_FALSE(fileExists()) << "a check stores nothing";
    });
}

TEST_F(PasswdRequests, RemovalTakesAnAdministrator) {
    inChild("hosta", [&] {
        RawSender root(kLocalAddr, Port::Privileged);
        RawSender ordinary(kLocalAddr);
        ASSERT_TRUE(root.ok());
        ASSERT_EQ(code(root, DOK_SET_PASSWD, setBody("alice", Block{})), DOKE_OK);
        const std::string alice = passwdBody("alice", "");
        EXPECT_EQ(code(root, DOK_REMOVE_PASSWD, alice + Block{1234, "alice"}.bytes()), DOKE_DENIED)
            << "not even the owner";
        EXPECT_EQ(code(ordinary, DOK_REMOVE_PASSWD, alice + Block{}.bytes()), DOKE_DENIED) << "root's claim unproven";
        EXPECT_EQ(fileStat().st_size, 128);
        EXPECT_EQ(code(root, DOK_REMOVE_PASSWD, alice + Block{adminUid(), kAdminName}.bytes()), DOKE_OK);
        EXPECT_EQ(fileStat().st_size, 0);
        EXPECT_EQ(code(root, DOK_GET_PASSWD, alice), DOKE_UNKNOWN_USER);

        // A user without an entry: 30, and the file is saved all the same.
        ASSERT_EQ(unlink(file_.c_str()), 0);
        EXPECT_EQ(code(root, DOK_REMOVE_PASSWD, passwdBody("ghost", "") + Block{}.bytes()), DOKE_UNKNOWN_USER);
        EXPECT_TRUE(fileExists());
        EXPECT_EQ(code(root, DOK_REMOVE_PASSWD, std::string("\0\0\0\1", 4)), DOKE_BAD_DATA);

        // Debug mode lets anyone remove.
        ASSERT_EQ(code(root, DOK_SET_PASSWD, setBody("alice", Block{})), DOKE_OK);
        dok_debug = 1;
        EXPECT_EQ(code(ordinary, DOK_REMOVE_PASSWD, alice + Block{1234, "alice"}.bytes()), DOKE_OK);
        dok_debug = 0;
        // Served before the configuration is complete.
        dokConfReady = 0;
        EXPECT_EQ(code(root, DOK_REMOVE_PASSWD, alice + Block{}.bytes()), DOKE_UNKNOWN_USER);
        dokConfReady = 1;
    });
}

TEST_F(PasswdRequests, ReloadFromAnotherDaemonNeedsNoAdministrator) {
    inChild("hosta", [&] {
        RawSender root(kLocalAddr, Port::Privileged);
        RawSender daemonPort(kPeerAddr, Port::Daemon, kDokPort);
        RawSender ordinary(kPeerAddr);
        ASSERT_TRUE(root.ok());
        ASSERT_EQ(code(root, DOK_SET_PASSWD, setBody("alice", Block{})), DOKE_OK);
        // Another candidate saved a file without alice: the table still has
        // her until the reload.
        {
            dok::test::writeFile(file_ + ".new", "");
            ASSERT_EQ(rename((file_ + ".new").c_str(), file_.c_str()), 0);
        }
        EXPECT_EQ(code(root, DOK_GET_PASSWD, passwdBody("alice", "")), DOKE_OK);

        const Block alice{1234, "alice"};
        struct Case {
            const char* what;
            RawSender* sender;
            Block block;
            int expected;
        } cases[] = {
            {"a user from an ordinary port", &ordinary, alice, DOKE_DENIED},
            {"the administrator's claim from an ordinary port", &ordinary, Block{adminUid(), kAdminName},
             DOKE_DENIED},
            {"another daemon's port", &daemonPort, alice, DOKE_OK},
            {"a privileged port", &root, alice, DOKE_OK},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(code(*c.sender, DOK_RELOAD_PASSWD, c.block.bytes()), c.expected);
        }
        EXPECT_EQ(code(root, DOK_GET_PASSWD, passwdBody("alice", "")), DOKE_UNKNOWN_USER) << "reloaded";
        EXPECT_EQ(code(root, DOK_RELOAD_PASSWD, std::string("\0\0", 2)), DOKE_BAD_DATA);
        dok_debug = 1;
        EXPECT_EQ(code(ordinary, DOK_RELOAD_PASSWD, alice.bytes()), DOKE_OK);
        dok_debug = 0;
    });
}

TEST_F(PasswdRequests, AFullDiskAnswersNoSpace) {
    inChild("hosta", [&] {
        // A small file system of the test's own over the store's directory.
        ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
        ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
        ASSERT_EQ(mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=16k,mode=0700,uid=65534"), 0)
            << strerror(errno);
        RawSender root(kLocalAddr, Port::Privileged);
        ASSERT_TRUE(root.ok());
        ASSERT_EQ(code(root, DOK_SET_PASSWD, setBody("alice", Block{})), DOKE_OK);
        // Fills it up.
        int fd = open((dir_.path() + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, ENOSPC);
        close(fd);

        LogCapture log;
        EXPECT_EQ(code(root, DOK_SET_PASSWD, setBody("bob", Block{})), DOKE_NO_SPACE);
        EXPECT_EQ(code(root, DOK_REMOVE_PASSWD, passwdBody("alice", "") + Block{}.bytes()), DOKE_NO_SPACE);
        EXPECT_TRUE(log.contains("dokSetPasswd: savePassword() failed.")) << log.text();
        EXPECT_TRUE(log.contains("dokRemovePasswd: savePassword() failed.")) << log.text();
        EXPECT_EQ(fileStat().st_size, 128) << "the old file stays";
        umount(dir_.path().c_str());
    });
}

TEST_F(PasswdRequests, AChangeIsAnnouncedToTheOtherCandidates) {
    inChild("hosta hostb hostd hoste", [&] {
        // hostb is known and available; hostd is unknown to the cluster;
        // hoste is known and unavailable, as candidates start.
        const std::string hostd = "198.18.0.4", hoste = "198.18.0.5";
        for (const std::string& a : {hostd, hoste})
            ASSERT_TRUE(dok::test::addLoopbackAddress(a));
        nstest::dns().add("hostd", {hostd});
        nstest::dns().reverse[hostd] = "hostd";
        ASSERT_NE(server("hoste", hoste), nullptr);
        nstest::dns().reverse[hoste] = "hoste";
        peerNode_->status[0] &= ~HOST_STAT_UNAVAIL;
        dok::test::FakeDok b(kPeerAddr, kDokPort), d(hostd, kDokPort), e(hoste, kDokPort);
        for (dok::test::FakeDok* f : {&b, &d, &e})
            f->always({dok::test::ok()});

        RawSender root(kLocalAddr, Port::Privileged);
        ASSERT_TRUE(root.ok());
        ASSERT_EQ(code(root, DOK_SET_PASSWD, setBody("alice", Block{})), DOKE_OK);
        ASSERT_TRUE(b.awaitRequests(1, DOK_RELOAD_PASSWD));
        ASSERT_TRUE(d.awaitRequests(1, DOK_RELOAD_PASSWD));
        EXPECT_EQ(e.count(), 0) << "an unavailable candidate is not told";
        auto fromB = b.requests(), fromD = d.requests();
        ASSERT_EQ(fromB.size(), 1u);
        ASSERT_EQ(fromD.size(), 1u);
        EXPECT_TRUE(dok::test::receivedBefore(fromD[0], fromB[0])) << "last candidate first";
        qalAuth auth{};
        ASSERT_TRUE(dok::test::decodeBody((xdrproc_t)xdr_qalAuth, &auth, fromB[0]));
        EXPECT_EQ(auth.uid, 0) << "the daemon's own block";
        xdr_qalfree((xdrproc_t)xdr_qalAuth, &auth, nullptr);

        // A removal is announced too, and so is one that found no entry.
        EXPECT_EQ(code(root, DOK_REMOVE_PASSWD, passwdBody("ghost", "") + Block{}.bytes()), DOKE_UNKNOWN_USER);
        EXPECT_TRUE(b.awaitRequests(2, DOK_RELOAD_PASSWD));
        EXPECT_TRUE(d.awaitRequests(2, DOK_RELOAD_PASSWD));
        // A refused change is not.
        EXPECT_EQ(code(root, DOK_SET_PASSWD, setBody("bob", Block{1234, "alice"})), DOKE_DENIED);
        EXPECT_EQ(send_announce(), 0);
        EXPECT_TRUE(b.awaitRequests(3, DOK_RELOAD_PASSWD));
        EXPECT_EQ(b.count(DOK_RELOAD_PASSWD), 3) << "two changes and the direct call";
        EXPECT_EQ(e.count(), 0);
    });
    // Without a master list there is nobody to tell.
    inChild("", [] { EXPECT_EQ(send_announce(), -1); });
}

// A candidate that is down but not yet marked unavailable holds nothing up:
// the announcements go out without waiting for replies, so the candidate
// after a silent one is told at once (with a reply limit far beyond the
// wait for that).
TEST_F(PasswdRequests, ASilentCandidateDoesNotHoldTheAnnouncementsUp) {
    inChild("hosta hostb hostd", [&] {
        const std::string hostd = "198.18.0.4";
        ASSERT_TRUE(dok::test::addLoopbackAddress(hostd));
        nstest::dns().add("hostd", {hostd});
        nstest::dns().reverse[hostd] = "hostd";
        peerNode_->status[0] &= ~HOST_STAT_UNAVAIL;
        dok::test::FakeDok b(kPeerAddr, kDokPort), silent(hostd, kDokPort);
        b.always({dok::test::ok()});
        dok::test::ParamRow setting(genParams_, GP_QAL_API_RECVTIMEOUT, "3600");
        dok::test::ScopedHook<int> limit(dokRecvTimeout, 3600);
        EXPECT_EQ(send_announce(), 0);
        EXPECT_TRUE(silent.awaitRequests(1, DOK_RELOAD_PASSWD));
        EXPECT_TRUE(b.awaitRequests(1, DOK_RELOAD_PASSWD));
    });
}

TEST_F(PasswdRequests, SwitchingTheEffectiveUser) {
    dok::test::inForkedChild([] {
        const uid_t admin = (uid_t)adminUid();
        EXPECT_EQ(chuser(0), 0) << "already root";
        EXPECT_EQ(chuser(admin), 0);
        EXPECT_EQ(geteuid(), admin);
        EXPECT_EQ(getuid(), 0u) << "the real uid stays";
        // From one user to another through root.
        EXPECT_EQ(chuser(1), (int)admin);
        EXPECT_EQ(geteuid(), 1u);
        EXPECT_EQ(chuser(0), 1);
        EXPECT_EQ(geteuid(), 0u);

        // Without root's ids no switch is possible: logged, -1.
        ASSERT_EQ(setresuid(admin, admin, admin), 0);
        LogCapture log;
        EXPECT_LT(chuser(1), 0);
        EXPECT_TRUE(log.contains("chuserId: setresuid/seteuid(0) failed")) << log.text();
    });
}

TEST(PasswdReplyCodes, LibraryErrorsBecomeReplyCodes) {
    struct Case {
        int error;
        int reply;
    } cases[] = {{KXE_BAD_ENVIRONMENT, DOKE_BAD_CONF_ENV}, {KXE_FILE_OPEN, DOKE_FILE_OPEN},
                 {KXE_ALLOC_FAILED, DOKE_NO_MEM},         {KXE_USER_NOT_IN_PASSWD, DOKE_UNKNOWN_USER},
                 {KXE_NO_SPACE, DOKE_NO_SPACE},           {KXE_DOK_DENIED, KXE_DOK_DENIED}};
    for (const Case& c : cases) {
        kxerrno = c.error;
        EXPECT_EQ(mapKxerrno(), c.reply) << c.error;
    }
    kxerrno = 0;
}

}  // namespace
}  // namespace daemontest
