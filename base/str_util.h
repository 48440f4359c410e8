// Number and string helpers used throughout: checks and conversions of
// numbers in configuration and protocol texts, safe copies, tokens.
#pragma once

// Heap copy of a text (a null text gives a copy of ""); null when memory runs out.
// The caller frees it with free().
char* putstr_(const char* s);

// 1 when the whole non-empty text is a base-10 integer (strtol syntax) from
// -2147483646 to 2147483647, else 0.
int isint_(const char* s);

// Sets an environment variable, replacing an existing value; a null value sets
// "". A null or empty name does nothing. 0, or -1 when the variable cannot be set.
int putEnv(const char* name, const char* value);
