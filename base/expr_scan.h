// The scanner, syntax-error reporting and allocation tracking shared by the
// calendar, time-event and index expression parsers, and the calendar-name
// check. All state is process-wide: one parse runs at a time.
#pragma once

#include <cstddef>
#include <string>

// Token codes. A character no other rule takes is a token whose code is the
// character's own code, so several named tokens share a code with a
// character: "||" 29, "&&" 30, "==" and '!' 33, ".." and '"' 34, 'h' and '#'
// 35, 'm' and '$' 36, a quoted string and '%' 37, a name and '&' 38, "dates"
// and '(' 40, "zzzz" and ')' 41.
enum yyToken {
    TOK_END = 0,
    TOK_INTEGER = 1,
    TOK_DECIMAL = 2,
    TOK_MON = 4,  // weekdays 4 ... 10 in the order mon tue wed thu fri sat sun
    TOK_TUE,
    TOK_WED,
    TOK_THU,
    TOK_FRI,
    TOK_SAT,
    TOK_SUN,
    TOK_JAN = 11,  // months 11 ... 22
    TOK_DEC = 22,
    TOK_YY = 23,
    TOK_FY = 24,
    TOK_WEEK = 25,
    TOK_MONTH = 26,
    TOK_QUARTER = 27,
    TOK_DAY = 28,
    TOK_OR = 29,
    TOK_AND = 30,
    TOK_LE = 31,
    TOK_GE = 32,
    TOK_EQ = 33,
    TOK_DOTDOT = 34,
    TOK_HOUR = 35,
    TOK_MINUTE = 36,
    TOK_QSTRING = 37,
    TOK_NAME = 38,
    TOK_RANGE = 39,
    TOK_DATES = 40,
    TOK_ZZZZ = 41,
};

// Longest token text kept in yytext, and the size of the token buffer.
enum { YYTEXT_MAX = 199, YYTOKEN_SIZE = 1024, YYERR_SIZE = 512, YYPUSHBACK_MAX = 200 };

// The rest of the text being scanned (set by the caller before a parse).
extern const char* yybuff;
// Text of the current token (cut at YYTEXT_MAX characters).
extern char yytext[YYTEXT_MAX + 1];
// Text of the last number, name or quoted string (YYTOKEN_SIZE bytes).
extern char* token;
// Line number, counted by newlines.
extern int yylineno;
// Text of the last error message.
extern char yyerr[YYERR_SIZE];
// Error counters of the three languages, set to 0 when a parse starts.
extern int calnerrs, timnerrs, idxnerrs;
// Result codes of the calendar and time-event parsers, and of the index parser.
extern int calerrno, idxerrno;

// What a parse allocates is recorded in its language's list, so that a failed
// parse leaves nothing behind.
typedef struct yyAllocEnt {
    void* obj;
    struct yyAllocEnt* next;
} yyAllocEnt;
extern yyAllocEnt* calAllocHead;
extern yyAllocEnt* timAllocHead;
extern yyAllocEnt* idxAllocHead;

// The next token code from yybuff; 0 at the end.
int yylex(void);

// 1 when name is a valid calendar name ("name" or "name@user"; *msg is then
// ""), else 0 with *msg pointing at a static text saying why.
int checkNameSpec(const char* name, char** msg);

// Record an error of that language in yyerr ("[error N] <where> <message>"),
// reset the scanner and free what the failed parse allocated. calerror and
// timerror set calerrno to 5; idxerror leaves idxerrno to its caller.
void calerror(const char* msg);
void timerror(const char* msg);
void idxerror(const char* msg);
// Writes the location part of an error message into buf (at least 64 bytes);
// returns yylineno.
int yywhere(char* buf);

// A zeroed object recorded in *list; NULL when memory is exhausted.
void* yyalloc(yyAllocEnt** list, size_t size);
// Frees obj and forgets it.
void yyfree(yyAllocEnt** list, void* obj);
// Forgets every recorded object without freeing it (the result owns them).
void yparseSucc(yyAllocEnt** list);
// Frees every recorded object.
void yparseFail(yyAllocEnt** list);

// Lowers the letters A to Z in place.
void set_lower(char* s);

// Character input of the scanner: pushed-back characters first, then yybuff;
// 0 at the end.
int yyinput(void);
// Gives a character back to the scanner (ignored when YYPUSHBACK_MAX are held).
void yyunput(int c);
// Echoes a character to standard output.
void yyoutput(int c);
// 1: at the end of the input there is no further text to switch to.
int yywrap(void);

// Parser support: a saved scanner position, so a parser may look one token
// further ahead and come back.
typedef struct yyScanState {
    const char* buff;
    int lineno;
    int npushed;
    char pushed[YYPUSHBACK_MAX];
    char text[YYTEXT_MAX + 1];
    char tok[YYTOKEN_SIZE];
} yyScanState;
namespace dok {
void yyScanSave(yyScanState* s);
void yyScanRestore(const yyScanState* s);
// Empties the push-back buffer and sets yylineno to 1 (every parse start).
void yyScanReset(void);
// The value of the integer token in `token`; larger numbers give 2147483647.
int yyTokenInt(void);
// Reads a calendar name, name or name@user (the "@" parts may repeat), whose
// first name token is *tok; *tok follows the scanner. False, with *tok the
// offending token, when an "@" is not followed by a name.
bool yyCalendarName(int* tok, std::string* name);

// The token a recursive-descent parser over the scanner stands on, with its
// two moves. A parser derives from it and gives syntaxError(), which
// reports the error and returns false.
template <typename Parser>
struct ScanCursor {
    int tok = TOK_END;

    void advance() { tok = yylex(); }

    // Steps over the token code, or reports a syntax error (false).
    bool expect(int code) {
        if (tok != code)
            return static_cast<Parser*>(this)->syntaxError();
        advance();
        return true;
    }
};
}  // namespace dok
