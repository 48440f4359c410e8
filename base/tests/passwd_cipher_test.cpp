// Password text forms, the message cipher, random bytes, the text digest and
// the Base64 block codec.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/crypto/aes.h"
#include "base/crypto/des.h"
#include "base/log.h"
#include "base/crypto/passwd_cipher.h"

namespace {

using Text = std::unique_ptr<char, decltype(&free)>;
Text own(char* p) {
    return Text(p, free);
}

std::vector<unsigned char> hex(const std::string& h) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((unsigned char)std::stoul(h.substr(i, 2), nullptr, 16));
    return out;
}

// The printable form of cipher bytes: low half first, each half offset by base.
std::string form(const std::vector<unsigned char>& bytes, char base) {
    std::string s;
    for (unsigned char b : bytes) {
        s.push_back((char)((b & 15) + base));
        s.push_back((char)((b >> 4) + base));
    }
    return s;
}

bool allIn(const std::string& s, char lo, char hi) {
    for (char c : s)
        if (c < lo || c > hi)
            return false;
    return true;
}

// Runs body in a child process, so that what it changes for the whole process
// (the DES key, the AES switch, the key file's keys) stays there. The body
// returns "" or what went wrong.
void inChild(const std::function<std::string()>& body) {
    EXPECT_EXIT(
        {
            std::string why = body();
            if (!why.empty())
                fprintf(stderr, "FAILED: %s\n", why.c_str());
            _exit(why.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(PasswdText, DesFormLengthsAlphabetAndRoundTrip) {
    struct Case {
        size_t n;
        size_t textLen;
    } cases[] = {{0, 16}, {1, 16}, {7, 16}, {8, 32}, {31, 64}, {32, 80}};
    for (const auto& c : cases) {
        std::string pw;
        for (size_t i = 0; i < c.n; i++)
            pw.push_back((char)(32 + (i * 7) % 96));
        Text text = own(encryptPassQAL(pw.c_str()));
        ASSERT_NE(text, nullptr) << c.n;
        EXPECT_EQ(strlen(text.get()), c.textLen) << c.n;
        EXPECT_TRUE(allIn(text.get(), '!', '0')) << text.get();
        Text back = own(decryptPassQAL(text.get()));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back.get(), pw);
        EXPECT_STREQ(own(encryptPassQAL(pw.c_str())).get(), text.get()) << "not deterministic";
    }
}

TEST(PasswdText, AesFormLengthsAlphabetAndRoundTrip) {
    struct Case {
        size_t n;
        size_t textLen;
    } cases[] = {{1, 32}, {15, 32}, {16, 32}, {17, 64}, {32, 64}};
    for (const auto& c : cases) {
        std::string pw;
        for (size_t i = 0; i < c.n; i++)
            pw.push_back((char)(127 - (i * 5) % 96));
        Text text = own(encryptPassAES128(pw.c_str()));
        ASSERT_NE(text, nullptr) << c.n;
        EXPECT_EQ(strlen(text.get()), c.textLen) << c.n;
        EXPECT_TRUE(allIn(text.get(), '1', '@')) << text.get();
        Text back = own(decryptPassAES128(text.get()));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back.get(), pw);
        EXPECT_STREQ(own(encryptPassAES128(pw.c_str())).get(), text.get()) << "not deterministic";
    }
    // The empty password has no AES block at all, and the empty text decodes to nothing.
    EXPECT_STREQ(own(encryptPassAES128("")).get(), "");
    EXPECT_EQ(decryptPassAES128(""), nullptr);
}

TEST(PasswdText, FormsMatchTheBlockCiphers) {
    // The AES form of a 16-character password is one CBC block under the
    // password key and IV, written low half first from '1'.
    const char* pw = "sixteen chars!!!";
    aesContext ctx;
    ASSERT_EQ(aes_mode_set_key(&ctx, ablock, 128, AES_MODE_CBC, iv), 0);
    std::vector<unsigned char> block(16);
    aes_mode_encrypt(&ctx, (const unsigned char*)pw, block.data());
    EXPECT_EQ(own(encryptPassAES128(pw)).get(), form(block, '1'));

    // The DES form: FIPS 81's "Now is t" under its key is 3fa40e8a984d4815; the
    // second block is all padding. Changing the key is process-wide, so in a child.
    inChild([] {
        const char key[] = "\x01\x23\x45\x67\x89\xab\xcd\xef";
        Text text = own(encryptByKey_(key, "Now is t"));
        std::string want = form(hex("3fa40e8a984d4815"), '!');
        if (text == nullptr || std::string(text.get()).substr(0, 16) != want)
            return std::string("DES form does not match the known answer");
        if (strlen(text.get()) != 32)
            return std::string("no padding block");
        return std::string();
    });
}

TEST(PasswdText, BuiltInKeysStayTheSame) {
    // Stored files and other programs hold texts made with the built-in keys;
    // changing them would make every stored password unreadable.
    EXPECT_STREQ(own(encryptPassQAL("secret")).get(), "*$%)/)'&!$\"-*/,,");
    EXPECT_STREQ(own(encryptPassAES128("secret")).get(), ">===859?1628?94?62=5?3<<>1;8=@@;");
}

TEST(PasswdText, DesAndAesTextsShareNoCharacter) {
    Text des = own(encryptPassQAL("same password"));
    Text aes = own(encryptPassAES128("same password"));
    for (const char* p = des.get(); *p != '\0'; p++)
        EXPECT_EQ(strchr(aes.get(), *p), nullptr) << *p;
}

TEST(PasswdText, RefusesUnprintablePasswordsAndBadLengths) {
    for (const char* bad : {"tab\there", "high\x80", "\xff", "ctl\x1c"}) {
        EXPECT_EQ(encryptPassQAL(bad), nullptr) << bad;
        EXPECT_EQ(encryptPassAES128(bad), nullptr) << bad;
    }
    // The raw DES form takes anything; a pad byte inside cuts the decoded text.
    Text raw = own(encryptPassRaw("tab\there"));
    ASSERT_NE(raw, nullptr);
    EXPECT_STREQ(own(decryptPassQAL(raw.get())).get(), "tab\there");
    Text cut = own(encryptPassRaw("abc\x1c" "def"));
    EXPECT_STREQ(own(decryptPassQAL(cut.get())).get(), "abc");

    Text des = own(encryptPassQAL("x"));
    std::string t = des.get();
    for (const std::string& s : {std::string(), t.substr(0, 15), t + "!"})
        EXPECT_EQ(decryptPassQAL(s.c_str()), nullptr) << s.size();
    Text aes = own(encryptPassAES128("x"));
    std::string a = aes.get();
    for (const std::string& s : {a.substr(0, 16), a.substr(0, 31), a + "1"})
        EXPECT_EQ(decryptPassAES128(s.c_str()), nullptr) << s.size();
    EXPECT_EQ(encryptPassQAL(nullptr), nullptr);
    EXPECT_EQ(decryptPassQAL(nullptr), nullptr);
}

TEST(PasswdText, ShortKeyIsZeroFilledAndStaysInForce) {
    inChild([] {
        Text text = own(encryptByKey_("ab", "secret"));
        // The same text from the block cipher under "ab" and six zero bytes.
        const unsigned char key[8] = {'a', 'b', 0, 0, 0, 0, 0, 0};
        desSchedule ks;
        dok::des_set_key(&ks, key, 0);
        std::vector<unsigned char> block = {'s', 'e', 'c', 'r', 'e', 't', 0x1c, 0x1c};
        dok::desCryptBlock(&ks, block.data(), block.data());
        if (text == nullptr || form(block, '!') != text.get())
            return std::string("key not zero-filled");
        Text back = own(decryptPassQAL(text.get()));
        if (back == nullptr || strcmp(back.get(), "secret") != 0)
            return std::string("later decoding does not use the new key");
        if (isEnableAes())
            return std::string("AES switched on");
        return std::string();
    });
}

TEST(MessageCipher, SizesRoundTripAndRandomIv) {
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    struct Case {
        int n;
        int size;
    } cases[] = {{0, 32}, {1, 32}, {15, 32}, {16, 48}, {17, 48}, {100, 128}};
    for (const auto& c : cases) {
        std::vector<unsigned char> data((size_t)c.n);
        for (int i = 0; i < c.n; i++)
            data[(size_t)i] = (unsigned char)(i * 13);
        unsigned char* enc = nullptr;
        int encLen = -1;
        ASSERT_EQ(aes_cbc_encrypt(data.data(), c.n, &enc, &encLen, key), 0);
        EXPECT_EQ(encLen, c.size) << c.n;
        unsigned char* dec = nullptr;
        int decLen = -1;
        ASSERT_EQ(aes_cbc_decrypt(enc, encLen, &dec, &decLen, key), 0);
        ASSERT_EQ(decLen, c.n);
        if (c.n > 0) {
            EXPECT_EQ(memcmp(dec, data.data(), (size_t)c.n), 0);
        }

        unsigned char* again = nullptr;
        int againLen = 0;
        ASSERT_EQ(aes_cbc_encrypt(data.data(), c.n, &again, &againLen, key), 0);
        EXPECT_NE(memcmp(enc, again, 16), 0) << "the IV repeats";
        free(enc);
        free(dec);
        free(again);
    }
    // Sixteen bytes end in a whole block of 16s.
    unsigned char sixteen[16] = {};
    unsigned char* enc = nullptr;
    int encLen = 0;
    ASSERT_EQ(aes_cbc_encrypt(sixteen, 16, &enc, &encLen, key), 0);
    aesContext ctx;
    aes_mode_set_key(&ctx, key, 128, AES_MODE_CBC, enc + 16);
    unsigned char last[16];
    aes_mode_decrypt(&ctx, enc + 32, last);
    for (unsigned char b : last)
        EXPECT_EQ(b, 16);
    free(enc);
}

TEST(MessageCipher, RefusesBadLengthsAndPadding) {
    const unsigned char key[16] = {7};
    unsigned char* out = nullptr;
    int outLen = 0;
    unsigned char junk[48] = {};
    for (int n : {0, 20, -16})
        EXPECT_EQ(aes_cbc_decrypt(junk, n, &out, &outLen, key), -2) << n;

    // A vector alone is an empty message.
    ASSERT_EQ(aes_cbc_decrypt(junk, 16, &out, &outLen, key), 0);
    EXPECT_EQ(outLen, 0);
    free(out);

    // Cut off the padding block so that a data byte becomes the pad byte.
    struct Case {
        unsigned char lastByte;
        int rc;
        int len;
    } cases[] = {{0, -2, 0}, {17, -2, 0}, {16, 0, 0}, {1, 0, 15}};
    for (const auto& c : cases) {
        unsigned char data[16] = {};
        data[15] = c.lastByte;
        unsigned char* enc = nullptr;
        int encLen = 0;
        ASSERT_EQ(aes_cbc_encrypt(data, 16, &enc, &encLen, key), 0);
        out = nullptr;
        EXPECT_EQ(aes_cbc_decrypt(enc, 32, &out, &outLen, key), c.rc) << (int)c.lastByte;
        if (c.rc == 0) {
            EXPECT_EQ(outLen, c.len);
            free(out);
        }
        free(enc);
    }
    EXPECT_EQ(aes_cbc_encrypt(junk, -1, &out, &outLen, key), -1);
}

TEST(RandomBytes, FillsFromTheKernel) {
    EXPECT_EQ(randbytes(nullptr, 0), 0);
    EXPECT_EQ(randbytes(nullptr, -1), -1);
    unsigned char a[64] = {}, b[64] = {};
    ASSERT_EQ(randbytes(a, 64), 64);
    ASSERT_EQ(randbytes(b, 64), 64);
    EXPECT_NE(memcmp(a, b, 64), 0);
    unsigned char zero[64] = {};
    EXPECT_NE(memcmp(a, zero, 64), 0);
}

TEST(TextDigest, HexOfSha1InStaticStorage) {
    const char* empty = shaDigest("", 0);
    EXPECT_STREQ(empty, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(shaDigest(nullptr, 5), empty);
    EXPECT_STREQ(shaDigest(nullptr, 5), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_STREQ(shaDigest("abc", -1), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_STREQ(shaDigest("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Base64Blocks, Rfc4648VectorsBothWays) {
    struct Case {
        const char* plain;
        const char* text;
    } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                 {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        char text[16];
        memset(text, '#', sizeof text);
        int n = b64_encode(text, (const unsigned char*)c.plain, (int)strlen(c.plain));
        EXPECT_EQ(std::string(text, (size_t)n), c.text);
        EXPECT_EQ(text[n], '#') << "wrote past the groups";
        unsigned char plain[16] = {};
        int m = b64_decode(plain, c.text, (int)strlen(c.text));
        EXPECT_EQ(std::string((char*)plain, (size_t)m), c.plain);
    }
    // A short last group counts as padded.
    unsigned char out[8] = {};
    EXPECT_EQ(b64_decode(out, "Zm9vYg", 6), 4);
    EXPECT_EQ(memcmp(out, "foob", 4), 0);

    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; i++)
        all[(size_t)i] = (unsigned char)i;
    std::vector<char> text(344);
    ASSERT_EQ(b64_encode(text.data(), all.data(), 256), 344);
    std::vector<unsigned char> back(258);
    ASSERT_EQ(b64_decode(back.data(), text.data(), 344), 256);
    EXPECT_EQ(memcmp(back.data(), all.data(), 256), 0);
}

TEST(Base64Blocks, GroupsAndForeignCharacters) {
    unsigned char in[3] = {'a', 0, 0};
    char out[4];
    EXPECT_EQ(encodeblock(in, out, 1), 4);
    EXPECT_EQ(std::string(out, 4), "YQ==");
    unsigned char bytes[3];
    EXPECT_EQ(decodeblock("YQ==", bytes), 1);
    EXPECT_EQ(decodeblock("YWI=", bytes), 2);
    EXPECT_EQ(decodeblock("YWJj", bytes), 3);
    EXPECT_EQ(memcmp(bytes, "abc", 3), 0);
    // Characters outside the alphabet are not checked, but must stay inside the table.
    EXPECT_EQ(decodeblock("\xff\x80!\x01", bytes), 3);
}

}  // namespace
