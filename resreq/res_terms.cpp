// The compound and alternative term scanners.
#include "resreq/res_terms.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/str_util.h"
#include "resreq/resreq_internal.h"
#include "resreq/syntax_msg.h"

namespace {

// Cuts one term at a time off a compound or alternative requirement text and returns a trimmed
// copy, the numbers around it and a pointer to the rest of the caller's text. Each scanner
// finishes its syntax checks, the copy and the number conversions before it writes an output, so a
// failed call leaves the caller's variables unchanged. The copy stays in a file-wide buffer that
// the same scanner frees at its next call, even when that call fails.
const char kCurly[] = "Error with <%s>: Missing or misuse of curly brackets within resource requirement string";
const char kBadSlot[] = "Error with <%s>: Bad slot number";
const char kStarMissing[] = "Error with <%s>: A '*' may be missing in the resource requirement";
const char kEmpty[] = "Error near \"%s\" : empty section";

// Each scanner frees just its own slot, so an alternative's term can be passed to getNextResTerm
// and stays valid while its parts are scanned.
struct TermBuffers {
    char* compound = nullptr;
    char* alternative = nullptr;
};
TermBuffers buffers;

void skipWhite(char*& p) {
    while (dok::isBlank(*p))
        p++;
}

char* skipDigits(char* p) {
    while (isdigit((unsigned char)*p))
        p++;
    return p;
}

int fail(const char* format, const char* text) {
    setResreqSynErrMsg(format, text);
    return -1;
}

// "&&" where "*" was expected: the second "&" is removed from the text.
void dropDoubleAmpersand(char* p) {
    // This edits the caller's text in place, before the error message quotes it: "4&&{x}" becomes
    // "4&{x}". The ranges overlap, hence memmove, and the extra byte moves the terminator along.
    if (p[0] == '&' && p[1] == '&')
        memmove(p + 1, p + 2, strlen(p + 2) + 1);
}

// Finds the "}" of a braced part whose inner text starts at p: -1 with the
// message for no "}", an empty part, or a "{" before the "}".
int closingBrace(char* p, const char* text, char** close) {
    // The caller must have skipped white space first, otherwise "{ }" would not be seen as empty.
    // Braces do not nest here: in "a{b}" the "{" comes before the first "}" and is refused.
    char* c = strchr(p, '}');
    if (c == nullptr)
        return fail(kCurly, text);
    if (c == p)
        return fail(kEmpty, text);
    char* open = strchr(p, '{');
    if (open != nullptr && open < c)
        return fail(kCurly, text);
    *close = c;
    return 0;
}

// A copy of [from, to) with trailing white space removed, in *slot.
int keepTerm(char** slot, const char* from, const char* to) {
    size_t n = (size_t)(to - from);
    char* copy = static_cast<char*>(malloc(n + 1));
    if (copy == nullptr) {
        setResreqSynErrMsg("%s", "Memory allocation fail");
        return -5;
    }
    memcpy(copy, from, n);
    copy[n] = '\0';
    // Trimming goes through a separate cursor, so the slot keeps the address that malloc returned
    // and that free needs later.
    char* cursor = copy;
    trimSpaces(&cursor);
    *slot = copy;
    return 0;
}

// A decimal number from digits; false when it is no int.
bool toInt(const std::string& digits, int* out) {
    if (!isint_(digits.c_str()))
        return false;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be taken for a new one.
    errno = 0;
    long v = strtol(digits.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return false;
    *out = (int)v;
    return true;
}

// The compound list inside an alternative term; *close the closing "}".
int compoundInner(char* inner, const char* text, std::string* count, char** partStart, char** termEnd,
                  char** close) {
    char* p = inner;
    char* firstPartStart = nullptr;
    char* lastPartClose = nullptr;
    int part = 0;
    // Each round reads one part, an optional count with "*" and then a braced text. A "+" starts
    // another round, and the "}" of the surrounding term ends the loop.
    for (;;) {
        char* digitsEnd = skipDigits(p);
        // A count is kept for a first part that stays alone; a second part clears it, so the slots
        // of a longer list come out as -1.
        if (part == 0)
            *count = std::string(p, (size_t)(digitsEnd - p));
        else
            count->clear();
        bool hasDigits = digitsEnd > p;
        p = digitsEnd;
        skipWhite(p);
        if (hasDigits) {
            if (*p != '*') {
                if (*p == '.')
                    return fail("Error with <%s>: Slot number is not valid", text);
                dropDoubleAmpersand(p);
                return fail(kStarMissing, text);
            }
            p++;
        }
        skipWhite(p);
        if (*p != '{')
            return fail(*p == '*' ? "Error with <%s>: possible duplication '*'" : kCurly, text);
        p++;
        skipWhite(p);
        char* partClose = nullptr;
        if (closingBrace(p, text, &partClose) != 0)
            return -1;
        if (part == 0)
            firstPartStart = p;
        lastPartClose = partClose;
        p = partClose + 1;
        skipWhite(p);
        if (*p == '+') {
            p++;
            skipWhite(p);
            // A "+" promises another part, so "2*{a} + }" is refused as an empty section.
            if (*p == '\0' || *p == '}')
                return fail(kEmpty, text);
            part++;
            continue;
        }
        if (*p != '}')
            return -1;
        *close = p;
        *termEnd = part == 0 ? lastPartClose : lastPartClose + 1;
        *partStart = part == 0 ? firstPartStart : inner;
        // For "2*{a}" the term is "a" and the count "2". For "2*{a}+{b}" the term is the whole
        // list, and its end lies one past the last part's "}" so that the copy includes that
        // brace.
        return part == 0 ? 1 : 2;
    }
}

}  // namespace

int getNextResTerm(char* text, int* slots, char** term, char** rest) {
    // The previous term is freed before text is read, so text must not point into a term this
    // scanner returned earlier.
    free(buffers.compound);
    buffers.compound = nullptr;
    if (text == nullptr || slots == nullptr || term == nullptr || rest == nullptr)
        return fail("%s", "Empty resource requirement string");
    char* p = text;
    skipWhite(p);
    if (*p == '-')
        return fail(kBadSlot, text);
    char* digitsEnd = skipDigits(p);
    std::string digits(p, (size_t)(digitsEnd - p));
    p = digitsEnd;
    if (!digits.empty()) {
        skipWhite(p);
        if (*p != '*') {
            if (*p == '.')
                return fail(kBadSlot, text);
            dropDoubleAmpersand(p);
            return fail(kStarMissing, text);
        }
        p++;
        skipWhite(p);
        if (*p != '{')
            return fail(*p == '*' ? "Error with <%s>: possibly duplicated '*'" : kCurly, text);
    } else if (*p != '{') {
        return fail(kCurly, text);
    }
    // Example: "4*{ x } + 2*{y}" gives slots 4, term "x" and the rest " + 2*{y}"; dealing with the
    // "+" is left to the caller.
    p++;
    skipWhite(p);
    char* close = nullptr;
    if (closingBrace(p, text, &close) != 0)
        return -1;
    char* kept = nullptr;
    if (int rc = keepTerm(&kept, p, close); rc != 0)
        return rc;
    int n = -1;
    // Without digits n stays -1, and an explicit 0 is refused. The copy is not yet in the buffer
    // at this point, so it has to be freed here.
    if (!digits.empty() && (!toInt(digits, &n) || n == 0)) {
        free(kept);
        return fail(kBadSlot, text);
    }
    buffers.compound = kept;
    *slots = n;
    *term = kept;
    *rest = close + 1;
    return 0;
}

int getNextAlternativeResTerm(char* text, int* slots, int* delay, char** term, char** rest) {
    free(buffers.alternative);
    buffers.alternative = nullptr;
    if (text == nullptr || slots == nullptr || delay == nullptr || term == nullptr || rest == nullptr)
        return fail("%s", "Empty resource requirement string");
    char* p = text;
    skipWhite(p);
    if (*p != '{')
        return fail(kCurly, text);
    p++;
    skipWhite(p);
    char* inner = p;
    // A compound list: digits, "*" and "{" after optional white space.
    char* q = skipDigits(inner);
    // The text counts as a compound list when its first part has a count. "{{a}+2*{b}}" has none
    // there, so it goes to closingBrace, which refuses the inner "{".
    bool compound = q > inner;
    if (compound) {
        skipWhite(q);
        compound = *q == '*';
        if (compound) {
            q++;
            skipWhite(q);
            compound = *q == '{';
        }
    }
    std::string count;
    char* termStart = inner;
    char* termEnd = nullptr;
    char* close = nullptr;
    if (!compound) {
        if (closingBrace(inner, text, &close) != 0)
            return -1;
        termEnd = close;
    } else {
        // A single part's term is its inner text, several parts' the whole list.
        if (compoundInner(inner, text, &count, &termStart, &termEnd, &close) < 0)
            return -1;
    }
    char* after = close + 1;
    char* r = after;
    skipWhite(r);
    std::string delayDigits;
    if (*r == '@') {
        r++;
        skipWhite(r);
        char* e = skipDigits(r);
        if (e == r) {
            setResreqSynErrMsg("Error with <%s>: Delay value may be missing from an alternative resource requirement "
                               "term",
                               text);
            return -5;
        }
        delayDigits.assign(r, (size_t)(e - r));
        // The rest moves behind the delay when there is one: "{a}@30 || {b}" gives delay 30 and
        // the rest " || {b}". Without "@" it starts right after the "}", white space included.
        after = e;
    }
    // The -1 keeps a missing delay apart from an explicit "@0".
    int n = -1, d = -1;
    if (!count.empty() && !toInt(count, &n))
        return fail(kBadSlot, text);
    if (!delayDigits.empty() && !toInt(delayDigits, &d))
        return fail("Error with <%s>: Delay number is not valid", text);
    char* kept = nullptr;
    if (int rc = keepTerm(&kept, termStart, termEnd); rc != 0)
        return rc;
    buffers.alternative = kept;
    *slots = n;
    *delay = d;
    *term = kept;
    *rest = after;
    return 0;
}

namespace dok {

void freeResTermBuffers() {
    free(buffers.compound);
    free(buffers.alternative);
    // Resetting the slots keeps the next scanner call from freeing the same memory again.
    buffers = TermBuffers{};
}

}  // namespace dok
