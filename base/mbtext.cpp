// Shift-JIS aware searches and the 8-bit and UTF-8 escape converters.
#include "base/mbtext.h"

#include <cstdlib>
#include <cstring>

namespace {

// Searches text without mistaking half of a double-byte character for a separator, and shrinks
// typed escapes into bytes in place. Both searches step through doubleByteAt, which depends on
// this one process-wide switch; while it is off they compare byte by byte. The converters ignore
// the switch and use one read and one write position in the same buffer.
bool shiftJis = false;

bool isOctal(char c) {
    return c >= '0' && c <= '7';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// True when the byte at p starts a double-byte character whose second byte
// should be stepped over.
bool doubleByteAt(const char* p) {
    // At the last character p[1] is the terminating zero, which lies in neither second-byte range,
    // so a lone first byte never carries a search past the end. The casts matter where char is
    // signed.
    return shiftJis && isSJIS1((unsigned char)p[0]) && isSJIS2((unsigned char)p[1]);
}

// Rewrites "\x<3 octal digits>" escapes of one text in place. The result is
// never longer than the text, so no copy is needed.
void convert8bit(char* s) {
    char* out = s;
    for (const char* in = s; *in != '\0';) {
        if (in[0] == '\\' && in[1] == 'x') {
            // A first digit of 2 or 3 limits the value to 128 through 255: "\x341" becomes 192 +
            // 32 + 1 = 225. The tests stop at the first mismatch, so a text that ends early is not
            // read beyond its zero.
            if ((in[2] == '2' || in[2] == '3') && isOctal(in[3]) && isOctal(in[4])) {
                *out++ = (char)(((in[2] - '0') << 6) | ((in[3] - '0') << 3) | (in[4] - '0'));
                in += 5;
            } else {
                *out++ = *in++;
                *out++ = *in++;
            }
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';
}

}  // namespace

int isSJIS1(unsigned char c) {
    return (c >= SJIS1_S1 && c <= SJIS1_E1) || (c >= SJIS1_S2 && c <= SJIS1_E2);
}

int isSJIS2(unsigned char c) {
    return (c >= SJIS2_S1 && c <= SJIS2_E1) || (c >= SJIS2_S2 && c <= SJIS2_E2);
}

int isSHIFT_JIS(const char* s) {
    return s != nullptr && s[0] != '\0' && doubleByteAt(s) ? 1 : 0;
}

void jop_set_shift_jis(int on) {
    shiftJis = on != 0;
}

char* jop_strchr(const char* s, int c) {
    if (s == nullptr)
        return nullptr;
    char want = (char)c;
    const char* p = s;
    for (; *p != '\0'; p++) {
        if (*p == want)
            return const_cast<char*>(p);
        // Together with the loop's own step this passes both bytes. In 0x83 0x5C the second byte
        // is thus not found as a backslash.
        if (doubleByteAt(p))
            p++;
    }
    return want == '\0' ? const_cast<char*>(p) : nullptr;
}

char* jop_strrchr(const char* s, int c) {
    if (s == nullptr)
        return nullptr;
    char want = (char)c;
    if (want == '\0')
        return nullptr;
    const char* last = nullptr;
    // Scans forward although the last match is wanted, because a byte seen from the end does not
    // tell whether it is the second half of a character.
    for (const char* p = s; *p != '\0'; p++) {
        if (*p == want)
            last = p;
        if (doubleByteAt(p))
            p++;
    }
    return const_cast<char*>(last);
}

void kx_convertInput(int argc, char** argv) {
    const char* on = getenv("QAL_CONVERT_8BIT_INPUT");
    if (on == nullptr || (strcmp(on, "y") != 0 && strcmp(on, "Y") != 0))
        return;
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; i++)
        if (strstr(argv[i], "\\x") != nullptr)
            convert8bit(argv[i]);
}

void convertToUTF8(char* text) {
    if (text == nullptr || strstr(text, "\\u") == nullptr)
        return;
    char* out = text;
    for (const char* in = text; *in != '\0';) {
        int d[4] = {-1, -1, -1, -1};
        if (in[0] == '\\' && in[1] == 'u') {
            for (int k = 0; k < 4 && in[2 + k] != '\0'; k++)
                d[k] = hexValue(in[2 + k]);
        }
        if (d[0] < 0 || d[1] < 0 || d[2] < 0 || d[3] < 0) {
            *out++ = *in++;
            continue;
        }
        unsigned cp = (unsigned)(d[0] << 12 | d[1] << 8 | d[2] << 4 | d[3]);
        if (cp >= 1 && cp <= 0x7F) {
            *out++ = (char)cp;
        } else if (cp <= 0x7FF) {
            *out++ = (char)(0xC0 | cp >> 6);
            *out++ = (char)(0x80 | (cp & 0x3F));
        } else {
            *out++ = (char)(0xE0 | cp >> 12);
            *out++ = (char)(0x80 | ((cp >> 6) & 0x3F));
            *out++ = (char)(0x80 | (cp & 0x3F));
        }
        in += 6;
    }
    *out = '\0';
}
