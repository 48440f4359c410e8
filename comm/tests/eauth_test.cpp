// Tests of external authentication: client blocks by kind, the server program
// and its request line, refusals, logging and the administrator choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/errors.h"
#include "base/log_mask.h"
#include "base/mbtext.h"
#include "tests/support/busy_threads.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/params.h"
#include "tests/support/temp_dir.h"
#include "comm/wire/cinfo_msg.h"
#include "comm/client/eauth.h"
#include "comm/tests/dok_client_fixture.h"
#include "comm/tests/helper_fixture.h"

namespace {

sockaddr_storage peerAddress(const char* text, int port) {
    sockaddr_storage ss = {};
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, text, &in->sin_addr);
    return ss;
}

// A block as a peer sends it, with a credential.
struct Block {
    qalAuth auth = {};
    std::string cred;
    Block(int uid, int gid, const char* user, const std::string& credential) : cred(credential) {
        auth.uid = uid;
        auth.gid = gid;
        strncpy(auth.user, user, sizeof auth.user - 1);
        auth.kind = EAUTH_KIND_EAUTH;
        auth.cred.length = (int)cred.size();
        auth.cred.data = cred.data();
    }
};

class Eauth : public SiteProgramsTest {
protected:
    void SetUp() override {
        SiteProgramsTest::SetUp();
        stubLog = (dir / "stub").string();
        dok::test::writeFile(stubLog, "", 0666);
        env.set("EAUTH_STUB_LOG", stubLog);
        for (const char* v : {"QAL_EAUTH_CLIENT", "QAL_EAUTH_SERVER", "QAL_EAUTH_AUX_DATA",
                              "QAL_EAUTH_AUX_STATUS", "QAL_EAUTH_STARTMODE"})
            env.unset(v);
        dok::test::setParam(SP_QAL_EAUTH_USER, "nobody", sudoParams_);
    }
    void TearDown() override {
        // The programs this test started end with it, so that a later test in
        // the same process starts its own.
        for (const std::string& l : stub())
            if (l.rfind("start ", 0) == 0 && kill(startedPid(l), SIGTERM) == 0)
                waitpid(startedPid(l), nullptr, 0);
        dok::test::setParam(GP_QAL_AUTH, nullptr);
        dok::test::setParam(SP_QAL_EAUTH_USER, nullptr, sudoParams_);
        logclass = 0;
        kx_setlogmask(31);
        SiteProgramsTest::TearDown();
    }
    void useServerStub() {
        std::filesystem::create_symlink(dok::test::reachableProgram(std::string(DOK_BUILD_DIR) + "/comm/eauth_stub"),
                                        sbin / "eauth");
        dok::test::setParam(GP_QAL_AUTH, "eauth");
    }
    std::vector<std::string> stub() {
        std::vector<std::string> lines;
        std::ifstream in(stubLog);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }
    // The stub's process id from a "start <pid> ..." line.
    static pid_t startedPid(const std::string& line) {
        return (pid_t)atoi(line.c_str() + 6);
    }
    std::string stubLog;
};

