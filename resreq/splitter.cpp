// The classic section splitter: finds each section name followed by "[",
// cuts the sections out in section order and trims them.
#include <cstring>
#include <string>

#include "resreq/parse_res_req.h"
#include "resreq/resreq_internal.h"

// Copies the request text into one buffer shared by all calls and returns pointers into it, so a
// caller's sections stay valid until the next call. The names here are indexed by section number,
// in the order in which sections are cut.
const char* const resreqSectionNames[SECT_COUNT] = {"select", "order", "rusage", "filter",
                                                    "span",   "same",  "cu",     "affinity"};

namespace {

struct Splitter {
    char* buf = nullptr;
    size_t size = 0;
    char empty[SECT_COUNT][1] = {};  // the texts of absent sections
};
Splitter splitter;

// First occurrence of name followed, after white space, by "[".
char* findSection(char* text, const char* name) {
    size_t len = strlen(name);
    for (char* p = strstr(text, name); p != nullptr; p = strstr(p + 1, name)) {
        char* q = p + len;
        while (isspace((unsigned char)*q))
            q++;
        if (*q == '[')
            return p;
    }
    return nullptr;
}

void trimTrailingSpaces(char* s) {
    size_t n = strlen(s);
    while (n > 0 && s[n - 1] == ' ')
        s[--n] = '\0';
}

}  // namespace

int splitResReqSections(const char* text, char** sections) {
    if (text == nullptr)
        return -1;
    size_t len = strlen(text);
    // The buffer grows but does not shrink. The new block is obtained before the old one is freed,
    // so a failed allocation (-5) leaves the old buffer usable.
    if (splitter.buf == nullptr || splitter.size < len + 1) {
        char* buf = static_cast<char*>(malloc(len + 1));
        if (buf == nullptr)
            return -5;
        free(splitter.buf);
        splitter.buf = buf;
        splitter.size = len + 1;
    }
    memcpy(splitter.buf, text, len + 1);
    char* found[SECT_COUNT];
    // All names are located before anything is cut, because the zero bytes written below would end
    // a later strstr early.
    for (int k = 0; k < SECT_COUNT; k++) {
        found[k] = findSection(splitter.buf, resreqSectionNames[k]);
        splitter.empty[k][0] = '\0';
        sections[k] = splitter.empty[k];
    }
    for (int k = 0; k < SECT_COUNT; k++) {
        if (found[k] == nullptr)
            continue;
        char* p = found[k];
        *p = '\0';
        p += strlen(resreqSectionNames[k]);
        while (*p != '[' && *p != '\0')
            p++;
        if (*p != '[')
            return -1;
        char* start = ++p;
        while (*p != '\0' && *p != ']')
            p++;
        if (*p != ']')
            return -1;
        *p = '\0';
        sections[k] = start;
    }
    // Without a "select[" the text before the first cut is the selection: "type == any order[ut]"
    // is cut at "order" and then trimmed to "type == any".
    if (found[SECT_SELECT] == nullptr)
        sections[SECT_SELECT] = splitter.buf;
    for (int k = 0; k < SECT_COUNT; k++)
        if (*sections[k] != '\0')
            trimTrailingSpaces(sections[k]);
    return 0;
}
