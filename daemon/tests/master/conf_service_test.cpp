// Covers the configuration-file service: logical lines of a file, the
// nuv.conf/qal.conf swap, the cache and its staleness, the accepted names,
// the master's critical text, a missing file and a host without a master.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <optional>
#include <rpc/xdr.h>
#include <string>
#include <vector>

#include "base/containers/vector.h"
#include "base/params.h"
#include "base/seams.h"
#include "comm/wire/admin_msg.h"
#include "comm/wire/header.h"
#include "daemon/runtime/dok_params.h"
#include "daemon/runtime/refusal_lines.h"
#include "daemon/runtime/startup_values.h"
#include "daemon/master/conf_from_master.h"
#include "daemon/master/conf_service.h"
#include "daemon/model/cluster.h"
#include "daemon/model/host_node.h"
#include "daemon/tests/handler_call.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"

namespace {

using dok::test::LogCapture;
using dok::test::ParamRows;
using dok::test::ScopedHook;
using dok::test::TempDir;
using dok::test::writeFile;

// The datagrams handed to the send hook, oldest first. They sit in a function-local static because
// the hook is a plain function pointer and can carry no fixture.
std::vector<std::string>& sent() {
    static std::vector<std::string> kept;
    return kept;
}

// Takes the place of the real send: copies the bytes, as the buffer belongs to the caller, and
// returns 0.
int recordSend(const char* buf, int len, struct sockaddr_storage*) {
    sent().emplace_back(buf, (size_t)len);
    return 0;
}

// A decoded reply. For a refusal just code is filled in, so text stays empty and numExtra 0; in a
// good reply numExtra is -1 when no resource list came with it.
struct Answer {
    int code = 0;
    std::string text;
    int numExtra = 0;
    std::vector<std::string> extra;
};

// Fixture of a platform-mode master whose two configuration directories are one temporary
// directory. ask() runs a request through the handler and the wire format, so a test sees what a
// requester would get. The file cache and the master's state are global and are reset before each
// test.
class ConfService : public ::testing::Test {
protected:
    void SetUp() override {
        sent().clear();
        dok::dropConfFileCache();
        dok::resetMasterConfState();
        rows_.set(DP_NUV_CONFDIR, dir_.path().c_str());
        rows_.set(DP_QAL_CONFDIR, dir_.path().c_str());
    }
    // Serves one request for the name and decodes the datagram it sent.
    std::optional<Answer> ask(const char* name) {
        NUVHeader hdr = daemontest::requestHeader(DOK_GET_CONF, 77);
        qalConfFile req;
        memset(&req, 0, sizeof req);
        snprintf(req.fileName, sizeof req.fileName, "%s", name);
        req.numExtra = -1;
        char buf[4096];
        XDR enc;
        xdrmem_create(&enc, buf, sizeof buf, XDR_ENCODE);
        EXPECT_TRUE(xdr_qalConfFile(&enc, &req, &hdr));
        const std::string body(buf, xdr_getpos(&enc));
        xdr_destroy(&enc);
        struct sockaddr_storage from;
        memset(&from, 0, sizeof from);
        // Emptied just before the call, so the reply read below belongs to this request. If the
        // list is still empty afterwards, the handler sent nothing and the result is nullopt.
        sent().clear();
        daemontest::callHandler(dok::serveConfFile, hdr, body, from);
        if (sent().empty())
            return std::nullopt;
        auto reply = daemontest::decodeReply(sent().back());
        EXPECT_TRUE(reply.has_value());
        if (!reply.has_value())
            return std::nullopt;
        Answer a;
        a.code = reply->hdr.opCode;
        if (reply->hdr.opCode == DOKE_OK) {
            qalConfFile r;
            memset(&r, 0, sizeof r);
            XDR in;
            xdrmem_create(&in, reply->body.data(), (u_int)reply->body.size(), XDR_DECODE);
            EXPECT_TRUE(xdr_qalConfFile(&in, &r, &reply->hdr));
            xdr_destroy(&in);
            a.text = r.contents != nullptr ? r.contents : "";
            a.numExtra = r.numExtra;
            for (int i = 0; i < r.numExtra; i++)
                a.extra.emplace_back(r.extra[i]);
            EXPECT_STREQ(r.fileName, name);
            // Frees what the decoder allocated in r; the texts were copied into the answer before
            // this.
            xdr_qalfree((xdrproc_t)xdr_qalConfFile, &r, &reply->hdr);
        }
        return a;
    }

