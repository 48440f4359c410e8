// The affinity section: its tokenizer, the recursive-descent grammar with a
// numbered refusal per rule, the composed message, the copy and the dump.
#include "resreq/affinity.h"

#include <cctype>
#include <cstdio>
#include <string>

#include "base/log.h"
#include "resreq/name_tables.h"
#include "resreq/resreq_internal.h"
#include "resreq/sections.h"
#include "resreq/syntax_msg.h"

namespace {

// Tokens: the end, the keywords of the affinity keyword table (1 to 19), the
// delimiters, a number, and anything else.
enum {
    T_BAD = -1,
    T_END = 0,
    T_NUMA = 1,
    T_SOCKET,
    T_CORE,
    T_THREAD,
    T_MCM,
    T_CPU,
    T_SAME,
    T_EXCLUSIVE,
    T_INTASK,
    T_INJOB,
    T_ALLJOBS,
    T_CPUBIND,
    T_MEMBIND,
    T_LOCALONLY,
    T_LOCALPREFER,
    T_DISTRIBUTE,
    T_ANY,
    T_BALANCE,
    T_PACK,
    T_LBRACKET = 20,
    T_RBRACKET,
    T_LPAREN,
    T_RPAREN,
    T_COMMA,
    T_STAR,
    T_COLON,
    T_EQUAL,
    T_BAR,
    T_NUMBER = 30,
};

// The delimiters in token order, from T_LBRACKET on.
const char kDelimiters[] = "[](),*:=|";

constexpr size_t kMaxWord = 511;
constexpr int kMaxAmount = 65536;
constexpr int kMaxSubtasks = 1024;
// The bound of the one refusal no rule gives.
constexpr int kMaxUnsigned = 2147483646;
// The longest rest of the section a message quotes; with the longest text
// the composed message stays within the message store.
constexpr size_t kMaxQuoted = 1536;

// The scanner: its own copy of the section text and where the next, the
// last and the one before the last token start. One parse at a time.
struct AffinityScanner {
    char* gAffinityString = nullptr;
    size_t currentPos = 0;
    size_t lastPos = 0;
    size_t lastLastPos = 0;
};
AffinityScanner scanner;
int gAffinityErrno = 0;

void freeAffinityString() {
    free(scanner.gAffinityString);
    scanner = AffinityScanner{};
}

int _initAffinityString(const char* text) {
    freeAffinityString();
    scanner.gAffinityString = dok::rrStrdup(text);
    if (scanner.gAffinityString == nullptr) {
        kx_syslog(LOG_ERR, "%s: %s() failed.", "_initAffinityString", "strdup");
        return -1;
    }
    return 0;
}

// A word of the section: a number (its value handed over when asked for and
// within 1 to 2147483646), a keyword, or T_BAD.
int wordToken(const char* word, size_t len, int* number) {
    size_t digits = 0;
    for (size_t i = 0; i < len; i++)
        digits += isdigit((unsigned char)word[i]) ? 1 : 0;
    if (digits == len) {
        if (number == nullptr)
            return T_NUMBER;
        long long value = 0;
        for (size_t i = 0; i < len && value < INT_MAX; i++)
            value = value * 10 + (word[i] - '0');
        if (value < 1 || value >= INT_MAX)
            return T_BAD;
        *number = (int)value;
        return T_NUMBER;
    }
    if (digits != 0)
        return T_BAD;
    return dok::getAffinityKeyEntry(std::string(word, len).c_str());
}

// The next token. A word runs up to the next delimiter with white space
// around it skipped; two words or a word over 511 characters are T_BAD.
int scanAffinityToken(int* number) {
    AffinityScanner& s = scanner;
    const char* t = s.gAffinityString;
    size_t pos = s.currentPos;
    size_t end = pos;
    while (t[end] != '\0' && strchr(kDelimiters, t[end]) == nullptr)
        end++;
    size_t begin = pos;
    while (begin < end && dok::isBlank(t[begin]))
        begin++;
    s.lastLastPos = s.lastPos;
    if (begin == end) {
        // No word: the delimiter, or the end of the text.
        s.lastPos = end;
        if (t[end] == '\0') {
            s.currentPos = end;
            return T_END;
        }
        s.currentPos = end + 1;
        return T_LBRACKET + (int)(strchr(kDelimiters, t[end]) - kDelimiters);
    }
    size_t wordEnd = begin;
    while (wordEnd < end && !dok::isBlank(t[wordEnd]))
        wordEnd++;
    size_t after = wordEnd;
    while (after < end && dok::isBlank(t[after]))
        after++;
    s.lastPos = pos;
    s.currentPos = end;
    if (after != end || wordEnd - begin > kMaxWord)
        return T_BAD;
    return wordToken(t + begin, wordEnd - begin, number);
}

void unscanToken() {
    scanner.currentPos = scanner.lastPos;
    scanner.lastPos = scanner.lastLastPos;
}

void unscanTwoTokens() {
    scanner.currentPos = scanner.lastPos = scanner.lastLastPos;
}

int scan() {
    return scanAffinityToken(nullptr);
}

// The values before parsing.
void initAffinityResReq(affinityResReq* rec) {
    *rec = affinityResReq{};
    rec->amount = -1;
    rec->numSubtask = -1;
    rec->packAmount = -1;
}

bool isUnit(int token) {
    return token >= T_NUMA && token <= T_CPU;
}

int levelOf(int token) {
    static const int levels[] = {dok::AFF_NONE, dok::AFF_NUMA,   dok::AFF_SOCKET, dok::AFF_CORE,
                                 dok::AFF_THREAD, dok::AFF_NUMA, dok::AFF_THREAD};
    return isUnit(token) ? levels[token] : dok::AFF_NONE;
}

const char* levelName(int level) {
    switch (level) {
    case dok::AFF_NUMA:
        return "numa";
    case dok::AFF_SOCKET:
        return "socket";
    case dok::AFF_CORE:
        return "core";
    case dok::AFF_THREAD:
        return "thread";
    default:
        return "none";
    }
}

int fail(int code) {
    gAffinityErrno = code;
    return -1;
}

// A sub-rule's refusal named anew for the context its caller knows.
int remap(int rc, int from, int to) {
    if (rc != 0 && gAffinityErrno == from)
        gAffinityErrno = to;
    return rc;
}

// A number of at most max into *out; false for any other token.
bool scanCount(int max, int* out) {
    int n = 0;
    if (scanAffinityToken(&n) != T_NUMBER || n > max)
        return false;
    *out = n;
    return true;
}

// "exclusive" "=" "(" level "," scope { "|" scope } ")".
int exclusiveRule(affinityResReq* rec) {
    if (scan() != T_EXCLUSIVE)
        return fail(-107);
    if (scan() != T_EQUAL)
        return fail(-101);
    if (scan() != T_LPAREN)
        return fail(-104);
    int token = scan();
    if (!isUnit(token))
        return fail(-108);
    rec->exclusivePu = levelOf(token);
    if (scan() != T_COMMA)
        return fail(-110);
    rec->exclusiveScope = 0;
    for (;;) {
        switch (scan()) {
        case T_INTASK:
            rec->exclusiveScope |= 1;
            break;
        case T_INJOB:
            rec->exclusiveScope |= 2;
            break;
        case T_ALLJOBS:
            rec->exclusiveScope |= 4;
            break;
        default:
            return fail(-109);
        }
        token = scan();
        if (token == T_RPAREN)
            return 0;
        if (token != T_BAR)
            return fail(rec->exclusiveScope == 7 ? -105 : -122);
    }
}

// "same" "=" level, then "," and the exclusive clause; or the exclusive
// clause alone.
int puOptionsRule(affinityResReq* rec) {
    if (scan() != T_SAME) {
        unscanToken();
        rec->same = 0;
        return remap(exclusiveRule(rec), -107, -118);
    }
    if (scan() != T_EQUAL)
        return fail(-101);
    int token = scan();
    if (!isUnit(token))
        return fail(-106);
    rec->same = levelOf(token);
    if (scan() != T_COMMA) {
        unscanToken();
        rec->exclusivePu = rec->exclusiveScope = 0;
        return 0;
    }
    return exclusiveRule(rec);
}

// A unit keyword, optionally "(" amount ["," options] ")".
int puSpecRule(affinityResReq* rec) {
    int token = scan();
    if (!isUnit(token))
        return fail(-100);
    rec->subtaskPu = levelOf(token);
    if (scan() != T_LPAREN) {
        unscanToken();
        rec->amount = rec->same = rec->exclusivePu = rec->exclusiveScope = 0;
        return 0;
    }
    if (!scanCount(kMaxAmount, &rec->amount))
        return fail(-126);
    if (scan() == T_COMMA) {
        if (puOptionsRule(rec) != 0)
            return -1;
    } else {
        unscanToken();
        rec->same = rec->exclusivePu = rec->exclusiveScope = 0;
    }
    if (scan() != T_RPAREN)
        return fail(rec->exclusivePu != 0 ? -105 : -121);
    return 0;
}

// The unit, optionally "*" and the number of subtasks (0 while not given).
int puSpecWithCountRule(affinityResReq* rec) {
    if (puSpecRule(rec) != 0)
        return -1;
    if (scan() != T_STAR) {
        unscanToken();
        rec->numSubtask = 0;
        return 0;
    }
    if (!scanCount(kMaxSubtasks, &rec->numSubtask))
        return fail(-127);
    return 0;
}

bool memoryBinding(int token, affinityResReq* rec) {
    if (token != T_LOCALONLY && token != T_LOCALPREFER)
        return false;
    rec->membind = token == T_LOCALONLY ? 1 : 2;
    return true;
}

// "membind" "=" kind; or "cpubind" "=" level, optionally ":" "membind" "="
// kind. A ":" followed by anything else is left for the caller.
int bindRule(affinityResReq* rec) {
    if (scan() == T_MEMBIND) {
        if (scan() != T_EQUAL)
            return fail(-101);
        if (!memoryBinding(scan(), rec))
            return fail(-113);
        rec->cpubind = 0;
        return 0;
    }
    unscanToken();
    if (scan() != T_CPUBIND)
        return fail(-111);
    if (scan() != T_EQUAL)
        return fail(-101);
    int token = scan();
    if (!isUnit(token))
        return fail(-112);
    rec->cpubind = levelOf(token);
    if (scan() != T_COLON) {
        unscanToken();
        rec->membind = 0;
        return 0;
    }
    if (scan() != T_MEMBIND) {
        unscanTwoTokens();
        rec->membind = 0;
        return 0;
    }
    if (scan() != T_EQUAL)
        return fail(-101);
    if (!memoryBinding(scan(), rec))
        return fail(-113);
    return 0;
}

// "distribute" "=" "any" | "balance" | "pack" ["(" level "=" 1 ")"].
int distributionRule(affinityResReq* rec) {
    if (scan() != T_DISTRIBUTE)
        return fail(-114);
    if (scan() != T_EQUAL)
        return fail(-101);
    switch (scan()) {
    case T_ANY:
        rec->distribution = 1;
        return 0;
    case T_BALANCE:
        rec->distribution = 2;
        return 0;
    case T_PACK:
        rec->distribution = 3;
        break;
    default:
        return fail(-115);
    }
    if (scan() != T_LPAREN) {
        unscanToken();
        rec->packPu = 0;
        rec->packAmount = 1;
        return 0;
    }
    int token = scan();
    if (!isUnit(token))
        return fail(-116);
    rec->packPu = levelOf(token);
    if (scan() != T_EQUAL)
        return fail(-101);
    int n = 0;
    if (scanAffinityToken(&n) != T_NUMBER || n != 1)
        return fail(-103);
    rec->packAmount = 1;
    if (scan() != T_RPAREN)
        return fail(-105);
    return 0;
}

// The unit with its count, then ":" and the binding or distribution tail.
int expressionRule(affinityResReq* rec) {
    if (puSpecWithCountRule(rec) != 0)
        return -1;
    int token = scan();
    if (token == T_COLON) {
        int next = scan();
        unscanToken();
        if (next == T_DISTRIBUTE) {
            if (distributionRule(rec) != 0)
                return -1;
        } else {
            if (remap(bindRule(rec), -111, -120) != 0)
                return -1;
            if (scan() == T_COLON) {
                int rc = distributionRule(rec);
                if (rc != 0)
                    return rec->membind == 0 ? remap(rc, -114, -119) : rc;
            } else {
                unscanToken();
            }
        }
    } else if (token == T_END) {
        unscanToken();
    } else {
        return fail(rec->numSubtask != 0 ? -124 : rec->amount != 0 ? -123 : -125);
    }
    if (rec->numSubtask == 0)
        rec->numSubtask = 1;
    if (rec->amount == 0)
        rec->amount = 1;
    return 0;
}

int sectionRule(affinityResReq* rec) {
    if (expressionRule(rec) != 0)
        return -1;
    if (scan() != T_END)
        return fail(rec->distribution != 0 ? -117 : -124);
    return 0;
}

const char kExpectingUnit[] = "Expecting \"numa\", \"mcm\", \"socket\", \"core\", \"thread\", or \"cpu\"";
const char kExpectingNumber[] = "Expecting an unsigned integer between 1 and %d";

// The text of the last refusal; the pack level names the clause of -103.
std::string affinityErrorText(const affinityResReq* rec) {
    char formatted[512];
    switch (gAffinityErrno) {
    case -100:
    case -106:
    case -108:
    case -112:
    case -116:
        return kExpectingUnit;
    case -101:
        return "Expecting '='";
    case -102:
        snprintf(formatted, sizeof formatted, kExpectingNumber, kMaxUnsigned);
        return formatted;
    case -103:
        snprintf(formatted, sizeof formatted,
                 "Only the integer \"1\" is currently supported in the \"distribute=pack(%s=1)\" clause",
                 levelName(rec->packPu));
        return formatted;
    case -104:
        return "Expecting '('";
    case -105:
        return "Expecting ')'";
    case -107:
        return "Expecting \"exclusive\"";
    case -109:
        return "Expecting \"intask\", \"injob\", or \"alljobs\"";
    case -110:
        return "Expecting ','";
    case -111:
        return "Expecting \"cpubind\" or \"membind\"";
    case -113:
        return "Expecting \"localonly\" or \"localprefer\"";
    case -114:
        return "Expecting \"distribute\"";
    case -115:
        return "Expecting \"any\", \"balance\", or \"pack\"";
    case -117:
        return "Expecting the end of the affinity[] string";
    case -118:
        return "Expecting \"same\" or \"exclusive\"";
    case -119:
        return "Expecting \"membind\" or \"distribute\"";
    case -120:
        return "Expecting \"cpubind\", \"membind\", or \"distribute\"";
    case -121:
        return "Expecting ',' or ')'";
    case -122:
        return "Expecting '|' or ')'";
    case -123:
        return "Expecting '*', ':', or the end of the affinity[] string";
    case -124:
        return "Expecting ':' or the end of the affinity[] string";
    case -125:
        return "Expecting '(', '*', ':', or the end of the affinity[] string";
    case -126:
        snprintf(formatted, sizeof formatted, kExpectingNumber, kMaxAmount);
        return formatted;
    case -127:
        snprintf(formatted, sizeof formatted, kExpectingNumber, kMaxSubtasks);
        return formatted;
    default:
        return "";
    }
}

// The refusal's message, naming the rest of the text from the start of the
// last token read. The rest is cut to 1536 characters before formatting, so
// the message fits the store whatever the length of the section.
void composeAffinityError(const char* text, const affinityResReq* rec, char* out, size_t size) {
    std::string expected = affinityErrorText(rec);
    const char* rest = text + scanner.lastPos;
    size_t restLen = strlen(rest);
    if (restLen == 0)
        snprintf(out, size, "Error in affinity section: Error near the end : %s", expected.c_str());
    else if (restLen <= kMaxQuoted)
        snprintf(out, size, "Error in affinity section: Error near <%s> : %s", rest, expected.c_str());
    else
        snprintf(out, size, "Error in affinity section: Error near <%.*s ...> : %s", (int)kMaxQuoted, rest,
                 expected.c_str());
}

std::string scopeNames(int scope) {
    static const char* const names[] = {"intask", "injob", "alljobs"};
    std::string joined;
    for (int i = 0; i < 3; i++) {
        if (!(scope & (1 << i)))
            continue;
        if (!joined.empty())
            joined += " | ";
        joined += names[i];
    }
    return joined.empty() ? "none" : joined;
}

std::string distributionName(const affinityResReq* rec) {
    switch (rec->distribution) {
    case 1:
        return "any";
    case 2:
        return "balance";
    case 3:
        if (rec->packPu == 0)
            return "pack";
        return std::string("pack=(") + levelName(rec->packPu) + "=" + std::to_string(rec->packAmount) + ")";
    default:
        return "none";
    }
}

const char* membindName(int membind) {
    return membind == 1 ? "localonly" : membind == 2 ? "localprefer" : "none";
}

}  // namespace

