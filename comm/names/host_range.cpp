// Host-name comparison and host-name ranges.
#include "comm/names/host_range.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

#include "base/errors.h"
#include "base/log.h"
#include "base/toolkit.h"
#include "comm/names/ns_internal.h"

// Checks, parses, tests and steps through host-name ranges such as node[1-16,20] or rack[a-d],
// working purely on text. Membership, counting and iteration first run the syntax check, and only
// then parse the text into a prefix and a list of items, so the parser may rely on well-formed
// brackets and fields of one kind. Numbers and letters are both held as long values, with a kind
// beside them to keep the two apart. Iteration keeps no state between calls: the caller's current
// member is located in the list again each time. The state shared across calls is the log settings
// and the static buffer of the tokenizer. The public functions are thin wrappers that turn an
// allocation failure into a return value.
nsLogFunc_t nsLogFunction = nullptr;
int nsLogClass = 0;

namespace {

// Numbers in a range stay well inside int, so index + 1 never overflows.
const long MAX_RANGE_NUMBER = 999999999;

// These values are also what chkRangeField returns, so they must stay non-negative: callers take
// anything below 0 as a refusal.
enum { KIND_NUMBER = 0, KIND_LETTER = 1 };

// Range checks explain a refusal only while tracing.
__attribute__((format(printf, 2, 3))) void rangeLog(int level, const char* fmt, ...) {
    if (!dok::debugOn(LC_TRACE, nsLogClass))
        return;
    va_list ap;
    va_start(ap, fmt);
    dok::nsVLogTo(nsLogFunction, level, fmt, ap);
    va_end(ap);
}

bool isSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

bool isDigit(char c) {
    // The cast matters: isdigit is undefined for negative values, which a plain char above 127 can
    // have.
    return isdigit((unsigned char)c) != 0;
}

bool isLetter(char c) {
    return isalnum((unsigned char)c) && !isDigit(c);
}

const char* skipBlanks(const char* s) {
    while (isSpaceOrTab(*s))
        s++;
    return s;
}

// Reads the decimal number at s; false when it does not fit the range numbers.
bool readNumber(const char* s, long* value, const char** end = nullptr) {
    // Text without a leading digit yields 0 and true, so callers test for a digit first. On
    // failure neither *value nor *end is written.
    long v = 0;
    while (isDigit(*s)) {
        v = v * 10 + (*s - '0');
        // Tested after each digit, so an overlong number is refused at once: 999999999 passes,
        // 1000000000 does not. Leading zeros do not count towards the limit.
        if (v > MAX_RANGE_NUMBER)
            return false;
        s++;
    }
    *value = v;
    if (end != nullptr)
        *end = s;
    return true;
}

// An index value with its kind: the number at the start of the text, or its
// first character.
struct Index {
    int kind;
    long value;
};

bool readIndex(const char* s, Index* idx) {
    if (*s == '\0')
        return false;
    if (isDigit(*s)) {
        idx->kind = KIND_NUMBER;
        return readNumber(s, &idx->value);
    }
    idx->kind = KIND_LETTER;
    // The character code stands for the letter, so a-d becomes the interval 97 to 100 in ASCII and
    // shares the arithmetic used for numbers.
    idx->value = (unsigned char)*s;
    return true;
}

// One list item: a lone value, or lo-hi. An upper bound of 0 counts as none,
// and so does one below the lower bound: such items have lo as only member.
struct Item {
    long lo;
    long hi;
    bool isRange() const { return hi != 0 && hi > lo; }
    // Never below lo, even for an item such as 5-3, whose last value is 5. The loops and the
    // counting depend on this.
    long last() const { return isRange() ? hi : lo; }
    bool contains(long v) const { return v == lo || (isRange() && v >= lo && v <= hi); }
};

// One kind serves all items, which holds because the syntax check refuses a list mixing numbers
// and letters. An empty list keeps the default kind.
struct Range {
    std::string prefix;
    int kind = KIND_NUMBER;
    std::vector<Item> items;
};

// Reads a valid range text (checkRangeSyntax passed) into its parts.
bool parseRange(const char* text, Range* r) {
    const char* start = skipBlanks(text);
    const char* open = strchr(start, '[');
    const char* close = strrchr(start, ']');
    if (open == nullptr || close == nullptr || close < open)
        return false;
    r->prefix.assign(start, (size_t)(open - start));
    // Set by '-' and used up by the next value, which then becomes the upper bound of the last
    // item instead of a new one. For 1-16,20 the items end up as {1, 16} and {20, 0}.
    bool upper = false;
    for (const char* p = open + 1; p < close;) {
        char c = *p;
        if (c == ',' || isSpaceOrTab(c)) {
            p++;
            continue;
        }
        if (c == '-') {
            upper = true;
            p++;
            continue;
        }
        long v;
        if (isDigit(c)) {
            r->kind = KIND_NUMBER;
            // Passing &p as the end moves the scan past all the digits of the number, so 16 is
            // read once and not as 1 and 6.
            if (!readNumber(p, &v, &p))
                return false;
        } else {
            r->kind = KIND_LETTER;
            v = (unsigned char)c;
            p++;
        }
        if (upper && !r->items.empty())
            r->items.back().hi = v;
        else
            r->items.push_back(Item{v, 0});
        upper = false;
    }
    return true;
}

// Numbers are written without padding, so the member for 08 ends in 8. The buffer size is not
// checked here; the caller must provide room for the whole range text.
void writeMember(char* current, const Range& r, long value) {
    if (r.kind == KIND_NUMBER)
        sprintf(current, "%s%ld", r.prefix.c_str(), value);
    else
        sprintf(current, "%s%c", r.prefix.c_str(), (char)value);
}

// First value from v on within item j that no earlier item holds, or -1.
long firstNewValue(const Range& r, size_t j, long v) {
    const Item& item = r.items[j];
    while (v <= item.last()) {
        if (!item.contains(v))
            return -1;
        bool seen = false;
        for (size_t k = 0; k < j; k++) {
            if (r.items[k].contains(v)) {
                // Jumps past the whole earlier item instead of stepping by one. The scan then
                // restarts from the first item, since another earlier item may hold the new v. As
                // v grows with each jump, the loop ends.
                v = r.items[k].last() + 1;
                seen = true;
                break;
            }
        }
        if (!seen)
            return v;
    }
    return -1;
}

// A field holding a character that belongs in no index (an inner blank,
// punctuation): logged with the system's wording and refused.
int badFieldCharacter(const char* fn, const char* field) {
    rangeLog(LOG_ERR,
             "%s: %s contains illegal range specification, no white spaces between values is allowed",
             fn, field);
    return -1;
}

}  // namespace

