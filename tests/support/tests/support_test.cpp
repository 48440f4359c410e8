// The test-support library's own checks: every helper puts back what it
// changed, and the waits and fakes answer as the tests rely on.
#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <netdb.h>
#include <stdexcept>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "base/time/clock.h"
#include "tests/support/dokq_output.h"
#include "tests/support/env_guard.h"
#include "base/params.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_dok.h"
#include "tests/support/fake_resolver.h"
#include "tests/support/forged_sender.h"
#include "tests/support/fresh_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/official_names.h"
#include "tests/support/params.h"
#include "tests/support/record_run.h"
#include "tests/support/run_program.h"
#include "tests/support/netns.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

int answerOne() { return 1; }
int answerTwo() { return 2; }
// Both the saved() check and the last check of the case below rely on this starting at answerOne;
// the two functions differ only in their result, so a call through the hook tells which one is
// installed.
int (*someHook)() = answerOne;

TEST(TestSupport, ScopedHookPutsBackTheOldValue) {
    {
        dok::test::ScopedHook h(someHook, answerTwo);
        EXPECT_EQ(someHook(), 2);
        EXPECT_EQ(h.saved(), &answerOne);
        // Nested guards on one hook must be undone innermost first, which C++'s reverse order of
        // destruction gives: null goes back to answerTwo, then to answerOne. Undone the other way
        // round, the hook would end at answerTwo and the last check would read 2.
        dok::test::ScopedHook inner(someHook, nullptr);
        EXPECT_EQ(someHook, nullptr);
    }
    EXPECT_EQ(someHook(), 1);
}

TEST(TestSupport, ParamRowPutsBackTheRowsValue) {
    char name[] = "KEY";
    // The value is on the heap because the case frees whatever the row holds at its end; a literal
    // here would make that free invalid.
    confParam table[] = {{name, strdup("old")}, {nullptr, nullptr}};
    {
        dok::test::ParamRow row(table, 0, "new");
        EXPECT_STREQ(table[0].value, "new");
        // A null value stands for a row with no value. This guard lies over the first one, so the
        // row goes from null to "new" and then to "old" as the block closes.
        dok::test::ParamRow unset(table, 0, nullptr);
        EXPECT_EQ(table[0].value, nullptr);
    }
    EXPECT_STREQ(table[0].value, "old");
    free(table[0].value);
}

TEST(TestSupport, TempDirAndEnvGuardLeaveNothingBehind) {
    std::string path;
    {
        dok::test::TempDir dir;
        // Copied out, since path() returns a reference into the object, and the check that the
        // directory is gone runs after the object's end.
        path = dir.path();
        dok::test::writeFile(dir / "a/b", "text");
        EXPECT_EQ(dok::test::readFile(dir / "a/b"), "text");
        // namesIn lists one level only, so the folder writeFile made on the way shows up and the
        // file b inside it does not.
        EXPECT_EQ(dok::test::namesIn(dir.path()), std::set<std::string>{"a"});
    }
    EXPECT_FALSE(std::filesystem::exists(path));

    // One variable that exists and one that does not: for the first the guard has to bring a value
    // back, for the second it has to remove the name again, not leave it empty.
    setenv("DOK_SUPPORT_SET", "old", 1);
    unsetenv("DOK_SUPPORT_UNSET");
    {
        dok::test::EnvGuard env;
        env.set("DOK_SUPPORT_SET", "new");
        env.set("DOK_SUPPORT_UNSET", "x");
        // A second set of the same name must not replace what is remembered: the value to return
        // to is "old", from before the first set, and a guard that kept the latest one would leave
        // "new".
        env.set("DOK_SUPPORT_SET", "newer");
        EXPECT_STREQ(getenv("DOK_SUPPORT_SET"), "newer");
    }
    EXPECT_STREQ(getenv("DOK_SUPPORT_SET"), "old");
    EXPECT_EQ(getenv("DOK_SUPPORT_UNSET"), nullptr);
    unsetenv("DOK_SUPPORT_SET");
}

