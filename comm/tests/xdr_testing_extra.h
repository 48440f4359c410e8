// More helpers of the message codec tests, beside xdr_testing.h: run a codec
// in the free direction, and replace one word of encoded bytes.
#pragma once

#include <arpa/inet.h>
#include <rpc/xdr.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "comm/tests/xdr_testing.h"
#include "comm/wire/xdr_util.h"

namespace xdrtest {

inline const char* const ENCODE_FAILED = "<encode failed>";

// Runs a codec in the free direction.
inline void release(const Coder& f) {
    XDR x;
    dok::xdr_createFreeStream(&x);
    f(&x);
}

// The bytes with one word replaced.
inline std::string patched(std::string s, size_t word, uint32_t value) {
    uint32_t n = htonl(value);
    memcpy(&s[word * 4], &n, 4);
    return s;
}

}  // namespace xdrtest
