// Helpers of the message codec tests: encode into bytes, decode from exactly
// given bytes, and write or read the bytes as big-endian words.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "comm/wire/header.h"

namespace xdrtest {

using Coder = std::function<bool_t(XDR*)>;

// The bytes f encodes into a buffer of size bytes, or "<encode failed>".
inline std::string encode(const Coder& f, u_int size = 8192) {
    std::vector<char> buf(size);
    XDR x;
    xdrmem_create(&x, buf.data(), size, XDR_ENCODE);
    if (!f(&x))
        return "<encode failed>";
    return std::string(buf.data(), xdr_getpos(&x));
}

// Decodes from exactly the given bytes (a copy, so nothing beyond them exists).
inline bool decode(const std::string& bytes, const Coder& f, u_int* consumed = nullptr) {
    std::vector<char> buf(bytes.begin(), bytes.end());
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_DECODE);
    bool ok = f(&x);
    if (consumed != nullptr)
        *consumed = xdr_getpos(&x);
    return ok;
}

inline std::vector<int32_t> words(const std::string& s) {
    std::vector<int32_t> w;
    for (size_t i = 0; i + 4 <= s.size(); i += 4) {
        uint32_t v;
        memcpy(&v, s.data() + i, 4);
        w.push_back((int32_t)ntohl(v));
    }
    return w;
}

inline std::string wire(std::initializer_list<uint32_t> ws) {
    std::string s;
    for (uint32_t w : ws) {
        uint32_t n = htonl(w);
        s.append(reinterpret_cast<const char*>(&n), 4);
    }
    return s;
}

// An XDR string as it travels: length word, bytes, zero padding to 4.
inline std::string xstr(const std::string& text) {
    std::string s = wire({(uint32_t)text.size()}) + text;
    s.append((4 - text.size() % 4) % 4, '\0');
    return s;
}

// An XDR float as it travels.
inline std::string xfloat(float f) {
    uint32_t bits;
    memcpy(&bits, &f, 4);
    return wire({bits});
}

inline NUVHeader headerOf(int version) {
    NUVHeader h;
    h.version = (uint8_t)version;
    return h;
}

// Runs a decoder (decode, then release what it kept) over a valid encoding,
// which must pass, every shorter prefix, which must fail, each word replaced by
// hostile counts and lengths, and randomly scrambled copies: any verdict for
// those, but no crash, overrun or leak (the sanitizers judge).
inline void expectHostileInputFailsCleanly(const char* what, const std::string& sample,
                                           const std::function<bool(const std::string&)>& run,
                                           unsigned rngSeed, int rounds = 300) {
    ASSERT_NE(sample, "<encode failed>") << what;
    EXPECT_TRUE(run(sample)) << what;
    for (size_t n = 0; n < sample.size(); n++)
        EXPECT_FALSE(run(sample.substr(0, n))) << what << " cut at " << n;
    const uint32_t hostile[] = {0x7fffffffu, 0xffffffffu, 0x80000000u, 0x00500000u, 0x00010000u, 64, 41, 3};
    for (size_t i = 0; i + 4 <= sample.size(); i += 4) {
        for (uint32_t v : hostile) {
            std::string s = sample;
            uint32_t n = htonl(v);
            memcpy(&s[i], &n, 4);
            run(s);
        }
    }
    std::mt19937 rng(rngSeed);
    for (int round = 0; round < rounds; round++) {
        std::string s = sample;
        int flips = 1 + (int)(rng() % 4);
        for (int k = 0; k < flips; k++)
            s[rng() % s.size()] = (char)rng();
        run(s);
    }
    EXPECT_TRUE(run(sample)) << what << " after the hostile runs";
}

}  // namespace xdrtest