int chkRangeField(char* field) {
    static const char* fn = "chkRangeField";
    if (field == nullptr)
        return -1;
    char* s = field;
    while (isSpaceOrTab(*s))
        s++;
    size_t len = strlen(s);
    // Trailing blanks are cut by writing into the caller's buffer, so field must be writable.
    while (len > 0 && isSpaceOrTab(s[len - 1]))
        s[--len] = '\0';
    if (len == 0) {
        rangeLog(LOG_ERR, "%s: range min/max Field cannot be NULL", fn);
        return -1;
    }
    for (size_t i = 0; i < len; i++) {
        char c = s[i];
        if (isDigit(c))
            continue;
        if (isLetter(c)) {
            if (i > 0) {
                rangeLog(LOG_ERR, "%s: %s Cannot mix digital and alphabetical indices", fn, s);
                return -1;
            }
            if (i != len - 1) {
                rangeLog(LOG_ERR, "%s: Alphabetical field can only be one letter", fn);
                return -1;
            }
            // Reached only when the field is exactly one letter: a longer one such as ab or a1 was
            // refused just above.
            return KIND_LETTER;
        }
        return badFieldCharacter(fn, s);
    }
    long v;
    // A field of digits alone can still fail here, when its number exceeds the range limit.
    if (!readNumber(s, &v)) {
        return badFieldCharacter(fn, s);
    }
    return KIND_NUMBER;
}

