// Tests of the time-limited resolver child: probes, time-outs, a dead child,
// refused requests, and the look-ups that go through it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "comm/names/name_service.h"
#include "comm/names/resolver_child.h"
#include "ns_test_util.h"
#include "tests/support/log_capture.h"

namespace {

using namespace nstest;

// The limit of a child that must answer: only a bound on failure, long enough
// for a fork on a loaded machine. Only the cut-off case uses a short one.
constexpr int kAnswerMs = 60000;

class ResolverChild : public NsTest {
protected:
    void SetUp() override {
        NsTest::SetUp();
        init({}, LC_TRACE);
    }
};

TEST_F(ResolverChild, WithoutATimeOutNoChildIsStartedAndAnOldOneIsStopped) {
    dns().add("web", {"192.0.2.10"});
    EXPECT_TRUE(lookup("web").ok);
    EXPECT_TRUE(startedChildren().empty());

    ns_setNSLookupTimeout(kAnswerMs);
    EXPECT_TRUE(lookup("other").ok == false);
    std::vector<pid_t> started = startedChildren();
    ASSERT_EQ(started.size(), 1u);

    ns_setNSLookupTimeout(-1);
    EXPECT_FALSE(lookup("third").ok);  // a guarded call stops the child
    EXPECT_TRUE(childEnded(started[0]));
    EXPECT_EQ(startedChildren().size(), 1u);
}

// The link texts of a process's descriptors ("socket:[inode]" for a socket).
std::vector<std::string> descriptorsOf(pid_t pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec)
            out.push_back(target.string());
    }
    return out;
}

TEST_F(ResolverChild, TheChildKeepsNoneOfTheDaemonsSockets) {
    // A connection the daemon closes ends for its peer then, not when the
    // child goes; a listening socket does not outlive the daemon.
    const int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int datagrams = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(listening, 0);
    ASSERT_GE(datagrams, 0);
    ASSERT_EQ(listen(listening, 4), 0);
    std::vector<std::string> daemonSockets;
    for (const std::string& d : descriptorsOf(getpid()))
        if (d.rfind("socket:", 0) == 0)
            daemonSockets.push_back(d);
    ASSERT_GE(daemonSockets.size(), 2u);

    ns_setNSLookupTimeout(kAnswerMs);
    EXPECT_FALSE(lookup("ghost").ok);  // answered by the child
    std::vector<pid_t> started = startedChildren();
    ASSERT_EQ(started.size(), 1u);
    for (const std::string& d : descriptorsOf(started[0]))
        EXPECT_EQ(std::count(daemonSockets.begin(), daemonSockets.end(), d), 0) << d;
    close(listening);
    close(datagrams);
}

TEST_F(ResolverChild, TheChildDecidesAndTheDaemonAsksOnlyAfterSuccess) {
    // The child knows what the resolver knew when it was forked.
    dns().add("web", {"192.0.2.10"});
    dns().reverse["192.0.2.10"] = "web";
    ns_setNSLookupTimeout(kAnswerMs);

    // A name the child cannot resolve is unknown without a resolver call here.
    EXPECT_FALSE(lookup("ghost").ok);
    EXPECT_EQ(ns_getLastEAI_(), EAI_NONAME);
    EXPECT_EQ(dns().forwardCalls["ghost"], 0);
    EXPECT_EQ(countLogged("host <ghost> resolution failed, in time"), 1);

    Lookup a = lookup("web");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.addrs, std::vector<std::string>{"192.0.2.10"});
    EXPECT_EQ(dns().forwardCalls["web"], 1);
    EXPECT_EQ(countLogged("host <web> successfully resolved in time"), 1);
    EXPECT_EQ(countLogged("my_b_write_fix <web> ok"), 1);

    // Reverse probes: "ADDR" and the address without its port.
    EXPECT_EQ(resolveHostByDNS("192.0.2.10", 0, kAnswerMs), NS_PROBE_RESOLVED);
    EXPECT_EQ(resolveHostByDNS("192.0.2.99", 0, kAnswerMs), NS_PROBE_FAILED);
    EXPECT_EQ(resolveHostByDNS(nullptr, 1, kAnswerMs), NS_PROBE_ERROR);
    // One child served every probe.
    EXPECT_EQ(startedChildren().size(), 1u);
}

