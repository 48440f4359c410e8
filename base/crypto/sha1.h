// The SHA-1 digest (FIPS 180-4), fed in pieces, and the keyed hash built on
// it (HMAC, RFC 2104).
#pragma once

#include <cstddef>
#include <cstdint>

struct sha1Context {
    uint32_t h[5];
    uint64_t bytes;           // message length so far
    unsigned char block[64];  // the block being filled
    size_t used;              // bytes of it filled
};

namespace dok {
void sha1_init(sha1Context* ctx);
void sha1_update(sha1Context* ctx, const void* data, size_t len);
// Pads the message and writes the 20-byte digest, most significant byte of
// each state word first. The context must be initialised again before reuse.
void sha1_final(sha1Context* ctx, unsigned char digest[20]);

// HMAC-SHA1 of the data under the key (any length; a key longer than a
// block is hashed first): the 20-byte tag.
void hmacSha1(const void* key, size_t keyLen, const void* data, size_t len, unsigned char tag[20]);
}  // namespace dok