TEST_F(Eauth, ClientBlockByKind) {
    install("eauth");
    struct Case {
        const char* kind;  // QAL_AUTH
        int want;
    } cases[] = {{nullptr, EAUTH_KIND_NONE}, {"ident", EAUTH_KIND_IDENT}, {"krb", EAUTH_KIND_NONE}};
    for (const Case& c : cases) {
        dok::test::setParam(GP_QAL_AUTH, c.kind);
        qalAuth auth = {};
        ASSERT_EQ(getAuth_(&auth, "hostb"), 0);
        EXPECT_EQ(auth.kind, c.want);
        EXPECT_EQ(auth.uid, (int)getuid());
        EXPECT_EQ(auth.gid, (int)getgid());
        EXPECT_STREQ(auth.user, getpwuid(getuid())->pw_name);
        EXPECT_EQ(auth.cred.data, nullptr);
    }
    EXPECT_TRUE(recorded().empty());  // no program ran

    dok::test::setParam(GP_QAL_AUTH, "eauth");
    setenv("RECORD_TEXT", "abc\n", 1);
    qalAuth auth = {};
    ASSERT_EQ(getAuth_(&auth, "hostb"), 0);
    EXPECT_EQ(auth.kind, EAUTH_KIND_EAUTH);
    ASSERT_EQ(auth.cred.length, 4);
    EXPECT_EQ(std::string(auth.cred.data, 5), std::string("abc\n\0", 5));
    free(auth.cred.data);
    std::vector<dok::test::RecordedRun> r = recorded();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].at("argv"), sbin.string() + "/eauth|-c|hostb");

    unsetenv("RECORD_TEXT");
    auth = {};
    kxerrno = 0;
    EXPECT_EQ(getAuth_(&auth, "hostb"), -1);
    EXPECT_EQ(kxerrno, KXE_EAUTH_FAILED);
    EXPECT_EQ(auth.cred.data, nullptr);
}

TEST_F(Eauth, ServerProgramJudgesAndIsReused) {
    useServerStub();
    logclass = LC_TRACE | LC_AUTH;
    kx_setlogmask(2047);
    putEauthClientEnvVar("user");
    putEauthServerEnvVar("dok");
    putEauthAuxDataEnvVar("aux-data");
    sockaddr_storage peer = peerAddress("10.1.2.3", 1021);
    Block good(1001, 1002, "alice", "good-secret-1");
    EXPECT_EQ(verifyEAuth_(&good.auth, &peer), 0);
    Block bad(1001, 1002, "alice", "wrong-secret-2");
    EXPECT_EQ(verifyEAuth_(&bad.auth, &peer), -1);
    EXPECT_EQ(verifyEAuth_(&good.auth, nullptr), 0);

    std::vector<std::string> s = stub();
    ASSERT_EQ(s.size(), 4u);
    pid_t pid = startedPid(s[0]);
    std::string p = std::to_string(pid);
    // One program, started as the configured user, in its own process group,
    // holding only its two pipes and the inherited standard error.
    EXPECT_EQ(s[0], "start " + p + " ids=65534,65534,65534 groups=" +
                        idsOf("nobody").substr(idsOf("nobody").rfind(' ') + 1) +
                        " ownpgrp=1 fds=0,1,2 blocked= ignored=");
    EXPECT_EQ(s[1], "req " + p + " <1001 1002 alice 10.1.2.3 1021 13 user dok aux-data NULL> "
                    "cred=good-secret-1");
    EXPECT_EQ(s[2], "req " + p + " <1001 1002 alice 10.1.2.3 1021 14 user dok aux-data NULL> "
                    "cred=wrong-secret-2");
    EXPECT_EQ(s[3], "req " + p + " <1001 1002 alice  0 13 user dok aux-data NULL> "
                    "cred=good-secret-1");
    // The credentials never reach the log, even with every debug class on.
    EXPECT_FALSE(loggedSomething("secret"));
    EXPECT_TRUE(loggedSomething("eauth <user=alice uid=1001 peer=10.1.2.3 port=1021> len=14 failed"));
}

TEST_F(Eauth, ServerProgramInheritsNoDescriptorsNorSignalState) {
    useServerStub();
    sockaddr_storage peer = peerAddress("10.1.2.3", 1021);
    Block good(1001, 1002, "alice", "good-secret-1");
    {
        dok::test::InheritableState parent;
        EXPECT_EQ(verifyEAuth_(&good.auth, &peer), 0);
    }
    std::vector<std::string> s = stub();
    ASSERT_GE(s.size(), 1u);
    EXPECT_NE(s[0].find(" fds=0,1,2 blocked= ignored="), std::string::npos) << s[0];
    EXPECT_EQ(s[0].substr(s[0].size() - strlen(" ignored=")), " ignored=") << s[0];
}

