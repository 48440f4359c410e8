// Base64 text (RFC 4648 standard alphabet, "=" padding) over caller buffers:
// the checked text codec, and the unchecked block codec of the password
// cipher's callers over the same alphabet.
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

// Base64 (standard alphabet, "=" padding) without checks, over caller buffers.
// b64_encode writes 4 characters per started group of 3 bytes and no
// terminating zero; it returns the number written.
int b64_encode(char* out, const unsigned char* in, int len);
// b64_decode reads 4 characters at a time (a short last group counts as
// padded), writes at most 3 bytes per group and returns the number written.
// Characters outside the alphabet decode as 0 bits; nothing is validated.
int b64_decode(unsigned char* out, const char* in, int len);
// One group: real is the number of real input bytes (1 to 3); missing input
// bytes must be zero. Returns 4.
int encodeblock(const unsigned char in[3], char out[4], int real);
// One group of 4 characters; returns the number of bytes made (1, 2 or 3).
int decodeblock(const char in[4], unsigned char out[3]);
