// The span section (hosts, clusters, processors per host) and the same
// section (static resources equal on every chosen host), and their
// agreement.
#include <cstdlib>
#include <string>
#include <vector>

#include "base/str_util.h"
#include "base/toolkit.h"
#include "resreq/name_tables.h"
#include "resreq/resreq_internal.h"
#include "resreq/sections.h"

namespace {

// Parses the span and same sections into the record and tests whether a ptile list fits the same
// section. parseSpan reads keyword items and hands everything behind the ptile keyword to
// parsePtile, which gathers the parts in a PtileList before storing them, sorted by name.
// parseSame marks table rows and then copies their names in table order. The two match functions
// compare the results, so they make sense only after both sections have been parsed.
constexpr int kMaxPtileParts = 26;
constexpr size_t kPtileNameLen = 39;

// The ptile value as read, before it is stored.
struct PtileList {
    std::vector<std::string> names;
    std::vector<int> values;
    bool perType = false;
    bool perModel = false;
    bool bang = false;
    int defaultValue = 0;
    bool hasDefault = false;
};

bool positiveInt(const std::string& s, int* out) {
    if (!isint_(s.c_str()))
        return false;
    // Zero and negative numbers are refused, and *out is written on success only.
    int v = (int)strtol(s.c_str(), nullptr, 10);
    if (v < 1)
        return false;
    *out = v;
    return true;
}

bool knownName(const PtileList& list, const std::string& name) {
    for (const std::string& n : list.names)
        if (n == name)
            return true;
    return false;
}

// One comma-separated part of a ptile value.
bool readPtilePart(std::string part, PtileList& list, const kxInfo* info) {
    part = dok::trimmed(part);
    // The limit covers the whole part, so name, colon and number share the 39 characters.
    if (part.size() > kPtileNameLen)
        part.resize(kPtileNameLen);
    if (part.empty())
        return false;
    if (part == "'!'") {
        if (list.bang)
            return false;
        list.bang = true;
        return true;
    }
    size_t colon = part.find(':');
    int value = 0;
    if (colon == std::string::npos) {
        // One plain number at most, as it becomes the default of the whole list.
        if (list.hasDefault || !positiveInt(part, &value))
            return false;
        list.hasDefault = true;
        list.defaultValue = value;
    } else {
        std::string name = part.substr(0, colon);
        if (!positiveInt(dok::trimmed(part.substr(colon + 1)), &value))
            return false;
        // Types are tried first, so a name found in both tables counts as a type. Blanks in front
        // of the colon belong to the name and make the lookup fail.
        if (isHostTypeName(name.c_str(), info))
            list.perType = true;
        else if (isHostModelName(name.c_str(), info))
            list.perModel = true;
        else
            return false;
        // The flags add up over all parts, so a list may name types or models but not both.
        if (list.perType && list.perModel)
            return false;
        part = name;
    }
    if (knownName(list, part))
        return false;
    list.names.push_back(part);
    list.values.push_back(value);
    return true;
}

// Splits a ptile value at its commas; false for an empty part or more parts
// than the work area holds.
bool readPtileList(const std::string& text, PtileList& list, const kxInfo* info) {
    size_t start = 0;
    int parts = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Counts each part, '!' and the plain number included; the 27th is refused.
        if (++parts > kMaxPtileParts)
            return false;
        if (comma != std::string::npos && dok::trimmed(part).empty())
            return false;
        if (!readPtilePart(part, list, info))
            return false;
        if (comma == std::string::npos)
            return true;
        start = comma + 1;
    }
}