    TempDir dir_;
    // This and the hooks below put the old values back when the fixture is destroyed. dir_ is
    // declared ahead of them and so outlives them.
    ParamRows rows_{dokParams};
    ScopedHook<int> platform_{nuvEnabled, 1};
    ScopedHook<int> master_{masterMe, 1};
    ScopedHook<int (*)(const char*, int, struct sockaddr_storage*)> send_{dokDgramSendHook, recordSend};
};

TEST_F(ConfService, TheMasterServesLogicalLinesFromTheCacheUntilANewStamp) {
    writeFile(dir_ / "qal.shared", "# comment\n\nA=1\nB=\"x \\\n y\"\n  C=3 # tail\n");
    auto a = ask("qal.shared");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->code, DOKE_OK);
    // The comment and the blank line vanish. The joined line has three blanks: one before the
    // backslash, one for the line break and one that led the next line. C keeps its indent but
    // loses the tail comment.
    EXPECT_EQ(a->text, "A=1\nB=\"x   y\"\n  C=3\n");
    EXPECT_EQ(a->numExtra, -1) << "an unknown requester gets no resource list";
    EXPECT_EQ(dok::confFileCacheSize(), 1);

    // The file changes under an unchanged stamp. The cache goes by the stamp and not by the file,
    // so the old text still comes back.
    writeFile(dir_ / "qal.shared", "A=2\n");
    EXPECT_EQ(ask("qal.shared")->text, "A=1\nB=\"x   y\"\n  C=3\n") << "answered from the cache";
    updateConfCache("9.9");
    EXPECT_EQ(ask("qal.shared")->text, "A=2\n") << "a new stamp reads again";
    EXPECT_EQ(dok::confFileCacheSize(), 1);
}

TEST_F(ConfService, RefusedNamesAndMissingFilesAnswerBadDataAndLeaveNoEntry) {
    // This file exists, so its refusal comes from the name; missing.conf is the reverse, with no
    // file behind it.
    writeFile(dir_ / "passwd.qaluser", "secret\n");
    LogCapture log;
    for (const char* name : {"", "../qal.conf", "/etc/passwd", ".", "..", "missing.conf", "passwd.qaluser"}) {
        SCOPED_TRACE(name);
        auto a = ask(name);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->code, DOKE_BAD_DATA);
        EXPECT_EQ(dok::confFileCacheSize(), 0);
    }
    std::filesystem::create_directories(dir_ / "adir");
    EXPECT_EQ(ask("adir")->code, DOKE_BAD_DATA) << "not a regular file";
    EXPECT_EQ(dok::confFileCacheSize(), 0);
}

// Any host of the cluster may ask, so only what the configuration's owners
// publish goes out: no file kept private, none of another owner, nothing
// reached through a link, and no name that could forge a log line.
TEST_F(ConfService, OnlyPublicRegularFilesOfRootOrTheAdministratorAreServed) {
    TempDir elsewhere;
    writeFile(elsewhere / "shadow", "root:x\n");
    struct Case {
        const char* name;
        int code;
    } cases[] = {
        {"public.conf", DOKE_OK},
        {"qal.cluster.key", DOKE_BAD_DATA},  // mode 0600
        {"theirs.conf", DOKE_BAD_DATA},      // another owner
        {"linked.conf", DOKE_BAD_DATA},      // a link to a file elsewhere
        {"a\nforged: line", DOKE_BAD_DATA},
    };
    writeFile(dir_ / "public.conf", "A=1\n");
    writeFile(dir_ / "qal.cluster.key", "K=1\n");
    writeFile(dir_ / "theirs.conf", "T=1\n");
    // Modes are set outright, as the umask affects what a new file gets. theirs.conf and the
    // linked shadow are made 0644, so that the owner and the link are the grounds left for
    // refusing them.
    ASSERT_EQ(chmod((dir_ / "public.conf").c_str(), 0644), 0);
    ASSERT_EQ(chmod((dir_ / "qal.cluster.key").c_str(), 0600), 0);
    ASSERT_EQ(chmod((dir_ / "theirs.conf").c_str(), 0644), 0);
    ASSERT_EQ(chmod((elsewhere / "shadow").c_str(), 0644), 0);
    // Needs the right to give files away, in practice root; without it the test stops here with
    // the system's error text.
    ASSERT_EQ(chown((dir_ / "theirs.conf").c_str(), 12345, 12345), 0) << strerror(errno);
    std::filesystem::create_symlink(elsewhere / "shadow", dir_ / "linked.conf");
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dok::resetRefusalLines();  // each case's line the first of its sender
        auto a = ask(c.name);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->code, c.code);
        if (c.code != DOKE_OK) {
            EXPECT_EQ(a->text, "");
        }
    }
    EXPECT_EQ(dok::confFileCacheSize(), 1) << "only the public file";
    // The newline in the name reaches the log as a question mark, so the refusal stays on one
    // line.
    EXPECT_TRUE(log.contains("<a?forged: line> refused")) << log.text();
    EXPECT_FALSE(log.contains("\nforged")) << "no line of the requester's";
    EXPECT_FALSE(log.contains("root:x"));
}