int parseAffinity(const char* text, resVal* val) {
    // The field holds this parse's record only: an earlier one is released.
    if (val != nullptr) {
        free(val->affinity);
        val->affinity = nullptr;
    }
    if (text == nullptr || *text == '\0')
        return 0;
    if (val == nullptr)
        return -1;
    auto* rec = dok::rrAlloc<affinityResReq>(1);
    if (rec == nullptr)
        return -5;
    initAffinityResReq(rec);
    if (_initAffinityString(text) != 0) {
        free(rec);
        return -5;
    }
    int rc = sectionRule(rec);
    if (rc == 0) {
        val->affinity = rec;
    } else {
        char message[2048];
        composeAffinityError(scanner.gAffinityString, rec, message, sizeof message);
        setResreqSynErrMsg("%s", message);
        free(rec);
    }
    freeAffinityString();
    return rc;
}

int copyAffinityResReq(affinityResReq** dst, const affinityResReq* src) {
    if (dst == nullptr || src == nullptr)
        return -1;
    auto* rec = dok::rrAlloc<affinityResReq>(1);
    if (rec == nullptr)
        return -1;
    *rec = *src;
    *dst = rec;
    return 0;
}

void dumpAffinityResReq(const affinityResReq* rec) {
    if (rec == nullptr)
        return;
    kx_syslog(LOG_DEBUG2,
              "%s: distribution <%s> cpubind <%s> membind <%s> numsubtask <%d> subtask pu <%s> same <%s> "
              "exclusive pu <%s> exclusive scope <%s> amount <%d>",
              "dumpAffinityResReq", distributionName(rec).c_str(), levelName(rec->cpubind),
              membindName(rec->membind), rec->numSubtask, levelName(rec->subtaskPu), levelName(rec->same),
              levelName(rec->exclusivePu), scopeNames(rec->exclusiveScope).c_str(), rec->amount);
}

namespace dok {

int affinityErrno() {
    return gAffinityErrno;
}

}  // namespace dok