// Code under test that ends the process as DOK_TEST_EXIT says; run only by
// the case below, in a copy of this program of its own.
TEST(TestSupport, DISABLED_CodeThatEndsTheProgram) {
    // A value that matches neither branch below, such as "main" or no variable at all, falls
    // through to the last line and exits with 0; "status 3" gets there too and exits with 3.
    const std::string how = getenv("DOK_TEST_EXIT") != nullptr ? getenv("DOK_TEST_EXIT") : "";
    // exit runs the atexit handlers on the thread that calls it, so the guard of suite_main.h acts
    // there and ends the process while this join is still waiting.
    if (how == "thread")
        std::thread([] { exit(0); }).join();
    if (how == "death test") {
        // A death test's statement ends only the copy that runs it.
        EXPECT_EXIT(exit(0), testing::ExitedWithCode(0), "");
        // The two styles escape the guard in different ways. A forked copy has another process id
        // than the guarded one, so the handler returns at once; the threadsafe style starts the
        // program again with internal_run_death_test set, and guardTheRun then installs nothing.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(exit(0), testing::ExitedWithCode(0), "");
        return;
    }
    exit(how == "status 3" ? 3 : 0);
}

// A program that ends while a case runs fails with the case named, whatever
// status the code under test asked for and from whichever thread; a death
// test still ends only its own copy.
TEST(TestSupport, AProgramEndedWhileACaseRunsFails) {
    // The link names the running binary itself, so the copy is found whatever the working
    // directory or the name this program was started by.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    struct Case {
        const char* how;
        // The status expected of the copy, not the one its code asks for: the guard turns both
        // exit(0) and exit(3) into 1. The death test row gives 0 because its case returns and the
        // run ends normally.
        int status;
    } cases[] = {{"main", 1}, {"status 3", 1}, {"thread", 1}, {"death test", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // The filter keeps the copy to the one disabled case; without it the copy would run this
        // case as well and start further copies of itself.
        dok::test::ProgramRun run(self,
                                  {"--gtest_also_run_disabled_tests",
                                   "--gtest_filter=TestSupport.DISABLED_CodeThatEndsTheProgram"},
                                  {std::string("DOK_TEST_EXIT=") + c.how});
        EXPECT_EQ(run.waitExit(), c.status) << run.err() << run.out();
        // Both texts are looked for on stderr, where the guard's handler writes them; GoogleTest's
        // own failure lines go to stdout and would not count.
        const bool told = run.err().find("ended by exit() before its cases were over") != std::string::npos &&
                          run.err().find("[  FAILED  ] TestSupport.DISABLED_CodeThatEndsTheProgram") != std::string::npos;
        // Checks silence as well: in the death test row neither exit may bring up the message, so
        // told has to be false there.
        EXPECT_EQ(told, c.status != 0) << run.err();
    }
}

TEST(TestSupport, LogCaptureSeesLinesFromOtherThreadsAndRestoresTheLog) {
    // Three separate globals make up the log's state: where lines go, which levels pass and which
    // classes are on. Each is compared after the block, since a capture could restore one and
    // forget another.
    auto sink = kxSyslogSink;
    int mask = getCurLogMask();
    int classes = logclass;
    {
        dok::test::LogCapture log(0x4);
        EXPECT_EQ(logclass, 0x4);
        std::thread t([] { kx_syslog(LOG_ERR, "from another thread %d", 7); });
        // EXPECT and not ASSERT: a fatal failure would leave the block with the thread still
        // joinable, and its destructor would then end the whole program.
        EXPECT_TRUE(log.waitForLine("from another thread 7"));
        t.join();
    }
    EXPECT_EQ(kxSyslogSink, sink);
    EXPECT_EQ(getCurLogMask(), mask);
    EXPECT_EQ(logclass, classes);
    std::string text = dok::test::captureLog([] { kx_syslog(LOG_DEBUG3, "deepest level"); });
    EXPECT_NE(text.find("deepest level"), std::string::npos);
}

