// Names and addresses of the benchmarks' simulated hosts: host i is
// "h<i, five digits>.example" at 198.18.<i/250>.<i%250+1>, so that the fake
// resolver and the model agree on 10,000 hosts without a real name service.
#pragma once

#include <cstdio>
#include <string>

namespace dok::bench {

inline std::string hostName(int i) {
    char name[32];
    snprintf(name, sizeof name, "h%05d.example", i);
    return name;
}

inline std::string hostAddr(int i) {
    char addr[32];
    snprintf(addr, sizeof addr, "198.18.%d.%d", i / 250, i % 250 + 1);
    return addr;
}

}  // namespace dok::bench
