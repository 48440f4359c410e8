// Load-vector codec and the packed index code. This runs once per host per
// exchange interval on the master, so the common path allocates nothing.
#include "comm/wire/load_vector.h"

#include <arpa/inet.h>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/toolkit.h"
#include "comm/wire/codec.h"
#include "comm/wire/xdr_util.h"

namespace {

// Values at or below this travel as zero.
constexpr double TINY_LOAD = 2.328306e-10;
const uint16_t INFINITE_CODE = 0x7fff;
// The code of TINY_LOAD itself (just under 2^-32), which every value at or
// below it travels as; it unpacks to 0.
const uint16_t TINY_CODE = 0x83ff;
// The built-in indices travel two codes to a word.
const int CODE_WORDS = (NBUILTINDEX + 1) / 2;

void defaultReceiver(loadVectorReceiver* r) {
    r->numIndx = NBUILTINDEX;
    r->numUsrIndx = 0;
    r->checkSum = 0;
    r->quietChecksum = false;
    r->ignoreChecksum = false;
}

// Where decoded pairs live: one pair array and one text arena, both grown
// only when a vector needs more and reused by every later decode, so a master
// decoding the same shape of update over and over allocates nothing. The
// pairs of a decode point into the arena and stay valid until the next one.
struct PairStore {
    dok::UniqueMalloc<resPair> pairs;
    size_t pairRoom = 0;
    dok::UniqueMalloc<char> text;
    size_t textRoom = 0;
    size_t textUsed = 0;
    // Arena offsets of each decoded pair's name and value, resolved into
    // pointers once the arena no longer moves.
    dok::UniqueMalloc<size_t> offsets;
    size_t offsetRoom = 0;
};
PairStore store;

// Grows a reused block to hold at least n elements; false (block unchanged)
// when memory ran out.
template <typename T>
bool growTo(dok::UniqueMalloc<T>& block, size_t& room, size_t n) {
    if (n <= room)
        return true;
    size_t want = room * 2 > n ? room * 2 : n;
    T* p = static_cast<T*>(realloc(block.get(), want * sizeof(T)));
    if (p == nullptr)
        return false;
    (void)block.release();  // realloc has taken the old block
    block.reset(p);
    room = want;
    return true;
}

int statusWords(int numIndx) {
    return numIndx / 32 + 2;
}

// A sender named in a log line: its name, "unknown" for none.
const char* hostOrUnknown(const char* host) {
    return host != nullptr ? host : "unknown";
}

}  // namespace

void (*loadVectorReceiverHook)(loadVectorReceiver* receiver) = defaultReceiver;

// A code is (0.5 + m / 2048) * 2^e = (1 + m / 1024) * 2^(e - 1): for every
// value in range that is a normal float whose exponent is e - 1 and whose
// mantissa starts with the ten bits of m, so both directions work on the
// float's bits. Truncating the mantissa to ten bits truncates toward zero.
// Positive floats order as their bits do, so the range checks compare bits
// too: every code of every update passes here, on the master for each host.
namespace {

// The largest float at or below TINY_LOAD, and 2^31, as bits.
constexpr uint32_t tinyBits() {
    uint32_t b = std::bit_cast<uint32_t>((float)TINY_LOAD);
    return (double)std::bit_cast<float>(b) > TINY_LOAD ? b - 1 : b;
}
constexpr uint32_t TINY_BITS = tinyBits();
constexpr uint32_t INFINIT_BITS = std::bit_cast<uint32_t>(INFINIT_LOAD);
// The exponent field of the codes that stand for values at or below
// TINY_LOAD: e = -32, values from 2^-33 to just under 2^-32.
constexpr int TINY_FIELD = 0x20;

}  // namespace

uint16_t packIndexValue(float value) {
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    if ((bits & 0x7fffffffu) > 0x7f800000u)  // NaN
        return INFINITE_CODE;
    if ((bits & 0x80000000u) != 0 || bits <= TINY_BITS)  // negative, zero or tiny
        return TINY_CODE;
    if (bits >= INFINIT_BITS)
        return INFINITE_CODE;
    int e = (int)((bits >> 23) & 0xff) - 127 + 1;
    int expField = e & 0x3f;                   // 6-bit two's complement
    int m = (int)((bits >> 13) & 0x3ff);
    return (uint16_t)((expField << 10) + m);
}

float unpackIndexValue(uint16_t code) {
    if (code == INFINITE_CODE)
        return INFINIT_LOAD;
    int field = (code >> 10) & 0x3f;
    if (field == TINY_FIELD)
        return 0.0f;
    int e = (field & 0x20) ? field - 64 : field;
    uint32_t bits = ((uint32_t)(e - 1 + 127) << 23) | ((uint32_t)(code & 0x3ff) << 13);
    return std::bit_cast<float>(bits);
}

