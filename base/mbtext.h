// Multibyte text: separator searches that stay correct for Shift-JIS
// double-byte characters, and converters of escapes typed on a command line
// into 8-bit or UTF-8 characters.
#pragma once

// Shift-JIS byte ranges, bounds included: a first byte lies in one of the two
// SJIS1 ranges, a second byte in one of the two SJIS2 ranges.
inline constexpr unsigned char SJIS1_S1 = 0x81;
inline constexpr unsigned char SJIS1_E1 = 0x9F;
inline constexpr unsigned char SJIS1_S2 = 0xE0;
inline constexpr unsigned char SJIS1_E2 = 0xF5;
inline constexpr unsigned char SJIS2_S1 = 0x40;
inline constexpr unsigned char SJIS2_E1 = 0x7E;
inline constexpr unsigned char SJIS2_S2 = 0x80;
inline constexpr unsigned char SJIS2_E2 = 0xFC;

// 1 when the byte may begin (isSJIS1) or end (isSJIS2) a double-byte character.
int isSJIS1(unsigned char c);
int isSJIS2(unsigned char c);
// 1 when Shift-JIS mode is on and the byte at s and the next one form a
// double-byte character.
int isSHIFT_JIS(const char* s);
// Switches Shift-JIS mode on (non-zero) or off; it starts off. The environment
// reader switches it on when QAL_SHIFT_JIS_INPUT is "y".
void jop_set_shift_jis(int on);

// strchr(3) that, in Shift-JIS mode, never takes the second byte of a
// double-byte character for the wanted one. Character 0 gives the position of
// the terminating zero; null when absent or for a null text.
char* jop_strchr(const char* s, int c);
// The last such position; null when absent, for a null text and for character 0.
char* jop_strrchr(const char* s, int c);

// When QAL_CONVERT_8BIT_INPUT is "y" or "Y", rewrites in place every "\x"
// followed by three octal digits from 200 to 377 in the first argc arguments
// into the byte of that value; other "\x" stay as typed.
void kx_convertInput(int argc, char** argv);
// Rewrites in place every "\u" followed by four hexadecimal digits into the
// UTF-8 encoding of that code point (code point 0 becomes 0xC0 0x80, so the
// text never ends early); other "\u" stay as typed. A null text is left alone.
void convertToUTF8(char* text);
