// Tests of preferred address masks and the address order they give.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "comm/net/ip_mask.h"
#include "comm/net/sockaddr.h"

namespace {

// An address list built by hand; canonical names are heap texts as the
// resolver's are.
struct AddrList {
    // head follows the links, which the functions under test rearrange. all keeps the nodes in
    // creation order, so the destructor can release them however they are linked.
    addrinfo* head = nullptr;
    std::vector<addrinfo*> all;

    AddrList(std::initializer_list<const char*> texts) : AddrList(std::vector<std::string>(texts.begin(), texts.end())) {}
    explicit AddrList(const std::vector<std::string>& texts) {
        // tail points at the link to be filled next, first head and then each node's ai_next, so
        // the first node needs no special case.
        addrinfo** tail = &head;
        for (const std::string& t : texts) {
            // calloc leaves ai_next and ai_canonname null, which ends the list properly and lets
            // the destructor free an absent name.
            auto* ai = static_cast<addrinfo*>(calloc(1, sizeof(addrinfo)));
            auto* ss = static_cast<sockaddr_storage*>(calloc(1, sizeof(sockaddr_storage)));
            std::string text = t;
            size_t at = text.find('@');  // "address@canonical"
            if (at != std::string::npos) {
                ai->ai_canonname = strdup(text.substr(at + 1).c_str());
                text = text.substr(0, at);
            }
            if (text == "unix") {
                ss->ss_family = AF_UNIX;
            } else if (inet_pton(AF_INET, text.c_str(), &reinterpret_cast<sockaddr_in*>(ss)->sin_addr) == 1) {
                ss->ss_family = AF_INET;
            } else {
                // Whatever is neither "unix" nor an IPv4 address is taken as IPv6, so the texts in
                // the tests have to be well formed.
                inet_pton(AF_INET6, text.c_str(), &reinterpret_cast<sockaddr_in6*>(ss)->sin6_addr);
                ss->ss_family = AF_INET6;
            }
            ai->ai_family = ss->ss_family;
            ai->ai_addr = reinterpret_cast<sockaddr*>(ss);
            ai->ai_addrlen = sizeof *ss;
            *tail = ai;
            tail = &ai->ai_next;
            all.push_back(ai);
        }
    }
    ~AddrList() {
        for (addrinfo* ai : all) {
            free(ai->ai_canonname);
            free(ai->ai_addr);
            free(ai);
        }
    }
    std::vector<std::string> order() const {
        std::vector<std::string> out;
        for (addrinfo* ai = head; ai != nullptr; ai = ai->ai_next) {
            // The preset text stays for a node of any other family, which is how an AF_UNIX entry
            // shows up in the expected orders.
            char buf[64] = "unix";
            if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6)
                sockaddr_ntop_address(reinterpret_cast<sockaddr_storage*>(ai->ai_addr), buf, sizeof buf, 0);
            out.push_back(buf);
        }
        return out;
    }
};

using V = std::vector<std::string>;

TEST(IpMask, OrderingByMaskText) {
    struct Case {
        const char* mask;
        V list;
        int result;
        V expect;
    } cases[] = {
        {"192.168.0.0/16", {"10.0.0.5", "192.168.1.7", "172.16.0.1"}, 1,
         {"192.168.1.7", "10.0.0.5", "172.16.0.1"}},
        {"172.16.0.0/12 192.168.0.0/16", {"10.0.0.5", "192.168.1.7", "172.16.0.1"}, 1,
         {"192.168.1.7", "10.0.0.5", "172.16.0.1"}},
        {"172.16.0.1/32", {"172.16.0.2", "172.16.0.1"}, 1, {"172.16.0.1", "172.16.0.2"}},
        {"172.16.0.3/32", {"172.16.0.2", "172.16.0.1"}, 0, {"172.16.0.2", "172.16.0.1"}},
        {"0.0.0.0/0", {"10.0.0.5", "192.168.1.7"}, 1, {"10.0.0.5", "192.168.1.7"}},
        {"10.1/16", {"172.16.0.1", "10.0.5.5"}, 1, {"10.0.5.5", "172.16.0.1"}},
        {"10.0.0.0/8", {"2001:db8::1", "10.2.3.4"}, 1, {"10.2.3.4", "2001:db8::1"}},
        {"2001:db8::/32", {"10.2.3.4", "2001:db8::1"}, 1, {"2001:db8::1", "10.2.3.4"}},
        {"10.0.0.0/33 192.168.0.0", {"10.0.0.5", "192.168.1.7"}, 0, {"10.0.0.5", "192.168.1.7"}},
        {"10.9.0.0/16  192.168.0.0/16", {"10.0.0.5", "192.168.1.7"}, 0, {"10.0.0.5", "192.168.1.7"}},
        {"bogus/8 192.168.0.0/16", {"10.0.0.5", "192.168.1.7"}, 1, {"192.168.1.7", "10.0.0.5"}},
    };
    for (const Case& c : cases) {
        AddrList l(c.list);
        // The address of head is passed because the node that comes first may change.
        EXPECT_EQ(jop_reorderaddrinfobymask(&l.head, c.mask), c.result) << c.mask;
        EXPECT_EQ(l.order(), c.expect) << c.mask;
    }
}