TEST_F(Eauth, UserNamesInTheRequestLine) {
    useServerStub();
    dok::test::setParam(GP_QAL_USER_DOMAIN, "OTHER:Dom");
    sockaddr_storage peer = peerAddress("127.0.0.1", 700);
    Block domainUser(5, 6, "DOM\\two words", "good");
    EXPECT_EQ(verifyEAuth_(&domainUser.auth, &peer), 0);
    Block foreignDomain(5, 6, "XYZ\\bob", "good");
    EXPECT_EQ(verifyEAuth_(&foreignDomain.auth, &peer), 0);
    // A newline would end the line early and let the rest pass for a second
    // request; such a name is refused without asking the program.
    Block forged(5, 6, "eve 1 1 x\n0 0 root", "good");
    EXPECT_EQ(verifyEAuth_(&forged.auth, &peer), -1);

    std::vector<std::string> s = stub();
    ASSERT_EQ(s.size(), 3u);
    std::string p = std::to_string(startedPid(s[0]));
    EXPECT_EQ(s[1], "req " + p + " <5 6 two|words 127.0.0.1 700 4 NULL NULL NULL NULL> cred=good");
    EXPECT_EQ(s[2], "req " + p + " <5 6 XYZ\\bob 127.0.0.1 700 4 NULL NULL NULL NULL> cred=good");
}

// The site program splits the line on white space and expects ten fields: a
// user name that holds any control character, or that is empty once its domain
// is stripped, is refused before the program is asked.
TEST_F(Eauth, UserNamesThatWouldBreakTheLineAreRefused) {
    useServerStub();
    dok::test::setParam(GP_QAL_USER_DOMAIN, "DOM");
    sockaddr_storage peer = peerAddress("127.0.0.1", 700);
    const char* refused[] = {
        "eve\t10.9.9.9\t22",  // a tab would pass a forged address and port
        "eve\r",
        "\x01eve",
        "eve\x1f",
        "eve\x7f",
        "DOM\\\tx",          // refused before the domain is stripped
        "DOM\\",              // empty once the domain is stripped
        "",
    };
    for (const char* name : refused) {
        Block b(5, 6, name, "good");
        EXPECT_EQ(verifyEAuth_(&b.auth, &peer), -1) << testing::PrintToString(name);
    }
    EXPECT_TRUE(stub().empty());  // no program was asked, none started

    // Bytes above 0x7f (a multibyte name) are not control characters.
    Block wide(5, 6, "\xc3\xa9t\xc3\xa9", "good");
    EXPECT_EQ(verifyEAuth_(&wide.auth, &peer), 0);
    std::vector<std::string> s = stub();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_NE(s[1].find("<5 6 \xc3\xa9t\xc3\xa9 127.0.0.1 700 4 NULL"), std::string::npos) << s[1];
}

// A server directory so long that "eauth" no longer fits the path buffer: the
// cut path must never run, since it may name another program ("<dir>/e").
TEST_F(Eauth, AServerDirectoryTooLongForThePathIsRefused) {
    std::filesystem::path longDir = sbin;
    // Components of at most 200 characters up to 4093 characters, so that
    // "<dir>/e" fills the 4095 characters a path may have.
    while (longDir.string().size() < 4093) {
        size_t room = 4093 - longDir.string().size() - 1;
        longDir /= std::string(std::min<size_t>(room == 0 ? 1 : room, 200), 'd');
    }
    ASSERT_EQ(longDir.string().size(), 4093u);
    std::filesystem::create_directories(longDir);
    std::filesystem::create_symlink(dok::test::recordRunPath(), longDir / "e");
    dok::test::setParam(GP_QAL_SERVERDIR, longDir.c_str());
    dok::test::setParam(GP_QAL_AUTH, "eauth");

    qalAuth auth = {};
    kxerrno = 0;
    EXPECT_EQ(getAuth_(&auth, "hostb"), -1);
    EXPECT_EQ(kxerrno, KXE_EAUTH_FAILED);
    EXPECT_EQ(auth.cred.data, nullptr);
    Block b(1, 1, "u", "good");
    sockaddr_storage peer = peerAddress("127.0.0.1", 700);
    EXPECT_EQ(verifyEAuth_(&b.auth, &peer), -1);
    EXPECT_TRUE(recorded().empty());
    EXPECT_TRUE(stub().empty());
}

