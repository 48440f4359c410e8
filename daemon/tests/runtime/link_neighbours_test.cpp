// Which destinations the kernel holds datagrams for, in a network namespace
// of the test's own with a link on which nobody answers and one whose far end
// answers: an address sent to on the first waits, under its IPv4-mapped IPv6
// form too, and so does one whose entry failed; loopback and an address never
// sent to do not; an address beyond a router waits as its gateway does; and
// the kernel is asked again only once what it said is 50 ms old; and a next
// hop seen not answering still waits once the kernel cleaned its entry away,
// and is forgotten when the clock is set back.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// Runs ip with the arguments in the test's namespace; false when it failed.
bool ip(const std::vector<std::string>& args) {
    return dok::test::runNetworkProgram("ip", args);
}

TEST(LinkNeighbours, AnAddressWhoseNextHopNobodyAnswersForWaitsAndWhatTheKernelSaidIsKept50Ms) {
    if (!dok::test::isolateNetwork())
        GTEST_SKIP() << "no network namespace for this test: " << strerror(errno);
    const dok::test::LinksDeletedAtEnd links{"silent0", "slow0"};
    ASSERT_TRUE(dok::test::addSilentLink("silent0", "198.18.200.1/24"));
    ASSERT_TRUE(dok::test::addSlowLink("slow0", "198.18.201.1/24", "198.18.201.2"));
    if (!dok::test::kernelHoldsFor("198.18.200.250"))
        GTEST_SKIP() << dok::test::kNeighbourTableFull;
    // 198.19.5.0/24 lies beyond a router on the silent link, 198.19.6.0/24
    // beyond the slow link's far end, which answers; 198.19.7.0/24 goes
    // nowhere.
    ASSERT_TRUE(ip({"route", "add", "198.19.5.0/24", "via", "198.18.200.50"}));
    ASSERT_TRUE(ip({"route", "add", "198.19.6.0/24", "via", "198.18.201.2"}));
    ASSERT_TRUE(ip({"route", "add", "blackhole", "198.19.7.0/24"}));
    // An entry whose resolving failed: the next datagram starts over and
    // waits.
    ASSERT_TRUE(dok::test::setNeighbour("silent0", "198.18.200.11", "failed"));
    dok::test::FakeClock clock(1000000);
    sendTo("198.18.200.9");
    sendTo("198.19.5.5");
    sendTo("198.19.6.6");

    struct Case {
        const char* what;
        struct sockaddr_storage address;
        bool waits;
    } cases[] = {
        {"an address of the link sent to", ipv4Address("198.18.200.9", 0), true},
        {"the same as an IPv4-mapped IPv6 address", mapped("198.18.200.9"), true},
        {"an address whose entry failed", ipv4Address("198.18.200.11", 0), true},
        {"an address of the link never sent to", ipv4Address("198.18.200.10", 0), false},
        {"loopback", ipv4Address("127.0.0.1", 0), false},
        {"an address beyond a gateway nobody answers for", ipv4Address("198.19.5.5", 0), true},
        {"another address beyond it, never sent to itself", ipv4Address("198.19.5.77", 0), true},
        {"an address beyond a gateway that answers", ipv4Address("198.19.6.6", 0), false},
        {"an address without a route", ipv4Address("198.19.7.7", 0), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dok::waitsForNeighbour(&c.address), c.waits) << c.what;

    // Without an entry, .10 is asked about every time: sent to now, it waits
    // at once.
    sendTo("198.18.200.10");
    const struct sockaddr_storage ten = ipv4Address("198.18.200.10", 0);
    EXPECT_TRUE(dok::waitsForNeighbour(&ten)) << "an address without an entry taken as answering for a while";

    // .12 answers, then its entry fails: it waits once what the kernel said
    // of it is older than 50 ms.
    ASSERT_TRUE(ip({"neigh", "replace", "198.18.200.12", "lladdr", "02:00:00:00:00:09", "dev", "silent0", "nud",
                    "permanent"}));
    const struct sockaddr_storage twelve = ipv4Address("198.18.200.12", 0);
    EXPECT_FALSE(dok::waitsForNeighbour(&twelve));
    ASSERT_TRUE(dok::test::setNeighbour("silent0", "198.18.200.12", "failed"));
    clock.advanceMs(50);
    EXPECT_FALSE(dok::waitsForNeighbour(&twelve)) << "the kernel asked again within 50 ms";
    clock.advanceMs(1);
    EXPECT_TRUE(dok::waitsForNeighbour(&twelve));
}

}  // namespace