TEST_F(ResolverChild, ASlowResolverIsCutOffAndTheNextProbeStartsANewChild) {
    dns().add("slow", {"192.0.2.12"});
    // The resolver would answer only after ten minutes: a look-up that
    // returns well before that was cut off, however busy the machine.
    dns().delayMs = 600000;
    ns_setNSLookupTimeout(200);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(lookup("slow").ok);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(300));
    EXPECT_EQ(ns_getLastEAI_(), EAI_NONAME);
    EXPECT_EQ(countLogged("resolveHostByDNS: failed to resolve host <slow>: communication  timeout"), 1);
    EXPECT_EQ(dns().forwardCalls["slow"], 0);
    std::vector<pid_t> first = startedChildren();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(childEnded(first[0]));

    // The failure is cached like any other; a refresh probes again, with a
    // new child, which now answers in time.
    dns().delayMs = 0;
    ns_setNSLookupTimeout(kAnswerMs);
    EXPECT_FALSE(lookup("slow").ok);
    EXPECT_EQ(startedChildren().size(), 1u);
    EXPECT_TRUE(answer(ns_refreshEntryByName_("slow")).ok);
    std::vector<pid_t> now = startedChildren();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_NE(now[1], now[0]);
}

TEST_F(ResolverChild, ADeadChildIsNoticedAndReplaced) {
    dns().add("web", {"192.0.2.10"});
    ns_setNSLookupTimeout(kAnswerMs);
    EXPECT_EQ(resolveHostByDNS("web", 1, kAnswerMs), NS_PROBE_RESOLVED);
    std::vector<pid_t> started = startedChildren();
    ASSERT_EQ(started.size(), 1u);
    kill(started[0], SIGKILL);
    ASSERT_TRUE(childEnded(started[0]));

    EXPECT_EQ(resolveHostByDNS("web", 1, kAnswerMs), NS_PROBE_RESOLVED);
    EXPECT_EQ(countLogged("my_rd_select_: got exception"), 1);
    ASSERT_EQ(startedChildren().size(), 2u);
}

TEST_F(ResolverChild, AnOverlongRequestIsRefusedAndTheChildStaysInStep) {
    dns().add("web", {"192.0.2.10"});
    std::string longName(1500, 'n');
    dns().add(longName, {"192.0.2.13"});
    EXPECT_EQ(resolveHostByDNS(longName.c_str(), 1, kAnswerMs), NS_PROBE_FAILED);
    // The same child goes on answering the next request correctly.
    EXPECT_EQ(resolveHostByDNS("web", 1, kAnswerMs), NS_PROBE_RESOLVED);
    EXPECT_EQ(resolveHostByDNS(std::string(1019, 'x').c_str(), 1, kAnswerMs), NS_PROBE_FAILED);
    EXPECT_EQ(resolveHostByDNS("web", 1, kAnswerMs), NS_PROBE_RESOLVED);
    EXPECT_EQ(startedChildren().size(), 1u);
}

