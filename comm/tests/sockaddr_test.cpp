// Tests of the socket-address helpers over IPv4, IPv6 and IPv4-mapped cases.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>

#include "comm/net/sockaddr.h"

namespace {

// An address record from text (IPv4 or IPv6, whatever the switch says) and a
// port in host order.
sockaddr_storage addr(const char* text, int port = 0) {
    // Zeroing first leaves no stray bytes in the fields that are not set below.
    sockaddr_storage s;
    memset(&s, 0, sizeof s);
    if (inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&s)->sin_addr) == 1) {
        s.ss_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&s)->sin6_addr), 1) << text;
        s.ss_family = AF_INET6;
    }
    // The family is set by now, so the port goes into a record whose layout is known. It is stored
    // in network order, and tests that read it back apply ntohs.
    sockaddr_setport(&s, htons((uint16_t)port));
    return s;
}

// Fixture for helpers that depend on the process-wide IPv6 switch. Tests run with it off unless
// they turn it on themselves.
class SockaddrTest : public ::testing::Test {
protected:
    // Also runs after a failed ASSERT, so a test that left the switch on cannot change the results
    // of the next one.
    void TearDown() override { controlSupport4IPv6(0); }
};

TEST_F(SockaddrTest, SpecialAddresses) {
    struct Case {
        const char* text;
        int kind;
        int is;
    } cases[] = {
        {"127.0.0.1", SOCKADDR_LOOPBACK, 1}, {"127.0.0.2", SOCKADDR_LOOPBACK, 0},
        {"::1", SOCKADDR_LOOPBACK, 1},       {"::ffff:127.0.0.1", SOCKADDR_LOOPBACK, 1},
        {"::ffff:127.0.0.2", SOCKADDR_LOOPBACK, 0}, {"0.0.0.0", SOCKADDR_ANY, 1},
        {"::", SOCKADDR_ANY, 1},             {"::", SOCKADDR_LOOPBACK, 0},
        {"10.0.0.1", SOCKADDR_ANY, 0},       {"127.0.0.1", 3, 0},
    };
    for (const Case& c : cases) {
        sockaddr_storage s = addr(c.text);
        EXPECT_EQ(sockaddr_isaddrspecial(&s, c.kind), c.is) << c.text << " kind " << c.kind;
    }
    EXPECT_EQ(sockaddr_isaddrspecial(nullptr, SOCKADDR_ANY), 0);

    char buf[64];
    for (const char* base : {"10.9.8.7", "fe80::5"}) {
        // Port 80 is there to show that replacing the address leaves the port alone.
        sockaddr_storage s = addr(base, 80);
        ASSERT_EQ(sockaddr_setaddrspecial(&s, SOCKADDR_LOOPBACK), 0);
        EXPECT_EQ(sockaddr_isaddrspecial(&s, SOCKADDR_LOOPBACK), 1) << base;
        EXPECT_EQ(ntohs((uint16_t)sockaddr_getport(&s)), 80);
        ASSERT_EQ(sockaddr_setaddrspecial(&s, SOCKADDR_ANY), 0);
        EXPECT_STREQ(sockaddr_ntop_address(&s, buf, sizeof buf, 0), s.ss_family == AF_INET ? "0.0.0.0" : "::");
        EXPECT_EQ(sockaddr_setaddrspecial(&s, 7), -1);
    }
    // A family that is neither IPv4 nor IPv6 is refused with -1.
    sockaddr_storage unix_{};
    unix_.ss_family = AF_UNIX;
    EXPECT_EQ(sockaddr_setaddrspecial(&unix_, SOCKADDR_ANY), -1);
    EXPECT_EQ(sockaddr_size(&unix_), -1);
}