// The kernel cleans failed entries away every few seconds, and makes a new
// one only with the next datagram, which would leave: a next hop seen not
// answering still waits without an entry (an address beyond it too), until
// it is seen answering (its own question to this host makes a stale entry)
// or, not seen again, for minutes but not an hour; and not once the clock
// has been set back past when it was seen.
TEST(LinkNeighbours, ANextHopSeenNotAnsweringWaitsAfterTheKernelCleansItsEntryAway) {
    if (!dok::test::isolateNetwork())
        GTEST_SKIP() << "no network namespace for this test: " << strerror(errno);
    const dok::test::LinksDeletedAtEnd links{"silent0"};
    ASSERT_TRUE(dok::test::addSilentLink("silent0", "198.18.200.1/24"));
    if (!dok::test::kernelHoldsFor("198.18.200.250"))
        GTEST_SKIP() << dok::test::kNeighbourTableFull;
    ASSERT_TRUE(ip({"route", "add", "198.19.5.0/24", "via", "198.18.200.50"}));
    dok::test::FakeClock clock(1000000);
    auto failed = [](const std::string& address) {
        return dok::test::setNeighbour("silent0", address, "failed");
    };
    auto cleanedAway = [](const std::string& address) {
        return ip({"neigh", "del", address, "dev", "silent0"});
    };
    auto waits = [](const std::string& address) {
        const struct sockaddr_storage a = ipv4Address(address, 0);
        return dok::waitsForNeighbour(&a);
    };
    ASSERT_TRUE(failed("198.18.200.21") && failed("198.18.200.50") && failed("198.18.200.23") &&
                failed("198.18.200.24"));
    for (const char* a : {"198.18.200.21", "198.19.5.5", "198.18.200.23", "198.18.200.24"})
        EXPECT_TRUE(waits(a)) << a << ", its next hop's entry failed";
    ASSERT_TRUE(cleanedAway("198.18.200.21") && cleanedAway("198.18.200.50") && cleanedAway("198.18.200.23") &&
                cleanedAway("198.18.200.24"));
    ASSERT_TRUE(dok::test::setNeighbour("silent0", "198.18.200.23", "stale", "02:00:00:00:00:23"));
    clock.advanceMs(51);
    EXPECT_TRUE(waits("198.18.200.21")) << "an address whose failed entry was cleaned away";
    EXPECT_TRUE(waits("198.19.5.5")) << "an address beyond a gateway whose failed entry was cleaned away";
    EXPECT_TRUE(waits("198.19.5.9")) << "another address beyond that gateway";
    EXPECT_FALSE(waits("198.18.200.23")) << "an address seen answering since";
    ASSERT_TRUE(cleanedAway("198.18.200.23"));
    clock.advanceMs(51);
    EXPECT_FALSE(waits("198.18.200.23")) << "an address seen answering, its entry cleaned away: still taken as "
                                            "not answering";
    clock.advance(60);
    EXPECT_TRUE(waits("198.18.200.24")) << "forgotten within a minute";
    clock.advance(3600);
    EXPECT_FALSE(waits("198.18.200.24")) << "remembered for an hour without being seen again";

    // A clock set back under a remembered next hop: seen not answering
    // "later" than now, it is forgotten rather than kept until the clock
    // has caught up with that sighting.
    ASSERT_TRUE(failed("198.18.200.25"));
    EXPECT_TRUE(waits("198.18.200.25")) << "its entry failed";
    ASSERT_TRUE(cleanedAway("198.18.200.25"));
    clock.advanceMs(51);
    EXPECT_TRUE(waits("198.18.200.25")) << "its failed entry cleaned away";
    clock.set(clock.seconds() - 3600);
    EXPECT_FALSE(waits("198.18.200.25")) << "remembered when the clock was set back an hour";
}

