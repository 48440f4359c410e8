// Fuzz target: address-range lists (IPv4, IPv6 and IPv4-mapped patterns with
// "*" and low-high fields): the syntax check and the membership tests.
#include <string>

#include "base/addr_range.h"
#include "tests/fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    uint8_t how = in.byte();
    std::string all = in.text().c_str();
    // An address to test may follow a "|".
    size_t bar = all.find('|');
    std::string list = all.substr(0, bar);
    static const char* const addresses[] = {"10.1.2.3", "192.168.0.255", "::1", "fe80::1:2",
                                            "::ffff:10.1.2.3", "0.0.0.0", "255.255.255.255"};
    std::string address = bar != std::string::npos ? all.substr(bar + 1) : addresses[how % 7];
    validateAddrRange(list.c_str());
    withinAddrRange(list.c_str(), address.c_str());
    isAddressRangeAvaileble4Family(list.c_str(), (how & 8) != 0 ? 10 : 2);
    size_t dash = list.find(' ');
    compareAddrValues(list.substr(0, dash).c_str(), address.c_str(), 1 + (how >> 4) % 2);
    return 0;
}
