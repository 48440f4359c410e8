// The DES block cipher (FIPS 46-3): a key schedule and one 8-byte block at a
// time. Modes and text forms are built on it by the password cipher.
#pragma once

#include <cstdint>

// The 16 round keys of one key, in the order one direction uses them.
struct desSchedule {
    uint64_t sub[16];  // 48-bit round keys
};

namespace dok {
// Computes the round keys of an 8-byte key for encryption (decrypt 0) or for
// decryption (decrypt 1, the same keys in reverse order). Parity bits are ignored.
void des_set_key(desSchedule* ks, const unsigned char key[8], int decrypt);

// Runs one 8-byte block through the cipher with the schedule; in and out may
// be the same buffer.
void desCryptBlock(const desSchedule* ks, const unsigned char in[8], unsigned char out[8]);
}  // namespace dok
