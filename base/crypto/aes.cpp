// The AES block cipher (FIPS 197) for 128-bit keys and its ECB, CBC and OFB
// modes. The S-boxes are derived once from the field arithmetic rather than
// typed in, so a slip in a 256-entry table cannot creep in.
#include "base/crypto/aes.h"

#include <cstring>

namespace {

// Expands a 16-byte key into two round-key schedules held in an aesContext, runs single blocks
// through them, and layers the chaining modes on top. The substitution tables are built on first
// use and only read afterwards, so contexts share no changing state. A key must be set before any
// block call, because the round count and schedules are used without a check. The mode functions
// also rewrite the context's chaining block, so the blocks of a chained message must pass through
// one context in order, and decrypting starts from a context set up again with the same IV.
struct Tables {
    unsigned char sbox[256];
    unsigned char inv[256];
    Tables() {
        // Walk the multiplicative group with generator 3 and its inverse 0xf6,
        // so p * q == 1 at every step; q is then the inverse of p.
        unsigned char p = 1, q = 1;
        // The test comes last because p starts at 1: the walk visits all 255 non-zero values and
        // fills sbox[1] on its final step. The first step gives p = 3 and q = 0xF6, hence sbox[3]
        // = 0x7B.
        do {
            p = (unsigned char)(p ^ (p << 1) ^ ((p & 0x80) ? 0x1B : 0));
            q ^= (unsigned char)(q << 1);
            q ^= (unsigned char)(q << 2);
            q ^= (unsigned char)(q << 4);
            if (q & 0x80)
                q ^= 0x09;
            unsigned x = q;
            // XORs x with itself rotated left by 1 to 4 bits; the shifts leave bits above the low
            // byte, which the mask below drops.
            unsigned s = x ^ ((x << 1) | (x >> 7)) ^ ((x << 2) | (x >> 6)) ^
                         ((x << 3) | (x >> 5)) ^ ((x << 4) | (x >> 4));
            sbox[p] = (unsigned char)((s ^ 0x63) & 0xFF);
        } while (p != 1);
        // Zero has no inverse and the walk never reaches it, so its entry is set by hand, before
        // the loop below inverts the whole table.
        sbox[0] = 0x63;
        for (int i = 0; i < 256; i++)
            inv[sbox[i]] = (unsigned char)i;
    }
};

const Tables& tables() {
    // A function-local static is initialised exactly once, even when several threads make the
    // first call together.
    static const Tables t;
    return t;
}

// Doubles b in the cipher's field: a bit shifted out of the top is folded back as 0x1B, so 0x57
// gives 0xAE and 0xAE gives 0x47.
unsigned char xtime(unsigned char b) {
    return (unsigned char)((b << 1) ^ ((b & 0x80) ? 0x1B : 0));
}

unsigned char mul(unsigned char a, unsigned char b) {
    unsigned char r = 0;
    // Shift-and-add multiplication, where adding is XOR: a doubles each turn and is added for
    // every set bit of b. For 0x57 times 0x13 it adds 0x57, 0xAE and 0x07, giving 0xFE.
    while (b != 0) {
        if (b & 1)
            r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

uint32_t subWord(uint32_t w) {
    const unsigned char* s = tables().sbox;
    return ((uint32_t)s[w >> 24] << 24) | ((uint32_t)s[(w >> 16) & 0xFF] << 16) |
           ((uint32_t)s[(w >> 8) & 0xFF] << 8) | s[w & 0xFF];
}

// InvMixColumns of one column held as a word (row 0 in the top byte).
uint32_t invMixWord(uint32_t w) {
    unsigned char a[4] = {(unsigned char)(w >> 24), (unsigned char)(w >> 16),
                          (unsigned char)(w >> 8), (unsigned char)w};
    unsigned char r[4];
    // The factors 14, 11, 13, 9 rotate with the row, so one expression serves all four; a stays
    // unmodified while r is filled.
    for (int i = 0; i < 4; i++)
        r[i] = mul(a[i], 14) ^ mul(a[(i + 1) % 4], 11) ^ mul(a[(i + 2) % 4], 13) ^
               mul(a[(i + 3) % 4], 9);
    return ((uint32_t)r[0] << 24) | ((uint32_t)r[1] << 16) | ((uint32_t)r[2] << 8) | r[3];
}

// XOR undoes itself, so both directions share this step and differ only in the schedule passed in.
void addRoundKey(unsigned char st[16], const uint32_t* rk) {
    for (int c = 0; c < 4; c++) {
        st[4 * c] ^= (unsigned char)(rk[c] >> 24);
        st[4 * c + 1] ^= (unsigned char)(rk[c] >> 16);
        st[4 * c + 2] ^= (unsigned char)(rk[c] >> 8);
        st[4 * c + 3] ^= (unsigned char)rk[c];
    }
}

// The state is column-major: st[r + 4c] is row r of column c.
void subShift(unsigned char st[16], const unsigned char* box, int dir) {
    unsigned char t[16];
    // Row r is taken from r columns to the right for dir 1 and to the left for dir -1. Adding 4
    // keeps the index non-negative: c = 0, r = 3, dir = -1 reads column 1. The copy is needed
    // because later reads still want the old bytes.
    for (int c = 0; c < 4; c++)
        for (int r = 0; r < 4; r++)
            t[r + 4 * c] = box[st[r + 4 * ((c + dir * r + 4) % 4)]];
    memcpy(st, t, 16);
}

void mixColumns(unsigned char st[16]) {
    for (int c = 0; c < 4; c++) {
        unsigned char* a = st + 4 * c;
        unsigned char all = a[0] ^ a[1] ^ a[2] ^ a[3];
        // Row 3 needs the old a[0], which the next line overwrites. Each line works out to 2a ^ 3b
        // ^ c ^ d, with a the row's own byte and b, c, d those following it cyclically.
        unsigned char a0 = a[0];
        a[0] ^= all ^ xtime(a[0] ^ a[1]);
        a[1] ^= all ^ xtime(a[1] ^ a[2]);
        a[2] ^= all ^ xtime(a[2] ^ a[3]);
        a[3] ^= all ^ xtime(a[3] ^ a0);
    }
}

void invMixColumns(unsigned char st[16]) {
    for (int c = 0; c < 4; c++) {
        unsigned char* a = st + 4 * c;
        uint32_t w = invMixWord(((uint32_t)a[0] << 24) | ((uint32_t)a[1] << 16) |
                                ((uint32_t)a[2] << 8) | a[3]);
        a[0] = (unsigned char)(w >> 24);
        a[1] = (unsigned char)(w >> 16);
        a[2] = (unsigned char)(w >> 8);
        a[3] = (unsigned char)w;
    }
}

}  // namespace

int aes_set_key(aesContext* ctx, const unsigned char* key, unsigned nbits) {
    if (ctx == nullptr || key == nullptr || nbits != 128)
        return -1;
    const int nk = 4;
    // 128 bits give 10 rounds and 44 schedule words, which fit the 64-word arrays.
    const int nr = (int)nbits / 32 + 6;
    const int words = 4 * (nr + 1);
    uint32_t* w = ctx->erk;
    for (int i = 0; i < nk; i++)
        w[i] = ((uint32_t)key[4 * i] << 24) | ((uint32_t)key[4 * i + 1] << 16) |
               ((uint32_t)key[4 * i + 2] << 8) | key[4 * i + 3];
    unsigned char rcon = 1;
    for (int i = nk; i < words; i++) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            // Every fourth word is rotated by one byte, substituted and mixed with a round
            // constant that doubles each time; it passes 0x80 to 0x1B and 0x36 within the ten
            // uses.
            t = subWord((t << 8) | (t >> 24)) ^ ((uint32_t)rcon << 24);
            rcon = xtime(rcon);
        }
        w[i] = w[i - nk] ^ t;
    }
    // Equivalent inverse cipher: the round keys in reverse round order, the
    // inner ones passed through InvMixColumns.
    for (int round = 0; round <= nr; round++)
        for (int c = 0; c < 4; c++) {
            uint32_t k = w[4 * (nr - round) + c];
            ctx->drk[4 * round + c] = (round == 0 || round == nr) ? k : invMixWord(k);
        }
    ctx->nr = nr;
    return 0;
}

