// Base64 encoder and decoder, checked and unchecked (see base64.h).
#include "base/crypto/base64.h"

#include <cstring>

#include "base/toolkit.h"

namespace {

// Two codecs share this alphabet and the group encoder encodeblock. The checked pair reports bad
// arguments, lack of room or bad syntax as -1, while the block functions leave buffer sizes to the
// caller. The checked decoder gathers bits one character at a time, so white space may fall
// anywhere; the unchecked one cuts the text into fixed groups of four.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, -1 for any other.
int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// The block codec checks nothing: a character outside the alphabet counts as
// 0 bits.
unsigned lenientSextet(char c) {
    int v = sextet(static_cast<unsigned char>(c));
    return v < 0 ? 0u : static_cast<unsigned>(v);
}

}  // namespace

int encodeBase64(const unsigned char* in, int len, char* out, int outSize) {
    if (len < 0 || outSize < 0 || !out || (len > 0 && !in))
        return -1;
    int written = 0;
    for (int i = 0; i < len; i += 3) {
        if (outSize - written < 6)
            return -1;
        int left = len - i;
        const unsigned char group[3] = {in[i], left > 1 ? in[i + 1] : (unsigned char)0,
                                        left > 2 ? in[i + 2] : (unsigned char)0};
        written += encodeblock(group, out + written, left < 3 ? left : 3);
    }
    // Each group leaves at least two bytes spare, so this test fails only for an empty input with
    // outSize 0, where nothing is written.
    if (outSize > written)
        out[written] = '\0';
    return written + 1;
}

int decodeBase64(const char* text, unsigned char* out, int outSize) {
    if (!text || (out && outSize < 0))
        return -1;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    int state = 0;  // characters read of the current group
    unsigned bits = 0;
    int nbits = 0;
    int count = 0;
    for (; *p; p++) {
        if (dok::isBlank(static_cast<char>(*p)))
            continue;
        if (*p == '=')
            break;
        int v = sextet(*p);
        if (v < 0)
            return -1;
        // At most 6 bits are pending before a character is added, so 12 bits hold everything
        // needed. Over a full group nbits ends at 6, 4, 2 and 0, yielding a byte on the last three
        // characters.
        bits = ((bits << 6) | static_cast<unsigned>(v)) & 0xfff;
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            if (out) {
                // Room is checked only when a byte is due, so an exactly sized buffer suffices;
                // bytes stored before a failure stay in out.
                if (count >= outSize)
                    return -1;
                out[count] = static_cast<unsigned char>(bits >> nbits);
            }
            count++;
        }
        state = (state + 1) % 4;
    }
    // Without padding only whole groups are accepted: "TWFu" gives 3, "TWE" gives -1.
    if (*p != '=')
        return state == 0 ? count : -1;

    // Padding: "==" closes a group of 2 characters, "=" a group of 3.
    p++;
    if (state < 2)
        return -1;
    if (state == 2) {
        while (*p && dok::isBlank(static_cast<char>(*p)))
            p++;
        if (*p != '=')
            return -1;
        p++;
    }
    for (; *p; p++)
        if (!dok::isBlank(static_cast<char>(*p)))
            return -1;
    // The last character's leftover bits must be zero when decoding into a buffer: "TQ==" gives
    // 'M', but "TR==" leaves 0001 and is refused.
    if (out && (bits & ((1u << nbits) - 1)) != 0)
        return -1;
    return count;
}

int encodeblock(const unsigned char in[3], char out[4], int real) {
    out[0] = kAlphabet[in[0] >> 2];
    // Uses the top bits of in[1] even when real is 1, which is why missing bytes must be zero.
    out[1] = kAlphabet[((in[0] & 3) << 4) | (in[1] >> 4)];
    out[2] = real < 2 ? '=' : kAlphabet[((in[1] & 0x0F) << 2) | (in[2] >> 6)];
    out[3] = real < 3 ? '=' : kAlphabet[in[2] & 0x3F];
    return 4;
}

int b64_encode(char* out, const unsigned char* in, int len) {
    int written = 0;
    for (int k = 0; k < len; k += 3) {
        unsigned char group[3] = {0, 0, 0};
        int real = len - k < 3 ? len - k : 3;
        // Copying only the real bytes into a zeroed group avoids reading past the input and meets
        // encodeblock's condition.
        memcpy(group, in + k, (size_t)real);
        written += encodeblock(group, out + written, real);
    }
    return written;
}

int decodeblock(const char in[4], unsigned char out[3]) {
    out[0] = (unsigned char)((lenientSextet(in[0]) << 2) | (lenientSextet(in[1]) >> 4));
    // An '=' in third place ends the group whatever the fourth character is, and only the bytes
    // counted in the result are written.
    if (in[2] == '=')
        return 1;
    out[1] = (unsigned char)((lenientSextet(in[1]) << 4) | (lenientSextet(in[2]) >> 2));
    if (in[3] == '=')
        return 2;
    out[2] = (unsigned char)((lenientSextet(in[2]) << 6) | lenientSextet(in[3]));
    return 3;
}

int b64_decode(unsigned char* out, const char* in, int len) {
    int written = 0;
    for (int k = 0; k < len; k += 4) {
        char group[4] = {'=', '=', '=', '='};
        int real = len - k < 4 ? len - k : 4;
        memcpy(group, in + k, (size_t)real);
        // Padding ends just its own group; decoding goes on with the next four characters, whose
        // bytes follow directly.
        written += decodeblock(group, out + written);
    }
    return written;
}
