// Word and value scanners of the configuration files, and the doubled-quote
// string form of the provisioning event log.
#include "base/lexer.h"

#include <cstdlib>
#include <cstring>

#include "base/errors.h"
#include "base/mbtext.h"
#include "base/grow_buf_internal.h"
#include "base/lines.h"

namespace {

// The scanners report a bad quoted string with error 126, the number their
// callers test for.
constexpr int kxeBadQuotedString = KXE_HOST_EXITING;

bool isWhite(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One buffer per scanner, so that a group from one of them outlives a call to another. They stay
// allocated between calls; free4words() empties them all.
GrowBuf setBuf;       // getNextWordSet2
GrowBuf groupBuf;     // getNextValueQ_
GrowBuf groupExBuf;   // getNextValueQEx_
GrowBuf groupLongBuf; // getNextValueQLong_
GrowBuf group2Buf;    // getNextValueQ2_
GrowBuf bracketBuf;   // stripBlanksBetweenBrackets

// Copies the next run of characters that stop() does not end, after skipping
// those that skip() accepts, into buf (at most size - 1 characters).
template <class Skip, class Stop>
char* scanInto(char** line, char* buf, size_t size, Skip skip, Stop stop) {
    if (line == nullptr || *line == nullptr || buf == nullptr || size == 0)
        return nullptr;
    char* p = *line;
    while (*p != '\0' && skip(*p))
        p++;
    size_t n = 0;
    // When buf is full the cursor stays inside the word and the next call takes up the rest: with
    // size 4, "abcdef" gives "abc", then "def".
    while (*p != '\0' && !stop(*p) && n < size - 1)
        buf[n++] = *p++;
    *line = p;
    if (n == 0)
        return nullptr;
    buf[n] = '\0';
    return buf;
}

char* scanPlain(char** line, char* buf, size_t size) {
    return scanInto(line, buf, size, isWhite, isWhite);
}

// White space between "[" and the next "]" is dropped, outside it ends the word.
char* scanBracketed(char** line, char* buf, size_t size) {
    if (line == nullptr || *line == nullptr || buf == nullptr || size == 0)
        return nullptr;
    char* p = *line;
    while (isWhite(*p))
        p++;
    size_t n = 0;
    bool inside = false;
    while (*p != '\0' && n < size - 1) {
        char c = *p;
        if (isWhite(c)) {
            if (!inside)
                break;
            p++;
            continue;
        }
        if (c == '[')
            inside = true;
        else if (c == ']')
            inside = false;
        buf[n++] = c;
        p++;
    }
    *line = p;
    if (n == 0)
        return nullptr;
    buf[n] = '\0';
    return buf;
}

// plain: words joined by one blank, and the closing character must end its word. nested: inner
// groups are counted. keepWhite: the white space of the line is kept as it stands.
enum class GroupKind { plain, nested, keepWhite };

// Index of the closing character that ends a nested group, or -1.
long nestedClose(const char* s, char open, char close) {
    // The text starts after the group's own opening character, so the closing character met at
    // level 0 is the group's. In "a (b) c)" the one at index 4 only brings level back to 0, and
    // index 7 is returned.
    int level = 0;
    for (long i = 0; s[i] != '\0'; i++) {
        if (s[i] == open) {
            level++;
        } else if (s[i] == close) {
            if (level == 0)
                return i;
            level--;
        }
    }
    return -1;
}

// Outcome of looking for the end of a group in what has been gathered.
enum class Cut { open, done, bad };

// Looks for the end of the group in its first word, and for nested groups in all that has been
// gathered. A hit cuts the text there in place.
Cut decideFirst(GrowBuf& g, char open, char close, GroupKind kind) {
    if (kind == GroupKind::nested) {
        long i = nestedClose(g.data(), open, close);
        if (i < 0)
            return Cut::open;
        g.data()[i] = '\0';
        return Cut::done;
    }
    char* c = strchr(g.data(), close);
    if (c == nullptr)
        return Cut::open;
    if (kind == GroupKind::plain && c[1] != '\0' && !isWhite(c[1]))
        return Cut::bad;
    *c = '\0';
    return Cut::done;
}

// Runs after each further word. Nested groups are counted again from the start, because a level
// opened in an earlier word may close in this one. The other kinds take the last closing
// character: the words "(x" and "a)b)" give "x a)b".
Cut decideNext(GrowBuf& g, char open, char close, GroupKind kind) {
    if (kind == GroupKind::nested)
        return decideFirst(g, open, close, kind);
    char* c = strrchr(g.data(), close);
    if (c == nullptr)
        return Cut::open;
    if (kind == GroupKind::plain && c[1] != '\0')
        return Cut::bad;
    *c = '\0';
    return Cut::done;
}

// Gathers a group word by word in g. A value that does not start with the opening character is
// handed back in getNextWord_'s own buffer instead, so where the result lives depends on the
// input. g is cleared first, and an earlier group is gone in either case.
char* scanGroup(GrowBuf& g, char** line, char open, char close, GroupKind kind) {
    kxerrno = KXE_NO_ERROR;
    g.clear();
    char* word = getNextWord_(line);
    if (word == nullptr)
        return nullptr;
    if (word[0] != open)
        return word;
    // The opening character stands alone, as in "( x y )", so the group's text starts with the
    // next word.
    if (word[1] == '\0') {
        word = getNextWord_(line);
        if (word == nullptr) {
            kxerrno = KXE_QAL_CONF_SYNTAX;
            return nullptr;
        }
    } else {
        word++;
    }
    size_t wl = strlen(word);
    // Room for the word and its zero in both cases: 511 characters fit 512 bytes exactly, and from
    // 512 on twice the length is more than enough.
    if (!g.init(wl >= 512 ? 2 * wl : 512)) {
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    // The word must be copied out before the next one is scanned, since getNextWord_ reuses its
    // buffer. An empty group "()" arrives here as ")" and ends as an empty string, not null.
    memcpy(g.data(), word, wl + 1);
    g.len = wl;
    switch (decideFirst(g, open, close, kind)) {
    case Cut::done:
        return g.data();
    case Cut::bad:
        kxerrno = KXE_QAL_CONF_SYNTAX;
        return nullptr;
    case Cut::open:
        break;
    }
    for (;;) {
        word = kind == GroupKind::keepWhite ? getNextWordNoStrip_(line) : getNextWord_(line);
        if (word == nullptr) {
            kxerrno = KXE_QAL_CONF_SYNTAX;
            return nullptr;
        }
        if (word[0] == close && word[1] == '\0')
            return g.data();
        wl = strlen(word);
        size_t blank = kind == GroupKind::keepWhite ? 0 : 1;
        // When the group cannot grow, what was gathered is the answer.
        if (!g.reserve(wl + blank + 1, wl + 512))
            return g.data();
        if (blank)
            g.data()[g.len++] = ' ';
        memcpy(g.data() + g.len, word, wl + 1);
        g.len += wl;
        switch (decideNext(g, open, close, kind)) {
        case Cut::done:
            return g.data();
        case Cut::bad:
            kxerrno = KXE_QAL_CONF_SYNTAX;
            return nullptr;
        case Cut::open:
            break;
        }
    }
}

}  // namespace

char* getNextWord_(char** line) {
    static char buf[4096];
    return scanPlain(line, buf, sizeof buf);
}

char* getNextWord_r(char** line, char* buf, int size) {
    if (size <= 0)
        return nullptr;
    return scanPlain(line, buf, static_cast<size_t>(size));
}

char* getNextWord1_(char** line) {
    static char buf[4608];
    // Only white space is skipped but more characters end the word, so the caller has to step over
    // a comma or bracket itself: "a,b" gives "a", then null until the cursor is moved past the
    // comma.
    return scanInto(line, buf, sizeof buf, isWhite,
                    [](char c) { return isWhite(c) || c == ',' || c == '[' || c == ']'; });
}

char* getNextWord2_(char** line) {
    static char buf[4096];
    return scanBracketed(line, buf, sizeof buf);
}

char* getNextWord2_r(char** line, char* buf, int size) {
    if (size <= 0)
        return nullptr;
    return scanBracketed(line, buf, static_cast<size_t>(size));
}

char* getNextWordNoStrip_(char** line) {
    static char buf[4096];
    if (line == nullptr || *line == nullptr || **line == '\0')
        return nullptr;
    char* p = *line;
    size_t n = 0;
    while (*p != '\0' && isWhite(*p) && n < sizeof buf - 1)
        buf[n++] = *p++;
    while (*p != '\0' && !isWhite(*p) && n < sizeof buf - 1)
        buf[n++] = *p++;
    buf[n] = '\0';
    *line = p;
    return buf;
}

char* getNextWordSet(char** line, const char* set) {
    static char buf[4608];
    auto inSet = [set](char c) { return isCharInSet(c, set) != 0; };
    return scanInto(line, buf, sizeof buf, inSet, inSet);
}

char* getNextWordSet2(char** line, const char* set) {
    setBuf.clear();
    if (line == nullptr || *line == nullptr)
        return nullptr;
    char* p = *line;
    while (*p != '\0' && isCharInSet(*p, set))
        p++;
    if (*p == '\0') {
        *line = p;
        return nullptr;
    }
    if (!setBuf.init(4608)) {
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    while (*p != '\0' && !isCharInSet(*p, set)) {
        if (!setBuf.push(*p, 512)) {
            setBuf.clear();
            kxerrno = KXE_NO_MEMORY;
            return nullptr;
        }
        p++;
    }
    *line = p;
    return setBuf.data();
}

// kxerrno is not reset here: a caller that wants to tell the end from a bad quoted string has to
// clear it before the call.
char* getNextStr_(char** line, const char* quotes) {
    static char buf[2048];
    if (line == nullptr || *line == nullptr)
        return nullptr;
    char* p = *line;
    while (*p == ' ')
        p++;
    if (*p == '\0') {
        *line = p;
        return nullptr;
    }
    if (quotes != nullptr && isCharInSet(*p, quotes)) {
        char* start = p + 1;
        const char* end = nullptr;
        // The order of the set decides, not the nearest quote: with a set of double quote then
        // single quote, 'a" b' ends at the double quote and gives a.
        for (const char* q = quotes; *q != '\0' && end == nullptr; q++)
            end = strchr(start, *q);
        // A quoted string is one value: it is never cut into pieces.
        size_t n = end != nullptr ? static_cast<size_t>(end - start) : 0;
        // The cursor is left before the value on these errors, so calling again reports the same
        // one.
        if (end == nullptr || n == 0 || n > sizeof buf - 1) {
            kxerrno = kxeBadQuotedString;
            return nullptr;
        }
        memcpy(buf, start, n);
        buf[n] = '\0';
        *line = start + n + 1;
        if (strspn(buf, " ") == n) {
            kxerrno = kxeBadQuotedString;
            return nullptr;
        }
        return buf;
    }
    size_t n = 0;
    while (*p != '\0' && *p != ' ' && !(quotes != nullptr && isCharInSet(*p, quotes)) &&
           n < sizeof buf - 1)
        buf[n++] = *p++;
    *line = p;
    if (n == 0)
        return nullptr;
    buf[n] = '\0';
    return buf;
}

char* getNextValueQ_(char** line, char open, char close) {
    return scanGroup(groupBuf, line, open, close, GroupKind::plain);
}

char* getNextValueQEx_(char** line, char open, char close) {
    return scanGroup(groupExBuf, line, open, close, GroupKind::nested);
}

char* getNextValueQLong_(char** line, char open, char close) {
    return scanGroup(groupLongBuf, line, open, close, GroupKind::keepWhite);
}

char* getNextValueQ2_(char** line, char open, char close) {
    kxerrno = KXE_NO_ERROR;
    group2Buf.clear();
    if (line == nullptr || *line == nullptr)
        return nullptr;
    char* p = *line;
    while (isWhite(*p))
        p++;
    if (*p == '\0') {
        *line = p;
        return nullptr;
    }
    if (!group2Buf.init(512)) {
        kxerrno = KXE_NO_MEMORY;
        return nullptr;
    }
    // Here a result and an error come together: the word is returned and kxerrno says that it was
    // not a group, so a test for null alone does not tell.
    if (*p != open) {
        while (*p != '\0' && !isWhite(*p)) {
            if (!group2Buf.push(*p++, 512)) {
                group2Buf.clear();
                kxerrno = KXE_NO_MEMORY;
                return nullptr;
            }
        }
        *line = p;
        kxerrno = kxeBadQuotedString;
        return group2Buf.data();
    }
    // The first closing character ends the group, and the cursor stops right behind it: "(a)b"
    // gives "a" and leaves "b" for the next call, where getNextValueQ_ reports a syntax error.
    for (p++; *p != '\0' && *p != close; p++) {
        if (isWhite(*p))
            continue;
        if (!group2Buf.push(*p, 512)) {
            group2Buf.clear();
            kxerrno = KXE_NO_MEMORY;
            return nullptr;
        }
    }
    if (*p == '\0') {
        *line = p;
        kxerrno = KXE_QAL_CONF_SYNTAX;
        return nullptr;
    }
    *line = p + 1;
    return group2Buf.data();
}

int isCharInSet(char c, const char* set) {
    // strchr would find the set's own terminating zero, hence the test of c.
    if (set == nullptr || c == '\0')
        return 0;
    return strchr(set, c) != nullptr ? 1 : 0;
}

int setInStr(const char* text, const char* set) {
    if (text == nullptr || set == nullptr)
        return 0;
    for (const char* s = set; *s != '\0'; s++) {
        if (jop_strchr(text, static_cast<unsigned char>(*s)) != nullptr)
            return 1;
    }
    return 0;
}

// The result is also the offset at which the caller can go on reading: for x "a""b" y, buf gets
// a"b and 8 is returned. On -1 buf may hold a piece without a terminating zero.
int stripQStr(const char* text, char* buf) {
    if (text == nullptr || buf == nullptr)
        return -1;
    const char* q = strchr(text, '"');
    if (q == nullptr)
        return -1;
    size_t n = 0;
    for (const char* p = q + 1; *p != '\0'; p++) {
        if (*p != '"') {
            buf[n++] = *p;
            continue;
        }
        if (p[1] == '"') {
            buf[n++] = '"';
            p++;
            continue;
        }
        buf[n] = '\0';
        return static_cast<int>(p - text + 1);
    }
    return -1;
}

int addQStr(FILE* fp, const char* text) {
    if (fp == nullptr)
        return -1;
    if (fputs(" \"", fp) == EOF)
        return -1;
    for (const char* p = text != nullptr ? text : ""; *p != '\0'; p++) {
        // The extra quote goes first and the character itself follows below, so a"b is written as
        // "a""b". A null text is written as an empty string.
        if (*p == '"' && putc('"', fp) == EOF)
            return -1;
        if (putc(*p, fp) == EOF)
            return -1;
    }
    return putc('"', fp) == EOF ? -1 : 0;
}

char* stripBlanksBetweenBrackets(const char* text) {
    bracketBuf.clear();
    if (text == nullptr)
        return nullptr;
    if (!bracketBuf.init(strlen(text) + 1))
        return nullptr;
    bool inside = false;
    char* out = bracketBuf.data();
    for (const char* p = text; *p != '\0'; p++) {
        if (*p == '[')
            inside = true;
        else if (*p == ']')
            inside = false;
        else if (inside && *p == ' ')
            continue;
        *out++ = *p;
    }
    *out = '\0';
    return bracketBuf.data();
}

char* reverse_strstr(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr)
        return nullptr;
    size_t tl = strlen(text), pl = strlen(pattern);
    if (pl > tl)
        return nullptr;
    // The index is lowered right after the test, so the unsigned i covers tl - pl down to 0
    // without wrapping. For "ababa" and "aba" it starts at 2 and matches there. An empty pattern
    // matches at the end of the text.
    for (size_t i = tl - pl + 1; i-- > 0;) {
        if (strncmp(text + i, pattern, pl) == 0)
            return const_cast<char*>(text + i);
    }
    return nullptr;
}

// Heap results handed out earlier are invalid after this. The scanners may be used again, as each
// sets its buffer up anew.
int free4words(void) {
    groupBuf.clear();
    groupExBuf.clear();
    groupLongBuf.clear();
    group2Buf.clear();
    setBuf.clear();
    bracketBuf.clear();
    dok::freeLineReaderBuffers();
    return 0;
}
