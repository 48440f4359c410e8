// The SHA-1 digest (FIPS 180-4).
#include "base/crypto/sha1.h"

#include <cstring>

namespace {

// s must lie in 1 to 31, as the callers' 1, 5 and 30 do: 0 would shift right by 32, which is
// undefined for a 32-bit value.
uint32_t rotl(uint32_t v, int s) {
    return (v << s) | (v >> (32 - s));
}

void compress(uint32_t h[5], const unsigned char* p) {
    uint32_t w[80];
    // Words are assembled byte by byte, most significant first, so the result does not depend on
    // the host's byte order or on p's alignment.
    for (int t = 0; t < 16; t++)
        w[t] = ((uint32_t)p[4 * t] << 24) | ((uint32_t)p[4 * t + 1] << 16) |
               ((uint32_t)p[4 * t + 2] << 8) | p[4 * t + 3];
    for (int t = 16; t < 80; t++)
        w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t tmp = rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = tmp;
    }
    // Added to the old state, not stored over it, so each block's result depends on all blocks
    // before it.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

}  // namespace

void dok::sha1_init(sha1Context* ctx) {
    ctx->h[0] = 0x67452301;
    ctx->h[1] = 0xEFCDAB89;
    ctx->h[2] = 0x98BADCFE;
    ctx->h[3] = 0x10325476;
    ctx->h[4] = 0xC3D2E1F0;
    ctx->bytes = 0;
    ctx->used = 0;
}

void dok::sha1_update(sha1Context* ctx, const void* data, size_t len) {
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // Counts bytes still waiting in block too, since sha1_final derives the length field from it.
    ctx->bytes += len;
    while (len > 0) {
        size_t n = 64 - ctx->used;
        if (n > len)
            n = len;
        memcpy(ctx->block + ctx->used, p, n);
        ctx->used += n;
        p += n;
        len -= n;
        // A full block is compressed at once, so used is below 64 on return and sha1_final has
        // room for its 0x80 byte.
        if (ctx->used == 64) {
            compress(ctx->h, ctx->block);
            ctx->used = 0;
        }
    }
}

void dok::sha1_final(sha1Context* ctx, unsigned char digest[20]) {
    uint64_t bits = ctx->bytes * 8;
    ctx->block[ctx->used++] = 0x80;
    // The length needs the last 8 bytes. A 55-byte message gives used 56 and fits in one block; 56
    // bytes give 57, so this block is zero-filled and compressed, and the length goes into
    // another.
    if (ctx->used > 56) {
        memset(ctx->block + ctx->used, 0, 64 - ctx->used);
        compress(ctx->h, ctx->block);
        ctx->used = 0;
    }
    memset(ctx->block + ctx->used, 0, 56 - ctx->used);
    for (int i = 0; i < 8; i++)
        ctx->block[56 + i] = (unsigned char)(bits >> (56 - 8 * i));
    compress(ctx->h, ctx->block);
    for (int i = 0; i < 5; i++)
        for (int j = 0; j < 4; j++)
            digest[4 * i + j] = (unsigned char)(ctx->h[i] >> (24 - 8 * j));
}

// Hashes the data behind the key block XORed with 0x36, then that digest behind the key block
// XORed with 0x5c.
void dok::hmacSha1(const void* key, size_t keyLen, const void* data, size_t len, unsigned char tag[20]) {
    // The zeros pad a short key; a hashed key fills 20 bytes and leaves 44 zero.
    unsigned char block[64] = {0};
    sha1Context ctx;
    if (keyLen > sizeof block) {
        dok::sha1_init(&ctx);
        dok::sha1_update(&ctx, key, keyLen);
        dok::sha1_final(&ctx, block);
    } else if (keyLen > 0) {
        memcpy(block, key, keyLen);
    }
    unsigned char pad[64];
    for (size_t i = 0; i < sizeof pad; i++)
        pad[i] = block[i] ^ 0x36;
    unsigned char inner[20];
    dok::sha1_init(&ctx);
    dok::sha1_update(&ctx, pad, sizeof pad);
    dok::sha1_update(&ctx, data, len);
    dok::sha1_final(&ctx, inner);
    for (size_t i = 0; i < sizeof pad; i++)
        pad[i] = block[i] ^ 0x5c;
    dok::sha1_init(&ctx);
    dok::sha1_update(&ctx, pad, sizeof pad);
    dok::sha1_update(&ctx, inner, sizeof inner);
    dok::sha1_final(&ctx, tag);
}