namespace {

// The six words of the built-in indices' codes, two to a word, the first of
// a pair in the high half; values the vector lacks travel as code 0.
void packCodeWords(const float* values, int count, u_int* words) {
    for (int i = 0; i < NBUILTINDEX; i += 2) {
        u_int high = i < count ? packIndexValue(values[i]) : 0;
        u_int low = i + 1 < count ? packIndexValue(values[i + 1]) : 0;
        words[i / 2] = (high << 16) | low;
    }
}

// The first count (at most eleven) values of the six code words. The sixth
// word's low half repeats value 11 for senders with more indices; value 11
// itself follows as a float.
void unpackCodeWords(const u_int* words, float* values, int count) {
    for (int i = 0; i < NBUILTINDEX && i < count; i++) {
        u_int w = words[i / 2];
        values[i] = unpackIndexValue((uint16_t)((i % 2 == 0) ? (w >> 16) : (w & 0xffff)));
    }
}

// Big-endian words of a piece of the stream taken in one go (XDR_INLINE):
// the bytes of xdr_int, xdr_u_int and xdr_float without a call through the
// stream per word.
inline void putWord(char*& p, uint32_t v) {
    v = htonl(v);
    memcpy(p, &v, 4);
    p += 4;
}

inline uint32_t getWord(const char*& p) {
    uint32_t v;
    memcpy(&v, p, 4);
    p += 4;
    return ntohl(v);
}

inline void putFloat(char*& p, float f) {
    uint32_t bits;
    memcpy(&bits, &f, 4);
    putWord(p, bits);
}

inline float getFloat(const char*& p) {
    uint32_t bits = getWord(p);
    float f;
    memcpy(&f, &bits, 4);
    return f;
}

}  // namespace

bool_t xdr_lvector(XDR* xdrs, float* values, int count) {
    if (count < 0 || (count > 0 && values == nullptr))
        return FALSE;
    u_int words[CODE_WORDS];
    if (xdrs->x_op == XDR_ENCODE)
        packCodeWords(values, count, words);
    for (u_int& w : words) {
        if (!xdr_u_int(xdrs, &w))
            return FALSE;
    }
    if (xdrs->x_op == XDR_DECODE)
        unpackCodeWords(words, values, count);
    if (count <= NBUILTINDEX)
        return TRUE;

    // The site-defined values are XDR floats, that is their IEEE bits as
    // big-endian words; move them in one piece when the stream allows.
    u_int n = (u_int)(count - NBUILTINDEX);
    float* tail = values + NBUILTINDEX;
    if (xdrs->x_op != XDR_FREE && n <= XDR_MAX_VAR_LEN / 4) {
        char* buf = reinterpret_cast<char*>(XDR_INLINE(xdrs, (int)(n * 4)));
        if (buf != nullptr) {
            const char* in = buf;
            for (u_int i = 0; i < n; i++) {
                if (xdrs->x_op == XDR_ENCODE)
                    putFloat(buf, tail[i]);
                else
                    tail[i] = getFloat(in);
            }
            return TRUE;
        }
    }
    for (u_int i = 0; i < n; i++) {
        if (!xdr_float(xdrs, &tail[i]))
            return FALSE;
    }
    return TRUE;
}

bool_t xdr_resPair(XDR* xdrs, resPair* pair, NUVHeader*) {
    if (pair == nullptr)
        return FALSE;
    return xdr_var_string(xdrs, &pair->name) && xdr_var_string(xdrs, &pair->value);
}

void freeResPairs(resPair* pairs, int count) {
    if (pairs == nullptr)
        return;
    for (int i = 0; i < count; i++) {
        free(pairs[i].name);
        free(pairs[i].value);
    }
    free(pairs);
}

namespace {

const char* const FN = "xdr_loadvector";

// Status words: as many as both sides have are coded, the receiver's others
// are zeroed, the sender's others are read and dropped.
bool_t codeStatus(XDR* xdrs, loadVector* lvp, int senderWords, int receiverWords) {
    int common = senderWords < receiverWords ? senderWords : receiverWords;
    for (int i = 0; i < common; i++) {
        if (!xdr_int(xdrs, &lvp->status[i])) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", FN, "xdr_int");
            return FALSE;
        }
    }
    for (int i = common; i < receiverWords; i++)
        lvp->status[i] = 0;
    for (int i = common; i < senderWords; i++) {
        int dropped = 0;
        if (!xdr_int(xdrs, &dropped)) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", FN, "xdr_int");
            return FALSE;
        }
    }
    return TRUE;
}