TEST(TestSupport, WaitForEndsAtTheEventOrTheDeadline) {
    std::atomic<bool> done{false};
    std::thread t([&] { done = true; });
    EXPECT_TRUE(dok::test::waitFor([&] { return done.load(); }));
    t.join();
    // The condition never holds, so this call lasts the full time given; 20 ms keeps the case
    // short.
    EXPECT_FALSE(dok::test::waitFor([] { return false; }, std::chrono::milliseconds(20)));
}

// A test process that ends without its destructors (killed at its time-out,
// crashed) takes the programs it started with it.
TEST(TestSupport, AProgramRunEndsWithTheProcessThatStartedIt) {
    dok::test::TempDir dir;
    const std::string pidFile = dir / "pid";
    const pid_t starter = fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        // The shell writes its id to a second name and renames it, so a reader sees either no file
        // or a complete one. The exec then turns the shell into sleep under the same id, which
        // makes the id in the file that of the long-lived program.
        auto* run = new dok::test::ProgramRun("/bin/sh", {"-c", "echo $$ > " + pidFile + ".new && mv " + pidFile +
                                                                    ".new " + pidFile + " && exec sleep 100000"},
                                              {"PATH=/bin:/usr/bin"});
        (void)run;  // never stopped: the process ends under it
        // _exit skips destructors and atexit handlers, so no orderly stop reaches the program. The
        // wait before it matters: ending sooner could kill the shell before the id is written, and
        // the parent would have nothing to check.
        _exit(dok::test::waitFor([&] { return !dok::test::readFile(pidFile).empty(); }) ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(starter, &status, 0), starter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the program never started";
    const pid_t program = (pid_t)std::stol(dok::test::readFile(pidFile));
    // Polled, because the program's end follows the starter's without being in step with it:
    // waitpid returning says only that the starter is gone.
    EXPECT_TRUE(dok::test::waitFor([&] { return dok::test::processEnded(program); }));
    // Only reached with the program alive when the check above failed; it keeps a sleep of 100000
    // seconds from outliving the test.
    if (!dok::test::processEnded(program))
        kill(program, SIGKILL);
}

TEST(TestSupport, BoundToOneCpuPutsBackTheBinding) {
    cpu_set_t before, during, after;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    {
        dok::test::BoundToOneCpu one;
        ASSERT_TRUE(one.bound());
        EXPECT_EQ(one.allowedBefore(), CPU_COUNT(&before));
        ASSERT_EQ(sched_getaffinity(0, sizeof during, &during), 0);
        EXPECT_EQ(CPU_COUNT(&during), 1);
    }
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    // Compares the sets themselves: a binding put back to the same number of other CPUs would pass
    // a count.
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

TEST(TestSupport, FakeClockIsTheLibraryClock) {
    {
        dok::test::FakeClock clock(1700000000);
        EXPECT_EQ(kx_time(), 1700000000);
        // kx_time gives whole seconds, rounded down: 1700000000 plus 1.5 s reads as 1700000001.
        // That moment is already past, so the real clock reads later once the fake is gone.
        clock.advanceMs(1500);
        EXPECT_EQ(kx_time(), 1700000001);
    }
    EXPECT_GT(kx_time(), 1700000001);
}

TEST(TestSupport, FreshProcessReportsItsBody) {
    dok::test::inFreshProcess([] { fprintf(stderr, "body ran\n"); }, "body ran");
}

TEST(TestSupport, FakeResolverAnswersWhatTheTestGave) {
    dok::test::ScopedResolver dns;
    dns->add("h1", {"198.18.0.1", "fd00::1"}, "h1.example");
    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* res = nullptr;
    ASSERT_EQ(nsResolverHook->getaddrinfo("h1", nullptr, &hints, &res), 0);
    EXPECT_STREQ(res->ai_canonname, "h1.example");
    ASSERT_NE(res->ai_next, nullptr);
    EXPECT_EQ(res->ai_next->ai_family, AF_INET6);
    // The list goes back through the hook that made it, as the C library's freeaddrinfo need not
    // know how a fake allocated it.
    nsResolverHook->freeaddrinfo(res);
    EXPECT_EQ(nsResolverHook->getaddrinfo("nobody", nullptr, nullptr, &res), EAI_NONAME);
    EXPECT_EQ(dns->forwardCalls["h1"], 1);
    // No name: the local address a socket is bound to or connects to.
    hints.ai_flags = AI_PASSIVE;
    hints.ai_socktype = SOCK_DGRAM;
    ASSERT_EQ(nsResolverHook->getaddrinfo(nullptr, "36000", &hints, &res), 0);
    auto* in = reinterpret_cast<struct sockaddr_in*>(res->ai_addr);
    EXPECT_EQ(in->sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(in->sin_port), 36000);
    EXPECT_EQ(res->ai_socktype, SOCK_DGRAM);
    nsResolverHook->freeaddrinfo(res);
    // The same call without AI_PASSIVE: as with the real getaddrinfo, a missing host now means the
    // loopback address to connect to, not the wildcard address to bind.
    hints.ai_flags = 0;
    ASSERT_EQ(nsResolverHook->getaddrinfo(nullptr, "36000", &hints, &res), 0);
    EXPECT_EQ(reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    nsResolverHook->freeaddrinfo(res);
}

TEST(TestSupport, OfficialNamesForTheConfigurationReaders) {
    char* (*before)(const char*, char*, int) = kxOfficialHostNameHook;
    {
        dok::test::ScopedOfficialNames names(std::map<std::string, std::string>{{"h1", "h1.example"}});
        // "h1.example" has 10 characters and needs 11 bytes with its terminator, so 16 is enough,
        // while the size of 10 passed further down is one byte short and gives null.
        char buf[16];
        EXPECT_STREQ(kxOfficialHostNameHook("h1", buf, sizeof buf), "h1.example");
        EXPECT_EQ(kxOfficialHostNameHook("h2", buf, sizeof buf), nullptr);
        // A name that does not fit is not cut.
        EXPECT_EQ(kxOfficialHostNameHook("h1", buf, 10), nullptr);
    }
    EXPECT_EQ(kxOfficialHostNameHook, before);
}

TEST(TestSupport, IsolatedNetworkHasItsOwnLoopback) {
    dok::test::inFreshProcess([] {
        if (!dok::test::isolateNetwork()) {
            fprintf(stderr, "skipped: %s\n", strerror(errno));
            return;
        }
        // A port taken outside is free inside.
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in in = {};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&in), sizeof in), 0);
        EXPECT_EQ(listen(s, 1), 0);
        close(s);
    });
}

