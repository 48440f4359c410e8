// Tests of taking the configuration from the master: a master of the test's
// own names itself by datagram and answers the configuration request over its
// TCP port on loopback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/errors.h"
#include "comm/wire/admin_msg.h"
#include "comm/client/call_dok.h"
#include "comm/wire/header.h"
#include "tests/support/fake_dok.h"
#include "comm/tests/net_test_util.h"
#include "comm/tests/ns_test_util.h"
#include "comm/client/conf_from_master.h"
#include "conf/env_file.h"
#include "conf/mode.h"
#include "conf/tests/conf_test_util.h"
#include "tests/support/scoped_hook.h"

namespace {

using conftest::TempDir;
using conftest::value;
using conftest::writeFile;

// The daemon port of these tests (each runs in a network namespace of its own).
constexpr int kDokPort = 36100;

// What the master does with a configuration request.
struct Behaviour {
    std::string text;
    bool withText = true;
    int answerFrom = 1;  // number of the first request answered
    int port = kDokPort;
    // A forged configuration reply sent by datagram after the master's name,
    // from the master's address or another one (127.0.0.4), with the next
    // reference number; also the answer to a configuration request that comes
    // by datagram.
    std::string forged = "";
    bool forgedFromAlt = false;
};

// The answer to a configuration request for a file, with the text or none.
dok::test::Answer confReply(const std::string& fileName, std::string text, bool withText) {
    qalConfFile file;
    memset(&file, 0, sizeof file);
    snprintf(file.fileName, sizeof file.fileName, "%s", fileName.c_str());
    if (withText) {
        file.contents = text.data();
        file.length = (int)text.size();
    }
    return dok::test::ok(dok::test::encodeBody((xdrproc_t)xdr_qalConfFile, &file));
}

// A master "master1" on 127.0.0.3 (127.0.0.1 is the local daemon's address,
// where nothing answers) that names itself and answers the configuration
// request with a text.
class FakeMaster {
public:
    explicit FakeMaster(Behaviour b) : dok_("127.0.0.3", b.port) {
        dok_.altSource("127.0.0.4");
        dok_.handle([this, b](const dok::test::Request& req) -> std::vector<dok::test::Answer> {
            if (req.hdr.opCode == DOK_GET_MASTINFO) {
                std::vector<dok::test::Answer> answers = {dok::test::masterIs("master1", b.port)};
                if (!b.forged.empty()) {
                    dok::test::Answer a = confReply("qal.conf", b.forged, true);
                    a.refDelta = 1;
                    a.fromAlt = b.forgedFromAlt;
                    answers.push_back(a);
                }
                return answers;
            }
            qalConfFile asked;
            memset(&asked, 0, sizeof asked);
            if (req.hdr.opCode != DOK_GET_CONF || !dok::test::decodeBody((xdrproc_t)xdr_qalConfFile, &asked, req))
                return {};
            askedFor_ = asked.fileName;
            NUVHeader hdr = req.hdr;
            xdr_qalfree((xdrproc_t)xdr_qalConfFile, &asked, &hdr);
            if (!req.tcp)
                return b.forged.empty() ? std::vector<dok::test::Answer>{}
                                        : std::vector<dok::test::Answer>{confReply(askedFor_, b.forged, true)};
            if (++answered_ < b.answerFrom)
                return {};
            return {confReply(askedFor_, b.text, b.withText)};
        });
    }
    int requests() const { return dok_.count(DOK_GET_CONF); }
    // The configuration requests that came over the connection.
    int requestsOverTcp() const {
        int n = 0;
        for (const dok::test::Request& r : dok_.requests())
            n += r.hdr.opCode == DOK_GET_CONF && r.tcp ? 1 : 0;
        return n;
    }
    // Only read after the fetch ended; the daemon's thread wrote it.
    std::string askedFor() const { return askedFor_; }

private:
    std::string askedFor_;
    int answered_ = 0;
    // Last, so that its thread stops before the members it writes go.
    dok::test::FakeDok dok_;
};

// What the fetch slept between its attempts.
std::vector<int>& sleeps() {
    static std::vector<int> s;
    return s;
}
int recordSleep(int ms) {
    sleeps().push_back(ms);
    return 0;
}

// The host client1 (127.0.0.9, where nothing answers) takes its configuration
// from master1 (127.0.0.3); the environment file lives in a directory of the
// test.
class ConfFromMaster : public nstest::NsTest {
protected:
    void SetUp() override {
        NsTest::SetUp();
        if (!dok::test::isolateNetwork())
            GTEST_SKIP() << "no network namespace for this test: " << strerror(errno);
        dok::resetEnvFileState();
        dok::resetConfFromMaster();
        dok::callDokResetState();
        sleeps().clear();
        getConfSleepHook = recordSleep;  // the reset above put the real sleep back
        for (const confParam* p = genParams_; p->name != nullptr; p++)
            env_.unset(p->name);
        for (const char* v : {"QAL_ENVDIR", "NUV_ENVDIR", "NUV_CONFDIR", "QAL_CONF_WARNING"})
            env_.unset(v);
        env_.set("VIRTUAL_HOSTNAME", "client1");
        // The fetch opens the daemon log there (the variable names the
        // directory of the mode's log).
        env_.set("QAL_LOGDIR", logs_.path());
        env_.set("NUV_LOGDIR", logs_.path());
        nstest::dns().add("client1", {"127.0.0.9"});
        nstest::dns().add("master1", {"127.0.0.3"});
        etc_ = etcDir_.path();
        oldMask_ = getCurLogMask();
        oldDest_ = getLog_dest();
    }
    void TearDown() override {
        // The fetch opened the daemon log in a directory that goes now.
        kx_closelog_ext();
        kx_setlogmask(oldMask_);
        setLog_dest(oldDest_);
        logclass = 0;
        dok::callDokResetState();
        dok::resetConfFromMaster();
        dok::resetEnvFileState();
        NsTest::TearDown();
    }
    // The local environment file: the base keys, the fetch switched on, the
    // master's port and the reply limit, then the lines given.
    void writeLocal(const std::string& more, bool platform = false,
                    std::string port = "QAL_DOK_PORT=" + std::to_string(kDokPort) + "\n") {
        std::string base = "QAL_CONFDIR=/conf\nQAL_SERVERDIR=/srv\nQAL_GET_CONF=DOK\n"
                           "QAL_SERVER_HOSTS=master1\nQAL_API_RECVTIMEOUT=" + std::to_string(replyLimit_) + "\n" +
                           port;
        writeFile(env_dir_ / "qal.conf", base + (platform ? "" : "QAL_ENABLE_NUV=N\n") + more);
        if (platform)
            writeFile(env_dir_ / "nuv.conf", "NUV_CONFDIR=/conf\nNUV_SERVERDIR=/srv\n");
    }
    int init() { return initenv_(nullptr, env_dir_.path().c_str()); }
    // The daemon log the fetch opened for its messages.
    std::string dokLog() const {
        std::string all;
        for (const auto& f : std::filesystem::directory_iterator(logs_.path()))
            if (f.path().filename().string().rfind("dok.log.", 0) == 0)
                all += dok::test::readFile(f.path());
        return all;
    }

