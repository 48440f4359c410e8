// Message header codec, strict-checking mode, reference numbers and the framing
// of whole messages.
#include "comm/wire/header.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <unistd.h>

#include "base/errors.h"
#include "base/log.h"
#include "base/params.h"
#include "base/crypto/passwd_cipher.h"
#include "comm/wire/codec.h"
#include "comm/wire/xdr_util.h"
#include "conf/env_file.h"

namespace {

// Four or six XDR words of 4 bytes each: 4 * 4 = 16, 6 * 4 = 24. The larger value also sizes the
// stack buffers, which must hold either form.
const int NORMAL_HEADER_LEN = 16;
const int STRICT_HEADER_LEN = 24;
const int MAX_REFNUM = 32759;

// Strict checking once decided: -1 until the configuration has been read.
std::atomic<int> strictDecided{-1};

// Exactly one character counts: "y" and "Y" are on, while "yes", an empty value and null are all
// off.
bool isYesValue(const char* v) {
    return v != nullptr && (v[0] == 'y' || v[0] == 'Y') && v[1] == '\0';
}

bool hasValue(const char* v) {
    return v != nullptr && v[0] != '\0';
}

int decideStrictChecking() {
    const char* strict = genParams_[GP_QAL_STRICT_CHECKING].value;
    const char* v = hasValue(strict) ? strict : genParams_[GP_QAL_SECURE_COMM].value;
    int on = isYesValue(v) ? 1 : 0;
    if (dok::debugOn(LC_COMM))
        kx_syslog(LOG_DEBUG, on ? "QAL uses strict checking" : "QAL uses normal communication");
    return on;
}

// With opCode 1 and refCode 5 the word is 0x00010005; the decoder in xdr_NUVHeader splits it at
// the same bit 16.
uint32_t packWord1(const NUVHeader* hdr) {
    return ((uint32_t)(uint16_t)hdr->opCode << 16) | hdr->refCode;
}

uint32_t packWord2(const NUVHeader* hdr) {
    return ((uint32_t)hdr->version << 24) | ((uint32_t)hdr->subCode << 16) | hdr->reserved;
}

// Example: words 0x00010005, 0x1A000000, 8 and 0 with seed 0 give 0x0001000D | 0x1A000000 =
// 0x1A01000D. Sender and receiver must compute this identically, or strict headers are refused.
uint32_t checkWordOf(uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4, uint32_t checkSeed) {
    return (w3 ^ w1 ^ checkSeed) | (w4 ^ w2);
}

// Where a process's reference numbers start: random, so that a blind sender
// cannot answer a request before its host does; from the process id only when
// the kernel has no random bytes to give.
int firstRefNum() {
    uint32_t r = 0;
    if (randbytes(&r, sizeof r) != (int)sizeof r)
        return (int)(getpid() % 1638) * 20;
    // Yields 0 to 32758, and the process id fallback at most 1637 * 20 = 32740. getRefNum_ adds 1
    // before it returns, so the first number handed out is already within 1 to 32759.
    return (int)(r % MAX_REFNUM);
}

}  // namespace

int isStrictChecking_(void) {
    int strict = strictDecided.load(std::memory_order_relaxed);
    if (strict >= 0)
        return strict;
    strict = decideStrictChecking();
    // Decided for good only once the configuration has been read: a header
    // made before (a first log line, the fetch of the configuration from the
    // master) must not fix the default.
    if (confInitDone)
        strictDecided.store(strict, std::memory_order_relaxed);
    return strict;
}

// Callers reserve room by this length, while xdr_NUVHeader asks isStrictChecking_ again for
// itself; both calls must see the same mode for the sizes to agree.
int getQalHeaderLen(void) {
    return isStrictChecking_() ? STRICT_HEADER_LEN : NORMAL_HEADER_LEN;
}

void initNUVHeader_(NUVHeader* hdr) {
    hdr->refCode = 0;
    hdr->subCode = 0;
    hdr->reserved = 0;
    hdr->length = 0;
    hdr->reqFlags = 0;
    hdr->version = NUV_XDR_VERSION;
}

int getRefNum_(void) {
    static int refNum = -1;
    if (refNum < 0)
        refNum = firstRefNum();
    refNum++;
    if (refNum > MAX_REFNUM)
        refNum = 1;
    return refNum;
}

// The OR merges bits, so the upper 16 bits of *word must be zero on entry for the counter to come
// out intact. With *word 7 and the counter at 1 the result is 0x00010007.
uint32_t packRefNum_(uint32_t* word) {
    static uint32_t counter = 1;
    *word |= counter << 16;
    counter++;
    if (counter > MAX_REFNUM)
        counter = 1;
    return *word;
}