// The site's auxiliary data may be a ticket: whatever fails, and with every
// debug class on, the log names the user, uid and peer, never the request line.
TEST_F(Eauth, FailuresLogWhoAskedButNeverTheAuxiliaryData) {
    useServerStub();
    logclass = LC_TRACE | LC_AUTH;
    kx_setlogmask(2047);
    putEauthAuxDataEnvVar("ticket-AUX-1");
    putEauthAuxStatusEnvVar("ticket-AUX-2");
    sockaddr_storage peer = peerAddress("10.1.2.3", 1021);

    // A program user this host does not know: the program cannot start.
    dok::test::setParam(SP_QAL_EAUTH_USER, "no-such-user-here", sudoParams_);
    Block good(1001, 1002, "alice", "good");
    EXPECT_EQ(verifyEAuth_(&good.auth, &peer), -1);
    dok::test::setParam(SP_QAL_EAUTH_USER, "nobody", sudoParams_);
    // A rejection, then a program that ended before the next check.
    Block wrong(1001, 1002, "alice", "wrong");
    EXPECT_EQ(verifyEAuth_(&wrong.auth, &peer), -1);
    Block bye(1001, 1002, "alice", "bye");
    ASSERT_EQ(verifyEAuth_(&bye.auth, &peer), 0);
    pid_t first = startedPid(stub()[0]);
    ASSERT_EQ(waitpid(first, nullptr, 0), first);
    EXPECT_EQ(verifyEAuth_(&good.auth, &peer), 0);

    const std::string who = "user=alice uid=1001 peer=10.1.2.3 port=1021";
    EXPECT_TRUE(loggedSomething("verifyEAuth/lib.eauth: createPipes(" + who + ") failed."));
    EXPECT_TRUE(loggedSomething("verifyEAuth/lib.eauth: eauth <" + who + "> len=5 failed, rc=0"));
    EXPECT_TRUE(loggedSomething("verifyEAuth/lib.eauth: areValidPipes(" + who + ") failed."));
    EXPECT_FALSE(loggedSomething("ticket-AUX"));
    // The program itself still gets the whole line.
    std::vector<std::string> s = stub();
    ASSERT_GE(s.size(), 2u);
    EXPECT_NE(s[1].find("<1001 1002 alice 10.1.2.3 1021 5 NULL NULL ticket-AUX-1 ticket-AUX-2>"),
              std::string::npos)
        << s[1];
}

TEST_F(Eauth, ProgramIsRestartedWhenItEndsOrMisbehaves) {
    useServerStub();
    kx_setlogmask(2047);
    sockaddr_storage peer = peerAddress("127.0.0.1", 700);
    Block bye(1, 1, "u", "bye");
    ASSERT_EQ(verifyEAuth_(&bye.auth, &peer), 0);
    pid_t first = startedPid(stub()[0]);
    ASSERT_EQ(waitpid(first, nullptr, 0), first);  // it has ended

    Block good(1, 1, "u", "good");
    EXPECT_EQ(verifyEAuth_(&good.auth, &peer), 0);
    EXPECT_TRUE(loggedSomething("verifyEAuth/lib.eauth: areValidPipes(user=u uid=1 peer=127.0.0.1 port=700)"));
    Block stray(1, 1, "u", "stray");
    EXPECT_EQ(verifyEAuth_(&stray.auth, &peer), 0);
    EXPECT_EQ(verifyEAuth_(&good.auth, &peer), 0);  // the stray byte forces a new program

    std::vector<std::string> starts;
    for (const std::string& l : stub())
        if (l.rfind("start ", 0) == 0)
            starts.push_back(l);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_NE(startedPid(starts[1]), first);
    EXPECT_NE(startedPid(starts[2]), startedPid(starts[1]));
}

