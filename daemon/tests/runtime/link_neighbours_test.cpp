// Which destinations the kernel holds datagrams for, in a network namespace
// of the test's own with a link on which nobody answers: an address sent to
// there waits, under its IPv4-mapped IPv6 form too; loopback and an address
// never sent to do not; and the kernel's tables are read again only once the
// view is 50 ms old.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "daemon/runtime/link_neighbours.h"
#include "daemon/tests/raw_request.h"
#include "tests/support/fake_clock.h"
#include "tests/support/netns.h"

namespace {

using daemontest::ipv4Address;

// A datagram from a socket of the test's to the address.
void sendTo(const std::string& address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_storage to = ipv4Address(address, 9);
    EXPECT_EQ(sendto(fd, "x", 1, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(struct sockaddr_in)), 1);
    close(fd);
}

struct sockaddr_storage mapped(const std::string& address) {
    struct sockaddr_storage a = {};
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&a);
    in6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, ("::ffff:" + address).c_str(), &in6->sin6_addr), 1);
    return a;
}

TEST(LinkNeighbours, AnAddressNobodyAnswersForWaitsOnceSentToAndTheViewIsReadAgainAfter50Ms) {
    if (!dok::test::isolateNetwork())
        GTEST_SKIP() << "no network namespace for this test: " << strerror(errno);
    ASSERT_TRUE(dok::test::addSilentLink("silent0", "198.18.200.1/24"));
    dok::test::FakeClock clock(1000000);
    sendTo("198.18.200.9");

    struct Case {
        const char* what;
        struct sockaddr_storage address;
        bool waits;
    } cases[] = {
        {"an address of the link sent to", ipv4Address("198.18.200.9", 0), true},
        {"the same as an IPv4-mapped IPv6 address", mapped("198.18.200.9"), true},
        {"an address of the link never sent to", ipv4Address("198.18.200.10", 0), false},
        {"loopback", ipv4Address("127.0.0.1", 0), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dok::waitsForNeighbour(&c.address), c.waits) << c.what;

    // Sent to now, .10 waits too, once the view has aged.
    sendTo("198.18.200.10");
    const struct sockaddr_storage ten = ipv4Address("198.18.200.10", 0);
    clock.advanceMs(dok::kNeighbourViewMs);
    EXPECT_FALSE(dok::waitsForNeighbour(&ten)) << "the tables read again within 50 ms";
    clock.advanceMs(1);
    EXPECT_TRUE(dok::waitsForNeighbour(&ten));
}

}  // namespace
