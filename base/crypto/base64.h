// Base64 text (RFC 4648 standard alphabet, "=" padding) over caller buffers.
#pragma once

// Encodes len bytes of in into out as a NUL-terminated text. Before each group
// of 3 input bytes out must have room for 6 more bytes beyond what is written
// (4 characters, the terminator and one spare); otherwise -1. The result is the
// number of characters written plus one (the terminator). An empty input gives 1.
// -1 for a NULL in (with len > 0) or out, or a negative len or size.
int encodeBase64(const unsigned char* in, int len, char* out, int outSize);

// Decodes the NUL-terminated text into out (at most outSize bytes); with out
// NULL the text is only checked and the bytes counted. White space is skipped.
// The byte count, or -1 for a character outside the alphabet, an unfinished
// group, misplaced padding, anything but white space after the padding, a byte
// that would not fit, or (with out) non-zero unused bits in the last character.
int decodeBase64(const char* text, unsigned char* out, int outSize);