// Stores the list in the record, sorted by name; false when memory runs out.
bool storePtileList(const PtileList& list, resVal* val) {
    const size_t n = list.names.size();
    // Everything is allocated before the record is touched, so running out of memory leaves val
    // without a half-filled list.
    if (n > 0) {
        auto* entries = dok::rrAlloc<ptileEntry>(n);
        if (entries == nullptr)
            return false;
        for (size_t i = 0; i < n; i++) {
            entries[i].name = dok::rrStrdup(list.names[i].c_str());
            entries[i].value = list.values[i];
            if (entries[i].name == nullptr) {
                for (size_t j = 0; j < i; j++)
                    free(entries[j].name);
                free(entries);
                return false;
            }
        }
        qsort(entries, n, sizeof(ptileEntry), comparePtileFunc);
        val->ptileEntries = entries;
        val->numPtileEntries = (int)n;
    }
    // At most one of the two bits is set, which pTileMatchEqual relies on to choose the name it
    // looks for.
    if (list.perType)
        val->options |= RV_PTILE_TYPE;
    else if (list.perModel)
        val->options |= RV_PTILE_MODEL;
    if (list.bang)
        val->options |= RV_PTILE_BANG;
    if (list.hasDefault)
        val->pTile = list.defaultValue;
    return true;
}

}  // namespace

int parsePtile(const char* text, resVal* val, const kxInfo* info) {
    // The old entries and value go first, even if the new text turns out to be bad. For "T:2,4",
    // with T a host type, the result is the entries "4" and T, a pTile of 4 and RV_PTILE_TYPE.
    dok::freePtileEntries(val);
    val->pTile = 0;
    if (text == nullptr)
        return -1;
    std::string t = dok::trimmed(text);
    if (!t.empty() && t[0] == '=') {
        t.erase(0, 1);
        if (t.empty())
            return -1;
    }
    if (t.empty())
        return -1;
    if (t == "'!'") {
        // A lone '!' stores no entries, just the option and a pTile of 1.
        val->options |= RV_PTILE_BANG;
        val->pTile = 1;
        return 0;
    }
    PtileList list;
    if (!readPtileList(t, list, info)) {
        // A list that cannot be read or stored leaves RR_MAXINT, which pTileMatchEqual does not
        // accept as a default value.
        val->pTile = dok::RR_MAXINT;
        return -1;
    }
    if (!storePtileList(list, val)) {
        val->pTile = dok::RR_MAXINT;
        return -5;
    }
    return 0;
}

int parseSpan(const char* text, resVal* val, const kxInfo* info) {
    if (dok::isBlankText(text))
        return 0;
    std::string copy = text;
    char* cursor = copy.data();
    bool tooLong = false;
    while (char* item = dok::nextSectionItem(&cursor, &tooLong)) {
        // A leading minus sign is ignored here.
        if (*item == '-')
            item++;
        int key = getKeyEntry(item);
        if (key == 1)
            return -2;
        if (key == 4) {
            // The ptile value may hold commas and colons of its own, so it takes all the remaining
            // text and has to be the last item of the section.
            int rc = parsePtile(cursor, val, info);
            if (rc != 0)
                return rc;
            break;
        }
        int lo, hi;
        if (getValPair(&cursor, &lo, &hi) != 0)
            return -3;
        // Each bound must be positive or RR_MAXINT; the lower one may also be -1.
        if ((lo != dok::RR_MAXINT && lo <= 0 && lo != -1) || (hi != dok::RR_MAXINT && hi <= 0))
            return -3;
        if (key == 2) {
            val->numHosts = lo;
            val->maxNumHosts = hi;
        } else if (key == 3) {
            val->numClusters = lo;
            val->maxNumClusters = hi;
        } else {
            return -2;
        }
    }
    if (tooLong)
        return -1;
    // Set at the end, so RV_SPAN marks a section read in full. Host and cluster numbers stored
    // before a later error do remain in the record.
    val->options |= RV_SPAN;
    return 0;
}

