// Helpers of the message-body tests: encode into and decode from exactly the
// bytes given, look at the wire as words, and build wire bytes from words.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <rpc/xdr.h>

#include "comm/header.h"
#include "comm/xdr_util.h"

namespace xdrtest {

using Coder = std::function<bool_t(XDR*)>;

inline const char* const ENCODE_FAILED = "<encode failed>";

inline std::string encode(const Coder& f, u_int size = 65536) {
    std::vector<char> buf(size);
    XDR x;
    xdrmem_create(&x, buf.data(), size, XDR_ENCODE);
    if (!f(&x))
        return ENCODE_FAILED;
    return std::string(buf.data(), xdr_getpos(&x));
}

// Decodes from a copy of the bytes, so nothing beyond them exists.
inline bool decode(const std::string& bytes, const Coder& f, u_int* consumed = nullptr) {
    std::vector<char> buf(bytes.begin(), bytes.end());
    XDR x;
    xdrmem_create(&x, buf.data(), (u_int)buf.size(), XDR_DECODE);
    bool ok = f(&x);
    if (consumed != nullptr)
        *consumed = xdr_getpos(&x);
    return ok;
}

// Runs a codec in the free direction.
inline void release(const Coder& f) {
    XDR x;
    xdr_createFreeStream(&x);
    f(&x);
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

// The bytes with one word replaced.
inline std::string patched(std::string s, size_t word, uint32_t value) {
    uint32_t n = htonl(value);
    memcpy(&s[word * 4], &n, 4);
    return s;
}

inline NUVHeader headerOf(int version) {
    NUVHeader h;
    h.version = (uint8_t)version;
    return h;
}

}  // namespace xdrtest