void aes_encrypt(aesContext* ctx, const unsigned char in[16], unsigned char out[16]) {
    const unsigned char* box = tables().sbox;
    unsigned char st[16];
    memcpy(st, in, 16);
    addRoundKey(st, ctx->erk);
    for (int round = 1; round < ctx->nr; round++) {
        subShift(st, box, 1);
        mixColumns(st);
        addRoundKey(st, ctx->erk + 4 * round);
    }
    // The last round has no column mixing, so it stands outside the loop.
    subShift(st, box, 1);
    addRoundKey(st, ctx->erk + 4 * ctx->nr);
    memcpy(out, st, 16);
}

void aes_decrypt(aesContext* ctx, const unsigned char in[16], unsigned char out[16]) {
    const unsigned char* box = tables().inv;
    unsigned char st[16];
    memcpy(st, in, 16);
    addRoundKey(st, ctx->drk);
    for (int round = 1; round < ctx->nr; round++) {
        subShift(st, box, -1);
        // Mixing before the key is added is right only because the inner drk keys were themselves
        // mixed; plain erk keys would not fit this order.
        invMixColumns(st);
        addRoundKey(st, ctx->drk + 4 * round);
    }
    subShift(st, box, -1);
    addRoundKey(st, ctx->drk + 4 * ctx->nr);
    memcpy(out, st, 16);
}

