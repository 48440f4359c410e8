// Shared by the tests of run-time joins: name/value pairs as the two parallel
// arrays the joining roads (add-host pairs, the host cache writers) take.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace daemontest {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs' names and values; valid while the object lives unchanged.
struct PairArrays {
    explicit PairArrays(const Pairs& pairs) : keep(pairs) {
        for (auto& [n, v] : keep) {
            names.push_back(n.data());
            values.push_back(v.data());
        }
    }
    int count() const { return (int)names.size(); }
    Pairs keep;
    std::vector<char*> names, values;
};

}  // namespace daemontest
