// Number and string helpers: number checks and conversions, bounded copies,
// tokens and name patterns.
#include "base/str_util.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/toolkit.h"

namespace {

// Reads numbers out of texts, copies and appends within fixed sizes, and cuts and matches names.
// The integer and float converters first run the matching check on the whole text and report a
// refusal as a special value, INT_MAX or 2^31, not through errno. The bounded writers measure
// before they copy, so a result that does not fit is cut or emptied but still terminated. Between
// calls only getNextToken's static area is kept; getValPair goes through it too and so overwrites
// a token the caller still holds.
constexpr double kFloatMax = 3.4028234663852886e38;

// A range error left over from an earlier call must not reject this value;
// any other errno value is left for its owner.
void clearRangeError() {
    if (errno == ERANGE)
        errno = 0;
}

// True for "" as well, so callers that need a number test for an empty text first. The cast to
// unsigned char is needed because isdigit is undefined for negative char values.
bool allDigits(const char* s) {
    for (; *s != '\0'; s++)
        if (!isdigit(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

}  // namespace

// ---- Number checks and conversions ----------------------------------------

int isanumber_(const char* s) {
    if (s == nullptr || *s == '\0')
        return 0;
    clearRangeError();
    char* end = nullptr;
    double v = strtod(s, &end);
    // end == s means nothing was converted, and *end not zero means text is left over, so "1.5x"
    // and "1.5 " are both refused.
    if (errno == ERANGE || end == s || *end != '\0')
        return 0;
    // Written so that NaN fails both comparisons.
    if (!(v > -kFloatMax && v <= kFloatMax))
        return 0;
    return 1;
}

int islongint_(const char* s) {
    long long v;
    // The digit check comes before the parse to shut out signs and blanks; the parse is then left
    // to refuse values too large for 64 bits.
    return s != nullptr && *s != '\0' && allDigits(s) && dok::parseNumber(s, v) ? 1 : 0;
}

int isdigitstr_(const char* s) {
    if (s == nullptr || *s == '\0')
        return 0;
    return allDigits(s) ? 1 : 0;
}

// Only the characters are checked, so "." passes as well as "", while a sign or an exponent is
// refused.
int isfloatstr_(const char* s) {
    if (s == nullptr)
        return 0;
    int points = 0;
    for (; *s != '\0'; s++) {
        if (*s == '.') {
            if (++points > 1)
                return 0;
        } else if (!isdigit(static_cast<unsigned char>(*s))) {
            return 0;
        }
    }
    return 1;
}

int64_t atoi64_(const char* s) {
    long long v = 0;
    // The two lowest 64-bit values, ending in 807 and 808, also give 0, so a result of 0 does not
    // tell a refused text from "0".
    if (s == nullptr || dok::parseLeadingNumber(s, v) == 0 || v < -9223372036854775806LL)
        return 0;
    return v;
}

int isint_(const char* s) {
    long v = 0;
    if (s == nullptr || *s == '\0')
        return 0;
    size_t used = dok::parseLeadingNumber(s, v);
    if (used == 0 || s[used] != '\0')
        return 0;
    // The value is read as a long so that one just outside int can be seen and refused here
    // instead of wrapping. The two lowest int values are refused too.
    if (v < -2147483646L || v > 2147483647L)
        return 0;
    return 1;
}

int my_atoi(const char* s, int upper, int lower) {
    int v = 0;
    if (!isint_(s) || dok::parseLeadingNumber(s, v) == 0)
        return INT_MAX;
    // Both bounds are excluded: with upper 10 and lower 0, "9" gives 9 and "10" gives INT_MAX. As
    // upper cannot exceed INT_MAX, an accepted value is never INT_MAX itself.
    if (v <= lower || v >= upper)
        return INT_MAX;
    return v;
}

float my_atof(const char* s, float upper, float lower) {
    if (!isanumber_(s))
        return 2147483648.0f;
    // isanumber_ has kept the value within float's range, so the narrowing is defined. The bounds
    // are compared after it: "0.1" with upper 0.1f rounds to exactly the bound and is refused.
    float v = static_cast<float>(strtod(s, nullptr));
    if (v <= lower || v >= upper)
        return 2147483648.0f;
    return v;
}

// ---- Texts and memory ---------------------------------------------------------

char* putstr_(const char* s) {
    return strdup(s != nullptr ? s : "");
}

void* myrealloc(void* block, size_t size) {
    if (block == nullptr)
        return malloc(size);
    return realloc(block, size);
}

void* safe_calloc(size_t count, size_t size) {
    if (count == 0)
        return nullptr;
    return calloc(count, size);
}

void strToLower_(char* s) {
    if (s == nullptr)
        return;
    for (; *s != '\0'; s++)
        *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
}

// Each character is read before its place is written, so dest may be s itself.
void upperStr(const char* s, char* dest) {
    if (dest == nullptr)
        return;
    if (s == nullptr) {
        *dest = '\0';
        return;
    }
    for (; *s != '\0'; s++, dest++)
        *dest = static_cast<char>(toupper(static_cast<unsigned char>(*s)));
    *dest = '\0';
}

int putEnv(const char* name, const char* value) {
    if (name == nullptr || *name == '\0')
        return 0;
    return setenv(name, value != nullptr ? value : "", 1) == 0 ? 0 : -1;
}

char* mystrncpy(char* dest, const char* src, int size) {
    if (dest == nullptr || size <= 0)
        return dest;
    size_t n = static_cast<size_t>(size);
    // strncpy adds no zero when src fills the buffer, hence the forced one after it: size 4 turns
    // "abcd" into "abc". A shorter src has the rest of dest filled with zeros.
    strncpy(dest, src != nullptr ? src : "", n);
    dest[n - 1] = '\0';
    return dest;
}

int sstrncpy(char* dest, const char* src, int size) {
    if (dest == nullptr || src == nullptr || size < 1)
        return -1;
    size_t n = static_cast<size_t>(size);
    size_t len = strnlen(src, n);
    // No zero within the first n bytes means the text and its zero need more than n: with size 4,
    // "abc" fits and "abcd" does not.
    if (len == n) {
        dest[0] = '\0';
        return -1;
    }
    memcpy(dest, src, len + 1);
    return 0;
}

int sstrnlen(const char* s, int size) {
    if (s == nullptr || size < 1)
        return -1;
    const void* z = memchr(s, '\0', static_cast<size_t>(size));
    if (z == nullptr)
        return -1;
    return static_cast<int>(static_cast<const char*>(z) - s);
}

int ssnprintf(char* buf, int size, const char* fmt, ...) {
    if (buf == nullptr || size < 1)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, static_cast<size_t>(size), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole output would have, without the zero, so a result
    // equal to size has already lost a character.
    if (n < 0 || n >= size) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

int snprintfcat(char* buf, int size, const char* fmt, ...) {
    int len = sstrnlen(buf, size);
    if (len < 0)
        return -1;
    // The room counts the terminating zero, so 1 means the buffer is full. The arguments must not
    // point into buf, which is being written.
    int room = size - len;
    if (room <= 1)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + len, static_cast<size_t>(room), fmt, ap);
    va_end(ap);
    if (n < 0) {
        buf[len] = '\0';
        return -1;
    }
    return n >= room ? -1 : 0;
}

int kx_strcat(char* buf, int size, const char* text) {
    if (buf == nullptr || text == nullptr || size < 1)
        return -1;
    size_t n = static_cast<size_t>(size);
    size_t len = strnlen(buf, n);
    if (len == n) {
        // The buffer's text has no end inside the buffer: make it end there.
        buf[n - 1] = '\0';
        return -1;
    }
    size_t room = n - len;  // at least 1, counting the terminating zero
    size_t add = strnlen(text, room);
    if (add < room) {
        memcpy(buf + len, text, add + 1);
        return 0;
    }
    // Fills what is left and keeps the last byte for the zero: size 6 holding "abc" has room 3, so
    // "defg" adds "de" and buf ends as "abcde".
    memcpy(buf + len, text, room - 1);
    buf[n - 1] = '\0';
    return -1;
}

char* kx_appendstring(char* heapText, const char* text) {
    if (heapText == nullptr)
        return putstr_(text);
    if (text == nullptr)
        return heapText;
    size_t a = strlen(heapText);
    size_t b = strlen(text);
    // The old pointer may be invalid after this, so the caller must go on with the returned one.
    // For the same reason text must not point into heapText.
    char* grown = static_cast<char*>(realloc(heapText, a + b + 1));
    if (grown == nullptr)
        return heapText;
    memcpy(grown + a, text, b + 1);
    return grown;
}

int repeatedName(const char* name, char** names, int count) {
    if (name == nullptr || names == nullptr)
        return 0;
    for (int i = 0; i < count && names[i] != nullptr; i++)
        if (strcmp(names[i], name) == 0)
            return 1;
    return 0;
}

char* trimCharInStr(const char* text, const char* delims) {
    if (text == nullptr)
        return nullptr;
    if (delims == nullptr)
        delims = "";
    std::string kept;
    // Characters are dropped wherever they stand, not just at the ends: "a b c" without blanks
    // becomes "abc".
    for (const char* p = text; *p != '\0'; p++)
        if (strchr(delims, *p) == nullptr)
            kept += *p;
    if (kept.empty())
        return nullptr;
    return strdup(kept.c_str());
}

// ---- Tokens and patterns -------------------------------------------------------

char* getNextToken(char** cursor) {
    static char token[512];
    if (cursor == nullptr || *cursor == nullptr || **cursor == '\0')
        return nullptr;
    char* p = *cursor;
    // Skips one separator only, the one the previous call stopped at. "a=1:b" gives "a", "1", "b",
    // while "a::b" gives an empty token between "a" and "b".
    if (*p == ':' || *p == '=' || *p == ' ')
        p++;
    size_t len = strnlen(p, sizeof token);
    if (len == 0 || len >= sizeof token)
        return nullptr;
    memcpy(token, p, len + 1);
    // The copy holds the whole rest of the text; cutting at ':' and then at '=' ends it at
    // whichever comes first. A blank does not end a token.
    char* cut = strchr(token, ':');
    if (cut != nullptr)
        *cut = '\0';
    cut = strchr(token, '=');
    if (cut != nullptr)
        *cut = '\0';
    *cursor = p + strlen(token);
    return token;
}

int getValPair(char** cursor, int* first, int* second) {
    *first = INT_MAX;
    *second = INT_MAX;
    char* token = getNextToken(cursor);
    if (token == nullptr || *token == '\0')
        return 0;
    // Copied out of the static area so that the two sides can be split apart.
    std::string left = token;
    std::string right;
    bool hasRight = false;
    size_t sep = left.find_first_of(",/");
    if (sep != std::string::npos) {
        // Only the first separator splits: "3,7" gives 3 and 7, "3," leaves second at INT_MAX, and
        // "3,4,5" fails because "4,5" is no integer.
        right = left.substr(sep + 1);
        left.resize(sep);
        hasRight = !right.empty();
    }
    bool hasLeft = !left.empty();
    if (!hasLeft && !hasRight)
        return -1;
    // Both sides are checked before either output is set, so a failure leaves both at INT_MAX. The
    // cursor has moved past the token even then.
    if ((hasLeft && !isint_(left.c_str())) || (hasRight && !isint_(right.c_str())))
        return -1;
    if (hasLeft)
        dok::parseLeadingNumber(left, *first);
    if (hasRight)
        dok::parseLeadingNumber(right, *second);
    return 0;
}

int parseString2Tokens(const char* text, int extra, char*** tokens, int* count) {
    static const char fname[] = "parseString2Tokens";
    if (text == nullptr || tokens == nullptr || count == nullptr)
        return -1;
    const bool trace = dok::debugOn(LC_TRACE);
    if (trace) {
        kx_syslog(LOG_DEBUG, "%s: Entering...", fname);
        kx_syslog(LOG_DEBUG, "%s: string=%s extra=%d", fname, text, extra);
    }
    std::vector<std::string> words;
    const char* p = text;
    for (;;) {
        while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
            p++;
        if (*p == '\0')
            break;
        if (*p == '\'') {
            // The search starts after the opening quote, so '' gives an empty token. Blanks inside
            // the quotes are kept.
            const char* close = strchr(p + 1, '\'');
            if (close == nullptr) {
                if (trace)
                    kx_syslog(LOG_DEBUG, "%s: Unmatched '", fname);
                return -2;
            }
            words.emplace_back(p + 1, close);
            p = close + 1;
        } else {
            const char* start = p;
            // A quote ends a plain word too: ab'c d'e becomes the three tokens "ab", "c d" and
            // "e".
            while (*p != '\0' && !isspace(static_cast<unsigned char>(*p)) && *p != '\'')
                p++;
            words.emplace_back(start, p);
        }
    }
    if (words.empty())
        return -2;
    // A negative extra counts as 0. With an extra of 1 the zeroed slot leaves the vector ended by
    // a null pointer.
    size_t slots = words.size() + static_cast<size_t>(extra > 0 ? extra : 0);
    char** vec = static_cast<char**>(calloc(slots, sizeof(char*)));
    if (vec == nullptr)
        return -2;
    for (size_t i = 0; i < words.size(); i++) {
        vec[i] = strdup(words[i].c_str());
        if (vec[i] == nullptr) {
            // Frees the copies made so far; the outputs are set only after every copy has
            // succeeded, so the caller's variables stay untouched on failure.
            for (size_t j = 0; j < i; j++)
                free(vec[j]);
            free(vec);
            return -2;
        }
    }
    *tokens = vec;
    *count = static_cast<int>(words.size());
    return *count;
}

int matchName(const char* pattern, const char* name) {
    if (pattern == nullptr || name == nullptr)
        return 0;
    const char* p = pattern;
    const char* n = name;
    for (; *p != '\0' && *p != '['; p++, n++) {
        // Tested before the end of the name, so "ho*" accepts "ho" itself.
        if (*p == '*')
            return 1;
        if (*n == '\0' || *n == '[' || *p != *n)
            return 0;
    }
    // The pattern is used up here, so the name must be at a boundary: "host1" accepts "host1[3]"
    // and "host1/x" but not "host10".
    return (*n == '\0' || *n == '[' || *n == '/') ? 1 : 0;
}

int matchNameEx(const char* pattern, const char* name) {
    if (pattern == nullptr || name == nullptr)
        return 0;
    // Iterative glob: remember the last star and where the name stood, and on
    // a mismatch let that star swallow one more character. Gives the same
    // answer as trying every suffix after a star, without the exponential cost.
    const char* p = pattern;
    const char* n = name;
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*n != '\0') {
        // The star is tested before plain equality, so a '*' in the name cannot use up the
        // pattern's star as an ordinary character.
        if (*p == '*') {
            star = p++;
            resume = n;
        } else if (*p != '\0' && *p == *n) {
            p++;
            n++;
        } else if (star != nullptr) {
            // For "a*bc" on "abbc" the star first takes nothing, 'c' then meets the second 'b',
            // and the retry with one 'b' swallowed matches. Going back to the latest star is
            // enough, as earlier ones need not take more.
            p = star + 1;
            n = ++resume;
        } else {
            return 0;
        }
    }
    // The name is used up; stars left over match nothing, and anything else left in the pattern is
    // a mismatch.
    while (*p == '*')
        p++;
    return *p == '\0' ? 1 : 0;
}

int matchNameExWrap(const char* pattern, const char* name) {
    if (pattern == nullptr || name == nullptr)
        return 0;
    // Cutting both sides drops the bracketed parts from the comparison: "node*[1]" accepts
    // "node7[2]".
    std::string p(pattern, strcspn(pattern, "["));
    std::string n(name, strcspn(name, "["));
    if (p.empty() || n.empty())
        return 0;
    return matchNameEx(p.c_str(), n.c_str());
}

int equalHost_(const char* a, const char* b) {
    if (a == nullptr)
        a = "";
    if (b == nullptr)
        b = "";
    size_t la = strlen(a);
    size_t lb = strlen(b);
    size_t n = la < lb ? la : lb;
    if (strncasecmp(a, b, n) != 0)
        return 0;
    // At least one of the two texts ends at n; the other must end there too or go on with a new
    // label. Either argument may be the longer one.
    return (a[n] == '.' || a[n] == '\0') && (b[n] == '.' || b[n] == '\0') ? 1 : 0;
}

bool dok::nameOrShortFormOf(const char* asked, const char* listed) {
    if (asked == nullptr)
        asked = "";
    if (listed == nullptr)
        listed = "";
    const size_t n = strlen(asked);
    // A listed name shorter than asked already differs at its terminating zero, so listed[n] is
    // read only when it lies within the text. An empty asked name does not match "hosta", since
    // listed[0] is then 'h'.
    return strncasecmp(asked, listed, n) == 0 && (listed[n] == '\0' || listed[n] == '.');
}
