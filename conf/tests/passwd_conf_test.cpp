// The cipher choice and the key file that replaces the built-in password keys,
// read from the environment file.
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
#include "base/crypto/passwd_cipher.h"
#include "base/log.h"
#include "conf/passwd_conf.h"
#include "tests/support/temp_dir.h"

namespace {

using Text = std::unique_ptr<char, decltype(&free)>;
// Takes over a string that must be released with free(). Used as a temporary, as in
// own(encryptPassQAL("pw")).get(), it lives until the full expression ends, long enough for the
// call that receives the pointer.
Text own(char* p) {
    return Text(p, free);
}

// Turns two digits at a time into one byte, so "3fa4" gives 0x3f, 0xa4. An odd last digit is
// dropped, because the loop needs i + 1 to be inside the string.
std::vector<unsigned char> hex(const std::string& h) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back((unsigned char)std::stoul(h.substr(i, 2), nullptr, 16));
    return out;
}

// The printable form of cipher bytes: low half first, each half offset by base.
std::string form(const std::vector<unsigned char>& bytes, char base) {
    std::string s;
    // With base '!' the byte 0x3f becomes "0$": low half 15 gives '!' + 15 = '0', high half 3
    // gives '!' + 3 = '$'. Base '!' thus spans '!' to '0' and base '1' spans '1' to '@', two
    // ranges that do not meet.
    for (unsigned char b : bytes) {
        s.push_back((char)((b & 15) + base));
        s.push_back((char)((b >> 4) + base));
    }
    return s;
}