bool_t codeHeaderFields(XDR* xdrs, loadVector* lvp) {
    if (!xdr_int(xdrs, &lvp->hostNo) || !xdr_u_int(xdrs, &lvp->seqNo) ||
        !xdr_int(xdrs, &lvp->numResPairs) || !xdr_int(xdrs, &lvp->checkSum) ||
        !xdr_int(xdrs, &lvp->flags) || !xdr_int(xdrs, &lvp->numIndx) ||
        !xdr_int(xdrs, &lvp->numUsrIndx)) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", FN, "xdr_int/xdr_u_int");
        return FALSE;
    }
    return TRUE;
}

// The seven header fields in the order codeHeaderFields codes them.
constexpr int HEADER_WORDS = 7;

// The header fields and everything up to the last index value, in one piece
// of the stream when it gives one (a memory stream does): a master encodes
// and decodes these for every host every exchange interval, and a call
// through the stream per word was most of the cost. False, with nothing
// written, when the stream gives no piece; the caller then codes word by
// word.
bool encodeFixedInline(XDR* xdrs, const loadVector* lvp, int words) {
    const int tail = lvp->numIndx > NBUILTINDEX ? lvp->numIndx - NBUILTINDEX : 0;
    const uint64_t bytes = 4ull * ((uint64_t)HEADER_WORDS + (uint64_t)words + CODE_WORDS + (uint64_t)tail);
    if (bytes > XDR_MAX_VAR_LEN || lvp->status == nullptr || (lvp->numIndx > 0 && lvp->li == nullptr))
        return false;
    char* p = reinterpret_cast<char*>(XDR_INLINE(xdrs, (int)bytes));
    if (p == nullptr)
        return false;
    putWord(p, (uint32_t)lvp->hostNo);
    putWord(p, lvp->seqNo);
    putWord(p, (uint32_t)lvp->numResPairs);
    putWord(p, (uint32_t)lvp->checkSum);
    putWord(p, (uint32_t)lvp->flags);
    putWord(p, (uint32_t)lvp->numIndx);
    putWord(p, (uint32_t)lvp->numUsrIndx);
    for (int i = 0; i < words; i++)
        putWord(p, (uint32_t)lvp->status[i]);
    u_int codes[CODE_WORDS];
    packCodeWords(lvp->li, lvp->numIndx, codes);
    for (u_int w : codes)
        putWord(p, w);
    for (int i = 0; i < tail; i++)
        putFloat(p, lvp->li[NBUILTINDEX + i]);
    return true;
}

// The header fields from one piece of the stream; false (nothing read) when
// the stream gives none.
bool decodeHeaderInline(XDR* xdrs, loadVector* lvp) {
    const char* p = reinterpret_cast<const char*>(XDR_INLINE(xdrs, 4 * HEADER_WORDS));
    if (p == nullptr)
        return false;
    lvp->hostNo = (int)getWord(p);
    lvp->seqNo = getWord(p);
    lvp->numResPairs = (int)getWord(p);
    lvp->checkSum = (int)getWord(p);
    lvp->flags = (int)getWord(p);
    lvp->numIndx = (int)getWord(p);
    lvp->numUsrIndx = (int)getWord(p);
    return true;
}

// The status words and the index values from the piece p of the stream,
// which holds exactly the sender's (its numIndx): the receiver's words and
// values as codeStatus and xdr_lvector would leave them (the values the
// sender lacks INFINIT_LOAD), the sender's surplus skipped. For a receiver
// with at least the built-in indices.
void decodeFixed(const char* p, loadVector* lvp, int receiverIndx) {
    const int senderWords = statusWords(lvp->numIndx);
    const int receiverWords = statusWords(receiverIndx);
    const int common = senderWords < receiverWords ? senderWords : receiverWords;
    for (int i = 0; i < common; i++)
        lvp->status[i] = (int)getWord(p);
    for (int i = common; i < receiverWords; i++)
        lvp->status[i] = 0;
    p += 4 * (senderWords - common);
    const int n = lvp->numIndx < receiverIndx ? lvp->numIndx : receiverIndx;
    u_int codes[CODE_WORDS];
    for (u_int& w : codes)
        w = getWord(p);
    unpackCodeWords(codes, lvp->li, n);
    for (int i = NBUILTINDEX; i < n; i++)
        lvp->li[i] = getFloat(p);
    for (int i = n; i < receiverIndx; i++)
        lvp->li[i] = INFINIT_LOAD;
}

