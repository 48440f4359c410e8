// Number and string helpers used throughout: checks and conversions of
// numbers in configuration and protocol texts, bounded copies, tokens, and
// simple name patterns.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Number checks and conversions ---------------------------------------
// None of these fails loudly. A conversion clears errno first only when it
// held ERANGE; a range error during the conversion rejects the value.

// 1 when the whole non-empty text is a floating-point number (strtod syntax)
// above -3.4028234663852886e38 and at most 3.4028234663852886e38; else 0.
int isanumber_(const char* s);

// 1 when the text is non-empty, decimal digits only, and fits int64_t.
int islongint_(const char* s);

// 1 for a non-empty text of decimal digits only; 0 for null.
int isdigitstr_(const char* s);

// 1 when every character is a digit or a point and there is at most one point
// ("" gives 1); 0 for null.
int isfloatstr_(const char* s);

// The "%lld" value of the text (leading blanks and a sign allowed, trailing
// characters ignored); 0 for null, empty, a range error, or a value below
// -9223372036854775806.
int64_t atoi64_(const char* s);

// 1 when the whole non-empty text is a base-10 integer (strtol syntax) from
// -2147483646 to 2147483647, else 0.
int isint_(const char* s);

// The value when isint_ accepts the text and lower < value < upper (both
// bounds excluded), else 2147483647.
int my_atoi(const char* s, int upper, int lower);

// The value narrowed to a float when isanumber_ accepts the text and
// lower < value < upper (both excluded), else 2147483648.0 (2^31).
float my_atof(const char* s, float upper, float lower);

// ---- Texts and memory ------------------------------------------------------
// Every heap result below is allocated with malloc and freed by the caller
// with free().

// Heap copy of a text (a null text gives a copy of ""); null when memory runs out.
char* putstr_(const char* s);

// realloc that accepts a null block (allocated anew). Null on failure, the old
// block then still belongs to the caller.
void* myrealloc(void* block, size_t size);

// Zeroed block of count * size bytes; null for a count of 0 or on failure.
void* safe_calloc(size_t count, size_t size);

// Lower-cases the text in place; null is ignored.
void strToLower_(char* s);

// Writes the upper-case copy of the text and its terminating zero to dest,
// which must hold strlen(s) + 1 bytes. A null text writes "".
void upperStr(const char* s, char* dest);

// Sets an environment variable, replacing an existing value; a null value sets
// "". A null or empty name does nothing. 0, or -1 when the variable cannot be set.
int putEnv(const char* name, const char* value);

// Bounded copies and appends. "size" is always the destination's size in
// bytes; none of them reads or writes dest beyond it, and none reads the
// source beyond what it copies.

// Copies at most size bytes of src and always ends dest with a zero at
// position size-1 (when size > 0). A null src copies "". Returns dest.
char* mystrncpy(char* dest, const char* src, int size);

// Copies src with its terminating zero into dest; 0. -1 for null arguments or
// size < 1; -1 and dest = "" when src does not fit with its zero.
int sstrncpy(char* dest, const char* src, int size);

// Length of the text when a zero byte lies within its first size bytes, else -1
// (also for null).
int sstrnlen(const char* s, int size);

// snprintf into buf; 0. -1 and buf = "" on a formatting error or when the output
// did not fit; -1 for a null buffer or size < 1.
int ssnprintf(char* buf, int size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Appends formatted text to the text already in buf; 0. -1 when buf holds no
// zero within size bytes, when no room is left, on a formatting error, or when
// the output was cut (buf then holds the cut text, still terminated).
int snprintfcat(char* buf, int size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Appends text to the text in buf within the total size; 0. -1 when text is
// null or size < 1. When the result does not fit, buf keeps the first size-1
// characters and -1 is returned; a buf with no zero within size bytes gets one
// at position size-1 (-1).
int kx_strcat(char* buf, int size, const char* text);

// Appends text to a heap text by reallocating it and returns the (possibly
// moved) heap text, which the caller frees. A null heap text gives a copy of
// text; a null text returns the heap text unchanged; when reallocation fails
// the heap text is returned unchanged.
char* kx_appendstring(char* heapText, const char* text);

// 1 when the host names denote the same host: equal, ignoring case, up to
// the end of the shorter one, where the longer one goes on with '.' (hostA
// equals hosta.example.com; host1 does not equal host10). Null counts as "".
int equalHost_(const char* a, const char* b);

namespace dok {
// Whether the name asked for is the listed name or a short form of it (its
// first labels), ignoring case: "hosta" is "hosta.example.com", and
// "hosta.example.com" is not "hosta". For names an operator listed (the
// hosts file) asked by a name that may come from anywhere: a longer name is
// another host's, whatever its first label. Null counts as "".
bool nameOrShortFormOf(const char* asked, const char* listed);
}  // namespace dok

// 1 when one of the first count names equals name (the search stops at the
// first null entry); else 0.
int repeatedName(const char* name, char** names, int count);

// Heap copy of text with every character of delims removed; null when nothing
// is left, for a null text, or when memory runs out.
char* trimCharInStr(const char* text, const char* delims);

// ---- Tokens and patterns ----------------------------------------------------

// Next token of a text of the form name=value:name...; *cursor is advanced
// past it. The result lives in a static 512-byte area the next call overwrites
// (callers copy what they keep). Null when there is no token or the rest is
// 512 characters or longer.
char* getNextToken(char** cursor);

// Takes the next token and reads it as "first,second" or "first/second";
// either side may be absent (left at 2147483647). 0 on success or for no or
// an empty token (both outputs 2147483647); -1 when a present side is not an
// integer or both are absent.
int getValPair(char** cursor, int* first, int* second);

// Cuts text into blank-separated tokens; a token starting with ' runs to the
// next ' (quotes dropped). On success *tokens is a heap vector of count + extra
// slots (the extra ones zeroed) holding heap copies of the tokens, *count the
// token count, and the count is returned; the caller frees every token and
// the vector. -1 for a null argument; -2 when there is no token or a quote is
// unmatched (nothing is left allocated).
int parseString2Tokens(const char* text, int extra, char*** tokens, int* count);

// 1 when name matches pattern up to the pattern's end or its first "[": a "*"
// accepts the rest; the name must end there or continue with "[" or "/".
int matchName(const char* pattern, const char* name);

// 1 when the whole name matches the pattern, where "*" matches any run of
// characters (also none) and every other character itself (case counts).
int matchNameEx(const char* pattern, const char* name);

// matchNameEx of the two texts cut at their first "["; 0 when either is null
// or empty after the cut, or cannot be copied.
int matchNameExWrap(const char* pattern, const char* name);