TEST(TestSupport, ExtraLoopbackAddressesCarryDatagramsBetweenThem) {
    dok::test::inFreshProcess([] {
        if (!dok::test::isolateNetwork()) {
            fprintf(stderr, "skipped: %s\n", strerror(errno));
            return;
        }
        // ASSERT leaves only this lambda. Everything after it needs both addresses, since a bind
        // to an address the machine does not have fails.
        ASSERT_TRUE(dok::test::addLoopbackAddress("198.18.0.1"));
        ASSERT_TRUE(dok::test::addLoopbackAddress("198.18.0.2"));
        EXPECT_TRUE(dok::test::addLoopbackAddress("198.18.0.2")) << "an address it has counts";
        EXPECT_FALSE(dok::test::addLoopbackAddress("not an address"));
        auto bound = [](const char* text) {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            struct sockaddr_in in = {};
            in.sin_family = AF_INET;
            inet_pton(AF_INET, text, &in.sin_addr);
            EXPECT_EQ(bind(s, reinterpret_cast<struct sockaddr*>(&in), sizeof in), 0) << text;
            return s;
        };
        int a = bound("198.18.0.1");
        int b = bound("198.18.0.2");
        struct sockaddr_in to = {};
        socklen_t len = sizeof to;
        // The sockets were bound to port 0, so the port to send to is known only by asking the
        // kernel for it.
        getsockname(b, reinterpret_cast<struct sockaddr*>(&to), &len);
        ASSERT_EQ(sendto(a, "x", 1, 0, reinterpret_cast<struct sockaddr*>(&to), len), 1);
        struct sockaddr_in from = {};
        // The length is read and written by the call: it has to hold the room available again
        // before recvfrom, whatever getsockname left in it.
        len = sizeof from;
        char c;
        ASSERT_EQ(recvfrom(b, &c, 1, 0, reinterpret_cast<struct sockaddr*>(&from), &len), 1);
        char text[INET_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET, &from.sin_addr, text, sizeof text), "198.18.0.1") << "the sender's own address";
        close(a);
        close(b);
    });
}

}  // namespace