// Reads one XDR string into the arena and gives its offset there. False for
// a length the stream cannot hold, or when the arena cannot grow.
bool decodeText(XDR* xdrs, size_t* at) {
    u_int len = 0;
    if (!dok::xdr_peekUInt(xdrs, &len) || len > XDR_MAX_VAR_LEN ||
        !dok::xdr_lengthFits(xdrs, len + 4, XDR_MAX_VAR_LEN + 4))
        return false;
    if (!growTo(store.text, store.textRoom, store.textUsed + len + 1))
        return false;
    char* p = store.text.get() + store.textUsed;
    if (!xdr_string(xdrs, &p, len))
        return false;
    *at = store.textUsed;
    store.textUsed += len + 1;
    return true;
}

// The name and the value of one pair, as arena offsets.
bool_t decodePairText(XDR* xdrs, size_t* at, NUVHeader*) {
    return decodeText(xdrs, &at[0]) && decodeText(xdrs, &at[1]);
}

bool_t decodePairs(XDR* xdrs, loadVector* lvp, NUVHeader* hdr) {
    int n = lvp->numResPairs < 0 ? 0 : lvp->numResPairs;
    lvp->numResPairs = 0;
    lvp->resPairs = nullptr;
    store.textUsed = 0;
    if (n == 0)
        return TRUE;
    // Each pair is at least its element length and two string lengths.
    if (!dok::xdr_countFits(xdrs, n, 12, XDR_MAX_COUNT)) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", FN, "xdr_arrayElement");
        return FALSE;
    }
    if (!growTo(store.pairs, store.pairRoom, (size_t)n) ||
        !growTo(store.offsets, store.offsetRoom, 2 * (size_t)n)) {
        kx_syslog(LOG_ERR, "%s: %s(%d) failed, %m.", FN, "malloc", (int)((size_t)n * sizeof(resPair)));
        return FALSE;
    }
    size_t* offsets = store.offsets.get();
    for (int i = 0; i < n; i++) {
        if (!xdr_arrayElement(xdrs, &offsets[2 * i], hdr, (xdrproc_t)decodePairText)) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", FN, "xdr_arrayElement");
            return FALSE;
        }
    }
    // The arena has stopped moving: offsets become pointers.
    resPair* pairs = store.pairs.get();
    for (int i = 0; i < n; i++) {
        pairs[i].name = store.text.get() + offsets[2 * i];
        pairs[i].value = store.text.get() + offsets[2 * i + 1];
    }
    lvp->numResPairs = n;
    lvp->resPairs = pairs;
    return TRUE;
}

bool_t encodePairs(XDR* xdrs, loadVector* lvp, NUVHeader* hdr) {
    if (lvp->numResPairs < 0 || (lvp->numResPairs > 0 && lvp->resPairs == nullptr)) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", FN, "xdr_arrayElement");
        return FALSE;
    }
    for (int i = 0; i < lvp->numResPairs; i++) {
        if (!xdr_arrayElement(xdrs, &lvp->resPairs[i], hdr, (xdrproc_t)xdr_resPair)) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", FN, "xdr_arrayElement");
            return FALSE;
        }
    }
    return TRUE;
}

bool_t encodeVector(XDR* xdrs, loadVector* lvp, NUVHeader* hdr, const loadVectorReceiver& self) {
    if (lvp->numIndx < 0 || self.numIndx < 0) {
        kx_syslog(LOG_ERR, "%s: numIndx is negative. lvp->numIndx: %d, allInfo.numIndx: %d.", FN,
                  lvp->numIndx, self.numIndx);
        return FALSE;
    }
    // What the header announces is what follows, so a receiver can skip it.
    int words = statusWords(lvp->numIndx);
    if (encodeFixedInline(xdrs, lvp, words))
        return encodePairs(xdrs, lvp, hdr);
    if (!codeHeaderFields(xdrs, lvp))
        return FALSE;
    if (!codeStatus(xdrs, lvp, words, words))
        return FALSE;
    if (!xdr_lvector(xdrs, lvp->li, lvp->numIndx)) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", FN, "xdr_lvector");
        return FALSE;
    }
    return encodePairs(xdrs, lvp, hdr);
}

