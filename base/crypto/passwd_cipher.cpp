// Password ciphers and digests: the printable DES and AES password forms, the
// process-wide cipher choice and keys, the AES-CBC message cipher, random
// bytes and the SHA-1 text digest.
#include "base/crypto/passwd_cipher.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto/aes.h"
#include "base/crypto/des.h"
#include "base/log.h"
#include "base/mbtext.h"
#include "base/params.h"
#include "base/crypto/sha1.h"

// Built-in keys: every program of the system that reads these texts must use
// the same values, so they only change through the key file below.
const unsigned char ablock[16] = {0x5b, 0x1e, 0xc7, 0x42, 0x93, 0x0d, 0xa8, 0x6f,
                                  0x31, 0xe4, 0x7a, 0x0c, 0xd5, 0x68, 0xb2, 0x19};
const unsigned char iv[16] = {0x8e, 0x27, 0x4d, 0xf0, 0x16, 0xbb, 0x63, 0xa1,
                              0x0f, 0x9c, 0x52, 0xe8, 0x3d, 0x74, 0xc6, 0x2b};

namespace {

const unsigned char kDefaultDesKey[8] = {'q', 'K', '7', '$', 'd', 'O', '2', 'x'};

const unsigned char kPad = 0x1C;

// The keys in force for the process. They start as the built-in values; a key
// file replaces them at start-up (readAesConf), and a caller of
// encryptByKey_/decryptByKey_ may replace the DES key at any time.
struct PasswdKeys {
    unsigned char des[8];
    unsigned char aes[16];
    unsigned char aesIv[16];
    PasswdKeys() {
        memcpy(des, kDefaultDesKey, sizeof des);
        memcpy(aes, ablock, sizeof aes);
        memcpy(aesIv, iv, sizeof aesIv);
    }
};

PasswdKeys& keys() {
    static PasswdKeys k;
    return k;
}

int aesEnabled = 0;

// Says once per process, at the first use of a built-in password key, that it
// is in force: every installation shares it, so the texts it makes keep a
// password only from those who do not have the program. Never logs a key.
void noteBuiltInKey(bool builtIn) {
    static std::atomic<bool> said{false};
    if (builtIn && !said.exchange(true))
        kx_syslog(LOG_WARNING,
                  "%s: The built-in password keys are in force; set QAL_PASSWORD_KEY_FILE to a "
                  "key file of this site's own",
                  "passwordKeys");
}

// The keys in force, at the moment of their use.
const unsigned char* desKeyForUse() {
    noteBuiltInKey(memcmp(keys().des, kDefaultDesKey, sizeof kDefaultDesKey) == 0);
    return keys().des;
}

const unsigned char* aesKeyForUse() {
    noteBuiltInKey(memcmp(keys().aes, ablock, sizeof ablock) == 0);
    return keys().aes;
}

bool printable(const char* s) {
    for (const unsigned char* p = (const unsigned char*)s; *p != '\0'; p++)
        if (*p < 32 || *p >= 128)
            return false;
    return true;
}

// Every cipher byte becomes two characters, low half first, each half offset
// by the form's base character.
void putByte(char* out, unsigned char b, char base) {
    out[0] = (char)((b & 0x0F) + base);
    out[1] = (char)((b >> 4) + base);
}

unsigned char getByte(const char* in, char base) {
    return (unsigned char)(((unsigned char)in[0] - base) | (((unsigned char)in[1] - base) << 4));
}

// Cuts a decoded password at its first pad byte.
char* cutAtPad(char* s, bool multibyte) {
    char* pad = multibyte ? jop_strchr(s, kPad) : strchr(s, kPad);
    if (pad != nullptr)
        *pad = '\0';
    return s;
}

// The printable form shared by both ciphers: the text padded with 0x1C to
// `padded` bytes, every block of B bytes run through the cipher in place, and
// every cipher byte written as two characters counted from base.
template <size_t B, class Cipher>
char* encodeForm(const char* text, size_t padded, char base, Cipher cipher) {
    size_t n = strlen(text);
    char* out = static_cast<char*>(malloc(2 * padded + 1));
    if (out == nullptr)
        return nullptr;
    for (size_t k = 0; k < padded; k += B) {
        unsigned char block[B];
        for (size_t j = 0; j < B; j++)
            block[j] = k + j < n ? (unsigned char)text[k + j] : kPad;
        cipher(block);
        for (size_t j = 0; j < B; j++)
            putByte(out + 2 * (k + j), block[j], base);
    }
    out[2 * padded] = '\0';
    return out;
}

// Its inverse, cut at the first pad byte (the DES form finds it as the
// multibyte-aware search does); null for a text whose length is 0 or not a
// multiple of 2 * B. The characters are not checked.
template <size_t B, class Cipher>
char* decodeForm(const char* text, char base, bool multibyteCut, Cipher cipher) {
    size_t len = strlen(text);
    if (len == 0 || len % (2 * B) != 0)
        return nullptr;
    char* out = static_cast<char*>(malloc(len / 2 + 1));
    if (out == nullptr)
        return nullptr;
    for (size_t k = 0; k < len; k += 2 * B) {
        unsigned char block[B];
        for (size_t j = 0; j < B; j++)
            block[j] = getByte(text + k + 2 * j, base);
        cipher(block);
        memcpy(out + k / 2, block, B);
    }
    out[len / 2] = '\0';
    return cutAtPad(out, multibyteCut);
}

char* desEncode(const char* text) {
    desSchedule ks;
    dok::des_set_key(&ks, desKeyForUse(), 0);
    return encodeForm<8>(text, (strlen(text) / 8) * 8 + 8, 0x21,
                         [&ks](unsigned char* b) { dok::desCryptBlock(&ks, b, b); });
}

// A fresh CBC context for one password: the chaining restarts from the IV.
bool passwdAesContext(aesContext* ctx) {
    return aes_mode_set_key(ctx, aesKeyForUse(), 128, AES_MODE_CBC, keys().aesIv) == 0;
}

// Values of the optional key file, each a run of hexadecimal digits.
bool parseHex(const std::string& text, unsigned char* out, size_t len) {
    if (text.size() != 2 * len)
        return false;
    for (size_t i = 0; i < len; i++) {
        unsigned v = 0;
        for (int h = 0; h < 2; h++) {
            int c = (unsigned char)text[2 * i + h];
            if (!isxdigit(c))
                return false;
            v = v * 16 + (unsigned)(isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
        }
        out[i] = (unsigned char)v;
    }
    return true;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

}  // namespace

int isEnableAes(void) {
    return aesEnabled;
}

namespace dok {

// Reads the key file that replaces the built-in password keys: lines
// "DES_KEY=<16 hex digits>", "AES_KEY=<32 hex digits>" and "AES_IV=<32 hex
// digits>", blank lines and '#' comments; a key the file does not name keeps
// its built-in value. The file must be a regular file of root or of the
// process's own user that nobody else may read or write. Nothing of its
// contents is ever logged. 0, or -1 (the keys in force stay as they were).
int loadPasswdKeyFile(const char* path) {
    static const char fname[] = "loadPasswdKeyFile";
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "open", path);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "fstat", path);
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid()) ||
        (st.st_mode & (S_IRWXG | S_IRWXO)) != 0 || st.st_size > 4096) {
        kx_syslog(LOG_ERR,
                  "%s: Key file %s must be a regular file of root or of this user, with no access for group or others",
                  fname, path);
        close(fd);
        return -1;
    }
    char buf[4097];
    size_t got = 0;
    while (got < sizeof buf - 1) {
        ssize_t n = read(fd, buf + got, sizeof buf - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            kx_syslog(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "read", path);
            close(fd);
            explicit_bzero(buf, sizeof buf);
            return -1;
        }
        if (n == 0)
            break;
        got += (size_t)n;
    }
    close(fd);

    PasswdKeys next = keys();
    bool ok = true;
    int lineNo = 0;
    size_t pos = 0;
    std::string text(buf, got);
    explicit_bzero(buf, sizeof buf);
    while (ok && pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        std::string line = trim(text.substr(pos, nl - pos));
        pos = nl + 1;
        lineNo++;
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        std::string name = eq == std::string::npos ? line : trim(line.substr(0, eq));
        std::string value = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
        if (name == "DES_KEY")
            ok = parseHex(value, next.des, sizeof next.des);
        else if (name == "AES_KEY")
            ok = parseHex(value, next.aes, sizeof next.aes);
        else if (name == "AES_IV")
            ok = parseHex(value, next.aesIv, sizeof next.aesIv);
        else
            ok = false;
        explicit_bzero(line.data(), line.size());
        explicit_bzero(value.data(), value.size());
        if (!ok)
            kx_syslog(LOG_ERR, "%s: Line %d of key file %s is not valid", fname, lineNo, path);
    }
    explicit_bzero(text.data(), text.size());
    if (ok)
        keys() = next;
    explicit_bzero(&next, sizeof next);
    return ok ? 0 : -1;
}

