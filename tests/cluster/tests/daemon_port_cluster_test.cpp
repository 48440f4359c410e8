// Root on a machine outside the cluster forges datagrams from the daemon
// port of one cluster host to the daemon of another: every code, the reply
// codes among them (a reply's code is read as a request's). A daemon takes
// whatever reaches its port for a request, so an answer to such a datagram
// would be answered in turn, and the two daemons would go on answering each
// other. Each forged datagram draws at most one datagram back, and nothing
// that comes back is answered: what each host sends is captured on its link
// over a window of 10 s once its daemon has served the forged datagrams.
// hosta is the master, hostb the other candidate, hostx the forger.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/dok_cluster.h"
#include "tests/support/link_capture.h"

namespace {

using dok::test::DokCluster;
using dok::test::DokStart;
using dok::test::LinkCapture;

const std::string kNet = "198.18.123.";
constexpr int kPort = 37123;
// How long each host's datagrams are counted once its daemon served the
// forged ones: an exchange that feeds itself sends dozens a second.
constexpr auto kWindow = std::chrono::seconds(10);

// The daemons' periodic messages to each other (load, announcements, static
// information), which carry reference numbers of their own.
bool periodic(int code) {
    return code == DOK_LOAD_UPD || code == DOK_MASTER_ANN || code == DOK_CONF_INFO;
}

class DaemonPortCluster : public DokCluster {
protected:
    dok::test::DokLayout layout() const override {
        dok::test::DokLayout l;
        l.hosts = {{"hosta", kNet + "1"}, {"hostb", kNet + "2"}};
        l.others = {{"hostx", kNet + "9"}};
        l.port = kPort;
        l.masterList = "hosta hostb";
        l.conf = {"QAL_LOG_MASK=LOG_INFO"};
        return l;
    }
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DokCluster::SetUp());
        if (IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(startAll({"hosta", "hostb"}, DokStart::production()));
    }
    std::unique_ptr<LinkCapture> captureIn(const std::string& host) const {
        std::unique_ptr<LinkCapture> c;
        EXPECT_TRUE(cluster_->inHost(host, [&] { c = std::make_unique<LinkCapture>(); }));
        EXPECT_TRUE(c != nullptr && c->ok()) << "no capture on " << host << ": " << strerror(errno);
        return c;
    }
};

TEST_F(DaemonPortCluster, NoAnswerToAForgedDaemonPortIsAnsweredBack) {
    std::vector<int> codes;
    for (int code = 1; code <= DOK_MAX_REQ_CODE; code++)
        codes.push_back(code);
    // Last, a code no table holds: its line in the log says the daemon has
    // come to the end of the forged datagrams.
    codes.push_back(65535);
    struct Direction {
        std::string source;  // the host whose daemon port is forged
        std::string target;  // the daemon the forged datagrams go to
        int firstRef;
    } directions[] = {{"hostb", "hosta", 1000}, {"hosta", "hostb", 2000}};
    std::map<std::string, std::unique_ptr<LinkCapture>> captures;
    for (const char* host : {"hosta", "hostb"}) {
        captures[host] = captureIn(host);
        ASSERT_TRUE(captures[host] != nullptr && captures[host]->ok());
    }
    for (const Direction& d : directions) {
        for (size_t i = 0; i < codes.size(); i++) {
            daemontest::RawHeader h;
            h.opCode = codes[i];
            h.refCode = d.firstRef + (int)i;
            forgeMessage("hostx", addressOf(d.source), kPort, d.target, daemontest::rawRequest(h));
        }
    }
    for (const Direction& d : directions)
        ASSERT_TRUE(waitForLog(d.target, "Request <65535> received from host<" + d.source + ">"))
            << logTail(d.target);
    const auto end = std::chrono::steady_clock::now() + kWindow;
    while (std::chrono::steady_clock::now() < end) {
        captures["hosta"]->readUntil(std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
        captures["hostb"]->readUntil(std::chrono::steady_clock::now());
    }

    // The datagrams host sent from its daemon port to other's for the
    // forged datagram of the reference number.
    auto sentFor = [&](const std::string& host, const std::string& other, int ref) {
        int n = 0;
        for (const dok::test::LinkDatagram& s : captures[host]->sent())
            n += s.from == addressOf(host) && s.fromPort == kPort && s.to == addressOf(other) && s.toPort == kPort &&
                 s.refCode == ref && !periodic(s.code);
        return n;
    };
    // The capture sees what the daemons send: hostb's load, every exchange
    // interval of the window.
    int loads = 0;
    for (const dok::test::LinkDatagram& s : captures["hostb"]->sent())
        loads += s.to == addressOf("hosta") && s.toPort == kPort && s.code == DOK_LOAD_UPD;
    EXPECT_GE(loads, 1) << "the capture saw none of hostb's load updates";

    std::string faults;
    for (const Direction& d : directions) {
        for (size_t i = 0; i < codes.size(); i++) {
            const int ref = d.firstRef + (int)i;
            const int back = sentFor(d.target, d.source, ref);
            const int bounced = sentFor(d.source, d.target, ref);
            if (back > 1 || bounced > 0)
                faults += "code " + std::to_string(codes[i]) + " as " + d.source + " to " + d.target + ": " +
                          std::to_string(back) + " back, " + std::to_string(bounced) + " answered back\n";
        }
    }
    EXPECT_TRUE(faults.empty()) << faults;
    // The daemons' own exchanges go on: both still know their master.
    EXPECT_TRUE(waitForMaster({"hosta", "hostb"}, "hosta")) << logTail("hostb");
}

}  // namespace
