// The AES block cipher (FIPS 197) with 128-bit keys, and the ECB, CBC and OFB
// modes (NIST SP 800-38A) one block at a time.
#pragma once

#include <cstdint>

enum {
    AES_MODE_ECB = 0,
    AES_MODE_CBC = 1,
    AES_MODE_OFB = 2,
};

// One AES key in use. The caller owns it (usually on its stack); separate
// contexts may be used from separate threads.
struct aesContext {
    uint32_t erk[64];       // encryption round keys, 4 * (nr + 1) used
    uint32_t drk[64];       // decryption round keys for the equivalent inverse cipher
    int nr;                 // number of rounds
    unsigned char iv[16];   // chaining block: the IV, then the last cipher (CBC) or keystream (OFB) block
    unsigned char mode;     // AES_MODE_*
};

// Prepares both round-key schedules of a key of nbits bits. Only 128-bit keys
// are accepted; any other length returns -1 and leaves the context untouched.
int aes_set_key(aesContext* ctx, const unsigned char* key, unsigned nbits);

// One block forward / inverse with the context's schedules (no mode). in and
// out may be the same buffer.
void aes_encrypt(aesContext* ctx, const unsigned char in[16], unsigned char out[16]);
void aes_decrypt(aesContext* ctx, const unsigned char in[16], unsigned char out[16]);

// Stores the mode and the 16-byte initialisation vector (null: zeros) as the
// chaining block, then prepares the key as aes_set_key does; 0 or -1 (a
// refused key leaves the context untouched).
int aes_mode_set_key(aesContext* ctx, const unsigned char* key, unsigned nbits,
                     int mode, const unsigned char* iv);

// One block in the context's mode, advancing its chaining block; an unknown
// mode does nothing. in and out may be the same buffer.
void aes_mode_encrypt(aesContext* ctx, const unsigned char in[16], unsigned char out[16]);
void aes_mode_decrypt(aesContext* ctx, const unsigned char in[16], unsigned char out[16]);
