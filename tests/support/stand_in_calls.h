// What the daemon's stand-ins were called with, seen through the hook the
// test installs (dokStandInCallHook): the product keeps no history. The hook
// is installed at the first use of either function below and stays for the
// test process; a fixture clears the groups it looks at in its set-up.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/seams.h"

namespace dok::test {

class StandInCalls {
public:
    // The details of the calls of one group, in call order.
    static std::vector<std::string> of(const std::string& standIn) {
        install();
        std::vector<std::string> out;
        for (const auto& [group, detail] : all())
            if (group == standIn)
                out.push_back(detail);
        return out;
    }
    // Forgets the calls of one group.
    static void clear(const std::string& standIn) {
        install();
        std::vector<std::pair<std::string, std::string>> kept;
        for (auto& call : all())
            if (call.first != standIn)
                kept.push_back(std::move(call));
        all() = std::move(kept);
    }

private:
    static std::vector<std::pair<std::string, std::string>>& all() {
        static std::vector<std::pair<std::string, std::string>> calls;
        return calls;
    }
    static void record(const char* standIn, const char* detail) { all().emplace_back(standIn, detail); }
    static void install() { dokStandInCallHook = &StandInCalls::record; }
};

}  // namespace dok::test