    conftest::EnvGuard env_;
    TempDir etcDir_;
    TempDir env_dir_;
    TempDir logs_;
    std::string etc_;
    dok::test::ScopedHook<const char*> etcHook_{confEtcDir_, etcDir_.path().c_str()};
    // Whatever the test set, the sleep is put back when it ends.
    dok::test::ScopedHook<int (*)(int)> sleepHook_{getConfSleepHook, recordSleep};
    int oldMask_ = 0;
    int oldDest_ = 0;
    // The client's reply limit in seconds: while the master answers only a
    // bound on failure. A silent master costs the whole limit, but a shorter
    // one would also cut off the answers the same attempt needs first (who
    // the master is) on a busy machine.
    int replyLimit_ = 10;
};

TEST_F(ConfFromMaster, OnlyRowsTheLocalFilesLeftEmptyTakeTheMastersValues) {
    FakeMaster m({.text = "# the master's file\nQAL_ENABLE_NUV=N\nQAL_CONFDIR=/master/conf\nQAL_TMPDIR=/master/tmp\n"
                          "QAL_CLUSTER_ID=\"blue cluster\"\nNOT_A_KEY=x\nQAL_EVENT_RECEIVER=ev\n"});
    writeLocal("QAL_TMPDIR=" + logs_.path() + "\n");
    env_.set("QAL_EVENT_RECEIVER", "from-env");
    ASSERT_EQ(init(), 0) << kxerrno;
    EXPECT_EQ(m.requests(), 1);
    EXPECT_EQ(m.requestsOverTcp(), 1);
    EXPECT_EQ(m.askedFor(), "qal.conf");
    EXPECT_EQ(value(genParams_, GP_QAL_CONFDIR), "/conf");
    EXPECT_EQ(value(genParams_, GP_QAL_TMPDIR), logs_.path());
    EXPECT_EQ(value(genParams_, GP_QAL_CLUSTER_ID), "blue cluster");
    // The process environment still comes first.
    EXPECT_EQ(value(genParams_, GP_QAL_EVENT_RECEIVER), "from-env");
    EXPECT_TRUE(sleeps().empty());
}

// Without a configured port the fetch reaches the master on the debug port:
// the client's own reading of the environment, which runs inside the reading
// that asked for the fetch, must not end the call.
TEST_F(ConfFromMaster, TheDebugPortServesWhenNoPortIsConfigured) {
    FakeMaster m({.text = "QAL_ENABLE_NUV=N\nQAL_CLUSTER_ID=debug\n", .port = 36000});
    writeLocal("", false, "QAL_DOK_DEBUG=Y\n");
    ASSERT_EQ(init(), 0) << kxerrno;
    EXPECT_EQ(m.requests(), 1);
    EXPECT_EQ(value(genParams_, GP_QAL_CLUSTER_ID), "debug");
}

TEST_F(ConfFromMaster, NothingIsAskedUnlessSwitchedOnWithServerHosts) {
    FakeMaster m({.text = "QAL_CLUSTER_ID=x\n"});
    struct Case {
        std::string lines;
        int allowed;
    } cases[] = {
        {"", 0},                                // setCalldok(0)
        {"QAL_GET_CONF=no\n", 1},               // a local line after the base wins
        {"QAL_SERVER_HOSTS=\n", 1},             // no server host
    };
    for (auto& c : cases) {
        dok::resetEnvFileState();
        writeLocal(c.lines);
        EXPECT_EQ(setCalldok(c.allowed), c.allowed);
        ASSERT_EQ(init(), 0) << c.lines;
        EXPECT_EQ(value(genParams_, GP_QAL_CLUSTER_ID), "<null>") << c.lines;
    }
    EXPECT_EQ(m.requests(), 0);
}

TEST_F(ConfFromMaster, RetriesEveryTenSecondsAsOftenAsConfigured) {
    struct Case {
        std::string lines;
        int answerFrom;
        int rc;
        int requests;
    } cases[] = {
        {"QAL_GETCONF_MAX=3\nQAL_DEBUG_DOK=LC_COMM\nQAL_LOG_MASK=LOG_DEBUG\n", 3, 0, 3},
        {"QAL_GETCONF_MAX=1\nQAL_DEBUG_DOK=LC_COMM\nQAL_LOG_MASK=LOG_DEBUG\n", 5, -1, 2},
    };
    for (auto& c : cases) {
        dok::resetEnvFileState();
        dok::callDokResetState();
        sleeps().clear();
        FakeMaster m({.text = "QAL_ENABLE_NUV=N\nQAL_CLUSTER_ID=late\n", .answerFrom = c.answerFrom});
        writeLocal(c.lines);
        EXPECT_EQ(init(), c.rc) << c.lines;
        EXPECT_EQ(m.requests(), c.requests) << c.lines;
        EXPECT_EQ(sleeps(), std::vector<int>(c.requests - 1, 10000)) << c.lines;
        // The debug class came from the local file before the log was opened.
        EXPECT_NE(dokLog().find("readdokconfenv: fails to get conf from master: retry in 10 seconds"),
                  std::string::npos);
        kx_closelog_ext();
        if (c.rc == 0)
            EXPECT_EQ(value(genParams_, GP_QAL_CLUSTER_ID), "late");
        else
            EXPECT_EQ(kxerrno, KXE_SERVER_HOSTS_CONF);
    }
    EXPECT_EQ(getdokconfTries, 1);
}

// The text is taken only over the connection to the master, which a blind
// sender cannot forge: a datagram carrying a configuration reply is never
// read, not even one from the master's address with the next reference number.
TEST_F(ConfFromMaster, OnlyTheConnectionToTheMasterCarriesTheText) {
    struct Case {
        const char* name;
        bool fromAlt;
        bool answered;  // the master answers over its connection
    } cases[] = {
        {"forged from the master's address", false, true},
        {"forged from another address", true, true},
        {"forged, and the master silent", false, false},
    };
    for (auto& c : cases) {
        dok::resetEnvFileState();
        dok::callDokResetState();
        FakeMaster m({.text = "QAL_ENABLE_NUV=N\nQAL_CLUSTER_ID=real\n",
                      .answerFrom = c.answered ? 1 : 1000,
                      .forged = "QAL_ENABLE_NUV=N\nQAL_CLUSTER_ID=forged\n",
                      .forgedFromAlt = c.fromAlt});
        writeLocal("");
        getdokconfTries = 0;  // one attempt
        EXPECT_EQ(init(), c.answered ? 0 : -1) << c.name;
        EXPECT_EQ(m.requests(), 1) << c.name;
        EXPECT_EQ(m.requestsOverTcp(), 1) << c.name;
        EXPECT_EQ(value(genParams_, GP_QAL_CLUSTER_ID), c.answered ? "real" : "<null>") << c.name;
        if (!c.answered) {
            EXPECT_EQ(kxerrno, KXE_SERVER_HOSTS_CONF) << c.name;
        }
    }
}

TEST_F(ConfFromMaster, TheMastersLinesFollowTheFileSyntax) {
    struct Case {
        const char* name;
        Behaviour b;
        int err;
        int line;
    } cases[] = {
        {"no text", {.text = "", .withText = false}, KXE_INTERNAL, 0},
        {"bad line", {.text = "QAL_TMPDIR=/t\nQAL_CLUSTER_ID= spaced\n\nQAL_EVENT_RECEIVER=ev\n"}, KXE_QAL_CONF_SYNTAX, 2},
        {"too long", {.text = "QAL_CLUSTER_ID=" + std::string(5000, 'x') + "\nQAL_EVENT_RECEIVER=ev\n"},
         KXE_BAD_ENVIRONMENT, 1},
    };
    for (auto& c : cases) {
        dok::resetEnvFileState();
        dok::callDokResetState();
        FakeMaster m(c.b);
        writeLocal("");
        EXPECT_EQ(init(), -1) << c.name;
        EXPECT_EQ(kxerrno, c.err) << c.name;
        EXPECT_EQ(errLineNum_, c.line) << c.name;
        if (c.line != 0) {
            // Good lines after a bad one are still stored.
            EXPECT_EQ(value(genParams_, GP_QAL_EVENT_RECEIVER), "ev") << c.name;
            EXPECT_EQ(value(genParams_, GP_QAL_CLUSTER_ID), "<null>") << c.name;
        }
    }
}

TEST_F(ConfFromMaster, PlatformLayerMustMatchTheMasters) {
    struct Case {
        bool platform;  // this host
        const char* text;
        const char* asked;
        const char* message;
    } cases[] = {
        {true, "QAL_ENABLE_NUV=n\n", "nuv.conf",
         "readdokconfenv(): The administrator has disabled NUV for this cluster. You cannot enable NUV on a "
         "compute host only. Modify QAL_ENABLE_NUV in qal.conf on this host to match what is set on the master "
         "host for this cluster (QAL_ENABLE_NUV=N)."},
        {false, "QAL_ENABLE_NUV=y\n", "qal.conf",
         "readdokconfenv(): The administrator has enabled NUV for this cluster. You cannot disable NUV on a "
         "compute host only. Modify QAL_ENABLE_NUV in qal.conf on this host to match what is set on the master "
         "host for this cluster (QAL_ENABLE_NUV=Y)."},
    };
    for (auto& c : cases) {
        dok::resetEnvFileState();
        dok::resetConfFromMaster();
        dok::callDokResetState();
        getConfSleepHook = recordSleep;
        FakeMaster m({.text = c.text});
        writeLocal("", c.platform);
        if (c.platform)
            setNuvMode();
        EXPECT_EQ(init(), -1) << c.asked;
        EXPECT_EQ(kxerrno, KXE_BAD_ENVIRONMENT) << c.asked;
        EXPECT_EQ(m.askedFor(), c.asked);
        EXPECT_NE(dokLog().find(c.message), std::string::npos) << dokLog();
        kx_closelog_ext();
    }
}

TEST_F(ConfFromMaster, ErrorNumbersFollowTheMode) {
    // Nobody to ask.
    struct Case {
        bool platform;
        int err;
    } cases[] = {{false, KXE_SERVER_HOSTS_CONF}, {true, KXE_MASTER_LIST_CONF}};
    for (auto& c : cases) {
        dok::resetEnvFileState();
        nuvEnabled = c.platform ? 1 : 0;
        if (c.platform)
            setNuvMode();
        confParam table[] = {{"QAL_CLUSTER_ID", nullptr}, {nullptr, nullptr}};
        EXPECT_EQ(readdokconfenv(table, nullptr, nullptr), -1);
        EXPECT_EQ(kxerrno, c.err);
    }
}

}  // namespace