// The tries of next hops remembered not answering (takeProbe): none within 5
// seconds of a next hop's being first seen so or last tried, 2 at most
// within 5 seconds of all of them; a next hop refused for want of room goes
// before those tried since while it asks again within 5 seconds, and one
// tried less recently takes its place; one that asks no more keeps nobody
// waiting after 5 seconds.
TEST(LinkNeighbours, NextHopsRememberedNotAnsweringAreTriedOneAtATimeWithinABoundLeastRecentlyTriedFirst) {
    if (!dok::test::isolateNetwork())
        GTEST_SKIP() << "no network namespace for this test: " << strerror(errno);
    const dok::test::LinksDeletedAtEnd links{"silent0"};
    ASSERT_TRUE(dok::test::addSilentLink("silent0", "198.18.200.1/24"));
    ASSERT_TRUE(ip({"neigh", "replace", "198.18.200.40", "lladdr", "02:00:00:00:00:40", "dev", "silent0", "nud",
                    "permanent"}));
    dok::test::FakeClock clock(1000000);
    auto tried = [](int host) {
        const struct sockaddr_storage a = ipv4Address("198.18.200." + std::to_string(host), 0);
        EXPECT_TRUE(dok::waitsForNeighbour(&a)) << "198.18.200." << host << " does not wait";
        return dok::takeProbe(&a);
    };
    for (int host = 31; host <= 35; host++)
        ASSERT_TRUE(dok::test::setNeighbour("silent0", "198.18.200." + std::to_string(host), "failed"));
    for (int host = 31; host <= 35; host++)
        EXPECT_FALSE(tried(host)) << "198.18.200." << host << " tried as soon as it was seen not answering";
    const struct sockaddr_storage answers = ipv4Address("198.18.200.40", 0);
    EXPECT_FALSE(dok::takeProbe(&answers)) << "an address whose next hop answers";

    clock.advance(5);
    EXPECT_TRUE(tried(31)) << "not tried 5 s after it was seen not answering";
    EXPECT_TRUE(tried(32));
    EXPECT_FALSE(tried(33)) << "a third next hop tried within 5 s";
    clock.advance(4);
    EXPECT_FALSE(tried(31)) << "a next hop tried again within 5 s";
    EXPECT_FALSE(tried(33)) << "a third next hop tried within 5 s";
    EXPECT_FALSE(tried(34)) << "a fourth next hop tried within 5 s";
    clock.advance(1);
    EXPECT_FALSE(tried(34)) << "198.18.200.34 tried before .33, which waited first";
    EXPECT_FALSE(tried(31)) << "198.18.200.31, tried 5 s ago, tried before .33, never tried";
    EXPECT_TRUE(tried(33)) << "the next hop that waited not tried";
    EXPECT_TRUE(tried(34)) << "the second room not given to the first to ask";

    // .31, tried 7 s ago, waits for room; .35, seen not answering 12 s ago
    // and never tried since, takes its place and the room that comes; the
    // next room goes to the first to ask. A next hop that waited and asks
    // no more keeps nobody waiting past 5 s.
    clock.advance(2);
    EXPECT_FALSE(tried(31)) << "a third next hop tried within 5 s";
    EXPECT_FALSE(tried(35)) << "a third next hop tried within 5 s";
    EXPECT_FALSE(tried(31)) << "a third next hop tried within 5 s";
    clock.advance(3);
    EXPECT_FALSE(tried(31)) << "198.18.200.31 tried before .35, tried less recently";
    EXPECT_TRUE(tried(35)) << "the next hop tried least recently not tried";
    EXPECT_TRUE(tried(31));
    EXPECT_FALSE(tried(32)) << "a third next hop tried within 5 s";
    clock.advance(5);
    EXPECT_TRUE(tried(33)) << "kept waiting by .32, which asked no more";
}

// A clock set back an hour under the tries: the times of the tries, "later"
// than now, are spent, so a next hop remembered not answering is tried again
// within 5 s of the set-back rather than once the clock has caught up with
// them; and the bound holds from there as before.
TEST(LinkNeighbours, TriesOfAClockSetBackCountAsSpent) {
    if (!dok::test::isolateNetwork())
        GTEST_SKIP() << "no network namespace for this test: " << strerror(errno);
    const dok::test::LinksDeletedAtEnd links{"silent0"};
    ASSERT_TRUE(dok::test::addSilentLink("silent0", "198.18.200.1/24"));
    dok::test::FakeClock clock(1000000);
    auto tried = [](int host) {
        const struct sockaddr_storage a = ipv4Address("198.18.200." + std::to_string(host), 0);
        EXPECT_TRUE(dok::waitsForNeighbour(&a)) << "198.18.200." << host << " does not wait";
        return dok::takeProbe(&a);
    };
    for (int host : {31, 32, 33})
        ASSERT_TRUE(dok::test::setNeighbour("silent0", "198.18.200." + std::to_string(host), "failed"));
    for (int host : {31, 32, 33})
        EXPECT_FALSE(tried(host)) << "198.18.200." << host << " tried as soon as it was seen not answering";
    clock.advance(5);
    EXPECT_TRUE(tried(31));
    EXPECT_TRUE(tried(32));

    clock.set(clock.seconds() - 3600);
    clock.advance(5);
    EXPECT_TRUE(tried(31)) << "not tried 5 s after the clock was set back an hour";
    EXPECT_TRUE(tried(33)) << "the second room within 5 s not given";
    EXPECT_FALSE(tried(32)) << "a third next hop tried within 5 s of the set-back";
    EXPECT_FALSE(tried(31)) << "a next hop tried twice within 5 s of the set-back";
}