namespace dok_support_extra {

// Sends one request header to a fake daemon on loopback at port.
void sendRequest(int port, int code) {
    NUVHeader hdr;
    initNUVHeader_(&hdr);
    hdr.opCode = (int16_t)code;
    char head[32];
    // Packs the header into its wire form. head must have room for getQalHeaderLen() bytes, the
    // number that is sent below.
    xdr_packNUVHeader(head, &hdr);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(sendto(s, head, (size_t)getQalHeaderLen(), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to),
              (ssize_t)getQalHeaderLen());
    close(s);
}

// A daemon whose handler throws: the failure is reported when it stops.
void daemonWithAThrowingHandler() {
    dok::test::FakeDok d("127.0.0.1", 36192);
    d.handle([](const dok::test::Request&) -> std::vector<dok::test::Answer> { throw std::runtime_error("boom"); });
    sendRequest(36192, DOK_PING);
    // Waits until the request has arrived; a stop before that could end the daemon with the
    // handler never run, and there would be no failure to report.
    d.awaitRequests(1);
    // Called here and not left to the caller because EXPECT_NONFATAL_FAILURE sees only failures
    // raised within its statement and on its own thread; the handler's exception has to surface
    // through this call.
    d.stop();
}

}  // namespace dok_support_extra

TEST(TestSupport, FakeDaemonsAreAwaitedAndOrderedByArrival) {
    dok::test::inFreshProcess([] {
        if (!dok::test::isolateNetwork()) {
            fprintf(stderr, "skipped: %s\n", strerror(errno));
            return;
        }
        dok::test::FakeDok first("127.0.0.1", 36190);
        dok::test::FakeDok second("127.0.0.1", 36191);
        dok_support_extra::sendRequest(36190, DOK_PING);
        dok_support_extra::sendRequest(36191, DOK_GET_CLUSNAME);
        dok_support_extra::sendRequest(36191, DOK_PING);
        EXPECT_TRUE(first.awaitRequests(1));
        // Counts pings only. The ping was sent to this daemon after the other request, so once it
        // is in, both are, and the count of 2 below needs no wait of its own.
        EXPECT_TRUE(second.awaitRequests(1, DOK_PING));
        EXPECT_EQ(second.count(), 2);
        EXPECT_TRUE(dok::test::receivedBefore(first.requests()[0], second.requests()[0]));
        EXPECT_TRUE(dok::test::receivedBefore(second.requests()[0], second.requests()[1]));
        // The statement is a function of its own because this macro's statement cannot use local
        // variables of the code around it.
        EXPECT_NONFATAL_FAILURE(dok_support_extra::daemonWithAThrowingHandler(), "handler threw: boom");
    });
}