// Uses the version as it stands in *hdr, so it matches what xdr_NUVHeader sends only once that
// version is NUV_XDR_VERSION. The result is returned, not stored in checkWord.
uint32_t calcHeaderCheckWord_(const NUVHeader* hdr) {
    return checkWordOf(packWord1(hdr), packWord2(hdr), hdr->length, hdr->reqFlags,
                       hdr->checkSeed);
}

bool_t xdr_NUVHeader(XDR* xdrs, NUVHeader* hdr) {
    if (xdrs->x_op == XDR_FREE)
        return TRUE;

    // Decoding goes through these locals, so a stream that ends within the first four words leaves
    // *hdr unchanged.
    u_int w[4] = {0, 0, 0, 0};
    if (xdrs->x_op == XDR_ENCODE) {
        // Must precede packWord2, which packs the version into the second word.
        hdr->version = NUV_XDR_VERSION;
        w[0] = packWord1(hdr);
        w[1] = packWord2(hdr);
        w[2] = hdr->length;
        w[3] = hdr->reqFlags;
    }
    for (u_int& word : w) {
        if (!xdr_u_int(xdrs, &word))
            return FALSE;
    }

    if (xdrs->x_op == XDR_ENCODE) {
        if (!isStrictChecking_())
            return TRUE;
        hdr->checkWord = checkWordOf(w[0], w[1], w[2], w[3], hdr->checkSeed);
        u_int wireSeed = hdr->checkSeed;
        u_int check = hdr->checkWord;
        return xdr_u_int(xdrs, &wireSeed) && xdr_u_int(xdrs, &check);
    }

    hdr->opCode = (int16_t)(uint16_t)(w[0] >> 16);
    hdr->refCode = (uint16_t)(w[0] & 0xffff);
    hdr->version = (uint8_t)(w[1] >> 24);
    hdr->subCode = (uint8_t)((w[1] >> 16) & 0xff);
    hdr->reserved = (uint16_t)(w[1] & 0xffff);
    hdr->length = w[2];
    hdr->reqFlags = w[3];
    if (dok::debugOn(LC_XDRVERSION))
        kx_syslog(LOG_DEBUG, "XDR Version of the operation(%d) is %d", hdr->opCode, hdr->version);
    if (!isStrictChecking_())
        return TRUE;

    u_int wireSeed = 0;
    u_int check = 0;
    if (!xdr_u_int(xdrs, &wireSeed) || !xdr_u_int(xdrs, &check))
        return FALSE;
    // By now *hdr already holds the received fields, so after a failed check it contains refused
    // values; callers must go by the return code.
    hdr->checkSeed = wireSeed;
    hdr->checkWord = check;
    if (checkWordOf(w[0], w[1], w[2], w[3], wireSeed) != check) {
        kx_syslog(LOG_ERR, "%s: Decode failed. Checksum validation failed.", "xdr_NUVHeader");
        return FALSE;
    }
    return TRUE;
}

// Encodes into a local buffer and copies only on success, so dest stays untouched on failure and
// needs no particular alignment.
bool_t xdr_packNUVHeader(char* dest, NUVHeader* hdr) {
    alignas(4) char buf[STRICT_HEADER_LEN];
    int len = getQalHeaderLen();
    XDR xdrs;
    xdrmem_create(&xdrs, buf, (u_int)len, XDR_ENCODE);
    bool_t ok = xdr_NUVHeader(&xdrs, hdr);
    xdr_destroy(&xdrs);
    if (!ok) {
        kxerrno = KXE_XDR_ERROR;
        return FALSE;
    }
    std::copy(buf, buf + len, dest);
    return TRUE;
}

// The body is encoded before the header because its size is known only afterwards. Positions are
// absolute, which is why the stream must start at the beginning of its buffer.
bool_t xdr_encodeMsg_NUV(XDR* xdrs, void* body, NUVHeader* hdr, xdrproc_t codec,
                         int options, qalAuth* auth) {
    u_int hdrLen = (u_int)getQalHeaderLen();
    if (!xdr_setpos(xdrs, hdrLen))
        return FALSE;
    // Set here as well as in xdr_NUVHeader, because the body codecs read the version and run
    // before the header is encoded.
    hdr->version = NUV_XDR_VERSION;
    if (auth != nullptr && !xdr_qalAuth(xdrs, auth, hdr))
        return FALSE;
    if (body != nullptr && (codec == nullptr || !(*codec)(xdrs, body, hdr)))
        return FALSE;
    u_int end = xdr_getpos(xdrs);
    // With a 16-byte header and an end position of 56, the length becomes 40.
    if (!(options & NUV_KEEP_LENGTH))
        hdr->length = end - hdrLen;
    if (!xdr_setpos(xdrs, 0) || !xdr_NUVHeader(xdrs, hdr))
        return FALSE;
    // Returns to the end so that xdr_getpos gives the whole message size, which writeEncodeMsg_
    // uses as its write count.
    return xdr_setpos(xdrs, end);
}

