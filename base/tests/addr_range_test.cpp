// Address-range lists: which forms are valid, which addresses a list admits,
// and which families a list serves.
#include <gtest/gtest.h>

#include <string>

#include "base/addr_range.h"

namespace {

TEST(AddrRange, Validation) {
    struct Case {
        const char* list;
        int valid;
    } cases[] = {
        {"1.2.*.4-20", 1},
        {"192.168.1.*", 1},
        {"10-20.*", 1},
        {"*", 1},
        {"-20.1", 1},            // an empty low end counts as 0
        {"*-*.1", 1},
        {"fe80::*", 1},
        {"fe80:0:0:0:0:0:0:1-ff", 1},
        {"::1", 1},              // a leading "::" stands for zero fields
        {"::FFFF:10.0.0.*", 1},  // IPv4-mapped, any case
        {"ab", 1},               // one hexadecimal field
        {"10.0.0.1 fe80::1 *", 1},
        {"300.1.1.1", 0},        // above 255
        {"1.2.3.4.5", 0},        // too many fields
        {"20-10.1", 0},          // high below low
        {"5-.1", 0},             // an empty high end counts as 0
        {"1a.2", 0},             // not decimal
        {"**.1", 0},
        {"1:2:3:4:5:6:7:8:9", 0},
        {"1:2:3:4:5:6:7:8::", 0},  // "::" not at the start allows 7 fields
        {"1::2::3", 0},
        {"10000", 0},            // above ffff
        {"g", 0},
        {"::", 0},               // no field at all
        {"10.0.0.1 300.0.0.1", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(validateAddrRange(c.list), c.valid) << c.list;
    EXPECT_EQ(validateAddrRange(nullptr), 1);
}

TEST(AddrRange, Membership) {
    struct Case {
        const char* list;
        const char* address;
        int inside;
    } cases[] = {
        {"192.168.1.*", "192.168.1.7", 1},
        {"192.168.1.*", "192.168.2.7", 0},
        {"10-20.*", "15.0.0.1", 1},
        {"10-20.*", "21.0.0.1", 0},
        {"10.*", "10.200.3.4", 1},            // a prefix of the address
        {"10.0.0.1-5", "10.0.0.5", 1},
        {"10.0.0.1-5", "10.0.0.6", 0},
        {"10.0.0.*", "fe80::1", 0},           // IPv6 against an IPv4-only list
        {"fe80::*", "FE80::7", 1},
        {"fe80::*", "fe80::1:2", 0},          // "::" fills zero fields on both sides
        {"fe80::*", "fe81::1", 0},
        {"fe80::0-10", "fe80::11", 0},        // 0x11 is above 0x10
        {"fe80::0-10", "fe80::f", 1},
        {"::1", "::1", 1},
        {"::1", "::2", 0},
        {"10.0.0.1", "::ffff:10.0.0.1", 1},   // mapped address compared as IPv4
        {"::ffff:10.0.0.*", "10.0.0.9", 1},
        {"10", "10.1.1.1", 1},                // single decimal field: the address's family
        {"ff", "10.1.1.1", 0},                // single hexadecimal field: IPv6
        {"ff", "ff::1", 1},
        {"1.1.1.1 10.*", "10.5.5.5", 1},      // any range of the list
        {"", "10.0.0.1", 0},
        {"10.*", "", 0},
        {"10.*", "host-name", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(withinAddrRange(c.list, c.address), c.inside) << c.list << " / " << c.address;
    EXPECT_EQ(withinAddrRange(nullptr, "10.0.0.1"), 1);
    EXPECT_EQ(withinAddrRange("10.*", nullptr), 0);
}

TEST(AddrRange, ListTextIsCutAt2047Characters) {
    std::string list(2041, ' ');
    list += "10.0.0.1";  // starts inside the limit, ends beyond it: "10.0.0"
    EXPECT_EQ(withinAddrRange(list.c_str(), "10.0.0.1"), 1);
    EXPECT_EQ(withinAddrRange(list.c_str(), "10.0.0.200"), 1);  // prefix match on the cut range
    std::string far(2047, ' ');
    far += "10.*";
    EXPECT_EQ(withinAddrRange(far.c_str(), "10.0.0.1"), 0);
}

TEST(AddrRange, FamilyAvailability) {
    struct Case {
        const char* list;
        int v4, v6;
    } cases[] = {
        {"10.*", 1, 0},
        {"::ffff:10.0.0.1", 1, 0},
        {"fe80::*", 0, 1},
        {"ab", 1, 1},
        {"10.* fe80::1", 1, 1},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isAddressRangeAvaileble4Family(c.list, 2), c.v4) << c.list;
        EXPECT_EQ(isAddressRangeAvaileble4Family(c.list, 10), c.v6) << c.list;
    }
    EXPECT_EQ(isAddressRangeAvaileble4Family(nullptr, 2), 0);
    EXPECT_EQ(isAddressRangeAvaileble4Family("10.*", 1), 0);
}

TEST(AddrRange, CompareFieldValues) {
    struct Case {
        const char* range;
        const char* value;
        int kind, inside;
    } cases[] = {
        {"*", "255", 1, 1},
        {"5", "5", 1, 1},
        {"5", "6", 1, 0},
        {"3-7", "7", 1, 1},
        {"3-*", "200", 1, 1},
        {"*-3", "0", 1, 1},
        {"-3", "2", 1, 1},
        {"3-", "3", 1, 0},  // an empty high end counts as 0
        {"a-f", "c", 2, 1},
        {"a-f", "10", 2, 0},
        {"5", "-5", 1, 0},  // negative address value
        {"5", "5", 3, 0},   // unknown kind
    };
    for (const Case& c : cases)
        EXPECT_EQ(compareAddrValues(c.range, c.value, c.kind), c.inside) << c.range << " " << c.value;
}

}  // namespace