TEST_F(Eauth, ChildAfterForkStartsItsOwnProgram) {
    useServerStub();
    sockaddr_storage peer = peerAddress("127.0.0.1", 700);
    Block good(1, 1, "u", "good");
    ASSERT_EQ(verifyEAuth_(&good.auth, &peer), 0);
    pid_t parentProgram = startedPid(stub()[0]);

    pid_t child = fork();
    if (child == 0)
        _exit(verifyEAuth_(&good.auth, &peer) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent still talks to its own program.
    EXPECT_EQ(verifyEAuth_(&good.auth, &peer), 0);

    std::vector<std::string> s = stub();
    std::vector<pid_t> starts, asked;
    for (const std::string& l : s) {
        if (l.rfind("start ", 0) == 0)
            starts.push_back(startedPid(l));
        if (l.rfind("req ", 0) == 0)
            asked.push_back((pid_t)atoi(l.c_str() + 4));
    }
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NE(starts[1], parentProgram);
    std::vector<pid_t> want = {parentProgram, starts[1], parentProgram};
    EXPECT_EQ(asked, want);
}

TEST_F(Eauth, NoDataStartModeHandsOutThePipes) {
    useServerStub();
    env.set("QAL_EAUTH_STARTMODE", "EAUTH_NO_DATA");
    Block b(1, 1, "u", "good");
    ASSERT_EQ(verifyEAuth_(&b.auth, nullptr), 0);
    int w = b.auth.uid, r = b.auth.gid;
    EXPECT_GE(w, 0);
    EXPECT_GE(r, 0);
    // Nothing was sent; the caller speaks to the program itself.
    std::string line = "1 1 u 127.0.0.1 9 4 NULL NULL NULL NULL\ngood";
    ASSERT_EQ(write(w, line.data(), line.size()), (ssize_t)line.size());
    char answer = 0;
    ASSERT_EQ(read(r, &answer, 1), 1);
    EXPECT_EQ(answer, '1');
    std::vector<std::string> s = stub();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1].substr(s[1].find('<')), "<1 1 u 127.0.0.1 9 4 NULL NULL NULL NULL> cred=good");
}

TEST_F(Eauth, ServerSideRefusals) {
    Block b(1, 1, "u", "good");
    sockaddr_storage peer = peerAddress("127.0.0.1", 700);
    for (const char* kind : {(const char*)nullptr, "ident"}) {
        dok::test::setParam(GP_QAL_AUTH, kind);
        EXPECT_EQ(verifyEAuth_(&b.auth, &peer), -1);
    }
    useServerStub();
    // A program user unknown to this host fails the request, not the process.
    dok::test::setParam(SP_QAL_EAUTH_USER, "no-such-user-here", sudoParams_);
    EXPECT_EQ(verifyEAuth_(&b.auth, &peer), -1);
    EXPECT_TRUE(stub().empty());
    dok::test::setParam(SP_QAL_EAUTH_USER, "nobody", sudoParams_);
    EXPECT_EQ(verifyEAuth_(&b.auth, &peer), 0);
    Block broken(1, 1, "u", "good");
    broken.auth.cred.length = -5;
    EXPECT_EQ(verifyEAuth_(&broken.auth, &peer), -1);
}

