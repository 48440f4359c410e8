// What every fuzz target shares: taking selector bytes off the front of an
// input, and handing the rest to parsers that read texts or files.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz {

// The input as a stream of selector bytes followed by the payload.
struct Input {
    const uint8_t* data;
    size_t size;

    // The next byte, 0 once the input is used up.
    uint8_t byte() {
        if (size == 0)
            return 0;
        size--;
        return *data++;
    }
    // The next four bytes as an int (missing bytes count as 0).
    int32_t int32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | byte();
        return (int32_t)v;
    }
    // Whatever is left, as bytes.
    std::vector<char> rest() const { return std::vector<char>(data, data + size); }
    // Whatever is left, as a text; a zero byte ends it for the C parsers.
    std::string text() const { return std::string(reinterpret_cast<const char*>(data), size); }
};

// The input as a file the parsers can open: a temporary that lives as long as
// the object.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& contents, const char* dir = nullptr) {
        const char* d = dir != nullptr ? dir : getenv("TMPDIR");
        path = std::string(d != nullptr && *d != '\0' ? d : "/tmp") + "/dokfuzz.XXXXXX";
        int fd = mkstemp(path.data());
        if (fd < 0) {
            perror("fuzz: mkstemp");
            abort();
        }
        if (!contents.empty() && write(fd, contents.data(), contents.size()) != (ssize_t)contents.size()) {
            perror("fuzz: write");
            abort();
        }
        close(fd);
    }
    ~TempFile() { unlink(path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
};

}  // namespace fuzz
