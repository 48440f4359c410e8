// A heap text buffer that grows by a given step, for the scanners and line
// readers that keep one result buffer each (freed at their next call).
#pragma once

#include <cstddef>
#include <cstdlib>

#include "base/toolkit.h"

struct GrowBuf {
    dok::UniqueMalloc<char> buf;
    size_t size = 0;
    size_t len = 0;

    char* data() const { return buf.get(); }
    // Frees the text and starts over empty.
    void clear() { *this = GrowBuf(); }
    // A fresh empty text of n bytes; false when memory ran out.
    bool init(size_t n) {
        clear();
        buf.reset(static_cast<char*>(malloc(n)));
        if (buf == nullptr)
            return false;
        size = n;
        buf.get()[0] = '\0';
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
        char* q = static_cast<char*>(realloc(buf.get(), n));
        if (q == nullptr)
            return false;
        (void)buf.release();  // realloc has taken the old block
        buf.reset(q);
        size = n;
        return true;
    }
    bool push(char c, size_t step) {
        if (!reserve(1, step))
            return false;
        buf.get()[len++] = c;
        buf.get()[len] = '\0';
        return true;
    }
};