TEST(IpMask, ValidatingMaskText) {
    struct Case {
        const char* text;
        int result;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"10.0.0.0/8", 0},
        {"10.0.0.0/8 192.168.0.0/16", 0},
        {"10.0.0.0/", 0},
        {"10.1/16", -1},
        {"10.0.0.0/33", -1},
        {"10.0.0.0", -1},
        {"10.0.0.0/8 ", -1},
        {"10.0.0.0/8  192.168.0.0/16", -1},
        {"10.0.0.x/8", -1},
        {"10.0.0.0/1a", -1},
        {"10..0.0/8", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(jop_validatemask(c.text), c.result) << (c.text ? c.text : "null");
}

TEST(IpMask, ParsedListsAndTheirOrdering) {
    // A marker that is never followed. It shows that a null text succeeds without touching the
    // caller's pointer.
    jop_ip_mask_list* list = reinterpret_cast<jop_ip_mask_list*>(0x1);
    EXPECT_EQ(jop_init_ip_mask_list(nullptr, &list), 0);
    EXPECT_EQ(list, reinterpret_cast<jop_ip_mask_list*>(0x1));
    EXPECT_EQ(jop_init_ip_mask_list("10.0.0.0/8", nullptr), -1);

    ASSERT_EQ(jop_init_ip_mask_list("10.0.0.0/8 bad 192.168.0.0/33 172.16.0.0/12", &list), 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2);
    EXPECT_EQ(list->masks[1].prefixLen, 12);
    EXPECT_EQ(list->masks[1].addr.sin_family, AF_INET);
    EXPECT_EQ(list->masks[1].addr.sin_port, 0);

    {
        AddrList l{"192.168.1.1", "172.20.0.1", "10.1.1.1"};
        EXPECT_EQ(jop_reorderaddrinfobymask2(&l.head, list), 1);
        EXPECT_EQ(l.order(), (V{"172.20.0.1", "192.168.1.1", "10.1.1.1"}));
    }
    {
        AddrList one{"192.168.1.1"};
        // With a single address there is nothing to reorder, reported as 2. That differs from 0,
        // several addresses without a match, and from 3, no mask list.
        EXPECT_EQ(jop_reorderaddrinfobymask2(&one.head, list), 2);
        AddrList two{"192.168.1.1", "192.168.1.2"};
        EXPECT_EQ(jop_reorderaddrinfobymask2(&two.head, list), 0);
        EXPECT_EQ(jop_reorderaddrinfobymask2(&two.head, nullptr), 3);
    }
    EXPECT_EQ(jop_free_ip_mask_list(list), 0);
    EXPECT_EQ(jop_free_ip_mask_list(nullptr), -1);

    // An empty entry ends the list; so does an over-long entry in the middle,
    // while an over-long last entry is cut to 46 characters.
    std::string longEntry = "10.0.0.0/8" + std::string(40, '0');
    struct Case {
        std::string text;
        int count;
    } cases[] = {
        {"10.0.0.0/8  172.16.0.0/12", 1},
        {"10.0.0.0/8 " + longEntry + " 172.16.0.0/12", 1},
        {"172.16.0.0/12 10.0.0.0/" + std::string(50, '1'), 1},
        {"172.16.0.0/12 10.0.0.0/" + std::string(35, '0') + "16" + "999", 2},
    };
    for (const Case& c : cases) {
        // A null or failed list would be dereferenced on the next line, so this stops the test at
        // once.
        ASSERT_EQ(jop_init_ip_mask_list(c.text.c_str(), &list), 0);
        EXPECT_EQ(list->count, c.count) << c.text;
        jop_free_ip_mask_list(list);
    }
}

// A host record over a caller's array of IPv4 addresses.
struct HostRecord {
    std::vector<in_addr> addrs;
    std::vector<char*> ptrs;
    hostent he{};
    explicit HostRecord(std::initializer_list<const char*> texts) {
        for (const char* t : texts) {
            in_addr a;
            inet_pton(AF_INET, t, &a);
            addrs.push_back(a);
        }
        // The pointers are taken only after the last address is in place, because a growing vector
        // moves its elements and would leave earlier pointers dangling.
        for (in_addr& a : addrs)
            ptrs.push_back(reinterpret_cast<char*>(&a));
        // The array in a hostent ends with a null pointer, and order() relies on it to stop.
        ptrs.push_back(nullptr);
        he.h_addrtype = AF_INET;
        he.h_length = 4;
        he.h_addr_list = ptrs.data();
    }
    V order() const {
        V out;
        for (char** p = he.h_addr_list; *p != nullptr; p++) {
            char buf[32];
            out.push_back(inet_ntop(AF_INET, *p, buf, sizeof buf));
        }
        return out;
    }
};

TEST(IpMask, HostRecordsSwapTheMatchIntoFirstPlace) {
    HostRecord r{"10.0.0.1", "10.0.0.2", "192.168.5.5"};
    EXPECT_EQ(jop_reorderaddrlistbymask(&r.he, "bogus 192.168.0.0/16"), 1);
    EXPECT_EQ(r.order(), (V{"192.168.5.5", "10.0.0.2", "10.0.0.1"}));
    EXPECT_EQ(jop_reorderaddrlistbymask(&r.he, "172.16.0.0/12"), 0);
    EXPECT_EQ(jop_reorderaddrlistbymask(&r.he, nullptr), 3);
    HostRecord single{"10.0.0.1"};
    EXPECT_EQ(jop_reorderaddrlistbymask(&single.he, "172.16.0.0/12"), 2);

    jop_ip_mask_list* list = nullptr;
    ASSERT_EQ(jop_init_ip_mask_list("10.0.0.2/32", &list), 0);
    EXPECT_EQ(jop_reorderaddrlistbymask2(&r.he, list), 1);
    EXPECT_EQ(r.order(), (V{"10.0.0.2", "192.168.5.5", "10.0.0.1"}));
    EXPECT_EQ(jop_reorderaddrlistbymask2(&single.he, list), 2);
    // The missing mask list is reported before the single address is considered, hence 3 and not
    // 2.
    EXPECT_EQ(jop_reorderaddrlistbymask2(&single.he, nullptr), 3);
    jop_free_ip_mask_list(list);
}

TEST(IpMask, FamilyOrderKeepsGroupsAndMovesTheCanonicalName) {
    // IPv6 support is off here, so IPv4 comes first whatever the option says.
    controlSupport4IPv6(0);
    for (int options : {0, (int)preferDualStack}) {
        AddrList l{"2001:db8::a@v6a.example", "10.0.0.1", "unix", "2001:db8::b", "10.0.0.2"};
        jop_reorderByOptions(&l.head, options);
        // IPv4 first, then IPv6, then other families, each group in its former order.
        EXPECT_EQ(l.order(), (V{"10.0.0.1", "10.0.0.2", "2001:db8::a", "2001:db8::b", "unix"}));
        ASSERT_NE(l.head->ai_canonname, nullptr);
        EXPECT_STREQ(l.head->ai_canonname, "v6a.example");
        EXPECT_STREQ(l.all[0]->ai_canonname, "v6a.example");  // the old first keeps its own
        // Each node must hold its own copy of the name. AddrList frees the name of each node, so a
        // shared text would be freed twice.
        EXPECT_NE(l.head->ai_canonname, l.all[0]->ai_canonname);
    }
    // An empty list and a null list pointer are both accepted and leave nothing changed.
    addrinfo* empty = nullptr;
    jop_reorderByOptions(&empty, 0);
    EXPECT_EQ(empty, nullptr);
    jop_reorderByOptions(nullptr, 0);
}

TEST(IpMask, ResolverWrappersOrderTheirAnswers) {
    addrinfo hints{};
    // Only numeric addresses are accepted, so neither call asks a name server and the outcome does
    // not depend on the network.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    ASSERT_EQ(jop_getaddrinfoex("127.0.0.1", "80", &hints, &res, "127.0.0.0/8", 0), 0);
    ASSERT_NE(res, nullptr);
    jop_freeaddrinfo(res);
    res = nullptr;
    EXPECT_NE(jop_getaddrinfoex2("not a number", nullptr, &hints, &res, nullptr, 0), 0);
    jop_freeaddrinfo(nullptr);
}

}  // namespace