namespace {

// The bodies of the range functions, which may throw std::bad_alloc; the
// public functions at the end turn that into a failure.

char* nextToken(const char** position, const char* delimiters) {
    // One buffer serves every caller, including the syntax check, which tokenizes through here. A
    // token must therefore be copied before any range function is called again, and calls must not
    // run concurrently.
    static std::string token;
    if (position == nullptr || *position == nullptr)
        return nullptr;
    const char* p = *position;
    // Leading delimiters are skipped as a run, so empty pieces vanish: 1,,2 gives 1 and then 2.
    p += strspn(p, delimiters);
    if (*p == '\0') {
        *position = p;
        return nullptr;
    }
    size_t n = strcspn(p, delimiters);
    // Copied before *position advances, so an allocation failure leaves the caller's position
    // where it was.
    token.assign(p, n);
    *position = p + n;
    return token.data();
}

int rangeSyntaxOk(const char* text) {
    static const char* fn = "checkRangeSyntax";
    if (text == nullptr || text[0] == '\0')
        return 0;
    dok::UniqueMalloc<char> copy(strdup(text));
    if (!copy) {
        rangeLog(LOG_ERR, "%s: %s() failed", fn, "strdup");
        return 0;
    }
    const char* s = copy.get();
    const char* open = strchr(s, '[');
    if (open == nullptr) {
        rangeLog(LOG_DEBUG, "%s: %s does not contain [, skip the syntax check.", fn, text);
        return 0;
    }
    if (*skipBlanks(s) == '[') {
        rangeLog(LOG_ERR, "%s: %s does not contain a name", fn, text);
        return 0;
    }
    const char* firstClose = strchr(s, ']');
    size_t len = strlen(s);
    // Blanks after the closing bracket are tolerated, but any other trailing text is not:
    // node[1-3]x is refused.
    while (len > 0 && isSpaceOrTab(s[len - 1]))
        len--;
    if ((firstClose != nullptr && firstClose < open) || len == 0 || s[len - 1] != ']') {
        rangeLog(LOG_ERR, "%s: [] do not match in %s", fn, text);
        return 0;
    }

    std::string list(open + 1, s + len - 1);
    std::vector<std::string> items;
    const char* pos = list.c_str();
    // All items are copied out before any is split at '-', because the inner split reuses the same
    // static token buffer. An empty list, as in node[], produces no items and passes.
    while (const char* item = nextToken(&pos, ","))
        items.emplace_back(item);

    int kind = -1;
    for (const std::string& item : items) {
        std::vector<std::string> fields;
        if (item.find('-') != std::string::npos) {
            const char* fpos = item.c_str();
            while (const char* f = nextToken(&fpos, "-"))
                fields.emplace_back(f);
            // Exactly two bounds are required, so 1-2-3 and -5 are both refused, without a log
            // message.
            if (fields.size() != 2)
                return 0;
        } else {
            fields.push_back(item);
        }
        for (std::string& f : fields) {
            int k = chkRangeField(f.data());
            if (k < 0)
                return 0;
            // The first field fixes the kind and every later one must match it, across items as
            // well as within one: both a-3 and 1,b are refused.
            if (kind == -1) {
                kind = k;
            } else if (kind != k) {
                rangeLog(LOG_ERR, "%s: %s Cannot mix digital and alphabetical indices", fn, text);
                return 0;
            }
        }
    }
    return 1;
}

int inRange(const char* name, const char* text) {
    if (name == nullptr || name[0] == '\0' || text == nullptr || text[0] == '\0')
        return 0;
    if (!rangeSyntaxOk(text))
        return 0;
    Range r;
    if (!parseRange(text, &r))
        return 0;
    name = skipBlanks(name);
    // The name must be longer than the prefix, so that at least one character is left for the
    // index; node alone is no member of node[1-3].
    if (r.prefix.size() >= strlen(name) || strncmp(name, r.prefix.c_str(), r.prefix.size()) != 0)
        return 0;
    Index idx;
    // The kinds must agree because the values alone are ambiguous: the letter a and the number 97
    // are the same long in ASCII.
    if (!readIndex(name + r.prefix.size(), &idx) || idx.kind != r.kind)
        return 0;
    for (const Item& item : r.items) {
        if (item.contains(idx.value))
            return 1;
    }
    return 0;
}

long memberCount(const char* text) {
    if (text == nullptr || text[0] == '\0')
        return 0;
    // Matches the iteration, which yields a text failing the syntax check once, as it stands.
    if (!rangeSyntaxOk(text))
        return 1;
    Range r;
    if (!parseRange(text, &r))
        return 0;
    // Items may repeat or overlap: the members are their union.
    std::vector<std::pair<long, long>> spans;
    for (const Item& item : r.items)
        spans.emplace_back(item.lo, item.last());
    // Sorting by lower bound lets one pass form the union, since later spans can overlap only what
    // is already covered.
    std::sort(spans.begin(), spans.end());
    long count = 0, covered = -1;
    for (const auto& [lo, hi] : spans) {
        if (hi <= covered)
            continue;
        // Counts just the part beyond what is covered. For 1-5,3-8,7 the spans add 5, then 8 - 6 +
        // 1 = 3, and the last is skipped, giving 8.
        count += hi - std::max(lo, covered + 1) + 1;
        covered = hi;
    }
    return count;
}

char* nextMember(char* current, const char* text) {
    if (current == nullptr || text == nullptr || text[0] == '\0')
        return nullptr;
    if (!rangeSyntaxOk(text)) {
        // A non-empty current means the text was already handed out, so the second call ends the
        // iteration.
        if (current[0] != '\0')
            return nullptr;
        strcpy(current, text);
        return current;
    }
    Range r;
    if (!parseRange(text, &r))
        return nullptr;

    if (current[0] == '\0') {
        if (r.items.empty())
            return nullptr;
        writeMember(current, r, r.items[0].lo);
        return current;
    }

    size_t plen = r.prefix.size();
    if (strlen(current) <= plen || strncmp(current, r.prefix.c_str(), plen) != 0)
        return nullptr;
    Index idx;
    if (!readIndex(current + plen, &idx) || idx.kind != r.kind)
        return nullptr;

    // The current member's first place in the list; the answer is the next
    // value after it that has not come before.
    size_t j = 0;
    while (j < r.items.size() && !r.items[j].contains(idx.value))
        j++;
    if (j == r.items.size())
        return nullptr;
    long next = -1;
    // The rest of the current item comes first. With 1-3,2-5 and current at 3, this item is
    // finished, and the loop below starts the next one at 2 and moves on to 4.
    if (idx.value < r.items[j].last())
        next = firstNewValue(r, j, idx.value + 1);
    for (size_t k = j + 1; next < 0 && k < r.items.size(); k++)
        next = firstNewValue(r, k, r.items[k].lo);
    if (next < 0)
        return nullptr;
    // The buffer is written only at this point, so current keeps its old content when null is
    // returned.
    writeMember(current, r, next);
    return current;
}

}  // namespace

int checkRangeSyntax(const char* text) {
    return dok::failOnNoMemory(0, [&] { return rangeSyntaxOk(text); });
}

int nodeInAlphaNumericRange(const char* name, const char* text) {
    return dok::failOnNoMemory(0, [&] { return inRange(name, text); });
}

char* nextAlphaNumericRange(char* current, const char* text) {
    // A null result can mean either the end of the range or an allocation failure.
    return dok::failOnNoMemory((char*)nullptr, [&] { return nextMember(current, text); });
}

char* rangeToken(const char** position, const char* delimiters) {
    return dok::failOnNoMemory((char*)nullptr, [&] { return nextToken(position, delimiters); });
}

long dok::rangeMemberCount(const char* text) {
    // The fallback is -1 because 0 is a valid count, for instance for an empty list.
    return dok::failOnNoMemory(-1L, [&] { return memberCount(text); });
}
