// Known-answer tests of the DES, AES and SHA-1 primitives against the
// published vectors (FIPS 46-3/81 and SP 800-17, FIPS 197, SP 800-38A, FIPS 180).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/crypto/aes.h"
#include "base/crypto/des.h"
#include "base/crypto/sha1.h"

namespace {

// Runs DES, AES, SHA-1 and its keyed form on fixed inputs and compares the results as hex text.
// The tables hold keys, inputs and results as strings; hex() turns pairs of digits into bytes for
// the primitives, and toHex() turns their output back for the comparison. The ciphers are also run
// backwards on the block they have just produced, so a decryption failure can follow from an
// encryption failure. Expected values must be in lower case, since toHex() writes no other, and
// must have an even number of digits, since hex() drops an odd last one.
std::vector<unsigned char> hex(const std::string& h) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((unsigned char)std::stoul(h.substr(i, 2), nullptr, 16));
    return out;
}

std::string toHex(const unsigned char* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // The high half of the byte goes first: 0x3f gives "3f".
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

TEST(Des, KnownAnswersBothWays) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},  // FIPS 81 "Now is t"
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},  // variable plaintext
        {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
        {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},  // variable key
        {"7ca110454a1a6e57", "01a1d6d039776742", "690f5b0d9a26939b"},  // substitution tables
    };
    for (const auto& c : cases) {
        auto key = hex(c.key), plain = hex(c.plain);
        // The direction is fixed when the key is set, by the last argument: 0 encrypts and 1
        // decrypts. desCryptBlock is the same call for both, so each direction needs a schedule of
        // its own.
        desSchedule enc, dec;
        dok::des_set_key(&enc, key.data(), 0);
        dok::des_set_key(&dec, key.data(), 1);
        unsigned char out[8], back[8];
        dok::desCryptBlock(&enc, plain.data(), out);
        EXPECT_EQ(toHex(out, 8), c.cipher) << c.key << " " << c.plain;
        dok::desCryptBlock(&dec, out, back);
        EXPECT_EQ(toHex(back, 8), c.plain);
    }
}

TEST(Aes, Fips197BlocksBothWays) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
    };
    for (const auto& c : cases) {
        auto key = hex(c.key), plain = hex(c.plain);
        aesContext ctx;
        // The key length is given in bits. Unlike the DES schedule, one context then serves both
        // directions.
        ASSERT_EQ(aes_set_key(&ctx, key.data(), 128), 0);
        // AES with a 128-bit key has ten rounds.
        EXPECT_EQ(ctx.nr, 10);
        unsigned char out[16], back[16];
        aes_encrypt(&ctx, plain.data(), out);
        EXPECT_EQ(toHex(out, 16), c.cipher);
        aes_decrypt(&ctx, out, back);
        EXPECT_EQ(toHex(back, 16), c.plain);
    }
}

TEST(Aes, Sp80038aModesBothWays) {
    const std::string key = "2b7e151628aed2a6abf7158809cf4f3c";
    const std::string ivHex = "000102030405060708090a0b0c0d0e0f";
    const char* plain[4] = {"6bc1bee22e409f96e93d7e117393172a", "ae2d8a571e03ac9c9eb76fac45af8e51",
                            "30c81c46a35ce411e5fbc1191a0a52ef", "f69f2445df4f9b17ad2b417be66c3710"};
    struct Case {
        // The mode is stored with the key by aes_mode_set_key, so the block calls below take no
        // mode argument.
        int mode;
        const char* cipher[4];
    } cases[] = {
        {AES_MODE_ECB,
         {"3ad77bb40d7a3660a89ecaf32466ef97", "f5d3d58503b9699de785895a96fdbaaf",
          "43b1cd7f598ece23881b00e3ed030688", "7b0c785e27e8ad3f8223207104725dd4"}},
        {AES_MODE_CBC,
         {"7649abac8119b246cee98e9b12e9197d", "5086cb9b507219ee95db113a917678b2",
          "73bed6b8e3c1743b7116e69e22229516", "3ff1caa1681fac09120eca307586e1a7"}},
        {AES_MODE_OFB,
         {"3b3fd92eb72dad20333449f8e83cfb4a", "7789508d16918f03f53c52dac54ed825",
          "9740051e9c5fecf64344f7a82260edcc", "304c6528f659c77866a510d9c1d6ae5e"}},
    };
    auto k = hex(key), v = hex(ivHex);
    for (const auto& c : cases) {
        // CBC and OFB carry a value from block to block inside the context. Encryption and
        // decryption therefore each need their own, both started from the same vector; a shared
        // one would be advanced twice per block.
        aesContext enc, dec;
        ASSERT_EQ(aes_mode_set_key(&enc, k.data(), 128, c.mode, v.data()), 0);
        ASSERT_EQ(aes_mode_set_key(&dec, k.data(), 128, c.mode, v.data()), 0);
        // The blocks must go through in order: in CBC and OFB each expected result depends on the
        // blocks before it. ECB treats them separately and makes no use of the vector.
        for (int b = 0; b < 4; b++) {
            auto p = hex(plain[b]);
            unsigned char out[16];
            aes_mode_encrypt(&enc, p.data(), out);
            EXPECT_EQ(toHex(out, 16), c.cipher[b]) << "mode " << c.mode << " block " << b;
            // Decrypt in place: the chaining must not depend on separate buffers.
            aes_mode_decrypt(&dec, out, out);
            EXPECT_EQ(toHex(out, 16), plain[b]) << "mode " << c.mode << " block " << b;
        }
    }
}