TEST_F(SockaddrTest, ComparingAddressesAndPorts) {
    struct Case {
        const char* a;
        const char* b;
        // Strict comparison: an IPv4 address and its mapped form differ in family and give -1.
        int cmp;
        // Looser comparison: a mapped address equals the IPv4 address it carries, whichever side
        // it is on.
        int cmp2;
    } cases[] = {
        {"10.1.2.3", "10.1.2.3", 0, 0},
        {"10.1.2.3", "::ffff:10.1.2.3", -1, 0},
        {"::ffff:10.1.2.3", "10.1.2.3", -1, 0},
        {"10.1.2.3", "::ffff:10.1.2.4", -1, -1},
        {"2001:db8::1", "2001:db8::1", 0, 0},
        {"::ffff:10.1.2.3", "::ffff:10.1.2.3", 0, 0},
    };
    for (const Case& c : cases) {
        // The ports differ on purpose, so a result of 0 proves that they are not compared.
        sockaddr_storage a = addr(c.a, 1), b = addr(c.b, 2);
        EXPECT_EQ(sockaddr_cmpaddr(&a, &b), c.cmp) << c.a << " " << c.b;
        EXPECT_EQ(sockaddr_cmpaddr2(&a, &b), c.cmp2) << c.a << " " << c.b;
    }
    sockaddr_storage a = addr("10.0.0.1", 5), b = addr("10.0.0.2", 5), c = addr("10.0.0.1", 6);
    EXPECT_NE(sockaddr_cmpaddr(&a, &b), 0);
    EXPECT_EQ(sockaddr_cmpport(&a, &b), 0);
    EXPECT_EQ(sockaddr_cmpport(&a, &c), 1);
    sockaddr_storage six = addr("::1", 5);
    // Both ports are 5, yet different families give -1, distinct from the 1 for unequal ports
    // within one family.
    EXPECT_EQ(sockaddr_cmpport(&a, &six), -1);
    EXPECT_EQ(sockaddr_cmpaddr(nullptr, &a), -1);
    EXPECT_EQ(sockaddr_cmpaddr2(&a, nullptr), -1);
}

TEST_F(SockaddrTest, PortsAndSizes) {
    sockaddr_storage s = addr("10.0.0.1");
    EXPECT_EQ(sockaddr_setport(&s, -1), -1);
    // Only the low 16 bits are kept: 65616 - 65536 = 80. Just negative values are refused.
    EXPECT_EQ(sockaddr_setport(&s, 65536 + 80), 0);
    // No ntohs here, because 80 was stored without htons; the getter returns the stored value
    // unchanged.
    EXPECT_EQ(sockaddr_getport(&s), 80);
    EXPECT_EQ(sockaddr_getport(nullptr), -1);
    // The size is that of the family's own structure, 16 or 28 bytes, not of the whole
    // sockaddr_storage.
    EXPECT_EQ(sockaddr_size(&s), 16);
    sockaddr_storage v6 = addr("::1");
    EXPECT_EQ(sockaddr_size(&v6), 28);
    EXPECT_EQ(sockaddr_size(nullptr), -1);
}

TEST_F(SockaddrTest, PrintingAddresses) {
    struct Case {
        const char* text;
        int port;
        // Only the value 1 asks for the port, as 2 prints none; port 0 is left out even then.
        int withPort;
        int size;
        const char* out;
    } cases[] = {
        {"10.1.2.3", 0, 1, 46, "10.1.2.3"},
        {"10.1.2.3", 6881, 1, 46, "10.1.2.3:6881"},
        {"10.1.2.3", 6881, 0, 46, "10.1.2.3"},
        {"10.1.2.3", 6881, 2, 46, "10.1.2.3"},
        {"10.1.2.3", 6881, 1, 12, "10.1.2.3"},   // the suffix does not fit
        {"10.1.2.3", 6881, 1, 14, "10.1.2.3:6881"},
        {"2001:db8::7", 22, 1, 46, "2001:db8::7:22"},
        {"10.1.2.3", 0, 0, 8, nullptr},          // the address itself does not fit
        {"0.0.0.0", 0, 0, 46, "0.0.0.0"},
        {"1.20.100.9", 0, 0, 46, "1.20.100.9"},
        {"255.255.255.255", 0, 0, 16, "255.255.255.255"},
        {"255.255.255.255", 0, 0, 15, nullptr},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 9, 1, 41, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 9, 1, 42, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:9"},
    };
    for (const Case& c : cases) {
        sockaddr_storage s = addr(c.text, c.port);
        // Larger than every size in the table, so the size passed is the limit under test.
        char buf[64];
        char* r = sockaddr_ntop_address(&s, buf, c.size, c.withPort);
        if (c.out == nullptr) {
            EXPECT_EQ(r, nullptr) << c.text;
        } else {
            ASSERT_NE(r, nullptr) << c.text;
            EXPECT_STREQ(r, c.out);
        }
    }
    char buf[8];
    sockaddr_storage s = addr("10.1.2.3");
    EXPECT_EQ(sockaddr_ntop_address(&s, nullptr, 46, 0), nullptr);
    EXPECT_EQ(sockaddr_ntop_address(&s, buf, 0, 0), nullptr);
}