// A request that stops inside its body frees what was decoded of it (the
// leak checker of the sanitizer build fails the test otherwise).
TEST_F(ConfService, TruncatedRequestsLeaveNothingBehind) {
    NUVHeader hdr = daemontest::requestHeader(DOK_GET_CONF, 77);
    qalConfFile req;
    memset(&req, 0, sizeof req);
    snprintf(req.fileName, sizeof req.fileName, "%s", "qal.conf");
    std::string text(2000, 'x');
    req.contents = text.data();
    // Counts the terminating zero: 2001 for the 2000 characters.
    req.length = (int)text.size() + 1;
    char* extra[] = {text.data(), text.data()};
    req.numExtra = 2;
    req.extra = extra;
    std::vector<char> buf(16384);
    XDR enc;
    xdrmem_create(&enc, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    ASSERT_TRUE(xdr_qalConfFile(&enc, &req, &hdr));
    const std::string whole(buf.data(), xdr_getpos(&enc));
    xdr_destroy(&enc);
    struct sockaddr_storage from;
    memset(&from, 0, sizeof from);
    // Cut inside the contents, behind them, and inside the further texts.
    for (size_t cut : {whole.size() / 4, (size_t)2100, whole.size() - 8}) {
        SCOPED_TRACE(cut);
        sent().clear();
        daemontest::callHandler(dok::serveConfFile, hdr, whole.substr(0, cut), from);
        // A request that cannot be decoded still gets an answer, a refusal and not silence.
        ASSERT_FALSE(sent().empty());
        auto reply = daemontest::decodeReply(sent().back());
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->hdr.opCode, DOKE_BAD_DATA);
    }
}

TEST_F(ConfService, AllIsTheMastersCriticalText) {
    // The list the master runs on, as its file gives it.
    dok::test::ParamRow runsOn(genParams_, GP_NUV_MASTER_LIST, "m1");
    localConfImage = qal_Vector((int)sizeof(char*));
    setOrInsert(&localConfImage, 0, "NUV_MASTER_LIST", "m1");
    auto a = ask("all");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->code, DOKE_OK);
    // The stamp is read from the global rather than written out, because another test moves it to
    // 9.9. After it come the empty startup line, the entry put into localConfImage and a closing
    // blank line.
    EXPECT_EQ(a->text, std::string("LAST_UPDATE=") + confUpdateStamp + "\nMDOK_STARTUP=\nNUV_MASTER_LIST=m1\n\n");
}

TEST_F(ConfService, QalConfIsServedAsNuvConfInPlatformModeAndTheReverseOtherwise) {
    writeFile(dir_ / "nuv.conf", "N=1\n");
    writeFile(dir_ / "qal.conf", "Q=2\n");
    // In platform mode nuv.conf comes first and qal.conf follows under the one name. With
    // nuvEnabled 0 a request for nuv.conf gets the text of qal.conf by itself.
    EXPECT_EQ(ask("qal.conf")->text, "N=1\nQ=2\n");
    ScopedHook<int> plain{nuvEnabled, 0};
    EXPECT_EQ(ask("nuv.conf")->text, "Q=2\n");
}

TEST_F(ConfService, AHostWithoutAKnownMasterAnswersMasterUnknown) {
    ScopedHook<int> notMaster{masterMe, 0};
    // Zeroed, so masterKnown is 0 and there is no master to forward to.
    clusterNode cluster;
    memset(&cluster, 0, sizeof cluster);
    ScopedHook<clusterNode*> my{myClusterPtr, &cluster};
    auto a = ask("qal.conf");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->code, DOKE_MASTER_UNKNOWN);
    EXPECT_EQ(dok::confFileCacheSize(), 0);

    hostNode master;
    memset(&master, 0, sizeof master);
    cluster.masterKnown = 1;
    cluster.masterPtr = &master;
    // One past the limit of 4: a known master that has been silent this long is treated like an
    // unknown one.
    cluster.masterInactivityCount = 5;
    ScopedHook<int> candidate{isMasterCandidate, 1};
    EXPECT_EQ(ask("qal.conf")->code, DOKE_MASTER_UNKNOWN) << "more missed announcements than 4";
    EXPECT_EQ(ask("../x")->code, DOKE_BAD_DATA) << "checked before forwarding";
}

}  // namespace