TEST(Aes, RefusesOtherKeyLengthsAndUnknownModes) {
    auto key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    aesContext ctx;
    // A known pattern and a copy of it show that a refused key length leaves the context as it
    // was. The 32 key bytes are enough for even the longest length tried.
    memset(&ctx, 0x5a, sizeof ctx);
    aesContext before = ctx;
    for (unsigned bits : {0u, 64u, 192u, 256u})
        EXPECT_EQ(aes_set_key(&ctx, key.data(), bits), -1) << bits;
    EXPECT_EQ(memcmp(&ctx, &before, sizeof ctx), 0);

    // An unknown mode is accepted together with the key, even without a vector, but the block
    // calls then leave the output alone: out[0] is still 9.
    ASSERT_EQ(aes_mode_set_key(&ctx, key.data(), 128, 7, nullptr), 0);
    unsigned char in[16] = {1}, out[16] = {9};
    aes_mode_encrypt(&ctx, in, out);
    aes_mode_decrypt(&ctx, in, out);
    EXPECT_EQ(out[0], 9);
}

TEST(Sha1, Fips180Vectors) {
    struct Case {
        // Held as a string because the long messages are built by repetition. At 55 bytes the 0x80
        // mark and the 8-byte length just fill one 64-byte block; at 56 they spill into a second.
        std::string msg;
        const char* digest;
    } cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        // Lengths around the padding boundary (one or two final blocks).
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    };
    for (const auto& c : cases) {
        // Fed in uneven pieces, so that block boundaries fall inside updates.
        sha1Context ctx;
        dok::sha1_init(&ctx);
        size_t pos = 0, step = 1;
        // For the empty message the loop does not run, so sha1_final directly follows sha1_init.
        while (pos < c.msg.size()) {
            // The last piece is cut to what is left. For 64 bytes the pieces are 1, 10, 37 and 16.
            size_t n = std::min(step, c.msg.size() - pos);
            dok::sha1_update(&ctx, c.msg.data() + pos, n);
            pos += n;
            // The steps grow as 1, 10, 37, 118, 361, which keeps the million-byte message to a few
            // calls. The first three add up to 48, so the fourth crosses the block boundaries at
            // 64 and 128.
            step = step * 3 + 7;
        }
        unsigned char d[20];
        dok::sha1_final(&ctx, d);
        // The message length labels a failure, since the text itself may be a million characters.
        EXPECT_EQ(toHex(d, 20), c.digest) << c.msg.size();
    }
}

// The keyed hash against the RFC 2202 vectors: short and long keys (a key
// longer than a block is hashed first) and data longer than a block.
TEST(Sha1, HmacRfc2202Vectors) {
    struct Case {
        // Key and data are passed with explicit lengths and need no terminator. The 80-byte keys
        // are the ones longer than the 64-byte block.
        std::string key, data;
        const char* tag;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& c : cases) {
        unsigned char tag[20];
        dok::hmacSha1(c.key.data(), c.key.size(), c.data.data(), c.data.size(), tag);
        EXPECT_EQ(toHex(tag, 20), c.tag) << c.data;
    }
}

}  // namespace