TEST_F(SockaddrTest, ParsingFollowsTheIPv6Switch) {
    sockaddr_storage s = addr("10.0.0.9", 7);
    // With the switch off IPv6 text is refused, and the checks below show that family, address and
    // port stay as they were.
    EXPECT_EQ(sockaddr_pton(&s, "::1"), -1);
    EXPECT_EQ(s.ss_family, AF_INET);
    char buf[64];
    EXPECT_STREQ(sockaddr_ntop_address(&s, buf, sizeof buf, 1), "10.0.0.9:7");
    EXPECT_EQ(sockaddr_pton(&s, "127.0.0.1"), 0);
    EXPECT_EQ(sockaddr_isaddrspecial(&s, SOCKADDR_LOOPBACK), 1);
    EXPECT_EQ(sockaddr_pton(&s, "not-an-address"), -1);

    controlSupport4IPv6(1);
    EXPECT_EQ(sockaddr_pton(&s, "::1"), 0);
    EXPECT_EQ(s.ss_family, AF_INET6);
    // Parsing replaced the address and the family, but port 7 from the start of the test is still
    // there.
    EXPECT_EQ(ntohs((uint16_t)sockaddr_getport(&s)), 7);

    struct Case {
        const char* text;
        int v4, v6;
    } texts[] = {{"10.0.0.1", 1, 0}, {"::1", 0, 1}, {"::ffff:1.2.3.4", 0, 1}, {"host", 0, 0}, {"1.2.3", 0, 0}};
    // A mapped address counts as IPv6 text only, and "1.2.3" is not accepted as a shortened IPv4
    // address.
    for (const Case& c : texts) {
        EXPECT_EQ(straddr_isIPv4(c.text), c.v4) << c.text;
        EXPECT_EQ(straddr_isIPv6(c.text), c.v6) << c.text;
    }
    EXPECT_EQ(straddr_isIPv4(nullptr), 0);
    EXPECT_EQ(straddr_isIPv6(nullptr), 0);
}

TEST_F(SockaddrTest, MappedConversions) {
    sockaddr_storage v4 = addr("192.0.2.33", 4000);
    sockaddr_in6* m = convertToIPv4MappedIPv6(&v4);
    ASSERT_NE(m, nullptr);
    char buf[64];
    EXPECT_STREQ(inet_ntop(AF_INET6, &m->sin6_addr, buf, sizeof buf), "::ffff:192.0.2.33");
    EXPECT_EQ(ntohs(m->sin6_port), 4000);
    sockaddr_storage mapped{};
    // Copied into a full sockaddr_storage, the type the reverse conversion takes; sockaddr_in6 is
    // the smaller of the two.
    memcpy(&mapped, m, sizeof *m);
    sockaddr_storage* back = convertFromIPv4MappedIPv6(&mapped);
    ASSERT_NE(back, nullptr);
    // The strict comparison gives 0 only within one family, so this also proves that the result is
    // IPv4 again.
    EXPECT_EQ(sockaddr_cmpaddr(back, &v4), 0);
    EXPECT_EQ(sockaddr_cmpport(back, &v4), 0);
    // Each conversion returns null for a record that is not in its source form.
    EXPECT_EQ(convertToIPv4MappedIPv6(&mapped), nullptr);
    EXPECT_EQ(convertFromIPv4MappedIPv6(&v4), nullptr);
    EXPECT_EQ(convertToIPv4MappedIPv6(nullptr), nullptr);
}

TEST_F(SockaddrTest, ResolverCallAndFamilies) {
    // With port -1 no service is passed: a null host then cannot resolve.
    addrinfo* list = nullptr;
    EXPECT_NE(my_getaddrinfo_(nullptr, -1, AI_PASSIVE, AF_INET, SOCK_STREAM, &list), 0);
    // Port 0, unlike -1, is passed on as a service, so the passive call succeeds without a host.
    ASSERT_EQ(my_getaddrinfo_(nullptr, 0, AI_PASSIVE, AF_INET, SOCK_STREAM, &list), 0);
    freeaddrinfo(list);

    // While the switch is off, an IPv6 request asks for IPv4.
    list = nullptr;
    ASSERT_EQ(my_getaddrinfo_("127.0.0.1", 80, AI_NUMERICHOST, AF_INET6, SOCK_STREAM, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->ai_family, AF_INET);
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_port), 80);
    freeaddrinfo(list);
    controlSupport4IPv6(1);
    list = nullptr;
    // With the switch on the IPv6 request stands, and the numeric IPv4 text that resolved above
    // now fails.
    EXPECT_NE(my_getaddrinfo_("127.0.0.1", 80, AI_NUMERICHOST, AF_INET6, SOCK_STREAM, &list), 0);

    EXPECT_EQ(ipv4enabled(), 1);
    controlSupport4IPv6(0);
    EXPECT_EQ(ipv6enabled(), 0);
    controlSupport4IPv6(1);
    int v6 = ipv6enabled();
    // With the switch on the answer depends on the machine, so each possible value is accepted.
    EXPECT_TRUE(v6 == -1 || v6 == 0 || v6 == 1);
    controlSupport4IPv6(0);
    EXPECT_EQ(ipv6enabled(), 0);  // the switch wins over any cached answer
}

}  // namespace