// Both ends count as inside, and an empty string passes, so callers need a further check on the
// content.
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
    // The statement runs in a child process whose memory is lost at exit, so the result comes back
    // as the exit code and the reason as text on standard error. A gtest assertion inside body
    // would not reach the parent's results, which is why bodies return a string. _exit skips exit
    // handlers and static destructors, and the empty pattern accepts whatever the child printed.
    EXPECT_EXIT(
        {
            std::string why = body();
            if (!why.empty())
                fprintf(stderr, "FAILED: %s\n", why.c_str());
            _exit(why.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A directory of the test's own whose writer gives the written file's path.
struct KeyDir {
    // Must stay declared before path, which is initialised from it.
    dok::test::TempDir dir;
    const std::string path = dir.path();
    // The mode matters to the key file tests: they expect 0600 to be accepted but 0644 and 0660 to
    // be refused.
    std::string write(const std::string& name, const std::string& text, mode_t mode) const {
        std::string p = dir / name;
        dok::test::writeFile(p, text, mode);
        return p;
    }
};

// An environment directory holding the files the environment reader needs; a
// child process points the reader at it, so that readAesConf fails only for
// what a test gives it.
struct EnvDir : KeyDir {
    // The KeyDir base is complete by now, so path and write() can be used. Both directory settings
    // lead back to this same directory.
    EnvDir() {
        write("qal.conf", "QAL_CONFDIR=" + path + "\nQAL_SERVERDIR=" + path + "\n", 0644);
        write("nuv.conf", "", 0644);
    }
    // Changes the environment of the calling process, so it belongs inside an inChild body, before
    // readAesConf.
    void use() const {
        setenv("QAL_ENVDIR", path.c_str(), 1);
        setenv("NUV_ENVDIR", path.c_str(), 1);
    }
};

// A null setting means the variable is unset. Without QAL_ENABLE_NUV the QAL variable decides, so
// "des" wins over NUV's "aes128". With "Y" or "y" the NUV variable decides instead, so QAL's
// "aes128" counts for nothing in the fifth row. Cipher names match in either case.
TEST(CipherChoice, ReadsTheConfiguredCipher) {
    struct Case {
        const char* enableNuv;
        const char* qal;
        const char* nuv;
        int aes;
    } cases[] = {
        {nullptr, nullptr, nullptr, 0},
        {nullptr, "aes128", nullptr, 1},
        {nullptr, "AES128", nullptr, 1},
        {nullptr, "des", "aes128", 0},
        {"Y", "aes128", nullptr, 0},
        {"y", nullptr, "Aes128", 1},
    };
    EnvDir env;
    for (const auto& c : cases) {
        inChild([&c, &env] {
            env.use();
            // Unsetting is needed as well as setting: the child inherits the environment of the
            // test run, where a variable may already have a value.
            auto set = [](const char* name, const char* v) {
                if (v != nullptr)
                    setenv(name, v, 1);
                else
                    unsetenv(name);
            };
            set("QAL_ENABLE_NUV", c.enableNuv);
            set("QAL_EXEC_PASSWORD_CIPHER", c.qal);
            set("NUV_EXEC_PASSWORD_CIPHER", c.nuv);
            if (readAesConf(nullptr) != 0)
                return std::string("readAesConf failed");
            if (isEnableAes() != c.aes)
                return std::string("wrong cipher");
            // The alphabet of the result tells which cipher ran, '1' to '@' for AES and '!' to '0'
            // for DES, and the round trip shows that decryption follows the same switch.
            Text text = own(encryptByKey_(nullptr, "pw"));
            Text back = own(decryptByKey_(nullptr, text.get()));
            if (text == nullptr || !allIn(text.get(), c.aes ? '1' : '!', c.aes ? '@' : '0') ||
                back == nullptr || strcmp(back.get(), "pw") != 0)
                return std::string("byKey operations do not follow the switch");
            return std::string();
        });
    }
}

TEST(CipherChoice, KeyFileReplacesTheBuiltInKeys) {
    KeyDir dir;
    const std::string aesKey = "2b3f4c92420bce57e3989dce43c2c7c5";
    const std::string aesIv = "000102030405060708090a0b0c0d0e0f";
    // The file mixes a comment, a blank line and an assignment with spaces around '=', so the
    // syntax the reader accepts is covered together with the keys.
    std::string keyFile = dir.write("keys",
                                    "# password keys\n"
                                    "DES_KEY = 0123456789abcdef\n\n"
                                    "AES_KEY=" + aesKey + "\nAES_IV=" + aesIv + "\n",
                                    0600);
    EnvDir env;
    inChild([&] {
        env.use();
        setenv("QAL_PASSWORD_KEY_FILE", keyFile.c_str(), 1);
        if (readAesConf(nullptr) != 0)
            return std::string("readAesConf failed");
        Text des = own(encryptPassQAL("Now is t"));
        // "Now is t" is 8 bytes, exactly one DES block, and a block prints as 16 characters. Only
        // that first block is compared; whatever follows it in the result is left out.
        if (std::string(des.get()).substr(0, 16) != form(hex("3fa40e8a984d4815"), '!'))
            return std::string("DES key not taken from the file");
        const char* pw = "sixteen chars!!!";
        // The expected text is computed here straight from the AES primitives. The password is 16
        // characters, one block, and the whole result is compared, so encryptPassAES128 has to
        // give exactly 32 characters for it.
        aesContext ctx;
        aes_mode_set_key(&ctx, hex(aesKey).data(), 128, AES_MODE_CBC, hex(aesIv).data());
        std::vector<unsigned char> block(16);
        aes_mode_encrypt(&ctx, (const unsigned char*)pw, block.data());
        if (form(block, '1') != own(encryptPassAES128(pw)).get())
            return std::string("AES key or IV not taken from the file");
        return std::string();
    });
}

// Built-in keys in force are said once per process, at their first use, at
// LOG_WARNING; a key the site's file replaced is not.
std::string* warnings = nullptr;
// The sink receives no context argument, so it reaches the test's string through a file-level
// pointer; while that is null, messages are dropped.
void warningSink(int level, const char* text) {
    if (warnings != nullptr && level == LOG_WARNING)
        *warnings += std::string(text) + "\n";
}

// The warning depends on which key is used, not just on which is configured: with AES keys from
// the file there is none while only AES runs, but one as soon as the built-in DES key is used.
TEST(CipherChoice, BuiltInKeysInForceAreSaidOnce) {
    KeyDir dir;
    const std::string aesOnly = "AES_TVM=9y4p225904ipb6o4wcs6331273ok3n5b\n"
                                "AES_IV=000102030405060708090a0b0c0d0e0f\n";
    struct Case {
        const char* what;
        const char* keyFile;  // null: none set
        bool useDes, useAes;
        int warned;
    } cases[] = {
        {"no key file, keys unused", nullptr, false, false, 0},
        {"no key file, both forms used", nullptr, true, true, 1},
        {"no key file, AES only", nullptr, false, true, 1},
        {"every key from the file", "all", true, true, 0},
        {"AES keys from the file, AES used", "aes", false, true, 0},
        {"AES keys from the file, DES used", "aes", true, true, 1},
    };
    std::string all = dir.write("all", "DES_KEY=0123456789abcdef\n" + aesOnly, 0600);
    std::string aes = dir.write("aes", aesOnly, 0600);
    EnvDir env;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        inChild([&] {
            env.use();
            if (c.keyFile != nullptr)
                setenv("QAL_PASSWORD_KEY_FILE", std::string(c.keyFile) == "all" ? all.c_str() : aes.c_str(), 1);
            else
                unsetenv("QAL_PASSWORD_KEY_FILE");
            std::string seen;
            // The sink is in place before readAesConf, so a warning given too early, while the
            // settings are read, would be counted too.
            warnings = &seen;
            kxSyslogSink = warningSink;
            if (readAesConf(nullptr) != 0)
                return std::string("readAesConf failed");
            // Three rounds of encrypting and decrypting in both forms make 12 uses of the keys, so
            // a warning per use or per cipher would push the count above one.
            for (int round = 0; round < 3; round++) {
                if (c.useDes)
                    own(decryptPassQAL(own(encryptPassQAL("pw")).get()));
                if (c.useAes)
                    own(decryptPassAES128(own(encryptPassAES128("pw")).get()));
            }
            int n = 0;
            // at++ moves past the start of the match just found; without it find would return the
            // same position forever.
            for (size_t at = 0; (at = seen.find("built-in password keys", at)) != std::string::npos; at++)
                n++;
            if (n != c.warned)
                return "warned " + std::to_string(n) + " times: " + seen;
            // The line names the setting, never a key.
            if (n > 0 && (seen.find("QAL_PASSWORD_KEY_FILE") == std::string::npos ||
                          seen.find("5b1ec742") != std::string::npos))
                return "unexpected warning text: " + seen;
            return std::string();
        });
    }
}

// Captures what the log writes to standard error and to the system logger.
std::string* sinkText = nullptr;
// The level is ignored, because a key must not appear in a message of whatever severity.
void captureSink(int, const char* text) {
    if (sinkText != nullptr)
        *sinkText += text;
}

// A refusal has to leave the keys as they were. The "unknown" file tests this hardest: its first
// line is a well-formed AES_KEY, so applying lines while still reading would change the key before
// the bad second line is met.
TEST(CipherChoice, BadKeyFilesAreRefusedWithoutShowingTheKey) {
    KeyDir dir;
    const std::string secret = "00112233445566778899aabbccddeeff";
    std::string good = "AES_KEY=" + secret + "\n";
    struct Case {
        std::string path;
    } cases[] = {
        {dir.write("open", good, 0644)},                             // readable by others
        {dir.write("group", good, 0660)},                            // writable by the group
        {dir.write("bad", "AES_KEY=" + secret + "zz\n", 0600)},      // malformed value
        {dir.write("unknown", "AES_KEY=" + secret + "\nPASSWORD=" + secret + "\n", 0600)},
        {dir.path + "/missing"},
        {dir.path},                                                  // not a regular file
    };
    std::string link = dir.path + "/link";
    // The target has mode 0600, so its permissions do not explain the refusal of the link.
    ASSERT_EQ(symlink(dir.write("target", good, 0600).c_str(), link.c_str()), 0);
    EnvDir env;
    for (const auto& c : cases) {
        inChild([&] {
            env.use();
            std::string out = dir.path + "/stderr";
            // Keeps the real standard error, to be put back before the checks, since inChild
            // prints the failure reason there.
            int saved = dup(2);
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            std::string sunk;
            sinkText = &sunk;
            kxSyslogSink = captureSink;
            setenv("QAL_PASSWORD_KEY_FILE", c.path.c_str(), 1);
            // The same password is encrypted before and after the read; equal texts show that key
            // and IV did not change.
            Text before = own(encryptPassAES128("pw"));
            int rc = readAesConf(nullptr);
            Text after = own(encryptPassAES128("pw"));
            FILE* f = fopen(out.c_str(), "r");
            // Zero-filled and read one byte short of its size, so strstr finds a terminator.
            char buf[8192] = {};
            fread(buf, 1, sizeof buf - 1, f);
            fclose(f);
            dup2(saved, 2);
            if (rc != -1)
                return "accepted " + c.path;
            if (strcmp(before.get(), after.get()) != 0)
                return "keys changed by " + c.path;
            if (strstr(buf, secret.c_str()) != nullptr || sunk.find(secret) != std::string::npos)
                return std::string("key shown in the log");
            return std::string();
        });
    }
    inChild([&] {
        env.use();
        setenv("QAL_PASSWORD_KEY_FILE", link.c_str(), 1);
        return readAesConf(nullptr) == -1 ? std::string() : std::string("followed a symbolic link");
    });
}

}  // namespace