// The daemon judges requests with the program and runs it as the
// administrator, and its own requests to other daemons carry what the
// program prints for it as root: from a server directory others could
// change (a user's, or one others may write), or as a file others could have
// written (a user's, one others may write, a link to a user's file), the
// program could be anybody's. The daemon runs none such, refusing, and the
// log names the entry at fault and why; root's again, the program serves. A
// client tool runs its program with its user's own rights and asks nothing.
TEST_F(Eauth, TheDaemonRunsNoProgramOthersCouldChange) {
    if (geteuid() != 0)
        GTEST_SKIP() << dok::test::kOthersDirsNeedRoot;
    const std::string program = (sbin / "eauth").string();
    auto starts = [&] {
        const std::vector<std::string> lines = stub();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("start ", 0) == 0; });
    };
    // The server side.
    useServerStub();
    Block b(1, 1, "u", "good");
    sockaddr_storage peer = peerAddress("127.0.0.1", 700);
    for (const dok::test::OthersProgram& row : dok::test::othersPrograms(sbin.string(), program)) {
        SCOPED_TRACE(row.what);
        dok::resetEauth();
        const auto before = starts();
        const std::string why = row.make();
        ASSERT_FALSE(why.empty());
        dok::test::LogCapture log;
        EXPECT_EQ(verifyEAuth_(&b.auth, &peer), -1);
        EXPECT_EQ(starts(), before) << "the program ran";
        EXPECT_EQ(log.levelOf("verifyEAuth/lib.eauth: Can't access " + program + ": " + why + "."), LOG_ERR)
            << log.text();
        ASSERT_TRUE(row.undo());
        EXPECT_EQ(verifyEAuth_(&b.auth, &peer), 0);
        EXPECT_EQ(starts(), before + 1);
    }
    // The client side: the daemon's own block, then a client tool's.
    std::filesystem::remove(sbin / "eauth");
    install("eauth");
    setenv("RECORD_TEXT", "abc\n", 1);
    for (const dok::test::OthersProgram& row : dok::test::othersPrograms(sbin.string(), program)) {
        SCOPED_TRACE(row.what);
        clearRuns();
        const std::string why = row.make();
        ASSERT_FALSE(why.empty());
        dok::test::LogCapture log;
        setDokMode(1);
        qalAuth daemons = {};
        EXPECT_EQ(getAuth_(&daemons, "hostb"), -1);
        EXPECT_EQ(kxerrno, KXE_EAUTH_FAILED);
        EXPECT_TRUE(recorded().empty()) << "the program ran";
        free(daemons.cred.data);
        EXPECT_EQ(log.levelOf("runEAuth: Can't access " + program + ": " + why + "."), LOG_ERR) << log.text();
        setDokMode(0);
        qalAuth tools = {};
        EXPECT_EQ(getAuth_(&tools, "hostb"), 0);
        EXPECT_EQ(tools.cred.length, 4);
        free(tools.cred.data);
        ASSERT_TRUE(row.undo());
    }
}

// A program that cannot run is found out at its start, which fails and says
// why, instead of handing out the pipes of a child that already ended.
TEST_F(Eauth, AProgramThatCannotRunFailsItsStart) {
    std::string path = (sbin / "eauth").string();
    dok::test::writeFile(path, "#!/bin/sh\n", 0644);  // not executable
    std::string mode = "-s";
    char* argv[] = {path.data(), mode.data(), nullptr};
    dok::test::LogCapture log;
    int w = -1, r = -1;
    kxerrno = 0;
    EXPECT_EQ(createPipes(argv, &w, &r), -1);
    EXPECT_EQ(kxerrno, KXE_FORK_FAILED);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(log.levelOf("createPipes: execvp(" + path + ") failed, " + strerror(EACCES) + "."), LOG_ERR)
        << log.text();
}