// Requests over connections from privileged ports follow one another to one
// daemon however their connections end: each takes a free port as the client
// library does, never the address pair of a connection still open or closing
// (bound again with address reuse, it would not connect).
TEST(TestSupport, EachRequestOverAConnectionFromAPrivilegedPortTakesAFreePort) {
    dok::test::inFreshProcess([] {
        if (!dok::test::isolateNetwork() || geteuid() != 0) {
            fprintf(stderr, "skipped: %s\n", geteuid() != 0 ? "privileged ports need root" : strerror(errno));
            return;
        }
        constexpr int kPort = 36194;
        dok::test::FakeDok daemon("127.0.0.1", kPort);
        daemon.always({dok::test::ok()});
        // A connection of this address on port 1023, with address reuse,
        // still open.
        const int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ASSERT_EQ(setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        const struct sockaddr_storage self = daemontest::ipv4Address("127.0.0.1", 1023);
        const struct sockaddr_storage to = daemontest::ipv4Address("127.0.0.1", kPort);
        ASSERT_EQ(bind(held, reinterpret_cast<const struct sockaddr*>(&self), sizeof(struct sockaddr_in)), 0);
        ASSERT_EQ(connect(held, reinterpret_cast<const struct sockaddr*>(&to), sizeof(struct sockaddr_in)), 0);
        for (int i = 0; i < 3; i++) {
            auto reply = dok::test::requestOverConnection("127.0.0.1", true, "127.0.0.1", kPort,
                                                          daemontest::rawRequest(daemontest::RawHeader()),
                                                          dok::test::kEventDeadline);
            ASSERT_TRUE(reply.has_value()) << "no reply to request " << i;
            EXPECT_EQ(reply->hdr.opCode, DOKE_OK);
        }
        ASSERT_TRUE(daemon.awaitRequests(3));
        // A set drops repeats, so three requests give a size of 3 only when no port was used
        // twice.
        std::set<int> ports;
        for (const dok::test::Request& r : daemon.requests())
            ports.insert(ntohs(reinterpret_cast<const struct sockaddr_in*>(&r.from)->sin_port));
        EXPECT_EQ(ports.size(), 3u) << "a port of its own for each request";
        EXPECT_EQ(ports.count(1023), 0u);
        // The set is sorted, so its last element is the largest port, and this one check covers
        // them all.
        EXPECT_LT(*ports.rbegin(), 1024);
        close(held);
    });
}

TEST(TestSupport, ParamRowsAndLogLevelsArePutBack) {
    dok::test::setParam(GP_QAL_CONFDIR, "/before");
    {
        dok::test::ParamRows rows;
        rows.set(GP_QAL_CONFDIR, "/during");
        // The second set of one row, as with EnvGuard above: the block has to end at "/before",
        // not at "/during".
        rows.set(GP_QAL_CONFDIR, nullptr);
        EXPECT_EQ(genParams_[GP_QAL_CONFDIR].value, nullptr);
    }
    EXPECT_STREQ(genParams_[GP_QAL_CONFDIR].value, "/before");
    // genParams_ is shared by the whole process, so the row is emptied here by hand.
    dok::test::setParam(GP_QAL_CONFDIR, nullptr);

    dok::test::LogCapture log;
    EXPECT_EQ(log.text(), "") << "nothing of the capture's own";
    kx_syslog(LOG_WARNING, "a warning %d", 1);
    EXPECT_EQ(log.levelOf("a warning 1"), LOG_WARNING);
    // -1 cannot be mistaken for a level, as syslog priorities start at 0.
    EXPECT_EQ(log.levelOf("never logged"), -1);
    log.clear();
    EXPECT_EQ(log.text(), "");
}

TEST(TestSupport, DokqTableKeysRowsByTheirFirstWordAndRefusesARaggedRow) {
    auto rows = dok::test::dokqTable("NAME A B\nh1 1 x\nh2 2 y\n");
    // Fatal, because operator[] on the lines below would quietly add an empty row for a missing
    // key.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows["h2"]["A"], "2");
    EXPECT_EQ(rows["h1"]["B"], "x");
    // The row has two words under three headings. The whole table comes back empty, not just
    // without that row, so a caller cannot take a damaged output for a short one.
    EXPECT_TRUE(dok::test::dokqTable("NAME A B\nh1 1\n").empty());
    EXPECT_TRUE(dok::test::dokqTable("").empty());
}
