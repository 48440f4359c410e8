// The compute-unit section: unit type, preference, largest unit count,
// balance and exclusivity, usable slots per unit.
#include "resreq/cu_section.h"

#include <cctype>
#include <cstring>
#include <string>

#include "base/str_util.h"
#include "base/toolkit.h"
#include "resreq/name_tables.h"
#include "resreq/resreq_internal.h"
#include "resreq/sections.h"
#include "resreq/syntax_msg.h"

namespace {

// Turns the text of a compute-unit section into a one-entry array in val, and copies such arrays.
// parseCu tells apart a missing section, an empty one and one with content; content goes to
// parseCuItem, which takes keywords off a moving cursor and lets valueSetting read a value from
// the same cursor. Syntax refusals of an item go through cuError, which stores the message and
// hands the code back. The enumerators have to match the numbers getKeyEntry returns, and the
// range tests in parseCuItem depend on their order.
enum { K_TYPE = 7, K_PREF, K_MAXCUS, K_BALANCE, K_EXCL, K_USABLE, K_MAXAVAIL, K_MINAVAIL, K_CONFIG };

// "Error in cu section: " and the detail with its word filled in.
template <typename... Words>
int cuError(int code, const char* detail, Words... words) {
    char filled[2048];
    // detail is itself the format, so words taken from the requirement must be passed as arguments
    // and not as detail. Text beyond 2047 characters is cut.
    snprintf(filled, sizeof filled, detail, words...);
    setResreqSynErrMsg("%s: %s", "Error in cu section", filled);
    return code;
}

// The requirement names an empty cu section: "cu", blanks, "[", blanks, "]".
bool namesEmptyCu(const char* text) {
    // A hit may lie inside another word, so the search resumes one character after each miss. In
    // "ncus=2 cu[ ]" the first hit is followed by "s" and skipped, the second reaches "]" and
    // gives true.
    for (const char* p = text != nullptr ? strstr(text, "cu") : nullptr; p != nullptr; p = strstr(p + 1, "cu")) {
        const char* q = p + 2;
        while (isspace((unsigned char)*q))
            q++;
        if (*q != '[')
            continue;
        q++;
        while (isspace((unsigned char)*q))
            q++;
        if (*q == ']')
            return true;
    }
    return false;
}

// A keyword's value: "=" and a value token.
bool keywordValue(char** cursor, std::string* value) {
    while (**cursor == ' ')
        (*cursor)++;
    // The "=" is tested but not stepped over, so getNextToken starts on it.
    if (**cursor != '=')
        return false;
    char* token = getNextToken(cursor);
    if (token == nullptr)
        return false;
    *value = dok::trimmed(token);
    return !value->empty();
}

int valueSetting(int key, const std::string& word, char** cursor, cuResReq& e) {
    std::string value;
    if (!keywordValue(cursor, &value))
        return cuError(-1, "Error near \"%s\" : missing value", word.c_str());
    if (key == K_TYPE) {
        // A repeated type replaces the earlier string here without leaking it; the repetition
        // itself is refused only after the loop in parseCuItem.
        free(e.typeStr);
        e.typeStr = dok::rrStrdup(value.c_str());
        return e.typeStr == nullptr ? dok::resreqNoMemory() : 0;
    }
    if (key == K_PREF) {
        int k = getKeyEntry(value.c_str());
        if (k != K_MAXAVAIL && k != K_MINAVAIL && k != K_CONFIG)
            return cuError(-3, "Error near \"%s\" : incorrect value", value.c_str());
        // 0 is also what parseCuItem sets when no preference is given.
        e.pref = k == K_MAXAVAIL ? 1 : k == K_MINAVAIL ? 2 : 0;
        return 0;
    }
    // Text that isint_ turns down becomes 0 and so meets the same refusal as 0 or a negative
    // number.
    int n = isint_(value.c_str()) ? (int)strtol(value.c_str(), nullptr, 10) : 0;
    if (n <= 0)
        return cuError(-3, "Error near \"%s\" : incorrect value for \"%s\"", value.c_str(), word.c_str());
    (key == K_MAXCUS ? e.maxcus : e.usablecuslots) = n;
    return 0;
}

void freeEntries(resVal* val) {
    dok::freeCuEntries(val);
}

}  // namespace