// The daemon has other threads: whatever lock one of them holds when the
// program's child is made, the child never needs it, so every start
// completes, with debug lines on that a child logging before its exec would
// write.
TEST_F(Eauth, ProgramStartsWhileOtherThreadsHoldTheirLocks) {
    std::string program = dok::test::reachableProgram(std::string(DOK_BUILD_DIR) + "/comm/eauth_stub");
    std::string mode = "-s";
    char* argv[] = {program.data(), mode.data(), nullptr};
    dok::test::LogCapture debug(LC_TRACE | LC_AUTH);
    constexpr int kRuns = 40;
    int completed = 0;
    dok::test::HangBreaker breaker;
    {
        dok::test::BusyThreads busy;
        for (int i = 0; i < kRuns && !breaker.fired(); i++) {
            int w = -1, r = -1;
            ASSERT_EQ(createPipes(argv, &w, &r), 0);
            close(w);  // the program ends at the end of its input
            char c;
            while (read(r, &c, 1) > 0) {
            }
            close(r);
            // The program wrote its start and its end before its output
            // closed; once it is waited for, the log forgets it, so that the
            // clean-up never signals its id.
            std::vector<std::string> s = stub();
            ASSERT_EQ(s.size(), 2u);
            pid_t pid = startedPid(s[0]);
            EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
            dok::test::writeFile(stubLog, "", 0666);
            EXPECT_EQ(s[0].rfind("start ", 0), 0u) << s[0];
            EXPECT_NE(s[0].find(" ids=65534,65534,65534 "), std::string::npos) << s[0];
            EXPECT_NE(s[0].find(" ownpgrp=1 fds=0,1,2 "), std::string::npos) << s[0];
            EXPECT_EQ(s[1], "eof " + std::to_string(pid));
            completed++;
        }
    }
    breaker.done();
    EXPECT_FALSE(breaker.fired()) << "a child hung before its exec after " << completed << " starts";
    EXPECT_EQ(completed, kRuns);
}

TEST_F(Eauth, AdministratorChoice) {
    char unknown[] = "no-such-admin", nobody[] = "nobody", root[] = "root";
    char* admins[] = {unknown, nobody, root};
    const char* got = dok::getQALAdminFrom(admins, 3, "root");
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "nobody");
    EXPECT_STREQ(getQALAdmin(), "nobody");  // kept once found
    EXPECT_STREQ(dok::getQALAdminFrom(nullptr, 0, "root"), "root");
    EXPECT_EQ(dok::getQALAdminFrom(admins, 1, "root"), nullptr);
}

TEST(EauthText, EscapesAndEnvironment) {
    struct Case {
        const char* in;
        const char* escaped;
    } cases[] = {{"two words", "two|words"}, {" a  b ", "|a||b|"}, {"none", "none"}, {"", ""}};
    for (const Case& c : cases) {
        std::string s = c.in;
        ChangeSpace2Escape(s.data());
        EXPECT_EQ(s, c.escaped);
        EXPECT_EQ(ChangeEscape2Space(s.data()), nullptr);
        EXPECT_EQ(s, c.in);
    }
    ChangeSpace2Escape(nullptr);
    // The second byte of a Shift-JIS character is never taken for a bar.
    jop_set_shift_jis(1);
    std::string sjis = "\x83|x|";
    ChangeEscape2Space(sjis.data());
    EXPECT_EQ(sjis, "\x83|x ");
    jop_set_shift_jis(0);

    struct Var {
        int (*put)(const char*);
        const char* name;
    } vars[] = {{putEauthClientEnvVar, "QAL_EAUTH_CLIENT"},
                {putEauthServerEnvVar, "QAL_EAUTH_SERVER"},
                {putEauthStartModeEnvVar, "QAL_EAUTH_STARTMODE"},
                {putEauthAuxDataEnvVar, "QAL_EAUTH_AUX_DATA"},
                {putEauthAuxStatusEnvVar, "QAL_EAUTH_AUX_STATUS"}};
    for (const Var& v : vars) {
        EXPECT_EQ(v.put("value"), 0);
        EXPECT_STREQ(getenv(v.name), "value");
        EXPECT_EQ(v.put(nullptr), 0);
        EXPECT_STREQ(getenv(v.name), "");
        unsetenv(v.name);
    }
}

}  // namespace

