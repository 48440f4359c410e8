// Load-vector codec and the packed index code. This runs once per host per
// exchange interval on the master, so the common path allocates nothing.
#include "comm/wire/load_vector.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/toolkit.h"
#include "comm/wire/codec.h"
#include "comm/wire/xdr_util.h"

namespace {

// Values at or below this travel as zero.
const double TINY_LOAD = 2.328306e-10;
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
uint16_t packIndexValue(float value) {
    double v = value;
    if (std::isnan(v))
        return INFINITE_CODE;
    if (v <= TINY_LOAD)
        return TINY_CODE;
    if (v >= INFINIT_LOAD)
        return INFINITE_CODE;
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    int e = (int)((bits >> 23) & 0xff) - 127 + 1;
    int expField = e & 0x3f;                   // 6-bit two's complement
    int m = (int)((bits >> 13) & 0x3ff);
    return (uint16_t)((expField << 10) + m);
}

float unpackIndexValue(uint16_t code) {
    if (code == INFINITE_CODE)
        return INFINIT_LOAD;
    int field = (code >> 10) & 0x3f;
    int e = (field & 0x20) ? field - 64 : field;
    uint32_t bits = ((uint32_t)(e - 1 + 127) << 23) | ((uint32_t)(code & 0x3ff) << 13);
    float v;
    memcpy(&v, &bits, sizeof v);
    return v <= TINY_LOAD ? 0.0f : v;
}

bool_t xdr_lvector(XDR* xdrs, float* values, int count) {
    if (count < 0 || (count > 0 && values == nullptr))
        return FALSE;
    u_int words[CODE_WORDS];
    if (xdrs->x_op == XDR_ENCODE) {
        for (int i = 0; i < NBUILTINDEX; i += 2) {
            u_int high = i < count ? packIndexValue(values[i]) : 0;
            u_int low = i + 1 < count ? packIndexValue(values[i + 1]) : 0;
            words[i / 2] = (high << 16) | low;
        }
    }
    for (u_int& w : words) {
        if (!xdr_u_int(xdrs, &w))
            return FALSE;
    }
    if (xdrs->x_op == XDR_DECODE) {
        // The sixth word's low half repeats value 11 for senders with more
        // indices; value 11 itself follows as a float.
        for (int i = 0; i < NBUILTINDEX && i < count; i++) {
            u_int w = words[i / 2];
            values[i] = unpackIndexValue((uint16_t)((i % 2 == 0) ? (w >> 16) : (w & 0xffff)));
        }
    }
    if (count <= NBUILTINDEX)
        return TRUE;

    // The site-defined values are XDR floats, that is their IEEE bits as
    // big-endian words; move them in one piece when the stream allows.
    u_int n = (u_int)(count - NBUILTINDEX);
    float* tail = values + NBUILTINDEX;
    if (xdrs->x_op != XDR_FREE && n <= XDR_MAX_VAR_LEN / 4) {
        int32_t* buf = XDR_INLINE(xdrs, (int)(n * 4));
        if (buf != nullptr) {
            for (u_int i = 0; i < n; i++) {
                uint32_t bits;
                if (xdrs->x_op == XDR_ENCODE) {
                    memcpy(&bits, &tail[i], 4);
                    bits = htonl(bits);
                    memcpy(&buf[i], &bits, 4);
                } else {
                    memcpy(&bits, &buf[i], 4);
                    bits = ntohl(bits);
                    memcpy(&tail[i], &bits, 4);
                }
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
    if (!codeHeaderFields(xdrs, lvp))
        return FALSE;
    // What the header announces is what follows, so a receiver can skip it.
    int words = statusWords(lvp->numIndx);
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
    if (!codeHeaderFields(xdrs, lvp))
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
    if (!codeStatus(xdrs, lvp, statusWords(lvp->numIndx), statusWords(self.numIndx)))
        return FALSE;

    int n = lvp->numIndx < self.numIndx ? lvp->numIndx : self.numIndx;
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
