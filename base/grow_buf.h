// A heap text buffer that grows by a given step, for the scanners and line
// readers that keep one result buffer each (freed at their next call).
#pragma once

#include <cstddef>
#include <cstdlib>

struct GrowBuf {
    char* p = nullptr;
    size_t size = 0;
    size_t len = 0;

    void release() {
        free(p);
        p = nullptr;
        size = len = 0;
    }
    // A fresh empty text of n bytes; false when memory ran out.
    bool init(size_t n) {
        release();
        p = static_cast<char*>(malloc(n));
        if (p == nullptr)
            return false;
        size = n;
        p[0] = '\0';
        return true;
    }
    // Room for extra more characters and the terminator, growing by step at
    // least; false (the text unchanged) when memory ran out.
    bool reserve(size_t extra, size_t step) {
        if (len + extra + 1 <= size)
            return true;
        size_t n = size + step;
        if (n < len + extra + 1)
            n = len + extra + 1;
        char* q = static_cast<char*>(realloc(p, n));
        if (q == nullptr)
            return false;
        p = q;
        size = n;
        return true;
    }
    bool push(char c, size_t step) {
        if (!reserve(1, step))
            return false;
        p[len++] = c;
        p[len] = '\0';
        return true;
    }
};