bool_t decodeVector(XDR* xdrs, loadVector* lvp, NUVHeader* hdr, const char* fromHost,
                    const loadVectorReceiver& self) {
    if (lvp->status == nullptr || lvp->li == nullptr)
        return FALSE;
    if (!decodeHeaderInline(xdrs, lvp) && !codeHeaderFields(xdrs, lvp))
        return FALSE;
    if (lvp->numIndx < 0 || self.numIndx < 0) {
        kx_syslog(LOG_ERR,
                  "%s: numIndx is negative. lvp->numIndx: %d, allInfo.numIndx: %d. fromHost: %s",
                  FN, lvp->numIndx, self.numIndx, hostOrUnknown(fromHost));
        return FALSE;
    }

    bool countsDiffer = self.numIndx != lvp->numIndx || self.numUsrIndx != lvp->numUsrIndx;
    if (!self.ignoreChecksum) {
        if (self.checkSum != lvp->checkSum && !self.quietChecksum && dok::debugOn(LC_TRACE))
            kx_syslog(LOG_DEBUG, "%s: Sender <%s> has a different configuration", FN,
                      hostOrUnknown(fromHost));
        if (countsDiffer) {
            kx_syslog(LOG_ERR,
                      "%s: Sender <%s> has a different number of load index vectors. It will be "
                      "rejected from the cluster by the master host. %d, %d, %d, %d",
                      FN, hostOrUnknown(fromHost), self.numIndx, lvp->numIndx, self.numUsrIndx,
                      lvp->numUsrIndx);
            return FALSE;
        }
    } else if (countsDiffer) {
        kx_syslog(LOG_WARNING,
                  "%s: Sender <%s> has a different number of load index vectors. Reconfig "
                  "required? %d, %d, %d, %d",
                  FN, hostOrUnknown(fromHost), self.numIndx, lvp->numIndx, self.numUsrIndx,
                  lvp->numUsrIndx);
    }

    // The sender's counts size nothing here: its surplus is read and dropped,
    // and must be in the message, which is checked once up front.
    uint64_t senderBytes = 4ull * (uint64_t)statusWords(lvp->numIndx) + 4ull * CODE_WORDS;
    if (lvp->numIndx > NBUILTINDEX)
        senderBytes += 4ull * (uint64_t)(lvp->numIndx - NBUILTINDEX);
    if (senderBytes > dok::xdr_bytesLeft(xdrs)) {
        kx_syslog(LOG_ERR, "%s: %s() failed, %m.", FN, "xdr_int");
        return FALSE;
    }
    int n = lvp->numIndx < self.numIndx ? lvp->numIndx : self.numIndx;
    const char* fixed = self.numIndx >= NBUILTINDEX
                            ? reinterpret_cast<const char*>(XDR_INLINE(xdrs, (int)senderBytes))
                            : nullptr;
    if (fixed != nullptr) {
        decodeFixed(fixed, lvp, self.numIndx);
    } else {
        if (!codeStatus(xdrs, lvp, statusWords(lvp->numIndx), statusWords(self.numIndx)))
            return FALSE;
        if (!xdr_lvector(xdrs, lvp->li, n)) {
            kx_syslog(LOG_ERR, "%s: %s() failed, %m.", FN, "xdr_lvector");
            return FALSE;
        }
        for (int i = n; i < self.numIndx; i++)
            lvp->li[i] = INFINIT_LOAD;
        for (int i = n; i < lvp->numIndx; i++) {
            float dropped = 0;
            if (!xdr_float(xdrs, &dropped)) {
                kx_syslog(LOG_ERR, "%s: %s() failed, %m.", FN, "xdr_float");
                return FALSE;
            }
        }
    }
    if (lvp->numIndx > n) {
        int surplus = lvp->numIndx - n;
        lvp->numUsrIndx = lvp->numUsrIndx > surplus ? lvp->numUsrIndx - surplus : 0;
        lvp->numIndx = n;
    }
    // A count the sender made up still names only values that are here.
    if (lvp->numUsrIndx < 0)
        lvp->numUsrIndx = 0;
    if (lvp->numUsrIndx > lvp->numIndx)
        lvp->numUsrIndx = lvp->numIndx;
    return decodePairs(xdrs, lvp, hdr);
}

}  // namespace

bool_t xdr_loadvector(XDR* xdrs, loadVector* lvp, NUVHeader* hdr, const char* fromHost) {
    if (lvp == nullptr)
        return FALSE;
    loadVectorReceiver self;
    loadVectorReceiverHook(&self);
    switch (xdrs->x_op) {
    case XDR_ENCODE:
        return encodeVector(xdrs, lvp, hdr, self);
    case XDR_DECODE:
        return decodeVector(xdrs, lvp, hdr, fromHost, self);
    case XDR_FREE:
        break;
    }
    // The decoded pairs belong to the codec; nothing else is owned.
    return TRUE;
}

bool_t xdr_loadmatrix(XDR*, void*, NUVHeader*) {
    return TRUE;
}