int aes_mode_set_key(aesContext* ctx, const unsigned char* key, unsigned nbits,
                     int mode, const unsigned char* iv) {
    // Repeats the check of aes_set_key so that a refused key returns before the mode and chaining
    // block are overwritten.
    if (ctx == nullptr || key == nullptr || nbits != 128)
        return -1;
    ctx->mode = (unsigned char)mode;
    if (iv != nullptr)
        memcpy(ctx->iv, iv, 16);
    else
        memset(ctx->iv, 0, 16);
    return aes_set_key(ctx, key, nbits);
}

void aes_mode_encrypt(aesContext* ctx, const unsigned char in[16], unsigned char out[16]) {
    switch (ctx->mode) {
    case AES_MODE_ECB:
        aes_encrypt(ctx, in, out);
        break;
    case AES_MODE_CBC:
        for (int i = 0; i < 16; i++)
            ctx->iv[i] ^= in[i];
        // Encrypting the chaining block in place leaves the cipher block there for the next call;
        // the input is already absorbed, so out may overwrite it.
        aes_encrypt(ctx, ctx->iv, ctx->iv);
        memcpy(out, ctx->iv, 16);
        break;
    case AES_MODE_OFB:
        // The keystream depends only on key and IV, never on the data.
        aes_encrypt(ctx, ctx->iv, ctx->iv);
        for (int i = 0; i < 16; i++)
            out[i] = in[i] ^ ctx->iv[i];
        break;
    default:
        break;
    }
}

void aes_mode_decrypt(aesContext* ctx, const unsigned char in[16], unsigned char out[16]) {
    switch (ctx->mode) {
    case AES_MODE_ECB:
        aes_decrypt(ctx, in, out);
        break;
    case AES_MODE_CBC: {
        // Keep the cipher block aside so that in == out also works.
        unsigned char c[16];
        memcpy(c, in, 16);
        aes_decrypt(ctx, c, out);
        for (int i = 0; i < 16; i++)
            out[i] ^= ctx->iv[i];
        memcpy(ctx->iv, c, 16);
        break;
    }
    case AES_MODE_OFB:
        // XOR with the same keystream restores the text, so OFB uses the forward cipher in both
        // directions.
        aes_mode_encrypt(ctx, in, out);
        break;
    default:
        break;
    }
}
