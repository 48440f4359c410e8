// Base64 encoder and decoder (see base64.h).
#include "base/crypto/base64.h"

#include "base/toolkit.h"

namespace {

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

}  // namespace

int encodeBase64(const unsigned char* in, int len, char* out, int outSize) {
    if (len < 0 || outSize < 0 || !out || (len > 0 && !in))
        return -1;
    int written = 0;
    for (int i = 0; i < len; i += 3) {
        if (outSize - written < 6)
            return -1;
        int left = len - i;
        unsigned b0 = in[i];
        unsigned b1 = left > 1 ? in[i + 1] : 0;
        unsigned b2 = left > 2 ? in[i + 2] : 0;
        out[written++] = kAlphabet[b0 >> 2];
        out[written++] = kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        out[written++] = left > 1 ? kAlphabet[((b1 & 0x0f) << 2) | (b2 >> 6)] : '=';
        out[written++] = left > 2 ? kAlphabet[b2 & 0x3f] : '=';
    }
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
        bits = ((bits << 6) | static_cast<unsigned>(v)) & 0xfff;
        nbits += 6;
        if (nbits >= 8) {
            nbits -= 8;
            if (out) {
                if (count >= outSize)
                    return -1;
                out[count] = static_cast<unsigned char>(bits >> nbits);
            }
            count++;
        }
        state = (state + 1) % 4;
    }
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
    if (out && (bits & ((1u << nbits) - 1)) != 0)
        return -1;
    return count;
}
