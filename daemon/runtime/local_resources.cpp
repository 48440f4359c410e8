// This host's own resource list and the harvesting check (see
// local_resources.h).
#include "daemon/runtime/local_resources.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/errors.h"
#include "comm/names/name_service.h"
#include "daemon/runtime/dok_params.h"

// Turns this host's configured resource text into two parallel heap arrays of names and values,
// and tells from them whether more than one harvesting entry is set. The text is walked item by
// item into a list that owns its strings until the whole parse has succeeded; then the arrays pass
// to the caller, so a failed parse hands out nothing. Parsing can also raise the harvest flag,
// which later parses leave up until the reset clears it.
int isScvgHost = 0;

namespace {

const char kParse[] = "parseLocalResources";

// The growing pair of arrays; frees what it holds unless released.
struct PairList {
    char** names = nullptr;
    char** values = nullptr;
    int count = 0;

    ~PairList() {
        for (int i = 0; i < count; i++) {
            free(names[i]);
            free(values[i]);
        }
        free(names);
        free(values);
    }
    // The arrays never grow afterwards, so slots must cover every later add. If just one calloc
    // succeeds, the destructor frees that array.
    bool allocate(size_t slots) {
        names = static_cast<char**>(calloc(slots, sizeof(char*)));
        values = static_cast<char**>(calloc(slots, sizeof(char*)));
        return names != nullptr && values != nullptr;
    }
    bool add(const std::string& name, const std::string& value) {
        char* n = strdup(name.c_str());
        char* v = strdup(value.c_str());
        // Either copy may have failed; free accepts the null one, and the list stays as it was.
        if (n == nullptr || v == nullptr) {
            free(n);
            free(v);
            return false;
        }
        names[count] = n;
        values[count] = v;
        count++;
        return true;
    }
};

// Logs exhausted memory; false, for the item walk.
bool outOfMemory() {
    kx_syslog(LOG_ERR, "%s: %s() failed, %m.", kParse, "malloc");
    return false;
}

int failedForMemory() {
    outOfMemory();
    return -1;
}

// The items of a non-empty list, each "[NAME VALUE]"; false (logged) on an
// item without "]" or exhausted memory.
bool parseItems(const std::string& text, PairList& list) {
    // The search resumes right after the last "[", so each "[" gives at most one pair, which the
    // slot count in parseLocalResources relies on.
    for (size_t open = text.find('['); open != std::string::npos; open = text.find('[', open + 1)) {
        std::string rest = text.substr(open + 1);
        size_t close = rest.find(']');
        if (close == std::string::npos) {
            kx_syslog(LOG_ERR, "%s: Error in %s().", kParse, "Wrong NUV_LOCAL_RESOURCES format");
            return false;
        }
        std::string item = rest.substr(0, close);
        // The first blank splits the item: "[A b c]" gives the name "A" and the value "b c".
        size_t blank = item.find(' ');
        if (blank == std::string::npos) {
            kx_syslog(LOG_WARNING, "%s: Wrong resource format <[%s]>, skip this one", kParse, item.c_str());
            continue;
        }
        std::string value = item.substr(blank + 1);
        if (value == "scvg" || value == "svrscvg") {
            isScvgHost = 1;
            kx_syslog(LOG_INFO, "%s: DOK is running in harvesting host", kParse);
        }
        if (!list.add(item.substr(0, blank), value))
            return outOfMemory();
    }
    return true;
}

}  // namespace

int parseLocalResources(int* count, char*** keywords, char*** values) {
    const char* host = kx_getmyhostname2();
    if (host == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s", kParse, dok::ownNameUnknownText().c_str());
        return -1;
    }
    const char* setting = dokParams[DP_NUV_LOCAL_RESOURCES].value;
    std::string text = setting != nullptr ? setting : "";
    PairList list;
    size_t opens = 0;
    for (char c : text)
        opens += c == '[' ? 1 : 0;
    // One slot for each "[", two for the fixed pairs and one spare: two items use 4 of 5 slots.
    if (!list.allocate(opens + 3))
        return failedForMemory();
    if (text.empty()) {
        if (!list.add("server", "1") || !list.add("HOSTNAME", host))
            return failedForMemory();
    } else {
        if (!parseItems(text, list))
            return -1;
        if (!list.add("HOSTNAME", host) || !list.add("server", "1"))
            return failedForMemory();
    }
    *count = list.count;
    *keywords = list.names;
    *values = list.values;
    // The caller owns the arrays now. Without this the destructor would free them, and a count
    // left above 0 would make it read through the null pointers.
    list.names = list.values = nullptr;
    list.count = 0;
    return 0;
}

int checkHarvestConflict(void) {
    int n = 0;
    char** names = nullptr;
    char** values = nullptr;
    if (parseLocalResources(&n, &names, &values) < 0)
        return 0;
    // Entries are counted, not distinct types: one gives 1, while "scvg" with "vmscvg", or "scvg"
    // twice, gives 0.
    int harvesting = 0;
    for (int i = 0; i < n; i++) {
        if (strcmp(names[i], "resource") == 0 &&
            (strcmp(values[i], "scvg") == 0 || strcmp(values[i], "svrscvg") == 0 || strcmp(values[i], "vmscvg") == 0))
            harvesting++;
        free(names[i]);
        free(values[i]);
    }
    free(names);
    free(values);
    return harvesting < 2 ? 1 : 0;
}

void dok::resetLocalResources(void) {
    isScvgHost = 0;
}
