// Password ciphers: the printable DES and AES forms in which user passwords
// rest and travel, the AES-CBC message cipher, random bytes, the SHA-1 text
// digest, and with them the Base64 block codec of base64.h. Every password
// text returned is a new heap string that the caller frees with free().
#pragma once

#include "base/crypto/base64.h"

// The built-in AES key and initialisation vector of the password texts. A key
// file named by QAL_PASSWORD_KEY_FILE replaces them for the process (see
// readAesConf); these stay the defaults. The first use of a built-in key (DES
// or AES) in a process is logged once at LOG_WARNING, without the key.
extern const unsigned char ablock[16];
extern const unsigned char iv[16];

// 1 once readAesConf has turned AES on, else 0.
int isEnableAes(void);

namespace dok {
// Reads the key file that replaces the built-in password keys: lines
// "DES_KEY=<16 hex digits>", "AES_KEY=<32 hex digits>" and "AES_IV=<32 hex
// digits>", blank lines and '#' comments; a key the file does not name keeps
// its built-in value. The file must be a regular file of root or of the
// process's own user that nobody else may read or write. Nothing of its
// contents is ever logged. 0, or -1 (the keys in force stay as they were).
int loadPasswdKeyFile(const char* path);
// Turns the AES password texts on for the process (readAesConf).
void enableAesPasswords();
}  // namespace dok

// DES form: DES-ECB under the current DES key, 1 to 8 pad bytes 0x1C, two
// characters '!'..'0' per byte. Null for a byte outside 32..127.
char* encryptPassQAL(const char* passwd);
// The DES form of any text, without the character check.
char* encryptPassRaw(const char* text);
// Reverses the DES form; null for a length of 0 or not a multiple of 16.
char* decryptPassQAL(const char* text);
// AES form: AES-128-CBC under the password key and IV, 0 to 15 pad bytes 0x1C,
// two characters '1'..'@' per byte. Null for a byte outside 32..127.
char* encryptPassAES128(const char* passwd);
// Reverses the AES form; null for a length of 0 or not a multiple of 32.
char* decryptPassAES128(const char* text);
// With a key, its first 8 characters (zero-filled) become the DES key for the
// rest of the process; then the AES form when AES is on, else the DES form.
char* encryptByKey_(const char* key, const char* passwd);
char* decryptByKey_(const char* key, const char* text);

// Message cipher: a random 16-byte IV, then the data AES-128-CBC encrypted with
// 1 to 16 bytes of PKCS#7 padding. *out is a new buffer the caller frees.
// 0, or -1 when memory or random bytes cannot be had or the arguments are bad.
int aes_cbc_encrypt(const unsigned char* data, int len, unsigned char** out, int* outLen,
                    const unsigned char key[16]);
// Its inverse: 0; -1 when memory runs out; -2 for a length that is not a
// positive multiple of 16 or a last pad byte outside 1..16.
int aes_cbc_decrypt(const unsigned char* data, int len, unsigned char** out, int* outLen,
                    const unsigned char key[16]);

// Fills buf with count bytes from the kernel's random source (getrandom).
// Returns count, or -1 when the source fails.
int randbytes(void* buf, int count);

// SHA-1 of the bytes as 40 lower-case hex characters in a static text that the
// next call overwrites. A null pointer or a negative length digests nothing.
const char* shaDigest(const void* data, int len);

// The Base64 block codec (b64_encode, b64_decode, encodeblock, decodeblock)
// is base64.h's.
