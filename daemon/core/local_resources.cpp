// Stand-in of the local resource parser (see local_resources.h).
#include "daemon/core/local_resources.h"

#include <cstdlib>
#include <cstring>

namespace {

// Keeps one process-wide answer that a setter replaces and the parse function copies into two
// parallel heap arrays; until it is set, failed is true and parsing gives -1.
struct Answer {
    std::vector<std::pair<std::string, std::string>> pairs;
    bool failed = true;
};

Answer& answer(void) {
    static Answer kept;
    return kept;
}

}  // namespace

void dok::setLocalResourcesAnswer(std::vector<std::pair<std::string, std::string>> pairs, bool failed) {
    answer().pairs = std::move(pairs);
    answer().failed = failed;
}

int parseLocalResources(int* count, char*** keywords, char*** values) {
    if (answer().failed)
        return -1;
    // The arrays get n + 1 zeroed entries, so a null pointer follows the last string in each.
    size_t n = answer().pairs.size();
    *keywords = static_cast<char**>(calloc(n + 1, sizeof(char*)));
    *values = static_cast<char**>(calloc(n + 1, sizeof(char*)));
    for (size_t i = 0; i < n; i++) {
        (*keywords)[i] = strdup(answer().pairs[i].first.c_str());
        (*values)[i] = strdup(answer().pairs[i].second.c_str());
    }
    *count = (int)n;
    return 0;
}