namespace {

// With QAL_EAUTH_USER unset the server program runs as a cluster
// administrator, whom a (fake) daemon names.
class EauthAdministrator : public DokClientTest {
protected:
    void SetUp() override {
        DokClientTest::SetUp();
        if (IsSkipped())
            return;
        if (geteuid() != 0 || getpwnam("nobody") == nullptr)
            GTEST_SKIP() << "needs root and the user nobody to switch users for real";
        std::string sbin = tmp / "sbin";
        std::filesystem::create_directories(sbin);
        chmod(sbin.c_str(), 0755);
        std::filesystem::create_symlink(dok::test::reachableProgram(std::string(DOK_BUILD_DIR) + "/comm/eauth_stub"),
                                        sbin + "/eauth");
        stubLog = tmp / "stub";
        dok::test::writeFile(stubLog, "", 0666);
        env.set("EAUTH_STUB_LOG", stubLog);
        env.unset("QAL_EAUTH_STARTMODE");
        setRow(GP_QAL_SERVERDIR, sbin.c_str());
        setRow(GP_QAL_AUTH, "eauth");
        dok::test::setParam(SP_QAL_EAUTH_USER, nullptr, sudoParams_);
        daemon("127.0.0.1").handle([](const dok::test::Request& r) {
            if (r.hdr.opCode == DOK_GET_CLUSNAME)
                return std::vector<dok::test::Answer>{dok::test::ok(dok::test::nameBody("c1"))};
            if (r.hdr.opCode == DOK_GET_MASTINFO)
                return std::vector<dok::test::Answer>{dok::test::masterIs("hosta", kDokPort)};
            if (r.hdr.opCode != DOK_GET_CLUSINFO)
                return std::vector<dok::test::Answer>{dok::test::refuse(DOKE_BAD_REQCODE)};
            // A name table of one resource, one type and one model.
            char res[KX_NAMELEN + 1] = "r0", type[KX_NAMELEN + 1] = "LINUX",
                 model[KX_NAMELEN + 1] = "M1";
            char* resNames[1] = {res};
            shortKxInfo table;
            memset(&table, 0, sizeof table);
            table.nRes = 1;
            table.resName = resNames;
            table.nTypes = 1;
            table.hostTypes[0] = type;
            table.nModels = 1;
            table.hostModels[0] = model;
            shortCInfo c;
            memset(&c, 0, sizeof c);
            strcpy(c.clusterName, "c1");
            strcpy(c.masterName, "hosta");
            strcpy(c.clusterLabel, "root");
            char a0[] = "no-such-admin", a1[] = "nobody";
            char* admins[2] = {a0, a1};
            int ids[2] = {7000, 65534};
            c.nAdmins = 2;
            c.admins = admins;
            c.adminIds = ids;
            clusterInfoReply reply = {1, &table, &c};
            return std::vector<dok::test::Answer>{
                dok::test::ok(dok::test::encodeBody((xdrproc_t)xdr_clusterInfoReply, &reply))};
        });
    }
    void TearDown() override {
        std::ifstream in(stubLog);
        for (std::string l; std::getline(in, l);)
            if (l.rfind("start ", 0) == 0 && kill(atoi(l.c_str() + 6), SIGTERM) == 0)
                waitpid(atoi(l.c_str() + 6), nullptr, 0);
        DokClientTest::TearDown();
    }
    dok::test::TempDir tmp{0755};
    dok::test::EnvGuard env;
    std::string stubLog;
};

TEST_F(EauthAdministrator, FirstAdministratorKnownHereRunsTheProgram) {
    Block b(1, 1, "u", "good");
    EXPECT_EQ(verifyEAuth_(&b.auth, nullptr), 0);
    std::ifstream in(stubLog);
    std::string first;
    std::getline(in, first);
    EXPECT_NE(first.find(" ids=65534,65534,65534 "), std::string::npos) << first;
}

}  // namespace
