// Bit sets and Base64 text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/crypto/base64.h"
#include "base/containers/bitset.h"

namespace {

// Drives the bit set and the Base64 coder through their return values, buffers and visible word
// counts. The bit set is created, grown by adding a high bit, cleared and freed, with null and
// out-of-range arguments mixed in. The encoder and decoder are first held to tables of input, room
// and result, then joined in a round trip where the encoder's terminated text is the decoder's
// input.
TEST(BitSet, SizesGrowthAndBits) {
    kxBitSet* dflt = newKXBitSet(0);
    ASSERT_NE(dflt, nullptr);
    EXPECT_EQ(dflt->nwords, 64);
    freeKXBitSet(dflt);

    kxBitSet* s = newKXBitSet(33);
    // 33 bits need a second 32-bit word, hence two words.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->nwords, 2);
    EXPECT_EQ(kxBitIsSet(s, 5), 0u);

    EXPECT_EQ(kxAddBit(s, 5), 0);
    // The result is the masked word, not 0 or 1: bit 5 gives 1 << 5 = 32. Callers may only compare
    // it with zero.
    EXPECT_EQ(kxBitIsSet(s, 5), 32u);
    EXPECT_EQ(kxAddBit(s, 100), 0);
    EXPECT_EQ(s->nwords, 6);
    EXPECT_EQ(kxBitIsSet(s, 100), 16u);  // bit 4 of word 3
    EXPECT_EQ(kxBitIsSet(s, 99), 0u);
    EXPECT_EQ(s->words[5], 0u);          // grown words start cleared
    EXPECT_NE(kxBitIsSet(s, 5), 0u);     // and the old bits survive

    EXPECT_EQ(kxBitIsSet(s, -1), 0u);
    EXPECT_EQ(kxBitIsSet(s, 1000), 0u);
    EXPECT_EQ(kxAddBit(s, -1), -1);
    EXPECT_EQ(kxAddBit(nullptr, 1), -1);
    EXPECT_EQ(kxBitIsSet(nullptr, 1), 0u);

    kxRemoveBit(s, 100);
    EXPECT_EQ(kxBitIsSet(s, 100), 0u);
    kxRemoveBit(s, 5000);  // outside: ignored
    kxRemoveBit(s, -3);
    kxZeroBitSet(s);
    EXPECT_EQ(kxBitIsSet(s, 5), 0u);
    freeKXBitSet(s);
    freeKXBitSet(nullptr);
}

TEST(Base64, EncodeGroupsAndRoom) {
    struct Case {
        const char* in;
        int size;
        // The count includes the terminating zero: "abc" gives 4 characters plus 1, and empty
        // input still gives 1.
        int want;
        const char* text;
    } cases[] = {
        {"abc", 64, 5, "YWJj"},
        {"ab", 64, 5, "YWI="},
        {"a", 64, 5, "YQ=="},
        {"abcd", 64, 9, "YWJjZA=="},
        {"", 64, 1, ""},
        {"abc", 6, 5, "YWJj"},
        {"abc", 5, -1, nullptr},      // 6 bytes of room are needed before a group
        {"abcdef", 9, -1, nullptr},   // the second group finds only 5
        {"abcdef", 10, 9, "YWJjZGVm"},
    };
    for (const Case& c : cases) {
        char out[64];
        // The filler makes a missing terminator visible to the string comparison.
        memset(out, 'x', sizeof out);
        int len = static_cast<int>(strlen(c.in));
        EXPECT_EQ(encodeBase64(reinterpret_cast<const unsigned char*>(c.in), len, out, c.size), c.want)
            << c.in << "/" << c.size;
        if (c.text) {
            EXPECT_STREQ(out, c.text) << c.in;
        }
    }
    char out[8];
    EXPECT_EQ(encodeBase64(nullptr, 3, out, 8), -1);
    EXPECT_EQ(encodeBase64(reinterpret_cast<const unsigned char*>("a"), -1, out, 8), -1);
    EXPECT_EQ(encodeBase64(reinterpret_cast<const unsigned char*>("a"), 1, nullptr, 8), -1);
}

TEST(Base64, DecodeWithAndWithoutBuffer) {
    struct Case {
        const char* text;
        int withBuffer;     // result with a 16-byte buffer
        // Counting checks less than decoding. In "YWK=" the K is 10, binary 001010, and its last
        // two bits are left over and not zero: with a buffer this is refused, without one it
        // counts 2 bytes.
        int withoutBuffer;  // result when only counting
        const char* bytes;
    } cases[] = {
        {"YWJj", 3, 3, "abc"},
        {"YWI=", 2, 2, "ab"},
        {"YQ==", 1, 1, "a"},
        {" Y W\nJj\t", 3, 3, "abc"},
        {"YQ= =", 1, 1, "a"},
        {"YWI= \n", 2, 2, "ab"},
        {"", 0, 0, ""},
        {"YWJ", -1, -1, nullptr},    // group left open
        {"Y", -1, -1, nullptr},
        {"YWK=", -1, 2, nullptr},    // unused bits not zero
        {"YW==", -1, 1, nullptr},
        {"=", -1, -1, nullptr},      // padding at the start of a group
        {"Y===", -1, -1, nullptr},   // padding after one character
        {"YQ=", -1, -1, nullptr},    // a second "=" is missing
        {"YQ==x", -1, -1, nullptr},  // text after the padding
        {"YWI=YQ==", -1, -1, nullptr},
        {"YW*j", -1, -1, nullptr},   // outside the alphabet
    };
    for (const Case& c : cases) {
        unsigned char out[16] = {};
        EXPECT_EQ(decodeBase64(c.text, out, sizeof out), c.withBuffer) << c.text;
        EXPECT_EQ(decodeBase64(c.text, nullptr, 0), c.withoutBuffer) << c.text;
        if (c.bytes) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), strlen(c.bytes)), c.bytes) << c.text;
        }
    }
}

TEST(Base64, DecodeNeverWritesPastTheBuffer) {
    unsigned char out[4] = {0, 0, 0, 0x5a};
    // Exactly three bytes of room are enough, as no terminator is written; the fourth byte is a
    // sentinel.
    EXPECT_EQ(decodeBase64("YWJj", out, 3), 3);
    EXPECT_EQ(out[3], 0x5a);
    EXPECT_EQ(decodeBase64("YWJj", out, 2), -1);
    // A padded group needs room only for its real bytes, here two.
    EXPECT_EQ(decodeBase64("YWI=", out, 2), 2);
    EXPECT_EQ(decodeBase64("YWI=", out, 1), -1);
    EXPECT_EQ(decodeBase64(nullptr, out, 4), -1);
}

TEST(Base64, RoundTripsEveryByte) {
    unsigned char in[256];
    for (int i = 0; i < 256; i++)
        in[i] = static_cast<unsigned char>(i);
    // The lengths run 0, 37, 74 and so on to 222, which covers all three remainders modulo 3 and
    // so each padding form. The longest needs 74 * 4 + 1 = 297 of the 400 characters.
    for (int len = 0; len <= 256; len += 37) {
        char text[400];
        int n = encodeBase64(in, len, text, sizeof text);
        ASSERT_GT(n, 0);
        unsigned char back[256];
        ASSERT_EQ(decodeBase64(text, back, sizeof back), len);
        EXPECT_EQ(memcmp(in, back, len), 0);
    }
}

}  // namespace