int parseSame(const char* text, resVal* val, const kxInfo* info) {
    // A blank section returns before freeSame, so a list from an earlier call stays in place.
    if (dok::isBlankText(text))
        return 0;
    dok::freeSame(val);
    std::vector<bool> seen((size_t)info->nRes, false);
    std::string copy = text;
    char* cursor = copy.data();
    bool tooLong = false;
    int count = 0;
    while (char* name = dok::nextSectionItem(&cursor, &tooLong)) {
        int row = getResEntry(name);
        if (row < 0 || row >= info->nRes || (info->resItems[row].flags & RSRC_DYNAMIC))
            return -2;
        // Marking rows instead of collecting names drops duplicates and makes the result
        // independent of the order in the text.
        if (!seen[(size_t)row]) {
            seen[(size_t)row] = true;
            count++;
        }
    }
    if (tooLong)
        return -1;
    if (count == 0)
        return 0;
    val->same = dok::rrAlloc<char*>((size_t)count);
    if (val->same == nullptr)
        return -5;
    val->options |= RV_SAME;
    for (int r = 0; r < info->nRes; r++) {
        if (!seen[(size_t)r])
            continue;
        char* copyName = dok::rrStrdup(info->resItems[r].name);
        if (copyName == nullptr)
            return -5;
        // numSame grows with each stored name, so after a failed copy it still counts exactly the
        // names that exist. It has to be 0 when the loop starts, or the array of count slots would
        // overflow.
        val->same[val->numSame++] = copyName;
    }
    return 0;
}

int pTileMatchEqual(const resVal* val) {
    if (val->numPtileEntries == 0)
        return 1;
    // A single entry together with a default is the plain number itself, which needs no same
    // section: "4" gives one entry and a pTile of 4. "T:2" also gives one entry but leaves pTile
    // at 0, so it goes on to the name test.
    if (val->numPtileEntries == 1 && val->pTile > 0 && val->pTile != dok::RR_MAXINT)
        return 1;
    if (val->numSame == 0)
        return 0;
    const char* want = (val->options & RV_PTILE_TYPE) ? "type" : "model";
    for (int i = 0; i < val->numSame; i++)
        if (strcmp(val->same[i], want) == 0)
            return 1;
    return 0;
}

int predefinedPtileMatchEqual(const resVal* val, int* out) {
    *out = 0;
    if (!(val->options & RV_PTILE_BANG))
        return 1;
    for (int i = 0; i < val->numSame; i++) {
        if (strcmp(val->same[i], "type") == 0)
            *out |= RV_PTILE_TYPE;
        else if (strcmp(val->same[i], "model") == 0)
            *out |= RV_PTILE_MODEL;
    }
    // Exactly one of the two must be in the same section. With both present the result is 0
    // although *out holds both bits, so *out is meaningful only when 1 is returned.
    return *out == RV_PTILE_TYPE || *out == RV_PTILE_MODEL;
}

int comparePtileFunc(const void* a, const void* b) {
    const auto* x = static_cast<const ptileEntry*>(a);
    const auto* y = static_cast<const ptileEntry*>(b);
    // Null names compare equal to everything, which keeps strcmp from reading through a null
    // pointer.
    if (x->name == nullptr || y->name == nullptr)
        return 0;
    return strcmp(x->name, y->name);
}

int isHostTypeName(const char* text, const kxInfo* info) {
    if (text == nullptr || *text == '\0' || info == nullptr)
        return 0;
    // The count is also capped at the table's size, so an oversized nTypes cannot lead past the
    // array. The comparison is exact, including case.
    for (int i = 0; i < info->nTypes && i < KX_MAXTYPES; i++)
        if (strcmp(info->hostTypes[i], text) == 0)
            return 1;
    return 0;
}

int isHostModelName(const char* text, const kxInfo* info) {
    if (text == nullptr || *text == '\0' || info == nullptr)
        return 0;
    for (int i = 0; i < info->nModels && i < KX_MAXMODELS; i++)
        if (strcmp(info->hostModels[i], text) == 0)
            return 1;
    return 0;
}

int findPtileEntry(const ptileEntry* entries, int count, const char* name) {
    // A null array, a null name and unnamed entries all count as not found. The search is linear
    // and does not need the entries to be sorted.
    for (int i = 0; entries != nullptr && name != nullptr && i < count; i++)
        if (entries[i].name != nullptr && strcmp(entries[i].name, name) == 0)
            return 1;
    return 0;
}