TEST_F(ResolverChild, ReverseLookUpsGoThroughTheChildToo) {
    writeHosts("");
    dns().reverse["192.0.2.10"] = "web";
    dns().add("web", {"192.0.2.10"});
    ns_setNSLookupTimeout(kAnswerMs);
    struct sockaddr_storage known = addrOf("192.0.2.10");
    struct sockaddr_storage unknown = addrOf("192.0.2.77");
    char buf[64];
    ASSERT_NE(ns_getHostNameBySockaddr_(&known, buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "web");
    EXPECT_EQ(ns_getHostNameBySockaddr_(&unknown, buf, sizeof buf), nullptr);
    EXPECT_EQ(dns().reverseCalls["192.0.2.77"], 0);
    EXPECT_EQ(dns().reverseCalls["192.0.2.10"], 1);
    EXPECT_EQ(countLogged("host <192.0.2.77> resolution failed, in time"), 1);
}

// The child's side alone, over pipes: a request too long to look at is
// skipped, and when its answer cannot be written the failure is logged
// without the skipped bytes (they are no request text and end in no zero).
std::vector<std::string> childLines;

TEST(ResolverChildSide, AFailedAnswerAfterASkippedRequestLogsNoSkippedBytes) {
    childLines.clear();
    static const resolverChildOps ops = {
        "my_b_read_fix", "my_b_write_fix", "my_rd_select", "timeout", true,
        [](int, const char* text) { childLines.push_back(text); }, [] { return false; },
        [](const char*) { return false; }, [](const char*) { return false; }};
    resolverChild child = {&ops, -1, false, -1, -1};
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    std::string request(4, '\0');
    uint32_t len = htonl(1024);
    memcpy(&request[0], &len, 4);
    request += std::string(1024, 'A');
    ASSERT_EQ(write(in[1], request.data(), request.size()), (ssize_t)request.size());
    close(in[1]);
    int answers = open("/dev/null", O_RDONLY | O_CLOEXEC);  // every answer fails
    ASSERT_GE(answers, 0);
    dok::answerResolverRequests(&child, in[0], answers);
    close(in[0]);
    close(answers);
    ASSERT_EQ(childLines.size(), 2u);
    EXPECT_NE(childLines[0].find("request of 1024 bytes is longer than 1023, refused"), std::string::npos);
    EXPECT_EQ(childLines[1].find("resolveHostByDNS: my_b_write_fix <> failed"), 0u) << childLines[1];
}

// The child's end, over pipes, as the daemon leaves it. The daemon closes
// its ends when it exits and when it restarts (they are close-on-exec): the
// child then reads the end of its request pipe between two requests, or,
// when the daemon went during a look-up, cannot write its answer. That is
// how the child is meant to end, and no error. A request stream cut inside
// a request, or an answer pipe broken otherwise, is one.
TEST(ResolverChildSide, TheDaemonsGoingEndsTheChildWithoutAnError) {
    static const resolverChildOps ops = {
        "my_b_read_fix", "my_b_write_fix", "my_rd_select", "timeout", true,
        [](int level, const char* text) { kx_syslog(level, "%s", text); }, [] { return false; },
        [](const char*) { return true; }, [](const char*) { return true; }};
    auto request = [](const std::string& text) {
        uint32_t len = htonl((uint32_t)text.size());
        return std::string(reinterpret_cast<const char*>(&len), 4) + text;
    };
    struct Case {
        std::string what;
        std::string sent;     // what the daemon wrote before it closed its request end
        bool answerEndOpen;   // false: the daemon had closed its end of the answer pipe too
        bool answerReadable;  // false: an answer descriptor nobody can write to
        std::string errorLine;  // the LOG_ERR line, or empty for none
    };
    const Case cases[] = {
        {"the daemon went before asking", "", true, true, ""},
        {"the daemon went after an answered request", request("NAMEweb"), true, true, ""},
        {"the daemon went during a look-up", request("NAMEweb"), false, true, ""},
        {"a request length cut", request("NAMEweb").substr(0, 2), true, true,
         "resolveHostByDNS: my_b_read_fix failed, cc=-1: Connection reset by peer"},
        {"a request text cut", request("NAMEweb").substr(0, 7), true, true,
         "resolveHostByDNS: my_b_read_fix failed, cc=-1: Connection reset by peer"},
        {"an answer pipe broken otherwise", request("NAMEweb"), true, false,
         "resolveHostByDNS: my_b_write_fix <NAMEweb> failed, cc=-1: Bad file descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resolverChild child = {&ops, -1, false, -1, -1};
        int in[2], out[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(write(in[1], c.sent.data(), c.sent.size()), (ssize_t)c.sent.size());
        close(in[1]);
        if (!c.answerEndOpen)
            close(out[0]);
        int answers = out[1];
        if (!c.answerReadable) {
            close(out[1]);
            answers = open("/dev/null", O_RDONLY | O_CLOEXEC);  // every write fails
            ASSERT_GE(answers, 0);
        }
        dok::test::LogCapture log;
        dok::answerResolverRequests(&child, in[0], answers);
        close(in[0]);
        close(answers);
        if (c.answerEndOpen)
            close(out[0]);
        std::vector<std::string> errors;
        for (const dok::test::LogCapture::Line& l : log.lines())
            if (l.level <= LOG_ERR)
                errors.push_back(l.text);
        if (c.errorLine.empty()) {
            EXPECT_TRUE(errors.empty()) << log.text();
        } else {
            ASSERT_EQ(errors.size(), 1u) << log.text();
            EXPECT_EQ(errors[0].find(c.errorLine), 0u) << errors[0];
        }
    }
}

}  // namespace
