// Clients and shared resources on a cluster of real daemons: "dokq resources"
// lists the shared resources the master holds with their hosts, and a
// datagram query from an address outside the host table reaches a candidate
// that is not the master, which asks the master whether the sender may be
// served: inside the configured floating-client range the master admits it
// (and lists it among its hosts from then on) and the candidate answers;
// outside the range the master refuses it and so does the candidate.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/errors.h"
#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "comm/wire/query_msg.h"
#include "tests/cluster/candidate_cluster.h"

namespace {

using dok::test::CandidateCluster;
using dok::test::CandidateLayout;

constexpr int kPort = 36480;
const char kRoamerAddr[] = "198.18.11.5";    // in the floating-client range
const char kStrangerAddr[] = "198.18.12.5";  // outside it

// A reply: its code and body.
struct Reply {
    int code;
    std::string body;
};

class ClientsCluster : public CandidateCluster {
protected:
    CandidateLayout layout() const override {
        CandidateLayout l = dok::test::candidateLayout(
            "198.18.10.", kPort, "FLOAT_CLIENTS = 5\nFLOAT_CLIENTS_ADDR_RANGE = 198.18.11.*\n",
            "\nBegin ResourceMap\nRESOURCENAME  LOCATION\nlicenses      (4@[hosta hostb] 2@[hostc])\nEnd ResourceMap\n");
        // Named in the hosts file, absent from the cluster file.
        l.others = {{"roamer", kRoamerAddr}, {"stranger", kStrangerAddr}};
        return l;
    }

    // One request with an empty body from the host's namespace (an ordinary
    // port) to the daemon of target; the reply, waited for within the event
    // deadline, or none.
    std::optional<Reply> askFrom(const std::string& host, const std::string& target, int code) {
        int fd = -1;
        EXPECT_TRUE(cluster_->inHost(host, [&] { fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }));
        if (fd < 0)
            return std::nullopt;
        NUVHeader hdr;
        initNUVHeader_(&hdr);
        hdr.opCode = (int16_t)code;
        hdr.refCode = 654;
        char buf[8192];
        XDR xdrs;
        xdrmem_create(&xdrs, buf, sizeof buf, XDR_ENCODE);
        bool encoded = xdr_encodeMsg_NUV(&xdrs, nullptr, &hdr, (xdrproc_t)xdr_stringLen, 0, nullptr);
        int len = (int)xdr_getpos(&xdrs);
        xdr_destroy(&xdrs);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        inet_pton(AF_INET, addressOf(target).c_str(), &to.sin_addr);
        std::optional<Reply> reply;
        struct pollfd p = {fd, POLLIN, 0};
        const int waitMs = (int)dok::test::kEventDeadline.count() * 1000;
        if (encoded && sendto(fd, buf, (size_t)len, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) == len &&
            poll(&p, 1, waitMs) == 1) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                xdrmem_create(&xdrs, buf, (u_int)n, XDR_DECODE);
                NUVHeader back;
                initNUVHeader_(&back);
                if (xdr_NUVHeader(&xdrs, &back) && back.refCode == 654) {
                    size_t at = xdr_getpos(&xdrs);
                    reply = Reply{back.opCode, std::string(buf + at, (size_t)n - at)};
                }
                xdr_destroy(&xdrs);
            }
        }
        close(fd);
        return reply;
    }

    static std::string clusterNamed(const Reply& r) {
        std::string copy = r.body;
        char name[KX_NAMELEN + 1] = "";
        char* p = name;
        XDR xdrs;
        xdrmem_create(&xdrs, copy.data(), (u_int)copy.size(), XDR_DECODE);
        bool ok = xdr_string(&xdrs, &p, KX_NAMELEN);
        xdr_destroy(&xdrs);
        return ok ? name : "";
    }
};

TEST_F(ClientsCluster, TheSharedResourcesAreListedWithTheirHosts) {
    ASSERT_NO_FATAL_FAILURE(startCandidates());
    std::string out;
    ASSERT_EQ(dokq("hostb", {"resources"}, &out), 0) << out << "\n" << logOf("hosta");
    EXPECT_EQ(out, "RESOURCE VALUE HOSTS\nlicenses 4 hosta,hostb\nlicenses 2 hostc\n");
    EXPECT_EQ(dokq("hostc", {"resources", "licenses"}, &out), 0) << out;
    EXPECT_EQ(out, "RESOURCE VALUE HOSTS\nlicenses 4 hosta,hostb\nlicenses 2 hostc\n");
    // An unknown name: the library's error.
    EXPECT_EQ(dokq("hostb", {"resources", "licenses", "nosuch"}, &out), 1) << out;
    kxerrno = KXE_UNKNOWN_RESOURCE;
    EXPECT_EQ(out, "dokq: " + std::to_string(KXE_UNKNOWN_RESOURCE) + " " + kx_sysmsg() + "\n");
}

TEST_F(ClientsCluster, ACandidateServesAFloatingClientOnlyWhenTheMasterAdmitsIt) {
    ASSERT_NO_FATAL_FAILURE(startCandidates());
    std::string out;
    ASSERT_EQ(dokq("hosta", {"hosts"}, &out), 0) << out;
    EXPECT_EQ(dok::test::dokqTable(out).count("roamer"), 0u) << out;

    // Outside the range: the master refuses the name, and the candidate the
    // request with the master's answer.
    auto refused = askFrom("stranger", "hostb", DOK_GET_CLUSNAME);
    ASSERT_TRUE(refused.has_value()) << logOf("hostb");
    EXPECT_EQ(refused->code, DOKE_UNKNOWN_HOST);
    EXPECT_EQ(refused->body, "");
    EXPECT_NE(logOf("hosta").find("validateHostReq: <stranger> is non-QAL host"), std::string::npos)
        << logOf("hosta");

    // Inside it: admitted by the master, served by the candidate.
    auto served = askFrom("roamer", "hostb", DOK_GET_CLUSNAME);
    ASSERT_TRUE(served.has_value()) << logOf("hostb");
    EXPECT_EQ(served->code, DOKE_OK) << logOf("hostb") << "\n" << logOf("hosta");
    EXPECT_EQ(clusterNamed(*served), "c1");
    EXPECT_EQ(logOf("hosta").find("<roamer> is non-QAL host"), std::string::npos) << logOf("hosta");
    // The master holds the client from then on.
    ASSERT_EQ(dokq("hosta", {"hosts"}, &out), 0) << out;
    auto hosts = dok::test::dokqTable(out);
    ASSERT_EQ(hosts.count("roamer"), 1u) << out;
    EXPECT_EQ(hosts["roamer"]["SERVER"], "0") << out;
    EXPECT_EQ(hosts["roamer"]["ADDRESS"], kRoamerAddr) << out;
}

}  // namespace