void enableAesPasswords() {
    aesEnabled = 1;
}

}  // namespace dok

char* encryptPassQAL(const char* passwd) {
    if (passwd == nullptr || !printable(passwd))
        return nullptr;
    return desEncode(passwd);
}

char* encryptPassRaw(const char* text) {
    if (text == nullptr)
        return nullptr;
    return desEncode(text);
}

char* decryptPassQAL(const char* text) {
    if (text == nullptr)
        return nullptr;
    desSchedule ks;
    dok::des_set_key(&ks, desKeyForUse(), 1);
    return decodeForm<8>(text, 0x21, true, [&ks](unsigned char* b) { dok::desCryptBlock(&ks, b, b); });
}

char* encryptPassAES128(const char* passwd) {
    aesContext ctx;
    if (passwd == nullptr || !printable(passwd) || !passwdAesContext(&ctx))
        return nullptr;
    return encodeForm<16>(passwd, (strlen(passwd) + 15) & ~(size_t)15, 0x31,
                          [&ctx](unsigned char* b) { aes_mode_encrypt(&ctx, b, b); });
}

char* decryptPassAES128(const char* text) {
    aesContext ctx;
    if (text == nullptr || !passwdAesContext(&ctx))
        return nullptr;
    return decodeForm<16>(text, 0x31, false, [&ctx](unsigned char* b) { aes_mode_decrypt(&ctx, b, b); });
}

