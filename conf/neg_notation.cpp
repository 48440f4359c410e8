// Rewriting "[all ~host ...]" locations into explicit host lists.
#include "conf/neg_notation.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/lexer.h"
#include "base/log.h"
#include "base/log_mask.h"
#include "base/str_util.h"

namespace {

// The group's words: false on a syntax error.
bool excludedNames(const std::string& group, std::vector<std::string>* excluded) {
    std::string copy = group;
    char* cursor = copy.data();
    char* first = getNextWord_(&cursor);
    if (first == nullptr || strcmp(first, "all") != 0)
        return false;
    while (char* w = getNextWord_(&cursor)) {
        if (w[0] != '~')
            continue;
        if (!isalnum((unsigned char)w[1]))
            return false;
        excluded->emplace_back(w + 1);
    }
    return true;
}

// A heap array of heap copies; false when memory ran out (nothing left).
bool heapList(const std::vector<std::string>& names, char*** out) {
    *out = nullptr;
    if (names.empty())
        return true;
    auto* list = static_cast<char**>(calloc(names.size(), sizeof(char*)));
    if (list == nullptr)
        return false;
    for (size_t i = 0; i < names.size(); i++) {
        list[i] = putstr_(names[i].c_str());
        if (list[i] == nullptr) {
            for (size_t j = 0; j < i; j++)
                free(list[j]);
            free(list);
            return false;
        }
    }
    *out = list;
    return true;
}

}  // namespace

int convertNegNotation_(char** location, char** hosts, int numHosts, char*** excluded, int* numExcluded) {
    static const char fname[] = "convertNegNotation_";
    if (location == nullptr || *location == nullptr)
        return -1;
    if (dok::debugOn(LC_EXEC))
        kx_syslog(LOG_DEBUG, "%s: the original string is '%s'", fname, *location);
    int rc = dok::failOnNoMemory(-2, [&] {
        std::string text = *location;
        size_t all = text.find("all ");
        if (all == std::string::npos)
            return -1;
        size_t open = text.rfind('[', all);
        size_t close = text.find(']', all);
        if (open == std::string::npos || close == std::string::npos)
            return -1;
        std::vector<std::string> out;
        if (!excludedNames(text.substr(all, close - all), &out))
            return -1;
        std::string left;
        int remaining = 0;
        for (int i = 0; hosts != nullptr && i < numHosts; i++) {
            bool gone = false;
            for (const std::string& x : out)
                gone = gone || equalHost_(hosts[i], x.c_str());
            if (gone)
                continue;
            left += (remaining++ > 0 ? " " : "") + std::string(hosts[i]);
        }
        char** list = nullptr;
        char* rewritten = putstr_((text.substr(0, open + 1) + left + text.substr(close)).c_str());
        if (rewritten == nullptr || (excluded != nullptr && !heapList(out, &list))) {
            free(rewritten);
            return -2;
        }
        free(*location);
        *location = rewritten;
        if (excluded != nullptr)
            *excluded = list;
        if (numExcluded != nullptr)
            *numExcluded = (int)out.size();
        return remaining;
    });
    if (rc == -2) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        kxerrno = KXE_NO_MEMORY;
        return -1;
    }
    return rc;
}
