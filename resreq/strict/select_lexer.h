// The lexer of strict select texts: numbers, quoted strings, names and the
// operator tokens, with the error codes of the texts it refuses.
#pragma once

// The tokenizer of one select text.
struct lexer {
    char* text;                  // own copy of the whole text
    int pos;                     // offset of the current token in text
    int len;                     // characters of the current token
    int err;                     // error code of the last token refused (2 to 6)
    int (*scan)(struct lexer*);  // moves to the next token and returns its code
};

// A lexer over a copy of text, before its first token; null when memory is
// exhausted (or the text is too long to count, errno E2BIG).
lexer* makeLexer(const char* text);
// Frees the copy and the record; null is ignored.
void killLexer(lexer* lex);
// The name of a token code; "" outside 0 to 22.
const char* getTokName(int code);

namespace dok {

// Token codes; the last two name what the parser expected.
enum {
    TK_BAD = 0,
    TK_END = 1,
    TK_COMMA = 2,
    TK_OR = 3,
    TK_AND = 4,
    TK_GE = 5,
    TK_GT = 6,
    TK_LE = 7,
    TK_LT = 8,
    TK_EQ = 9,
    TK_NE = 10,
    TK_PLUS = 11,
    TK_MINUS = 12,
    TK_NOT = 13,
    TK_TIMES = 14,
    TK_DIVIDE = 15,
    TK_NUMBER = 16,
    TK_STRING = 17,
    TK_NAME = 18,
    TK_LPAREN = 19,
    TK_RPAREN = 20,
    TK_END_OR_OPERATOR = 21,
    TK_OPERAND = 22,
};

// The scanning operation every lexer starts with: past the current token and
// blanks, then the next token's code; 0 with err set for a refused text.
int scanSelectToken(lexer* lex);

}  // namespace dok