namespace {

void setDesKey(const char* key) {
    unsigned char* des = keys().des;
    size_t i = 0;
    for (; i < 8 && key[i] != '\0'; i++)
        des[i] = (unsigned char)key[i];
    for (; i < 8; i++)
        des[i] = 0;
}

}  // namespace

char* encryptByKey_(const char* key, const char* passwd) {
    if (key != nullptr)
        setDesKey(key);
    return aesEnabled ? encryptPassAES128(passwd) : encryptPassQAL(passwd);
}

char* decryptByKey_(const char* key, const char* text) {
    if (key != nullptr)
        setDesKey(key);
    return aesEnabled ? decryptPassAES128(text) : decryptPassQAL(text);
}

int aes_cbc_encrypt(const unsigned char* data, int len, unsigned char** out, int* outLen,
                    const unsigned char key[16]) {
    if (len < 0 || (data == nullptr && len > 0) || out == nullptr || outLen == nullptr ||
        key == nullptr || len > INT_MAX - 48)
        return -1;
    int size = 16 + 16 * (len / 16 + 1);
    unsigned char* buf = static_cast<unsigned char*>(malloc((size_t)size));
    if (buf == nullptr)
        return -1;
    if (randbytes(buf, 16) != 16) {
        free(buf);
        return -1;
    }
    aesContext ctx;
    if (aes_mode_set_key(&ctx, key, 128, AES_MODE_CBC, buf) != 0) {
        free(buf);
        return -1;
    }
    int whole = len / 16 * 16;
    for (int k = 0; k < whole; k += 16)
        aes_mode_encrypt(&ctx, data + k, buf + 16 + k);
    unsigned char last[16];
    int rest = len - whole;
    if (rest > 0)
        memcpy(last, data + whole, (size_t)rest);
    memset(last + rest, 16 - rest, (size_t)(16 - rest));
    aes_mode_encrypt(&ctx, last, buf + 16 + whole);
    *out = buf;
    *outLen = size;
    return 0;
}

int aes_cbc_decrypt(const unsigned char* data, int len, unsigned char** out, int* outLen,
                    const unsigned char key[16]) {
    if (data == nullptr || len <= 0 || len % 16 != 0 || out == nullptr || outLen == nullptr ||
        key == nullptr)
        return -2;
    int plainLen = len - 16;
    unsigned char* buf = static_cast<unsigned char*>(malloc(plainLen > 0 ? (size_t)plainLen : 1));
    if (buf == nullptr)
        return -1;
    aesContext ctx;
    if (aes_mode_set_key(&ctx, key, 128, AES_MODE_CBC, data) != 0) {
        free(buf);
        return -1;
    }
    for (int k = 0; k < plainLen; k += 16)
        aes_mode_decrypt(&ctx, data + 16 + k, buf + k);
    if (plainLen > 0) {
        int pad = buf[plainLen - 1];
        if (pad < 1 || pad > 16) {
            free(buf);
            return -2;
        }
        plainLen -= pad;
    }
    *out = buf;
    *outLen = plainLen;
    return 0;
}

int randbytes(void* buf, int count) {
    if (count < 0 || (buf == nullptr && count > 0))
        return -1;
    unsigned char* p = static_cast<unsigned char*>(buf);
    size_t left = (size_t)count;
    while (left > 0) {
        ssize_t n = getrandom(p, left, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += n;
        left -= (size_t)n;
    }
    return count;
}

const char* shaDigest(const void* data, int len) {
    static char result[41];
    sha1Context ctx;
    dok::sha1_init(&ctx);
    if (data != nullptr && len > 0)
        dok::sha1_update(&ctx, data, (size_t)len);
    unsigned char digest[20];
    dok::sha1_final(&ctx, digest);
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 20; i++) {
        result[2 * i] = hex[digest[i] >> 4];
        result[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    result[40] = '\0';
    return result;
}

