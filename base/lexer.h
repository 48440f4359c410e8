// Word and value scanners of the configuration files: every reader cuts its
// logical lines into words, bracketed groups and quoted strings with these.
#pragma once

#include <cstdio>

// Every scanner takes a cursor (the address of a
// text pointer), reads from where it points and leaves it just after what it
// consumed. White space is blank, tab, newline, carriage return, vertical tab
// and form feed.
//
// Ownership: a scanner that returns a word in its own buffer keeps that buffer
// until its next call (getNextValueQ_ until any call that scans a word through
// getNextWord_); copy what you keep (putstr_). Not thread-safe, except the _r
// forms, which write into the caller's buffer.
#include "base/params.h"

// Next word ended by white space (at most 4095 characters; a longer word comes
// back in pieces), in a process-wide buffer overwritten by the next call; null
// at the end or for a null cursor.
char* getNextWord_(char** line);

// Next word, or the group that the opening character starts, up to the closing
// character, its words joined by single blanks: "(x y) z" gives "x y", then
// "z". Sets kxerrno to 0 first; null at the end (kxerrno 0), for a group
// without its closing character or a closing character followed by more text
// in the same word (68), or when memory runs out (23). Groups do not nest. The
// result lives until the next call.
char* getNextValueQ_(char** line, char open, char close);

// Next word ended by white space, in the caller's buffer (at most size - 1
// characters; a longer word comes back in pieces). Null for a null buffer, a
// size of 0, or at the end.
char* getNextWord_r(char** line, char* buf, int size);

// Next word ended by white space, a comma, "[" or "]"; the delimiter is left on
// the cursor, so a cursor standing on one yields null. At most 4607 characters.
char* getNextWord1_(char** line);

// Next word in which white space between "[" and the next "]" neither ends the
// word nor is kept: "a[1, 2] b" gives "a[1,2]", then "b". At most 4095 characters.
char* getNextWord2_(char** line);
char* getNextWord2_r(char** line, char* buf, int size);

// The white space before the next word followed by the word (at most 4095
// characters together); trailing white space alone comes back as a word. Null
// only when nothing is left.
char* getNextWordNoStrip_(char** line);

// Next run of characters outside the delimiter set (leading delimiters are
// skipped). At most 4607 characters; a longer run comes back in pieces.
char* getNextWordSet(char** line, const char* set);
// The same in a heap buffer that grows as needed; null with kxerrno 23 when
// memory runs out.
char* getNextWordSet2(char** line, const char* set);

// Next word, or quoted string when the next character is one of the quote set.
// A quoted string ends at the first character of the set (tried in the set's
// order) found in the rest of the text. Leading blanks are skipped. Null at the
// end; null with kxerrno 126 for an unterminated, empty or blank-only quoted
// string, or one longer than 2047 characters (an unquoted word that long comes
// back in pieces).
char* getNextStr_(char** line, const char* quotes);

// Like getNextValueQ_, with nested groups: "(a (b) c) d" gives "a (b) c". Only
// for distinct opening and closing characters. kxerrno is 0 at the end, 68 for
// a group without its closing character, 23 when memory runs out.
char* getNextValueQEx_(char** line, char open, char close);

// Like getNextValueQ_, but the group keeps the white space of the line between
// its words; the last closing character in the group cuts it.
char* getNextValueQLong_(char** line, char open, char close);

// A group read character by character, every white space dropped: "( a b )"
// gives "ab". A value that does not start with the opening character is returned
// up to the next white space with kxerrno 126. Null with 68 when the group
// reaches the end, with 23 when memory runs out, with 0 at the end.
char* getNextValueQ2_(char** line, char open, char close);

// 1 when the character occurs in the set (the terminating zero never matches).
int isCharInSet(char c, const char* set);
// 1 when any character of the text occurs in the set.
int setInStr(const char* text, const char* set);

// Unquotes the doubled-quote string that starts at the first double quote of
// the text into buf (which must hold strlen(text) + 1 bytes): two double quotes
// stand for one, a single one ends the string. Returns the number of characters
// of the text up to and including the closing quote, or -1 when there is no
// quote or the string is not closed.
int stripQStr(const char* text, char* buf);
// Writes a blank and the text as a doubled-quote string; 0, or -1 when a write
// failed.
int addQStr(FILE* fp, const char* text);

// The text without the blanks that stand between "[" and the next "]". The
// result is the function's own buffer, valid until its next call (also when
// the text holds no bracket); null for a null text or when memory runs out.
char* stripBlanksBetweenBrackets(const char* text);

// The last occurrence of the pattern in the text (occurrences may overlap), or
// null.
char* reverse_strstr(const char* text, const char* pattern);

// Frees the heap buffers of the scanners and of the line readers; 0.
int free4words(void);
