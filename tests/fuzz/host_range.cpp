// Fuzz target: host-name ranges such as node[1-16,20] or rack[a-d]: the
// syntax check, membership, and iteration, where every member must be a
// member and no member may come twice.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "comm/names/host_range.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// Iterating a large range is the caller's choice; this many members show the
// stepping well enough.
constexpr int MAX_MEMBERS = 2000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in{data, size};
    uint8_t how = in.byte();
    std::string all = in.text().c_str();
    // A name to test against the range may follow a blank.
    size_t blank = all.find(' ');
    std::string text = all.substr(0, blank);
    std::string name = blank == std::string::npos ? "" : all.substr(blank + 1);

    int valid = checkRangeSyntax(text.c_str());
    nodeInAlphaNumericRange(name.c_str(), text.c_str());
    equalHost_(name.c_str(), text.c_str());
    std::vector<char> field(name.begin(), name.end());
    field.push_back('\0');
    chkRangeField(field.data());
    const char* position = all.c_str();
    for (int n = 0; rangeToken(&position, (how & 1) != 0 ? " ," : "[]-,") != nullptr; n++) {
        if (n > (int)all.size()) {
            fprintf(stderr, "fuzz: rangeToken does not reach the end\n");
            abort();
        }
    }

    if (valid != 1)
        return 0;
    std::vector<char> current(text.size() + 1, '\0');
    std::set<std::string> seen;
    for (int n = 0; n < MAX_MEMBERS && nextAlphaNumericRange(current.data(), text.c_str()) != nullptr; n++) {
        std::string member = current.data();
        if (!seen.insert(member).second) {
            fprintf(stderr, "fuzz: member %s comes twice\n", member.c_str());
            abort();
        }
        if (nodeInAlphaNumericRange(member.c_str(), text.c_str()) != 1) {
            fprintf(stderr, "fuzz: member %s is not in its range\n", member.c_str());
            abort();
        }
    }
    return 0;
}