// val->cu must already hold entry index. Settings go straight into that entry, so a refusal leaves
// it partly filled and the caller has to discard it, as parseCu does.
int parseCuItem(const char* item, resVal* val, int index) {
    if (dok::isBlankText(item))
        return cuError(-1, "%s", "Error near \",\" ");
    cuResReq& e = val->cu[index];
    std::string copy = item;
    char* cursor = copy.data();
    int seen[K_CONFIG + 1] = {};
    while (char* token = getNextToken(&cursor)) {
        std::string word = dok::trimmed(token);
        if (word.empty())
            return cuError(-1, "Error near \"%s\" : incorrect operator or operand", cursor);
        int key = getKeyEntry(word.c_str());
        // Key 16 passes this test, but the next one refuses everything from 13 up, so seen is
        // indexed with 7 to 12 only.
        if (key < K_TYPE || key > 16)
            return cuError(-1, "Error near \"%s\", keyword not valid", word.c_str());
        if (key >= K_MAXAVAIL)
            return cuError(-2, "Error near \"%s\", keyword not valid", word.c_str());
        seen[key]++;
        if (key == K_BALANCE) {
            e.options |= 0x1;
        } else if (key == K_EXCL) {
            e.options |= 0x2;
        } else if (int rc = valueSetting(key, word, &cursor, e); rc != 0) {
            return rc;
        }
    }
    if (!seen[K_PREF])
        e.pref = 0;
    if (!seen[K_TYPE])
        e.options |= 0x4;
    for (int k = K_TYPE; k <= K_USABLE; k++)
        if (seen[k] > 1)
            return cuError(-1, "%s", "Duplicate keyword");
    return 0;
}

int parseCu(const char* text, const char* cuText, resVal* val) {
    if (cuText == nullptr || *cuText == '\0') {
        // An empty cuText can mean no section or "cu[]"; only the whole requirement tells which.
        if (!namesEmptyCu(text))
            return 0;
    } else if (!dok::isBlankText(cuText)) {
        // Refused before the old entries are released, so val stays as it was.
        if (strchr(cuText, ',') != nullptr)
            return -1;
        freeEntries(val);
        val->cu = dok::rrAlloc<cuResReq>(1);
        if (val->cu == nullptr)
            return dok::resreqNoMemory();
        val->numCu = 1;
        // Every refusal of the item is a syntax error; running out of
        // memory stays what it is.
        if (int rc = parseCuItem(cuText, val, 0); rc != 0) {
            freeEntries(val);
            return rc == -5 ? -5 : -1;
        }
        val->options |= RV_CU;
        return 0;
    }
    // Reached for "cu[]" and for a section of blanks: one default entry, with the same 0x4 mark
    // parseCuItem sets when no type is named.
    freeEntries(val);
    val->cu = dok::rrAlloc<cuResReq>(1);
    if (val->cu == nullptr)
        return dok::resreqNoMemory();
    val->numCu = 1;
    val->cu[0].type = 1;
    val->cu[0].options = 0x4;
    val->options |= RV_CU;
    return 0;
}

int copyCUResReq(int* count, cuResReq** dst, int n, const cuResReq* src) {
    if (count == nullptr || dst == nullptr)
        return -1;
    *count = 0;
    *dst = nullptr;
    if (n < 1)
        return 0;
    auto* copy = static_cast<cuResReq*>(calloc((size_t)n, sizeof(cuResReq)));
    if (copy == nullptr)
        return -1;
    for (int i = 0; i < n; i++) {
        copy[i] = src[i];
        // The assignment above copied the source's pointer, so each entry needs its own string. If
        // entry 2 fails, its pointer is already null and only the strings of entries 0 and 1 are
        // freed.
        if (src[i].typeStr != nullptr && (copy[i].typeStr = strdup(src[i].typeStr)) == nullptr) {
            for (int j = 0; j < i; j++)
                free(copy[j].typeStr);
            free(copy);
            return -1;
        }
    }
    *count = n;
    *dst = copy;
    return 0;
}