int writeEncodeMsg_(int fd, char* buf, int bufSize, NUVHeader* hdr, void* body,
                    writeFunc_t writeFunc, xdrproc_t codec, int options) {
    // Converted to u_int, a negative size would become a huge one and the stream would run past
    // buf.
    if (bufSize < 0) {
        kxerrno = KXE_XDR_ERROR;
        return -1;
    }
    XDR xdrs;
    xdrmem_create(&xdrs, buf, (u_int)bufSize, XDR_ENCODE);
    if (!xdr_encodeMsg_NUV(&xdrs, body, hdr, codec, options, nullptr)) {
        xdr_destroy(&xdrs);
        kxerrno = KXE_XDR_ERROR;
        return -1;
    }
    int len = (int)xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    // A short write is not continued here, so writeFunc itself must transfer the full count.
    // Unlike -1, a result of -2 can mean that part of the message went out.
    if (writeFunc(fd, buf, len) != len) {
        kxerrno = KXE_MSG_FAILED;
        return -2;
    }
    return 0;
}

int writeEncodeHdr_NUV_(int fd, NUVHeader* hdr, writeFunc_t writeFunc) {
    alignas(4) char buf[STRICT_HEADER_LEN];
    hdr->length = 0;
    if (!xdr_packNUVHeader(buf, hdr))
        return -1;
    int len = getQalHeaderLen();
    if (writeFunc(fd, buf, len) != len) {
        kxerrno = KXE_MSG_FAILED;
        return -2;
    }
    return 0;
}

// xdrs must stand at the start of buf, since the bytes are read into buf but decoded through xdrs.
// The room is checked before the read, so that failure consumes nothing from fd.
int readDecodeHdr_(int fd, char* buf, readFunc_t readFunc, XDR* xdrs, NUVHeader* hdr) {
    int len = getQalHeaderLen();
    // The stream tells how large the caller's buffer is.
    if (dok::xdr_bytesLeft(xdrs) < (u_int)len) {
        kxerrno = KXE_XDR_ERROR;
        return -1;
    }
    int cc = readFunc(fd, buf, len);
    if (cc != len) {
        if (dok::debugOn(LC_COMM))
            kx_syslog(LOG_DEBUG2, "%s: read only %d bytes", "readDecodeHdr_", cc);
        kxerrno = KXE_MSG_FAILED;
        return -2;
    }
    if (!xdr_NUVHeader(xdrs, hdr)) {
        kxerrno = KXE_XDR_ERROR;
        return -1;
    }
    return 0;
}

int readDecodeMsg_(int fd, char* buf, NUVHeader* hdr, readFunc_t readFunc, XDR* xdrs,
                   void* body, xdrproc_t codec, qalAuth* auth) {
    // The length comes from the peer: it must fit the caller's buffer.
    u_int room = xdr_getpos(xdrs) + dok::xdr_bytesLeft(xdrs);
    // Adding a nonzero position to UINT_MAX would wrap round to a tiny room and refuse nearly
    // every length.
    if (dok::xdr_bytesLeft(xdrs) == UINT_MAX)
        room = UINT_MAX;
    if (hdr->length > room || hdr->length > (uint32_t)INT_MAX) {
        kxerrno = KXE_XDR_ERROR;
        return -1;
    }
    int len = (int)hdr->length;
    if (readFunc(fd, buf, len) != len) {
        kxerrno = KXE_MSG_FAILED;
        return -2;
    }
    // Decode from exactly the bytes just read, never from older bytes behind them.
    XDR body_xdrs;
    xdrmem_create(&body_xdrs, buf, (u_int)len, XDR_DECODE);
    bool_t ok = TRUE;
    // The block comes first, in the order xdr_encodeMsg_NUV writes it; both codecs get the
    // received header and so can branch on the sender's version.
    if (auth != nullptr)
        ok = xdr_qalAuth(&body_xdrs, auth, hdr);
    if (ok && codec != nullptr)
        ok = (*codec)(&body_xdrs, body, hdr);
    xdr_destroy(&body_xdrs);
    if (!ok) {
        kxerrno = KXE_XDR_ERROR;
        return -1;
    }
    return 0;
}
