// Fuzz target: Base64 decoding of any text, and the round trip of any bytes
// through the encoder and the decoder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/crypto/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // The decoder reads a zero-ended text: it sees the bytes up to the first zero.
    int counted = decodeBase64(text.c_str(), nullptr, 0);
    std::vector<unsigned char> out(size + 1);
    int decoded = decodeBase64(text.c_str(), out.data(), (int)out.size());
    // Counting alone is looser than decoding (no check of the unused bits), never stricter.
    if (decoded >= 0 && counted != decoded)
        abort();

    // Whatever bytes are encoded decode back to themselves.
    std::vector<char> enc(size / 3 * 4 + 8);
    int n = encodeBase64(data, (int)size, enc.data(), (int)enc.size());
    if (n != (int)((size + 2) / 3 * 4) + 1)
        abort();
    std::vector<unsigned char> back(size + 1);
    int m = decodeBase64(enc.data(), back.data(), (int)back.size());
    if (m != (int)size || memcmp(back.data(), data, size) != 0)
        abort();
    return 0;
}
