// Scanner, error texts, allocation tracking and the calendar-name check shared
// by the expression parsers (see expr_scan.h).
#include "base/expr_scan.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Splits expression text into tokens by longest match and gives the parsers their error reports
// and allocation lists. yylex looks ahead with peek, lets matchRules measure each rule, then takes
// the winning text through consume and yyinput, which keep the line count. The position lives in
// yybuff together with the push-back buffer, so a caller resets the scanner and sets yybuff before
// a parse. An error goes through reportError, which words the message, resets the scanner and
// frees what the parse had recorded.
const char* yybuff = nullptr;
char yytext[YYTEXT_MAX + 1];
static char tokenBuf[YYTOKEN_SIZE];
char* token = tokenBuf;
int yylineno = 1;
char yyerr[YYERR_SIZE];
int calnerrs = 0, timnerrs = 0, idxnerrs = 0;
int calerrno = 0, idxerrno = 0;
yyAllocEnt* calAllocHead = nullptr;
yyAllocEnt* timAllocHead = nullptr;
yyAllocEnt* idxAllocHead = nullptr;

namespace {

// Characters read ahead and given back; the last one given back is read first.
char pushBack[YYPUSHBACK_MAX];
// Number of characters held; the next one to be read is pushBack[npushed - 1].
int npushed = 0;

struct Keyword {
    char name[41];
    int code;
};

// Sorted by name for the bisection in lookupKeyword; "zzzz" closes it.
const Keyword keywords[] = {
    {"apr", 14},      {"april", 14},    {"aug", 18},       {"august", 18},   {"dates", TOK_DATES},
    {"day", TOK_DAY}, {"dec", 22},      {"december", 22},  {"feb", 12},      {"february", 12},
    {"fri", TOK_FRI}, {"friday", TOK_FRI}, {"fy", TOK_FY}, {"h", TOK_HOUR},  {"jan", 11},
    {"january", 11},  {"jul", 17},      {"july", 17},      {"jun", 16},      {"june", 16},
    {"m", TOK_MINUTE}, {"mar", 13},     {"march", 13},     {"may", 15},      {"mon", TOK_MON},
    {"monday", TOK_MON}, {"month", TOK_MONTH}, {"nov", 21}, {"november", 21}, {"oct", 20},
    {"october", 20},  {"quarter", TOK_QUARTER}, {"range", TOK_RANGE}, {"sat", TOK_SAT},
    {"saturday", TOK_SAT}, {"sep", 19}, {"september", 19}, {"sun", TOK_SUN}, {"sunday", TOK_SUN},
    {"thu", TOK_THU}, {"thursday", TOK_THU}, {"tue", TOK_TUE}, {"tuesday", TOK_TUE},
    {"wed", TOK_WED}, {"wednesday", TOK_WED}, {"week", TOK_WEEK}, {"yy", TOK_YY},
    {"zzzz", TOK_ZZZZ},
};

// The keyword code of an identifier, or TOK_NAME.
int lookupKeyword(const std::string& word) {
    // A longer word cannot be a keyword and would not fit into lower with its terminator.
    if (word.size() > 40)
        return TOK_NAME;
    char lower[41];
    memcpy(lower, word.c_str(), word.size() + 1);
    // Only the copy is lowered, so keywords match in either case while a name keeps its own
    // spelling in token.
    set_lower(lower);
    int lo = 0, hi = static_cast<int>(sizeof keywords / sizeof keywords[0]) - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int cmp = strcmp(lower, keywords[mid].name);
        if (cmp == 0)
            return keywords[mid].code;
        if (cmp < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return TOK_NAME;
}

// Character i of the unread input (push-back first). Callers look at the
// characters in order and stop at the first 0 (the end), so character i is
// only asked for when every one before it was non-zero.
char peek(size_t i) {
    // With 2 characters pushed back, i = 0 gives pushBack[1], i = 1 gives pushBack[0] and i = 2
    // gives yybuff[0].
    if (i < static_cast<size_t>(npushed))
        return pushBack[npushed - 1 - i];
    return yybuff ? yybuff[i - npushed] : 0;
}

// Removes n characters from the unread input and returns them.
std::string consume(size_t n) {
    std::string text;
    text.reserve(n);
    while (n-- > 0) {
        int c = yyinput();
        if (c == 0)
            break;
        text.push_back(static_cast<char>(c));
    }
    return text;
}

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

void setToken(const std::string& text) {
    snprintf(token, YYTOKEN_SIZE, "%s", text.c_str());
}

// The order matters: on equal length the earlier rule wins in yylex, and R_OR to R_DOTDOT must
// stay in step with the ops table in matchRules.
enum Rule {
    R_HASH, R_COMMENT, R_OR, R_AND, R_LE, R_GE, R_EQ, R_DOTDOT, R_IDENT,
    R_INTEGER, R_DECIMAL, R_SQUOTE, R_DQUOTE, R_BLANKS, R_CHAR, R_COUNT
};

// Length of the text each rule matches at the start of the unread input.
void matchRules(size_t len[R_COUNT]) {
    // yylex calls this only when peek(0) is not 0, so looking at the second character stays within
    // the text.
    char c0 = peek(0), c1 = peek(1);
    for (int r = 0; r < R_COUNT; r++)
        len[r] = 0;
    len[R_HASH] = c0 == '#';
    if (c0 == '/' && c1 == '*') {
        // Up to the last "*/" on this line.
        for (size_t k = 2; peek(k) && peek(k) != '\n'; k++)
            if (peek(k) == '*' && peek(k + 1) == '/')
                len[R_COMMENT] = k + 2;
    }
    static const char ops[][3] = {"||", "&&", "<=", ">=", "==", ".."};
    for (int r = R_OR; r <= R_DOTDOT; r++)
        if (c0 == ops[r - R_OR][0] && c1 == ops[r - R_OR][1])
            len[r] = 2;
    if (isLetter(c0)) {
        size_t k = 1;
        while (isLetter(peek(k)) || isDigit(peek(k)) || peek(k) == '_')
            k++;
        len[R_IDENT] = k;
    }
    if (isDigit(c0)) {
        size_t k = 1;
        while (isDigit(peek(k)))
            k++;
        len[R_INTEGER] = k;
        // Digits after the point are optional: "12." is a decimal of length 3 and beats the
        // integer's 2.
        if (peek(k) == '.') {
            k++;
            while (isDigit(peek(k)))
                k++;
            len[R_DECIMAL] = k;
        }
    }
    // The closing quote must be the same character and on the same line. The length counts both
    // quotes, so they stay in the token; an unclosed quote falls to R_CHAR.
    if (c0 == '\'' || c0 == '"') {
        size_t k = 1;
        while (peek(k) && peek(k) != c0 && peek(k) != '\n')
            k++;
        if (peek(k) == c0)
            len[c0 == '\'' ? R_SQUOTE : R_DQUOTE] = k + 1;
    }
    if (c0 == ' ' || c0 == '\t' || c0 == '\n') {
        size_t k = 1;
        while (peek(k) == ' ' || peek(k) == '\t' || peek(k) == '\n')
            k++;
        len[R_BLANKS] = k;
    }
    // One character matches in any case, so yylex moves forward on every pass.
    len[R_CHAR] = 1;
}

}  // namespace

void set_lower(char* s) {
    if (!s)
        return;
    for (; *s; s++)
        if (*s >= 'A' && *s <= 'Z')
            *s = static_cast<char>(*s - 'A' + 'a');
}

int yyinput(void) {
    char c;
    if (npushed > 0) {
        c = pushBack[--npushed];
    } else {
        // The terminator is not stepped over, so further calls at the end keep returning 0.
        if (!yybuff || !*yybuff)
            return 0;
        c = *yybuff++;
    }
    if (c == '\n')
        yylineno++;
    // The cast keeps bytes above 127 positive and apart from the 0 that means the end.
    return static_cast<unsigned char>(c);
}

// A 0 is refused because it would read as the end of the text. Refusal comes before the line count
// is touched; an accepted newline lowers it, since yyinput will count that newline again.
void yyunput(int c) {
    if (c == 0 || npushed >= YYPUSHBACK_MAX)
        return;
    if (c == '\n')
        yylineno--;
    pushBack[npushed++] = static_cast<char>(c);
}

void yyoutput(int c) {
    putchar(c);
}

int yywrap(void) {
    return 1;
}

int yylex(void) {
    for (;;) {
        // The emptied yytext also tells yywhere that the scanner stood at the end.
        if (peek(0) == 0) {
            yytext[0] = '\0';
            return TOK_END;
        }
        size_t len[R_COUNT];
        matchRules(len);
        int rule = 0;
        // The strict comparison keeps the earliest rule on a tie: "<=" wins with 2 over R_CHAR's
        // 1, and a letter standing alone goes to R_IDENT rather than R_CHAR.
        for (int r = 1; r < R_COUNT; r++)
            if (len[r] > len[rule])
                rule = r;
        std::string text = consume(len[rule]);
        snprintf(yytext, sizeof yytext, "%s", text.c_str());
        switch (rule) {
        case R_HASH:
        case R_COMMENT:
        case R_BLANKS:
            continue;
        case R_OR: return TOK_OR;
        case R_AND: return TOK_AND;
        case R_LE: return TOK_LE;
        case R_GE: return TOK_GE;
        case R_EQ: return TOK_EQ;
        case R_DOTDOT: return TOK_DOTDOT;
        case R_IDENT: {
            // A keyword leaves token alone, so token still holds the last name, number or quoted
            // string.
            int code = lookupKeyword(text);
            if (code == TOK_NAME)
                setToken(text);
            return code;
        }
        case R_INTEGER:
            setToken(text);
            return TOK_INTEGER;
        case R_DECIMAL:
            setToken(text);
            return TOK_DECIMAL;
        case R_SQUOTE:
        case R_DQUOTE:
            setToken(text);
            return TOK_QSTRING;
        default:
            return static_cast<unsigned char>(text[0]);
        }
    }
}

int yywhere(char* buf) {
    buf[0] = '\0';
    bool any = false;
    if (yylineno > 0) {
        int line = yylineno - (yytext[0] == '\0' || yytext[0] == '\n' ? 1 : 0);
        sprintf(buf, " line %d", line);
        any = true;
    }
    if (yytext[0] != '\0') {
        size_t n = 0;
        while (n < 20 && yytext[n] && yytext[n] != '\n')
            n++;
        // peek moves nothing, so the scanner still stands where it was. The whole text is at most
        // 16 + 37 + 2 characters and the terminator, within the 64 bytes asked of buf.
        char ahead[9];
        size_t k = 0;
        for (; k < 8 && peek(k); k++)
            ahead[k] = peek(k);
        ahead[k] = '\0';
        sprintf(buf + strlen(buf), "  near \"%.*s%s\"", static_cast<int>(n), yytext, ahead);
        any = true;
    }
    if (any)
        strcat(buf, ": ");
    return yylineno;
}

// yybuff is left as it is; pointing it at the text is up to the caller.
void dok::yyScanReset(void) {
    npushed = 0;
    yylineno = 1;
}

// Builds "[error N] <where> <message>" into yyerr, resets the scanner and
// frees the failed parse's objects.
static void reportError(int nerrs, const char* msg, yyAllocEnt** list) {
    char where[96];
    // The location must be taken before the reset, which drops the line number and the pushed-back
    // characters it is made from.
    yywhere(where);
    snprintf(yyerr, sizeof yyerr, "[error %d] %s %s", nerrs + 1, where, msg ? msg : "");
    dok::yyScanReset();
    yparseFail(list);
}

void calerror(const char* msg) {
    reportError(calnerrs, msg, &calAllocHead);
    calerrno = 5;
}

void timerror(const char* msg) {
    reportError(timnerrs, msg, &timAllocHead);
    calerrno = 5;
}

void idxerror(const char* msg) {
    reportError(idxnerrs, msg, &idxAllocHead);
}

void* yyalloc(yyAllocEnt** list, size_t size) {
    // Size 0 still asks for one byte, so a null result means only that memory ran out.
    void* obj = calloc(1, size ? size : 1);
    yyAllocEnt* ent = static_cast<yyAllocEnt*>(malloc(sizeof(yyAllocEnt)));
    // Both blocks are obtained before the list is touched; if either is missing, the other is
    // freed and the list stays as it was.
    if (!obj || !ent) {
        free(obj);
        free(ent);
        return nullptr;
    }
    ent->obj = obj;
    ent->next = *list;
    *list = ent;
    return obj;
}

void yyfree(yyAllocEnt** list, void* obj) {
    // Walking by the address of the link lets the first entry be unlinked like any other. An
    // object not in the list is freed all the same.
    for (yyAllocEnt** at = list; *at; at = &(*at)->next) {
        if ((*at)->obj == obj) {
            yyAllocEnt* gone = *at;
            *at = gone->next;
            free(gone);
            break;
        }
    }
    free(obj);
}

void yparseSucc(yyAllocEnt** list) {
    while (*list) {
        yyAllocEnt* next = (*list)->next;
        free(*list);
        *list = next;
    }
}

void yparseFail(yyAllocEnt** list) {
    // Objects are freed one by one from the list, without following pointers between them. The
    // list ends up empty, so a second call does nothing.
    while (*list) {
        yyAllocEnt* next = (*list)->next;
        free((*list)->obj);
        free(*list);
        *list = next;
    }
}

// Only the address in yybuff is saved, so the text must outlive the saved state. Error counters,
// yyerr and the allocation lists are not part of it.
void dok::yyScanSave(yyScanState* s) {
    s->buff = yybuff;
    s->lineno = yylineno;
    s->npushed = npushed;
    memcpy(s->pushed, pushBack, sizeof pushBack);
    memcpy(s->text, yytext, sizeof yytext);
    memcpy(s->tok, token, YYTOKEN_SIZE);
}

void dok::yyScanRestore(const yyScanState* s) {
    yybuff = s->buff;
    yylineno = s->lineno;
    npushed = s->npushed;
    memcpy(pushBack, s->pushed, sizeof pushBack);
    memcpy(yytext, s->text, sizeof yytext);
    memcpy(token, s->tok, YYTOKEN_SIZE);
}

int checkNameSpec(const char* name, char** msg) {
    static char message[YYTOKEN_SIZE + 64];
    const char* candidate = name ? name : "";
    // Only yybuff is put back at the end; the push-back, line number, yytext and token are left as
    // this check made them.
    const char* saved = yybuff;
    dok::yyScanReset();
    yybuff = candidate;

    const char* fmt = nullptr;
    const char* arg = candidate;
    int tok = yylex();
    if (tok == TOK_INTEGER || tok == TOK_DECIMAL) {
        fmt = "Name cannot start with digits: \"%s\"";
    } else if (tok >= TOK_MON && tok <= TOK_SUN) {
        fmt = "Name cannot be name of week: \"%s\"";
    } else if (tok >= TOK_JAN && tok <= TOK_DEC) {
        fmt = "Name cannot be name of month: \"%s\"";
    } else if ((tok >= TOK_YY && tok <= TOK_QSTRING) || (tok >= TOK_RANGE && tok <= TOK_ZZZZ)) {
        // Codes 23 to 37 and 39 to 41 leave out just 38, TOK_NAME. Characters sharing these codes
        // get this message too, such as '!' with 33.
        fmt = "Name cannot be reserved word: \"%s\"";
    } else if (tok == TOK_NAME) {
        tok = yylex();
        if (tok == '@') {
            if (yylex() != TOK_NAME) {
                fmt = "User name is wrong: \"%s\"";
                // token holds what was read last: for "cal@12" the message quotes "12", not the
                // whole name.
                arg = token;
            } else if (yylex() != TOK_END) {
                fmt = "Name is invalid: \"%s\"";
            }
        } else if (tok != TOK_END) {
            fmt = "Name is invalid: \"%s\"";
        }
    } else {
        fmt = "Name is invalid: \"%s\"";
    }

    if (fmt)
        snprintf(message, sizeof message, fmt, arg);
    else
        message[0] = '\0';
    if (msg)
        *msg = message;
    dok::yyScanReset();
    yybuff = saved;
    return fmt ? 0 : 1;
}

int dok::yyTokenInt(void) {
    long long v = 0;
    for (const char* p = token; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + (*p - '0');
        // Testing after each digit keeps v far from overflowing however long the number is;
        // "2147483648" gives 2147483647. The loop stops at the first non-digit.
        if (v >= INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(v);
}

bool dok::yyCalendarName(int* tok, std::string* name) {
    *name = token;
    *tok = yylex();
    // token is copied before each yylex call that may overwrite it. Blanks are skipped by the
    // scanner, so "cal @ bob" also gives "cal@bob".
    while (*tok == '@') {
        *tok = yylex();
        if (*tok != TOK_NAME)
            return false;
        *name += "@";
        *name += token;
        *tok = yylex();
    }
    return true;
}
