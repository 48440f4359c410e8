// The load update every host sends to the master each exchange interval: the
// load vector, the 16-bit packed code of its built-in indices, the resource
// pairs that ride along, and the checks a receiver makes against its own
// configuration.
#pragma once

#include "base/seams.h"

#include <cstdint>
#include <rpc/xdr.h>

#include "comm/wire/header.h"

// Number of built-in load indices; they travel as packed codes, the others
// as floats.
#define NBUILTINDEX 11

// Missing (and infinite) load value.
#define INFINIT_LOAD 2147483648.0f

// One resource value reported with a load update; both texts are heap strings.
struct resPair {
    char* name;
    char* value;
};

// One host's load update.
struct loadVector {
    int hostNo;             // the sender's host number
    int* status;            // numIndx / 32 + 2 words: host status bits, then one busy bit per index
    unsigned int seqNo;     // the sender's sequence number
    int checkSum;           // the sender's configuration checksum
    int flags;              // set by the sender's load exchange
    int numIndx;            // number of values in li, the built-in ones first
    int numUsrIndx;         // how many of them are site-defined
    float* li;              // one value per load index
    int numResPairs;
    resPair* resPairs;
};

// What the load-vector codec needs to know of the daemon it runs in. The
// daemon installs a hook that reads its live configuration; the default
// describes a daemon with the built-in indices only, checksum 0 and neither
// checksum setting.
struct loadVectorReceiver {
    int numIndx;            // load indices this daemon knows (at least 11)
    int numUsrIndx;         // how many of them are site-defined
    int checkSum;           // the local cluster's 16-bit configuration checksum
    bool quietChecksum;     // QAL_DOK_IGNORE_CHECKSUM has a value: do not log a differing checksum
    bool ignoreChecksum;    // NUV_DOK_IGNORE_CHECKSUM has a value: only warn about differing counts
};

// Packs one non-negative load value: 6-bit two's-complement exponent e over a
// 10-bit mantissa m standing for (0.5 + m / 2048) * 2^e, truncated. Values at
// or below 2.328306e-10 (negative ones included) travel as zero; 2^31 and
// above (and NaN) as 0x7fff.
uint16_t packIndexValue(float value);
// The value a code stands for; 0x7fff gives 2^31, tiny results give 0.
float unpackIndexValue(uint16_t code);

// count load values: the first eleven as packed codes, two to a word in six
// words, the rest as floats. Decoding fills values[0 .. count - 1].
bool_t xdr_lvector(XDR* xdrs, float* values, int count);

// name then value, each of any length.
bool_t xdr_resPair(XDR* xdrs, resPair* pair, NUVHeader* hdr = nullptr);
// Frees every pair's strings, then the array; null is ignored.
void freeResPairs(resPair* pairs, int count);

// The load vector. fromHost names the sender in the decoder's log lines (null
// logs "unknown"); encoders pass null.
//
// Decoding fills the caller's status (room for the receiver's numIndx / 32 + 2
// words) and li (room for the receiver's numIndx values): words and values the
// sender lacks are zeroed or set to INFINIT_LOAD, a sender's surplus is read
// and dropped, and numIndx / numUsrIndx are lowered to what was kept. A sender
// whose index counts differ from the receiver's is refused unless
// NUV_DOK_IGNORE_CHECKSUM is set; numUsrIndx is kept within 0 .. numIndx. The
// decoded resPairs and their texts live in storage the codec keeps and reuses:
// they stay valid until its next decode and callers never free them (copy a
// text to keep it).
//
// Encoding sends the vector's own numIndx values and numIndx / 32 + 2 status
// words.
bool_t xdr_loadvector(XDR* xdrs, loadVector* lvp, NUVHeader* hdr, const char* fromHost = nullptr);

// Kept for the message table: encodes nothing and succeeds.
bool_t xdr_loadmatrix(XDR* xdrs, void* record, NUVHeader* hdr);
