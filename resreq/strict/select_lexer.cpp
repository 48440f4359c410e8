// Scanning of strict select texts, one token at a time over the lexer's own
// copy of the text.
#include "resreq/strict/select_lexer.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "resreq/strict/compiler.h"

namespace {

using namespace dok;

// Sets only the length; scanSelectToken has already set pos. The next scan starts at pos + len, so
// len must cover exactly the characters consumed.
int token(lexer* lx, int code, int len) {
    lx->len = len;
    return code;
}

int refuse(lexer* lx, int err, int len) {
    lx->err = err;
    lx->len = len;
    return TK_BAD;
}

// The cast matters: a negative char passed to isdigit is undefined behaviour.
bool isDigit(char c) {
    return isdigit((unsigned char)c) != 0;
}

// Digits, optionally a point and more digits; no sign, exponent or leading
// point. Two characters or more starting with 0 need the point second.
int scanNumber(lexer* lx, const char* s) {
    int n = 0;
    while (isDigit(s[n]))
        n++;
    // Digits after the point are optional, so "5." is a number of length 2. In "1.2.3" the token
    // ends after "1.2" and the second point is refused by the next scan.
    if (s[n] == '.') {
        n++;
        while (isDigit(s[n]))
            n++;
    }
    // "0", "0." and "0.5" pass; "007" and "00.5" are refused with their whole length.
    if (n >= 2 && s[0] == '0' && s[1] != '.')
        return refuse(lx, EC_LEADING_ZERO, n);
    return token(lx, TK_NUMBER, n);
}

int scanName(lexer* lx, const char* s) {
    // Starts at 1 because the caller has already tested the first character.
    int n = 1;
    while (isalnum((unsigned char)s[n]) || s[n] == '_')
        n++;
    return token(lx, TK_NAME, n);
}

// Up to the next quote of either kind: no escapes, no control or high-bit
// characters.
int scanString(lexer* lx, const char* s) {
    int n = 1;
    for (;; n++) {
        unsigned char c = (unsigned char)s[n];
        // The length stops before the terminator here, so a further scan cannot start beyond the
        // end of the text. The other refusals count the offending character.
        if (c == '\0')
            return refuse(lx, EC_NO_CLOSING_QUOTE, n);
        if (c == '\'' || c == '"')
            break;
        if (c <= 31 || c >= 128)
            return refuse(lx, EC_BAD_STRING_CHAR, n + 1);
    }
    if (s[n] != s[0])
        return refuse(lx, EC_OTHER_QUOTE, n + 1);
    // The length includes both quotes, so 'ab' gives 4; the parser drops them by taking len - 2
    // characters from pos + 1.
    return token(lx, TK_STRING, n + 1);
}

// One- and two-character operators; 0 for anything else (a single "&" or
// "|" too).
int scanOperator(lexer* lx, const char* s) {
    // The end of the text was handled before this call, so s[1] is at worst the terminator.
    char next = s[1];
    switch (s[0]) {
    case '!': return next == '=' ? token(lx, TK_NE, 2) : token(lx, TK_NOT, 1);
    case '&': return next == '&' ? token(lx, TK_AND, 2) : token(lx, TK_BAD, 1);
    case '|': return next == '|' ? token(lx, TK_OR, 2) : token(lx, TK_BAD, 1);
    case '(': return token(lx, TK_LPAREN, 1);
    case ')': return token(lx, TK_RPAREN, 1);
    case '*': return token(lx, TK_TIMES, 1);
    case '+': return token(lx, TK_PLUS, 1);
    case ',': return token(lx, TK_COMMA, 1);
    case '-': return token(lx, TK_MINUS, 1);
    case '/': return token(lx, TK_DIVIDE, 1);
    case '<': return next == '=' ? token(lx, TK_LE, 2) : token(lx, TK_LT, 1);
    // "=" and "==" give the same token and differ only in length, so the check may pass either
    // spelling on.
    case '=': return next == '=' ? token(lx, TK_EQ, 2) : token(lx, TK_EQ, 1);
    case '>': return next == '=' ? token(lx, TK_GE, 2) : token(lx, TK_GT, 1);
    default: return token(lx, TK_BAD, 1);
    }
}

}  // namespace

namespace dok {

int scanSelectToken(lexer* lx) {
    if (lx == nullptr || lx->text == nullptr)
        return TK_BAD;
    // Both fields are 0 in a new lexer, so the first scan starts at the beginning. At the end len
    // is 0, and scanning again returns TK_END again.
    int i = lx->pos + lx->len;
    while (isspace((unsigned char)lx->text[i]))
        i++;
    lx->pos = i;
    // Preset for the operators, which return TK_BAD without setting an error; refuse() overwrites
    // it. The field therefore means something only after TK_BAD.
    lx->err = EC_BAD_CHAR;
    const char* s = lx->text + i;
    unsigned char c = (unsigned char)*s;
    if (c == '\0')
        return token(lx, TK_END, 0);
    if (isdigit(c))
        return scanNumber(lx, s);
    if (isalpha(c) || c == '_')
        return scanName(lx, s);
    if (c == '\'' || c == '"')
        return scanString(lx, s);
    return scanOperator(lx, s);
}

}  // namespace dok

lexer* makeLexer(const char* text) {
    const char* source = text != nullptr ? text : "";
    // Offsets and lengths are ints, so a longer text could not be addressed.
    if (strlen(source) >= INT_MAX) {
        errno = E2BIG;
        return nullptr;
    }
    auto* lx = static_cast<lexer*>(calloc(1, sizeof(lexer)));
    if (lx == nullptr)
        return nullptr;
    lx->text = strdup(source);
    if (lx->text == nullptr) {
        free(lx);
        return nullptr;
    }
    lx->scan = scanSelectToken;
    return lx;
}

void killLexer(lexer* lex) {
    if (lex == nullptr)
        return;
    free(lex->text);
    free(lex);
}

const char* getTokName(int code) {
    // Indexed by token code: the order must match the TK_ enumeration, and a new code needs its
    // name at the same place.
    static const char* const names[] = {
        "incorrect token", "end of section", "\",\"", "\"||\"", "\"&&\"", "\">=\"", "\">\"", "\"<=\"",
        "\"<\"", "\"==\"", "\"!=\"", "\"+\"", "\"-\"", "\"!\"", "\"*\"", "\"/\"", "number", "string",
        "name", "\"(\"", "\")\"", "end of section or operator", "number, string, name, or \"(\"",
    };
    return code >= 0 && code < (int)(sizeof names / sizeof names[0]) ? names[code] : "";
}
