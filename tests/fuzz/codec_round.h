// What the fuzz targets of the message codecs share: a body codec run over
// exactly the bytes of an input, its record encoded again, and a table of the
// codecs of one message family.
#pragma once

#include <rpc/xdr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "comm/wire/codec.h"
#include "comm/wire/header.h"
#include "tests/fuzz/fuzz_util.h"

namespace fuzz {

// A header as a peer of the given protocol version would send it.
inline NUVHeader headerOf(uint8_t version) {
    NUVHeader h;
    h.version = version;
    return h;
}

// A decode stream over a copy of exactly the payload, so that a read past its
// end is the sanitizer's to report.
struct DecodeStream {
    std::vector<char> bytes;
    XDR xdrs;
    explicit DecodeStream(std::vector<char> payload) : bytes(std::move(payload)) {
        xdrmem_create(&xdrs, bytes.empty() ? nullptr : bytes.data(), (u_int)bytes.size(), XDR_DECODE);
    }
    ~DecodeStream() { xdr_destroy(&xdrs); }
    DecodeStream(const DecodeStream&) = delete;
    DecodeStream& operator=(const DecodeStream&) = delete;
};

// Encodes with f into a buffer of room bytes: the encoded bytes, or an empty
// vector when encoding failed.
template <class F>
std::vector<char> encode(F f, size_t room) {
    std::vector<char> buf(room);
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_ENCODE);
    bool ok = f(&x);
    u_int used = xdr_getpos(&x);
    xdr_destroy(&x);
    if (!ok)
        return {};
    buf.resize(used);
    return buf;
}

// Room for re-encoding what a payload decoded into: generous, since a decoder
// may expand (fixed fields, defaults of older versions).
inline size_t encodeRoom(size_t payload) {
    return std::max<size_t>(1 << 16, payload * 8);
}

// One body codec run over a payload, as the daemon meets it: decode into a
// prepared record from a sender of the header's version; when the decode
// succeeded the record is encoded for a receiver of that version (an encoder
// must cope with whatever its decoder accepted) and of the newest version.
// With stable set, that newest encoding must decode and encode to the same
// bytes again. prepare(T*) gives a record its room; release(T*, header)
// frees what a decode with that header left, whether it succeeded or not.
template <class T, class Codec, class Prepare, class Release>
void codecRound(std::vector<char> payload, NUVHeader* hdr, Codec codec, Prepare prepare,
                Release release, bool stable) {
    NUVHeader newest = headerOf(NUV_XDR_VERSION);
    std::vector<char> first;
    size_t room = encodeRoom(payload.size());
    {
        T* rec = static_cast<T*>(calloc(1, sizeof(T)));
        prepare(rec);
        DecodeStream in(std::move(payload));
        bool ok = codec(&in.xdrs, rec, hdr);
        if (ok) {
            encode([&](XDR* x) { return codec(x, rec, hdr); }, room);
            first = encode([&](XDR* x) { return codec(x, rec, &newest); }, room);
        }
        release(rec, hdr);
        free(rec);
        if (!ok || first.empty() || !stable)
            return;
    }
    T* rec = static_cast<T*>(calloc(1, sizeof(T)));
    prepare(rec);
    std::vector<char> again;
    {
        DecodeStream in(first);
        if (!codec(&in.xdrs, rec, &newest)) {
            fprintf(stderr, "fuzz: the codec refuses what it encoded itself\n");
            abort();
        }
        again = encode([&](XDR* x) { return codec(x, rec, &newest); }, room);
    }
    release(rec, &newest);
    free(rec);
    if (again != first) {
        fprintf(stderr, "fuzz: a decoded and re-encoded record encodes differently\n");
        abort();
    }
}

// The common case: a zeroed record that the codec's own free direction releases.
template <class T>
void plainBody(std::vector<char> payload, NUVHeader* hdr, bool_t (*codec)(XDR*, T*, NUVHeader*),
               bool stable = true) {
    codecRound<T>(
        std::move(payload), hdr, codec, [](T*) {},
        [&](T* rec, NUVHeader* h) { xdr_qalfree(reinterpret_cast<xdrproc_t>(codec), rec, h); },
        stable);
}

// A table of the codecs of one message family: the first input byte picks
// one, the second is the sender's protocol version, the rest is the body.
struct BodyCase {
    const char* name;
    void (*run)(std::vector<char> payload, NUVHeader* hdr);
};

template <size_t N>
int runFamily(const BodyCase (&cases)[N], const uint8_t* data, size_t size) {
    Input in{data, size};
    const BodyCase& c = cases[in.byte() % N];
    NUVHeader hdr = headerOf(in.byte());
    c.run(in.rest(), &hdr);
    return 0;
}

}  // namespace fuzz
